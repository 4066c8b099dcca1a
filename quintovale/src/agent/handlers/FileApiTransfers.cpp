// The file manager's transfers: "QV.files.download", "QV.files.stream" and
// "QV.files.upload". The handler checks the request, confines the paths and
// opens or creates the file as the web space's user, then hands the open
// descriptor to a FileTransferClient, which moves the bytes over its own
// connection to the panel's data port. The user switch ends before the
// client is made: the client takes the guard for its own later steps
// (reopening a rotated log, putting an upload in place).

#include "agent/handlers/FileApiHandler.h"
#include "agent/handlers/support/FileApiPaths.h"
#include "agent/handlers/support/ServerLogs.h"
#include "agent/transfer/FileTransferClient.h"
#include "agent/QvcpAnswer.h"
#include "agent/platform/UidSwitchGuard.h"
#include "common/Util.h"

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using nlohmann::json;
using namespace fileapi;

namespace {

[[noreturn]] void openFailed(const char* what, int error)
{
    Log::log(Log::ERR, 0, nullptr, 0, std::string(what) + strerror(error));
    if (error == EACCES)
        throw Refusal(Http::FORBIDDEN, "Access denied");
    throw Refusal(Http::INTERNAL_SERVER_ERROR, "Unexpected error occured");
}

// Puts a followed file's read position offset bytes before its end, at the
// start of the next line (the whole file when it is shorter).
void seekTail(int fd, int64_t offset)
{
    if (offset < 0)
        offset = 0;
    if (::lseek(fd, -static_cast<off_t>(offset), SEEK_END) < 0) {
        if (errno != EINVAL) {
            Log::logf(Log::ERR, 0, nullptr, 0, "lseek() failed: %s", strerror(errno));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to read file");
        }
        ::lseek(fd, 0, SEEK_SET);
        return;
    }
    // In blocks, not byte by byte: a long last line must not keep the
    // worker reading single bytes.
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "read() failed: %s", strerror(errno));
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to read file");
        }
        if (n == 0)
            return;
        if (const void* nl = std::memchr(buf, '\n', static_cast<size_t>(n))) {
            const off_t after = static_cast<const char*>(nl) - buf + 1;
            ::lseek(fd, after - static_cast<off_t>(n), SEEK_CUR);
            return;
        }
    }
}

} // namespace

void FileApiHandler::stream(QvcpRequest& request, const json& data)
{
    if (!data.is_object() || !data.contains("offset")) {
        Log::log(Log::ERR, 0, nullptr, 0, "Malformed download request: check that offset is set in payload json");
        sendQvcpError(request, "Internal error", Http::INTERNAL_SERVER_ERROR, 0);
        return;
    }
    download(request, data);
}

void FileApiHandler::download(QvcpRequest& request, const json& data)
{
    if (!Util::jsonContainsAll(data, {"random", "username", "basePath", "path"})) {
        Log::log(Log::ERR, 0, nullptr, 0,
            "Malformed download request: check that random, username, basePath and path are set in payload json");
        sendQvcpError(request, "Internal error", Http::INTERNAL_SERVER_ERROR, 0);
        return;
    }
    const uint32_t random = data["random"].get<uint32_t>();
    auto guard = std::make_unique<UidSwitchGuard>(data["username"].get<std::string>(), "");
    const std::string path = data["path"].get<std::string>();
    const std::string basePath = data["basePath"].get<std::string>();
    const bool follow = data.contains("offset");
    const int64_t offset = follow ? data["offset"].get<int64_t>() : 0;
    try {
        Fd file;
        std::string real;
        // The log view's stream of a log the web server writes for the
        // user: read by root from root's directory, and reopened after a
        // rotation as root (no guard), never written.
        if (follow)
            file = openServerLog(data["username"].get<std::string>(), path, real);
        if (file) {
            guard.reset();
        } else {
            UidSwitchStep as(*guard);
            Base base = openBase(basePath);
            struct stat st {};
            Fd found = openInside(base, path, 0, &st);
            real = realOf(found.get());
            if (!S_ISREG(st.st_mode)) {
                Log::log(Log::ERR, 0, nullptr, 0,
                    "Download/Stream request on something that is not a regular file: " + shown(real));
                throw Refusal(Http::BAD_REQUEST, "trying to download something that is not a file");
            }
            refuseForeignHardLink(st, guard->uid());
            // Opened for reading through the checked descriptor: the same
            // inode, whatever the path names by now.
            int fd;
            do {
                fd = ::open(procPath(found.get()).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0)
                openFailed("Failed to open file for download request: ", errno);
            file = Fd(fd);
        }
        try {
            if (!follow) {
                Log::log(Log::DEBUG, 0, nullptr, 0, "Starting file Download");
                TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                    file.release(), TransferClient::DirectionDownload);
                return;
            }
            seekTail(file.get(), offset);
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, file.release(),
                real, std::move(guard));
        } catch (const Refusal&) {
            throw;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "No transfer for the download: %s", e.what());
            throw Qvcp::exception(Qvcp::ServiceUnavailable, "Failed to connect to server.");
        }
    } catch (const Refusal& r) {
        sendQvcpError(request, r.what(), r.status(), random);
    }
}

