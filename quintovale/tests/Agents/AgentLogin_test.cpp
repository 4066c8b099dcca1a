// Agents log in to the running panel as they do in production: a managed
// server's agent over the control-protocol listener with TLS and a client
// certificate of the panel's CA, the panel host's own agent over the internal
// socket. The table of logins is played by the test peer on the second
// loopback address 127.0.0.2; the real agent, a second service started as
// root in a network namespace of its own, reaches the panel in another
// namespace over a veth link. The certificates come from CAs made with
// OpenSSL for the test.

#include "NetnsLink.h"
#include "ServiceFixture.h"
#include "TlsTestUtil.h"

#include <nlohmann/json.hpp>

#include <map>
#include <signal.h>

namespace agentlogin_test {

namespace {

using namespace servicetest;
using nlohmann::json;

class AgentLogin : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        ca = std::make_unique<tlstest::Pki>(tmp, "ca");
        otherCa = std::make_unique<tlstest::Pki>(tmp, "otherca");
        certs["panel"] = ca->issue("panel.example");
        certs["web1"] = ca->issue("web1");
        certs["web2"] = ca->issue("web2");
        certs["ghost"] = ca->issue("ghost");
        certs["web1-other"] = otherCa->issue("web1");
        // The panel's file holds its certificate and key together.
        std::ofstream(tmp / "qvcp.pem") << readFile(certs["panel"] + ".pem") << readFile(certs["panel"] + ".key");
        qvcpPort = freePort();
        dataPort = freePort();
    }

    void TearDown() override
    {
        // The managed servers first: their agents may still be reaching the panel.
        for (const auto& dir : managed) {
            int pid = atoi(readFile(dir + "/run/quintovale.pid").c_str());
            if (alive(pid))
                ::kill(pid, SIGTERM);
            waitFor([pid] { return !alive(pid); }, 15);
        }
        ServiceTest::TearDown();
        link.reset();
    }

