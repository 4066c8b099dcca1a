#include "libtessel/Socket/Daemon.h"

#include "libtessel/Util/Log.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

uid_t Daemon::_origUid = static_cast<uid_t>(-1);
gid_t Daemon::_origGid = static_cast<gid_t>(-1);
gid_t Daemon::_origGroups[65536] = {};
int Daemon::_origNgroups = -1;

namespace {

void logError(const char* text)
{
    Log::log(Log::ERR, 0, nullptr, 0, text);
}

void logErrno(const char* format, int err)
{
    Log::logf(Log::ERR, 0, nullptr, 0, format, std::strerror(err));
}

} // namespace

bool Daemon::changeUser(bool permanent, unsigned int uid, unsigned int gid)
{
    const uid_t oldEuid = ::geteuid();
    const gid_t oldEgid = ::getegid();
    if (!permanent) {
        _origUid = oldEuid;
        _origGid = oldEgid;
        _origNgroups = ::getgroups(65536, _origGroups);
    }

    if (oldEuid == 0) {
        gid_t only = gid;
        // Root's supplementary groups would otherwise survive the switch.
        if (::setgroups(1, &only) < 0) {
            logErrno("Can't set supplementary groups: %s", errno);
            return false;
        }
    }

    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);

    bool groupChanged = false;
    int rc = 0;
    if (gid != oldEgid) {
        rc = permanent ? ::setresgid(gid, gid, gid) : ::setresgid(static_cast<gid_t>(-1), gid, gid);
        groupChanged = true;
    } else if (permanent && (rgid != gid || sgid != gid)) {
        // A saved id left behind would make a "permanent" switch revocable.
        rc = ::setresgid(gid, gid, gid);
        groupChanged = true;
    }
    if (rc < 0) {
        logErrno("Can't change group id: %s", errno);
        return false;
    }

    bool userChanged = false;
    if (permanent) {
        if (ruid != uid || euid != uid || suid != uid) {
            rc = ::setresuid(uid, uid, uid);
            userChanged = true;
        }
    } else if (euid != uid) {
        rc = ::setresuid(static_cast<uid_t>(-1), uid, uid);
        userChanged = true;
    }
    if (rc < 0) {
        logErrno("Can't change user id: %s", errno);
        return false;
    }

    if (!permanent) {
        if (!groupChanged && !userChanged)
            return true;
        if (::getegid() != gid) {
            logError("GID change failed");
            return false;
        }
        if (::geteuid() != uid) {
            logError("UID change failed");
            return false;
        }
        return true;
    }

    // Irrevocable only if the old ids can no longer be taken back.
    if (oldEgid != gid) {
        if (::setegid(oldEgid) == 0 || ::getegid() != gid) {
            logError("GID change failed");
            return false;
        }
    }
    if (oldEuid != uid) {
        if (::seteuid(oldEuid) == 0 || ::geteuid() != uid) {
            logError("UID change failed");
            return false;
        }
    }
    return true;
}

bool Daemon::changeUser(bool permanent, const std::string& userName, const std::string& groupName)
{
    std::vector<char> buf(16384);
    struct passwd pw;
    struct passwd* user = nullptr;
    errno = 0;
    int rc;
    while ((rc = ::getpwnam_r(userName.c_str(), &pw, buf.data(), buf.size(), &user)) == ERANGE && buf.size() < (1u << 22))
        buf.resize(buf.size() * 2);
    if (user == nullptr) {
        int err = rc != 0 ? rc : errno;
        Log::log(Log::ERR, 0, nullptr, 0,
            "Can't get user id for user '" + userName + "': " + (err != 0 ? std::strerror(err) : "user not found"));
        return false;
    }
    const uid_t uid = user->pw_uid;
    gid_t gid = user->pw_gid;

    if (!groupName.empty()) {
        std::vector<char> gbuf(16384);
        struct group gr;
        struct group* group = nullptr;
        errno = 0;
        while ((rc = ::getgrnam_r(groupName.c_str(), &gr, gbuf.data(), gbuf.size(), &group)) == ERANGE
            && gbuf.size() < (1u << 24))
            gbuf.resize(gbuf.size() * 2);
        if (group == nullptr) {
            int err = rc != 0 ? rc : errno;
            Log::log(Log::ERR, 0, nullptr, 0,
                "Can't get group id for group '" + groupName + "': " + (err != 0 ? std::strerror(err) : "group not found"));
            return false;
        }
        gid = group->gr_gid;
    }
    return changeUser(permanent, uid, gid);
}

bool Daemon::restoreUser()
{
    const uid_t uid = _origUid;
    const gid_t gid = _origGid;
    if (::geteuid() != uid) {
        if (::setresuid(uid, uid, uid) < 0 || ::geteuid() != uid)
            return false;
    }
    if (::getegid() != gid) {
        if (::setresgid(gid, gid, gid) < 0 || ::getegid() != gid)
            return false;
    }
    if (uid == 0 && _origNgroups >= 0) {
        if (::setgroups(static_cast<size_t>(_origNgroups), _origGroups) < 0)
            return false;
    }
    return true;
}
