#include "HelperRunner.h"

#include "libtessel/Socket/SharedMemory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>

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
            key_t key = SharedMemory::keyOf(_dir.path(), id);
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
        return ::shmget(SharedMemory::keyOf(_dir.path(), id), 1, 0) >= 0;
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

// Two services whose PID files lie in directories that ftok() gives one key
// (it keeps 16 bits of the inode) each make a segment of their own: the
// second one refused to start, "another process still running".
TEST(SharedMemory, DirectoriesThatShareAnFtokKeyGetSegmentsOfTheirOwn)
{
    // tmpfs numbers its inodes in sequence: within 65536 directories made
    // and removed one turns up under the first one's ftok() key.
    std::string base = "/dev/shm/qvshmXXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr) << std::strerror(errno);
    struct Cleanup {
        std::string path;
        ~Cleanup() { std::filesystem::remove_all(path); }
    } cleanup{base};
    const unsigned id = 0x51;
    const std::string first = base + "/a";
    ASSERT_EQ(::mkdir(first.c_str(), 0700), 0);
    const key_t ftokKey = ::ftok(first.c_str(), static_cast<int>(id));
    const std::string second = base + "/b";
    bool found = false;
    for (int i = 0; i < 300000 && !found; ++i) {
        ASSERT_EQ(::mkdir(second.c_str(), 0700), 0) << std::strerror(errno);
        found = ::ftok(second.c_str(), static_cast<int>(id)) == ftokKey;
        if (!found)
            ::rmdir(second.c_str());
    }
    ASSERT_TRUE(found) << "no directory under the first one's ftok() key";
    EXPECT_NE(SharedMemory::keyOf(first, id), SharedMemory::keyOf(second, id));

    SharedMemory one(first + "/service.pid", id, 280, true);
    *static_cast<int*>(one.attach()) = 1;
    try {
        SharedMemory two(second + "/service.pid", id, 280, true);
        *static_cast<int*>(two.attach()) = 2;
        EXPECT_EQ(*static_cast<int*>(one.attach()), 1);
        two.remove();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // The stop command of each finds its own.
    SharedMemory opened(first + "/service.pid", id, 280, false);
    EXPECT_EQ(*static_cast<int*>(opened.attach()), 1);
    one.remove();
}

// The stop command of this build still finds a service that an earlier build
// started under ftok()'s key.
TEST(SharedMemory, ASegmentUnderTheFtokKeyIsStillFound)
{
    ShmDir d;
    const std::string path = d.pidPath(0x123a);
    const key_t old = ::ftok(d.dir().path().c_str(), 0x123a);
    int shm = ::shmget(old, 280, IPC_CREAT | IPC_EXCL | 0640);
    ASSERT_GE(shm, 0) << std::strerror(errno);
    void* mine = ::shmat(shm, nullptr, 0);
    ASSERT_NE(mine, reinterpret_cast<void*>(-1));
    std::memcpy(mine, "earlier", 8);
    {
        SharedMemory opened(path, 0x123a, 280, false);
        EXPECT_STREQ(static_cast<const char*>(opened.attach()), "earlier");
    }
    ::shmdt(mine);
    ::shmctl(shm, IPC_RMID, nullptr);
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
