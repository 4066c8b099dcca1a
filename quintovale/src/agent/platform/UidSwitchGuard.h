#pragma once
// A scoped switch of the calling thread's effective user and group (and its
// supplementary groups, to the one group), so that files are opened, and a
// child forked meanwhile runs, with that user's rights. Only the calling
// thread changes: the event loop and the other workers keep root's rights
// while one worker acts for an account. A thread holds at most one switch
// at a time; guards on different threads do not wait for one another.

#include <string>
#include <sys/types.h>
#include <vector>

class UidSwitchGuard {
public:
    UidSwitchGuard(unsigned int uid, unsigned int gid) : _uid(uid), _gid(gid) {}
    // The user's uid and primary group; a non-empty group name replaces the
    // group. Unknown names throw the lookup's exception.
    UidSwitchGuard(const std::string& user, const std::string& group);
    ~UidSwitchGuard();
    UidSwitchGuard(const UidSwitchGuard&) = delete;
    UidSwitchGuard& operator=(const UidSwitchGuard&) = delete;

    // Throws std::runtime_error "not root can't switch user" unless the
    // thread runs as root or already as uid; std::runtime_error when the
    // system refuses a step (the thread is then back on its own ids);
    // std::system_error when this thread holds a switch already.
    void lock();
    void unlock();

    uid_t uid() const { return _uid; }
    gid_t gid() const { return _gid; }

private:
    unsigned int _uid;
    unsigned int _gid;
    bool _locked = false;
    uid_t _savedUid = 0;
    gid_t _savedGid = 0;
    std::vector<gid_t> _savedGroups;
};

// Holds a guard locked for one step of work and unlocks it when the step
// ends, also by an exception; a null guard stays with the own identity.
class UidSwitchStep {
public:
    explicit UidSwitchStep(UidSwitchGuard* guard) : _guard(guard)
    {
        if (_guard)
            _guard->lock();
    }
    explicit UidSwitchStep(UidSwitchGuard& guard) : UidSwitchStep(&guard) {}
    ~UidSwitchStep() { release(); }
    UidSwitchStep(const UidSwitchStep&) = delete;
    UidSwitchStep& operator=(const UidSwitchStep&) = delete;
    // Ends the step early.
    void release()
    {
        if (_guard) {
            try {
                _guard->unlock();
            } catch (...) {
            }
        }
        _guard = nullptr;
    }

private:
    UidSwitchGuard* _guard;
};
