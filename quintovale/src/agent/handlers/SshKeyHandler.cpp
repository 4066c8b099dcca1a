#include "agent/handlers/SshKeyHandler.h"

#include "agent/handlers/support/AtomicFileChange.h"
#include "common/AuthorizedKeysLine.h"
#include "agent/handlers/support/FileApiPaths.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "agent/QvcpAnswer.h"
#include "agent/platform/UidSwitchGuard.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

const char* const kMarker = "#!QV ";

// Changes of one key file, one at a time in the agent: a rewrite that read
// the file before another's save would put back what that one removed, and
// two first adds would both make `.ssh`. Other files' changes do not wait,
// so a user holding his own file's lock delays only changes of that file.
class KeyFileTurn {
public:
    explicit KeyFileTurn(std::string path) : _path(std::move(path))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _free.wait(lock, [this] { return !_busy.count(_path); });
        _busy.insert(_path);
    }
    ~KeyFileTurn()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _busy.erase(_path);
        }
        _free.notify_all();
    }
    KeyFileTurn(const KeyFileTurn&) = delete;
    KeyFileTurn& operator=(const KeyFileTurn&) = delete;

private:
    std::string _path;
    static inline std::mutex _mutex;
    static inline std::condition_variable _free;
    static inline std::set<std::string> _busy;
};

// A text from a file or a peer as it goes into a log line.
std::string shownKeyText(const std::string& text)
{
    return StringUtil::hexEscapeNonPrintable(text.substr(0, 200));
}

struct KeyFile {
    std::string path;   // <home>/.ssh/authorized_keys
    std::string sshDir; // <home>/.ssh
};

// The key file of the request's `path`: an absolute path without "." or
// ".." components and without a NUL, so that it names the home it says.
KeyFile keyFileOf(const json& data)
{
    const std::string& home = data.at("path").get_ref<const std::string&>();
    if (home.empty() || home[0] != '/' || home.size() > 4096 || home.find('\0') != std::string::npos)
        throw std::invalid_argument("invalid path");
    for (const auto& part : StringUtil::split<std::vector<std::string>>(home, "/", false, false))
        if (part == "." || part == "..")
            throw std::invalid_argument("invalid path");
    KeyFile f;
    // One spelling per home, so that one file has one turn (KeyFileTurn).
    std::string clean;
    for (char c : home)
        if (c != '/' || clean.empty() || clean.back() != '/')
            clean += c;
    f.sshDir = clean + (clean.back() == '/' ? "" : "/") + ".ssh";
    f.path = f.sshDir + "/authorized_keys";
    return f;
}

// The web space's user; root is never one, and a file of root's would be
// changed with root's rights.
const std::string& userOf(const json& data)
{
    const std::string& user = data.at("user").get_ref<const std::string&>();
    auto [uid, gid] = Util::getpwnam(user);
    (void)gid;
    if (uid == 0)
        throw std::invalid_argument("refusing to act as root");
    return user;
}