void FileApiHandler::upload(QvcpRequest& request, const json& data)
{
    static const char* const malformed =
        "Malformed upload request: check that random, username, basePath, path, tmpPath and size are set in payload json";
    if (!Util::jsonContainsAll(data, {"random", "username", "path", "basePath", "size", "tmpPath"})) {
        Log::log(Log::ERR, 0, nullptr, 0, malformed);
        sendQvcpError(request, malformed, Http::INTERNAL_SERVER_ERROR, 0);
        return;
    }
    const uint32_t random = data["random"].get<uint32_t>();
    auto guard = std::make_unique<UidSwitchGuard>(data["username"].get<std::string>(), "");
    const std::string path = data["path"].get<std::string>();
    const std::string basePath = data["basePath"].get<std::string>();
    const std::string tmpPath = data["tmpPath"].get<std::string>();
    const unsigned dirPerms = data.contains("dirPerms") ? data["dirPerms"].get<unsigned>() : 0755;
    const int64_t size = data["size"].get<int64_t>();
    try {
        if (size < 0)
            throw Refusal(Http::BAD_REQUEST, "Invalid upload size");
        UidSwitchStep as(*guard);
        Base base = openBase(basePath);

        // The temporary directory is a full path of its own.
        checkText(tmpPath);
        if (tmpPath.empty() || tmpPath[0] != '/') {
            Log::log(Log::ERR, 0, nullptr, 0, "realpath error: the temporary directory is no absolute path");
            throw Refusal(Http::NOT_FOUND, kNotFound);
        }
        Fd tmpDir(::open(tmpPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!tmpDir) {
            Log::logf(Log::ERR, 0, nullptr, 0, "realpath error: %s", strerror(errno));
            throw Refusal(Http::NOT_FOUND, kNotFound);
        }
        const std::string tmpReal = realOf(tmpDir.get());
        if (!inside(tmpReal, base.real))
            throw Refusal(Http::BAD_REQUEST, kEscapes);

        // The target's missing directories, then the target confined.
        checkText(path);
        std::string parent = path;
        while (!parent.empty() && parent.back() == '/')
            parent.pop_back();
        const size_t slash = parent.rfind('/');
        parent = slash == std::string::npos ? "" : parent.substr(0, slash);
        while (!parent.empty() && parent[0] == '/')
            parent.erase(0, 1);
        try {
            if (!parent.empty())
                common::Util::mkdirRec(base.real, base.real + "/" + parent,
                    static_cast<std::filesystem::perms>(dirPerms & 07777));
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "common::Util::mkdirRec() failed: %s", shown(e.what()).c_str());
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to create target directory");
        }
        Entry dst = openEntry(base, path);
        if (dst.name.empty())
            throw Refusal(Http::BAD_REQUEST, "Given path was empty");
        struct stat there {};
        const bool exists = ::fstatat(dst.dir.get(), dst.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !S_ISREG(there.st_mode) && !(S_ISLNK(there.st_mode) && size != 0))
            throw Refusal(Http::BAD_REQUEST, "Upload target is not a regular file");
        if (exists)
            refuseForeignHardLink(there, guard->uid());
        const std::string target = realOf(dst.dir.get()) + "/" + dst.name;
        // A file with content is put in place by a rename into this
        // directory once all of it has arrived: a directory the user may not
        // write is refused now, before the client sends the whole body for
        // nothing. (An empty one truncates the target in place.)
        if (size != 0 && ::faccessat(dst.dir.get(), ".", W_OK | X_OK, AT_EACCESS) != 0)
            openFailed("Upload target directory is not writable: ", errno);

        if (size == 0) {
            // Truncated in place (owner and bits kept), or made with 0644.
            int fd;
            do {
                fd = ::openat(dst.dir.get(), dst.name.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0)
                openFailed("Failed to open file for upload request: ", errno);
            Fd made(fd);
            if (!exists)
                ::fchmod(fd, 0644);
            as.release();
            client::Qvcp::sendMsg2Srv(request.getCmd() + ".status", request.getTaskId(), true, random, "", Http::OK,
                json::object());
            return;
        }

        std::string name;
        for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
            std::string candidate = "upload_" + UUIDv4().str() + ".tmp";
            struct stat st {};
            if (::fstatat(tmpDir.get(), candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                name = candidate;
        }
        if (name.empty()) {
            Log::log(Log::ERR, 0, nullptr, 0, "Failed to generate tmp name that does not exist for upload.");
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Internal error");
        }
        int fd;
        do {
            fd = ::openat(tmpDir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            openFailed("Failed to open file for upload request: ", errno);
        Fd temporary(fd);
        int rc;
        do {
            rc = ::ftruncate(fd, static_cast<off_t>(size));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "ftruncate() failed: %s", strerror(errno));
            ::unlinkat(tmpDir.get(), name.c_str(), 0);
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Error while creating the file");
        }
        as.release();
        const std::string temporaryPath = tmpReal + "/" + name;
        try {
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random,
                temporary.release(), temporaryPath, target, static_cast<uint64_t>(size), std::move(guard));
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "No transfer for the upload: %s", e.what());
            // The client removes its temporary file when it was made; when
            // its construction failed the file is still here.
            UidSwitchGuard again(data["username"].get<std::string>(), "");
            UidSwitchStep step(again);
            ::unlinkat(tmpDir.get(), name.c_str(), 0);
            throw Refusal(Http::SERVICE_UNAVAILABLE, "Failed to connect to server");
        }
    } catch (const Refusal& r) {
        sendQvcpError(request, r.what(), r.status(), random);
    }
}
