#pragma once
// Values of the MySQL/MariaDB client option files through which passwords
// reach mysqldump and mysql (never their command lines).

#include <string>

namespace common {

// The value quoted: backslash and double quote escaped; a line break is
// refused (std::runtime_error "Invalid line break in database setting
// <setting>"), since it would let the value add options of its own.
std::string mysqlOptionValue(const std::string& setting, const std::string& value);

} // namespace common
