#pragma once
// The program as its users run it: started as root with a configuration and
// state in a temporary directory and free loopback ports, the service user
// "nobody", stopped again with its own stop command. Tests of the running
// service derive from ServiceTest.

#include "TestSupport.h"
#include "TestUser.h"

#include "libtessel/Socket/SharedMemory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace servicetest {

using testsupport::readFile;
using testsupport::run;

using Clock = std::chrono::steady_clock;

using testsupport::freePort;

inline bool alive(int pid)
{
    return pid > 0 && ::kill(pid, 0) == 0;
}

// Processes whose parent is ppid and whose title names the child.
inline std::vector<int> childrenNamed(int ppid, const std::string& name)
{
    std::vector<int> out;
    DIR* d = opendir("/proc");
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        int parent = 0;
        rest >> state >> parent;
        if (parent != ppid)
            continue;
        if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find("[" + name + "]") != std::string::npos)
            out.push_back(pid);
    }
    closedir(d);
    return out;
}

// Where every thread of the service's processes below the supervisor
// waits, for the message of a failure in which the service stopped
// answering; empty without a debugger on the machine.
inline std::string threadStacks(int supervisor)
{
    if (::access("/usr/bin/gdb", X_OK) != 0)
        return "";
    std::string out;
    for (const char* name : {"server", "client"})
        for (int pid : childrenNamed(supervisor, name))
            out += "--- " + std::string(name) + " " + std::to_string(pid) + "\n" +
                   run({"timeout", "60", "/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex",
                       "thread apply all bt"})
                       .out;
    return out;
}

// The listening sockets that process `pid` holds open, one line each in
// the kernel's words ("tcp 0100007F:1F90", "unix @qvclient-internal-1"):
// read from the process's own network namespace, so that it works for a
// process on another host of a bed as well.
inline std::vector<std::string> listenersHeldBy(int pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::map<std::string, std::string> listening; // socket inode -> name
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(readFile(proc + "/net/" + table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            if (state == "0A")
                listening[inode] = std::string(table) + " " + local;
        }
    }
    {
        std::istringstream lines(readFile(proc + "/net/unix"));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream f(line);
            std::string num, refs, protocol, flags, type, st, inode, path;
            f >> num >> refs >> protocol >> flags >> type >> st >> inode >> path;
            // __SO_ACCEPTCON: a socket that listen() was called on.
            if (flags == "00010000")
                listening[inode] = "unix " + path;
        }
    }
    std::vector<std::string> out;
    DIR* d = opendir((proc + "/fd").c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        char target[256];
        const ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
        if (n <= 0)
            continue;
        const std::string link(target, static_cast<size_t>(n));
        if (link.rfind("socket:[", 0) != 0)
            continue;
        auto it = listening.find(link.substr(8, link.size() - 9));
        if (it != listening.end())
            out.push_back(it->second);
    }
    closedir(d);
    return out;
}

template <typename F>
bool waitFor(F cond, double seconds = testsupport::kWaitSeconds)
{
    return testsupport::waitUntil(cond, seconds);
}

// A state directory as an installation has it: the service user "nobody"
// owns the database directory, the run directory holds pid file and sockets.
inline void prepareStateDir(const std::string& dir)
{
    chmod(dir.c_str(), 0755);
    std::string db = dir + "/db";
    mkdir(db.c_str(), 0750);
    passwd* pw = getpwnam("nobody");
    group* gr = getgrnam("nogroup");
    if (!pw || !gr || chown(db.c_str(), pw->pw_uid, gr->gr_gid) != 0)
        throw std::runtime_error("cannot give " + db + " to nobody:nogroup");
    mkdir((dir + "/run").c_str(), 0755);
}

