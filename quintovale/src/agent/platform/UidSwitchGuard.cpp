#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Util/Util.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

// The C library's set*id functions change every thread of the process (they
// signal each thread to follow). The system calls themselves change only the
// calling thread's credentials, which is what a switch for one job needs.
namespace {

thread_local bool threadSwitched = false;

int rawSetresuid(uid_t r, uid_t e, uid_t s)
{
    return static_cast<int>(::syscall(SYS_setresuid, r, e, s));
}

int rawSetresgid(gid_t r, gid_t e, gid_t s)
{
    return static_cast<int>(::syscall(SYS_setresgid, r, e, s));
}

int rawSetgroups(size_t n, const gid_t* list)
{
    return static_cast<int>(::syscall(SYS_setgroups, n, list));
}

constexpr uid_t kKeepUid = static_cast<uid_t>(-1);
constexpr gid_t kKeepGid = static_cast<gid_t>(-1);

} // namespace

UidSwitchGuard::UidSwitchGuard(const std::string& user, const std::string& group)
{
    auto [uid, gid] = Util::getpwnam(user);
    _uid = uid;
    _gid = group.empty() ? gid : Util::getgrnam(group);
}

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
    if (_locked || threadSwitched)
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "user switch already held by this thread");
    uid_t real = ::getuid();
    if (real != 0 && real != _uid)
        throw std::runtime_error("not root can't switch user");
    _savedUid = ::geteuid();
    _savedGid = ::getegid();
    int n = ::getgroups(0, nullptr);
    _savedGroups.assign(n > 0 ? static_cast<size_t>(n) : 0, 0);
    if (n > 0 && ::getgroups(n, _savedGroups.data()) < 0)
        _savedGroups.clear();
    if (_savedUid == _uid && _savedGid == _gid) {
        _locked = threadSwitched = true;
        return;
    }
    // Groups first: once the effective uid is not root any more the thread
    // may not change them. Changing the effective uid moves the file-system
    // uid with it.
    gid_t only = _gid;
    const char* step = nullptr;
    if (rawSetgroups(1, &only) != 0)
        step = "setgroups";
    else if (rawSetresgid(kKeepGid, _gid, kKeepGid) != 0)
        step = "setresgid";
    else if (rawSetresuid(kKeepUid, _uid, kKeepUid) != 0)
        step = "setresuid";
    if (step) {
        int e = errno;
        rawSetresuid(kKeepUid, _savedUid, kKeepUid);
        rawSetgroups(_savedGroups.size(), _savedGroups.data());
        rawSetresgid(kKeepGid, _savedGid, kKeepGid);
        throw std::runtime_error("Failed to switch to user " + std::to_string(_uid) + " (" + step +
                                 "): " + strerror(e));
    }
    _locked = threadSwitched = true;
}

void UidSwitchGuard::unlock()
{
    if (!_locked)
        return;
    _locked = threadSwitched = false;
    bool ok = rawSetresuid(kKeepUid, _savedUid, kKeepUid) == 0;
    ok = rawSetgroups(_savedGroups.size(), _savedGroups.data()) == 0 && ok;
    ok = rawSetresgid(kKeepGid, _savedGid, kKeepGid) == 0 && ok;
    if (!ok)
        throw std::runtime_error(std::string("Failed to switch back user: ") + strerror(errno));
}
