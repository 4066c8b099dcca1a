/*
 * Drives ListenSocket against real kernel sockets: TCP ports, Unix socket files, abstract names
 * and TLS. A typical test constructs the listener, which binds at once, calls listen() with a
 * callback, connects a plain blocking client from the same thread and then turns the event loop
 * until the client's bytes arrive. Client connects succeed before the loop runs, because the
 * kernel completes them into the listener's queue. Accepted sockets are collected in an Acceptor,
 * while constructor failures are judged by their exception text. Some tests change process-wide
 * state, such as the descriptor limit, and put it back before they go on.
 */
#include "libtessel/Socket/ListenSocket.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/TlsContext.h"

#include "SocketTestSupport.h"
#include "TlsTestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace listensocket_test {

using qvtest::runFor;
using qvtest::runUntil;

namespace {

// Runs during static initialization, before main, so that a write to a connection whose peer has
// gone fails with EPIPE instead of ending the whole test program.
const bool g_sigpipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Listeners here are mostly made with port "0", which lets the kernel choose, so the real port has
// to be read back from the descriptor. A family other than AF_INET is read as IPv6.
int boundPort(int fd)
{
    sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Blocks until the kernel has answered. A failed connect is recorded as a test failure but does
// not stop the test, and the descriptor is returned either way for the caller to close.
int connectTcp(int family, const char* addr, int port)
{
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss {};
    socklen_t len;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr, &in->sin_addr);
        len = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr, &in6->sin6_addr);
        len = sizeof *in6;
    }
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << strerror(errno);
    return fd;
}

// Takes a file path or an abstract name, which starts with a NUL byte. The name must fit into
// sun_path, since it is copied by its own length.
int connectUnix(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un {};
    un.sun_family = AF_UNIX;
    memcpy(un.sun_path, path.data(), path.size());
    // An abstract name has no terminator: each byte within the given length belongs to it. Passing
    // sizeof un would append the zero padding to the name and address a different socket, so the
    // length stops at the last byte; a 16-byte name gives the offset of sun_path plus 16. A file
    // path ends at its NUL, so there the full size does no harm.
    socklen_t len = path[0] == '\0' ? static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size())
                                    : static_cast<socklen_t>(sizeof un);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&un), len), 0) << strerror(errno);
    return fd;
}

// Asks about the number only. Once it is reused by a later open this is true again, so call it
// right after the close in question.
bool fdOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Keeps every accepted socket, reading into `data`.
struct Acceptor {
    std::vector<std::unique_ptr<Socket>> sockets;
    std::string data;
    // The returned callback and the read callbacks it installs hold a pointer to this Acceptor, so
    // it must outlive the listener and stay in place. The tests therefore declare it before the
    // ListenSocket, which is then destroyed first.
    std::function<void(Socket&&)> callback()
    {
        return [this](Socket&& s) {
            // Moved to the heap first and given its read callback after that, so that the Socket
            // keeps its address when the vector grows.
            sockets.push_back(std::make_unique<Socket>(std::move(s)));
            sockets.back()->setReadCb([this](const unsigned char* d, size_t n, bool) {
                data.append(reinterpret_cast<const char*>(d), n);
                return n;
            });
            sockets.back()->wantRead(true);
        };
    }
};

// Returns the message so that callers can compare it whole or by its beginning. Only
// std::runtime_error and its subclasses are caught; another exception type reaches gtest and fails
// the test there.
std::string expectThrow(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// gtest builds a new fixture for each test, so loop and directory are not shared between tests.
// Listeners and sockets local to a test body are gone before the loop they were registered with is
// destroyed.
class ListenSocketTest : public ::testing::Test {
protected:
    void SetUp() override { Socket::init(loop); }
    EventLoop loop;
    qvtest::TempDir dir;
};

} // namespace

