#include "server/Objects/Web/SiteRenderer.h"

#include "libtessel/Socket/EventLoop.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace SiteRenderer {

const char* const kProgram = "/usr/lib/chromium/chromium";

namespace {

constexpr char kPngSignature[] = "\x89PNG\r\n\x1a\n";
// Nothing listens at a name that does not resolve: requests the browser
// would send through this proxy fail at once.
constexpr char kDeadProxy[] = "http://proxy.invalid:1";

bool plainHostName(const std::string& host)
{
    if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.')
        return false;
    size_t label = 0;
    char before = '.';
    for (char c : host) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (c == '.') {
            if (label == 0 || before == '-')
                return false;
            label = 0;
        } else if (alnum || c == '_' || (c == '-' && label > 0)) {
            if (++label > 63)
                return false;
        } else {
            return false;
        }
        before = c;
    }
    return before != '-';
}

bool plainLanguage(const std::string& lang)
{
    if (lang.size() < 2 || lang.size() > 12)
        return false;
    for (char c : lang)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
            return false;
    return true;
}

// The resolver's form of the web server: an IPv6 address in brackets.
std::string endpoint(const Target& target)
{
    const bool v6 = target.address.find(':') != std::string::npos;
    return (v6 ? "[" + target.address + "]" : target.address) + ":" + std::to_string(target.port);
}

struct Identity {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The panel as root gives the browser to "nobody"; any other user runs it
// as itself.
Identity rendererIdentity()
{
    Identity id;
    if (::geteuid() != 0)
        return id;
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || !found)
        throw std::runtime_error("no user 'nobody' to run the browser as");
    id.drop = true;
    id.uid = found->pw_uid;
    id.gid = found->pw_gid;
    return id;
}

// Removes the profile whatever happens to the run.
class Profile {
public:
    Profile(const Identity& id, const std::string& base)
    {
        std::string made = base + "/qv-render-XXXXXX";
        char* dir = made.data();
        if (!::mkdtemp(dir))
            throw std::runtime_error(std::string("cannot make the browser's profile: ") + std::strerror(errno));
        _path = dir;
        if (id.drop && ::chown(dir, id.uid, id.gid) != 0) {
            const int e = errno;
            std::filesystem::remove_all(_path);
            throw std::runtime_error(std::string("cannot hand the browser its profile: ") + std::strerror(e));
        }
    }
    ~Profile()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// Forks the browser into its own process group. Only async-signal-safe
// calls after the fork: everything the child needs is made before it.
pid_t start(const std::string& program, std::vector<std::string>& args, const std::string& home, const Identity& id)
{
    const pid_t parent = ::getpid();
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string homeVar = "HOME=" + home;
    // The browser's own temporary files, its single-instance socket among
    // them, go into the profile too: one killed at the limit leaves them,
    // and in /tmp they would gather with every page that never rendered.
    std::string tmpVar = "TMPDIR=" + home;
    char* envp[] = {homeVar.data(), tmpVar.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (id.drop && (::setgroups(0, nullptr) != 0 || ::setresgid(id.gid, id.gid, id.gid) != 0 ||
                    ::setresuid(id.uid, id.uid, id.uid) != 0))
        ::_exit(125);
    // A panel that ends while the page renders takes the browser along.
    // Set after the identity switch, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(123);
    if (::chdir(home.c_str()) != 0)
        ::_exit(124);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp);
    ::_exit(127);
}

// True while a process of the group has not died yet. Zombies do not
// count: they hold no files and run no code, and an orphan's is its new
// parent's to reap.
bool groupAlive(pid_t group)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool alive = false;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        const int fd = ::openat(::dirfd(proc), (std::string(e->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // "pid (name) state ppid pgrp ...": the name may hold blanks and
        // parentheses, the last ")" ends it.
        const char* end = std::strrchr(buf, ')');
        char state = 0;
        int ppid = 0;
        int pgrp = 0;
        if (!end || std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == group && state != 'Z' && state != 'X') {
            alive = true;
            break;
        }
    }
    ::closedir(proc);
    return alive;
}

// Waits for the browser until the deadline; true when it ended by itself.
// The whole process group is killed in either case, so that no helper of
// the browser outlives the run.
bool await(pid_t pid, std::chrono::milliseconds limit, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{pidfd, POLLIN, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) {
                ended = true;
                break;
            }
            if (r < 0 && errno != EINTR)
                break;
        }
        ::close(pidfd);
    } else {
        // Without a pidfd (or when the loop's reaper took the child first)
        // the status tells.
        ended = true;
    }
    ::kill(-pid, SIGKILL);
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        auto [exited, st] = EventLoop::getIgnoredStatus(pid);
        status = exited ? st : -1;
    }
    // A signal is sent at once but taken only when its process next runs:
    // on a busy machine a helper of the browser could still write into the
    // profile while it is removed, and outlive the run by a moment.
    const auto killedBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (groupAlive(pid) && std::chrono::steady_clock::now() < killedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ended;
}