    // The panel with its control-protocol listener on `address`; `prefix`
    // runs the program (inside a namespace).
    std::string start(const std::string& address = "127.0.0.2", const std::vector<std::string>& prefix = {})
    {
        listenAddress = address;
        std::string conf = tmp / "quintovale.conf";
        std::string c = config();
        // The fixture's empty qvcp_socket line is replaced by the listener.
        c.replace(c.find("qvcp_socket =\n"), 14, "");
        std::ofstream(conf) << c << "qvcp_socket = " << address << ":" << qvcpPort << "\n"
                            << "qvcp_data_port_offset = " << (dataPort - qvcpPort) << "\n"
                            << "qvcp_ssl_certificate = qvcp.pem\n"
                            << "qvcp_ssl_ca = " << ca->certPath() << "\n";
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {QUINTOVALE_BIN, "-c", conf});
        size_t from = panelLog().size();
        auto r = run(args);
        EXPECT_EQ(r.status, 0) << r.out << panelLog();
        sup = pidFromFile();
        EXPECT_TRUE(waitFor([&] {
            return panelLog().find("Incoming (internal) QVCP connection", from) != std::string::npos;
        }));
        return conf;
    }

    // The two namespaces and their link; false (and the test skipped) where
    // the machine cannot make them.
    bool makeLink()
    {
        try {
            link = std::make_unique<netnstest::NetnsLink>();
        } catch (const std::exception& e) {
            skipReason = e.what();
            return false;
        }
        return true;
    }

    // A managed server: the whole program as root in the agent's namespace,
    // its state in a directory of its own, its agent sent to the panel over
    // the link as `hostId` with the certificate `cert` (none when empty).
    // Returns the state directory.
    std::string startManaged(const std::string& hostId, const std::string& cert)
    {
        std::string dir = tmp / ("managed" + std::to_string(managed.size()));
        mkdir(dir.c_str(), 0755);
        prepareStateDir(dir);
        managed.push_back(dir);
        std::ofstream conf(dir + "/quintovale.conf");
        // The ports are the namespace's own: nothing else listens there.
        conf << serviceConfig(dir, 8080, 8443) << "server = " << netnstest::NetnsLink::panelAddress << ":"
             << qvcpPort << "\nhost_id = " << hostId << "\nqvcp_ssl_ca = " << ca->certPath() << "\n";
        if (!cert.empty()) {
            std::ofstream(dir + "/agent.pem") << readFile(cert + ".pem") << readFile(cert + ".key");
            conf << "qvcp_ssl_certificate = agent.pem\n";
        }
        conf.close();
        auto r = run(netnstest::NetnsLink::in(link->agentNs(),
            {"env", "-u", "QV_LUA_ROOT", "QV_LUA_JOURNAL=" + dir + "/quintovale.journal", QUINTOVALE_BIN, "-c",
                dir + "/quintovale.conf"}));
        EXPECT_EQ(r.status, 0) << r.out << readFile(dir + "/quintovale.log");
        return dir;
    }

    void stopManaged(const std::string& dir)
    {
        EXPECT_EQ(run({QUINTOVALE_BIN, "-c", dir + "/quintovale.conf", "-k", "stop"}).status, 0)
            << readFile(dir + "/quintovale.log");
    }

    void sql(const std::string& statement)
    {
        auto r = run({"python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20); c.execute(sys.argv[2]); c.commit()",
            tmp / "db/panel.db", statement});
        ASSERT_EQ(r.status, 0) << r.out;
    }

    std::string query(const std::string& statement)
    {
        auto r = run({"python3", "-c",
            "import sqlite3,sys; c=sqlite3.connect(sys.argv[1], timeout=20)\n"
            "for row in c.execute(sys.argv[2]): print('|'.join('' if v is None else str(v) for v in row))",
            tmp / "db/panel.db", statement});
        EXPECT_EQ(r.status, 0) << r.out;
        return r.out;
    }

    std::string panelLog() { return readFile(tmp / "quintovale.log"); }

    std::string tcp() const { return listenAddress + ":" + std::to_string(qvcpPort); }
    std::string internal() const { return "socket:@qvclient-internal-" + std::to_string(sup); }

    std::vector<std::string> tlsArgs(const std::string& cert)
    {
        return {"--ca", ca->derPath(), "--cert", certs[cert] + ".pem", "--key", certs[cert] + ".key"};
    }

    std::unique_ptr<tlstest::Pki> ca, otherCa;
    std::map<std::string, std::string> certs; // name -> base path of .pem and .key
    std::unique_ptr<netnstest::NetnsLink> link;
    std::string skipReason;
    std::vector<std::string> managed;
    std::string listenAddress;
    int qvcpPort = 0;
    int dataPort = 0;
    int sup = 0;
};

