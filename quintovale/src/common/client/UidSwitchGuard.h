#pragma once
// A scoped switch of the whole process's effective user and group (and its
// supplementary groups, to the one group), so that a child started meanwhile
// runs as that user and files are opened with that user's rights. All guards
// share one mutex: only one switch is in force at a time.

#include <sys/types.h>
#include <vector>

class UidSwitchGuard {
public:
    UidSwitchGuard(unsigned int uid, unsigned int gid) : _uid(uid), _gid(gid) {}
    ~UidSwitchGuard();
    UidSwitchGuard(const UidSwitchGuard&) = delete;
    UidSwitchGuard& operator=(const UidSwitchGuard&) = delete;

    // Throws std::runtime_error "not root can't switch user" unless the
    // process runs as root or already as uid, or the system refuses.
    void lock();
    void unlock();

private:
    unsigned int _uid;
    unsigned int _gid;
    bool _locked = false;
    uid_t _savedUid = 0;
    gid_t _savedGid = 0;
    std::vector<gid_t> _savedGroups;
};
