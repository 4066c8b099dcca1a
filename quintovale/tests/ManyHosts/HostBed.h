#pragma once
// Several hosts of a test on one switched network, made of network
// namespaces: a namespace of the bed's own holds a bridge, and each host is a
// namespace with one veth pair into it, one address on the bridge's subnet
// and its loopback. Both ends of every pair are made inside the namespaces,
// so the test's own namespace (the machine's interfaces and routes) never
// sees any of it.
//
// Each host has a mount namespace of its own as well, held by a small
// process that `ip netns exec` started (so that it has the host's own /sys,
// and what a program lists as its interfaces is the host's): there /etc is
// an overlay of the machine's whose changes land in the bed's directory.
// The users and groups a host's agent or the test makes there (useradd's
// passwd, group, shadow, subuid, subgid) are that host's alone, and a test
// killed half-way leaves nothing in the machine's files. Every program of a
// host runs in both of its namespaces (in()), as does a thread of the test
// process that makes the host's sockets or starts its daemons (inside()).
//
// Everything is removed by the destructor: deleting a namespace ends its
// end of the veth pair with it, and the bridge goes with the bed's
// namespace; the holder of a host's mounts ends when its standard input
// closes, also when the test process is killed. A process still inside
// keeps a namespace alive, unreachable, so the caller ends the hosts'
// programs first. A test killed half-way runs no destructor: a reaper
// process that the bed starts beside it sees its standard input close then,
// ends every process left in the bed's namespaces (the hosts' panels,
// agents and daemons) and deletes the namespaces. Making namespaces needs
// root: where the machine refuses them the constructor throws with the
// reason, for the test to skip.

