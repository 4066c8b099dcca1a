#include "HelperRunner.h"

#include "libtessel/Socket/SharedMemory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>

namespace sharedmemory_test {

using helper::runHelper;
using helper::TempDir;
using helper::thrown;

namespace {

// Every test works in a directory of its own and removes whatever segment is
// left under its keys, also when an assertion failed half-way.
class ShmDir {
public:
    ~ShmDir()
    {
        for (unsigned id : _ids) {
            key_t key = ::ftok(_dir.path().c_str(), static_cast<int>(id));
            int shm = ::shmget(key, 1, 0);
            if (shm >= 0)
                ::shmctl(shm, IPC_RMID, nullptr);
        }
    }
    std::string pidPath(unsigned id)
    {
        _ids.push_back(id);
        return _dir.path() + "/service.pid";
    }
    bool exists(unsigned id) const
    {
        return ::shmget(::ftok(_dir.path().c_str(), static_cast<int>(id)), 1, 0) >= 0;
    }
    const TempDir& dir() const { return _dir; }

private:
    TempDir _dir;
    std::vector<unsigned> _ids;
};


} // namespace

TEST(SharedMemory, CreatorAndOpenerShareTheBytes)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1234);
    SharedMemory created(path, 0x1234, 280, true);
    auto* mine = static_cast<char*>(created.attach());
    std::memcpy(mine, "supervisor", 11);

    SharedMemory opened(path, 0x1234, 280, false);
    auto* theirs = static_cast<char*>(opened.attach());
    EXPECT_STREQ(theirs, "supervisor");
    EXPECT_EQ(created.attach(), mine); // mapped once

    opened.detach();
    opened.detach();
    created.remove();
    EXPECT_FALSE(d.exists(0x1234));
}

TEST(SharedMemory, CreateRefusedWhileAnInstanceIsAttached)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1236);
    SharedMemory running(path, 0x1236, 280, true);
    running.attach();
    EXPECT_EQ(thrown([&] { SharedMemory second(path, 0x1236, 280, true); }),
        "Can't create shared memory segment (another process still running)");
    running.remove();
}

TEST(SharedMemory, CreateRemovesOrphanSilently)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1237);
    {
        SharedMemory crashed(path, 0x1237, 280, true);
        static_cast<char*>(crashed.attach())[0] = 'x';
    } // detached, nobody attached any more: an orphan
    ASSERT_TRUE(d.exists(0x1237));
    SharedMemory next(path, 0x1237, 280, true);
    // A fresh segment, not the old bytes.
    EXPECT_EQ(static_cast<char*>(next.attach())[0], '\0');
    next.remove();
}

TEST(SharedMemory, OpenWithoutInstance)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1238);
    EXPECT_EQ(thrown([&] { SharedMemory s(path, 0x1238, 280, false); }),
        std::string("Can't get shared memory segment: ") + std::strerror(ENOENT));

    { SharedMemory orphan(path, 0x1238, 280, true); }
    EXPECT_EQ(thrown([&] { SharedMemory s(path, 0x1238, 280, false); }), "Removed orphaned shared memory segment!");
    EXPECT_FALSE(d.exists(0x1238));
}

TEST(SharedMemory, ProgramsInOneDirectoryGetTheirOwnSegments)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1234);
    d.pidPath(0x1236);
    SharedMemory main(path, 0x1234, 280, true);
    SharedMemory backup(path, 0x1236, 280, true);
    *static_cast<int*>(main.attach()) = 1;
    *static_cast<int*>(backup.attach()) = 2;
    EXPECT_NE(main.attach(), backup.attach());
    EXPECT_EQ(*static_cast<int*>(main.attach()), 1);
    main.remove();
    backup.remove();
}

TEST(SharedMemory, KeyNeedsAnExistingDirectory)
{
    TempDir dir;
    EXPECT_EQ(thrown([&] { SharedMemory s(dir.path() + "/missing/x.pid", 1, 280, true); }),
        std::string("ftok() failed: ") + std::strerror(ENOENT));
}

TEST(SharedMemory, RemoveTwiceIsHarmless)
{
    ShmDir d;
    const std::string path = d.pidPath(0x1239);
    SharedMemory s(path, 0x1239, 280, true);
    s.remove();
    s.remove();
    EXPECT_EQ(thrown([&] { s.attach(); }), std::string("Can't attach to shared memory segment: ") + std::strerror(EINVAL));
}

TEST(SharedMemoryProcesses, SegmentOfAnotherUserIsNotTaken)
{
    TempDir dir;
    auto r = runHelper(QV_DAEMON_HELPER, "shm-foreign", dir);
    ASSERT_EQ(r.exitCode(), 0) << r.describe();
    EXPECT_EQ(r.get("open.exception"), std::string("Can't get shared memory segment: ") + std::strerror(EPERM));
}

} // namespace sharedmemory_test
