// QV.fs: files and directories of the managed services for the system's
// scripts. Failures are results (nil, the system's text, the error number);
// only wrong argument types are Lua errors.
//
// Ownership given to a hosting account (a user of uid 1000 or above, not
// the overflow user) is given only beneath that account's home directory:
// the path is resolved from a descriptor of the home and may leave it
// neither by ".." nor by a symbolic link, so an account cannot have root
// hand it a file elsewhere by planting a link in its own tree.

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_proc.h"
#include "common/Lua/qv_quota.h"

#include "libtessel/Util/UniqueFd.h"

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <libgen.h>
#include <linux/openat2.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uid_t kFirstAccountUid = 1000;
constexpr uid_t kOverflowUid = 65534;

int failure(lua_State* L, int error)
{
    lua_pushnil(L);
    lua_pushstring(L, ::strerror(error));
    lua_pushinteger(L, error);
    return 3;
}

int failureText(lua_State* L, const std::string& text, int error)
{
    lua_pushnil(L);
    lua_pushstring(L, text.c_str());
    lua_pushinteger(L, error);
    return 3;
}

// Checks the string arguments 1..count before any object that owns memory
// exists: a Lua argument error must not jump over a destructor.
void requireStrings(lua_State* L, int count)
{
    for (int i = 1; i <= count; ++i)
        luaL_checkstring(L, i);
}

std::string argString(lua_State* L, int index)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, index, &len);
    return std::string(s, ::strnlen(s, len));
}

// Components of a path, runs of slashes as one separator.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            ++i;
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            out.push_back(path.substr(i, j - i));
        i = j;
    }
    return out;
}

// The part of path below home ("" for home itself); false when path is
// not home or below it, compared by components.
bool below(const std::string& path, const std::string& home, std::vector<std::string>& rest)
{
    if (path.empty() || path[0] != '/' || home.empty() || home[0] != '/')
        return false;
    auto p = components(path), h = components(home);
    if (p.size() < h.size())
        return false;
    for (size_t i = 0; i < h.size(); ++i)
        if (p[i] != h[i])
            return false;
    rest.assign(p.begin() + static_cast<long>(h.size()), p.end());
    return true;
}

bool isAccount(uid_t uid)
{
    return uid >= kFirstAccountUid && uid != kOverflowUid;
}

// The account's home for uid: false when uid is no account.
bool accountHome(uid_t uid, const std::string& user, std::string& home)
{
    if (!isAccount(uid))
        return false;
    uid_t u = 0;
    if (qvproc::userInfo(user, u, &home, nullptr) != 0)
        home.clear();
    return true;
}

int openBeneath(int dirFd, const std::string& rel, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd;
    do
        fd = static_cast<int>(::syscall(SYS_openat2, dirFd, rel.c_str(), &how, sizeof how));
    while (fd < 0 && errno == EAGAIN);
    return fd;
}

int chmodFd(int fd, mode_t mode)
{
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return ::chmod(proc, mode);
}

int leavesHome(lua_State* L, const std::string& user)
{
    return failureText(L, "Path is outside the home directory of " + user, EPERM);
}

bool parseMode(const std::string& text, mode_t& mode)
{
    unsigned int m = 0;
    if (std::sscanf(text.c_str(), "%o", &m) != 1)
        return false;
    mode = static_cast<mode_t>(m);
    return true;
}

// Looks up user and group for setperm and mkdir_rec; on failure pushes the
// results and returns their count.
int lookupOwner(lua_State* L, const std::string& path, const std::string& user, const std::string& group, uid_t& uid,
    gid_t& gid)
{
    gid_t primary = 0;
    errno = 0;
    if (qvproc::userIds(user, uid, primary) != 0) {
        int e = errno;
        if (e == 0) {
            lua_qv_log_print(6, "QV.fs.setperm: unknown user '%s'", user.c_str());
            return failure(L, ENOENT);
        }
        lua_qv_log_print(6, "QV.fs.setperm(%s): %s", path.c_str(), ::strerror(e));
        return failure(L, e);
    }
    errno = 0;
    if (qvproc::groupId(group, gid) != 0) {
        int e = errno;
        if (e == 0) {
            lua_qv_log_print(6, "QV.fs.setperm: unknown group '%s'", group.c_str());
            return failure(L, ENOENT);
        }
        lua_qv_log_print(6, "QV.fs.setperm(%s): %s", path.c_str(), ::strerror(e));
        return failure(L, e);
    }
    return 0;
}

