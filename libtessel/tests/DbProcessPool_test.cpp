// The process pool (DbPool) on SQLite and MariaDB, and a pool while one of
// its connections is being opened: a slow connect must not hold up the
// threads that give connections back or take free ones.

#include "DbBackends.h"
#include "MariaDbTestServer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dbprocesspool_test {

namespace {

using namespace std::chrono_literals;

// A negative check: the future must not become ready while another thread
// holds what it waits for. A correct pool never ends this wait early.
template <typename T>
bool stillWaiting(std::future<T>& f)
{
    // The wait lasts its full 200 ms when the check passes. The futures come from
    // std::launch::async, so the status cannot be deferred, which would count here as not waiting.
    return f.wait_for(200ms) == std::future_status::timeout;
}

// The test parameter is the backend's name. The pool under test is the process-wide
// DbPool::instance, so SetUp builds it anew for each test and TearDown takes it down again, or the
// next init would keep the old pool.
class DbProcessPool : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        backend = dbbackend::make(GetParam());
        init(*backend);
        ASSERT_NE(DbPool::instance, nullptr);
    }
    // This also runs after tests that called cleanup() themselves, so cleanup() has to accept that
    // there is no instance. It runs before the fixture's members are destroyed, so the backend
    // outlives the pool.
    void TearDown() override { DbPool::cleanup(); }

    static void init(const dbbackend::Backend& b)
    {
        // A backend may have no host, user or password; a null from those three becomes an empty
        // string, while the other values are passed on as they are.
        DbPool::init(b.host() ? b.host() : "", b.database(), b.user() ? b.user() : "",
                     b.password() ? b.password() : "", b.driverName(), b.options(), QV_DB_DRIVER_BUILD_DIR);
    }

    std::unique_ptr<dbbackend::Backend> backend;
};

TEST_P(DbProcessPool, FirstInitStays)
{
    DbPool* first = DbPool::instance;
    {
        // The inner block gives the connection back before the test asks for another one below, as
        // a thread may hold one at a time.
        DB::Connection c = DbPool::getConnection();
        c.exec("CREATE TABLE marker (id INTEGER)");
    }
    auto other = dbbackend::make(GetParam());
    // This names a second, different database. The call must neither fail nor replace the pool,
    // which the unchanged pointer and the marker table show from two sides.
    init(*other);
    EXPECT_EQ(DbPool::instance, first);
    DB::Connection c = DbPool::getConnection();
    // Still the first database: its table is there.
    auto s = c.prepare("SELECT COUNT(*) AS n FROM marker");
    EXPECT_NO_THROW(s->execute());
}

TEST_P(DbProcessPool, NoPoolAfterCleanup)
{
    DbPool::cleanup();
    EXPECT_EQ(DbPool::instance, nullptr);
    try {
        DbPool::getConnection();
        ADD_FAILURE() << "a connection without a pool";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "No database connection pool available.");
        EXPECT_EQ(e.sql(), nullptr);
        // std::throw_with_nested would throw a type derived from both DBException and
        // std::nested_exception, so a null cast shows that the exception was not wrapped around
        // another one.
        EXPECT_EQ(dynamic_cast<const std::nested_exception*>(&e), nullptr) << "thrown directly";
    }
}

TEST_P(DbProcessPool, FailedInitLeavesNoInstance)
{
    // With a pool in place init() would keep it and never try the bad arguments, so the pool from
    // SetUp has to go first.
    DbPool::cleanup();
    EXPECT_THROW(DbPool::init("", "x", "", "", "nosuchdriver", "", QV_DB_DRIVER_BUILD_DIR), DB::DBException);
    EXPECT_EQ(DbPool::instance, nullptr);
    // The driver loads, the pool does not.
    EXPECT_THROW(DbPool::init("", "/nonexistent/dir/x.db", "", "", backend->driverName(), "port=99999",
                              QV_DB_DRIVER_BUILD_DIR),
                 DB::DBException);
    EXPECT_EQ(DbPool::instance, nullptr);
}

TEST_P(DbProcessPool, OneConnectionPerThread)
{
    // While c lives, a second request from this thread must throw. Waiting instead would never end
    // on SQLite, where the single connection is held by the thread that waits.
    DB::Connection c = DbPool::getConnection();
    try {
        DbPool::getConnection();
        ADD_FAILURE() << "two connections for one thread";
    } catch (const DB::DBException& e) {
        EXPECT_STREQ(e.what(), "Database connection already assigned to this thread");
    }
}

