// Agents log in to the running panel as they do in production: a managed
// server's agent over the control-protocol listener with TLS and a client
// certificate of the panel's CA (on the second loopback address 127.0.0.2),
// the panel host's own agent over the internal socket. The certificates come
// from a CA made with OpenSSL for the test.

#include "ServiceFixture.h"

#include <nlohmann/json.hpp>

#include <signal.h>

namespace {

using namespace servicetest;
using nlohmann::json;

class AgentLogin : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        pki = tmp / "pki";
        mkdir(pki.c_str(), 0755);
        makeCa("ca", "Panel test CA");
        makeCa("otherca", "Another CA");
        issue("ca", "panel", "panel.example");
        issue("ca", "web1", "web1");
        issue("ca", "web2", "web2");
        issue("ca", "ghost", "ghost");
        issue("otherca", "web1-other", "web1");
        // The panel's file holds its certificate and key together.
        std::ofstream(tmp / "qvcp.pem") << readFile(pki + "/panel.crt") << readFile(pki + "/panel.key");
        qvcpPort = freePort();
        dataPort = freePort();
    }

    void openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), "openssl");
        auto r = run(args);
        ASSERT_EQ(r.status, 0) << r.out;
    }

    void makeCa(const std::string& name, const std::string& cn)
    {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", "/CN=" + cn, "-keyout", pki + "/" + name + ".key", "-out", pki + "/" + name + ".crt"});
        openssl({"x509", "-in", pki + "/" + name + ".crt", "-outform", "DER", "-out", pki + "/" + name + ".der"});
    }

    void issue(const std::string& ca, const std::string& name, const std::string& cn)
    {
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + cn,
            "-keyout", pki + "/" + name + ".key", "-out", pki + "/" + name + ".csr"});
        openssl({"x509", "-req", "-in", pki + "/" + name + ".csr", "-CA", pki + "/" + ca + ".crt", "-CAkey",
            pki + "/" + ca + ".key", "-CAcreateserial", "-days", "2", "-out", pki + "/" + name + ".crt"});
    }

    std::string start()
    {
        std::string conf = tmp / "quintovale.conf";
        std::string c = config();
        // The fixture's empty qvcp_socket line is replaced by the listener.
        c.replace(c.find("qvcp_socket =\n"), 14, "");
        std::ofstream(conf) << c << "qvcp_socket = 127.0.0.2:" << qvcpPort << "\n"
                            << "qvcp_data_port_offset = " << (dataPort - qvcpPort) << "\n"
                            << "qvcp_ssl_certificate = qvcp.pem\n"
                            << "qvcp_ssl_ca = " << pki << "/ca.crt\n";
        auto r = qv({"-c", conf});
        EXPECT_EQ(r.status, 0) << r.out << readFile(tmp / "quintovale.log");
        sup = pidFromFile();
        EXPECT_TRUE(waitFor([&] {
            return readFile(tmp / "quintovale.log").find("Incoming (internal) QVCP connection") != std::string::npos;
        }));
        return conf;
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

    std::string tcp() const { return "127.0.0.2:" + std::to_string(qvcpPort); }
    std::string internal() const { return "socket:@qvclient-internal-" + std::to_string(sup); }

    std::vector<std::string> tlsArgs(const std::string& cert) const
    {
        return {"--ca", pki + "/ca.der", "--cert", pki + "/" + cert + ".crt", "--key", pki + "/" + cert + ".key"};
    }

    std::string pki;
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
                                  std::to_string(dataPort - qvcpPort) + "\"}}";
    const std::string authOkLocal =
        "AUTH_OK {\"serverConfig\":{\"qvcp_data_port_offset\":\"" + std::to_string(dataPort - qvcpPort) + "\"}}";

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
        {"no client certificate", {tcp(), "web1", "--ca", pki + "/ca.der"}, false, 4, "", ""},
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
        size_t from = readFile(tmp / "quintovale.log").size();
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
                return readFile(tmp / "quintovale.log").substr(from).find(c.logged) != std::string::npos;
            })) << readFile(tmp / "quintovale.log").substr(from);
        }
        // Only the accepted logins reached the registry.
        if (c.status != 0) {
            EXPECT_EQ(readFile(tmp / "quintovale.log").substr(from).find("QVClient connected"), std::string::npos);
        }
    }
    // The accepted login is in the server's row.
    EXPECT_EQ(query("SELECT SRV_QVVERSION, SRV_QVVERSION_LAST, SRV_QVVERSION_EXTRA, SRV_QVVERSION_INT, "
                    "SRV_CONNECTTS IS NOT NULL FROM SERVERS WHERE SRV_HOSTID='web1'"),
        "3.3.0|3.3.0|test peer|30300000000|1\n");
    EXPECT_EQ(query("SELECT SRV_CONNECTTS FROM SERVERS WHERE SRV_HOSTID='web2'"), "\n");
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
        << readFile(out) << readFile(tmp / "quintovale.log");
    EXPECT_NE(readFile(tmp / "quintovale.log").find("QVClient connected: web1 (3.3.0 [test peer])"),
        std::string::npos);
    EXPECT_EQ(query("SELECT SRV_HOSTNAME, SRV_OSNAME, SRV_OSRELEASE, SRV_DISTNAME, SRV_CPUCORES, SRV_CPUINFO, "
                    "SRV_LAC_FOUND FROM SERVERS WHERE SRV_HOSTID='web1'"),
        "web1.example|Linux|6.1.0|debian|4|Test CPU|0\n");
    EXPECT_EQ(query("SELECT IF_NAME, IF_MAC, IP_VERSION, IP_ADDRESS, IP_NETMASK, IP_FOUND FROM IPS, INTERFACES, "
                    "SERVERS WHERE IP_INTERFACEID=IF_ID AND IP_SERVERID=SRV_ID AND SRV_HOSTID='web1' "
                    "ORDER BY IP_VERSION, IP_ADDRESS"),
        "lo||4|127.0.0.1|8|1\neth0|52:54:00:12:34:56|4|192.0.2.10|24|1\neth0|52:54:00:12:34:56|6|2001:db8::10|64|1\n");

    size_t from = readFile(tmp / "quintovale.log").size();
    ASSERT_EQ(::kill(peer, SIGKILL), 0);
    int st = 0;
    waitpid(peer, &st, 0);
    EXPECT_TRUE(waitFor([&] {
        return readFile(tmp / "quintovale.log").substr(from).find("QVCP client 'web1' (") != std::string::npos;
    })) << readFile(tmp / "quintovale.log").substr(from);

    // Logged out, the same agent logs in again.
    auto again = run({AGENT_PEER, tcp(), "web1", tls[0], tls[1], tls[2], tls[3], tls[4], tls[5]});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_EQ(qv({"-c", conf, "-k", "stop"}).status, 0);
}

} // namespace