int QV_fs_basename(lua_State* L)
{
    requireStrings(L, 1);
    std::string path = argString(L, 1).substr(0, 4095);
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    lua_pushstring(L, ::basename(buf.data()));
    return 1;
}

int QV_fs_dirname(lua_State* L)
{
    requireStrings(L, 1);
    std::string path = argString(L, 1).substr(0, 4095);
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    lua_pushstring(L, ::dirname(buf.data()));
    return 1;
}

// The arguments (path, mode, user, group) of setperm and makeOwnedDir,
// the owner looked up. The caller has checked them with requireStrings.
struct OwnerArguments {
    std::string path, user;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // 0, or the number of results of the refusal it pushed.
    int read(lua_State* L)
    {
        path = argString(L, 1);
        user = argString(L, 3);
        if (!parseMode(argString(L, 2), mode))
            return failureText(L, "Not a valid file mode (must be octal number string)", -1);
        return lookupOwner(L, path, user, argString(L, 4), uid, gid);
    }
};

int QV_fs_setperm(lua_State* L)
{
    requireStrings(L, 4);
    OwnerArguments a;
    if (int n = a.read(L))
        return n;
    const std::string &path = a.path, &user = a.user;
    const mode_t mode = a.mode;
    const uid_t uid = a.uid;
    const gid_t gid = a.gid;
    std::string home;
    if (accountHome(uid, user, home)) {
        std::vector<std::string> rest;
        if (!below(path, home, rest))
            return leavesHome(L, user);
        UniqueFd homeFd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (homeFd.fd < 0)
            return failure(L, errno);
        std::string rel;
        for (const auto& c : rest)
            rel += (rel.empty() ? "" : "/") + c;
        UniqueFd target(rel.empty() ? ::dup(homeFd.fd) : openBeneath(homeFd.fd, rel, O_PATH));
        if (target.fd < 0) {
            int e = errno;
            if (e == EXDEV)
                return leavesHome(L, user);
            lua_qv_log_print(6, "QV.fs.setperm(%s): %s", path.c_str(), ::strerror(e));
            return failure(L, e);
        }
        if (chmodFd(target.fd, mode) != 0 || ::fchownat(target.fd, "", uid, gid, AT_EMPTY_PATH) != 0) {
            int e = errno;
            lua_qv_log_print(6, "QV.fs.setperm(%s): %s", path.c_str(), ::strerror(e));
            return failure(L, e);
        }
        lua_pushboolean(L, 1);
        return 1;
    }
    if (::chmod(path.c_str(), mode) != 0 || ::chown(path.c_str(), uid, gid) != 0) {
        int e = errno;
        lua_qv_log_print(6, "QV.fs.setperm(%s): %s", path.c_str(), ::strerror(e));
        return failure(L, e);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_mkdir_rec(lua_State* L)
{
    requireStrings(L, lua_gettop(L) > 1 ? 4 : 1);
    const std::string path = argString(L, 1);
    mode_t mode = 0755;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string user;
    if (lua_gettop(L) > 1) {
        const std::string modeText = argString(L, 2);
        user = argString(L, 3);
        const std::string group = argString(L, 4);
        if (!parseMode(modeText, mode))
            return failureText(L, "Not a valid file mode (must be octal number string)", -1);
        if (int n = lookupOwner(L, path, user, group, uid, gid))
            return n;
    }
    // Below an account's home every step is made from the descriptor of the
    // step before and none may be a link: the account owns those
    // directories and could swap one for a link at any moment.
    std::string home;
    std::vector<std::string> rest;
    const bool account = accountHome(uid, user, home);
    if (account) {
        if (!below(path, home, rest))
            return leavesHome(L, user);
        for (const auto& c : rest)
            if (c == "..")
                return leavesHome(L, user);
    }
    auto made = [&](int fd) -> int {
        if (chmodFd(fd, mode) != 0 || ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH) != 0)
            return errno;
        return 0;
    };
    const std::string top = account ? home : path;
    std::string prefix;
    auto parts = components(top);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i == 0)
            prefix = top[0] == '/' ? "/" + parts[0] : parts[0];
        else
            prefix += "/" + parts[i];
        if (::mkdir(prefix.c_str(), mode) == 0) {
            UniqueFd fd(::open(prefix.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            int e = fd.fd < 0 ? errno : made(fd.fd);
            if (e)
                return failure(L, e);
            continue;
        }
        int e = errno;
        struct stat st{};
        if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return failure(L, e);
    }
    if (account) {
        UniqueFd dir(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return failure(L, errno);
        for (const auto& c : rest) {
            if (c == ".")
                continue;
            bool created = ::mkdirat(dir.fd, c.c_str(), mode) == 0;
            int e = errno;
            int next = ::openat(dir.fd, c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return failure(L, created ? errno : e);
            dir.reset(next);
            if (created)
                if (int m = made(dir.fd))
                    return failure(L, m);
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

// makeOwnedDir(path, mode, user, group): a directory of an account's home
// (or the home itself), made when missing, then given owner and mode.
// Every step is opened from the one before with O_NOFOLLOW | O_DIRECTORY,
// starting at the home's parent, which is root's: no link is followed
// below it, and owner and mode are set on the opened directory, so that an
// entry the account swaps for a link between two steps meets a
// descriptor, never a name. Unlike setperm it also closes a directory that
// exists, and it refuses to work for a user that is no account.
int QV_fs_make_owned_dir(lua_State* L)
{
    requireStrings(L, 4);
    OwnerArguments a;
    if (int n = a.read(L))
        return n;
    const std::string &path = a.path, &user = a.user;
    const mode_t mode = a.mode;
    const uid_t uid = a.uid;
    const gid_t gid = a.gid;
    std::string home;
    if (!accountHome(uid, user, home) || home.empty())
        return failureText(L, "No account with a home: " + user, EPERM);
    std::vector<std::string> rest;
    if (!below(path, home, rest))
        return leavesHome(L, user);
    for (const auto& c : rest)
        if (c == ".." || c == ".")
            return leavesHome(L, user);
    const auto homeParts = components(home);
    if (homeParts.empty())
        return leavesHome(L, user);
    std::string parent;
    for (size_t i = 0; i + 1 < homeParts.size(); ++i)
        parent += "/" + homeParts[i];
    UniqueFd dir(::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return failure(L, errno);
    std::vector<std::string> steps{homeParts.back()};
    steps.insert(steps.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < steps.size(); ++i) {
        const bool last = i + 1 == steps.size();
        // Made closed; owner and mode follow on the descriptor.
        const bool created = ::mkdirat(dir.fd, steps[i].c_str(), 0700) == 0;
        if (!created && errno != EEXIST)
            return failure(L, errno);
        int next = ::openat(dir.fd, steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int e = errno;
            lua_qv_log_print(6, "QV.fs.makeOwnedDir(%s): %s", path.c_str(), ::strerror(e));
            return failure(L, e);
        }
        dir.reset(next);
        if (last || created) {
            if (::fchown(dir.fd, uid, gid) != 0 || ::fchmod(dir.fd, mode) != 0) {
                int e = errno;
                lua_qv_log_print(6, "QV.fs.makeOwnedDir(%s): %s", path.c_str(), ::strerror(e));
                return failure(L, e);
            }
        }
    }
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_rmdir(lua_State* L)
{
    requireStrings(L, 1);
    if (::rmdir(argString(L, 1).c_str()) != 0)
        return failure(L, errno);
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_mkdtemp(lua_State* L)
{
    requireStrings(L, 1);
    std::string tmpl = argString(L, 1);
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        lua_pushboolean(L, 0);
        lua_pushfstring(L, "Failed to create temporary directory '%s': %s", tmpl.c_str(), ::strerror(errno));
        return 2;
    }
    lua_pushboolean(L, 1);
    lua_pushstring(L, buf.data());
    return 2;
}

int statKind(lua_State* L, bool follow, mode_t kind)
{
    requireStrings(L, 1);
    const std::string path = argString(L, 1);
    struct stat st{};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
        return failure(L, errno);
    lua_pushboolean(L, (st.st_mode & S_IFMT) == kind);
    return 1;
}

int QV_fs_is_dir(lua_State* L)
{
    return statKind(L, true, S_IFDIR);
}
int QV_fs_is_file(lua_State* L)
{
    return statKind(L, true, S_IFREG);
}
int QV_fs_is_symlink(lua_State* L)
{
    return statKind(L, false, S_IFLNK);
}

int QV_fs_filecount(lua_State* L)
{
    requireStrings(L, 1);
    DIR* dir = ::opendir(argString(L, 1).c_str());
    if (!dir)
        return failure(L, errno);
    lua_Integer count = 0;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e)
            break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++count;
    }
    int e = errno;
    ::closedir(dir);
    if (e)
        return failure(L, e);
    lua_pushinteger(L, count);
    return 1;
}

int QV_fs_glob(lua_State* L)
{
    requireStrings(L, 1);
    const std::string pattern = argString(L, 1);
    glob_t g{};
    int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        ::globfree(&g);
        lua_pushnil(L);
        lua_pushstring(L, "glob() failed");
        lua_pushinteger(L, rc);
        return 3;
    }
    lua_createtable(L, static_cast<int>(rc == 0 ? g.gl_pathc : 0), 0);
    if (rc == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            lua_pushstring(L, g.gl_pathv[i]);
            lua_rawseti(L, -2, static_cast<int>(i + 1));
        }
    ::globfree(&g);
    return 1;
}

// The temporary file of copy and rename: removed unless kept.
struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile()
    {
        if (!path.empty() && !keep)
            ::unlink(path.c_str());
    }
};

bool writeAll(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int QV_fs_copy(lua_State* L)
{
    requireStrings(L, 2);
    const std::string source = argString(L, 1), destination = argString(L, 2);
    thread_local std::minstd_rand random(std::random_device{}());
    char name[4096];
    std::snprintf(name, sizeof name, "%s.tmp%i%i", destination.c_str(), static_cast<int>(::getpid()),
        static_cast<int>(random() % 32767));
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return failure(L, errno);
    struct stat st{};
    if (::fstat(in.fd, &st) != 0)
        return failure(L, errno);
    TempFile tmp;
    UniqueFd out(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        return failure(L, errno);
    tmp.path = name;
    std::vector<char> buf(32768);
    for (;;) {
        ssize_t n = ::read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(L, errno);
        if (n == 0)
            break;
        if (!writeAll(out.fd, buf.data(), static_cast<size_t>(n)))
            return failure(L, errno);
    }
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return failure(L, errno);
    }
    out.fd = -1;
    timeval times[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec, 0}};
    (void)::utimes(name, times);
    (void)::lchown(name, st.st_uid, st.st_gid);
    (void)::chmod(name, st.st_mode & 07777);
    if (::rename(name, destination.c_str()) != 0)
        return failure(L, errno);
    tmp.keep = true;
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_rename(lua_State* L)
{
    requireStrings(L, 2);
    const std::string source = argString(L, 1), destination = argString(L, 2);
    if (::rename(source.c_str(), destination.c_str()) == 0) {
        lua_pushboolean(L, 1);
        return 1;
    }
    int e = errno;
    struct stat st{};
    if (e != EXDEV || ::lstat(source.c_str(), &st) != 0)
        return failure(L, e);
    if (!S_ISREG(st.st_mode))
        return failure(L, e);
    std::vector<char> dirBuf(destination.begin(), destination.end());
    dirBuf.push_back('\0');
    std::string tmpl = std::string(::dirname(dirBuf.data())) + "/.move_XXXXXX";
    TempFile tmp;
    UniqueFd out(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (out.fd < 0)
        return failure(L, errno);
    tmp.path = tmpl;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        return failure(L, errno);
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0)
        lua_qv_log_print(6, "QV.fs.rename: fchown(%i/%i): '%s'", static_cast<int>(st.st_uid),
            static_cast<int>(st.st_gid), ::strerror(errno));
    if (::fchmod(out.fd, st.st_mode & 07777) != 0)
        return failure(L, errno);
    off_t left = st.st_size;
    bool kernelCopy = true;
    std::vector<char> buf;
    while (left > 0) {
        ssize_t n;
        if (kernelCopy) {
            n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, static_cast<size_t>(left), 0);
            // Most pairs of file systems refuse the kernel's copy between
            // them: plain reads and writes then.
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                buf.resize(32768);
                continue;
            }
        } else {
            n = ::read(in.fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
            if (n > 0 && !writeAll(out.fd, buf.data(), static_cast<size_t>(n)))
                return failure(L, errno);
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failure(L, errno);
        if (n == 0)
            return failure(L, EIO);
        left -= n;
    }
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd, times) != 0 || ::fsync(out.fd) != 0)
        return failure(L, errno);
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0)
        return failure(L, errno);
    if (::rename(tmpl.c_str(), destination.c_str()) != 0)
        return failure(L, errno);
    tmp.keep = true;
    ::unlink(source.c_str());
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_parse_ini(lua_State* L)
{
    requireStrings(L, 1);
    const std::string path = argString(L, 1);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) {
        lua_pushnil(L);
        lua_pushstring(L, ::strerror(errno));
        return 2;
    }
    lua_newtable(L);
    std::string line;
    int number = 0;
    auto handle = [&](std::string text) {
        ++number;
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos || text[first] == ';')
            return;
        size_t eq = text.find('=');
        if (eq == std::string::npos) {
            lua_qv_log_print(6, "QV.fs.parse_ini(%s): error in line %i (missing '=')", path.c_str(), number);
            return;
        }
        std::string key = text.substr(0, eq), value = text.substr(eq + 1);
        size_t b = key.find_first_not_of(" \t");
        key = b == std::string::npos ? "" : key.substr(b);
        while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back())))
            key.pop_back();
        b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? "" : value.substr(b);
        lua_pushlstring(L, value.data(), value.size());
        lua_setfield(L, -2, key.c_str());
    };
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            lua_pop(L, 1);
            lua_pushnil(L);
            lua_pushstring(L, ::strerror(e));
            return 2;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                handle(line);
                line.clear();
            } else {
                line.push_back(buf[i]);
                if (line.size() >= 4096) {
                    lua_pop(L, 1);
                    lua_pushnil(L);
                    lua_pushstring(L, "input line too long");
                    return 2;
                }
            }
        }
    }
    if (!line.empty())
        handle(line);
    return 1;
}