TEST_P(DbProcessPool, BusyPoolMakesTheNextThreadWait)
{
    // SQLite holds one connection, MariaDB three.
    const size_t size = GetParam() == "MariaDB" ? 3 : 1;
    // Both vectors get their full size before a thread starts, so the promises the threads refer
    // to never move.
    std::vector<std::promise<void>> release(size);
    std::vector<std::promise<DB_CONN*>> taken(size);
    std::vector<std::thread> holders;
    for (size_t i = 0; i < size; i++) {
        // The index is copied because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before the test returns.
        holders.emplace_back([&, i] {
            DB::Connection c = DbPool::getConnection();
            // The handle is published after the connection is held, so once the main thread has
            // read all these futures the pool is known to be empty.
            taken[i].set_value(c.handle());
            release[i].get_future().wait();
        });
    }
    std::set<DB_CONN*> handles;
    std::vector<DB_CONN*> byThread;
    // Reading in index order makes byThread[0] the handle of the holder that release[0] lets go.
    for (auto& t : taken) {
        byThread.push_back(t.get_future().get());
        handles.insert(byThread.back());
    }
    EXPECT_EQ(handles.size(), size) << "each thread its own connection";

    auto waiter = std::async(std::launch::async, [] {
        DB::Connection c = DbPool::getConnection();
        // The handle outlives the hold on the connection, which goes back as c is destroyed. It is
        // compared as a pointer and not used.
        return c.handle();
    });
    EXPECT_TRUE(stillWaiting(waiter));
    // One holder lets go while the others keep theirs, so the waiter can get no handle but
    // byThread[0]. On SQLite that is the sole holder and the loop below does nothing.
    release[0].set_value();
    EXPECT_EQ(waiter.get(), byThread[0]) << "the connection given back";
    for (size_t i = 1; i < size; i++)
        release[i].set_value();
    for (auto& t : holders)
        t.join();
}

// BusyPoolMakesTheNextThreadWait compares the parameter with "MariaDB" to choose the pool size, so
// a changed spelling here would change that test.
INSTANTIATE_TEST_SUITE_P(Drivers, DbProcessPool, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),
                         dbbackend::backendName);

// A TCP relay in front of the test server that holds back the server's
// greeting on one chosen connection until it is opened, so that a connect
// through it stays in progress for as long as the test wants.
class GatedRelay {
public:
    // gatedConnection counts from 1 in the order of arrival. The acceptor thread starts last, as
    // it and the relays it spawns use the listener and the gate pipe.
    GatedRelay(unsigned targetPort, int gatedConnection) : _target(targetPort), _gated(gatedConnection)
    {
        _listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free port; getsockname() below reads back which one it
        // was.
        addr.sin_port = 0;
        if (bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(_listener, 8) != 0)
            throw std::runtime_error(std::string("relay: ") + strerror(errno));
        socklen_t len = sizeof(addr);
        getsockname(_listener, reinterpret_cast<sockaddr*>(&addr), &len);
        _port = ntohs(addr.sin_port);
        if (pipe(_gate) != 0)
            throw std::runtime_error("relay: pipe");
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~GatedRelay()
    {
        // The order matters. Shutting down the listener makes the blocked accept() fail on Linux,
        // and once the acceptor is joined no relay or descriptor can be added. Shutting down the
        // sockets then wakes the relays from poll(). Descriptors are closed after the joins, so no
        // thread can be left using a number that has been given to something else.
        open();
        shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        {
            std::lock_guard<std::mutex> lock(_mtx);
            for (int fd : _fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : _relays)
            t.join();
        for (int fd : _fds)
            close(fd);
        close(_listener);
        close(_gate[0]);
        close(_gate[1]);
    }

    unsigned port() const { return _port; }

    // Returns once n connections have come in.
    void awaitAccepted(int n)
    {
        // A connection is counted after the relay has reached the real server for it, so on return
        // its traffic is already being relayed or held.
        std::unique_lock<std::mutex> lock(_mtx);
        _cv.wait(lock, [&] { return _accepted >= n; });
    }

    void open()
    {
        std::lock_guard<std::mutex> lock(_mtx);
        // The single byte is never read, so the pipe stays readable for good and a gated relay
        // that starts after open() passes at once. The flag keeps further calls from writing more.
        if (!_open) {
            _open = true;
            (void)!write(_gate[1], "x", 1);
        }
    }

private:
    void acceptLoop()
    {
        for (;;) {
            int client = accept(_listener, nullptr, nullptr);
            if (client < 0)
                return;
            int server = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(_target));
            // A client whose onward connection fails is dropped without being counted, so it does
            // not shift the number of the gated connection.
            if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                close(client);
                close(server);
                continue;
            }
            // The count, the descriptors and the thread are recorded under one lock, so a thread
            // woken in awaitAccepted() finds them complete.
            std::lock_guard<std::mutex> lock(_mtx);
            int number = ++_accepted;
            _fds.push_back(client);
            _fds.push_back(server);
            _relays.emplace_back([this, client, server, number] { relay(client, server, number == _gated); });
            _cv.notify_all();
        }
    }

