// The whole road against Debian's pebble: account, order for two names,
// http-01 answered by a responder of the test that pebble really fetches
// from (its names resolve to 127.0.0.1 through pebble's DNS test server),
// CSR, finalisation, download, and the chain verified by openssl against
// pebble's root. dns-01 through the pebble that takes every challenge.

#include "CertwrightTest.h"

#include "libtessel/Util/TlsCert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

using cwtest::json;
using cwtest::runCommand;

namespace {

// Serves the published http-01 files on the port pebble validates against.
class Responder {
public:
    explicit Responder(uint16_t port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
            throw std::runtime_error(std::string("responder: ") + strerror(errno));
        thread = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        stop = true;
        thread.join();
        ::close(fd);
    }
    void publish(const std::string& path, const std::string& contents)
    {
        std::lock_guard<std::mutex> lock(mtx);
        files[path] = contents;
    }
    int served() const { return hits; }

private:
    void serve()
    {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string in;
            char buf[2048];
            while (in.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0)
                    break;
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<size_t>(n));
            }
            std::string path = in.substr(in.find(' ') + 1);
            path = path.substr(0, path.find(' '));
            std::string body;
            bool found;
            {
                std::lock_guard<std::mutex> lock(mtx);
                auto it = files.find(path);
                found = it != files.end();
                if (found)
                    body = it->second;
            }
            ++hits;
            std::string out = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found")
                              + "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: "
                              + std::to_string(body.size()) + "\r\n\r\n" + body;
            (void)!::write(c, out.data(), out.size());
            ::close(c);
        }
    }

    int fd = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> hits{0};
    std::mutex mtx;
    std::map<std::string, std::string> files;
    std::thread thread;
};

// A slow authority: a TCP relay in front of pebble that holds each piece
// of pebble's answers for a while before passing it on. TLS runs through it
// unchanged, so the program verifies pebble itself; pebble names its
// resources after the Host it was asked by, so every request of a run that
// found the directory here comes through here.
class SlowRelay {
public:
    SlowRelay(const std::string& host, uint16_t port) : target(port)
    {
        inet_pton(AF_INET, host.c_str(), &address);
        thread = std::thread([this] { serve(); });
    }
    ~SlowRelay()
    {
        stop = true;
        thread.join();
    }
    std::string hostPort() const { return listener.hostPort(); }
    void setHold(std::chrono::milliseconds h) { hold = h; }

private:
    void serve()
    {
        while (!stop) {
            pollfd p{listener.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr = address;
            a.sin_port = htons(target);
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                relay(client, server);
            ::close(server);
            ::close(client);
        }
    }
    // One connection at a time: the program keeps one.
    void relay(int client, int server)
    {
        char buf[16384];
        while (!stop) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
                if (n <= 0)
                    return;
                if (i == 1) {
                    // Held in small steps, so that the test's end is not.
                    for (auto until = std::chrono::steady_clock::now() + hold.load();
                         !stop && std::chrono::steady_clock::now() < until;)
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (::write(i == 0 ? server : client, buf, static_cast<size_t>(n)) != n)
                    return;
            }
        }
    }

    cwtest::Tripwire listener;
    in_addr address{};
    uint16_t target;
    std::atomic<std::chrono::milliseconds> hold{std::chrono::milliseconds(0)};
    std::atomic<bool> stop{false};
    std::thread thread;
};

class CertwrightPebbleRoad : public cwtest::PeerTest {
protected:
    json account;
    std::string directory;