// The quota functions: nil and a message on failure.
int quotaFailure(lua_State* L, const std::string& message)
{
    lua_pushnil(L);
    lua_pushstring(L, message.c_str());
    return 2;
}

// The id and device for name and path; a message on failure.
bool quotaTarget(qv_quota_type type, const std::string& name, const std::string& path, unsigned int& id,
    std::string& device, bool& xfs, std::string& error)
{
    if (type == QV_QUOTA_GROUP) {
        if (name.empty()) {
            error = "Empty/invalid group name";
            return false;
        }
        gid_t gid = 0;
        errno = 0;
        if (qvproc::groupId(name, gid) != 0) {
            error = errno ? ::strerror(errno) : "Unknown group";
            return false;
        }
        id = gid;
    } else {
        uid_t uid = 0;
        gid_t gid = 0;
        errno = 0;
        if (qvproc::userIds(name, uid, gid) != 0) {
            error = errno ? ::strerror(errno) : "Unknown user";
            return false;
        }
        id = uid;
    }
    int errnum = 0;
    switch (qv_quota_device(path, type, device, xfs, errnum)) {
    case QvQuotaLookup::Ok:
        return true;
    case QvQuotaLookup::NotDirectory:
        error = "Supplied path is not a directory";
        return false;
    case QvQuotaLookup::NoMountTable:
        error = "Can't open mount table at /proc/mounts or /etc/mtab";
        return false;
    case QvQuotaLookup::NotEnabled:
        error = type == QV_QUOTA_USER ? "user quota not enabled" : "group quota not enabled";
        return false;
    default:
        error = ::strerror(errnum);
        return false;
    }
}