    void relay(int client, int server, bool gated)
    {
        char buf[16384];
        bool held = gated;
        for (;;) {
            // While held, the server's socket is polled for no input, so the greeting stays in the
            // kernel's buffer, though poll() still reports a hangup or error. Once the gate is
            // open its slot becomes -1, which poll() ignores; otherwise the unread byte would make
            // each call return at once.
            pollfd p[3] = {{client, POLLIN, 0}, {server, static_cast<short>(held ? 0 : POLLIN), 0},
                           {held ? _gate[0] : -1, POLLIN, 0}};
            if (poll(p, 3, -1) < 0)
                return;
            if (p[2].revents) {
                held = false;
                continue;
            }
            for (int i = 0; i < 2; i++) {
                // Hangup and error count as readable, so that read() delivers what is left or
                // reports the end.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof(buf));
                // Index 1 - i is the opposite side: what is read from the client (0) goes to the
                // server (1) and back. End of data, an error or a short write ends both directions
                // together. The sockets are shut down here but closed by the destructor, which
                // owns them through _fds.
                if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
                    shutdown(client, SHUT_RDWR);
                    shutdown(server, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    unsigned _target;
    int _gated;
    int _listener = -1;
    unsigned _port = 0;
    int _gate[2] = {-1, -1};
    // Guards _accepted, _open, _fds and _relays while the acceptor runs.
    std::mutex _mtx;
    std::condition_variable _cv;
    int _accepted = 0;
    bool _open = false;
    std::vector<int> _fds;
    std::thread _acceptor;
    std::vector<std::thread> _relays;
};

TEST(DbPoolWithMariaDB, SlowConnectHoldsNobodyElse)
{
    mariadbtest::TestDatabase db;
    const auto& s = mariadbtest::server();
    // The pool opens its minimum of one connection first, so number 2 is the one that opener
    // causes. The relay is declared before the pool and therefore outlives it.
    GatedRelay relay(s.port, 2);
    DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
    std::string options = "port=" + std::to_string(relay.port());
    // The address is numeric because the client library takes "localhost" to mean the Unix socket,
    // which would bypass the relay.
    std::unique_ptr<DB::Pool> pool(
        driver.pool("127.0.0.1", db.name.c_str(), s.user.c_str(), s.password.c_str(), options.c_str(), 1, 2));
    DB::Connection mine = pool->get();
    DB_CONN* first = mine.handle();

    // Opens the second connection, which waits for the server's greeting.
    auto opener = std::async(std::launch::async, [&] {
        DB::Connection c = pool->get();
        return c.handle();
    });
    // Without this wait the release below could come before opener asks, and opener would then
    // take the free connection instead of starting a connect.
    relay.awaitAccepted(2);

    // Release and take run on threads of their own, so a pool that blocks them shows up as a
    // timeout and not as a hung test.
    auto giveBack = std::async(std::launch::async, [&] { pool->release(&mine); });
    bool returned = giveBack.wait_for(10s) == std::future_status::ready;
    auto taker = std::async(std::launch::async, [&] {
        DB::Connection c = pool->get();
        return c.handle();
    });
    bool took = taker.wait_for(10s) == std::future_status::ready;
    // The gate opens before any get(), so threads stuck behind the slow connect can finish even
    // when the checks fail.
    relay.open();
    EXPECT_TRUE(returned) << "giving a connection back waited for another thread's connect";
    EXPECT_TRUE(took) << "taking a free connection waited for another thread's connect";
    giveBack.get();
    EXPECT_EQ(taker.get(), first);
    // The opener must end up with the connection it opened itself, although the first one became
    // free in the meantime.
    DB_CONN* second = opener.get();
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first);
}

TEST(DbPoolWithMariaDB, NothingToWaitForWhenNoConnectionOpens)
{
    // Minimum 0 and a server that refuses the login: the first hand-out
    // fails instead of waiting for a release that cannot come.
    mariadbtest::TestDatabase db;
    const auto& s = mariadbtest::server();
    DB::Driver driver("mysql", QV_DB_DRIVER_BUILD_DIR);
    // With a minimum of 0 the pool is made without a login, so the wrong password first matters in
    // get(), which must pass on the server's own message.
    std::unique_ptr<DB::Pool> pool(driver.pool(nullptr, db.name.c_str(), s.user.c_str(), "wrong",
                                               mariadbtest::TestDatabase::socketOptions().c_str(), 0, 2));
    try {
        pool->get();
        ADD_FAILURE() << "a connection with a wrong password";
    } catch (const DB::DBException& e) {
        EXPECT_NE(std::string(e.what()).find("Access denied"), std::string::npos) << e.what();
    }
}

} // namespace

} // namespace dbprocesspool_test
