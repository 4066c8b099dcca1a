#include "main/DatabaseDirectory.h"

#include "libtessel/Util/Util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace DatabaseDirectory {

namespace {

// Root's, written by the service user's group, passed through by all (a
// web space's owner reads a validation file the agent stages below it).
// Sticky: the service user renames and removes only its own files, never
// what the agent keeps beside them as root.
constexpr mode_t kMode = S_ISVTX | 0775;

std::string ownerName(uid_t uid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

[[noreturn]] void refuse(const char* what, const std::string& path, const std::string& user)
{
    struct stat st {};
    const std::string owner = ::stat(path.c_str(), &st) == 0 ? ownerName(st.st_uid) : std::string("?");
    throw std::runtime_error(std::string("The database ") + what + " '" + path + "' is not writable by the user '" +
                             user + "' the panel runs as (owner: " + owner + "); give it to that user: chown " +
                             user + ": " + path);
}

} // namespace

std::string directory(const std::string& driver, const std::string& dbName)
{
    if (driver != "sqlite" || dbName.empty() || dbName == ":memory:" || dbName.compare(0, 5, "file:") == 0)
        return {};
    std::filesystem::path dir = std::filesystem::path(dbName).parent_path();
    return dir.empty() ? std::string(".") : dir.string();
}

void prepare(const std::string& driver, const std::string& dbName, const std::string& user, const std::string& group)
{
    const std::string dir = directory(driver, dbName);
    if (dir.empty() || ::geteuid() != 0)
        return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return;
    gid_t gid;
    try {
        (void)Util::getpwnam(user);
        gid = Util::getgrnam(group);
    } catch (const std::exception& e) {
        throw std::runtime_error("The panel's user '" + user + "' and group '" + group +
                                 "' (settings user and group) are needed for its database directory: " + e.what());
    }
    // The parents are passed through by the service user; the umask must
    // not close them.
    std::vector<std::filesystem::path> missing;
    for (auto p = std::filesystem::path(dir).parent_path();
         !p.empty() && p != p.root_path() && ::stat(p.c_str(), &st) != 0; p = p.parent_path())
        missing.push_back(p);
    for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
        if (::mkdir(p->c_str(), 0755) == 0) {
            if (::chmod(p->c_str(), 0755) != 0)
                throw std::runtime_error("Cannot set the mode of '" + p->string() + "': " + std::strerror(errno));
        } else if (errno != EEXIST) {
            throw std::runtime_error("Cannot make the directory '" + p->string() + "': " + std::strerror(errno));
        }
    }
    // Made closed and given by descriptor: there is no moment in which
    // another user finds it open, nor a name to swap before the change.
    // One that someone else made meanwhile keeps its owner, as any other.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            return;
        throw std::runtime_error("Cannot make the database directory '" + dir + "': " + std::strerror(errno));
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Cannot open the database directory '" + dir + "': " + std::strerror(errno));
    const bool given = ::fchown(fd, 0, gid) == 0 && ::fchmod(fd, kMode) == 0;
    const int err = errno;
    ::close(fd);
    if (!given)
        throw std::runtime_error("Cannot give the database directory '" + dir + "' to the group '" + group +
                                 "': " + std::strerror(err));
}

void checkWritable(const std::string& driver, const std::string& dbName, const std::string& user)
{
    const std::string dir = directory(driver, dbName);
    if (dir.empty())
        return;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        refuse("directory", dir, user);
    // The journal SQLite keeps beside the database, too: a root's one left
    // behind is a "disk I/O error" at the first write.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = dbName + suffix;
        if (::faccessat(AT_FDCWD, file.c_str(), F_OK, AT_EACCESS) == 0 &&
            ::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
            refuse("file", file, user);
    }
}

} // namespace DatabaseDirectory
