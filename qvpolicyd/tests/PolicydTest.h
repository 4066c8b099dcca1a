#pragma once
// What the policy daemon's tests share: the real program started as root in
// a temporary directory, the test agent (agent_peer) on the service socket,
// Postfix's two protocols spoken over real sockets, and the database behind
// the daemon (a SQLite file or a database on the private MariaDB server).

#include "MariaDbTestServer.h"
#include "ChildProgram.h"
#include "TestSupport.h"

#include "libtessel/DB/DB.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pdtest {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kWait = testsupport::kWaitSeconds;

using testsupport::deadline;
using testsupport::msLeft;
using Process = testsupport::ChildProgram;

// The agent's side of the service connection.
class Agent {
public:
    explicit Agent(const std::string& socketPath) : _proc({QV_AGENT_PEER, socketPath})
    {
        if (!expect([](const json& e) { return e["event"] == "listening"; }))
            throw std::runtime_error("test agent did not start");
    }
    ~Agent()
    {
        _proc.closeInput();
        _proc.wait(kWait);
    }

    void send(const std::string& cmd, const json& data, unsigned taskId)
    {
        _proc.write(json{{"cmd", cmd}, {"taskId", taskId}, {"data", data}}.dump() + "\n");
    }
    // The first event not taken yet that matches, waiting for it when needed.
    std::optional<json> expect(const std::function<bool(const json&)>& match, double seconds = kWait)
    {
        auto end = deadline(seconds);
        for (;;) {
            for (auto it = _backlog.begin(); it != _backlog.end(); ++it) {
                if (match(*it)) {
                    json e = *it;
                    _backlog.erase(it);
                    return e;
                }
            }
            auto line = _proc.readLine(end);
            if (!line)
                return std::nullopt;
            _backlog.push_back(json::parse(*line));
        }
    }
    std::optional<json> expectAuth(double seconds = kWait)
    {
        return expect([](const json& e) { return e["event"] == "auth"; }, seconds);
    }
    // The answer to a command: its ".status" packet with the task id.
    std::optional<json> call(const std::string& cmd, const json& data, double seconds = kWait)
    {
        unsigned id = ++_taskId;
        send(cmd, data, id);
        auto e = expect(
            [&](const json& ev) {
                return ev["event"] == "packet" && ev["cmd"] == cmd + ".status" && ev["taskId"] == id;
            },
            seconds);
        if (!e)
            return std::nullopt;
        return (*e)["data"];
    }
    // The "policy.status" packets received so far, taken out of the backlog.
    // Call after a command round trip: the daemon sends in order.
    std::vector<json> takeStatus()
    {
        std::vector<json> out;
        for (auto it = _backlog.begin(); it != _backlog.end();) {
            if ((*it)["event"] == "packet" && (*it)["cmd"] == "policy.status") {
                out.push_back((*it)["data"]);
                it = _backlog.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    // Reads everything the agent has reported up to a round trip with the
    // daemon, then returns the status packets.
    std::vector<json> syncStatus()
    {
        call("policy.get", {{"mail", "sync@invalid"}});
        return takeStatus();
    }
    void setLimit(const std::string& mail, int i1, int l1, int i2 = -1, int l2 = -1)
    {
        json d = {{"mail", mail}, {"interval1", i1}, {"limit1", l1}};
        if (i2 != -1 || l2 != -1) {
            d["interval2"] = i2;
            d["limit2"] = l2;
        }
        auto a = call("policy.set", d);
        ASSERT_TRUE(a.has_value());
        ASSERT_EQ((*a)["success"], true) << a->dump();
    }

private:
    Process _proc;
    std::deque<json> _backlog;
    unsigned _taskId = 0;
};

// --- Database behind the daemon ----------------------------------------------

class Backend {
public:
    virtual ~Backend() = default;
    // Configuration lines that point the daemon at the database.
    virtual std::string config(const testsupport::TempDir& dir) const = 0;
    virtual void exec(const std::string& sql) = 0;
    // The first column of the first row, "" without a row, "NULL" for NULL.
    virtual std::string value(const std::string& sql) = 0;
    virtual std::string name() const = 0;
};

class SqliteBackend : public Backend {
public:
    explicit SqliteBackend(const std::string& file) : _file(file) {}
    std::string config(const testsupport::TempDir&) const override
    {
        return "db_driver = sqlite\ndb_name = " + _file + "\n";
    }
    void exec(const std::string& sql) override { conn().exec(sql.c_str()); }
    std::string value(const std::string& sql) override
    {
        auto st = conn().prepare(sql.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            return "";
        const char* v = row->string(static_cast<unsigned short>(0));
        return v ? v : "NULL";
    }
    std::string name() const override { return _file; }
    const std::string& file() const { return _file; }
    // Lets go of the file: what root wrote before the daemon starts must not
    // keep files of root's in the daemon's way.
    void close()
    {
        _conn.reset();
        _driver.reset();
    }

private:
    DB::Connection& conn()
    {
        if (!_driver)
            _driver = std::make_unique<DB::Driver>("sqlite", QV_DB_DRIVER_BUILD_DIR);
        if (!_conn)
            _conn.reset(_driver->connect(nullptr, _file.c_str(), nullptr, nullptr, "create"));
        return *_conn;
    }
    std::string _file;
    std::unique_ptr<DB::Driver> _driver;
    std::unique_ptr<DB::Connection> _conn;
};

class MariaDbBackend : public Backend {
public:
    std::string config(const testsupport::TempDir&) const override
    {
        const auto& s = mariadbtest::server();
        // Over TCP: the server's socket lies in a directory that only root
        // may enter, and the daemon connects as its own user.
        return "db_driver = mysql\ndb_host = " + s.host + "\ndb_name = " + _db.name + "\ndb_user = " + s.user +
               "\ndb_password = " + s.password + "\ndb_options = " + mariadbtest::TestDatabase::tcpOptions() + "\n";
    }
    void exec(const std::string& sql) override { raw().exec(sql); }
    std::string value(const std::string& sql) override { return raw().value(sql); }
    std::string name() const override { return _db.name; }

private:
    mariadbtest::RawConnection& raw()
    {
        if (!_raw)
            _raw = std::make_unique<mariadbtest::RawConnection>(_db.name);
        return *_raw;
    }
    mariadbtest::TestDatabase _db;
    std::unique_ptr<mariadbtest::RawConnection> _raw;
};

// --- The daemon --------------------------------------------------------------

// A temporary directory the daemon's user can reach, with a database
// directory of its own that it may write.
class DaemonDir {
public:
    DaemonDir()
    {
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir(dbDir().c_str(), 0700);
        struct passwd* pw = getpwnam("nobody");
        if (pw && ::chown(dbDir().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("chown of the database directory failed");
    }
    std::string dbDir() const { return dir.file("db"); }
    testsupport::TempDir dir{"qvpolicyd"};
};

class Daemon {
public:
    // extra: configuration lines added after the test defaults (a later
    // line overrides an earlier one).
    Daemon(Backend& backend, const testsupport::TempDir& dir, const std::string& extra = "")
        : _dir(dir), _backend(backend)
    {
        conf = dir.file("qvpolicyd.conf");
        policySock = dir.file("policy.sock");
        lookupSock = dir.file("lookup.sock");
        agentSock = dir.file("agent.sock");
        logFile = dir.file("qvpolicyd.log");
        pidFile = dir.file("qvpolicyd.pid");
        consoleFile = dir.file("console.out");
        writeConfig(extra);
    }
    ~Daemon()
    {
        if (_proc && !_proc->exited()) {
            ::kill(_proc->pid(), SIGTERM);
            _proc->wait(kWait);
        }
    }

    void writeConfig(const std::string& extra)
    {
        std::string text = "pid_file = " + pidFile + "\nlog_file = " + logFile +
                           "\nlog_level = debug\nuser = nobody\ngroup = nogroup\nlibrary_path = " +
                           QV_DB_DRIVER_BUILD_DIR + "\n" + _backend.config(_dir) + "qvcp_local = socket:" + agentSock +
                           "\nsock_addr = socket:" + policySock + "\nsock_owner = root\nsock_group = root\n" +
                           "lookup_sock_addr = socket:" + lookupSock +
                           "\nlookup_sock_owner = root\nlookup_sock_group = root\n" + extra;
        int fd = ::open(conf.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write " + conf);
        ::close(fd);
    }

    // Starts in the foreground (-d) with its console output in a file.
    void start(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = launcher;
        args.insert(args.end(), {QV_POLICYD, "-d", "-f", conf});
        args.insert(args.end(), more.begin(), more.end());
        _proc = std::make_unique<Process>(args, consoleFile);
    }
    // Starts and waits for the worker's login at the agent; returns it.
    json startWith(Agent& agent)
    {
        start();
        auto auth = agent.expectAuth();
        if (!auth)
            throw std::runtime_error("daemon did not log in:\n" + console());
        return *auth;
    }
    int signalAndWait(int sig, double seconds = kWait)
    {
        ::kill(_proc->pid(), sig);
        return _proc->wait(seconds);
    }
    int wait(double seconds = kWait) { return _proc->wait(seconds); }
    pid_t pid() const { return _proc->pid(); }
    bool exited() { return _proc->exited(); }

    std::string console() const { return testsupport::readFile(consoleFile); }
    std::string log() const { return testsupport::readFile(logFile); }

    // A one-shot run of the program with this configuration.
    testsupport::RunResult run(const std::vector<std::string>& more) const
    {
        std::vector<std::string> args = {QV_POLICYD, "-f", conf};
        args.insert(args.end(), more.begin(), more.end());
        return testsupport::run(args);
    }

    std::string conf, policySock, lookupSock, agentSock, logFile, pidFile, consoleFile;
    // A program (with its arguments) that starts the daemon, such as
    // prlimit with a limit for it; by absolute path.
    std::vector<std::string> launcher;

private:
    const testsupport::TempDir& _dir;
    Backend& _backend;
    std::unique_ptr<Process> _proc;
};

// Waits until the file holds the text at least `count` times; the file is
// watched for changes, not polled.
inline bool waitForText(const std::string& file, const std::string& text, int count = 1, double seconds = kWait)
{
    auto occurrences = [&] {
        std::string content = testsupport::readFile(file);
        int n = 0;
        for (size_t pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1))
            ++n;
        return n;
    };
    int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(fd, file.c_str(), IN_MODIFY);
    auto end = deadline(seconds);
    bool found = occurrences() >= count;
    while (!found && msLeft(end) > 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, std::min(msLeft(end), 200));
        char buf[4096];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        found = occurrences() >= count;
    }
    ::close(fd);
    return found;
}

inline void chownToNobody(const std::string& path)
{
    struct passwd* pw = getpwnam("nobody");
    if (!pw || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("chown " + path + " failed");
}

// --- Postfix's side ------------------------------------------------------------

inline int connectUnix(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("connect " + path + ": " + std::strerror(errno));
    }
    return fd;
}

inline int connectTcp(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    return fd;
}
using testsupport::freePort;

// One client connection as Postfix opens it.
class Client {
public:
    explicit Client(const std::string& path) : _fd(connectUnix(path)) {}
    explicit Client(int fd) : _fd(fd) {}
    ~Client()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Writes what it can; false when the peer no longer takes data.
    bool write(const std::string& bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until pred holds on what arrived, the stream ends or time is up.
    void readUntil(const std::function<bool(const std::string&)>& pred, double seconds = kWait)
    {
        auto end = deadline(seconds);
        while (!pred(_in) && !_eof) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, msLeft(end)) <= 0)
                return;
            char b[65536];
            ssize_t n = ::recv(_fd, b, sizeof b, 0);
            if (n <= 0) {
                _eof = true;
                return;
            }
            _in.append(b, static_cast<size_t>(n));
        }
    }
    // The next policy answer (up to and with its empty line), or "" in time.
    std::string answer(double seconds = kWait)
    {
        readUntil([](const std::string& s) { return s.find("\n\n") != std::string::npos; }, seconds);
        size_t end = _in.find("\n\n");
        if (end == std::string::npos)
            return "";
        std::string a = _in.substr(0, end + 2);
        _in.erase(0, end + 2);
        return a;
    }
    // Everything up to the end of the stream.
    std::string rest(double seconds = kWait)
    {
        readUntil([](const std::string&) { return false; }, seconds);
        std::string r = _in;
        _in.clear();
        return r;
    }
    bool eof() const { return _eof; }
    const std::string& pending() const { return _in; }
    int fd() const { return _fd; }

private:
    int _fd;
    std::string _in;
    bool _eof = false;
};

// A policy delegation request of Postfix's SMTP server after AUTH.
inline std::string policyRequest(const std::string& user)
{
    return "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=192.0.2.7\n"
           "client_name=mail.example.net\nhelo_name=mail.example.net\nsender=" +
           user + "\nrecipient=someone@example.org\nrecipient_count=0\nqueue_id=\ninstance=1a2b.5f3c.9d7e.0\n"
                  "size=0\nsasl_method=PLAIN\nsasl_username=" +
           user + "\nsasl_sender=\nccert_subject=\nencryption_protocol=TLSv1.3\n\n";
}

inline std::string dunno()
{
    return "action=DUNNO\n\n";
}

// The answer while the policy database cannot be read or written.
inline std::string dbDeferral()
{
    return "action=DEFER_IF_PERMIT Lookup error please try again later\n\n";
}

inline std::string limitReached(int limit, int interval, const std::string& user)
{
    return "action=REJECT You have reached the configured limit of " + std::to_string(limit) + " mails per " +
           std::to_string(interval) + " minutes (" + user + ")\n\n";
}

inline std::string netstring(const std::string& payload)
{
    return std::to_string(payload.size()) + ":" + payload + ",";
}

// One socketmap exchange: the bytes written, then everything until the
// daemon closes the stream.
inline std::string lookup(const std::string& path, const std::string& bytes)
{
    Client c(path);
    c.write(bytes);
    return c.rest();
}

// A running daemon with its agent on a backend ("SQLite" or "MariaDB").
struct Service {
    explicit Service(const std::string& backend, const std::string& extra = "")
    {
        if (backend == "MariaDB")
            db = std::make_unique<MariaDbBackend>();
        else
            db = std::make_unique<SqliteBackend>(d.dbDir() + "/policy.db");
        daemon = std::make_unique<Daemon>(*db, d.dir, extra);
        agent = std::make_unique<Agent>(daemon->agentSock);
        auth = daemon->startWith(*agent);
    }
    ~Service()
    {
        if (!daemon->exited()) {
            EXPECT_EQ(daemon->signalAndWait(SIGINT), 0) << daemon->console();
        }
    }
    // One mail submitted after AUTH, on a connection of its own.
    std::string policy(const std::string& user)
    {
        Client c(daemon->policySock);
        c.write(policyRequest(user));
        return c.answer();
    }
    std::string lookup(const std::string& bytes) { return pdtest::lookup(daemon->lookupSock, bytes); }
    // The daemon writes its counters behind its answers; any limit command
    // of the agent waits until they are written and makes the daemon read
    // the rows again.
    void sync() { agent->call("policy.get", {{"mail", "sync@invalid"}}); }
    std::string count(const std::string& user)
    {
        sync();
        return db->value("SELECT COALESCE(SUM(S_COUNT), 0) FROM STATS, USERS WHERE S_USERID = U_ID AND U_USER = '" +
                         user + "'");
    }
    std::string column(const std::string& user, const std::string& col)
    {
        sync();
        return db->value("SELECT " + col + " FROM USERS WHERE U_USER = '" + user + "'");
    }

    DaemonDir d;
    std::unique_ptr<Backend> db;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Agent> agent;
    json auth; // the worker's login
};

inline std::string backendName(const ::testing::TestParamInfo<std::string>& info)
{
    return info.param;
}

} // namespace pdtest

#define QVPOLICYD_ON_BOTH_BACKENDS(suite)                                                                              \
    INSTANTIATE_TEST_SUITE_P(Backends, suite, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),        \
        pdtest::backendName)
