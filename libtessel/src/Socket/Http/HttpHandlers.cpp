#include "libtessel/Socket/Http/HttpHandlers.h"

#include "Socket/Http/HttpDate.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/openat2.h>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr long cacheLifetime = 3 * 24 * 3600;
constexpr uint64_t kSmallFile = 16384;

void answerError(HttpRequest& request, Http::Status status)
{
    HttpError error(request, status, "", nullptr);
    request.answer(error);
}

void appendHex(std::string& text, uint32_t value)
{
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
    text.append(digits, static_cast<size_t>(end - digits));
}

// Each part in lower-case hexadecimal without leading zeros, as 32 bits.
std::string makeEtag(int64_t mtime, size_t nameLength, uint64_t size)
{
    std::string etag = "\"";
    appendHex(etag, static_cast<uint32_t>(mtime));
    etag += '-';
    appendHex(etag, static_cast<uint32_t>(nameLength));
    etag += '-';
    appendHex(etag, static_cast<uint32_t>(size));
    etag += '"';
    return etag;
}

// If-None-Match decides when it matches; otherwise If-Modified-Since, and an
// unparsable date counts as absent.
bool notModified(const HttpRequest& request, const std::string& etag, int64_t mtime)
{
    const std::string& noneMatch = request.getHeader("if-none-match");
    if (!noneMatch.empty() && noneMatch == etag)
        return true;
    const std::string& modifiedSince = request.getHeader("if-modified-since");
    if (modifiedSince.empty())
        return false;
    try {
        return mtime <= Date(modifiedSince, Date::RFC2822).toEpoch();
    } catch (const std::exception&) {
        return false;
    }
}

void answerNotModified(HttpRequest& request, const std::string& etag)
{
    HttpResponse response(request);
    response.setStatus(Http::NOT_MODIFIED);
    response.addHeader("ETag", etag);
    request.answer(response);
}

