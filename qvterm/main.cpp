// qvterm: the program the agent starts for a web terminal (on a pseudo
// terminal) and for a command run in a web space (on pipes). It runs as root,
// becomes the user named in QV_USER, changes to QV_CWD (or the user's home)
// and then runs the program given after "--", or the user's login shell.
//
//   QV_USER=<login> [QV_CWD=<dir>] [QV_RHOST=<host>] [QV_RUSER=<name>]
//   [QV_PAM=<service>] qvterm [-- program [arguments...]]
//
// Before anything else every descriptor above standard error is closed: the
// agent's own (sockets, files opened as root) must not reach a program that
// runs as the user. The account is then checked through PAM (the service in
// QV_PAM, "qvexec" when none is given): an account that PAM refuses (expired,
// locked by its expiry date, outside its allowed times) runs nothing. There
// is no password in this road (the panel has authenticated the person), so
// the check is PAM's account stage, with the remote host and user as items.
//
// The user is switched before the directory is entered, so a directory the
// user may not enter is refused by the system, not by a check of ours. The
// environment of the program is built here and holds nothing of the
// agent's: HOME, USER, LOGNAME, SHELL, PATH, TERM (when given) and the
// remote host and user for the program's own logging.
//
// Exit status: that of the program; 2 when there is nobody to become
// (QV_USER empty, not a login name, or no such user); 1 when another step
// of the set-up fails (the reason on standard error); 127 when the program
// cannot be started.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";
constexpr const char* kDefaultPamService = "qvexec";

constexpr int kExitSetup = 1;
constexpr int kExitNoUser = 2;

[[noreturn]] void fail(const std::string& text, int status = kExitSetup)
{
    std::string line = "qvterm: " + text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    std::exit(status);
}

std::string env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A login name as useradd accepts it: what reaches getpwnam is never a path
// or an option.
bool plausibleLogin(const std::string& name)
{
    if (name.empty() || name.size() > 32 || name[0] == '-')
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Every descriptor from 3 on: closed now, or (cloexec) marked to close at
// the program's start, for those that PAM or the name service may have
// opened since.
void closeDescriptorsAbove2(bool atExec)
{
    if (::syscall(SYS_close_range, 3u, ~0u, atExec ? CLOSE_RANGE_CLOEXEC : 0u) == 0)
        return;
    // Kernels before close_range: walk what is open.
    std::vector<int> open;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            const int fd = std::atoi(e->d_name);
            if (fd > 2 && fd != ::dirfd(d))
                open.push_back(fd);
        }
        ::closedir(d);
    } else {
        fail("cannot list the open descriptors");
    }
    for (int fd : open) {
        if (atExec)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        else
            ::close(fd);
    }
}

// A PAM service is a file name under the PAM configuration directory.
bool plausibleService(const std::string& name)
{
    if (name.empty() || name.size() > 64 || name[0] == '.')
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Nobody answers prompts here: a module that asks for something fails the
// check. Messages go to standard error, where the caller sees them.
int conversation(int count, const pam_message** messages, pam_response** responses, void*)
{
    *responses = nullptr;
    for (int i = 0; i < count; ++i) {
        const int style = messages[i]->msg_style;
        if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON)
            return PAM_CONV_ERR;
        if (messages[i]->msg) {
            std::string line = std::string("qvterm: ") + messages[i]->msg + "\n";
            ssize_t ignored = ::write(2, line.data(), line.size());
            (void)ignored;
        }
    }
    return PAM_SUCCESS;
}

