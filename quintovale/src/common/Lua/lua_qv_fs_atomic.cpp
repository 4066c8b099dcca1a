// QV.fs.write_atomic, link, sync_dir, chmod, chown and mkdir: how the
// service modules put a configuration file or directory in place so that
// a reader, a crash or a full disk never sees half of it, and no link on
// the way takes root elsewhere.
//
// write_atomic(path, content [, mode [, owner [, staged]]]) writes content
// into a new file beside path and renames it over path. The new file is
// created exclusively (O_EXCL, O_NOFOLLOW) below a descriptor of the
// directory: a stale file or a link planted under the temporary name is
// removed as a name, never followed. It gets its owner ("user",
// "user:group" or ":group") and its mode (default 0644, whatever the
// umask) before the first byte goes in; every write, the fsync and the
// close are checked, and on any failure the temporary file goes and path
// stays as it was. After the rename the directory is synced. With
// `staged` (a path in the same directory) the content is left under that
// name and nothing is renamed: the caller checks it there first and puts
// it in place itself.
//
// link(from, to) is link(2) without following a link at `from`; sync_dir
// syncs a directory after renames.
//
// chmod(path, mode), chown(path, owner) and mkdir(path [, mode]) work on
// the configuration trees where root keeps its own files next to ones a
// service's user or a tenant may write (the mail spool, a zone's key
// directory): the path is walked by descriptor from "/", and a symbolic
// link is followed only where it lies in a directory no one but root may
// write. Failures are results (nil, the system's text, the error number),
// as in the rest of QV.fs.

#include "common/Lua/lua_qv.h"
#include "common/Lua/lua_qv_proc.h"

#include "libtessel/Util/UniqueFd.h"

#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int failed(lua_State* L, const std::string& text, int error)
{
    lua_pushnil(L);
    lua_pushstring(L, text.c_str());
    lua_pushinteger(L, error);
    return 3;
}

int failedErrno(lua_State* L, const std::string& what, int error)
{
    return failed(L, what + ": " + ::strerror(error), error);
}

std::string stringArg(lua_State* L, int index)
{
    size_t len = 0;
    const char* s = luaL_checklstring(L, index, &len);
    return std::string(s, len);
}

// The directory and the last component of an absolute or relative file
// path; false when there is no plain last component.
bool splitPath(const std::string& path, std::string& dir, std::string& base)
{
    if (path.empty() || path.find('\0') != std::string::npos || path.back() == '/')
        return false;
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        base = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        base = path.substr(slash + 1);
    }
    return !base.empty() && base != "." && base != "..";
}

// Removes the temporary file unless released: every way out of a failed
// write leaves the directory as it was.
class Staged {
public:
    Staged(int dirFd, std::string name) : dirFd(dirFd), name(std::move(name)) {}
    ~Staged()
    {
        if (!kept)
            ::unlinkat(dirFd, name.c_str(), 0);
    }
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    void keep() { kept = true; }

private:
    int dirFd;
    std::string name;
    bool kept = false;
};