bool keyPathExists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// `.ssh`, when it is there, must be a directory of its own: a link would
// take the agent's work elsewhere.
void requirePlainSshDir(const KeyFile& f)
{
    struct stat st {};
    if (::lstat(f.sshDir.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error(".ssh is a symbolic link (" + shownKeyText(f.sshDir) + ")");
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error(".ssh is no directory (" + shownKeyText(f.sshDir) + ")");
}

// The key file, opened as the user's identity holds: no link followed, no
// FIFO waited for, nothing but a regular file taken.
int openKeyFile(const std::string& path, int flags)
{
    errno = 0;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The JSON form of an entry read from the file, fit to be sent: bytes of
// the user's that are not UTF-8 show as U+FFFD (the panel's answer would
// fail as a whole otherwise), while the identifier stays that of the bytes
// in the file, so that the entry can still be replaced or removed.
json shownEntry(const AuthorizedKeysLine& entry)
{
    return json::parse(entry.toJson().dump(-1, ' ', false, json::error_handler_t::replace));
}

void answerKeys(QvcpRequest& request, json result)
{
    if (uint32_t random = client::Qvcp::requestRandom(request))
        result["random"] = random;
    HandlerUtils::answerPanel(request, result);
}

json keyFailure(const char* detail, int status)
{
    json out = {{"success", false}, {"detail", detail}};
    if (status)
        out["httpStatus"] = status;
    return out;
}

// Makes `.ssh` (0700) for the user, below the home opened without
// following a link. In a home of the user's, the user makes it: root would
// have to give the new directory away by its name, which the owner of the
// home can meanwhile point at another directory of his tree. A home of
// root's (an SFTP chroot, which the user must not own) gets it from root,
// through that descriptor, when nobody else may change the home's entries.
void makeSshDir(const KeyFile& f, const std::string& user)
{
    auto [uid, gid] = Util::getpwnam(user);
    const std::string home = f.sshDir.substr(0, f.sshDir.size() - 4); // with its final slash
    auto fail = [&f](const char* step, int error) {
        return std::runtime_error(StringUtil::sprintf("%s(%s) failed: %s", step, f.sshDir.c_str(), std::strerror(error)));
    };
    const fileapi::Fd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!homeFd || ::fstat(homeFd.get(), &st) != 0)
        throw fail("open home", errno);
    if (st.st_uid == uid) {
        UidSwitchGuard guard(user, "");
        UidSwitchStep step(guard);
        if (::mkdirat(homeFd.get(), ".ssh", 0700) != 0)
            throw fail("mkdir", errno);
        return;
    }
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
        throw std::runtime_error("home of another owner or open to others (" + shownKeyText(home) + ")");
    if (::mkdirat(homeFd.get(), ".ssh", 0700) != 0)
        throw fail("mkdir", errno);
    const fileapi::Fd fd(::openat(homeFd.get(), ".ssh", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw fail("open", errno);
    if (::fchown(fd.get(), uid, gid) != 0)
        throw std::runtime_error(StringUtil::sprintf("chown(%s, %d, %d) failed: %s", f.sshDir.c_str(),
            static_cast<int>(uid), static_cast<int>(gid), std::strerror(errno)));
}

// Lines of an open file, each with its newline; owns the descriptor.
class KeyLineReader {
public:
    explicit KeyLineReader(int fd) : _in(::fdopen(fd, "r"))
    {
        if (!_in) {
            ::close(fd);
            throw std::runtime_error("fdopen failed");
        }
    }
    ~KeyLineReader()
    {
        std::fclose(_in);
        std::free(_buffer);
    }
    KeyLineReader(const KeyLineReader&) = delete;
    KeyLineReader& operator=(const KeyLineReader&) = delete;

    // False at the end; a read error ends the listing as the end does.
    bool next(std::string& line)
    {
        const ssize_t n = ::getline(&_buffer, &_size, _in);
        if (n <= 0)
            return false;
        line.assign(_buffer, static_cast<size_t>(n));
        return true;
    }

private:
    FILE* _in;
    char* _buffer = nullptr;
    size_t _size = 0;
};

enum class KeyLineKind { Marker, Comment, Empty, Entry };

KeyLineKind keyLineKindOf(const std::string& line)
{
    if (StringUtil::startsWith(line, kMarker))
        return KeyLineKind::Marker;
    if (!line.empty() && line[0] == '#')
        return KeyLineKind::Comment;
    if (line.empty() || line == "\n")
        return KeyLineKind::Empty;
    return KeyLineKind::Entry;
}

std::string withoutNewlineOf(const std::string& line)
{
    return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

// Reads the key file for a change: as the user, after the `.ssh` check.
AtomicFileChange openChange(const KeyFile& f, UidSwitchGuard& guard)
{
    requirePlainSshDir(f);
    guard.lock();
    AtomicFileChange file(f.path);
    guard.unlock();
    if (file.targetSize() > SshKeyHandler::kMaxKeyFileSize)
        throw std::runtime_error("authorized_keys file too large (" + shownKeyText(f.path) + ")");
    return file;
}

// Invalid `new` of a change: the panel checks the entry before it sends
// it, so this is a panel that should not be trusted with the file.
bool refusedEntry(QvcpRequest& request, const AuthorizedKeysLine& entry)
{
    try {
        entry.checkWritable();
        return false;
    } catch (const std::invalid_argument& e) {
        Log::log(Log::ERR, 0, nullptr, 0, std::string("Refusing ssh key: ") + e.what());
        answerKeys(request, keyFailure("Invalid key entry", 400));
        return true;
    }
}

} // namespace

bool searchReplace(AtomicFileChange& file, const std::string& identifier, const std::string& replacement)
{
    std::string line;
    std::string pendingMarker;
    bool matched = false;
    long read = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = file.getline(line);
        if (n == 0)
            break;
        if (n < 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Error while reading authorized_keys file (%s): %s",
                file.getFilename().c_str(), std::strerror(errno));
            throw std::runtime_error("Error while reading authorizes_keys file!");
        }
        read += n;
        if (read > SshKeyHandler::kMaxKeyFileSize)
            throw std::runtime_error("authorized_keys file too large (" + shownKeyText(file.getFilename()) + ")");
        switch (keyLineKindOf(line)) {
        case KeyLineKind::Marker:
            pendingMarker = line;
            continue;
        case KeyLineKind::Comment:
        case KeyLineKind::Empty:
            file.writeAll(line);
            continue;
        case KeyLineKind::Entry:
            break;
        }
        const std::string markerText = pendingMarker.empty() ? "" : withoutNewlineOf(pendingMarker).substr(5);
        try {
            AuthorizedKeysLine entry(withoutNewlineOf(line), markerText);
            if (entry.getHash() == identifier) {
                matched = true;
                if (!replacement.empty())
                    file.writeAll(replacement + "\n");
                pendingMarker.clear();
                continue;
            }
        } catch (const std::invalid_argument& e) {
            if (Log::wants(Log::DEBUG, 0))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "ignoring invalid entry in '%s': %s", file.getFilename().c_str(),
                    shownKeyText(e.what()).c_str());
        }
        if (!pendingMarker.empty())
            file.writeAll(pendingMarker);
        file.writeAll(line);
        pendingMarker.clear();
    }
    return matched;
}

void SshKeyHandler::addRoutes(QvcpRouter& router)
{
    router.addCmd("QV.ssh.key.list", true, &SshKeyHandler::list);
    router.addCmd("QV.ssh.key.add", true, &SshKeyHandler::add);
    router.addCmd("QV.ssh.key.edit", true, &SshKeyHandler::edit);
    router.addCmd("QV.ssh.key.del", true, &SshKeyHandler::remove);
}

void SshKeyHandler::list(QvcpRequest& request, json& data)
{
    json result = json::array();
    try {
        const KeyFile f = keyFileOf(data);
        if (!keyPathExists(f.path)) {
            answerKeys(request, {{"success", true}, {"data", json::array()}});
            return;
        }
        UidSwitchGuard guard(userOf(data), "");
        requirePlainSshDir(f);
        guard.lock();
        int fd = openKeyFile(f.path, O_RDONLY);
        const int error = errno;
        guard.unlock();
        if (fd < 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to open authorized_keys file (%s): %s", f.path.c_str(),
                std::strerror(error));
            answerKeys(request, keyFailure("Failed to open authorized_keys file.", 0));
            return;
        }
        KeyLineReader in(fd);
        std::string pendingMarker;
        std::string line;
        long total = 0;
        while (in.next(line)) {
            total += static_cast<long>(line.size());
            if (total > kMaxKeyFileSize)
                throw std::runtime_error("authorized_keys file too large (" + shownKeyText(f.path) + ")");
            line = withoutNewlineOf(line);
            switch (keyLineKindOf(line)) {
            case KeyLineKind::Marker:
                pendingMarker = line.substr(5);
                continue;
            case KeyLineKind::Comment:
            case KeyLineKind::Empty:
                continue;
            case KeyLineKind::Entry:
                break;
            }
            try {
                result.push_back(shownEntry(AuthorizedKeysLine(line, pendingMarker)));
            } catch (const std::invalid_argument&) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "ignoring invalid line found in authorized_keys file '%s'",
                    f.path.c_str());
            }
            pendingMarker.clear();
        }
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while reading authorized_keys file: %s", shownKeyText(e.what()).c_str());
        answerKeys(request, keyFailure("Error while reading authorized_keys file.", 0));
        return;
    }
    answerKeys(request, {{"success", true}, {"data", std::move(result)}});
}