int quotaGet(lua_State* L, qv_quota_type type)
{
    requireStrings(L, 2);
    const std::string name = argString(L, 1), path = argString(L, 2);
    unsigned int id = 0;
    std::string device, error;
    bool xfs = false;
    if (!quotaTarget(type, name, path, id, device, xfs, error))
        return quotaFailure(L, error);
    qv_quota_status s;
    if (qv_quota_read(type, id, device, xfs, s) < 0)
        return quotaFailure(L, ::strerror(errno));
    lua_createtable(L, 0, 6);
    const std::pair<const char*, uint64_t> values[] = {{"kb_hard", s.kbHard}, {"kb_soft", s.kbSoft},
        {"kb_used", s.kbUsed}, {"n_hard", s.nHard}, {"n_soft", s.nSoft}, {"n_used", s.nUsed}};
    for (const auto& [key, value] : values) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
        lua_setfield(L, -2, key);
    }
    return 1;
}

int quotaSet(lua_State* L, qv_quota_type type)
{
    requireStrings(L, 2);
    luaL_checkinteger(L, 3);
    const std::string name = argString(L, 1), path = argString(L, 2);
    const lua_Integer kb = luaL_checkinteger(L, 3);
    if (kb < 0)
        return quotaFailure(L, "Invalid quota size");
    unsigned int id = 0;
    std::string device, error;
    bool xfs = false;
    if (!quotaTarget(type, name, path, id, device, xfs, error))
        return quotaFailure(L, error);
    if (qv_quota_write(type, id, device, xfs, static_cast<uint64_t>(kb)) != 0)
        return quotaFailure(L, ::strerror(errno));
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_get_user_quota(lua_State* L)
{
    return quotaGet(L, QV_QUOTA_USER);
}
int QV_fs_get_group_quota(lua_State* L)
{
    return quotaGet(L, QV_QUOTA_GROUP);
}
int QV_fs_set_user_quota(lua_State* L)
{
    return quotaSet(L, QV_QUOTA_USER);
}
int QV_fs_set_group_quota(lua_State* L)
{
    return quotaSet(L, QV_QUOTA_GROUP);
}

std::mutex defaultGroupsMutex;
std::map<std::string, std::string>& defaultGroups()
{
    static auto* groups = new std::map<std::string, std::string>;
    return *groups;
}

int QV_fs_get_default_group(lua_State* L)
{
    requireStrings(L, 1);
    const std::string name = argString(L, 1);
    std::lock_guard<std::mutex> lock(defaultGroupsMutex);
    auto it = defaultGroups().find(name);
    if (it == defaultGroups().end())
        return 0;
    lua_pushlstring(L, it->second.data(), it->second.size());
    return 1;
}

int QV_fs_set_default_group(lua_State* L)
{
    requireStrings(L, 2);
    const std::string name = argString(L, 1), value = argString(L, 2);
    std::lock_guard<std::mutex> lock(defaultGroupsMutex);
    defaultGroups()[name] = value;
    return 0;
}

} // namespace

