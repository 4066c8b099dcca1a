// qvterm: the program the agent starts for a web terminal (on a pseudo
// terminal) and for a command run in a web space (on pipes). It runs as root,
// becomes the user named in QV_USER, changes to QV_CWD (or the user's home)
// and then runs the program given after "--", or the user's login shell.
//
//   QV_USER=<login> [QV_CWD=<dir>] [QV_RHOST=<host>] [QV_RUSER=<name>]
//   [QV_PAM=<service>] qvterm [-- program [arguments...]]
//
// The user is switched before the directory is entered, so a directory the
// user may not enter is refused by the system, not by a check of ours. The
// environment of the program is built here and holds nothing of the
// agent's: HOME, USER, LOGNAME, SHELL, PATH, TERM (when given) and the
// remote host and user for the program's own logging.
//
// Exit status: that of the program; 1 when the set-up fails (the reason on
// standard error); 127 when the program cannot be started.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kPath = "/usr/local/bin:/usr/bin:/bin";

[[noreturn]] void fail(const std::string& text)
{
    std::string line = "qvterm: " + text + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    std::exit(1);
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
    std::vector<std::string> command;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0)
        ++first;
    else if (first < argc)
        fail(std::string("unexpected argument '") + argv[first] + "' (the program follows \"--\")");
    for (int i = first; i < argc; ++i)
        command.emplace_back(argv[i]);

    const std::string user = env("QV_USER");
    if (!plausibleLogin(user))
        fail("QV_USER is missing or not a login name");
    if (::geteuid() != 0)
        fail("must be started as root");

    errno = 0;
    passwd* found = ::getpwnam(user.c_str());
    if (!found)
        fail("unknown user '" + user + "'");
    // Copies: the switch below may reuse getpwnam's storage.
    passwd pw = *found;
    const std::string name = pw.pw_name, home = pw.pw_dir ? pw.pw_dir : "/";
    std::string shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    pw.pw_name = const_cast<char*>(name.c_str());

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
    ::execvpe(program.c_str(), argvp.data(), envp.data());
    std::string line = "qvterm: cannot run '" + program + "': " + std::strerror(errno) + "\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;
    return 127;
}
