#include "common/client/UidSwitchGuard.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

std::mutex& switchMutex()
{
    static std::mutex m;
    return m;
}

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

} // namespace

UidSwitchGuard::~UidSwitchGuard()
{
    if (_locked) {
        try {
            unlock();
        } catch (...) {
        }
    }
}

void UidSwitchGuard::lock()
{
    if (_locked)
        return;
    if (::geteuid() != 0 && ::geteuid() != _uid)
        throw std::runtime_error("not root can't switch user");
    switchMutex().lock();
    _savedUid = ::geteuid();
    _savedGid = ::getegid();
    int n = ::getgroups(0, nullptr);
    _savedGroups.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
    if (n > 0 && ::getgroups(n, _savedGroups.data()) < 0)
        _savedGroups.clear();
    if (_savedUid == _uid && _savedGid == _gid) {
        _locked = true;
        return;
    }
    gid_t only = _gid;
    if (::setgroups(1, &only) != 0 || ::setresgid(static_cast<gid_t>(-1), _gid, static_cast<gid_t>(-1)) != 0 ||
        ::setresuid(static_cast<uid_t>(-1), _uid, static_cast<uid_t>(-1)) != 0) {
        int e = errno;
        ::setresuid(static_cast<uid_t>(-1), _savedUid, static_cast<uid_t>(-1));
        ::setresgid(static_cast<gid_t>(-1), _savedGid, static_cast<gid_t>(-1));
        ::setgroups(_savedGroups.size(), _savedGroups.data());
        switchMutex().unlock();
        errno = e;
        fail("Failed to switch user");
    }
    _locked = true;
}

void UidSwitchGuard::unlock()
{
    if (!_locked)
        return;
    _locked = false;
    bool ok = ::setresuid(static_cast<uid_t>(-1), _savedUid, static_cast<uid_t>(-1)) == 0;
    ok = ::setgroups(_savedGroups.size(), _savedGroups.data()) == 0 && ok;
    ok = ::setresgid(static_cast<gid_t>(-1), _savedGid, static_cast<gid_t>(-1)) == 0 && ok;
    switchMutex().unlock();
    if (!ok)
        fail("Failed to switch back user");
}
