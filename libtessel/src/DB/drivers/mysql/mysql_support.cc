/*
 * Turns the connect option string into settings, checks the client library's version, picks a
 * server socket by its owner, and converts decimals and strings to the texts exchanged with the
 * server. parseOptions and checkClientVersion report failure as false plus an error text, while
 * parseDecimal reports it through rc. serverUid yields an account id in the form chooseSocket
 * takes as the second accepted owner. parseDecimal and formatDecimal share one representation, an
 * integer with a power-of-ten scale, so 12.34 is 1234 with scale 2. The functions keep no state
 * between calls.
 */
#include "mysql_support.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qvmysql {

namespace {

// Writes rest only on a match, so a failed test leaves the caller's string alone. A string shorter
// than the prefix simply compares unequal.
bool startsWith(const std::string& s, const char* prefix, std::string* rest)
{
    size_t n = strlen(prefix);
    if (s.compare(0, n, prefix) != 0)
        return false;
    *rest = s.substr(n);
    return true;
}

// Character set and collation names end up in CREATE TABLE and SET NAMES.
bool isName(const std::string& s)
{
    // An empty string passes this loop; parseOptions skips empty values before asking.
    for (unsigned char c : s)
        if (!isalnum(c) && c != '_')
            return false;
    return true;
}

} // namespace

bool parseOptions(const char* options, ConnectOptions& out, std::string& error)
{
    // Starts from the defaults, so nothing of an earlier parse remains. After a failure, out still
    // holds the options read before the bad one.
    out = ConnectOptions();
    std::string all = options ? options : "";
    size_t pos = 0;
    // The last item sets pos to size + 1, which ends the loop. For "tls,port=3307" (13 characters)
    // pos goes 0, 4, 14. Empty items, as in "tls,,read-only", are skipped.
    while (pos <= all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos)
            end = all.size();
        std::string item = all.substr(pos, end - pos);
        pos = end + 1;
        std::string value;
        if (item.empty())
            continue;
        if (startsWith(item, "auth-plugin=", &value)) {
            if (!value.empty())
                out.authPlugin = value;
        } else if (startsWith(item, "charset=", &value) || startsWith(item, "collation=", &value)) {
            // The second letter tells the two names apart: "charset" has an 'h' there, "collation"
            // an 'o'.
            bool charset = item[1] == 'h';
            if (value.empty())
                continue;
            if (!isName(value)) {
                error = "invalid value '" + value + "' for option '" + (charset ? "charset" : "collation") + "'";
                return false;
            }
            (charset ? out.charset : out.collation) = value;
        } else if (startsWith(item, "socket=", &value)) {
            if (!value.empty())
                out.socket = value;
        } else if (startsWith(item, "port=", &value)) {
            // strtoul would accept leading blanks and a sign, and turn "-1" into a huge number, so
            // only digits reach it.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                error = "invalid value '" + value + "' for option 'port' (number expected)";
                return false;
            }
            // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE
            // would reject a good number.
            errno = 0;
            unsigned long port = strtoul(value.c_str(), nullptr, 10);
            if (errno == ERANGE || port > 65535) {
                char text[96];
                snprintf(text, sizeof(text), "invalid value '%lu' for option 'port' (allowed: 0-65535)",
                         errno == ERANGE ? ULONG_MAX : port);
                error = text;
                return false;
            }
            out.port = static_cast<unsigned>(port);
        } else if (startsWith(item, "read-timeout=", &value)) {
            errno = 0;
            // Empty or non-numeric text becomes ULONG_MAX, so that the one range check below
            // rejects it together with numbers that are too large.
            unsigned long seconds = value.empty() || value.find_first_not_of("0123456789") != std::string::npos
                                        ? ULONG_MAX
                                        : strtoul(value.c_str(), nullptr, 10);
            if (errno == ERANGE || seconds > 3600) {
                error = "invalid value '" + value + "' for option 'read-timeout' (allowed: 0-3600)";
                return false;
            }
            out.ioTimeout = static_cast<unsigned>(seconds);
        } else if (item == "no-secure-auth") {
            out.noSecureAuth = true;
        } else if (item == "strict-mode") {
            out.strictMode = true;
        } else if (item == "read-only") {
            out.readOnly = true;
        } else if (item == "tls") {
            out.tls = true;
        } else if (item == "tls-verify-server") {
            // Verification implies TLS, so this option works without "tls" and in either order
            // with it.
            out.tls = true;
            out.tlsVerify = true;
        } else {
            error = "unknown/unsupported option: '" + item + "'";
            return false;
        }
    }
    return true;
}