TEST_F(ListenSocketTest, TcpListenerAcceptsAndHandsOverASocket)
{
    Acceptor acc;
    ListenSocket l("127.0.0.1", "0");
    // The name shows the port as it was asked for, "0", not the one the kernel chose.
    EXPECT_EQ(l.getNames(), std::list<std::string>{"127.0.0.1:0"});
    ASSERT_EQ(l.getDescriptors().size(), 1u);
    l.listen(loop, acc.callback(), nullptr);
    int c = connectTcp(AF_INET, "127.0.0.1", boundPort(l.getDescriptors().front()));
    ASSERT_EQ(write(c, "hello", 5), 5);
    ASSERT_TRUE(runUntil(loop, [&] { return acc.data == "hello"; }));
    ASSERT_EQ(acc.sockets.size(), 1u);
    EXPECT_EQ(acc.sockets[0]->getPeerAddr(), "127.0.0.1");
    EXPECT_FALSE(acc.sockets[0]->hasTls());
    close(c);
}

// The quiet period shows that a bare connection does not reach the callback; the byte sent
// afterwards shows that it was held back and not lost. This is why the other tests write something
// before they wait for an accepted socket.
TEST_F(ListenSocketTest, ConnectionThatNeverSendsIsNotHandedOver)
{
    Acceptor acc;
    ListenSocket l("127.0.0.1", "0");
    l.listen(loop, acc.callback(), nullptr);
    int c = connectTcp(AF_INET, "127.0.0.1", boundPort(l.getDescriptors().front()));
    runFor(loop, 0.3);
    EXPECT_TRUE(acc.sockets.empty());
    ASSERT_EQ(write(c, "x", 1), 1);
    ASSERT_TRUE(runUntil(loop, [&] { return acc.sockets.size() == 1; }));
    close(c);
}

TEST_F(ListenSocketTest, WildcardBindsEveryConfiguredFamilyOnOnePort)
{
    // A port that is free right now; the wildcard binds it once per family.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a {};
    // The port stays zero, so bind picks an unused one.
    a.sin6_family = AF_INET6;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string port = std::to_string(boundPort(probe));
    // The probe has to let go of the port before the listener can bind it.
    close(probe);

    // Builds the expected names from a wildcard lookup on this machine. AI_ADDRCONFIG leaves out a
    // family that has no configured address, so the list may hold one entry or two, and the
    // comparison below also checks their order.
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    ASSERT_EQ(getaddrinfo(nullptr, port.c_str(), &hints, &res), 0);
    std::list<std::string> expected;
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        expected.push_back(ai->ai_family == AF_INET6 ? "[::]:" + port : "0.0.0.0:" + port);
    freeaddrinfo(res);

    Acceptor acc;
    ListenSocket l("*", port);
    EXPECT_EQ(l.getNames(), expected);
    l.listen(loop, acc.callback(), nullptr);
    int c4 = connectTcp(AF_INET, "127.0.0.1", std::stoi(port));
    ASSERT_EQ(write(c4, "4", 1), 1);
    ASSERT_TRUE(runUntil(loop, [&] { return acc.data.size() == 1; }));
    // With one entry there is no second family to try, and only the IPv4 connection is tested.
    if (expected.size() == 2) {
        int c6 = connectTcp(AF_INET6, "::1", std::stoi(port));
        ASSERT_EQ(write(c6, "6", 1), 1);
        ASSERT_TRUE(runUntil(loop, [&] { return acc.data.size() == 2; }));
        close(c6);
    }
    close(c4);
}