TEST_F(AgentLogin, TableOfLogins)
{
    std::string conf = start();
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)");
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web2', 1)");
    const std::string authOkTcp = "AUTH_OK {\"server\":\"Quintovale 3.3.0\",\"serverConfig\":{\"qvcp_data_port_offset\":\"" +
                                  std::to_string(dataPort - qvcpPort) + "\"},\"transferEndMark\":true}";
    const std::string authOkLocal = "AUTH_OK {\"serverConfig\":{\"qvcp_data_port_offset\":\"" +
                                    std::to_string(dataPort - qvcpPort) + "\"},\"transferEndMark\":true}";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool asNobody;
        int status;
        std::string out;    // in the peer's output
        std::string logged; // in the panel's log
    } cases[] = {
        {"right certificate and host id", {tcp(), "web1"}, false, 0, authOkTcp,
         "QVClient connected: web1 (3.3.0 [test peer])"},
        {"certificate of another host", {tcp(), "web1"}, false, 4, "closed",
         "QVCP exception: Unknown host id 'web1' (command: AUTH"},
        {"no client certificate", {tcp(), "web1", "--ca", ca->derPath()}, false, 4, "", ""},
        {"certificate of another CA", {tcp(), "web1"}, false, 4, "", ""},
        {"unknown host id", {tcp(), "ghost"}, false, 4, "closed",
         "QVCP exception: Unknown host id 'ghost' (command: AUTH"},
        {"wrong ALPN", {tcp(), "web1"}, false, 4, "", ""},
        {"internal, host id other than localhost", {internal(), "web1"}, false, 4, "closed",
         "QVCP exception: AUTH invalid host_id for local connection (command: AUTH"},
        {"internal, a non-root local peer", {internal(), "localhost"}, true, 4, "closed",
         "Refused internal QVCP connection from local user id " + std::to_string(nobodyUid)},
        {"internal, localhost as root", {internal(), "localhost"}, false, 0, authOkLocal, ""},
    };
    std::vector<std::vector<std::string>> extra = {
        tlsArgs("web1"), tlsArgs("web2"), {}, tlsArgs("web1-other"), tlsArgs("ghost"),
        [&] {
            auto a = tlsArgs("web1");
            a.insert(a.end(), {"--alpn", "h2"});
            return a;
        }(),
        {}, {}, {}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        size_t from = panelLog().size();
        std::vector<std::string> args;
        if (c.asNobody)
            args = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
        args.push_back(AGENT_PEER);
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), extra[i].begin(), extra[i].end());
        args.insert(args.end(), {"--timeout", "10"});
        auto r = run(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        if (c.status != 0) {
            EXPECT_EQ(r.out.find("AUTH_OK"), std::string::npos) << r.out;
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(waitFor([&] {
                return panelLog().substr(from).find(c.logged) != std::string::npos;
            })) << panelLog().substr(from);
        }
        // Only the accepted logins reached the registry.
        if (c.status != 0) {
            EXPECT_EQ(panelLog().substr(from).find("QVClient connected"), std::string::npos);
        }
    }
    // The accepted login is in the server's row.
    EXPECT_EQ(query("SELECT SRV_QVVERSION, SRV_QVVERSION_LAST, SRV_QVVERSION_EXTRA, SRV_QVVERSION_INT, "
                    "SRV_CONNECTTS IS NOT NULL FROM SERVERS WHERE SRV_HOSTID='web1'"),
        "3.3.0|3.3.0|test peer|30300000000|1\n");
    EXPECT_EQ(query("SELECT SRV_CONNECTTS FROM SERVERS WHERE SRV_HOSTID='web2'"), "\n");
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

