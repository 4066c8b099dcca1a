#pragma once
// The RFC 2822 dates of answer heads. Formatting one costs more than the
// rest of a small answer, while the values repeat: the current second, the
// expiry a fixed time after it, a served file's modification time. Each
// thread keeps the last few it formatted.

#include <ctime>
#include <string>

namespace HttpDate {

// Date(when).format(Date::FMT_RFC2822). The reference is good until the
// calling thread's next call.
const std::string& format(time_t when);

} // namespace HttpDate
