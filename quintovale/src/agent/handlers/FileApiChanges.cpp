// The file manager's changing commands: "QV.files.perm.change",
// "QV.files.mkdir", "QV.files.rm", "QV.files.mv" and "QV.files.cp".
//
// Each works on the entry itself, addressed by its confined parent
// directory's descriptor and its name: a symbolic link is removed, moved
// or copied as the link it is, never followed, and permissions of a link
// are not changed (refused). Trees are walked descriptor by descriptor
// with O_NOFOLLOW, so a link swapped in during the walk is not entered.

#include "agent/handlers/FileApiHandler.h"
#include "agent/handlers/support/FileApiPaths.h"
#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace fileapi;

namespace {

// Deeper trees are refused by rm and cp: each level holds a descriptor.
constexpr int kMaxDepth = 256;
constexpr const char* kEmpty = "Given path was empty";

bool readRecursive(const json& data)
{
    return data.contains("recursive") && data["recursive"].get<bool>();
}

// The entry's own metadata; kNotFound when there is none.
struct stat ownStat(const Entry& e)
{
    struct stat st {};
    if (::fstatat(e.dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "realpath: %s", strerror(errno));
        throw Refusal(Http::NOT_FOUND, kNotFound);
    }
    return st;
}

// Removes name below dirfd with all it holds; 0 or the errno of the
// failure.
int removeTree(int dirfd, const char* name, int depth)
{
    if (::unlinkat(dirfd, name, 0) == 0)
        return 0;
    if (errno != EISDIR)
        return errno;
    if (depth >= kMaxDepth)
        return ELOOP;
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    Dir dir(::fdopendir(fd));
    if (!dir) {
        int e = errno;
        ::close(fd);
        return e;
    }
    // Removing while reading may hide an entry from this pass: another
    // pass takes what the first left.
    for (int pass = 0; pass < 3; ++pass) {
        ::rewinddir(dir.get());
        while (dirent* e = ::readdir(dir.get())) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            if (int rc = removeTree(fd, e->d_name, depth + 1))
                return rc;
        }
        if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0)
            return 0;
        if (errno != ENOTEMPTY)
            return errno;
    }
    return ENOTEMPTY;
}

// Copies the bytes of in to out; 0 or the errno.
int copyBytes(int in, int out)
{
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                return errno;
            off += w;
        }
    }
}

struct Copy {
    uid_t uid;
    std::string failure;

    bool fail(const std::string& what, int error)
    {
        failure = what + ": " + strerror(error);
        return false;
    }

