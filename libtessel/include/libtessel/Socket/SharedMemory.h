#pragma once
// One System V shared-memory segment that a service creates before it forks,
// so that the supervisor and its workers see the same bytes. The key comes
// from the directory of a path the program already knows (its PID file) and
// a per-program id, so every invocation of the same program finds it.
//
// Threading: for the main thread at start-up and shutdown. The bytes are
// shared without a lock; their users decide the order of writes and reads.

#include <string>
#include <sys/types.h>

class SharedMemory {
public:
    // create true: make a new segment, removing an orphan (nobody attached)
    // of a dead instance first. create false: open the running instance's
    // segment; an orphan is removed and reported. Throws std::runtime_error.
    SharedMemory(const std::string& path, unsigned int id, unsigned long size, bool create);
    // Detaches only: the segment outlives this process for the others.
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // The key of the segments of `directory` (the PID file's) and `id`:
    // every bit of the directory's device and inode and of the id counts.
    static key_t keyOf(const std::string& directory, unsigned int id);

    void* attach();
    void detach();
    // Only the process that owns the segment (Daemon::isParent()) calls this.
    void remove();

private:
    int _id = -1;
    void* _addr = nullptr;
};