TEST_F(ListenSocketTest, TcpConstructorFailures)
{
    // A port held without port sharing.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
    // Being bound is not enough for a sure conflict: on Linux two sockets with SO_REUSEADDR may
    // share a port as long as neither listens. A listening holder rules that out.
    ASSERT_EQ(listen(holder, 1), 0);
    std::string held = std::to_string(boundPort(holder));

    struct Case {
        const char* what;
        std::string host, port;
        std::string messageStart;
    };
    // The first two rows give only the start of the message, because the rest is the C library's
    // wording. Names under .invalid are reserved and do not resolve.
    const Case cases[] = {
        {"service names are not ports", "127.0.0.1", "https", "getaddrinfo(127.0.0.1) failed: "},
        {"unresolvable host", "no.such.host.invalid", "80", "getaddrinfo(no.such.host.invalid) failed: "},
        {"port in use", "127.0.0.1", held, "bind() failed: '127.0.0.1:" + held + "': Address already in use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string msg = expectThrow([&] { ListenSocket l(c.host, c.port); });
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(msg.rfind(c.messageStart, 0), 0u) << msg;
    }
    close(holder);
}

TEST_F(ListenSocketTest, UnixListenerWithModeAndOwner)
{
    std::string path = dir.file("qv.sock");
    Acceptor acc;
    {
        ListenSocket l(path, 0640, "nobody", "");
        EXPECT_EQ(l.getNames(), std::list<std::string>{path});
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The mask includes the set-id and sticky bits, and the mode must match exactly whatever
        // the umask is.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Only root can give a file to another user. For others the test asks no more than that
        // the constructor succeeds although an owner was named.
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 65534u);
        }
        l.listen(loop, acc.callback(), nullptr);
        int c = connectUnix(path);
        ASSERT_EQ(write(c, "u", 1), 1);
        ASSERT_TRUE(runUntil(loop, [&] { return acc.data == "u"; }));
        EXPECT_EQ(acc.sockets[0]->getPeerAddr(), path);
        close(c);

        // Kept beforehand, because close() empties the descriptor list.
        int fd = l.getDescriptors().front();
        l.close();
        EXPECT_FALSE(fdOpen(fd));
        EXPECT_TRUE(l.getDescriptors().empty());
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "close keeps the socket file";
        l.remove();
        EXPECT_NE(access(path.c_str(), F_OK), 0);
        // A second remove() with the file already gone must do no harm.
        l.remove();
    }
}

// A group named without a user is not applied: the file keeps the group of the process even when
// root, who could change it, runs the test.
TEST_F(ListenSocketTest, GroupWithoutUserLeavesTheOwnerAsCreated)
{
    std::string path = dir.file("g.sock");
    ListenSocket l(path, 0, "", "nogroup");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    l.remove();
}