void SshKeyHandler::add(QvcpRequest& request, json& data)
{
    const char* const failed = "Failed to add key in authorized_keys file. see log for details";
    // Request errors go to the router's error answer.
    const KeyFile f = keyFileOf(data);
    const std::string user = userOf(data);
    const AuthorizedKeysLine entry(data.at("new"));
    if (refusedEntry(request, entry))
        return;
    KeyFileTurn turn(f.path);
    try {
        requirePlainSshDir(f);
        if (!keyPathExists(f.sshDir))
            makeSshDir(f, user);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to create .ssh directory (%s): %s", f.path.c_str(),
            shownKeyText(e.what()).c_str());
        answerKeys(request, keyFailure(failed, 500));
        return;
    }
    UidSwitchGuard guard(user, "");
    guard.lock();
    int fd = openKeyFile(f.path, O_RDWR | O_APPEND | O_CREAT);
    const int openError = errno;
    guard.unlock();
    if (fd < 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to open authorized_keys file (%s): %s", f.path.c_str(),
            std::strerror(openError));
        answerKeys(request, keyFailure(failed, 500));
        return;
    }
    struct stat st {};
    ::fstat(fd, &st);
    std::string text = static_cast<std::string>(entry) + "\n";
    // A last line without its newline would swallow the new entry.
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        text.insert(0, "\n");
    errno = 0;
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int writeError = errno;
    if (n != static_cast<ssize_t>(text.size())) {
        // Half an entry (a full disk, the user's quota) goes again: the
        // file is as it was.
        if (n > 0 && ::ftruncate(fd, st.st_size) != 0)
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to cut back authorized_keys file (%s): %s", f.path.c_str(),
                std::strerror(errno));
        ::close(fd);
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to write new key to authorized_keys file (%s): %s", f.path.c_str(),
            n < 0 ? std::strerror(writeError) : "short write");
        answerKeys(request, keyFailure(failed, 500));
        return;
    }
    ::close(fd);
    answerKeys(request, {{"success", true}});
}

