#pragma once
// The locked PID file of a service. Holding the descriptor open holds an
// exclusive record lock, which proves that no other instance runs; the lock
// belongs to the process, is not inherited by fork() and ends when the
// process closes any descriptor of the file.
//
// Threading: main thread, at start-up and shutdown only.

#include "libtessel/Util/Error.h"

#include <string>

class Pid : public Error {
public:
    // Creates or takes over the file, locks it and writes the caller's pid.
    // Refuses anything but a plain file and files swapped while being
    // opened. Throws std::runtime_error.
    explicit Pid(const std::string& path);
    // Closes (drops the lock); the file stays.
    ~Pid();
    Pid(const Pid&) = delete;
    Pid& operator=(const Pid&) = delete;

    // In the daemon after the fork: takes the lock again (waiting while the
    // creator process still holds it) and writes the daemon's pid. False
    // with the reason in getError().
    bool update();
    void close();
    // Only the process that owns the file (Daemon::isParent()) calls this.
    void remove() const;

    int getFD() const { return _fd; }
    const std::string& getFilename() const { return _filename; }

private:
    int _fd = -1;
    int _creatorPid;
    std::string _filename;
};