#include "TestSupport.h"
#include "TestUser.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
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
            startReaper();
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
        Host& made = _hosts.emplace(host, std::move(h)).first->second;
        holdMounts(host, made);
        return made.address;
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

    // The command line that runs args on the host. Its working directory
    // is the host's /: paths are given whole.
    std::vector<std::string> in(const std::string& host, std::vector<std::string> args) const
    {
        const Host& h = at(host);
        args.insert(args.begin(), {"nsenter", "--mount=/proc/" + std::to_string(h.holder) + "/ns/mnt",
            "--net=/run/netns/" + h.ns, "--"});
        return args;
    }

    // Runs fn on a thread of this process that entered the host's network
    // and mounts; what fn throws comes back here.
    void inside(const std::string& host, const std::function<void()>& fn) const
    {
        const Host& h = at(host);
        std::exception_ptr failure;
        std::thread t([&] {
            try {
                const int net = ::open(("/run/netns/" + h.ns).c_str(), O_RDONLY | O_CLOEXEC);
                const int mnt = ::open(("/proc/" + std::to_string(h.holder) + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
                // A thread shares its file system context with the process;
                // only its own may move to another mount namespace.
                const bool entered = net >= 0 && mnt >= 0 && ::unshare(CLONE_FS) == 0 &&
                                     ::setns(mnt, CLONE_NEWNS) == 0 && ::setns(net, CLONE_NEWNET) == 0;
                const int err = errno;
                for (int fd : {net, mnt})
                    if (fd >= 0)
                        ::close(fd);
                if (!entered)
                    throw std::runtime_error("cannot enter host " + host + ": " + std::strerror(err));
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
    struct Host {
        std::string ns, address, port;
        // The process that holds the host's mount namespace, and the end
        // of its standard input whose closing ends it.
        pid_t holder = -1;
        int holderInput = -1;
    };

    // Starts the host's mount namespace: /etc an overlay whose upper layer
    // is the host's directory of the bed.
    void holdMounts(const std::string& host, Host& h)
    {
        const std::string dir = _dir / host;
        writePrivateIdRange(dir + "/etc");
        std::filesystem::create_directories(dir + "/work");
        const std::string script = "mount -t overlay qvhostetc -o lowerdir=/etc,upperdir=" + dir + "/etc,workdir=" +
                                   dir + "/work /etc && echo ready && exec cat >/dev/null";
        int output = -1;
        h.holder = startFed({"ip", "netns", "exec", h.ns, "/bin/sh", "-c", script}, h.holderInput, &output);
        std::string said;
        char c;
        while (said.size() < 4096 && ::read(output, &c, 1) == 1 && c != '\n')
            said += c;
        ::close(output);
        if (said != "ready")
            throw std::runtime_error("the mounts of host " + host + ": " + said);
    }

    // The reaper waits in the test's own namespaces for the end of its
    // standard input, then ends every process in a namespace of this bed
    // (its tag begins every name; a supervisor that forks meanwhile is met
    // on a later pass) and deletes the namespaces. After a normal end it
    // finds none.
    void startReaper()
    {
        const std::string list = "ip netns list | sed -n 's/^\\(" + _tag + "-[^ ]*\\).*/\\1/p'";
        const std::string script = "cat >/dev/null; i=0; while [ $i -lt 50 ]; do left=; for ns in $(" + list +
                                   "); do for p in $(ip netns pids $ns); do kill -9 $p 2>/dev/null && left=1; done; "
                                   "done; [ -z \"$left\" ] && break; i=$((i+1)); sleep 0.1; done; for ns in $(" +
                                   list + "); do ip netns delete $ns; done";
        _reaper = startFed({"/bin/sh", "-c", script}, _reaperInput, nullptr);
    }

    // Starts args with a pipe on its standard input (its writing end in
    // input) and, when output is given, one on its standard output and
    // error (the reading end there).
    static pid_t startFed(std::vector<std::string> args, int& input, int* output)
    {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2] = {-1, -1};
        if (pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (output && pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            throw std::runtime_error("pipe failed");
        }
        // The child of a threaded process only moves descriptors and execs.
        const pid_t pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || (output && (dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)))
                _exit(127);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        ::close(in[0]);
        if (output)
            ::close(out[1]);
        if (pid < 0) {
            ::close(in[1]);
            if (output)
                ::close(out[0]);
            throw std::runtime_error("fork failed");
        }
        input = in[1];
        if (output)
            *output = out[0];
        return pid;
    }

    static void endHolder(Host& h)
    {
        if (h.holderInput >= 0)
            ::close(h.holderInput);
        h.holderInput = -1;
        if (h.holder > 0)
            while (::waitpid(h.holder, nullptr, 0) < 0 && errno == EINTR) {
            }
        h.holder = -1;
    }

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

    // Ends what still runs in the bed's namespaces, as the reaper does after
    // a test killed half-way: a process the caller never knew of (an sshd
    // session whose client went with its host) would otherwise outlive the
    // bed with the host's uid, which a later test's user may be given.
    void endLeftovers()
    {
        testsupport::waitUntil(
            [&] {
                bool left = false;
                for (const auto& ns : _made) {
                    std::istringstream pids(testsupport::run({"ip", "netns", "pids", ns}).out);
                    for (pid_t pid = 0; pids >> pid;)
                        left = ::kill(pid, SIGKILL) == 0 || left;
                }
                return !left;
            },
            5, std::chrono::milliseconds(50));
    }

    void removeAll()
    {
        for (auto& [name, h] : _hosts)
            endHolder(h);
        endLeftovers();
        // The hosts first: their veths leave the bridge as they go.
        for (auto it = _made.rbegin(); it != _made.rend(); ++it)
            testsupport::run({"ip", "netns", "delete", *it});
        _made.clear();
        _hosts.clear();
        if (_reaperInput >= 0)
            ::close(_reaperInput);
        _reaperInput = -1;
        if (_reaper > 0)
            while (::waitpid(_reaper, nullptr, 0) < 0 && errno == EINTR) {
            }
        _reaper = -1;
    }

    std::string _tag, _switch;
    // The hosts' own layers of /etc.
    testsupport::TempDir _dir{"qvbed"};
    std::map<std::string, Host> _hosts;
    std::vector<std::string> _made;
    pid_t _reaper = -1;
    int _reaperInput = -1;
};

} // namespace manyhosts