void checkAccount(const std::string& service, const std::string& user)
{
    const pam_conv conv = {conversation, nullptr};
    pam_handle_t* pam = nullptr;
    int rc = ::pam_start(service.c_str(), user.c_str(), &conv, &pam);
    if (rc != PAM_SUCCESS)
        fail("PAM service '" + service + "' cannot be started: " + ::pam_strerror(pam, rc));
    const std::string rhost = env("QV_RHOST"), ruser = env("QV_RUSER");
    if (!rhost.empty())
        ::pam_set_item(pam, PAM_RHOST, rhost.c_str());
    if (!ruser.empty())
        ::pam_set_item(pam, PAM_RUSER, ruser.c_str());
    if (::isatty(0)) {
        if (const char* tty = ::ttyname(0))
            ::pam_set_item(pam, PAM_TTY, tty);
    }
    rc = ::pam_acct_mgmt(pam, PAM_SILENT);
    const std::string why = ::pam_strerror(pam, rc);
    ::pam_end(pam, rc);
    // A password that must be changed first is no pass either: nobody is
    // there to change it.
    if (rc != PAM_SUCCESS)
        fail("account '" + user + "' refused by PAM service '" + service + "': " + why);
}

void becomeUser(const passwd& pw)
{
    if (::initgroups(pw.pw_name, pw.pw_gid) != 0)
        fail(std::string("initgroups failed: ") + std::strerror(errno));
    if (::setgid(pw.pw_gid) != 0)
        fail(std::string("setgid failed: ") + std::strerror(errno));
    if (::setuid(pw.pw_uid) != 0)
        fail(std::string("setuid failed: ") + std::strerror(errno));
    // A switch that could be undone did not happen.
    if (pw.pw_uid != 0 && (::setuid(0) == 0 || ::geteuid() == 0))
        fail("user switch can be undone");
}

} // namespace

int main(int argc, char** argv)
{
    closeDescriptorsAbove2(false);

    std::vector<std::string> command;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    else if (first < argc)
        fail(std::string("unexpected argument '") + argv[first] + "' (the program follows \"--\")");
    for (int i = first; i < argc; ++i)
        command.emplace_back(argv[i]);

    const std::string user = env("QV_USER");
    if (user.empty())
        fail("QV_USER is missing: no user to run as", kExitNoUser);
    if (!plausibleLogin(user))
        fail("QV_USER is not a login name", kExitNoUser);
    if (::geteuid() != 0)
        fail("must be started as root");
    std::string service = env("QV_PAM");
    if (service.empty())
        service = kDefaultPamService;
    if (!plausibleService(service))
        fail("QV_PAM is not a PAM service name");

    errno = 0;
    passwd* found = ::getpwnam(user.c_str());
    if (!found)
        fail("unknown user '" + user + "'", kExitNoUser);
    // Copies: the switch below may reuse getpwnam's storage.
    passwd pw = *found;
    const std::string name = pw.pw_name, home = pw.pw_dir ? pw.pw_dir : "/";
    std::string shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    pw.pw_name = const_cast<char*>(name.c_str());

    checkAccount(service, name);
    becomeUser(pw);

    std::string cwd = env("QV_CWD");
    if (cwd.empty())
        cwd = home;
    if (::chdir(cwd.c_str()) != 0)
        fail("cannot change to '" + cwd + "': " + std::strerror(errno));

    std::vector<std::string> environment = {"HOME=" + home, "USER=" + name, "LOGNAME=" + name, "SHELL=" + shell,
        std::string("PATH=") + kPath};
    if (!env("TERM").empty())
        environment.push_back("TERM=" + env("TERM"));
    if (!env("QV_RHOST").empty())
        environment.push_back("QV_RHOST=" + env("QV_RHOST"));
    if (!env("QV_RUSER").empty())
        environment.push_back("QV_RUSER=" + env("QV_RUSER"));
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args;
    std::string program;
    if (command.empty()) {
        // A login shell: argument zero begins with "-".
        program = shell;
        std::string base = shell.substr(shell.rfind('/') + 1);
        args.push_back("-" + base);
    } else {
        program = command[0];
        args = command;
    }
    std::vector<char*> argvp;
    for (auto& a : args)
        argvp.push_back(a.data());
    argvp.push_back(nullptr);

    // The program is looked up in our PATH, not the agent's.
    ::setenv("PATH", kPath, 1);
    closeDescriptorsAbove2(true);
    ::execvpe(program.c_str(), argvp.data(), envp.data());
    std::string line = "qvterm: cannot run '" + program + "': " + std::strerror(errno) + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    return 127;
}