// The configuration of a service whose state is in dir, on the given
// loopback ports, without a control-protocol listener.
inline std::string serviceConfig(const std::string& dir, int httpPort, int httpsPort)
{
    std::ostringstream c;
    c << "base_path = " << dir << "\n"
      << "pid_file = " << dir << "/run/quintovale.pid\n"
      << "log_file = " << dir << "/quintovale.log\n"
      << "log_level = debug\n"
      << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
      << "user = nobody\n"
      << "group = nogroup\n"
      << "db_driver = sqlite\n"
      << "db_name = " << dir << "/db/panel.db\n"
      << "db_options = create\n"
      << "http_socket = 127.0.0.1:" << httpPort << "\n"
      << "http_ssl_socket = 127.0.0.1:" << httpsPort << "\n"
      << "http_access_log = access.log\n"
      << "http_ssl_certificate = sslcert.pem\n"
      << "screenshot_cache_path = shots\n"
      << "http_htdocs_path = htdocs\n"
      << "qvcp_socket =\n"
      << "qvcp_local = socket:" << dir << "/run/quintovale.sock\n"
      // The tests grant rights with SQL of their own, which the service's
      // kept rights cannot see: it reads them anew at every request.
      << "rights_cache_seconds = 0\n";
    return c.str();
}

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "the program refuses to run as another user";
        passwd* pw = getpwnam("nobody");
        group* gr = getgrnam("nogroup");
        ASSERT_TRUE(pw && gr);
        nobodyUid = pw->pw_uid;
        nogroupGid = gr->gr_gid;
        ASSERT_NO_THROW(prepareStateDir(tmp.path()));
        httpPort = freePort();
        httpsPort = freePort();
        // The agent runs the real scripts (the build's copy) unless a test
        // chose the journal: whatever they write goes below a root of the
        // test's own, never into this host's /etc. A test that starts
        // daemons there points it at their root instead.
        const std::string root = tmp / "root";
        ::mkdir(root.c_str(), 0755);
        setenv("QV_LUA_ROOT", root.c_str(), 1);
    }

    void TearDown() override
    {
        // Never leave a service behind, whatever failed.
        int pid = pidFromFile();
        if (alive(pid))
            ::kill(pid, SIGTERM);
        waitFor([pid] { return !alive(pid); }, 15);
        // The agent runs the real scripts unless a test chose the journal:
        // the users it made for contracts live in the state directory.
        removeUsersHomedUnder(tmp.path());
        unsetenv("QV_LUA_ROOT");
    }

    std::string config(const std::string& extra = "") const
    {
        return serviceConfig(tmp.path(), httpPort, httpsPort) + extra;
    }

    std::string writeConfig(const std::string& extra = "")
    {
        std::string path = tmp / "quintovale.conf";
        std::ofstream(path) << config(extra);
        return path;
    }

    // The main script alone in tmp/lua, in journal mode, for the agent
    // this test starts: its calls are recorded in the file answered, not
    // carried out on this host.
    std::string journalScripts(const std::string& mainScript)
    {
        mkdir((tmp / "lua").c_str(), 0755);
        std::ifstream src(mainScript, std::ios::binary);
        std::ofstream(tmp / "lua/quintovale.lua", std::ios::binary) << src.rdbuf();
        setenv("QV_LUA_PATH", (tmp / "lua").c_str(), 1);
        const std::string journal = tmp / "lua/quintovale.journal";
        setenv("QV_LUA_JOURNAL", journal.c_str(), 1);
        // The journal carries nothing out, and answers with the host's
        // own paths unless the test names a root after this.
        unsetenv("QV_LUA_ROOT");
        return journal;
    }

    testsupport::RunResult qv(std::vector<std::string> args)
    {
        args.insert(args.begin(), QUINTOVALE_BIN);
        return run(args);
    }

    int pidFromFile() const { return atoi(readFile(tmp / "run/quintovale.pid").c_str()); }

    bool segmentExists() const
    {
        key_t key = SharedMemory::keyOf(tmp / "run", 4660);
        return shmget(key, 0, 0) >= 0;
    }

    // One GET over HTTPS (certificate not checked: it is self-signed); the
    // status, or the error text. Retries connecting for a while, so that a
    // server process being respawned gets its chance.
    std::string httpsGet(const std::string& path)
    {
        std::string script =
            "import ssl,sys,time,http.client\n"
            "end=time.time()+" + std::to_string(static_cast<int>(testsupport::kWaitSeconds)) + "\n"
            "while True:\n"
            "  try:\n"
            "    c=http.client.HTTPSConnection('127.0.0.1'," + std::to_string(httpsPort) +
            ",context=ssl._create_unverified_context(),timeout=60)\n"
            "    c.request('GET',sys.argv[1]); r=c.getresponse(); r.read(); print(r.status); break\n"
            "  except (ConnectionError, OSError) as e:\n"
            "    if time.time()>end: print('error', e); break\n"
            "    time.sleep(0.05)\n";
        auto r = run({"python3", "-c", script, path});
        while (!r.out.empty() && r.out.back() == '\n')
            r.out.pop_back();
        return r.out;
    }

    testsupport::TempDir tmp{"qvservice"};
    uid_t nobodyUid = 0;
    gid_t nogroupGid = 0;
    int httpPort = 0;
    int httpsPort = 0;
};

// Bounds on a process's peak memory hold for normal builds only:
// AddressSanitizer keeps freed memory in quarantine and adds shadow memory
// to every allocation, so a sanitized process's resident size says little
// about what the code holds.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kMemoryBoundsHold = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kMemoryBoundsHold = false;
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif

} // namespace servicetest
