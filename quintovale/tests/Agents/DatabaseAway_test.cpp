// The running panel on MariaDB while its database server is away: started
// before the server, it waits for it and comes up once it answers; a swarm
// of agents logging in again while the server is away is told in the log as
// one outage (a line when it begins, a count while it lasts, a line when it
// ends), not a line or two per failed login. The server is the suite's,
// reached through a relay that the test takes down (nothing listens on its
// port, the connections through it are cut) and brings up again.

#include "AgentServiceFixture.h"

#include "libtessel/DB/OutageLog.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace databaseaway_test {

namespace {

using namespace servicetest;

// A TCP relay on a fixed loopback port in front of the suite's MariaDB.
// Down, nothing listens on the port and every connection through it is
// cut, as when the server is killed; up again, it relays on the same port.
class OutageRelay {
public:
    explicit OutageRelay(unsigned target) : _target(target), _port(static_cast<unsigned>(freePort())) {}
    ~OutageRelay() { down(); }
    OutageRelay(const OutageRelay&) = delete;
    OutageRelay& operator=(const OutageRelay&) = delete;

    unsigned port() const { return _port; }

    void up()
    {
        _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr = loopback(_port);
        if (bind(_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(_listener, 64) != 0)
            throw std::runtime_error(std::string("relay: ") + strerror(errno));
        _acceptor = std::thread([this] { acceptLoop(); });
    }

    void down()
    {
        if (_listener < 0)
            return;
        shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        close(_listener);
        _listener = -1;
        {
            std::lock_guard<std::mutex> lock(_mtx);
            for (int fd : _fds)
                shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : _relays)
            t.join();
        for (int fd : _fds)
            close(fd);
        _relays.clear();
        _fds.clear();
    }

private:
    static sockaddr_in loopback(unsigned port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        return addr;
    }

    void acceptLoop()
    {
        for (;;) {
            int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr = loopback(_target);
            if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
                close(client);
                close(server);
                continue;
            }
            std::lock_guard<std::mutex> lock(_mtx);
            _fds.push_back(client);
            _fds.push_back(server);
            _relays.emplace_back([client, server] { relay(client, server); });
        }
    }

    static void relay(int client, int server)
    {
        char buf[16384];
        for (;;) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, -1) < 0)
                return;
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buf, sizeof(buf));
                if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) {
                    shutdown(client, SHUT_RDWR);
                    shutdown(server, SHUT_RDWR);
                    return;
                }
            }
        }
    }

    unsigned _target;
    unsigned _port;
    int _listener = -1;
    std::thread _acceptor;
    std::mutex _mtx;
    std::vector<int> _fds;
    std::vector<std::thread> _relays;
};

class DatabaseAway : public AgentService {
protected:
    std::string backend() const override { return "MariaDB"; }

    // The service's configuration with the database reached through the
    // relay.
    void writeRelayedConfig()
    {
        writeServiceConfig();
        std::string c = readFile(conf);
        const std::string direct = "db_options = port=" + std::to_string(mariadbtest::server().port);
        c.replace(c.find(direct), direct.size(), "db_options = port=" + std::to_string(relay.port()));
        std::ofstream(conf) << c;
    }

    // Starts the service without waiting for it (the start waits for the
    // database first).
    std::future<testsupport::RunResult> startService()
    {
        return std::async(std::launch::async, [this] { return qv({"-c", conf}); });
    }

    void awaitUp(std::future<testsupport::RunResult>& started, size_t from)
    {
        const auto r = started.get();
        ASSERT_EQ(r.status, 0) << r.out << log();
        sup = pidFromFile();
        ASSERT_TRUE(logLine({"Incoming (internal) QVCP connection"}, from, 60)) << log();
    }

    size_t linesWith(const std::string& text, size_t from) const
    {
        const std::string l = log().substr(from);
        size_t n = 0;
        for (size_t at = 0; (at = l.find(text, at)) != std::string::npos; ++at)
            ++n;
        return n;
    }

    // An agent's login that ends at once; true when the panel took it.
    bool loginOnce(const std::string& hostId)
    {
        std::vector<std::string> args = {AGENT_PEER, tcp(), hostId, "--timeout", "10"};
        auto tls = tlsArgs(hostId);
        args.insert(args.end(), tls.begin(), tls.end());
        return run(args).out.find("AUTH_OK") != std::string::npos;
    }

    OutageRelay relay{mariadbtest::server().port};
};

// The server comes up only while the panel is starting: the start waits for
// it, retrying as it says in its log, well past the few seconds a request
// waits, and the panel serves once it answers.
TEST_F(DatabaseAway, APanelStartedBeforeItsMariaDBComesUpOnceTheServerAnswers)
{
    writeRelayedConfig();
    const size_t from = logSize();
    auto started = startService();
    // Three attempts have failed by then, about three seconds in; the next
    // comes four seconds later.
    ASSERT_TRUE(logLine({"Connection to MySQL server failed, trying again in 4 second(s). Error "}, from, 60))
        << log();
    relay.up();
    awaitUp(started, from);
    auto answer = run({"/usr/bin/curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
        "http://127.0.0.1:" + std::to_string(httpPort) + "/"});
    EXPECT_NE(answer.out, "000") << log();
    stop();
}

// Agents log in again and again while the server is away: every login is
// refused, and the log tells one outage of the database, with its count,
// and its end once the server is back.
TEST_F(DatabaseAway, ASwarmOfAgentLoginsWhileMariaDBIsAwayIsLoggedAsOneOutage)
{
    relay.up();
    writeRelayedConfig();
    size_t from = logSize();
    auto started = startService();
    awaitUp(started, from);
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)");
    ASSERT_TRUE(loginOnce("web1")) << log();

    relay.down();
    from = logSize();
    // Longer than one count's interval: the outage's count is logged once
    // in between.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(DB::kOutageCountSeconds + 3);
    std::atomic<int> refused{0}, taken{0};
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::future<void>> swarm;
        for (int i = 0; i < 16; ++i)
            swarm.push_back(std::async(std::launch::async, [&] { ++(loginOnce("web1") ? taken : refused); }));
        for (auto& f : swarm)
            f.get();
    }
    relay.up();
    ASSERT_TRUE(waitFor([&] { return loginOnce("web1"); }, 60)) << log().substr(from);
    // The outage's end is told by the first statement answered a second
    // after the last failure.
    EXPECT_TRUE(logLine({"Database reachable again after "}, from, 60)) << log().substr(from);
    const std::string told = log().substr(from);
    EXPECT_EQ(taken.load(), 0);
    EXPECT_GE(refused.load(), 16);
    EXPECT_EQ(linesWith("Database not reachable, the ", from), 1u) << told;
    const size_t counts = linesWith("Database not reachable for ", from);
    EXPECT_GE(counts, 1u) << told;
    EXPECT_LE(counts, 2u) << told;
    EXPECT_EQ(linesWith("Database reachable again after ", from), 1u) << told;
    // Not a line per login, nor a job's failure at its own level.
    EXPECT_EQ(linesWith("Error in AgentLogin", from), 0u) << told;
    for (const char* level : {"[WARNING]", "[ERR]", "[CRIT]", "[EMERG]"})
        EXPECT_EQ(linesWith(std::string(level) + " Database exception", from), 0u) << told;
    stop();
}

} // namespace

} // namespace databaseaway_test
