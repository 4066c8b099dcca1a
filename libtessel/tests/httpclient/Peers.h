#pragma once
// Shared fixtures of the HTTP client, mail and crash-report tests: the
// Python peers (HTTP(S) server, scripted SMTP server) as real child processes
// on loopback, the mail parser, and a loop bound to libcurl.

#include "../SocketTestSupport.h"
#include "../TestSupport.h"
#include "../TlsTestUtil.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <strings.h>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace httptest {

inline std::string python()
{
    return QV_HTTPCLIENT_PYTHON;
}

inline std::string script(const std::string& name)
{
    return std::string(QV_TEST_SOURCE_DIR) + "/httpclient/" + name;
}

using testsupport::PeerProcess;

inline std::vector<nlohmann::json> readJsonLines(const std::string& path)
{
    std::vector<nlohmann::json> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (!line.empty())
            out.push_back(nlohmann::json::parse(line));
    return out;
}

// What Python's email package sees in a mail.
inline nlohmann::json parseMail(const std::string& text)
{
    tlstest::RunResult r = tlstest::run({python(), script("parse_mail.py")}, text);
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out);
}

inline std::string requestHeader(const nlohmann::json& request, const std::string& name)
{
    for (const auto& h : request["headers"]) {
        std::string k = h[0];
        if (strcasecmp(k.c_str(), name.c_str()) == 0)
            return h[1];
    }
    return "<absent>";
}

// Each test its own loop, bound to libcurl for its lifetime.
class CurlLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cURLpp::init(nullptr, 3);
        cURLpp::init(&loop, 3);
    }
    void TearDown() override { cURLpp::cleanup(); }

    bool runUntil(const std::function<bool()>& pred, double seconds = testsupport::kWaitSeconds)
    {
        return qvtest::runUntil(loop, pred, seconds);
    }

    EventLoop loop;
    qvtest::TempDir dir;
};

// An HTTPS peer with a certificate for "localhost" from a fresh test CA.
struct TlsPeer {
    explicit TlsPeer(const qvtest::TempDir& dir)
        : tdir()
        , pki(tdir, "testca")
        , leaf(pki.issue("localhost"))
        , server({python(), script("http_server.py"), "--dir", dir.path(), "--tls", leaf + ".pem", leaf + ".key"})
    {
    }
    std::string url(const std::string& path) const
    {
        return "https://localhost:" + std::to_string(server.port()) + path;
    }

    tlstest::TempDir tdir;
    tlstest::Pki pki;
    std::string leaf;
    PeerProcess server;
};

struct PlainPeer {
    explicit PlainPeer(const qvtest::TempDir& dir)
        : server({python(), script("http_server.py"), "--dir", dir.path()})
    {
    }
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "http://" + host + ":" + std::to_string(server.port()) + path;
    }

    PeerProcess server;
};

} // namespace httptest
