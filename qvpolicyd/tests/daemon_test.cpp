// The service's life: start in the foreground and in the background, status
// and stop from a second invocation, the sockets it makes, refusals at start
// and the graceful and immediate stops.

#include "PolicydTest.h"

#include <filesystem>
#include <sstream>
#include <thread>

using namespace pdtest;

namespace {

struct Running {
    std::string policy(const std::string& user)
    {
        Client c(daemon.policySock);
        c.write(policyRequest(user));
        return c.answer();
    }
    DaemonDir d;
    SqliteBackend db{d.dbDir() + "/policy.db"};
    Daemon daemon{db, d.dir};
};

unsigned modeOf(const std::string& path)
{
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

} // namespace

TEST(QvpolicydDaemon, StartStatusStopInTheForeground)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    r.daemon.start();
    auto auth = agent.expectAuth();
    ASSERT_TRUE(auth) << r.daemon.console();
    EXPECT_EQ((*auth)["data"], json({{"service", "policy"}}));
    // The worker runs as the configured user.
    EXPECT_EQ((*auth)["uid"], getpwnam("nobody")->pw_uid);

    // The lookup socket is no longer open to every local user.
    EXPECT_EQ(modeOf(r.daemon.lookupSock), 0660u);
    EXPECT_EQ(modeOf(r.daemon.policySock), 0666u);

    auto status = r.daemon.run({"-s"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("      Process ID: " + std::to_string(r.daemon.pid()) + "\n\n"), std::string::npos)
        << status.out;

    // The test is the service's parent: it reaps the service meanwhile, as
    // init would, so that the stopping process sees it gone.
    int exitStatus = -3;
    std::thread reaper([&] { exitStatus = r.daemon.wait(); });
    auto stop = r.daemon.run({"-k", "stop"});
    reaper.join();
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(stop.out, "Stopping process with PID " + std::to_string(r.daemon.pid()) + "... ok.\n");
    EXPECT_EQ(exitStatus, 0);

    for (const std::string& gone : {r.daemon.policySock, r.daemon.lookupSock, r.daemon.pidFile})
        EXPECT_NE(::access(gone.c_str(), F_OK), 0) << gone << " is left behind";
    std::string log = r.daemon.log();
    EXPECT_NE(log.find("Quintovale policy daemon starting..."), std::string::npos);
    EXPECT_NE(log.find("Database " + r.db.file() + " (00000003) opened"), std::string::npos) << log;
    EXPECT_NE(log.find("qvpolicyd is stopping..."), std::string::npos);
    // Once stopped, status finds nothing.
    EXPECT_EQ(r.daemon.run({"-s"}).status, 71);
}

TEST(QvpolicydDaemon, StartsInTheBackground)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    auto start = r.daemon.run({});
    EXPECT_EQ(start.status, 0) << start.out;
    ASSERT_TRUE(agent.expectAuth()) << r.daemon.log();

    std::string pid = testsupport::readFile(r.daemon.pidFile);
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    auto status = r.daemon.run({"--status"});
    EXPECT_NE(status.out.find("      Process ID: " + pid + "\n"), std::string::npos) << status.out;

    auto stop = r.daemon.run({"-k", "stop"});
    EXPECT_EQ(stop.status, 0) << stop.out;
    EXPECT_EQ(stop.out, "Stopping process with PID " + pid + "... ok.\n");
    EXPECT_NE(::access(r.daemon.pidFile.c_str(), F_OK), 0);
    EXPECT_NE(r.daemon.log().find("forked into background"), std::string::npos);
}

TEST(QvpolicydDaemon, SecondStartFailsAndLeavesTheFirstAlone)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    r.daemon.startWith(agent);
    std::string pidBefore = testsupport::readFile(r.daemon.pidFile);

    auto second = testsupport::run({QV_POLICYD, "-d", "-f", r.daemon.conf});
    EXPECT_EQ(second.status, 74) << second.out;
    EXPECT_NE(second.out.find("Can't lock PID file"), std::string::npos) << second.out;
    EXPECT_EQ(testsupport::readFile(r.daemon.pidFile), pidBefore);
    EXPECT_FALSE(r.daemon.exited());
    EXPECT_EQ(r.daemon.signalAndWait(SIGINT), 0);
}

TEST(QvpolicydDaemon, UnknownUserStopsTheStartAndRemovesThePidFile)
{
    Running r;
    r.daemon.writeConfig("user = qv-no-such-user\n");
    r.daemon.start();
    EXPECT_EQ(r.daemon.wait(), 71) << r.daemon.console();
    EXPECT_NE(r.daemon.console().find("Can't get user id for user 'qv-no-such-user'"), std::string::npos)
        << r.daemon.console();
    EXPECT_NE(::access(r.daemon.pidFile.c_str(), F_OK), 0);
}

