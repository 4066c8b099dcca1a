// What an agent's login costs the panel, and what the server registry holds.
//
// BM_Login: one agent login per iteration over TCP with TLS 1.3, a client
// certificate of the panel's CA and ALPN "qvcp/1", as a managed server's
// agent makes it: a full handshake (no session resumption), the AUTH packet,
// the panel's login handler (certificate names, registry lookup, the login
// written to SERVERS, the bus event) and AUTH_OK back, then the close. The
// panel side is the server process's own pieces on a loop thread of their
// own. The reference (BM_Handshake) is an OpenSSL s_server-style server in
// plain blocking calls with the same certificates and verification: the
// handshake, one packet read and one of AUTH_OK's size written. "ratio" is
// the reference's time / ours per login; the client is the same raw OpenSSL
// code in both.
//
// BM_Registry: the heap that 1,000 connected agents' registry entries take
// (each loaded from its row, logged in, with two registered services);
// "bytes_per_server" is the figure.

#include "BenchSmoke.h"
#include "main/ConfigItems.h"
#include "server/Agents/AgentLogin.h"
#include "server/Maintenance/DbSchema.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Servers/Server.h"

#include "LoopThread.h"
#include "TestSupport.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/ListenSocket.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/TlsContext.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using nlohmann::json;

struct Pki {
    testsupport::TempDir dir{"qvloginbench"};
    std::string path(const std::string& name) const { return dir / name; }

    Pki()
    {
        auto ossl = [](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            if (testsupport::run(args).status != 0)
                throw std::runtime_error("openssl failed");
        };
        ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
            "/CN=Bench CA", "-keyout", path("ca.key"), "-out", path("ca.crt")});
        for (const char* name : {"panel", "web1"}) {
            ossl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
                std::string("/CN=") + name, "-keyout", path(std::string(name) + ".key"), "-out",
                path(std::string(name) + ".csr")});
            ossl({"x509", "-req", "-in", path(std::string(name) + ".csr"), "-CA", path("ca.crt"), "-CAkey",
                path("ca.key"), "-CAcreateserial", "-days", "2", "-out", path(std::string(name) + ".crt")});
        }
        ossl({"x509", "-in", path("ca.crt"), "-outform", "DER", "-out", path("ca.der")});
        std::ofstream(path("panel.pem")) << testsupport::readFile(path("panel.crt"))
                                         << testsupport::readFile(path("panel.key"));
    }
};

Pki& pki()
{
    static Pki p;
    return p;
}

const unsigned char kAlpn[] = "\x06qvcp/1";

// The agent's side, the same for both servers.
struct Client {
    SSL_CTX* ctx;
    Client()
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate_file(ctx, pki().path("web1.crt").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, pki().path("web1.key").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, pki().path("ca.crt").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_alpn_protos(ctx, kAlpn, 7);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    ~Client() { SSL_CTX_free(ctx); }

    // One login; true when the answer came.
    bool login(int port, const std::string& auth)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1 && SSL_write(ssl, auth.data(), static_cast<int>(auth.size())) > 0;
        std::string got;
        qvcptest::WirePacket p;
        char buf[4096];
        while (ok && !qvcptest::takePacket(got, p)) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0)
                ok = false;
            else
                got.append(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
        ::close(fd);
        return ok;
    }
};

std::string authPacket()
{
    auto b = qvcptest::packet("AUTH", json{{"host_id", "web1"}, {"version", "3.3.0"}, {"revision_int", 30300000000ULL}}
                                          .dump());
    return std::string(b.begin(), b.end());
}

// The panel's pieces: listener, TLS, connections, login handler, registry,
// database and bus, on a loop thread.
struct Panel {
    testsupport::TempDir dir{"qvloginpanel"};
    std::unique_ptr<LoopThread> lt;
    std::unique_ptr<ConnectionManager> manager;
    std::unique_ptr<QvcpRouter> router;
    std::unique_ptr<TlsContext> tls;
    std::unique_ptr<ListenSocket> listener;
    int port = testsupport::freePort();

    Panel()
    {
        // As the program does (main.cpp): a login whose client went first
        // must not end the process when its answer meets a closed socket.
        ::signal(SIGPIPE, SIG_IGN);
        {
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> c(driver.connect("", (dir / "panel.db").c_str(), "", "", "create"));
            DbSchema::create(driver, *c);
            c->exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (2, 'web1')");
        }
        std::ofstream(dir / "q.conf") << "base_path = " << dir.path() << "\n";
        Configuration::load(dir / "q.conf", ConfigItems::mainProgram(), false);
        DbPool::init("", dir / "panel.db", "", "", "sqlite", "", QV_DB_DRIVER_BUILD_DIR);
        lt = std::make_unique<LoopThread>();
        msgBus.init(&lt->loop, [](std::function<void()>) {});
        Socket::init(lt->loop);
        QvcpConnection::init(lt->loop);
        manager = std::make_unique<ConnectionManager>(&lt->loop);
        router = std::make_unique<QvcpRouter>(nullptr, nullptr);
        router->addAuthType("external", false,
            [](QvcpRequest& r, json& data) { AgentLogin::qvclientAuthHandler(r, data); });
        tls = std::make_unique<TlsContext>(TlsContext::BOTH);
        tls->alpn({"qvcp/1"});
        tls->cert(pki().path("panel.pem"));
        tls->key(pki().path("panel.pem"));
        std::string der = testsupport::readFile(pki().path("ca.der"));
        tls->ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());
        listener = std::make_unique<ListenSocket>("127.0.0.1", std::to_string(port));
        ConnectionManager* mgr = manager.get();
        QvcpRouter* r = router.get();
        listener->listen(lt->loop,
            [mgr, r](Socket&& s) {
                auto* c = new QvcpConnection(mgr, std::move(s));
                mgr->registerConnection(c);
                c->setAuthCb("external", [r](const std::string& type, QvcpRequest& q) {
                    AgentLogin::notePeerCertificate(q.getConnection<QvcpConnection>());
                    r->routeAuth(type, q);
                });
                c->setRequestCompleteCb([r](QvcpRequest& q) { r->route(q); });
                c->setDisconnectCb([](QvcpConnection& conn) { Objects::Server::disconnect(&conn); });
            },
            tls.get());
        // The loop sleeps in its poll: it learns of the listener when woken.
        lt->loop.wakeup();
    }
    // The bus is the process's and outlives this panel: its wake-up watcher
    // belongs to the loop that goes with the panel, so it goes first.
    ~Panel() { msgBus.shutdown(); }
};