    void newAccount(const std::string& dir)
    {
        directory = dir;
        auto r = runCommand("createAccount", json{{"configuration", {{"directory", dir}}}, {"termsOfServiceAgreed", true},
                                                  {"contact", {"road@example.org"}}});
        ASSERT_EQ(r.doc["success"], true) << r.out;
        account = r.doc["account"];
    }
    json request(json extra) const
    {
        extra["configuration"] = json{{"directory", directory}};
        extra["account"] = account;
        extra["uniqueId"] = 4711;
        return extra;
    }
    // checkValidation until it leaves "check" (pebble validates on its own
    // time), until the common deadline.
    json pollUntilDone(json order, const std::string& csr)
    {
        json answer;
        testsupport::waitUntil([&] {
            answer = runCommand("checkValidation", request(json{{"order", order}, {"csr", csr}})).doc;
            if (answer["success"] != true || answer["order"]["status"] != "check")
                return true;
            order = answer["order"];
            return false;
        });
        return answer;
    }
    // Downloads the chain and has openssl verify it against pebble's root.
    void fetchAndVerify(json order, const std::string& management, const std::vector<std::string>& names)
    {
        json fetched;
        testsupport::waitUntil([&] {
            fetched = runCommand("fetchCertificate", request(json{{"order", order}})).doc;
            if (fetched["success"] != true || fetched["final"] == true)
                return true;
            order = json{{"vevi", fetched["order"]["vevi"]}};
            return false;
        });
        ASSERT_EQ(fetched["success"], true) << fetched.dump();
        ASSERT_EQ(fetched["final"], true) << fetched.dump();
        ASSERT_GE(fetched["certs"].size(), 2u);
        testsupport::TempDir dir;
        const std::string root = cwtest::fetch(management + "/roots/0").getBody();
        ASSERT_NE(root.find("BEGIN CERTIFICATE"), std::string::npos);
        std::ofstream(dir.file("root.pem")) << root;
        std::ofstream(dir.file("leaf.pem")) << fetched["certs"][0].get<std::string>();
        std::ofstream inter(dir.file("inter.pem"));
        for (size_t i = 1; i < fetched["certs"].size(); ++i)
            inter << fetched["certs"][i].get<std::string>();
        inter.close();
        auto v = testsupport::run({"openssl", "verify", "-CAfile", dir.file("root.pem"), "-untrusted", dir.file("inter.pem"),
                                   dir.file("leaf.pem")});
        EXPECT_EQ(v.status, 0) << v.out;
        TlsCert leaf(fetched["certs"][0].get<std::string>().c_str(), nullptr);
        std::list<std::string> san = leaf.getSan();
        for (const auto& name : names)
            EXPECT_NE(std::find(san.begin(), san.end(), name), san.end()) << name;
    }
};

TEST_F(CertwrightPebbleRoad, Http01ValidatedByPebble)
{
    Responder responder(static_cast<uint16_t>(std::stoi(cwtest::stateOf("PEBBLE_HTTP_PORT"))));
    newAccount(cwtest::stateOf("PEBBLE_DIRECTORY"));
    const std::vector<std::string> names{"www.road.test", "mail.road.test"};
    auto placed = runCommand("requestCertificate", request(json{{"domains", names}}));
    ASSERT_EQ(placed.doc["success"], true) << placed.out;
    ASSERT_EQ(placed.doc["order"]["status"], "validationsLoaded") << placed.out;
    json validations = json::object();
    for (const auto& v : placed.doc["validations"]) {
        for (const auto& c : v["challenges"])
            if (c["method"] == "file")
                responder.publish(c["path"], c["contents"]);
        validations[v["domain"].get<std::string>()] = "file";
    }
    ASSERT_EQ(validations.size(), 2u);

    auto answered = runCommand("checkValidation", request(json{{"order", placed.doc["order"]}, {"validations", validations}}));
    ASSERT_EQ(answered.doc["order"]["status"], "check") << answered.out;
    json done = pollUntilDone(answered.doc["order"], cwtest::csrFor(names));
    ASSERT_EQ(done["success"], true) << done.dump();
    EXPECT_EQ(done["order"]["status"], "finalized");
    EXPECT_EQ(done["final"], true);
    EXPECT_GE(responder.served(), 2) << "pebble fetched the files";
    fetchAndVerify(done["order"], cwtest::stateOf("PEBBLE_MANAGEMENT"), names);
}

TEST_F(CertwrightPebbleRoad, Dns01WithEveryChallengeTaken)
{
    newAccount(cwtest::stateOf("PEBBLE_VALID_DIRECTORY"));
    const std::vector<std::string> names{"dns.road.test", "*.wild.road.test"};
    auto placed = runCommand("requestCertificate", request(json{{"domains", names}}));
    ASSERT_EQ(placed.doc["success"], true) << placed.out;
    json validations = json::object();
    for (const auto& v : placed.doc["validations"]) {
        bool hasDns = false;
        for (const auto& c : v["challenges"])
            if (c["method"] == "dns") {
                hasDns = true;
                EXPECT_EQ(c["record"], "_acme-challenge.");
                EXPECT_EQ(c["contents"].get<std::string>().size(), 43u);
            }
        EXPECT_TRUE(hasDns);
        validations[v["domain"].get<std::string>()] = "dns";
    }
    auto answered = runCommand("checkValidation", request(json{{"order", placed.doc["order"]}, {"validations", validations}}));
    ASSERT_EQ(answered.doc["success"], true) << answered.out;
    json done = pollUntilDone(answered.doc["order"], cwtest::csrFor(names));
    ASSERT_EQ(done["order"]["status"], "finalized") << done.dump();
    fetchAndVerify(done["order"], cwtest::stateOf("PEBBLE_VALID_MANAGEMENT"), names);
}

