// The first-start deployment against a real SQLite panel database made from
// the schema file, with the deployment file in a temporary directory.

#include "server/Process/AutoDeploy.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServer.h"
#include "common/Crypt.h"
#include "server/Maintenance/DbSchema.h"

#include "TestSupport.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/Log.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs AutoDeploy::load on a deployment file and checks what it leaves in the database, the log
// and the directory. SetUp makes a new panel database whose 'init' row is '0', meaning that no
// deployment has run yet; deploy() writes the file, loads it and returns that row, which a
// finished run turns to '1'. Web server settings take a longer path: load only remembers them, and
// they are applied once the local agent reports its web servers.
class AutoDeployTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        driver = std::make_unique<DB::Driver>("sqlite", QV_DB_DRIVER_BUILD_DIR);
        conn.reset(driver->connect("", (tmp / "panel.db").c_str(), "", "", "create"));
        DbSchema::create(*driver, *conn);
        conn->exec("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('init', '0')");
        // A default that exists before the run, to tell replacing a value from adding one.
        conn->exec("INSERT INTO QVDEFAULTS (LD_KEY, LD_VALUE) VALUES ('kept', 'old')");
    }

    // First column of the first row as text. The two markers keep a missing row, a NULL and an
    // empty string apart in the checks.
    std::string one(const std::string& sql)
    {
        auto st = conn->prepare(sql.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            return "<no row>";
        const char* v = (*row)[static_cast<unsigned short>(0)];
        return v ? v : "<null>";
    }

    std::string deploy(const std::string& content)
    {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before load opens the file.
        std::ofstream(file) << content;
        AutoDeploy::load(*conn, file);
        return one("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='init'");
    }

    // Searches everything captured since the test began or since capture.got was last cleared, so
    // a test that repeats a step clears it first.
    bool logged(const std::string& text) const
    {
        for (const auto& l : capture.got)
            if (l.second.find(text) != std::string::npos)
                return true;
        return false;
    }

    // The order of these members matters: file is built from tmp, and conn is destroyed before the
    // driver that made it.
    testsupport::TempDir tmp{"qvautodeploy"};
    std::string file = tmp / "autodeploy.json";
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn;
    testsupport::CaptureChannel capture{Log::DEBUG};
};

TEST_F(AutoDeployTest, AppliesDefaultsAndAdministratorOnceAndDeletesTheFile)
{
    // Emptied first, so that the address found later can only come from the deployment.
    conn->exec("UPDATE CONTACTS SET CON_EMAIL=NULL WHERE CON_ID=1");
    EXPECT_EQ(deploy(R"({"version": 1,
        "qvdefaults": {"kept": "new", "added": "yes", "number": 5},
        "admin": {"password": "{STORED}secret-form", "change-password": true, "email": "admin@example.org"},
        "services": {"web": {"nginx": {"ips": "*"}}}})"),
        "1");
    EXPECT_EQ(one("SELECT LD_VALUE FROM QVDEFAULTS WHERE LD_KEY='kept'"), "new");
    EXPECT_EQ(one("SELECT LD_VALUE FROM QVDEFAULTS WHERE LD_KEY='added'"), "yes");
    // A value of the wrong type is skipped with a warning, while the entries beside it and the
    // admin block are still applied.
    EXPECT_EQ(one("SELECT LD_VALUE FROM QVDEFAULTS WHERE LD_KEY='number'"), "<no row>");
    EXPECT_TRUE(logged("AutoDeploy: qvdefaults 'number': not a string"));
    EXPECT_EQ(one("SELECT U_PASSWORD FROM USERS WHERE U_LOGIN='admin'"), "{STORED}secret-form");
    EXPECT_NE(one("SELECT U_PWEXPIRE FROM USERS WHERE U_LOGIN='admin'"), "<null>");
    EXPECT_EQ(one("SELECT CON_EMAIL FROM CONTACTS WHERE CON_ID=1"), "admin@example.org");
    EXPECT_EQ(AutoDeploy::webSettings(), nlohmann::json::parse(R"({"nginx": {"ips": "*"}})"));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // The password never reaches the log.
    EXPECT_TRUE(logged("Running AutoDeploy: "));
    EXPECT_FALSE(logged("secret-form"));

    // Deployed once: a second file is left alone.
    conn->exec("UPDATE CONTACTS SET CON_EMAIL=NULL WHERE CON_ID=1");
    // The '1' returned here is left from the first run; the proof that nothing ran is the e-mail
    // still NULL and the file still there.
    EXPECT_EQ(deploy(R"({"version": 1, "admin": {"email": "other@example.org"}})"), "1");
    EXPECT_EQ(one("SELECT CON_EMAIL FROM CONTACTS WHERE CON_ID=1"), "<null>");
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
}

