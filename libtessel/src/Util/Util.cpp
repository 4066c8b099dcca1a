/*
 * Resolves user and group names and numbers through the system databases, and checks JSON objects
 * for required keys. The four account queries share one template that runs a reentrant libc call,
 * retries it with a larger buffer when the entry does not fit, and passes the entry found to a
 * small extractor. Failures and missing entries both leave as std::runtime_error, with different
 * texts. Nothing is kept between calls.
 */
#include "libtessel/Util/Util.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Buffers double from the system's recommendation; past this size an ERANGE
// is taken as a broken database rather than a large entry.
constexpr size_t kMaxGrowFrom = 10485759;

// sysconf() returns -1 when the system has no recommendation; 1024 bytes then serve as a start
// that lookup() can grow.
std::vector<char> initialBuffer(int sysconfName)
{
    long hint = ::sysconf(sysconfName);
    return std::vector<char>(hint > 0 ? static_cast<size_t>(hint) : 1024);
}

// Runs one reentrant lookup, growing the buffer on ERANGE. `call` returns the
// lookup's error number and sets its result pointer; the result is read
// before the buffer goes.
template <typename Entry, typename Call, typename Take>
auto lookup(int sysconfName, const char* what, const char* notFound, Call call, Take take)
{
    std::vector<char> buf = initialBuffer(sysconfName);
    Entry entry;
    Entry* result = nullptr;
    for (;;) {
        int err = call(&entry, buf.data(), buf.size(), &result);
        // The size is tested before doubling: from 1024 bytes the buffer still grows at 8388608,
        // reaches 16777216, and an ERANGE there goes on to the throw below.
        if (err == ERANGE && buf.size() <= kMaxGrowFrom) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (err != 0)
            throw std::runtime_error(std::string(what) + " failed: " + std::strerror(err));
        // A missing entry can come back as error 0 with a null result, so success alone does not
        // mean that there is an entry to read.
        if (!result)
            throw std::runtime_error(notFound);
        // The entry's strings point into buf, so an extractor has to return copies; the name
        // lookups build a std::string for that reason.
        return take(*result);
    }
}

} // namespace

std::tuple<uid_t, gid_t> Util::getpwnam(const std::string& name)
{
    return lookup<struct passwd>(
        _SC_GETPW_R_SIZE_MAX, "getpwnam_r", "user not found",
        [&](struct passwd* e, char* b, size_t n, struct passwd** r) { return ::getpwnam_r(name.c_str(), e, b, n, r); },
        [](const struct passwd& e) { return std::make_tuple(e.pw_uid, e.pw_gid); });
}

gid_t Util::getgrnam(const std::string& name)
{
    return lookup<struct group>(
        _SC_GETGR_R_SIZE_MAX, "getgrnam_r", "group not found",
        [&](struct group* e, char* b, size_t n, struct group** r) { return ::getgrnam_r(name.c_str(), e, b, n, r); },
        [](const struct group& e) { return e.gr_gid; });
}

std::string Util::getgrgid(gid_t gid)
{
    return lookup<struct group>(
        _SC_GETGR_R_SIZE_MAX, "getgrgid_r", "group not found",
        [&](struct group* e, char* b, size_t n, struct group** r) { return ::getgrgid_r(gid, e, b, n, r); },
        [](const struct group& e) { return std::string(e.gr_name); });
}

std::string Util::getpwuid(uid_t uid)
{
    return lookup<struct passwd>(
        _SC_GETPW_R_SIZE_MAX, "getpwuid_r", "user not found",
        [&](struct passwd* e, char* b, size_t n, struct passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
        [](const struct passwd& e) { return std::string(e.pw_name); });
}

// An empty key list gives true for any value, even one that is no object. A key whose value is
// JSON null counts as present.
bool Util::jsonContainsAll(const nlohmann::json& value, const std::list<const char*>& keys)
{
    for (const char* key : keys)
        if (!key || !value.is_object() || !value.contains(key))
            return false;
    return true;
}