// An OpenSSL s_server-style reference: blocking accept, handshake, one
// packet in, one of AUTH_OK's size out, close.
struct Reference {
    SSL_CTX* ctx;
    int lfd;
    int port;
    std::thread thread;
    std::atomic<bool> stop{false};

    Reference()
    {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_use_certificate_chain_file(ctx, pki().path("panel.pem").c_str());
        SSL_CTX_use_PrivateKey_file(ctx, pki().path("panel.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_load_verify_locations(ctx, pki().path("ca.crt").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_set_alpn_select_cb(
            ctx,
            [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
                return SSL_select_next_proto(const_cast<unsigned char**>(out), outlen, kAlpn, 7, in, inlen) ==
                               OPENSSL_NPN_NEGOTIATED
                           ? SSL_TLSEXT_ERR_OK
                           : SSL_TLSEXT_ERR_ALERT_FATAL;
            },
            nullptr);
        lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(lfd, 128);
        thread = std::thread([this] {
            auto packet = qvcptest::packet("AUTH_OK", std::string(124, ' '));
            const std::string answer(packet.begin(), packet.end());
            while (!stop) {
                int fd = ::accept(lfd, nullptr, nullptr);
                if (fd < 0)
                    continue;
                SSL* ssl = SSL_new(ctx);
                SSL_set_fd(ssl, fd);
                char buf[4096];
                if (SSL_accept(ssl) == 1 && SSL_read(ssl, buf, sizeof buf) > 0)
                    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
                SSL_free(ssl);
                ::close(fd);
            }
        });
    }
    ~Reference()
    {
        stop = true;
        ::shutdown(lfd, SHUT_RDWR);
        ::close(lfd);
        thread.join();
        SSL_CTX_free(ctx);
    }
};

double refSecondsPerLogin = 0;

void BM_Handshake(benchmark::State& state)
{
    Reference ref;
    Client client;
    std::string auth = authPacket();
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!client.login(ref.port, auth)) {
            state.SkipWithError("reference handshake failed");
            break;
        }
        ++n;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n > 0)
        refSecondsPerLogin = s / static_cast<double>(n);
    state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_Login(benchmark::State& state)
{
    static Panel panel;
    Client client;
    std::string auth = authPacket();
    auto t0 = std::chrono::steady_clock::now();
    int64_t n = 0;
    for (auto _ : state) {
        if (!client.login(panel.port, auth)) {
            state.SkipWithError("login failed");
            break;
        }
        ++n;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["logins_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    if (n > 0 && refSecondsPerLogin > 0)
        state.counters["ratio"] = refSecondsPerLogin / (s / static_cast<double>(n));
}

void BM_Registry(benchmark::State& state)
{
    testsupport::TempDir dir{"qvregbench"};
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> c(driver.connect("", (dir / "panel.db").c_str(), "", "", "create"));
    DbSchema::create(driver, *c);
    const int servers = benchsmoke::size(1000, 20);
    c->exec("BEGIN");
    for (int i = 0; i < servers; ++i)
        c->exec(("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (" + std::to_string(100 + i) + ", 'agent" +
                 std::to_string(i) + ".example.org')")
                    .c_str());
    c->exec("COMMIT");
    const json hello = {{"version", "3.3.0"}, {"versionextra", "build 17991"}, {"revision_int", 30300000000ULL}};
    for (auto _ : state) {
        Objects::Server::clearRegistry();
        malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        for (int i = 0; i < servers; ++i) {
            auto s = Objects::Server::get(*c, static_cast<unsigned long>(100 + i), "en");
            s->connected(*c, nullptr, hello);
            s->addService(Objects::Server::ServiceStatus::WEB, "nginx", "NGINX", "nginx.service", "Web server",
                "Sites down", "web");
            s->addService(Objects::Server::ServiceStatus::SMTP, "postfix", "Postfix", "postfix.service",
                "Mail server", "No mail", "mail");
        }
        size_t after = mallinfo2().uordblks;
        state.counters["bytes_per_server"] = static_cast<double>(after - before) / servers;
    }
    Objects::Server::clearRegistry();
}

} // namespace

BENCHMARK(BM_Handshake)->UseRealTime()->MinTime(benchsmoke::minTime(2.0));
BENCHMARK(BM_Login)->UseRealTime()->MinTime(benchsmoke::minTime(2.0));
BENCHMARK(BM_Registry)->Iterations(1)->Unit(benchmark::kMillisecond);
