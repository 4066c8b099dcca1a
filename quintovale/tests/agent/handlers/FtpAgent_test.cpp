// The agent's FTP road as the running agent takes it from a stand-in
// panel: the Lua scripts of the source tree make a web space's system user
// and its virtual FTP account and configure a real ProFTPD under a private
// root; curl, as the account's user would, logs in over TLS and uploads.

#include "agent/AgentPanel.h"
#include "RealService.h"
#include "ServiceFixture.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

namespace ftpagent_test {

namespace {

using namespace servicetest;
using agenttest::FakePanel;
using agenttest::Packet;
using nlohmann::json;

// Runs the agent program against a FakePanel on a Unix socket, with its Lua scripts steered by
// environment variables. A fatal failure in SetUp skips the test body, but TearDown still runs.
class FtpAgent : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The remainder keeps the name to nine characters at most: process 1234567 gives
        // qvfa34567.
        user = "qvfa" + std::to_string(::getpid() % 100000);
        svc.prepareProftpd();
        // The main script of the source tree, with the scripts pointed at
        // this host's ProFTPD programs before it loads.
        const std::string lua = tmp / "lua";
        ::mkdir(lua.c_str(), 0755);
        // The prefix is assigned before dofile runs the main script, which would otherwise load
        // without it. The temporary stream closes at the end of this statement, so the file is
        // complete before the agent starts.
        std::ofstream(lua + "/quintovale.lua")
            << "QV = QV or {}\nQV.quintovale = QV.quintovale or {}\n"
            << "QV.quintovale.proftpd_prefix = " << luaText(RealService::proftpdPrefix()) << "\n"
            << "dofile(" << luaText(QV_LUA_SCRIPT) << ")\n";
        setenv("QV_LUA_PATH", lua.c_str(), 1);
        unsetenv("QV_LUA_JOURNAL");
        setenv("QV_LUA_ROOT", svc.root().c_str(), 1);
        // Maps the standard FTP port to the test's own; with port 2121 the value is "21=2121".
        setenv("QV_LUA_PORTS", ("21=" + std::to_string(svc.ftpPort())).c_str(), 1);
        // The panel exists before the agent starts, because the agent's configuration names this
        // socket.
        panel = std::make_unique<FakePanel>(tmp / "panel.sock");
        auto r = run({QUINTOVALE_BIN, "-c", writeConfig("server = socket:" + tmp / "panel.sock" + "\n")});
        ASSERT_EQ(r.status, 0) << r.out;
        ASSERT_TRUE(panel->waitForCmd("SYSINFO", &sysinfo, 60)) << readFile(tmp / "quintovale.log");
    }

    void TearDown() override
    {
        // The user goes before the group, since groupdel refuses a group that is still some user's
        // primary group. Each loop ends once the lookup finds nothing, so it does nothing for a
        // name that was never created, and gives up after 100 tries.
        ServiceTest::TearDown();
        for (const char* v : {"QV_LUA_PATH", "QV_LUA_ROOT", "QV_LUA_PORTS"})
            unsetenv(v);
        for (int i = 0; i < 100 && ::getpwnam(user.c_str()); ++i)
            run({"/usr/sbin/userdel", "-f", user});
        for (int i = 0; i < 100 && ::getgrnam(user.c_str()); ++i)
            run({"/usr/sbin/groupdel", user});
    }

    // Answers are matched by command and task number, so each call needs a fresh number:
    // QV.ftp.configure is asked as 22 and again as 23. On a timeout the expectation fails and the
    // untouched default data is returned.
    json ask(const std::string& cmd, const json& data, uint32_t task)
    {
        Packet answer;
        EXPECT_TRUE(panel->send(cmd, data, task));
        EXPECT_TRUE(panel->waitForAnswer(cmd + ".status", task, &answer, 60)) << readFile(tmp / "quintovale.log");
        return answer.data;
    }

    // curl splits --user at the first colon, so the password may contain one but the login may
    // not.
    testsupport::RunResult curl(std::vector<std::string> args, const std::string& login, const std::string& password)
    {
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "--user", login + ":" + password};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }

    std::string url(const std::string& path) { return "ftp://127.0.0.1:" + std::to_string(svc.ftpPort()) + path; }

    RealService svc;
    std::unique_ptr<FakePanel> panel;
    Packet sysinfo;
    std::string user;
};

