#pragma once
// Several hosts of a test on one switched network, made of network
// namespaces: a namespace of the bed's own holds a bridge, and each host is a
// namespace with one veth pair into it, one address on the bridge's subnet
// and its loopback. Both ends of every pair are made inside the namespaces,
// so the test's own namespace (the machine's interfaces and routes) never
// sees any of it. A program runs on a host through `ip netns exec`, which
// gives it a mount namespace of its own as well (with the host's own /sys,
// so that what it lists as its interfaces is the host's); the sockets of the
// test process itself are made on a host by a thread that entered it.
//
// Everything is removed by the destructor: deleting a namespace ends its
// end of the veth pair with it, and the bridge goes with the bed's
// namespace. A process still inside keeps a namespace alive, unreachable, so
// the caller ends the hosts' programs first. Making namespaces needs root:
// where the machine refuses them the constructor throws with the reason, for
// the test to skip.

#include "NetnsLink.h"
#include "TestSupport.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace manyhosts {

class HostBed {
public:
    // Link-local: nothing outside the bed can own these addresses.
    static constexpr const char* subnet = "169.254.44.";
    static constexpr const char* device = "eth0";

    HostBed() : _tag("qvmh" + std::to_string(getpid()) + "-" + std::to_string(++counter()))
    {
        _switch = _tag + "-sw";
        try {
            makeNamespace(_switch);
            ip({"-n", _switch, "link", "add", "qvbr", "type", "bridge"});
            ip({"-n", _switch, "link", "set", "qvbr", "up"});
            ip({"-n", _switch, "link", "set", "lo", "up"});
        } catch (...) {
            removeAll();
            throw;
        }
    }
    ~HostBed() { removeAll(); }
    HostBed(const HostBed&) = delete;
    HostBed& operator=(const HostBed&) = delete;

    // A new host on the bridge; its address.
    const std::string& add(const std::string& host)
    {
        if (_hosts.count(host))
            throw std::logic_error("host " + host + " is already on the bed");
        const int n = static_cast<int>(_hosts.size()) + 10;
        Host h{_tag + "-" + host, std::string(subnet) + std::to_string(n), "p" + std::to_string(n)};
        makeNamespace(h.ns);
        ip({"-n", _switch, "link", "add", h.port, "type", "veth", "peer", "name", device, "netns", h.ns});
        ip({"-n", _switch, "link", "set", h.port, "master", "qvbr"});
        ip({"-n", _switch, "link", "set", h.port, "up"});
        ip({"-n", h.ns, "addr", "add", h.address + "/24", "dev", device});
        ip({"-n", h.ns, "link", "set", "lo", "up"});
        ip({"-n", h.ns, "link", "set", device, "up"});
        return _hosts.emplace(host, std::move(h)).first->second.address;
    }

    const std::string& address(const std::string& host) const { return at(host).address; }
    const std::string& ns(const std::string& host) const { return at(host).ns; }

    // The host is cut off by a firewall of its own network (nftables in its
    // namespace): every packet in or out that is not its loopback's is
    // dropped without an answer, so its connections see nothing until they
    // time out; mended, the table goes and the connections go on.
    void cut(const std::string& host)
    {
        // One nft run is one transaction: loopback is never dropped.
        nft(host, "add table inet qvcut; "
                  "add chain inet qvcut in { type filter hook input priority 0; policy drop; }; "
                  "add rule inet qvcut in iif \"lo\" accept; "
                  "add chain inet qvcut out { type filter hook output priority 0; policy drop; }; "
                  "add rule inet qvcut out oif \"lo\" accept");
    }
    void mend(const std::string& host) { nft(host, "delete table inet qvcut"); }

    // The command line that runs args on the host.
    std::vector<std::string> in(const std::string& host, std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"ip", "netns", "exec", at(host).ns});
        return args;
    }

    // Runs fn on a thread of this process that entered the host's network;
    // what fn throws comes back here.
    void inside(const std::string& host, const std::function<void()>& fn) const
    {
        netnstest::NetnsLink::inside(at(host).ns, fn);
    }

private:
    struct Host {
        std::string ns, address, port;
    };

    const Host& at(const std::string& host) const
    {
        auto it = _hosts.find(host);
        if (it == _hosts.end())
            throw std::logic_error("no host " + host + " on the bed");
        return it->second;
    }

    static int& counter()
    {
        static int n = 0;
        return n;
    }

    void makeNamespace(const std::string& name)
    {
        ip({"netns", "add", name});
        _made.push_back(name);
    }

    void nft(const std::string& host, const std::string& commands) const
    {
        auto r = testsupport::run({"ip", "netns", "exec", at(host).ns, "nft", commands});
        if (r.status != 0)
            throw std::runtime_error("nft on " + host + ": " + r.out);
    }

    static void ip(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        auto r = testsupport::run(args);
        if (r.status != 0) {
            std::string line;
            for (const auto& a : args)
                line += (line.empty() ? "" : " ") + a;
            throw std::runtime_error(line + ": " + r.out);
        }
    }

    void removeAll()
    {
        // The hosts first: their veths leave the bridge as they go.
        for (auto it = _made.rbegin(); it != _made.rend(); ++it)
            testsupport::run({"ip", "netns", "delete", *it});
        _made.clear();
        _hosts.clear();
    }

    std::string _tag, _switch;
    std::map<std::string, Host> _hosts;
    std::vector<std::string> _made;
};

} // namespace manyhosts
