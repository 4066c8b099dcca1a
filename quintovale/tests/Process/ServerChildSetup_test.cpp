// The panel server's listeners and HTTPS certificate as the supervisor makes
// them before any fork: real sockets, a real SQLite panel database and real
// keys and certificates.

#include "main/ConfigItems.h"
#include "server/Maintenance/DbSchema.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Process/ServerChild.h"

#include "TestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/TlsKey.h"
#include "libtessel/Util/TlsCertReq.h"
#include "libtessel/Util/TlsCert.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <csignal>
#include <future>
#include <pthread.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::readFile;

using testsupport::freePort;

// Whether another socket holds the loopback port (listening starts only
// in the forked process, so a connect would not tell).
bool bound(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

class ServerChildSetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mkdir((tmp / "run").c_str(), 0755);
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", (tmp / "panel.db").c_str(), "", "", "create"));
        DbSchema::create(driver, *conn);
    }

    void configure(const std::string& extra)
    {
        std::string path = tmp / "quintovale.conf";
        std::ofstream(path) << "base_path = " << tmp.path() << "\n"
                            << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
                            << "db_driver = sqlite\n"
                            << "db_name = " << (tmp / "panel.db") << "\n"
                            << "group = root\n"
                            << "http_ssl_certificate = sslcert.pem\n"
                            << "screenshot_cache_path = shots\n"
                            << "http_htdocs_path = htdocs\n"
                            << "http_socket =\nhttp_ssl_socket =\nqvcp_socket =\n"
                            << extra;
        ASSERT_TRUE(Configuration::load(path, ConfigItems::mainProgram(), false)) << Configuration::getLastError();
    }

    std::string writeKeyCert(const std::string& algorithm)
    {
        auto key = TlsKey::generate(algorithm);
        TlsCertReq req(*key, "");
        req.setCommonName("old.example.org");
        std::string pem = key->pem() + req.selfSign(30).pem();
        std::ofstream(tmp / "sslcert.pem") << pem;
        return pem;
    }

    testsupport::TempDir tmp{"qvserverchild"};
};

TEST_F(ServerChildSetupTest, ListenersAreBoundAndOnlyTheSupervisorRemovesSocketFiles)
{
    // The data port is the control port plus the offset: both must be free.
    const int qvcp = testsupport::freePortPair();
    int https;
    do
        https = freePort();
    while (https == qvcp || https == qvcp + 1);
    configure("http_socket = socket:run/http.sock\nhttp_ssl_socket = 127.0.0.1:" + std::to_string(https) +
              "\nqvcp_socket = 127.0.0.1:" + std::to_string(qvcp) + "\nqvcp_data_port_offset = 1\n");
    {
        auto child = std::make_unique<ServerChild>(nullptr);
        EXPECT_EQ(access((tmp / "run/http.sock").c_str(), F_OK), 0);
        EXPECT_TRUE(bound(https));
        EXPECT_TRUE(bound(qvcp));
        EXPECT_TRUE(bound(qvcp + 1));
        // A forked process leaves the socket file to the supervisor.
        child->forked = true;
    }
    EXPECT_EQ(access((tmp / "run/http.sock").c_str(), F_OK), 0);
    unlink((tmp / "run/http.sock").c_str());
    {
        ServerChild child(nullptr);
    }
    EXPECT_NE(access((tmp / "run/http.sock").c_str(), F_OK), 0);
}