// The lower-cased text after the last "." of the name's last component.
std::string extensionOf(const std::string& name)
{
    const size_t slash = name.rfind('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    std::string ext = name.substr(dot + 1);
    StringUtil::toLower(ext);
    return ext;
}

void setContentType(HttpResponse& response, const std::string& ext)
{
    auto type = Http::mimeTypes.find(ext);
    if (type == Http::mimeTypes.end())
        return;
    // Without a charset a browser guesses, and text/plain defaults to ASCII.
    if (type->second.compare(0, 5, "text/") == 0)
        response.contentType(type->second + "; charset=utf-8");
    else
        response.contentType(type->second);
}

void addCacheHeaders(HttpResponse& response, const std::string& etag, int64_t mtime)
{
    response.addHeader("ETag", etag);
    response.addHeader("Last-Modified", HttpDate::format(static_cast<time_t>(mtime)));
    response.addHeader("Expires", HttpDate::format(time(nullptr) + cacheLifetime));
}

// A small file goes out in one write with the head instead of a second one
// for the file; the bytes are read now. Files were never compressed on the
// way out (a file range cannot be), and the copy keeps it that way. False
// leaves the file to the caller: too large, a HEAD request (nothing is
// sent), or the file read short (it changed under us).
bool addSmallFile(HttpResponse& response, int fd, uint64_t size, bool head)
{
    if (head || size > kSmallFile)
        return false;
    auto content = std::make_unique<std::string>(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < content->size()) {
        ssize_t n = ::pread(fd, content->data() + got, content->size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    response.add(content.release());
    response.setCompressed(true);
    return true;
}

// A document directory resolved once: a descriptor to open files below it
// and its real path, which the ETag measures. A directory named by its real
// path has its files opened by their full names, which follows a directory
// replaced or moved away by itself; any other is looked at again (one stat)
// on every request, so that its descriptor is renewed when it changed.
struct Root {
    int fd = -1;
    std::string real;
    bool byName = false;
    dev_t dev = 0;
    ino_t ino = 0;
    ~Root()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Roots are the handful of directories routes serve from; a bound keeps
// a misuse with ever-new directories from holding descriptors for ever.
constexpr size_t kMaxRoots = 64;

std::shared_ptr<const Root> rootOf(const std::string& path)
{
    static std::mutex mtx;
    static std::unordered_map<std::string, std::shared_ptr<const Root>> roots;
    {
        std::lock_guard<std::mutex> lk(mtx);
        auto it = roots.find(path);
        if (it != roots.end() && it->second->byName)
            return it->second;
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error(strerror(errno));
    {
        std::lock_guard<std::mutex> lk(mtx);
        auto it = roots.find(path);
        if (it != roots.end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino)
            return it->second;
    }
    auto root = std::make_shared<Root>();
    root->fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root->fd < 0)
        throw std::runtime_error(strerror(errno));
    if (::fstat(root->fd, &st) != 0)
        throw std::runtime_error(strerror(errno));
    root->dev = st.st_dev;
    root->ino = st.st_ino;
    root->real = FileUtil::realpath(path);
    root->byName = root->real == path && path.size() > 1;
    std::lock_guard<std::mutex> lk(mtx);
    if (roots.size() >= kMaxRoots && !roots.count(path))
        roots.clear();
    roots[path] = root;
    return root;
}

// The name below the root as the kernel resolves it when no component is a
// symbolic link; false when ".." would leave the root. climbed tells
// whether any ".." was met.
bool normalise(std::string_view name, std::string& out, bool& climbed)
{
    std::vector<std::string_view> parts;
    climbed = false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t slash = name.find('/', pos);
        if (slash == std::string_view::npos)
            slash = name.size();
        std::string_view part = name.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            climbed = true;
            if (parts.empty())
                return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    out.clear();
    for (std::string_view part : parts) {
        if (!out.empty())
            out += '/';
        out.append(part);
    }
    return true;
}

// Below the root only, through no symbolic link (those take the resolving
// path), never blocking on a FIFO.
// -1 with errno; ENOSYS where the kernel (or a sandbox) lacks openat2.
// A name without ".." that meets no symbolic link stays below the
// directory it is appended to, so a root named by its real path needs no
// descriptor: the full name is opened.
int openBelow(int dirfd, const char* name)
{
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    how.resolve = (dirfd == AT_FDCWD ? 0 : RESOLVE_BENEATH) | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
        // EAGAIN: a rename elsewhere raced the walk; the kernel asks to retry.
        if (fd >= 0 || errno != EAGAIN || attempt == 3)
            return fd;
    }
}

std::atomic<bool> openat2Missing{false};

} // namespace

void HttpHandlers::fileHandler(HttpRequest& request, const std::string& path, bool exact)
{
    fileHandler(request, path, exact, Headers());
}

void HttpHandlers::fileHandler(HttpRequest& request, const std::string& path, bool exact, const Headers& headers)
{
    if (!exact && !openat2Missing.load(std::memory_order_relaxed)) {
        std::shared_ptr<const Root> root;
        try {
            root = rootOf(path);
        } catch (const std::exception& e) {
            Log::log(Log::INFO, 0, nullptr, 0, StringUtil::hexEscapeNonPrintable(path + ": " + e.what()));
            answerError(request, Http::NOT_FOUND);
            return;
        }
        const std::string& name = request.uriVar("*");
        std::string below;
        bool climbed;
        // Outside the root the answer is the same whether the file exists
        // or not: the client learns nothing about the rest of the machine.
        if (!normalise(name, below, climbed)) {
            // ".." above the root may still come back inside: the rare
            // case is left to the resolving path, which decides as before.
            serveByRealpath(request, path, exact, headers);
            return;
        }
        if (below.empty()) {
            answerError(request, Http::NOT_FOUND);
            return;
        }
        const size_t start = name.find_first_not_of('/');
        const char* relative = name.c_str() + (start == std::string::npos ? name.size() : start);
        int fd;
        if (root->byName) {
            // Only the kernel walk of "..", which the root's descriptor
            // keeps below the root, tells a file used as a directory.
            if (climbed) {
                serveByRealpath(request, path, exact, headers);
                return;
            }
            fd = openBelow(AT_FDCWD, (root->real + '/' + relative).c_str());
        } else {
            fd = openBelow(root->fd, relative);
        }
        const int err = errno;
        // A symbolic link on the way is served when it stays inside the
        // root; only resolving it tells, so that rare case takes the slow
        // path.
        if (fd < 0 && (err == ELOOP || err == EXDEV)) {
            serveByRealpath(request, path, exact, headers);
            return;
        }
        if (fd >= 0 || err != ENOSYS) {
            const size_t resolvedLength = root->real.size() + (root->real == "/" ? 0 : 1) + below.size();
            serveOpened(request, fd, err, below, resolvedLength, headers);
            return;
        }
        openat2Missing = true;
    }
    serveByRealpath(request, path, exact, headers);
}

void HttpHandlers::serveByRealpath(HttpRequest& request, const std::string& path, bool exact,
    const Headers& headers)
{
    const std::string target = exact ? path : path + "/" + request.uriVar("*");
    std::string resolved;
    try {
        // Outside the root the answer is the same whether the file exists
        // or not: the client learns nothing about the rest of the machine.
        if (!FileUtil::checkPathPrefix(path, target, &resolved)) {
            answerError(request, Http::NOT_FOUND);
            return;
        }
    } catch (const std::exception& e) {
        Log::log(Log::INFO, 0, nullptr, 0, StringUtil::hexEscapeNonPrintable(target + ": " + e.what()));
        answerError(request, Http::NOT_FOUND);
        return;
    }

    // Non-blocking, so that a FIFO placed below the directory cannot stall
    // the thread in open(); only regular files are served below.
    int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    serveOpened(request, fd, errno, resolved, resolved.size(), headers);
}

void HttpHandlers::serveOpened(HttpRequest& request, int fd, int openErrno, const std::string& resolved,
    size_t resolvedLength, const Headers& headers)
{
    if (fd < 0) {
        const int err = openErrno;
        // Symbolic links, ".." out of the root, a file used as a directory
        // and overlong names are answered as missing.
        if (err == ENOENT || err == ELOOP || err == EXDEV || err == ENOTDIR || err == ENAMETOOLONG) {
            Log::log(Log::INFO, 0, nullptr, 0, StringUtil::hexEscapeNonPrintable(resolved + ": " + strerror(err)));
            answerError(request, Http::NOT_FOUND);
        } else if (err == EACCES) {
            answerError(request, Http::FORBIDDEN);
        } else {
            Log::log(Log::INFO, 0, nullptr, 0,
                StringUtil::hexEscapeNonPrintable("Can't open file '" + resolved + "': " + strerror(err)));
            answerError(request, Http::INTERNAL_SERVER_ERROR);
        }
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        Log::log(Log::INFO, 0, nullptr, 0,
            StringUtil::hexEscapeNonPrintable("Can't open file '" + resolved + "': " + strerror(err)));
        answerError(request, Http::INTERNAL_SERVER_ERROR);
        return;
    }
    // A directory would announce its own size with no content to send.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        answerError(request, Http::NOT_FOUND);
        return;
    }

    const int64_t mtime = st.st_mtime;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const std::string etag = makeEtag(mtime, resolvedLength, size);
    if (notModified(request, etag, mtime)) {
        ::close(fd);
        answerNotModified(request, etag);
        return;
    }

    HttpResponse response(request);
    if (!addSmallFile(response, fd, size, request.getMethod() == Http::HEAD))
        response.add(fd, static_cast<size_t>(size));
    setContentType(response, extensionOf(resolved));
    addCacheHeaders(response, etag, mtime);
    for (const auto& [name, value] : headers)
        response.addHeader(name, value);
    request.answer(response);
}

void HttpHandlers::cdbHandler(HttpRequest& request, const std::string& directory, const std::string& suffix)
{
    const std::string archivePath = directory + "/" + request.uriVar("resource") + suffix;
    Cdb* archive;
    try {
        archive = CdbCache::get(archivePath);
    } catch (const std::runtime_error& e) {
        // A name nobody installed is a client's mistake (any name of the
        // route's alphabet reaches this point): a 404, and no more than a
        // debug line, since every client can ask for one per request. An
        // archive that exists and cannot be read is the server's fault.
        struct stat st;
        if (::stat(archivePath.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR))
            throw;
        if (Log::wants(Log::DEBUG, 0))
            Log::log(Log::DEBUG, 0, nullptr, 0, StringUtil::hexEscapeNonPrintable(e.what()));
        answerError(request, Http::NOT_FOUND);
        return;
    }

    // Names starting with "_" are not served, under whatever spelling of the
    // path ("./_x", "//_x", "sub/../_x"): every component of the normalised
    // path is checked, and the normalised path is what is looked up.
    std::string resource;
    {
        std::vector<std::string> parts;
        for (const std::string& part : StringUtil::split<std::list<std::string>>(request.uriVar("*"), "/", false, false)) {
            if (part.empty() || part == ".")
                continue;
            if (part == "..") {
                if (parts.empty()) {
                    answerError(request, Http::NOT_FOUND);
                    return;
                }
                parts.pop_back();
                continue;
            }
            if (part[0] == '_') {
                answerError(request, Http::NOT_FOUND);
                return;
            }
            parts.push_back(part);
        }
        for (const std::string& part : parts) {
            if (!resource.empty())
                resource += '/';
            resource += part;
        }
    }
    request.getUriVars()["*"] = resource;

    const std::string overrideDir = archivePath + ".d";
    struct stat st;
    if (::stat((overrideDir + "/" + resource).c_str(), &st) == 0) {
        fileHandler(request, overrideDir, false);
        return;
    }

    std::string key = "res/" + resource;
    const std::string ext = extensionOf(key);
    static const std::set<std::string> precompressed = {"css", "html", "js", "svg", "txt", "eot", "ttf"};
    std::pair<uint32_t, const char*> entry{0, nullptr};
    bool compressed = false;
    if (precompressed.count(ext)) {
        for (const auto& encoding :
            StringUtil::split<std::list<std::string>>(request.getHeader("accept-encoding"), ",", true, false)) {
            if (encoding != "gzip")
                continue;
            entry = archive->find(key + ".gz");
            if (entry.second) {
                key += ".gz";
                compressed = true;
            }
            break;
        }
    }
    if (!entry.second)
        entry = archive->find(key);
    if (!entry.second) {
        answerError(request, Http::NOT_FOUND);
        return;
    }

    const int64_t mtime = archive->mtime();
    const std::string etag = makeEtag(mtime, key.size(), entry.first);
    if (notModified(request, etag, mtime)) {
        answerNotModified(request, etag);
        return;
    }

    HttpResponse response(request);
    // Entries with a compressed variant are chosen by Accept-Encoding:
    // caches must keep the two apart.
    if (precompressed.count(ext))
        response.addHeader("Vary", "Accept-Encoding");
    if (compressed) {
        response.setCompressed(true);
        response.addHeader("Content-Encoding", "gzip");
    }
    setContentType(response, ext);
    addCacheHeaders(response, etag, mtime);
    // The archive keeps every mapping it ever made until it is destroyed
    // (only CdbCache::clearCache at shut-down does that), so the bytes stay
    // valid while the answer waits in the output queue, also across a
    // re-open after the file was replaced.
    response.add(entry.second, entry.first);
    request.answer(response);
}