// The remembered web servers are managed when the local agent reports
// them: each one the host has is switched on with the addresses named
// ("*": all of them) and its configuration goes to the agent at once; one
// that cannot be configured is reported and does not stop the next.
TEST_F(AutoDeployTest, RememberedWebServersAreManagedWhenTheLocalAgentReportsThem)
{
    EXPECT_EQ(deploy(R"({"version": 1, "services": {"web": {"nginx": {"ips": "*"}, "apache": {}}}})"), "1");
    // Two found addresses on server 1, so that "*" has to give two WEBSERVERIPS rows below.
    for (const char* sql : {
             "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (1, 1, 4, '192.0.2.1', 1)",
             "INSERT INTO IPS (IP_ID, IP_SERVERID, IP_VERSION, IP_ADDRESS, IP_FOUND) VALUES (2, 1, 4, '192.0.2.2', 1)"})
        conn->exec(sql);
    Crypt::init(*conn);
    qvcptest::LiveConnection link;
    Objects::Server::Ptr local = Objects::Server::get(*conn, std::string("localhost"), "en");
    // Ties the local server to the test's connection, which is where the configure command is read
    // back from.
    local->connected(*conn, link.conn, nlohmann::json::object());

    // The host reports NGINX only.
    Objects::WebServer::parseSysinfo(*local, *conn, nlohmann::json::parse(R"([{"type": "nginx"}])"));
    EXPECT_TRUE(logged("Cannot configure web server apache: "));
    EXPECT_TRUE(logged("AutoDeploy: enabling management of web server 'nginx'"));
    EXPECT_EQ(one("SELECT WS_MANAGED FROM WEBSERVERS WHERE WS_NAME='nginx'"), "1");
    EXPECT_EQ(one("SELECT COUNT(*) FROM WEBSERVERIPS"), "2");
    EXPECT_EQ(one("SELECT WS_STATUS FROM WEBSERVERS WHERE WS_NAME='nginx'"), "2");
    // One packet, since only nginx could be configured; apache got no further than its log line.
    auto packets = link.answers(1);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].cmd, "QV.web.configure");

    // The next report finds it managed and leaves it as it is.
    capture.got.clear();
    AutoDeploy::manageWeb(*conn);
    EXPECT_TRUE(logged("AutoDeploy: web server 'nginx' already managed"));
    // The registry is static and would outlast this test, while link ends with it, so the server
    // is detached and the registry emptied.
    Objects::Server::disconnect(link.conn);
    Objects::Server::clearRegistry();
}

