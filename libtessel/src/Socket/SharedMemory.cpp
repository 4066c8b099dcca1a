#include "libtessel/Socket/SharedMemory.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <memory>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string shmErrnoText(int err)
{
    return std::strerror(err);
}

} // namespace

key_t SharedMemory::keyOf(const std::string& directory, unsigned int id)
{
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0)
        throw std::runtime_error("ftok() failed: " + shmErrnoText(errno));
    // ftok() keeps 16 bits of the inode and 8 of the device and the id: two
    // directories of one file system met under one key about once in 65536,
    // so that of a few hundred services on a host two often did, and the
    // second refused to start ("another process still running"). All the
    // bits, mixed (splitmix64), into a positive key that is never
    // IPC_PRIVATE.
    uint64_t x = static_cast<uint64_t>(st.st_ino);
    for (uint64_t part : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(id)}) {
        x ^= part + 0x9e3779b97f4a7c15ULL + (x << 6) + (x >> 2);
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        x ^= x >> 31;
    }
    const auto key = static_cast<key_t>(x & 0x7fffffff);
    return key == IPC_PRIVATE ? 1 : key;
}

SharedMemory::SharedMemory(const std::string& path, unsigned int id, unsigned long size, bool create)
{
    key_t key;
    std::string directory;
    {
        std::unique_ptr<char, decltype(&std::free)> copy(::strdup(path.c_str()), &std::free);
        if (!copy)
            throw std::runtime_error("strdup() failed: out of memory");
        directory = ::dirname(copy.get());
    }
    key = keyOf(directory, id);
    if (!create && ::shmget(key, 1, 0) < 0) {
        // An instance started by an earlier build made its segment under
        // ftok()'s key: it can still be found and stopped.
        const key_t old = ::ftok(directory.c_str(), static_cast<int>(id));
        if (old != -1 && ::shmget(old, 1, 0) >= 0)
            key = old;
    }

    if (create) {
        for (;;) {
            _id = ::shmget(key, size, IPC_CREAT | IPC_EXCL | 0640);
            if (_id >= 0)
                return;
            if (errno != EEXIST)
                throw std::runtime_error("Can't create shared memory segment: " + shmErrnoText(errno));
            int old = ::shmget(key, 1, 0);
            struct shmid_ds ds;
            if (old < 0 || ::shmctl(old, IPC_STAT, &ds) < 0)
                throw std::runtime_error("Can't create shared memory segment: " + shmErrnoText(errno));
            if (ds.shm_nattch > 0)
                throw std::runtime_error("Can't create shared memory segment (another process still running)");
            if (::shmctl(old, IPC_RMID, nullptr) < 0)
                throw std::runtime_error("Can't create shared memory segment: " + shmErrnoText(errno));
        }
    }

    _id = ::shmget(key, size, 0);
    if (_id < 0)
        throw std::runtime_error("Can't get shared memory segment: " + shmErrnoText(errno));
    struct shmid_ds ds;
    if (::shmctl(_id, IPC_STAT, &ds) < 0)
        return;
    // The key is predictable: a segment that another user made first must not
    // feed a pid to the stop command of a root process.
    if (ds.shm_perm.cuid != ::geteuid() && ds.shm_perm.cuid != 0) {
        _id = -1;
        throw std::runtime_error("Can't get shared memory segment: " + shmErrnoText(EPERM));
    }
    if (ds.shm_nattch > 0)
        return;
    ::shmctl(_id, IPC_RMID, nullptr);
    _id = -1;
    throw std::runtime_error("Removed orphaned shared memory segment!");
}

SharedMemory::~SharedMemory()
{
    detach();
}

void* SharedMemory::attach()
{
    if (_addr != nullptr)
        return _addr;
    void* addr = ::shmat(_id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1))
        throw std::runtime_error("Can't attach to shared memory segment: " + shmErrnoText(errno));
    _addr = addr;
    return _addr;
}

void SharedMemory::detach()
{
    if (_addr == nullptr)
        return;
    ::shmdt(_addr);
    _addr = nullptr;
}

void SharedMemory::remove()
{
    detach();
    if (_id >= 0)
        ::shmctl(_id, IPC_RMID, nullptr);
    _id = -1;
}