TEST_F(FtpAgent, AnAccountThePanelMadeUploadsOverTheTlsThePanelConfigured)
{
    // The agent reports the server it can configure.
    ASSERT_TRUE(sysinfo.data["ftpserver"].is_array()) << sysinfo.data.dump();
    // Fatal, because the next lines index element 0.
    ASSERT_EQ(sysinfo.data["ftpserver"].size(), 1u) << sysinfo.data.dump();
    EXPECT_EQ(sysinfo.data["ftpserver"][0]["type"], "proftpd");
    EXPECT_EQ(sysinfo.data["ftpserver"][0]["units"], json({{"proftpd", "proftpd.service"}}));

    json made = ask("QV.web.addAccount", json{{"cmd", "create"}, {"name", user}, {"shell", "nologin"}}, 20);
    ASSERT_EQ(made["status"], true) << made.dump();
    const std::string home = made["home"];
    // The FTP login differs from the system user's name, so the ownership check below shows the
    // mapping between them.
    const std::string login = user + "up";
    json ftp = {{"cmd", "create"}, {"name", login}, {"user", user}, {"group", user}, {"path", home + "/htdocs"},
        {"password", "Agent pass: 1"}};
    EXPECT_EQ(ask("QV.ftp.add", ftp, 21), (json{{"name", login}, {"status", true}}));

    // The certificate is self-signed, so curl can take it as its own CA file. It needs the IP
    // address as alternative name because the URL uses 127.0.0.1.
    const std::string key = svc.path("/ftp.key"), crt = svc.path("/ftp.crt");
    auto cert = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
        "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(cert.status, 0) << cert.out;
    auto [from, to] = svc.ftpPassivePorts();
    // The key and certificate travel as file contents, not as paths.
    json settings = {{"server", "proftpd"}, {"revision", 1}, {"maxconn", 20}, {"maxipconn", 10}, {"pasvfrom", from},
        {"pasvto", to}, {"ssl", true}, {"sslonly", true}, {"sslreuse", true}, {"ssl_key", readFile(key)},
        {"ssl_crt", readFile(crt)}, {"ssl_ca", ""}};
    EXPECT_EQ(ask("QV.ftp.configure", settings, 22), (json{{"server", "proftpd"}, {"status", true}}));
    svc.startProftpd();

    const std::string file = svc.path("/upload.txt");
    std::ofstream(file) << "through the agent\n";
    auto put = curl({"--ssl-reqd", "--cacert", crt, "-T", file, url("/upload.txt")}, login, "Agent pass: 1");
    ASSERT_EQ(put.status, 0) << put.out << readFile(svc.path("/var/log/proftpd/proftpd.log"));
    struct stat st {};
    ASSERT_EQ(::stat((home + "/htdocs/upload.txt").c_str(), &st), 0);
    // The upload must belong to the system user, although the login was the virtual account.
    EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);
    auto clear = curl({"--list-only", "-v", url("/")}, login, "Agent pass: 1");
    EXPECT_NE(clear.status, 0) << "a login in the clear passed: " << clear.out
                               << readFile(svc.path("/var/log/proftpd/proftpd.log"));

    // A setting the scripts refuse is answered with the reason; the server
    // keeps serving on its last good configuration.
    json bad = settings;
    // Swapping the ends makes the range run backwards: 50000 to 50010 would become 50010 to 50000.
    bad["pasvfrom"] = to;
    bad["pasvto"] = from;
    json refused = ask("QV.ftp.configure", bad, 23);
    EXPECT_EQ(refused["status"], false) << refused.dump();
    EXPECT_NE(refused.value("msg", "").find("passive port range"), std::string::npos) << refused.dump();
    EXPECT_EQ(curl({"--ssl-reqd", "--cacert", crt, "--list-only", url("/")}, login, "Agent pass: 1").status, 0);

    // A deleted account logs in no more.
    EXPECT_EQ(ask("QV.ftp.del", json{{"cmd", "delete"}, {"name", login}}, 24), (json{{"name", login}, {"status", true}}));
    // The same command succeeded before the deletion, so only the missing account should make it
    // fail.
    EXPECT_NE(curl({"--ssl-reqd", "--cacert", crt, "--list-only", url("/")}, login, "Agent pass: 1").status, 0);
}

} // namespace

} // namespace ftpagent_test