// Accepts 100808 to 101808, both ends included; error is set only on failure.
bool checkClientVersion(unsigned long version, std::string& error)
{
    char text[160];
    if (version < kClientVersion) {
        snprintf(text, sizeof(text),
                 "Invalid MySQL client (libmariadb.so): got version %lu, expected at least version %lu", version,
                 kClientVersion);
        error = text;
        return false;
    }
    if (version > kClientVersion + kClientVersionSpread) {
        snprintf(text, sizeof(text), "Invalid MySQL client (libmariadb.so): got version %lu, expected version %lu (+/- 1000)",
                 version, kClientVersion);
        error = text;
        return false;
    }
    return true;
}

// The order of the candidates is their priority. Paths that are empty, cannot be examined or are
// no sockets are passed over. stat follows symbolic links, so type and owner are those of the
// target.
std::string chooseSocket(const std::vector<std::string>& candidates, uid_t serverUid)
{
    for (const std::string& path : candidates) {
        struct stat st;
        if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        if (st.st_uid == 0 || st.st_uid == serverUid)
            return path;
    }
    return std::string();
}

// A failed lookup also gives 0, which leaves root as the only owner chooseSocket accepts.
uid_t serverUid()
{
    struct passwd pw;
    struct passwd* result = nullptr;
    char buffer[1024];
    if (getpwnam_r("mysql", &pw, buffer, sizeof(buffer), &result) == 0 && result)
        return result->pw_uid;
    return 0;
}

DB_DECIMAL parseDecimal(const char* text, int scale, int* rc)
{
    DB_DECIMAL d{0, 0};
    *rc = 0;
    // Null text counts as zero, not as an error: rc stays 0.
    if (!text)
        return d;
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    const char* intStart = p;
    while (isdigit(static_cast<unsigned char>(*p)))
        p++;
    std::string intDigits(intStart, p);
    std::string fraction;
    if (*p == '.') {
        const char* f = ++p;
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
        fraction.assign(f, p);
    }
    // The whole text must be used up, so trailing blanks fail too. "5." and ".5" are accepted, "."
    // is not.
    if (*p != '\0' || (intDigits.empty() && fraction.empty())) {
        *rc = -1;
        return DB_DECIMAL{0, 0};
    }
    if (scale < 0)
        scale = static_cast<int>(fraction.size());
    // Ten to the 18th is the largest power of ten that fits int64_t.
    if (scale > 18) {
        *rc = -1;
        return DB_DECIMAL{0, 0};
    }
    // Digits kept: the integer part and the first `scale` fraction digits;
    // the next digit rounds (halves away from zero).
    std::string digits = intDigits + fraction.substr(0, std::min<size_t>(fraction.size(), scale));
    // Pads a short fraction: "1.5" with scale 3 becomes "1500".
    digits.append(scale > static_cast<int>(fraction.size()) ? scale - fraction.size() : 0, '0');
    // "2.345" with scale 2 keeps "234", and the dropped 5 makes it 235.
    bool roundUp = fraction.size() > static_cast<size_t>(scale) && fraction[scale] >= '5';
    uint64_t magnitude = 0;
    for (char c : digits) {
        // Tested before multiplying, so the step below cannot wrap, nor can the later increment
        // for rounding.
        if (magnitude > (UINT64_MAX - 9) / 10) {
            *rc = -1;
            return DB_DECIMAL{0, 0};
        }
        magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    }
    if (roundUp)
        magnitude++;
    // The limit is the same for both signs, so the lowest int64_t value is refused as well.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) {
        *rc = -1;
        return DB_DECIMAL{0, 0};
    }
    // The sign comes from the text, so "-0.5" stays negative.
    d.value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    d.scale = static_cast<int8_t>(scale);
    return d;
}

std::string formatDecimal(const DB_DECIMAL& value)
{
    // Negating in unsigned arithmetic also works for the lowest int64_t, whose positive
    // counterpart does not fit.
    uint64_t magnitude = value.value < 0 ? 0 - static_cast<uint64_t>(value.value) : static_cast<uint64_t>(value.value);
    std::string digits = std::to_string(magnitude);
    std::string out = value.value < 0 ? "-" : "";
    if (value.scale <= 0) {
        out += digits;
        // A negative scale means trailing zeros: 5 with scale -2 gives "500". Zero stays "0".
        if (value.value != 0)
            out.append(static_cast<size_t>(-value.scale), '0');
        return out;
    }
    size_t scale = static_cast<size_t>(value.scale);
    // Ensures one digit before the point: 5 with scale 2 becomes "005", then "0.05".
    if (digits.size() <= scale)
        digits.insert(0, scale - digits.size() + 1, '0');
    out += digits.substr(0, digits.size() - scale);
    out += '.';
    out += digits.substr(digits.size() - scale);
    return out;
}

// The leading blank separates the literal from the SQL before it. The text ends at its first null
// byte.
void appendLiteral(std::string& out, const char* text)
{
    out += " '";
    for (const char* c = text; *c; c++) {
        if (*c == '\'' || *c == '\\')
            out += *c;
        out += *c;
    }
    out += '\'';
}

} // namespace qvmysql
