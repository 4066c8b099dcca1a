#pragma once
// Shared fixtures of the HTTP client, mail and crash-report tests: the
// Python peers (HTTP(S) server, scripted SMTP server) as real child processes
// on loopback, the mail parser, and a loop bound to libcurl.

#include "../SocketTestSupport.h"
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

// A peer program that prints its port on its first line and ends when its
// standard input closes.
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        _pid = fork();
        if (_pid < 0)
            throw std::runtime_error("fork failed");
        if (_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        _stdin = in[1];
        std::string line;
        char c;
        ssize_t n;
        while ((n = read(out[0], &c, 1)) == 1 && c != '\n')
            line += c;
        close(out[0]);
        if (line.empty()) {
            stop();
            throw std::runtime_error("peer did not start: " + args.back());
        }
        _port = std::stoi(line);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return _port; }

    void command(const std::string& line)
    {
        std::string text = line + "\n";
        if (write(_stdin, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("peer command failed");
    }

    void stop()
    {
        if (_stdin >= 0) {
            close(_stdin);
            _stdin = -1;
        }
        if (_pid > 0) {
            // Requests held open in the peer would keep it from ending on
            // its own.
            kill(_pid, SIGTERM);
            int st;
            while (waitpid(_pid, &st, 0) < 0 && errno == EINTR) {
            }
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    int _port = 0;
};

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
