#pragma once
// A real HTTP server on loopback whose requests run a test's handler with
// the panel's database behind the process-wide pool, for the session,
// permission and blocking tests. Requests may name a forwarded client
// address (X-Forwarded-For from the trusted loopback proxy), so that IPv4
// and IPv6 peers of any network can be tried; a UNIX-socket client gives a
// local peer with credentials.

#include "PanelFixture.h"

#include "HttpTestSupport.h"

#include "server/Session/AuthSession.h"

#include "TestSupport.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/socket.h>

namespace sessiontest {

struct Answer {
    int status = 0;
    std::string detail; // the error text of a refused request
    nlohmann::json body; // the handler's JSON on success
    std::map<std::string, std::string> headers; // lower-case names
};

// A session whose identity a test sets the way the session kinds fill it
// from their rows.
struct TestSession : AuthSession {
    TestSession(const Request& r, uint32_t customer, uint32_t user, const std::string& login,
                const std::string& fullName = "")
        : AuthSession(r)
    {
        _customerId = customer;
        _userId = user;
        _userName = login;
        _fullUserName = fullName;
        _cryptosalt = "testsalt";
    }
    void setCrud(uint8_t c) { _crud = c; }
    void setRights(std::list<PermissionPair> p) { _permissions = std::move(p); }
    void setUserType(uint32_t t) { _userType = t; }
    using AuthSession::loadEffectivePermissions;
};

class SessionDb : public RightsTreeDb {
protected:
    void SetUp() override
    {
        RightsTreeDb::SetUp();
        DbPool::init("", backend->database(), backend->user() ? backend->user() : "",
                     backend->password() ? backend->password() : "", backend->driverName(), backend->options(),
                     QV_DB_DRIVER_BUILD_DIR);
        AuthSession::resetIpHousekeeping();
        server = std::make_unique<httptest::Server>();
        HttpConnection::setProxyIpHeader("x-forwarded-for");
        HttpConnection::setProxyIpFrom("127.0.0.1");
        server->handler = [this](HttpRequest& r) {
            nlohmann::json out = handler ? handler(r) : nlohmann::json::object();
            r.answer(HttpResponseJson(r, out, Http::OK));
        };
    }
    void TearDown() override
    {
        server.reset();
        DbPool::cleanup();
        RightsTreeDb::TearDown();
    }

    // The panel's URL prefix "/quintovale", read from a configuration file
    // in dir as the panel reads it.
    static void configureUrlPrefix(testsupport::TempDir& dir)
    {
        const std::string file = dir.file("qv.conf");
        std::ofstream(file) << "http_url_prefix = /quintovale\n";
        ASSERT_TRUE(Configuration::load(file, {{"http_url_prefix", "/panel", 1, false}}, false));
    }

    // One request; headers are complete lines without CRLF.
    Answer request(const std::string& target, const std::vector<std::string>& headers = {})
    {
        httptest::Client c(*server);
        return send(c, target, headers);
    }
    Answer requestFrom(const std::string& peer, const std::string& target,
                       std::vector<std::string> headers = {})
    {
        headers.push_back("X-Forwarded-For: " + peer);
        return request(target, headers);
    }

    template <class Client>
    Answer send(Client& c, const std::string& target, const std::vector<std::string>& headers)
    {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: test\r\nAccept: application/json\r\n";
        for (const auto& h : headers)
            req += h + "\r\n";
        req += "\r\n";
        EXPECT_TRUE(c.send(req));
        auto r = c.next();
        Answer a;
        if (!r)
            return a;
        a.status = r->status;
        a.headers = r->headers;
        auto doc = nlohmann::json::parse(r->body, nullptr, false);
        if (a.status == 200)
            a.body = doc;
        else if (doc.is_object() && doc.contains("detail") && doc["detail"].is_string())
            a.detail = doc["detail"];
        else if (doc.is_object() && doc.contains("title"))
            a.detail = doc["title"];
        return a;
    }

    // Rows of a counting query.
    uint64_t count(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        return row ? row->uint64(static_cast<unsigned short>(0)) : 0;
    }

    std::function<nlohmann::json(HttpRequest&)> handler;
    std::unique_ptr<httptest::Server> server;
};

// An HTTP client over a UNIX socket pair: the server sees a local peer with
// this process's credentials.
class UnixClient {
public:
    explicit UnixClient(httptest::Server& server) : _server(server)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        auto* c = new HttpConnection(&server.manager, Socket(server.loop, fds[1], nullptr), nullptr);
        server.manager.registerConnection(c);
        c->setRequestCompleteCb([&server](HttpRequest& r) {
            HttpConnection::runHandler(r, server.handler, server.jsonHandler, {});
            return Http::HANDLED;
        });
        _fd = fds[0];
        ::fcntl(_fd, F_SETFL, ::fcntl(_fd, F_GETFL) | O_NONBLOCK);
    }
    ~UnixClient() { ::close(_fd); }

    bool send(const std::string& data)
    {
        size_t off = 0;
        return qvtest::runUntil(_server.loop, [&] {
            while (off < data.size()) {
                ssize_t n = ::send(_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<size_t>(n);
                    continue;
                }
                return false;
            }
            return true;
        });
    }
    std::optional<httptest::Response> next()
    {
        std::optional<httptest::Response> out;
        qvtest::runUntil(_server.loop, [&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(_fd, buf, sizeof buf, 0)) > 0)
                _received.append(buf, static_cast<size_t>(n));
            size_t end = _received.find("\r\n\r\n");
            if (end == std::string::npos)
                return false;
            size_t cl = httptest::lower(_received.substr(0, end)).find("content-length:");
            if (cl == std::string::npos)
                return false;
            size_t len = std::stoul(_received.substr(cl + 15));
            if (_received.size() < end + 4 + len)
                return false;
            httptest::Response r;
            r.head = _received.substr(0, end + 4);
            r.status = std::atoi(_received.c_str() + _received.find(' ') + 1);
            r.body = _received.substr(end + 4, len);
            _received.erase(0, end + 4 + len);
            out = r;
            return true;
        });
        return out;
    }

private:
    httptest::Server& _server;
    int _fd = -1;
    std::string _received;
};

} // namespace sessiontest

#define QV_SESSION_BACKENDS(suite)                                                                                     \
    INSTANTIATE_TEST_SUITE_P(Drivers, suite, ::testing::Values(std::string("SQLite"), std::string("MariaDB")),          \
                             dbbackend::backendName)

// The same suite once more on SQLite in WAL mode, where the session and key
// checks read on the pool's read-only connections.
#define QV_SESSION_WAL(suite)                                                                                          \
    INSTANTIATE_TEST_SUITE_P(Wal, suite, ::testing::Values(std::string("SQLiteWAL")), dbbackend::backendName)