TEST_F(AutoDeployTest, ContentProblemsStopTheRunButCountAsDeployed)
{
    struct Case {
        const char* what;
        std::string content;
        std::string warning;
    } cases[] = {
        {"no version", R"({"admin": {"email": "x@example.org"}})", "AutoDeploy: 'version' not found"},
        {"version 2", R"({"version": 2, "admin": {"email": "x@example.org"}})", "AutoDeploy: version not supported"},
        {"version as text", R"({"version": "1", "admin": {"email": "x@example.org"}})",
            "AutoDeploy: version not supported"},
        {"include without url", R"({"version": 1, "include": {}, "admin": {"email": "x@example.org"}})",
            "AutoDeploy: include/url invalid"},
        // The included document can set the administrator's password: a
        // plain-HTTP source is refused before anything is fetched.
        {"include over plain http",
            R"({"version": 1, "include": {"url": "http://127.0.0.1:9/deploy.json"}, "admin": {"email": "x@example.org"}})",
            "AutoDeploy: include URL must use https"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case before left '1' here, and with that the next file would be ignored and its
        // warning never logged.
        conn->exec("UPDATE QUINTOVALE SET QV_VALUE='0' WHERE QV_KEY='init'");
        conn->exec("UPDATE CONTACTS SET CON_EMAIL=NULL WHERE CON_ID=1");
        capture.got.clear();
        EXPECT_EQ(deploy(c.content), "1");
        EXPECT_TRUE(logged(c.warning));
        // The file of each case also holds a valid admin block, so a NULL here shows that the run
        // stopped before applying it.
        EXPECT_EQ(one("SELECT CON_EMAIL FROM CONTACTS WHERE CON_ID=1"), "<null>");
        EXPECT_NE(access(file.c_str(), F_OK), 0);
    }
}

TEST_F(AutoDeployTest, IncludeFromAnUnverifiedServerAppliesNothing)
{
    // A real HTTPS server on loopback whose certificate nobody vouches for.
    std::string cert = tmp / "srv.pem";
    // Key and certificate go to the same file, which is why the server script can load both with a
    // single path.
    auto gen = testsupport::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-subj", "/CN=127.0.0.1", "-days", "1", "-keyout", cert, "-out", cert});
    ASSERT_EQ(gen.status, 0) << gen.out;
    std::ofstream(tmp / "doc.json") << R"({"admin": {"email": "evil@example.org"}})";
    int outPipe[2];
    ASSERT_EQ(pipe(outPipe), 0);
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The script's standard output becomes the pipe, through which it reports the port the
        // system picked for it.
        dup2(outPipe[1], 1);
        close(outPipe[0]);
        execlp("python3", "python3", "-c",
            "import http.server,ssl,sys,os\n"
            "os.chdir(sys.argv[2])\n"
            "s=http.server.HTTPServer(('127.0.0.1',0),http.server.SimpleHTTPRequestHandler)\n"
            "c=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); c.load_cert_chain(sys.argv[1])\n"
            "s.socket=c.wrap_socket(s.socket,server_side=True)\n"
            "print(s.server_address[1],flush=True)\n"
            "s.serve_forever()\n",
            cert.c_str(), tmp.path().c_str(), static_cast<char*>(nullptr));
        // Reached only if python3 could not be started; the child must not carry on as a second
        // copy of the test program.
        _exit(127);
    }
    // With the parent's write end closed, a child that dies early gives end of file, and the read
    // returns 0 instead of blocking.
    close(outPipe[1]);
    char buf[32] = {};
    // Waits for the port, which is printed after the socket is already listening, so the
    // deployment cannot connect too early.
    ssize_t n = read(outPipe[0], buf, sizeof(buf) - 1);
    close(outPipe[0]);
    ASSERT_GT(n, 0);
    int port = atoi(buf);

    conn->exec("UPDATE CONTACTS SET CON_EMAIL=NULL WHERE CON_ID=1");
    EXPECT_EQ(deploy(R"({"version": 1, "include": {"url": "https://127.0.0.1:)" + std::to_string(port) +
                     R"(/doc.json"}})"),
        "1");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    EXPECT_EQ(one("SELECT CON_EMAIL FROM CONTACTS WHERE CON_ID=1"), "<null>");
    // Status 0 because the TLS handshake was given up and no HTTP answer came; the address in
    // doc.json therefore never arrived.
    EXPECT_TRUE(logged("AutoDeploy: unexpected HTTP status 0"));
}

TEST_F(AutoDeployTest, BrokenFileIsKeptForTheNextStart)
{
    // Cut off after the comma, so it is not JSON at all. Unlike the content problems above, this
    // throws and leaves both file and 'init' alone, so a corrected file can still be deployed.
    std::ofstream(file) << "{\"version\": 1,";
    EXPECT_ANY_THROW(AutoDeploy::load(*conn, file));
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(one("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='init'"), "0");
}

// Having nothing to deploy also uses up the first start: a file put there later is not applied.
TEST_F(AutoDeployTest, NoFileMarksTheFirstStartDone)
{
    AutoDeploy::load(*conn, tmp / "absent.json");
    EXPECT_EQ(one("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY='init'"), "1");
    EXPECT_EQ(one("SELECT LD_VALUE FROM QVDEFAULTS WHERE LD_KEY='kept'"), "old");
}

} // namespace
