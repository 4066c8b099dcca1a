#pragma once
// A mail server on another host, as a reseller may name one for a test
// mail: Postfix's smtp-sink in a network namespace of its own, on
// 192.0.2.2 (TEST-NET-1: neither loopback, link-local nor an address of the
// panel's host). The panel's side is the other namespace of the link, with
// 192.0.2.1. A request sent with `exchangeFrom` is served by a thread that
// entered the panel's side, so that the transfer's socket and the panel's
// look at its own addresses are made there; its HTTP connection is made
// first, in the test's own namespace, where the server listens. Making
// namespaces needs root: the constructor throws with the reason where the
// machine refuses them, for the test to skip.

#include "HttpExchange.h"
#include "NetnsLink.h"
#include "RealService.h"

#include <arpa/inet.h>
#include <string>

namespace outsidesmtp {

class OutsideSmtp {
public:
    static constexpr const char* panelAddress = "192.0.2.1";
    static constexpr const char* sinkAddress = "192.0.2.2";
    // The sink listens on `port` (its dump directory under svc is named by
    // it) and refuses the SMTP commands named in `refuse` (as "RCPT").
    OutsideSmtp(RealService& svc, int port, const std::string& refuse = "") : _port(port)
    {
        for (const auto& [ns, dev, address] : {std::tuple{_link.panelNs(), "qvpanel", panelAddress},
                                               std::tuple{_link.agentNs(), "qvagent", sinkAddress}}) {
            auto r = testsupport::run({"ip", "-n", ns, "addr", "add", std::string(address) + "/30", "dev", dev});
            if (r.status != 0)
                throw std::runtime_error("ip addr add: " + r.out);
        }
        const std::string panel = _link.panelNs();
        svc.startSmtpSinkOn({"/usr/bin/nsenter", "--net=/run/netns/" + _link.agentNs()}, sinkAddress, port, refuse,
                            [panel, port] { return reachable(panel, port); }, &_dir);
    }

    int port() const { return _port; }
    // Where the sink writes each mail it took, one file each.
    const std::string& dumpDir() const { return _dir; }

    // The request, answered while the server's loop turns on a thread in
    // the panel's namespace.
    httptest::JsonReply exchangeFrom(httptest::Server& server, const std::string& request, double seconds = 20.0)
    {
        httptest::Client c(server);
        httptest::JsonReply out;
        netnstest::NetnsLink::inside(_link.panelNs(), [&] {
            EXPECT_TRUE(c.send(request));
            out = httptest::jsonReplyOf(c.next(false, seconds));
        });
        return out;
    }

private:
    static bool reachable(const std::string& ns, int port)
    {
        bool up = false;
        netnstest::NetnsLink::inside(ns, [&] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, sinkAddress, &a.sin_addr);
            up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        });
        return up;
    }

    netnstest::NetnsLink _link;
    int _port;
    std::string _dir;
};

} // namespace outsidesmtp