// A renewal with a name added: the order comes with the earlier name's
// authorization valid already beside a pending one for the new name, and
// an answer to the valid one's challenge would be refused.
TEST_F(CertwrightPebbleRoad, AnOrderBesideAValidAuthorizationAnswersOnlyThePendingOnes)
{
    newAccount(cwtest::stateOf("PEBBLE_VALID_DIRECTORY"));
    for (const std::vector<std::string>& names :
         {std::vector<std::string>{"again.road.test"}, std::vector<std::string>{"again.road.test", "new.road.test"}}) {
        SCOPED_TRACE(names.size());
        auto placed = runCommand("requestCertificate", request(json{{"domains", names}}));
        ASSERT_EQ(placed.doc["success"], true) << placed.out;
        json validations = json::object();
        for (const auto& v : placed.doc["validations"])
            validations[v["domain"].get<std::string>()] = "file";
        auto answered = runCommand("checkValidation", request(json{{"order", placed.doc["order"]},
                                                                 {"validations", validations},
                                                                 {"csr", cwtest::csrFor(names)}}));
        ASSERT_EQ(answered.doc["success"], true) << answered.out;
        // With every authorization valid the order is finalized at once.
        json done = answered.doc["order"]["status"] == "check"
                        ? pollUntilDone(answered.doc["order"], cwtest::csrFor(names))
                        : answered.doc;
        ASSERT_EQ(done["order"]["status"], "finalized") << done.dump();
        fetchAndVerify(done["order"], cwtest::stateOf("PEBBLE_VALID_MANAGEMENT"), names);
    }
}

// The panel ends a run after its own limit and sends a budget below it: a
// slow authority makes the program end itself within that budget with a
// document that says so and is not final, instead of being killed with no
// answer at all; an authority slow but in time still gets the order out.
TEST_F(CertwrightPebbleRoad, ASlowAuthorityEndsTheRunWithinItsBudget)
{
    // https://host:port/path of pebble's directory, reached through the relay.
    const std::string pebble = cwtest::stateOf("PEBBLE_VALID_DIRECTORY");
    const std::string rest = pebble.substr(std::string("https://").size());
    const std::string hostPort = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(rest.find('/'));
    const std::string host = hostPort.substr(0, hostPort.rfind(':'));
    const auto port = static_cast<uint16_t>(std::stoi(hostPort.substr(hostPort.rfind(':') + 1)));
    ASSERT_EQ(host, "127.0.0.1") << pebble;
    SlowRelay relay(host, port);
    const std::string slowDirectory = "https://" + relay.hostPort() + path;
    newAccount(slowDirectory);
    const std::vector<std::string> names{"slow.road.test"};

    struct Case {
        const char* what;
        std::chrono::milliseconds hold;
        int budget;
        bool ordered;
    };
    for (const Case& c : {Case{"slower than the budget", std::chrono::milliseconds(4000), 2, false},
                          Case{"slow, but within it", std::chrono::milliseconds(200), 20, true}}) {
        SCOPED_TRACE(c.what);
        relay.setHold(c.hold);
        json req = request(json{{"domains", names}});
        req["configuration"]["timeBudget"] = c.budget;
        const auto started = std::chrono::steady_clock::now();
        auto r = runCommand("requestCertificate", req);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.ordered) {
            EXPECT_EQ(r.doc["success"], true) << r.out;
            EXPECT_EQ(r.doc["order"]["status"], "validationsLoaded") << r.out;
            continue;
        }
        EXPECT_LT(took, std::chrono::seconds(c.budget + 2));
        EXPECT_EQ(r.doc["success"], false) << r.out;
        EXPECT_EQ(r.doc["final"], false) << r.out;
        EXPECT_EQ(r.doc["detail"], "The run's time budget of 2 s ran out while waiting for '" + slowDirectory + "'")
            << r.out;
        EXPECT_LE(r.doc["duration"].get<int>(), c.budget + 1);
    }
}

} // namespace