TEST(QvpolicydDaemon, SocketInTheWayIsAnError)
{
    Running r;
    // A plain file where the policy socket belongs.
    FILE* f = fopen(r.daemon.policySock.c_str(), "w");
    fclose(f);
    r.daemon.start();
    EXPECT_EQ(r.daemon.wait(), 74) << r.daemon.console();
    EXPECT_NE(r.daemon.console().find("A non-socket file already exists at "), std::string::npos)
        << r.daemon.console();
    EXPECT_NE(::access(r.daemon.pidFile.c_str(), F_OK), 0);
}

TEST(QvpolicydDaemon, GracefulStopServesOpenConnectionsFirst)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    r.daemon.startWith(agent);
    Client postfix(r.daemon.policySock);
    // Half a request: the connection is open and unanswered.
    ASSERT_TRUE(postfix.write("request=smtpd_access_policy\nsasl_user"));
    ASSERT_TRUE(waitForText(r.daemon.consoleFile, "Incoming policy communication"));

    ::kill(r.daemon.pid(), SIGINT);
    // Supervisor and worker each take the signal once.
    ASSERT_TRUE(waitForText(r.daemon.consoleFile, "Got INT signal, shutting down gracefully", 2))
        << r.daemon.console();
    EXPECT_FALSE(r.daemon.exited());
    ::kill(r.daemon.pid(), SIGINT);

    ASSERT_TRUE(postfix.write("name=nobody@example.com\n\n"));
    EXPECT_EQ(postfix.answer(), dunno());
    ::shutdown(postfix.fd(), SHUT_WR);
    EXPECT_EQ(r.daemon.wait(), 0) << r.daemon.console();
    // The second INT changed nothing.
    std::string console = r.daemon.console();
    size_t first = console.find("Got INT signal, shutting down gracefully");
    size_t second = console.find("Got INT signal, shutting down gracefully", first + 1);
    EXPECT_EQ(console.find("Got INT signal, shutting down gracefully", second + 1), std::string::npos) << console;
}

TEST(QvpolicydDaemon, TermStopsAtOnceWithConnectionsOpen)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    r.daemon.startWith(agent);
    Client postfix(r.daemon.policySock);
    ASSERT_TRUE(postfix.write("request=smtpd_access_policy\n"));
    ASSERT_TRUE(waitForText(r.daemon.consoleFile, "Incoming policy communication"));
    EXPECT_EQ(r.daemon.signalAndWait(SIGTERM), 0) << r.daemon.console();
    EXPECT_NE(r.daemon.console().find("Got TERM signal, shutting down immediately"), std::string::npos);
}

TEST(QvpolicydDaemon, TcpListenersAndRelativeSocketPaths)
{
    Running r;
    int policyPort = freePort();
    int lookupPort = freePort();
    r.daemon.writeConfig("base_path = " + r.d.dir.path() + "\nsock_addr = 127.0.0.1\nsock_port = " +
                         std::to_string(policyPort) + "\nlookup_sock_addr = 127.0.0.1\nlookup_sock_port = " +
                         std::to_string(lookupPort) + "\n");
    Agent agent(r.daemon.agentSock);
    r.daemon.startWith(agent);
    agent.setLimit("tcp@example.com", 60, 1);

    {
        Client policy(connectTcp(policyPort));
        policy.write(policyRequest("tcp@example.com"));
        EXPECT_EQ(policy.answer(), dunno());
        // Lookups over TCP always count: the limit of one is used up.
        Client lookupClient(connectTcp(lookupPort));
        lookupClient.write(netstring("user tcp@example.com"));
        EXPECT_EQ(lookupClient.rest(), netstring("PERM more than 1 mails sent within last 60 minutes"));
    }
    EXPECT_EQ(r.daemon.signalAndWait(SIGINT), 0);

    // A relative socket path is taken under base_path.
    Running rel;
    rel.daemon.writeConfig("base_path = " + rel.d.dir.path() + "\nsock_addr = socket:rel-policy.sock\n");
    Agent agent2(rel.daemon.agentSock);
    rel.daemon.startWith(agent2);
    Client c(rel.d.dir.file("rel-policy.sock"));
    c.write(policyRequest("x@example.com"));
    EXPECT_EQ(c.answer(), dunno());
}

