/*
 * Builds the quoted value character by character; a"b\c becomes "a\"b\\c", and an empty value
 * becomes a bare pair of quotes.
 */
#include "common/MySqlOptionFile.h"

#include <stdexcept>

namespace common {

std::string mysqlOptionValue(const std::string& setting, const std::string& value)
{
    std::string out = "\"";
    for (char c : value) {
        if (c == '\n' || c == '\r')
            throw std::runtime_error("Invalid line break in database setting " + setting);
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace common