namespace {

// The key file rewritten with the entry of the request's "ident" replaced
// (an empty replacement drops it), in the file's turn and as its user.
json rewriteEntry(const KeyFile& f, const json& data, const std::string& replacement)
{
    const std::string& ident = data.at("ident").get_ref<const std::string&>();
    KeyFileTurn turn(f.path);
    UidSwitchGuard guard(userOf(data), "");
    AtomicFileChange file = openChange(f, guard);
    if (!searchReplace(file, ident, replacement))
        return keyFailure("Key not found in authorized_keys file", 404);
    guard.lock();
    file.save();
    guard.unlock();
    return {{"success", true}};
}

} // namespace

void SshKeyHandler::edit(QvcpRequest& request, json& data)
{
    json result;
    try {
        const KeyFile f = keyFileOf(data);
        if (!keyPathExists(f.path)) {
            Log::log(Log::ERR, 0, nullptr, 0, "authorized_keys file does not exist (edit not possible): " + f.path);
            answerKeys(request, keyFailure("authorized_keys file not found", 404));
            return;
        }
        const AuthorizedKeysLine entry(data.at("new"));
        if (refusedEntry(request, entry))
            return;
        result = rewriteEntry(f, data, static_cast<std::string>(entry));
    } catch (const std::exception& e) {
        Log::log(Log::ERR, 0, nullptr, 0, shownKeyText(e.what()));
        result = keyFailure("Failed to edit key in authorized_keys file. see log for details", 500);
    }
    answerKeys(request, std::move(result));
}

void SshKeyHandler::remove(QvcpRequest& request, json& data)
{
    json result;
    try {
        const KeyFile f = keyFileOf(data);
        if (!keyPathExists(f.path)) {
            answerKeys(request, {{"success", true}});
            return;
        }
        result = rewriteEntry(f, data, "");
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error removing ssh key: %s", shownKeyText(e.what()).c_str());
        result = keyFailure("Failed to remove key from authorized_keys file. see log for details", 500);
    }
    answerKeys(request, std::move(result));
}