    // Copies the entry from/fromName to to/toName, which does not exist.
    bool entry(int from, const char* fromName, int to, const char* toName, bool recursive, int depth)
    {
        struct stat st {};
        if (::fstatat(from, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail("stat", errno);
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(PATH_MAX + 1);
            ssize_t n = ::readlinkat(from, fromName, target.data(), target.size() - 1);
            if (n < 0)
                return fail("readlink", errno);
            target[static_cast<size_t>(n)] = '\0';
            if (::symlinkat(target.data(), to, toName) != 0)
                return fail("symlink", errno);
            return true;
        }
        if (S_ISREG(st.st_mode)) {
            if (S_ISREG(st.st_mode) && st.st_nlink > 1 && st.st_uid != uid)
                return fail("hard link to a file of another owner", EPERM);
            Fd in(::openat(from, fromName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!in)
                return fail("open", errno);
            Fd out(::openat(to, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out)
                return fail("create", errno);
            if (int rc = copyBytes(in.get(), out.get()))
                return fail("copy", rc);
            // Exactly the source's bits, whatever the process's umask.
            if (::fchmod(out.get(), st.st_mode & 0777) != 0)
                return fail("chmod", errno);
            return true;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!recursive)
                return true;
            if (depth >= kMaxDepth)
                return fail("directory tree too deep", ELOOP);
            Fd src(::openat(from, fromName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!src)
                return fail("open", errno);
            if (::mkdirat(to, toName, 0700) != 0)
                return fail("mkdir", errno);
            Fd dst(::openat(to, toName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dst)
                return fail("open", errno);
            int dupd = ::dup(src.get());
            Dir dir(dupd >= 0 ? ::fdopendir(dupd) : nullptr);
            if (!dir) {
                if (dupd >= 0)
                    ::close(dupd);
                return fail("opendir", errno);
            }
            while (dirent* e = ::readdir(dir.get())) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                    continue;
                if (!entry(src.get(), e->d_name, dst.get(), e->d_name, true, depth + 1))
                    return false;
            }
            if (::fchmod(dst.get(), st.st_mode & 0777) != 0)
                return fail("chmod", errno);
            return true;
        }
        // FIFOs and sockets have no content to copy, and a device node is
        // not the web space's to duplicate: left out of a tree.
        if (depth > 0) {
            Log::log(Log::INFO, 0, nullptr, 0, "Copy leaves out a special file");
            return true;
        }
        return fail("not a regular file or directory", EINVAL);
    }
};

// Runs one change as the web space's user, on its confined base path,
// and answers: success when `work` returns, the refusal when it refuses.
// The identity is given back before the answer goes.
template <typename Work>
void runChange(QvcpRequest& request, const json& data, Work&& work)
{
    UidSwitchGuard guard(data.at("username").get<std::string>(), "");
    const std::string basePath = data.at("basePath").get<std::string>();
    try {
        UidSwitchStep as(guard);
        Base base = openBase(basePath);
        work(base, guard);
        as.release();
        sendQvcpSuccess(request, json());
    } catch (const Refusal& r) {
        sendQvcpError(request, r.what(), r.status(), 0);
    }
}

} // namespace

void FileApiHandler::changePermissions(QvcpRequest& request, const json& data)
{
    const std::string path = data.at("path").get<std::string>();
    const std::string modeText = data.at("change").at("mode").get<std::string>();
    runChange(request, data, [&](Base& base, const UidSwitchGuard& guard) {
        Entry e = openEntry(base, path);
        const int mode = std::stoi(modeText, nullptr, 8);
        Fd target;
        if (e.name.empty()) {
            target = std::move(e.dir);
        } else {
            target = Fd(::openat(e.dir.get(), e.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!target) {
                Log::logf(Log::ERR, 0, nullptr, 0, "realpath: %s", strerror(errno));
                throw Refusal(Http::NOT_FOUND, kNotFound);
            }
        }
        struct stat st {};
        if (::fstat(target.get(), &st) != 0)
            throw std::runtime_error(std::string("stat() failed: ") + strerror(errno));
        if (S_ISLNK(st.st_mode))
            throw Refusal(Http::BAD_REQUEST, "Permissions of a symbolic link cannot be changed");
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            throw Refusal(Http::BAD_REQUEST, "Permissions of a device cannot be changed");
        refuseForeignHardLink(st, guard.uid());
        // Through the descriptor: the inode that was checked is the one
        // changed.
        int rc;
        do {
            rc = ::chmod(procPath(target.get()).c_str(), static_cast<mode_t>(mode) & 0777);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "chmod() failed: %s", strerror(errno));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to chmod the given file");
        }
    });
}

void FileApiHandler::mkdir(QvcpRequest& request, const json& data)
{
    const std::string path = data.at("path").get<std::string>();
    runChange(request, data, [&](Base& base, const UidSwitchGuard&) {
        Entry e = openEntry(base, path);
        if (e.name.empty())
            throw Refusal(Http::BAD_REQUEST, kEmpty);
        if (::mkdirat(e.dir.get(), e.name.c_str(), 0700) != 0) {
            int error = errno;
            struct stat st {};
            if (error == EEXIST && ::fstatat(e.dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(st.st_mode)) {
                return;
            }
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to create directory: %s", strerror(error));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "failed to create directory");
        }
        // Exactly 0755, whatever the process's umask; the new directory
        // itself, not a link swapped in for it.
        Fd made(::openat(e.dir.get(), e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), 0755) != 0)
            throw std::runtime_error(std::string("Failed to set the new directory's permissions: ") + strerror(errno));
    });
}

void FileApiHandler::rm(QvcpRequest& request, const json& data)
{
    const std::string path = data.at("path").get<std::string>();
    const bool recursive = readRecursive(data);
    runChange(request, data, [&](Base& base, const UidSwitchGuard&) {
        Entry e = openEntry(base, path);
        // Never the base path itself (nor a directory named by "dir/."):
        // one request must not wipe the whole web space.
        if (e.name.empty())
            throw Refusal(Http::BAD_REQUEST, kEmpty);
        const struct stat st = ownStat(e);
        int rc = 0;
        if (S_ISDIR(st.st_mode))
            rc = recursive ? removeTree(e.dir.get(), e.name.c_str(), 0)
                           : (::unlinkat(e.dir.get(), e.name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno);
        else
            rc = ::unlinkat(e.dir.get(), e.name.c_str(), 0) == 0 ? 0 : errno;
        if (rc != 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to remove path: %s", strerror(rc));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "failed to remove path");
        }
    });
}

void FileApiHandler::mv(QvcpRequest& request, const json& data)
{
    const std::string from = data.at("from").get<std::string>();
    const std::string to = data.at("to").get<std::string>();
    runChange(request, data, [&](Base& base, const UidSwitchGuard&) {
        Entry src = openEntry(base, from);
        if (src.name.empty())
            throw Refusal(Http::BAD_REQUEST, kEmpty);
        ownStat(src);
        Entry dst = openEntry(base, to);
        if (dst.name.empty())
            throw Refusal(Http::BAD_REQUEST, kEmpty);
        struct stat st {};
        if (::fstatat(dst.dir.get(), dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            throw Refusal(Http::CONFLICT, "Destination exists");
        // No replacing: an entry that appears at the destination meanwhile
        // stays as it is.
        if (::renameat2(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                throw Refusal(Http::CONFLICT, "Destination exists");
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to move path: %s", strerror(errno));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "failed to move path");
        }
    });
}

void FileApiHandler::cp(QvcpRequest& request, const json& data)
{
    const std::string from = data.at("from").get<std::string>();
    const std::string to = data.at("to").get<std::string>();
    const bool recursive = readRecursive(data);
    runChange(request, data, [&](Base& base, const UidSwitchGuard& guard) {
        Entry src = openEntry(base, from);
        if (src.name.empty())
            throw Refusal(Http::BAD_REQUEST, kEmpty);
        const struct stat st = ownStat(src);
        Entry dst = openEntry(base, to);
        if (dst.name.empty())
            throw Refusal(Http::BAD_REQUEST, "Given 'to' path was empty");
        struct stat there {};
        if (::fstatat(dst.dir.get(), dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            throw Refusal(Http::CONFLICT, "Destination exists");
        if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw Refusal(Http::BAD_REQUEST, "Only files, directories and links can be copied");
        refuseForeignHardLink(st, guard.uid());
        // Without "recursive" a directory would come out as nothing at all
        // while the answer said it was copied.
        if (S_ISDIR(st.st_mode) && !recursive)
            throw Refusal(Http::BAD_REQUEST, "A directory is copied only with recursive=true");
        if (S_ISDIR(st.st_mode) && recursive) {
            // A tree copied into itself would grow with every level.
            const std::string source = realOf(src.dir.get()) + "/" + src.name;
            const std::string target = realOf(dst.dir.get());
            if (inside(target, source))
                throw Refusal(Http::BAD_REQUEST, "A directory cannot be copied into itself");
        }
        Copy copy{guard.uid(), {}};
        if (!copy.entry(src.dir.get(), src.name.c_str(), dst.dir.get(), dst.name.c_str(), recursive, 0)) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to copy %s: %s", shown(from).c_str(), copy.failure.c_str());
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "failed to copy path");
        }
    });
}