TEST(QvpolicydDaemonSignals, Usr1ReopensTheLogAndOtherSignalsAreIgnored)
{
    Running r;
    // The agent address may repeat; the first one is used. db_options means
    // nothing to SQLite.
    r.daemon.writeConfig("qvcp_local = socket:" + r.daemon.agentSock + "\nqvcp_local = socket:" +
                         r.d.dir.file("elsewhere.sock") + "\ndb_options = anything\n");
    Agent agent(r.daemon.agentSock);
    r.daemon.startWith(agent);

    // Rotation: the old file is moved away, USR1 opens a new one, and the
    // worker writes there too.
    std::string rotated = r.daemon.logFile + ".1";
    ASSERT_EQ(::rename(r.daemon.logFile.c_str(), rotated.c_str()), 0);
    ::kill(r.daemon.pid(), SIGUSR1);
    ASSERT_TRUE(waitForText(rotated, "Got USR1 signal, re-opening log files")) << r.daemon.console();
    ASSERT_TRUE(waitForText(r.daemon.logFile, "Opened new log file after rotation")) << r.daemon.console();
    // The worker takes the new file over when its loop reads the
    // supervisor's descriptor; a request it answers just before that is
    // logged in the old file, as any line written in the moment of a
    // rotation. So requests go until one is logged in the new file; from
    // then on the old one takes no more.
    const std::string incoming = "Incoming policy communication";
    auto inNewFile = [&] {
        const std::string text = testsupport::readFile(r.daemon.logFile);
        int n = 0;
        for (size_t at = text.find(incoming); at != std::string::npos; at = text.find(incoming, at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            EXPECT_EQ(r.policy("x@example.com"), dunno());
            return inNewFile() > 0;
        },
        testsupport::kWaitSeconds, std::chrono::milliseconds(200)))
        << r.daemon.log();
    const std::string old = testsupport::readFile(rotated);
    const int before = inNewFile();
    EXPECT_EQ(r.policy("x@example.com"), dunno());
    EXPECT_TRUE(waitForText(r.daemon.logFile, incoming, before + 1)) << r.daemon.log();
    EXPECT_EQ(testsupport::readFile(rotated), old);

    for (int sig : {SIGHUP, SIGQUIT, SIGUSR2, SIGPIPE})
        ::kill(r.daemon.pid(), sig);
    EXPECT_EQ(r.policy("x@example.com"), dunno());
    EXPECT_FALSE(r.daemon.exited());
    EXPECT_EQ(r.daemon.signalAndWait(SIGINT), 0);
}

namespace {

// CPU seconds a process has used (user and system).
double cpuSecondsOf(pid_t pid)
{
    std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14)
            utime = std::stoul(field);
        if (i == 15)
            stime = std::stoul(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The highest descriptor a process's descriptors would take packed from
// the lowest numbers up: a process with room for them keeps its listeners
// in the last 64 numbers below its limit (or below 65,536), one started
// with fewer keeps them among the rest.
int highestDescriptorOf(pid_t pid)
{
    long limit = 65536;
    std::istringstream limits(testsupport::readFile("/proc/" + std::to_string(pid) + "/limits"));
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream values(line.substr(14));
            std::string soft;
            values >> soft;
            if (soft != "unlimited")
                limit = std::min(limit, std::stol(soft));
        }
    int highest = -1, listeners = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const int fd = std::stoi(e.path().filename().string());
        if (fd < limit - 64)
            highest = std::max(highest, fd);
        else
            ++listeners;
    }
    return highest + listeners;
}

} // namespace

// More Postfix connections than the worker has descriptors: it must neither
// spin nor write a log line per try, and it serves again once connections
// close.
TEST(QvpolicydDaemon, OutOfDescriptorsTheWorkerWaitsQuietly)
{
    Running r;
    Agent agent(r.daemon.agentSock);
    json auth = r.daemon.startWith(agent);
    agent.setLimit("fd@example.com", 60, 1000);
    EXPECT_EQ(r.policy("fd@example.com"), dunno());
    // What a serving worker holds; the next start leaves it three more.
    const int highest = highestDescriptorOf(auth["pid"].get<pid_t>());
    ASSERT_EQ(r.daemon.signalAndWait(SIGINT), 0);
    r.daemon.launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(highest + 1 + 3)};
    r.daemon.start();
    auto again = agent.expectAuth();
    ASSERT_TRUE(again) << r.daemon.console();
    const pid_t worker = (*again)["pid"].get<pid_t>();
    EXPECT_EQ(r.policy("fd@example.com"), dunno());

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 30; ++i) {
        clients.push_back(std::make_unique<Client>(r.daemon.policySock));
        clients.back()->write(policyRequest("fd@example.com"));
    }
    ASSERT_TRUE(waitForText(r.daemon.logFile, "accept() failed (24): Too many open files")) << r.daemon.log();
    const double cpu0 = cpuSecondsOf(worker);
    const size_t log0 = testsupport::readFile(r.daemon.logFile).size();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpuSecondsOf(worker) - cpu0, 0.25) << "the worker spun while out of descriptors";
    EXPECT_LT(testsupport::readFile(r.daemon.logFile).size() - log0, 4096u);

    // The waiting clients are served as the answered ones close.
    int answered = 0;
    for (auto& c : clients) {
        answered += c->answer() == dunno();
        c.reset();
    }
    EXPECT_EQ(answered, 30) << r.daemon.log().substr(log0);
    EXPECT_EQ(r.policy("fd@example.com"), dunno());
    std::string log = r.daemon.log();
    size_t failures = 0;
    for (size_t pos = log.find("accept() failed"); pos != std::string::npos; pos = log.find("accept() failed", pos + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << "one line per episode, not per try";
    EXPECT_EQ(r.daemon.signalAndWait(SIGINT), 0);
}