// The supervisor closes its copies once the server process has them, so
// that nothing but the serving process takes connections, and binds them
// again, listening, for the process it starts after one that ended; the
// socket file belongs to the served socket all along.
TEST_F(ServerChildSetupTest, AfterAForkTheSupervisorLetsGoOfTheListenersAndBindsThemAgainForTheNext)
{
    const int qvcp = testsupport::freePortPair();
    int https;
    do
        https = freePort();
    while (https == qvcp || https == qvcp + 1);
    configure("http_socket = socket:run/http.sock\nhttp_ssl_socket = 127.0.0.1:" + std::to_string(https) +
              "\nqvcp_socket = 127.0.0.1:" + std::to_string(qvcp) + "\nqvcp_data_port_offset = 1\n");
    const auto connects = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        const std::string path = tmp / "run/http.sock";
        std::memcpy(un.sun_path, path.data(), path.size());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0;
        ::close(fd);
        return ok;
    };
    {
        ServerChild child(nullptr);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_TRUE(bound(https));
            EXPECT_TRUE(bound(qvcp));
            EXPECT_TRUE(bound(qvcp + 1));
            EXPECT_TRUE(connects());
            child.afterFork();
            EXPECT_FALSE(bound(https));
            EXPECT_FALSE(bound(qvcp));
            EXPECT_FALSE(bound(qvcp + 1));
            EXPECT_FALSE(connects());
            EXPECT_EQ(access((tmp / "run/http.sock").c_str(), F_OK), 0);
            child.beforeFork();
        }
        // Bound already: a second call makes nothing new.
        child.beforeFork();
        EXPECT_TRUE(bound(https));
    }
    EXPECT_NE(access((tmp / "run/http.sock").c_str(), F_OK), 0);
}

