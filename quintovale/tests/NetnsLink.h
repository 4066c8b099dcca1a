#pragma once
// Two hosts of a test as two network namespaces joined by one veth pair: the
// panel's side and a managed server's side, each with one address on that
// link and its own loopback, and nothing else. Programs are started in a
// namespace through nsenter; sockets of the test process itself are made in
// one on a thread that entered it (a socket stays in the namespace it was
// made in). Making namespaces needs root: where the machine refuses them the
// constructor throws with the reason, for the test to skip.

#include "TestSupport.h"

#include <exception>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace netnstest {

class NetnsLink {
public:
    // Link-local addresses: they can belong to nothing outside this link.
    static constexpr const char* panelAddress = "169.254.43.1";
    static constexpr const char* agentAddress = "169.254.43.2";

    NetnsLink()
    {
        const std::string tag = "qvtest" + std::to_string(getpid()) + "-" + std::to_string(++counter());
        _panel = tag + "-panel";
        _agent = tag + "-agent";
        try {
            ip({"netns", "add", _panel});
            _made.push_back(_panel);
            ip({"netns", "add", _agent});
            _made.push_back(_agent);
            // Both ends are made inside the namespaces: the test's own
            // namespace never sees the link.
            ip({"-n", _panel, "link", "add", "qvpanel", "type", "veth", "peer", "name", "qvagent", "netns", _agent});
            ip({"-n", _panel, "addr", "add", std::string(panelAddress) + "/30", "dev", "qvpanel"});
            ip({"-n", _agent, "addr", "add", std::string(agentAddress) + "/30", "dev", "qvagent"});
            for (const auto& [ns, dev] : {std::pair{_panel, "qvpanel"}, std::pair{_agent, "qvagent"}}) {
                ip({"-n", ns, "link", "set", "lo", "up"});
                ip({"-n", ns, "link", "set", dev, "up"});
            }
        } catch (...) {
            removeAll();
            throw;
        }
    }
    ~NetnsLink() { removeAll(); }
    NetnsLink(const NetnsLink&) = delete;
    NetnsLink& operator=(const NetnsLink&) = delete;

    const std::string& panelNs() const { return _panel; }
    const std::string& agentNs() const { return _agent; }

    // The command line that runs args inside the namespace.
    static std::vector<std::string> in(const std::string& ns, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"nsenter", "--net=/run/netns/" + ns});
        return args;
    }

    // Runs fn on a thread of this process that has entered the namespace;
    // what fn throws comes back here.
    static void inside(const std::string& ns, const std::function<void()>& fn)
    {
        std::exception_ptr failure;
        std::thread t([&] {
            try {
                int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
                    if (fd >= 0)
                        ::close(fd);
                    throw std::runtime_error("cannot enter network namespace " + ns);
                }
                ::close(fd);
                fn();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        t.join();
        if (failure)
            std::rethrow_exception(failure);
    }

private:
    static int& counter()
    {
        static int n = 0;
        return n;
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
        // Deleting a namespace ends its link with it; a process still inside
        // keeps it alive until it ends, unreachable from outside.
        for (const auto& ns : _made)
            testsupport::run({"ip", "netns", "delete", ns});
        _made.clear();
    }

    std::string _panel, _agent;
    std::vector<std::string> _made;
};

} // namespace netnstest