Result readPicture(const std::string& path, size_t maxBytes)
{
    Result out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        out.error = "the browser made no picture";
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        out.error = "the browser made no picture";
        return out;
    }
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        out.error = "the picture is larger than " + std::to_string(maxBytes) + " bytes";
        return out;
    }
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    if (data.compare(0, sizeof(kPngSignature) - 1, kPngSignature) != 0) {
        out.error = "the browser's picture is no PNG";
        return out;
    }
    out.ok = true;
    out.png = std::move(data);
    return out;
}

} // namespace

void check(const Target& target)
{
    if (!plainHostName(target.host))
        throw std::invalid_argument("not a plain host name");
    unsigned char buf[16];
    if (::inet_pton(AF_INET, target.address.c_str(), buf) != 1 && ::inet_pton(AF_INET6, target.address.c_str(), buf) != 1)
        throw std::invalid_argument("not an IP address");
    if (target.port == 0)
        throw std::invalid_argument("no port");
}

std::vector<std::string> arguments(const Target& target, const std::string& profile, const std::string& output)
{
    const std::string port = target.tls ? "443" : "80";
    std::vector<std::string> args{
        kProgram,
        "--headless",
        // The setuid sandbox is not installed and user namespaces may be
        // closed; the browser runs as an unprivileged user instead.
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-sync",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--metrics-recording-only",
        "--dns-prefetch-disable",
        "--mute-audio",
        "--hide-scrollbars",
        "--disk-cache-size=1048576",
        "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
        // The panel names the address itself: the site's certificate
        // proves nothing more, and a default one must not hide the site.
        "--ignore-certificate-errors",
        "--window-size=1280,800",
        "--user-data-dir=" + profile,
        "--proxy-server=" + std::string(kDeadProxy),
        "--proxy-bypass-list=<-loopback>;" + target.host,
        "--host-resolver-rules=MAP " + target.host + ":" + port + " " + endpoint(target) + ", MAP * ~NOTFOUND",
        "--screenshot=" + output,
    };
    if (plainLanguage(target.language))
        args.push_back("--lang=" + target.language);
    args.push_back(std::string(target.tls ? "https://" : "http://") + target.host + "/");
    return args;
}

Result render(const Target& target, const Limits& limits, const std::string& program)
{
    check(target);
    const Identity id = rendererIdentity();
    Profile profile(id, limits.workDir);
    const std::string output = profile.path() + "/shot.png";
    std::vector<std::string> args = arguments(target, profile.path(), output);
    args.front() = program;
    const pid_t pid = start(program, args, profile.path(), id);
    if (pid < 0) {
        Result out;
        out.error = std::string("cannot start the browser: ") + std::strerror(errno);
        return out;
    }
    // The loop's catch-all child reaping must leave this one to us.
    EventLoop::registerIgnorePid(pid);
    int status = 0;
    const bool ended = await(pid, limits.time, status);
    EventLoop::releaseIgnorePid(pid);
    if (!ended) {
        Result out;
        out.error = "the page did not render within " + std::to_string(limits.time.count() / 1000) + " s";
        return out;
    }
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Result out;
        out.error = status != -1 && WIFEXITED(status)
                        ? "the browser ended with exit code " + std::to_string(WEXITSTATUS(status))
                        : "the browser ended abnormally";
        return out;
    }
    return readPicture(output, limits.maxBytes);
}

} // namespace SiteRenderer