// A listener that cannot be made after others were: the ones made before
// leave no socket file behind (no destructor runs for the failed object).
TEST_F(ServerChildSetupTest, FailedConstructionRemovesTheSocketFilesItMade)
{
    int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    struct Case {
        const char* what;
        std::string extra;
    } cases[] = {
        {"HTTPS port taken", "http_ssl_socket = 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n"},
        {"bad QVCP socket", "qvcp_socket = socket:run/q.sock\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure("http_socket = socket:run/http.sock\nhttp_socket = socket:run/http2.sock\n" + c.extra);
        EXPECT_ANY_THROW(ServerChild child(nullptr));
        EXPECT_NE(access((tmp / "run/http.sock").c_str(), F_OK), 0);
        EXPECT_NE(access((tmp / "run/http2.sock").c_str(), F_OK), 0);
    }
    ::close(taken);
}

TEST_F(ServerChildSetupTest, RefusedListenerSettings)
{
    struct Case {
        const char* what;
        std::string extra;
        std::string error;
    } cases[] = {
        {"data port above 65535", "qvcp_socket = 127.0.0.1:65535\nqvcp_data_port_offset = 1\n",
            "Invalid port 65536 for QVCP data socket"},
        {"data port 0", "qvcp_socket = 127.0.0.1:788\nqvcp_data_port_offset = -788\n",
            "Invalid port 0 for QVCP data socket"},
        {"offset not a number", "qvcp_data_port_offset = one\n", "stoi"},
        {"unix socket for QVCP", "qvcp_socket = socket:run/q.sock\n",
            "QVCP Unix domain sockets are not supported (doesn't make sense)"},
        {"unix socket for HTTPS", "http_ssl_socket = socket:run/s.sock\n", "not supported"},
        {"agent answer time-out 0", "qvcp_task_timeout = 0\n", "Invalid value for qvcp_task_timeout: 0"},
        {"agent answer time-out with a unit", "qvcp_task_timeout = 5s\n", "Invalid value for qvcp_task_timeout: 5s"},
        {"agent answer time-out negative", "qvcp_task_timeout = -1\n", "Invalid value for qvcp_task_timeout: -1"},
        {"upload bound with a unit", "http_upload_max_size = 1G\n", "Invalid value for http_upload_max_size: 1G"},
        {"upload bound past 64 bits", "http_upload_max_size = 99999999999999999999\n",
            "Invalid value for http_upload_max_size: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        configure(c.extra);
        try {
            ServerChild child(nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST_F(ServerChildSetupTest, SelfSignedP384CertificateWhenNoneOrTooWeak)
{
    configure("http_ssl_socket = 127.0.0.1:" + std::to_string(freePort()) + "\n");

    // None yet: a new one, for the service group only.
    { ServerChild child(nullptr); }
    struct stat st{};
    ASSERT_EQ(stat((tmp / "sslcert.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string made = readFile(tmp / "sslcert.pem");
    auto key = TlsKey::loadString(made.data(), made.size(), nullptr);
    EXPECT_NE(key->getTypeString().find("384"), std::string::npos) << key->getTypeString();
    TlsCert cert(made.c_str(), nullptr);

    // Strong keys stay as they are.
    for (const char* alg : {"rsa-2048", "ec-prime256v1"}) {
        SCOPED_TRACE(alg);
        std::string pem = writeKeyCert(alg);
        { ServerChild child(nullptr); }
        EXPECT_EQ(readFile(tmp / "sslcert.pem"), pem);
    }

    // A 1024-bit RSA key is replaced; the old file is kept aside.
    std::string weak = writeKeyCert("rsa-1024");
    { ServerChild child(nullptr); }
    EXPECT_EQ(readFile(tmp / "sslcert.pem.old"), weak);
    std::string now = readFile(tmp / "sslcert.pem");
    EXPECT_NE(now, weak);
    auto newKey = TlsKey::loadString(now.data(), now.size(), nullptr);
    EXPECT_NE(newKey->getTypeString().find("384"), std::string::npos);
}

TEST_F(ServerChildSetupTest, StoredPanelCertificateLeavesTheFileAlone)
{
    {
        DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
        std::unique_ptr<DB::Connection> conn(driver.connect("", (tmp / "panel.db").c_str(), "", "", ""));
        conn->exec("INSERT INTO SSLCERTS (SSL_ID) VALUES (7)");
        conn->exec("UPDATE RESELLERS SET RES_TLSID=7 WHERE RES_CUSTOMERID=1");
    }
    configure("http_ssl_socket = 127.0.0.1:" + std::to_string(freePort()) + "\n");
    { ServerChild child(nullptr); }
    EXPECT_NE(access((tmp / "sslcert.pem").c_str(), F_OK), 0);
}

// Log lines as they come, for a test that waits for one of them.
class WaitChannel : public LogChannel {
public:
    WaitChannel() : LogChannel(Log::DEBUG, {}) {}
    void log(Log::level_t, const char*, unsigned int, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _lines.push_back(text);
        _cv.notify_all();
    }
    bool waitFor(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(_mtx);
        return _cv.wait_for(lock, std::chrono::duration<double>(testsupport::kWaitSeconds), [&] {
            for (const auto& l : _lines)
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    std::vector<std::string> _lines;
};

// The panel certificate changes while the process stops: the delivery must
// not wait for the loop thread, which at that moment itself waits for the
// delivery to end (it shuts the bus down). The process in a thread of the
// test, as root, its stop by TERM.
TEST_F(ServerChildSetupTest, CertificateChangeDuringAStopDoesNotHoldTheStop)
{
    int https = freePort();
    int http = freePort();
    configure("user = root\nhttp_ssl_socket = 127.0.0.1:" + std::to_string(https) + "\nhttp_socket = 127.0.0.1:" +
              std::to_string(http) + "\n");
    // A failure while the process runs in its thread ends the test program:
    // the thread cannot be left behind.
    auto must = [](bool ok, const char* what) {
        if (!ok) {
            ADD_FAILURE() << what;
            std::_Exit(1);
        }
    };
    WaitChannel log;
    ServerChild child(nullptr);
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    pthread_t serverThread{};
    std::promise<void> started;
    std::thread server([&] {
        serverThread = pthread_self();
        started.set_value();
        child.run();
        ended.set_value();
    });
    started.get_future().wait();
    // Serving: a request is answered (by a worker, so the bus runs too).
    bool answered = false;
    for (int i = 0; i < 600 && !answered; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(http));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const char req[] = "GET /nothing HTTP/1.0\r\n\r\n";
        char c;
        answered = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                   ::write(fd, req, sizeof req - 1) == static_cast<ssize_t>(sizeof req - 1) && ::read(fd, &c, 1) == 1;
        ::close(fd);
    }
    must(answered, "the panel server process never answered");
    {
        // The pool's only connection (SQLite) keeps the delivery waiting
        // until the loop has been left.
        DB::Connection held = DbPool::getConnection();
        msgBus.send(MessageBusTypes::PanelCertificateChanged, UUID(), nlohmann::json());
        must(log.waitFor("TLS certificate changed"), "no delivery");
        pthread_kill(serverThread, SIGTERM);
        must(log.waitFor("Shutting down..."), "the loop was not left");
    }
    if (end.wait_for(std::chrono::duration<double>(testsupport::kWaitSeconds)) != std::future_status::ready) {
        ADD_FAILURE() << "the stop hangs";
        std::_Exit(1);
    }
    server.join();
    EXPECT_EQ(ServerChild::processExitStatus, 0);
}

} // namespace
