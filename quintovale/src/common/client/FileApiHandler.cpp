#include "common/client/FileApiHandler.h"

#include "common/client/FileTransferClient.h"
#include "common/client/HandlerUtils.h"
#include "common/client/QvcpAnswer.h"
#include "common/client/UidSwitchGuard.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {

// The file's real place lies below the real base path: a link in the web
// space must not lead the transfer elsewhere.
bool below(int fd, const std::string& basePath)
{
    char base[PATH_MAX];
    char file[PATH_MAX];
    if (!::realpath(basePath.c_str(), base))
        return false;
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), file, sizeof file - 1);
    if (n <= 0)
        return false;
    file[n] = '\0';
    std::string b(base);
    if (b != "/")
        b += "/";
    return std::string(file).rfind(b, 0) == 0;
}

void refuse(QvcpRequest& request, const std::string& detail, Http::Status status)
{
    client::Qvcp::sendMsg2Srv(request, false, detail, status, json::object());
}

// Positions a followed file offset bytes before its end, just after the next
// line feed (a shorter file is sent from its start).
void seekTail(int fd, uint64_t offset)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= offset)
        return;
    ::lseek(fd, st.st_size - static_cast<off_t>(offset), SEEK_SET);
    char c;
    ssize_t n;
    while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') {
    }
}

} // namespace

std::string FileApiHandler::resolve(const std::string& basePath, const std::string& path)
{
    if (basePath.empty() || basePath[0] != '/')
        throw std::runtime_error("Invalid base path");
    if (path.find('\0') != std::string::npos || basePath.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid path");
    std::string out = basePath;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string step = path.substr(start, end - start);
        if (step == "..")
            throw std::runtime_error("Invalid path");
        if (!step.empty() && step != ".") {
            if (out.back() != '/')
                out += '/';
            out += step;
        }
        start = end + 1;
    }
    return out;
}

void FileApiHandler::addRoutes(QvcpRouter& router)
{
    HandlerUtils::addNotBuilt(router, "QV.files.get", true);
    router.addCmd("QV.files.download", true, [](QvcpRequest& r, json& data) { download(r, data); });
    router.addCmd("QV.files.upload", true, [](QvcpRequest& r, json& data) { upload(r, data); });
    router.addCmd("QV.files.stream", true, [](QvcpRequest& r, json& data) { download(r, data); });
    HandlerUtils::addNotBuilt(router, "QV.files.perm.change", true);
    HandlerUtils::addNotBuilt(router, "QV.logfiles.list", true);
    HandlerUtils::addNotBuilt(router, "QV.files.mkdir", true);
    HandlerUtils::addNotBuilt(router, "QV.files.rm", true);
    HandlerUtils::addNotBuilt(router, "QV.files.mv", true);
    HandlerUtils::addNotBuilt(router, "QV.files.cp", true);
}

void FileApiHandler::download(QvcpRequest& request, const json& data)
{
    std::string path;
    std::string user;
    std::string basePath;
    uint32_t random = 0;
    try {
        user = data.at("username").get<std::string>();
        basePath = data.at("basePath").get<std::string>();
        path = resolve(basePath, data.at("path").get<std::string>());
        random = data.at("random").get<uint32_t>();
    } catch (const std::exception& e) {
        refuse(request, std::string("Malformed download request: ") + e.what(), Http::BAD_REQUEST);
        return;
    }
    const bool follow = data.contains("offset");
    auto guard = std::make_unique<UidSwitchGuard>(user, "");
    int fd;
    int err;
    guard->lock();
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    err = errno;
    guard->unlock();
    if (fd < 0) {
        refuse(request, std::string("Failed to open file: ") + strerror(err), err == ENOENT ? Http::NOT_FOUND : Http::FORBIDDEN);
        return;
    }
    struct stat st {};
    if (!below(fd, basePath) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse(request, "Not a file of the web space", Http::FORBIDDEN);
        return;
    }
    try {
        if (follow) {
            seekTail(fd, data["offset"].get<uint64_t>());
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, fd, path,
                std::move(guard));
        } else {
            Log::log(Log::DEBUG, 0, nullptr, 0, "Starting file Download");
            TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, fd,
                TransferClient::DirectionDownload);
        }
    } catch (const std::exception&) {
        // The client took the descriptor over, also when it failed.
        refuse(request, "Failed to connect to server", Http::SERVICE_UNAVAILABLE);
    }
}

void FileApiHandler::upload(QvcpRequest& request, const json& data)
{
    std::string destination;
    std::string user;
    std::string basePath;
    std::string tmpPath;
    uint64_t size = 0;
    uint32_t random = 0;
    try {
        user = data.at("username").get<std::string>();
        basePath = data.at("basePath").get<std::string>();
        destination = resolve(basePath, data.at("path").get<std::string>());
        tmpPath = data.at("tmpPath").get<std::string>();
        size = data.at("size").get<uint64_t>();
        random = data.at("random").get<uint32_t>();
    } catch (const std::exception& e) {
        refuse(request, std::string("Malformed upload request: ") + e.what(), Http::BAD_REQUEST);
        return;
    }
    if (size == 0 || destination == basePath) {
        refuse(request, "Nothing to upload", Http::BAD_REQUEST);
        return;
    }
    const std::string temporary = resolve(tmpPath, "upload_" + UUIDv4().str() + ".tmp");
    auto guard = std::make_unique<UidSwitchGuard>(user, "");
    guard->lock();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    int err = errno;
    bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0 && !sized) {
        err = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        fd = -1;
    }
    guard->unlock();
    if (fd < 0) {
        refuse(request, std::string("Failed to create temporary upload file: ") + strerror(err),
            Http::INTERNAL_SERVER_ERROR);
        return;
    }
    try {
        TransferClient::create<FileTransferClient>(request.getCmd(), request.getTaskId(), random, fd, temporary,
            destination, size, std::move(guard));
    } catch (const std::exception&) {
        UidSwitchGuard as(user, "");
        as.lock();
        ::unlink(temporary.c_str());
        as.unlock();
        refuse(request, "Failed to connect to server", Http::SERVICE_UNAVAILABLE);
    }
}
