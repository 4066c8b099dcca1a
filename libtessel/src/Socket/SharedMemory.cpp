#include "libtessel/Socket/SharedMemory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <memory>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

namespace {

std::string shmErrnoText(int err)
{
    return std::strerror(err);
}

} // namespace

SharedMemory::SharedMemory(const std::string& path, unsigned int id, unsigned long size, bool create)
{
    key_t key;
    {
        std::unique_ptr<char, decltype(&std::free)> copy(::strdup(path.c_str()), &std::free);
        if (!copy)
            throw std::runtime_error("strdup() failed: out of memory");
        key = ::ftok(::dirname(copy.get()), static_cast<int>(id));
        if (key == -1)
            throw std::runtime_error("ftok() failed: " + shmErrnoText(errno));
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