bool writeWhole(int fd, const char* data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        if (w == 0) {
            errno = EIO;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// "user", "user:group", ":group" or "user:" (the user's login group), as
// chown(1) reads them; -1 keeps the creator's id.
int parseOwner(lua_State* L, const std::string& path, const std::string& owner, uid_t& uid, gid_t& gid)
{
    const std::string what = "cannot give " + path.substr(0, 256) + " to " + owner.substr(0, 64) + ": ";
    uid = static_cast<uid_t>(-1);
    gid = static_cast<gid_t>(-1);
    const auto colon = owner.find(':');
    const std::string user = owner.substr(0, colon);
    const std::string group = colon == std::string::npos ? "" : owner.substr(colon + 1);
    if (user.empty() && group.empty())
        return failed(L, what + "no owner named", EINVAL);
    if (!user.empty()) {
        gid_t primary = 0;
        errno = 0;
        if (qvproc::userIds(user, uid, primary) != 0) {
            const int e = errno;
            return e ? failedErrno(L, what + "cannot look up the user", e)
                     : failed(L, what + "no such user", ENOENT);
        }
        if (colon != std::string::npos && group.empty())
            gid = primary;
    }
    if (!group.empty()) {
        errno = 0;
        if (qvproc::groupId(group, gid) != 0) {
            const int e = errno;
            return e ? failedErrno(L, what + "cannot look up the group", e)
                     : failed(L, what + "no such group", ENOENT);
        }
    }
    return 0;
}

// The mode at `index`: an octal string ("0640") or a number; absent
// keeps `mode`. 0, or the count of the refusal it pushed.
int readMode(lua_State* L, int index, mode_t& mode)
{
    if (lua_type(L, index) == LUA_TNUMBER) {
        lua_Integer m = lua_tointeger(L, index);
        if (m < 0 || m > 07777)
            return failed(L, "not a file mode: " + std::to_string(m), EINVAL);
        mode = static_cast<mode_t>(m);
    } else if (lua_type(L, index) == LUA_TSTRING) {
        const std::string text = stringArg(L, index);
        unsigned int m = 0;
        char rest = 0;
        if (std::sscanf(text.c_str(), "%o%c", &m, &rest) != 1 || m > 07777)
            return failed(L, "not a file mode: '" + text.substr(0, 16) + "'", EINVAL);
        mode = static_cast<mode_t>(m);
    }
    return 0;
}

int QV_fs_write_atomic(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    if (!lua_isnoneornil(L, 3) && lua_type(L, 3) != LUA_TNUMBER)
        luaL_checkstring(L, 3);
    if (!lua_isnoneornil(L, 4))
        luaL_checkstring(L, 4);
    if (!lua_isnoneornil(L, 5))
        luaL_checkstring(L, 5);

    const std::string path = stringArg(L, 1);
    size_t length = 0;
    const char* content = lua_tolstring(L, 2, &length);
    mode_t mode = 0644;
    if (int n = readMode(L, 3, mode))
        return n;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    const bool owned = !lua_isnoneornil(L, 4);
    if (owned)
        if (int n = parseOwner(L, path, stringArg(L, 4), uid, gid))
            return n;

    std::string dir, base;
    if (!splitPath(path, dir, base))
        return failed(L, "not a file path: " + path.substr(0, 256), EINVAL);
    std::string tmp = "." + base + ".qvnew";
    const bool staged = !lua_isnoneornil(L, 5);
    if (staged) {
        std::string stagedDir;
        if (!splitPath(stringArg(L, 5), stagedDir, tmp) || stagedDir != dir)
            return failed(L, "the staged file must lie beside " + path.substr(0, 256), EINVAL);
        if (tmp == base)
            return failed(L, "the staged file cannot be " + path.substr(0, 256) + " itself", EINVAL);
    }

    UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.fd < 0) {
        const int e = errno;
        return failedErrno(L, "cannot open " + dir.substr(0, 256), e);
    }
    // Whatever holds the temporary name (a file of a write that died, a
    // link someone planted) goes as a name; O_EXCL then makes sure the
    // descriptor is of a file this call created.
    if (::unlinkat(dirFd.fd, tmp.c_str(), 0) != 0 && errno != ENOENT) {
        const int e = errno;
        return failedErrno(L, "cannot clear " + dir.substr(0, 256) + "/" + tmp, e);
    }
    UniqueFd fd(::openat(dirFd.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
    if (fd.fd < 0) {
        const int e = errno;
        return failedErrno(L, "cannot create " + dir.substr(0, 256) + "/" + tmp, e);
    }
    Staged guard(dirFd.fd, tmp);
    const std::string shown = path.substr(0, 256);
    // The owner first: chown clears the set-id bits that the mode may ask for.
    if (owned && ::fchown(fd.fd, uid, gid) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot give " + shown + " to " + stringArg(L, 4).substr(0, 64), e);
    }
    if (::fchmod(fd.fd, mode) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot set the mode of " + shown, e);
    }
    if (!writeWhole(fd.fd, content, length)) {
        const int e = errno;
        return failedErrno(L, "cannot write " + shown, e);
    }
    if (::fsync(fd.fd) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot sync " + shown, e);
    }
    const int closing = fd.fd;
    fd.fd = -1;
    if (::close(closing) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot write " + shown, e);
    }
    if (staged) {
        guard.keep();
        lua_pushboolean(L, 1);
        return 1;
    }
    if (::renameat(dirFd.fd, tmp.c_str(), dirFd.fd, base.c_str()) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot put " + shown + " in place", e);
    }
    guard.keep();
    if (::fsync(dirFd.fd) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot sync " + dir.substr(0, 256), e);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_link(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const std::string from = stringArg(L, 1), to = stringArg(L, 2);
    // Flags 0: a link at `from` is linked as itself, not its target.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot link " + from.substr(0, 256) + " to " + to.substr(0, 256), e);
    }
    lua_pushboolean(L, 1);
    return 1;
}

int QV_fs_sync_dir(lua_State* L)
{
    luaL_checkstring(L, 1);
    const std::string dir = stringArg(L, 1);
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.fd < 0 || ::fsync(fd.fd) != 0) {
        const int e = errno;
        return failedErrno(L, "cannot sync " + dir.substr(0, 256), e);
    }
    lua_pushboolean(L, 1);
    return 1;
}

// Whether only this process's user may add a name to the directory: its
// own, writable by neither group nor others. A link found in any other
// directory (a web space, the mail spool, /tmp) may be a tenant's.
bool heldAlone(int dirFd)
{
    struct stat st{};
    return ::fstat(dirFd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An absolute path opened from "/" one component at a time. A link is
// followed only where it lies in a directory held alone (root's /var/run,
// an administrator's link in /etc); elsewhere a link ends the walk, on the
// way and in the last place alike. ".." is refused: after a followed link
// it leads somewhere the text does not say.
class Walk {
public:
    UniqueFd dir; // the directory holding the last component
    std::string base;
    std::string link; // on ELOOP, the path up to the link that was not followed

    // 0 or the error number.
    int toParent(const std::string& path)
    {
        if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
            return EINVAL;
        std::vector<std::string> parts;
        for (size_t i = 0; i < path.size();) {
            size_t j = path.find('/', i);
            if (j == std::string::npos)
                j = path.size();
            const std::string part = path.substr(i, j - i);
            if (part == "..")
                return EINVAL;
            if (!part.empty() && part != ".")
                parts.push_back(part);
            i = j + 1;
        }
        if (parts.empty())
            return EINVAL;
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd < 0)
            return errno;
        std::string walked;
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            walked += "/" + parts[i];
            const bool follow = heldAlone(dir.fd);
            const int next =
                ::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
            if (next < 0) {
                const int e = errno;
                return isLink(dir.fd, parts[i], walked) ? ELOOP : e;
            }
            dir.reset(next);
        }
        base = parts.back();
        return 0;
    }

    // The last component (O_PATH) by the same rule: 0 or the error number.
    int open(const std::string& path, UniqueFd& out)
    {
        if (int e = toParent(path))
            return e;
        const bool follow = heldAlone(dir.fd);
        out.reset(::openat(dir.fd, base.c_str(), O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
        if (out.fd < 0)
            return errno;
        struct stat st{};
        if (::fstat(out.fd, &st) != 0)
            return errno;
        if (S_ISLNK(st.st_mode)) {
            link = path;
            return ELOOP;
        }
        return 0;
    }

    // The refusal for error `e` of an operation described by `what`.
    int fail(lua_State* L, const std::string& what, int e) const
    {
        if (e == ELOOP && !link.empty())
            return failed(L, what + ": " + link.substr(0, 256) + " is a symbolic link, not followed", e);
        if (e == EINVAL)
            return failed(L, what + ": not an absolute path without '..'", e);
        return failedErrno(L, what, e);
    }

private:
    bool isLink(int dirFd, const std::string& name, const std::string& walked)
    {
        struct stat st{};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return false;
        link = walked;
        return true;
    }
};

// chmod(path, mode): the mode ("0750" or a number) set on the path itself.
int QV_fs_chmod(lua_State* L)
{
    luaL_checkstring(L, 1);
    if (lua_type(L, 2) != LUA_TNUMBER)
        luaL_checkstring(L, 2);
    const std::string path = stringArg(L, 1);
    mode_t mode = 0;
    if (int n = readMode(L, 2, mode))
        return n;
    const std::string what = "cannot set the mode of " + path.substr(0, 256);
    Walk walk;
    UniqueFd fd;
    if (int e = walk.open(path, fd))
        return walk.fail(L, what, e);
    // An O_PATH descriptor takes no fchmod; its /proc name leads to the
    // very inode that was opened, not back through the path.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.fd);
    if (::chmod(proc.c_str(), mode) != 0)
        return failedErrno(L, what, errno);
    lua_pushboolean(L, 1);
    return 1;
}

// chown(path, owner): owner as write_atomic takes it ("user",
// "user:group", ":group", "user:" for the user's login group).
int QV_fs_chown(lua_State* L)
{
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    const std::string path = stringArg(L, 1), owner = stringArg(L, 2);
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    if (int n = parseOwner(L, path, owner, uid, gid))
        return n;
    const std::string what = "cannot give " + path.substr(0, 256) + " to " + owner.substr(0, 64);
    Walk walk;
    UniqueFd fd;
    if (int e = walk.open(path, fd))
        return walk.fail(L, what, e);
    if (::fchownat(fd.fd, "", uid, gid, AT_EMPTY_PATH) != 0)
        return failedErrno(L, what, errno);
    lua_pushboolean(L, 1);
    return 1;
}

// mkdir(path [, mode]): one directory made in its parent, its mode
// (default 0755) set whatever the umask. A name that is there already
// fails with EEXIST, as mkdir(2) does.
int QV_fs_mkdir(lua_State* L)
{
    luaL_checkstring(L, 1);
    if (!lua_isnoneornil(L, 2) && lua_type(L, 2) != LUA_TNUMBER)
        luaL_checkstring(L, 2);
    const std::string path = stringArg(L, 1);
    mode_t mode = 0755;
    if (int n = readMode(L, 2, mode))
        return n;
    const std::string what = "cannot create " + path.substr(0, 256);
    Walk walk;
    if (int e = walk.toParent(path))
        return walk.fail(L, what, e);
    // Made closed, opened again as a directory under the same name (a
    // swap in between meets O_NOFOLLOW), then opened up to its mode.
    if (::mkdirat(walk.dir.fd, walk.base.c_str(), 0700) != 0)
        return failedErrno(L, what, errno);
    UniqueFd made(::openat(walk.dir.fd, walk.base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.fd < 0 || ::fchmod(made.fd, mode) != 0)
        return failedErrno(L, what, errno);
    lua_pushboolean(L, 1);
    return 1;
}

} // namespace

void lua_qv_fs_atomic_register(lua_State* L)
{
    static const luaL_Reg functions[] = {{"write_atomic", QV_fs_write_atomic}, {"link", QV_fs_link},
        {"sync_dir", QV_fs_sync_dir}, {"chmod", QV_fs_chmod}, {"chown", QV_fs_chown}, {"mkdir", QV_fs_mkdir},
        {nullptr, nullptr}};
    lua_qv_openlib(L, "QV.fs", functions);
    lua_pop(L, 1);
}