void lua_qv_fs_lib_register(lua_State* L)
{
    static const luaL_Reg functions[] = {{"basename", QV_fs_basename}, {"dirname", QV_fs_dirname},
        {"copy", QV_fs_copy}, {"rename", QV_fs_rename}, {"mkdir_rec", QV_fs_mkdir_rec},
        {"makeOwnedDir", QV_fs_make_owned_dir},
        {"rmdir", QV_fs_rmdir}, {"mkdtemp", QV_fs_mkdtemp}, {"setperm", QV_fs_setperm}, {"is_dir", QV_fs_is_dir},
        {"is_file", QV_fs_is_file}, {"is_symlink", QV_fs_is_symlink}, {"filecount", QV_fs_filecount},
        {"glob", QV_fs_glob}, {"parse_ini", QV_fs_parse_ini}, {"getUserQuota", QV_fs_get_user_quota},
        {"getGroupQuota", QV_fs_get_group_quota}, {"setUserQuota", QV_fs_set_user_quota},
        {"setGroupQuota", QV_fs_set_group_quota}, {"getDefaultGroup", QV_fs_get_default_group},
        {"setDefaultGroup", QV_fs_set_default_group}, {nullptr, nullptr}};
    lua_qv_openlib(L, "QV.fs", functions);
    lua_pop(L, 1);
}
