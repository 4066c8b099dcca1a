// Older agents connect and wait for the accepting side to start the TLS
// handshake; current ones start it themselves and send at once.

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/TlsContext.h"
#include "TlsTestUtil.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qvcplegacy_test {

using namespace qvcptest;
using nlohmann::json;

namespace {

// The agent's end of a socket pair: sends its first packet right away, which
// over TLS goes out as soon as the handshake allows.
std::unique_ptr<Socket> agentEnd(EventLoop& loop, int fd, TlsContext& tls, const std::string& cmd)
{
    auto s = std::make_unique<Socket>(loop, fd, &tls);
    s->setReadCb([](const unsigned char*, size_t length, bool) { return length; });
    s->wantRead(true);
    ChunkQueue q;
    QvcpPacket(cmd, json::object()).serialize(q);
    s->send(q);
    return s;
}

} // namespace

TEST(QvcpLegacy, SilentPeerGetsTheHandshakeFromThisSideAndTalkingPeerDoesNot)
{
    tlstest::TempDir dir;
    tlstest::Pki pki(dir, "legacyca");
    const std::string leaf = pki.issue("panel.example");
    TlsContext panelTls(TlsContext::SERVER);
    panelTls.cert(leaf + ".pem");
    panelTls.key(leaf + ".key");
    // An older agent plays the TLS server once connected.
    TlsContext oldAgentTls(TlsContext::SERVER);
    oldAgentTls.cert(leaf + ".pem");
    oldAgentTls.key(leaf + ".key");
    TlsContext newAgentTls(TlsContext::CLIENT);
    const std::string der = tlstest::readFile(pki.derPath());
    newAgentTls.ca(reinterpret_cast<const unsigned char*>(der.data()), der.size());

    qvtest::CaptureLog log;
    EventLoop loop;
    Socket::init(loop);
    QvcpConnection::init(loop);
    ConnectionManager manager(&loop);
    std::vector<std::string> received;
    auto panelEnd = [&](int fd) {
        auto* c = new QvcpConnection(&manager, Socket(loop, fd, &panelTls));
        manager.registerConnection(c);
        c->setRequestCompleteCb([&, c](QvcpRequest& r) {
            received.push_back(r.getCmd());
            c->finish(r);
        });
        return c;
    };
    int talking[2], silent[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, talking), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, silent), 0);

    // The talking one first: its timer is due no later than the silent one's.
    const time_t start = time(nullptr);
    panelEnd(talking[0])->enableLegacyCompat();
    panelEnd(silent[0])->enableLegacyCompat();
    auto current = agentEnd(loop, talking[1], newAgentTls, "agent.current");
    auto older = agentEnd(loop, silent[1], oldAgentTls, "agent.older");

    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], "agent.current");
    EXPECT_FALSE(log.contains("Enabling legacy mode"));

    ASSERT_TRUE(qvtest::runUntil(loop, [&] { return received.size() == 2; }, QvcpConnection::legacyDelay + 3.0));
    EXPECT_EQ(received[1], "agent.older");
    EXPECT_GE(time(nullptr) - start, QvcpConnection::legacyDelay - 1);
    EXPECT_EQ(log.count("Enabling legacy mode for older QVCP client!"), 1u);
    for (const auto& l : log.lines()) {
        if (l.text == "Enabling legacy mode for older QVCP client!") {
            EXPECT_EQ(l.level, Log::DEBUG);
        }
    }
    older.reset();
    current.reset();
}

} // namespace qvcplegacy_test