TEST_F(ListenSocketTest, UnknownUserFails)
{
    std::string path = dir.file("x.sock");
    EXPECT_EQ(expectThrow([&] { ListenSocket l(path, 0600, "no-such-user-qv", ""); }), "user not found");
    // The failed constructor must leave no socket file behind.
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// On Linux sun_path has 108 bytes, one of them for the terminating NUL, so 107 characters is the
// longest path. With a base of 20 characters, 87 letters are added for the path that fits and 88
// for the one that does not.
TEST_F(ListenSocketTest, PathLengthLimit)
{
    std::string base = dir.path() + "/";
    // Keeps the subtractions below from wrapping around, as sizes are unsigned.
    ASSERT_LT(base.size(), 100u);
    std::string longest = base + std::string(107 - base.size(), 'p');
    std::string tooLong = base + std::string(108 - base.size(), 'p');
    ASSERT_EQ(longest.size(), 107u);
    {
        ListenSocket ok(longest, 0, "", "");
        ok.remove();
    }
    EXPECT_EQ(expectThrow([&] { ListenSocket l(tooLong, 0, "", ""); }), "Path for AF_UNIX socket too long");
}

TEST_F(ListenSocketTest, AbstractNameNeverTouchesTheFileSystem)
{
    // Abstract names are shared by all processes of a network namespace, so the process id keeps
    // parallel runs apart.
    std::string name = std::string(1, '\0') + "qvlisten-" + std::to_string(getpid());
    Acceptor acc;
    {
        ListenSocket l(name, 0, "", "");
        l.listen(loop, acc.callback(), nullptr);
        int c = connectUnix(name);
        ASSERT_EQ(write(c, "a", 1), 1);
        ASSERT_TRUE(runUntil(loop, [&] { return acc.data == "a"; }));
        EXPECT_EQ(acc.sockets[0]->getPeerAddr(), "");
        close(c);
        l.remove();
    }
    // There is no file whose mode or owner could be changed, so asking for either must fail
    // instead of being ignored. Each attempt has a suffix of its own and cannot collide with
    // another test name.
    EXPECT_EQ(expectThrow([&] { ListenSocket l(name + "-m", 0600, "", ""); }).rfind("Failed to change mode of socket (", 0),
              0u);
    EXPECT_EQ(expectThrow([&] { ListenSocket l(name + "-u", 0, "root", ""); }).rfind("Failed to change uid & gid of socket (", 0),
              0u);
}

TEST_F(ListenSocketTest, StaleFilesAtThePath)
{
    qvtest::CaptureLog log;
    std::string sockPath = dir.file("stale.sock");
    {
        ListenSocket first(sockPath, 0, "", "");
    } // leaves its file behind
    ASSERT_EQ(access(sockPath.c_str(), F_OK), 0);
    {
        ListenSocket second(sockPath, 0, "", "");
        EXPECT_TRUE(log.has("removing existing socket file at " + sockPath));
        second.remove();
    }

    std::string regular = dir.file("regular");
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the listener looks at the path.
    std::ofstream(regular) << "keep me";
    EXPECT_EQ(expectThrow([&] { ListenSocket l(regular, 0, "", ""); }), "A non-socket file already exists at " + regular);
    std::ifstream in(regular);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");

    std::string directory = dir.file("subdir");
    mkdir(directory.c_str(), 0700);
    EXPECT_EQ(expectThrow([&] { ListenSocket l(directory, 0, "", ""); }), "A non-socket file already exists at " + directory);

    std::string link = dir.file("link.sock");
    {
        ListenSocket target(dir.file("target.sock"), 0, "", "");
    }
    ASSERT_EQ(symlink(dir.file("target.sock").c_str(), link.c_str()), 0);
    // The link leads to a genuine stale socket, so a check that followed links would accept it.
    // The refusal shows that the link itself is judged.
    EXPECT_EQ(expectThrow([&] { ListenSocket l(link, 0, "", ""); }), "A non-socket file already exists at " + link);
}

TEST_F(ListenSocketTest, StaleSocketOfAnotherUserStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    std::string path = dir.file("foreign.sock");
    {
        ListenSocket l(path, 0, "", "");
    }
    // Both owner and group are foreign now, and the message names the user: that check comes
    // first.
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    EXPECT_EQ(expectThrow([&] { ListenSocket l(path, 0, "", ""); }), "Existing socket file belongs to another user: " + path);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // With the user matching again only the group differs, which brings out the second message.
    // The last listener then names that group and is let through.
    ASSERT_EQ(chown(path.c_str(), 0, 65534), 0);
    EXPECT_EQ(expectThrow([&] { ListenSocket l(path, 0, "", ""); }), "Existing socket file belongs to another group: " + path);
    // The owner it is meant for may replace it.
    ListenSocket l(path, 0, "nobody", "nogroup");
    l.remove();
}

TEST_F(ListenSocketTest, AcceptFailureIsLoggedAndTheListenerGoesOn)
{
#ifdef __SANITIZE_ADDRESS__
    // The undefined-behaviour checker opens a pipe to test memory before it
    // trusts an object's type; with no descriptor left it reports every
    // virtual call as one on a broken object.
    GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes for itself";
#endif
    qvtest::CaptureLog log;
    Acceptor acc;
    ListenSocket l("127.0.0.1", "0");
    l.listen(loop, acc.callback(), nullptr);
    int c = connectTcp(AF_INET, "127.0.0.1", boundPort(l.getDescriptors().front()));
    ASSERT_EQ(write(c, "x", 1), 1);

    // No descriptor left for the accepted connection.
    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    // dup returns the lowest free number. If 0 to 11 are in use it yields 12, and a limit of 12
    // permits just 0 to 11, so the next accept fails with EMFILE, which is 24 on Linux.
    int probe = dup(0);
    close(probe);
    // Only the soft limit is lowered, so it can be raised again without privileges.
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    bool logged = runUntil(loop, [&] { return log.contains("accept() failed (24): "); }, 2.0);
    // Restored before the checks, so that a failed one cannot leave the rest of the program
    // without descriptors.
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(logged);
    EXPECT_TRUE(acc.sockets.empty());

    // The failed accept left the connection in the kernel's queue with its byte unread, so it is
    // served once descriptors are available.
    ASSERT_TRUE(runUntil(loop, [&] { return acc.data == "x"; }));
    close(c);
}

namespace {

// User and system time of the whole process, all threads together. A difference of two readings
// tells a waiting loop from a spinning one, which elapsed time cannot.
double cpuSeconds()
{
    rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

} // namespace

// More clients than descriptors: the listener must neither spin on the
// pending connections nor log each failed try, and must serve them all once
// descriptors are free again.
TEST_F(ListenSocketTest, OutOfDescriptorsPausesInsteadOfSpinning)
{
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes for itself";
#endif
    qvtest::CaptureLog log;
    ListenSocket l("127.0.0.1", "0");
    std::vector<std::unique_ptr<Socket>> held;
    size_t accepted = 0;
    bool keep = true;
    l.listen(
        loop,
        [&](Socket&& s) {
            ++accepted;
            if (keep)
                held.push_back(std::make_unique<Socket>(std::move(s)));
            // Otherwise the socket ends with the callback and gives its
            // descriptor back.
        },
        nullptr);
    const int port = boundPort(l.getDescriptors().front());
    constexpr size_t kClients = 20;
    constexpr int kFree = 4;
    std::vector<int> clients;
    for (size_t i = 0; i < kClients; ++i) {
        // The clients' own descriptors are opened before the limit drops, so only the accepting
        // side runs short.
        clients.push_back(connectTcp(AF_INET, "127.0.0.1", port));
        ASSERT_EQ(write(clients.back(), "x", 1), 1);
    }

    struct rlimit old {};
    getrlimit(RLIMIT_NOFILE, &old);
    // The limit that leaves exactly kFree descriptors free below it: the
    // process may hold descriptors it inherited above the lowest free one.
    int limit = 0;
    // Stops one past the fourth free number. If 9, 11, 12 and 13 are the first free ones, the
    // limit becomes 14. Taking the lowest free number plus four would give 13 and leave only
    // three.
    for (int freeSeen = 0; freeSeen < kFree; ++limit)
        freeSeen += fcntl(limit, F_GETFD) == -1 && errno == EBADF;
    struct rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(limit);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const double cpu0 = cpuSeconds();
    runFor(loop, 1.0);
    const double cpu = cpuSeconds() - cpu0;
    // The listener tries again now and then: the loop may have stopped
    // just after such a try had resumed it.
    const bool paused = runUntil(loop, [&] { return l.isPaused(); });
    setrlimit(RLIMIT_NOFILE, &old);

    // Each held socket uses up one descriptor, so four are accepted and sixteen clients stay in
    // the queue.
    EXPECT_EQ(accepted, static_cast<size_t>(kFree));
    EXPECT_TRUE(paused);
    // A spinning loop would use close to the full second that it ran.
    EXPECT_LT(cpu, 0.25) << "the listener spun while out of descriptors";
    EXPECT_EQ(log.count("accept() failed (24): Too many open files"), 1u);
    EXPECT_LE(log.lines().size(), 2u);

    // Descriptors come back: every waiting client is served.
    held.clear();
    // From here on a socket dies at the end of its callback, so the remaining sixteen do not pile
    // up.
    keep = false;
    l.resume();
    ASSERT_TRUE(runUntil(loop, [&] { return accepted == kClients; }));
    EXPECT_FALSE(l.isPaused());
    EXPECT_EQ(log.count("accept() failed (24): Too many open files"), 1u) << "still the same episode";
    for (int c : clients)
        close(c);
}

// A server process killed with its clients connected: the kernel closes
// what it held, and each client reconnects the moment its link closes, as
// an agent does. None may be let into the dying listener's queue (a
// connection that nobody accepts and that is reset once the listener goes,
// for the client a failed handshake): each must be refused at the port and
// try again later.
TEST_F(ListenSocketTest, AKilledServerIsClosedToNewClientsBeforeItsLinksClose)
{
    constexpr int kClients = 200;
    // The child reports through this pipe: first the port as an int, then one byte, 'r' when all
    // clients were handed over or 'f' when they were not.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child uses an event loop of its own, not the fixture's inherited one. It must not leave
    // this block, or it would carry on as a second copy of the test program; hence _exit on errors
    // and an endless pause at the end.
    if (child == 0) {
        ::close(report[0]);
        EventLoop own;
        Socket::init(own);
        Acceptor acc;
        ListenSocket l("127.0.0.1", "0");
        l.listen(own, acc.callback(), nullptr);
        const int port = boundPort(l.getDescriptors().front());
        if (write(report[1], &port, sizeof port) != sizeof port)
            _exit(1);
        runUntil(own, [&] { return acc.sockets.size() == static_cast<size_t>(kClients); }, 60);
        const char ready = acc.sockets.size() == static_cast<size_t>(kClients) ? 'r' : 'f';
        if (write(report[1], &ready, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    ::close(report[1]);
    // Kills and reaps the child on each way out of the test, a failed ASSERT included. Until
    // waitpid has run, the killed child keeps its process id, so the second kill cannot hit
    // another process.
    struct Reaped {
        pid_t pid;
        ~Reaped()
        {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaped{child};
    int port = 0;
    ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll, 0);
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectTcp(AF_INET, "127.0.0.1", port));
        // Handed over only once it has sent something.
        ASSERT_EQ(write(clients.back(), "x", 1), 1);
        epoll_event e {};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.fd = clients.back();
        ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, clients.back(), &e), 0);
    }
    char ready = 0;
    // Blocks until the child has all the connections. Killing it earlier would leave some of them
    // still in the queue, not held as accepted links.
    ASSERT_EQ(read(report[0], &ready, 1), 1);
    ASSERT_EQ(ready, 'r');
    ::close(report[0]);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int closed = 0, letIn = 0;
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (closed < kClients && std::chrono::steady_clock::now() < end) {
        epoll_event ready[64];
        const int n = epoll_wait(epoll, ready, 64, 1000);
        for (int i = 0; i < n; ++i) {
            // The child sends nothing, so an event means that the link closed. The condition
            // persists, and without the removal the same client would be reported and counted
            // again.
            epoll_ctl(epoll, EPOLL_CTL_DEL, ready[i].data.fd, nullptr);
            ++closed;
            // On loopback a connect is answered at once: taken into a
            // listener's queue, or refused.
            const int again = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Tried at once, while the dying process may still be closing its other descriptors;
            // that is the moment in which a listener left open would take the connection.
            if (connect(again, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
                ++letIn;
            ::close(again);
        }
    }
    ::close(epoll);
    for (int c : clients)
        ::close(c);
    // Makes the next check meaningful: no clients let in proves little unless each link was seen
    // to close and a reconnect was tried.
    EXPECT_EQ(closed, kClients);
    EXPECT_EQ(letIn, 0) << "clients let into the queue of a killed listener";
}

TEST_F(ListenSocketTest, TlsListenerMakesTlsSockets)
{
    tlstest::TempDir tdir;
    tlstest::Pki pki(tdir, "ca");
    std::string leaf = pki.issue("listen.test");
    TlsContext ctx(TlsContext::SERVER);
    ctx.cert(leaf + ".pem");
    ctx.key(leaf + ".key");
    TlsContext clientCtx(TlsContext::CLIENT);

    Acceptor acc;
    ListenSocket l("127.0.0.1", "0");
    l.listen(loop, acc.callback(), &ctx);
    int c = connectTcp(AF_INET, "127.0.0.1", boundPort(l.getDescriptors().front()));
    // Client and server share one loop, so a single runUntil drives both sides of the handshake.
    // The descriptor now belongs to the Socket, so the test does not close it.
    Socket client(loop, c, &clientCtx, Socket::TlsSocketMode::Client);
    ChunkQueue q;
    q.add(std::string("secret"));
    // Sent before the loop has run the handshake, so the text has to wait in the socket until
    // encryption is set up. Its arrival as plain text in the Acceptor shows that both sides
    // completed it.
    client.send(q);
    ASSERT_TRUE(runUntil(loop, [&] { return acc.data == "secret"; }));
    EXPECT_TRUE(acc.sockets[0]->hasTls());
}

} // namespace listensocket_test