// Forged logins whose agents go while they are refused: each connection
// sends AUTH for a host id its certificate was not issued for and resets
// within milliseconds, so that its end reaches the panel while a worker
// refuses the login. The panel serves on: its HTTP port answers after every
// batch, and the real agent still logs in. (A worker's close of the
// connection used to wait for the loop thread's callback of the same
// socket, which waited for the worker: the panel stopped answering.)
TEST_F(AgentLogin, ForgedLoginsResetWhileTheyAreRefusedLeaveThePanelAnswering)
{
    std::string conf = start();
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)");
    const size_t from = panelLog().size();
    auto refusals = [&] {
        const std::string log = panelLog().substr(from);
        size_t n = 0;
        for (size_t at = 0; (at = log.find("refused: certificate not issued for host id 'web1'", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    // On a busy machine more of the forgers reset before their AUTH is read,
    // so batches go on until a hundred refusals met a reset (at most 120).
    size_t refused = 0;
    for (int batch = 0; batch < 120 && (batch < 10 || refused < 100); ++batch) {
        auto forged = run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/forged_logins.py", listenAddress,
            std::to_string(qvcpPort), certs["ghost"] + ".pem", certs["ghost"] + ".key", ca->certPath(), "web1", "50",
            "4"});
        auto answer = run({"/usr/bin/curl", "-s", "-m", "10", "-o", "/dev/null", "-w", "%{http_code}",
            "http://127.0.0.1:" + std::to_string(httpPort) + "/"});
        ASSERT_NE(answer.out, "000") << "batch " << batch << " (" << forged.out << "): the panel no longer answers";
        ASSERT_EQ(forged.out, "cycles 200\n") << "batch " << batch;
        refused = refusals();
    }
    EXPECT_GE(refused, 100u);
    auto real = run({AGENT_PEER, tcp(), "web1", "--ca", ca->derPath(), "--cert", certs["web1"] + ".pem", "--key",
        certs["web1"] + ".key"});
    EXPECT_EQ(real.status, 0) << real.out;
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

TEST_F(AgentLogin, ReportsArriveAndAKilledAgentIsDisconnected)
{
    std::string conf = start();
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)");
    json sysinfo = {{"hostname", "web1.example"}, {"sysname", "Linux"}, {"sysrelease", "6.1.0"},
        {"distribution", "debian"}, {"distversion", "12"}, {"cpu_cores", 4}, {"cpu_model", "Test CPU"},
        {"terminal", "users"},
        {"interfaces",
            {{"eth0", {{"mac", "52:54:00:12:34:56"},
                          {"ips", {{{"version", 4}, {"addr", "192.0.2.10"}, {"mask", 24}},
                                      {{"version", 6}, {"addr", "2001:db8::10"}, {"prefix", 64}}}}}},
                {"lo", {{"ips", {{{"version", 4}, {"addr", "127.0.0.1"}, {"mask", 8}}}}}}}}};
    std::ofstream(tmp / "sysinfo.json") << sysinfo.dump();

    // The agent stays logged in until it is killed.
    std::vector<std::string> args = {AGENT_PEER, tcp(), "web1", "--sysinfo", tmp / "sysinfo.json", "--hold",
        "--timeout", "60"};
    auto tls = tlsArgs("web1");
    args.insert(args.end(), tls.begin(), tls.end());
    std::string out = tmp / "peer.out";
    pid_t peer = fork();
    ASSERT_GE(peer, 0);
    if (peer == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    EXPECT_TRUE(waitFor([&] { return readFile(out).find("systemd.unit.status.monitor {\"services\":[]}") !=
                                     std::string::npos; }))
        << readFile(out) << panelLog();
    EXPECT_NE(panelLog().find("QVClient connected: web1 (3.3.0 [test peer])"),
        std::string::npos);
    EXPECT_EQ(query("SELECT SRV_HOSTNAME, SRV_OSNAME, SRV_OSRELEASE, SRV_DISTNAME, SRV_CPUCORES, SRV_CPUINFO, "
                    "SRV_LAC_FOUND FROM SERVERS WHERE SRV_HOSTID='web1'"),
        "web1.example|Linux|6.1.0|debian|4|Test CPU|0\n");
    EXPECT_EQ(query("SELECT IF_NAME, IF_MAC, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND FROM IPS, INTERFACES, "
                    "SERVERS WHERE IP_INTERFACEID=IF_ID AND IP_SERVERID=SRV_ID AND SRV_HOSTID='web1' "
                    "ORDER BY IP_VERSION, IP_ADDRESS"),
        "lo||4|127.0.0.1|8|1\neth0|52:54:00:12:34:56|4|192.0.2.10|24|1\neth0|52:54:00:12:34:56|6|2001:db8::10|64|1\n");

    size_t from = panelLog().size();
    ASSERT_EQ(::kill(peer, SIGKILL), 0);
    int st = 0;
    waitpid(peer, &st, 0);
    EXPECT_TRUE(waitFor([&] {
        return panelLog().substr(from).find("QVCP client 'web1' (") != std::string::npos;
    })) << panelLog().substr(from);

    // Logged out, the same agent logs in again.
    auto again = run({AGENT_PEER, tcp(), "web1", tls[0], tls[1], tls[2], tls[3], tls[4], tls[5]});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

TEST_F(AgentLogin, RealAgentOverALinkBetweenNamespaces)
{
    if (!makeLink())
        GTEST_SKIP() << "no network namespaces on this machine: " << skipReason;
    std::string conf = start(netnstest::NetnsLink::panelAddress, netnstest::NetnsLink::in(link->panelNs(), {}));
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web1', 1)");
    sql("INSERT INTO SERVERS (SRV_HOSTID, SRV_CUSTOMERID) VALUES ('web2', 1)");

    // Refused: each agent goes on trying, and none of its tries gets in.
    struct Refusal {
        const char* what;
        std::string cert;
        std::string panelSays; // in the panel's log, when the panel sees the login
        std::string agentSays; // in the agent's log
    } refusals[] = {
        {"certificate of another CA", "web1-other",
            "Incoming QVCP connection from IP " + std::string(netnstest::NetnsLink::agentAddress),
            "Disconnected from Quintovale server"},
        {"certificate for another host id", "web2", "QVCP exception: Unknown host id 'web1' (command: AUTH",
            "Disconnected from Quintovale server"},
        // Without an identity the agent does not reach out in clear at all.
        {"no client certificate", "", "", "No TLS identity for the panel connection"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.what);
        size_t from = panelLog().size();
        std::string dir = startManaged("web1", r.cert.empty() ? "" : certs[r.cert]);
        EXPECT_TRUE(waitFor([&] {
            return readFile(dir + "/quintovale.log").find(r.agentSays) != std::string::npos &&
                   panelLog().find(r.panelSays, from) != std::string::npos;
        })) << readFile(dir + "/quintovale.log") << panelLog().substr(from);
        if (r.cert.empty()) {
            // The agent's start-up failure stops that service.
            int pid = atoi(readFile(dir + "/run/quintovale.pid").c_str());
            EXPECT_TRUE(waitFor([&] { return !alive(pid); })) << readFile(dir + "/quintovale.log");
            EXPECT_EQ(panelLog().find("Incoming QVCP connection", from), std::string::npos);
        } else {
            stopManaged(dir);
        }
        EXPECT_EQ(panelLog().find("QVClient connected", from), std::string::npos) << panelLog().substr(from);
    }
    EXPECT_EQ(query("SELECT COUNT(*) FROM SERVERS WHERE SRV_CONNECTTS IS NOT NULL AND SRV_HOSTID<>'localhost'"),
        "0\n");

    // The right certificate: the agent logs in, its system information is
    // stored, and the registry has it connected.
    size_t from = panelLog().size();
    std::string dir = startManaged("web1", certs["web1"]);
    ASSERT_TRUE(waitFor([&] { return panelLog().find("QVClient connected: web1 (3.3.0 [17991])", from) !=
                                     std::string::npos; }))
        << readFile(dir + "/quintovale.log") << panelLog() << threadStacks(sup);
    // The agent opened TLS itself, as the client: the panel did not have to
    // wait for it and fall back to the older way.
    EXPECT_EQ(panelLog().find("Enabling legacy mode", from), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return query("SELECT SRV_OSNAME FROM SERVERS WHERE SRV_HOSTID='web1'") == "Linux\n"; }));
    EXPECT_EQ(query("SELECT SRV_QVVERSION, SRV_QVVERSION_INT, SRV_CONNECTTS IS NOT NULL FROM SERVERS "
                    "WHERE SRV_HOSTID='web1'"),
        "3.3.0|30300000000|1\n");
    // The managed server's one address besides its loopback (which is not
    // reported) is its end of the link.
    EXPECT_EQ(query("SELECT IF_NAME, IP_ADDRESS FROM IPS, INTERFACES, SERVERS WHERE IP_INTERFACEID=IF_ID AND "
                    "IP_SERVERID=SRV_ID AND SRV_HOSTID='web1' AND IP_VERSION=4"),
        "qvagent|" + std::string(netnstest::NetnsLink::agentAddress) + "\n");

    // Killed, the agent is marked disconnected; its supervisor starts it
    // again and it logs in anew over the link.
    int managedSup = atoi(readFile(dir + "/run/quintovale.pid").c_str());
    auto clients = childrenNamed(managedSup, "client");
    ASSERT_EQ(clients.size(), 1u);
    from = panelLog().size();
    ASSERT_EQ(::kill(clients[0], SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return panelLog().find("QVCP client 'web1' (", from) != std::string::npos; }, 30))
        << panelLog().substr(from);
    EXPECT_TRUE(waitFor([&] { return panelLog().find("QVClient connected: web1", from) != std::string::npos; }, 30))
        << readFile(dir + "/quintovale.log") << panelLog().substr(from);

    // The panel restarts: the agent finds it again by itself.
    ASSERT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
    ASSERT_TRUE(waitFor([this] { return !alive(sup); }));
    from = panelLog().size();
    start(netnstest::NetnsLink::panelAddress, netnstest::NetnsLink::in(link->panelNs(), {}));
    EXPECT_TRUE(waitFor([&] { return panelLog().find("QVClient connected: web1", from) != std::string::npos; }, 60))
        << readFile(dir + "/quintovale.log") << panelLog().substr(from);
    stopManaged(dir);
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

} // namespace

} // namespace agentlogin_test
