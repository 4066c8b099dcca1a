// The file manager's reading commands: "QV.files.get" (a directory listing
// or one entry) and "QV.logfiles.list".

#include "agent/handlers/FileApiHandler.h"
#include "agent/handlers/support/FileApiPaths.h"
#include "agent/handlers/support/ServerLogs.h"
#include "agent/platform/UidSwitchGuard.h"
#include "common/Unicode.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

using nlohmann::json;
using namespace fileapi;

namespace {

// The entry's metadata: a symbolic link is described by its target when
// that lies inside the base path, else by the link itself (a dangling link,
// or one that leads out, which the file manager never looks through).
// False when the entry is gone.
bool entryStat(int dirfd, const char* name, const std::string& baseReal, struct stat& st)
{
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!S_ISLNK(st.st_mode))
        return true;
    int fd = ::openat(dirfd, name, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return true;
    Fd target(fd);
    struct stat through {};
    try {
        if (inside(realOf(fd), baseReal) && ::fstat(fd, &through) == 0)
            st = through;
    } catch (const std::exception&) {
    }
    return true;
}

// A readable directory stream of an O_PATH directory descriptor, opened as
// the caller (the web space's user).
Dir openStream(int dirfd, int& error)
{
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = errno;
    if (fd < 0)
        return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        error = errno;
        ::close(fd);
    }
    return Dir(d);
}

struct Filters {
    bool directories = true;
    bool files = true;
    bool hasOnly = false;
    std::vector<std::string> only;
};

Filters readFilters(const json& data)
{
    Filters f;
    const bool noShow = !data.contains("show") || data["show"].is_null() || data["show"].empty() ||
                        (data["show"].is_string() && data["show"].get<std::string>().empty());
    if (!noShow) {
        std::vector<json> values;
        if (data["show"].is_string())
            values.push_back(data["show"]);
        else
            for (const auto& v : data["show"])
                values.push_back(v);
        auto has = [&](const char* word) {
            return std::any_of(values.begin(), values.end(), [&](const json& v) { return v == word; });
        };
        f.directories = has("directories");
        f.files = has("files");
    }
    if (data.contains("only")) {
        f.only = data["only"].get<std::vector<std::string>>();
        f.hasOnly = !f.only.empty();
    }
    return f;
}

// A name as a JSON text can carry it: names made under another code page
// (archives unpacked as they came) get U+FFFD for each invalid byte, so
// that one of them does not fail the whole listing.
std::string textOf(const std::string& name)
{
    try {
        Unicode::isUtf8(name);
        return name;
    } catch (const std::runtime_error&) {
    }
    return json::parse(json(name).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

std::string lastName(const std::string& real)
{
    size_t slash = real.rfind('/');
    std::string name = slash == std::string::npos ? real : real.substr(slash + 1);
    return name.empty() ? "/" : name;
}

} // namespace

json FileApiHandler::getFileStats(const std::string& name, const struct stat& st, OwnerNames* names)
{
    auto userOf = [](uid_t uid) {
        try {
            return Util::getpwuid(uid);
        } catch (const std::exception&) {
            // Files unpacked from an archive often carry owners this host
            // does not know; the listing shows them rather than failing.
            return std::to_string(uid);
        }
    };
    auto groupOf = [](gid_t gid) {
        try {
            return Util::getgrgid(gid);
        } catch (const std::exception&) {
            return std::to_string(gid);
        }
    };
    std::string user;
    std::string group;
    if (names) {
        auto u = names->users.find(st.st_uid);
        if (u == names->users.end())
            u = names->users.emplace(st.st_uid, userOf(st.st_uid)).first;
        user = u->second;
        auto g = names->groups.find(st.st_gid);
        if (g == names->groups.end())
            g = names->groups.emplace(st.st_gid, groupOf(st.st_gid)).first;
        group = g->second;
    } else {
        user = userOf(st.st_uid);
        group = groupOf(st.st_gid);
    }
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 0777));
    return json{{"name", textOf(name)}, {"type", S_ISDIR(st.st_mode) ? "dir" : "file"},
        {"mtime", Date(static_cast<time_t>(st.st_mtime)).format("%Y-%m-%dT%H:%M:%S%z")}, {"user", user},
        {"group", group}, {"size", static_cast<int64_t>(st.st_size)}, {"mode", mode}};
}

void FileApiHandler::get(QvcpRequest& request, const json& data)
{
    UidSwitchGuard guard(data.at("username").get<std::string>(), "");
    const std::string path = data.at("path").get<std::string>();
    const std::string basePath = data.at("basePath").get<std::string>();
    const Filters filters = readFilters(data);
    try {
        UidSwitchStep as(guard);
        Base base = openBase(basePath);
        struct stat st {};
        Fd target = openInside(base, path, 0, &st);
        if (!S_ISDIR(st.st_mode)) {
            json record = getFileStats(lastName(realOf(target.get())), st);
            as.release();
            sendQvcpSuccess(request, json{{"data", std::move(record)}});
            return;
        }
        int error = 0;
        Dir dir = openStream(target.get(), error);
        as.release();
        if (!dir) {
            Log::logf(Log::ERR, 0, nullptr, 0, "opendir() failed: %s", strerror(error));
            if (error == EACCES)
                throw Refusal(Http::FORBIDDEN, "Access denied");
            throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to access directory");
        }
        const int dirfd = ::dirfd(dir.get());
        json list = json::array();
        bool truncated = false;
        // Appends the entry when the filters let it through; false once the
        // listing is full.
        OwnerNames owners;
        auto take = [&](const char* name, bool isDir) {
            if ((isDir && !filters.directories) || (!isDir && !filters.files))
                return true;
            if (list.size() >= kMaxEntries) {
                truncated = true;
                return false;
            }
            UidSwitchStep step(guard);
            struct stat entry {};
            if (!entryStat(dirfd, name, base.real, entry))
                return true;
            json record = getFileStats(name, entry, &owners);
            if (std::strcmp(name, ".") == 0 && ::faccessat(dirfd, ".", W_OK, AT_EACCESS) != 0)
                record["readOnly"] = true;
            list.push_back(std::move(record));
            return true;
        };
        if (filters.hasOnly) {
            // Looked up by name: a directory of a million entries is not
            // read through for the two the panel asks for.
            size_t asked = 0;
            for (const std::string& name : filters.only) {
                if (++asked > kMaxEntries) {
                    truncated = true;
                    break;
                }
                if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
                    continue;
                struct stat lst {};
                {
                    UidSwitchStep step(guard);
                    if (::fstatat(dirfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0)
                        continue;
                }
                if (!take(name.c_str(), S_ISDIR(lst.st_mode)))
                    break;
            }
        } else {
            size_t scanned = 0;
            for (;;) {
                errno = 0;
                dirent* e = ::readdir(dir.get());
                if (!e) {
                    if (errno != 0) {
                        Log::logf(Log::ERR, 0, nullptr, 0, "readdir() failed: %s", strerror(errno));
                        throw Refusal(Http::INTERNAL_SERVER_ERROR, "Failed to access directory");
                    }
                    break;
                }
                if (++scanned > kMaxScanned) {
                    truncated = true;
                    break;
                }
                bool isDir = e->d_type == DT_DIR;
                if (e->d_type == DT_UNKNOWN) {
                    UidSwitchStep step(guard);
                    struct stat probe {};
                    isDir = ::fstatat(dirfd, e->d_name, &probe, 0) == 0 && S_ISDIR(probe.st_mode);
                }
                if (!take(e->d_name, isDir))
                    break;
            }
        }
        json answer{{"data", std::move(list)}};
        if (truncated) {
            Log::logf(Log::INFO, 0, nullptr, 0, "Listing of %s cut at %zu entries", shown(path).c_str(),
                static_cast<size_t>(kMaxEntries));
            answer["truncated"] = true;
        }
        sendQvcpSuccess(request, answer);
    } catch (const Refusal& r) {
        sendQvcpError(request, r.what(), r.status(), 0);
    }
}

void FileApiHandler::listLogfiles(QvcpRequest& request, const json& data)
{
    const std::string username = data.at("username").get<std::string>();
    UidSwitchGuard guard(username, "");
    const std::string basePath = data.at("basePath").get<std::string>();
    // Read as root, before the switch: the web server's logs are root's.
    const std::vector<std::string> server = serverLogNames(username);
    try {
        UidSwitchStep as(guard);
        Base base = openBase(basePath);
        json names = json::array();
        Fd logs;
        try {
            logs = openInside(base, "logs", O_DIRECTORY);
        } catch (const Refusal& r) {
            // No logs directory of its own yet: the web server's logs.
            if (r.status() != Http::NOT_FOUND)
                throw;
            as.release();
            for (const auto& n : server)
                names.push_back(textOf(n));
            sendQvcpSuccess(request, json{{"data", names}});
            return;
        }
        std::vector<std::string> top;
        std::vector<std::string> below;
        size_t scanned = 0;
        bool full = false;
        auto isLog = [](const std::string& name) {
            return name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".log") == 0;
        };
        // The names of dirfd's regular *.log files (with prefix) go to out;
        // its subdirectories to subdirs when given. Hidden names are left
        // out, as a shell pattern leaves them. Unopened: the user may not
        // read the directory; Broken: it failed while it was read.
        enum class Scan { Read, Unopened, Broken };
        auto scan = [&](int dirfd, const std::string& prefix, std::vector<std::string>& out,
                        std::vector<std::string>* subdirs) {
            int error = 0;
            Dir dir = openStream(dirfd, error);
            if (!dir) {
                errno = error;
                return Scan::Unopened;
            }
            for (;;) {
                errno = 0;
                dirent* e = ::readdir(dir.get());
                if (!e) {
                    if (errno != 0)
                        return Scan::Broken;
                    break;
                }
                if (++scanned > kMaxScanned || top.size() + below.size() >= kMaxEntries) {
                    full = true;
                    return Scan::Read;
                }
                const std::string name = e->d_name;
                if (name[0] == '.')
                    continue;
                const bool log = isLog(name);
                if (!log && !subdirs)
                    continue;
                struct stat st {};
                if (!entryStat(dirfd, name.c_str(), base.real, st)) {
                    Log::logf(Log::ERR, 0, nullptr, 0, "Failed to stat glob path: %s", strerror(errno));
                    continue;
                }
                if (log && S_ISREG(st.st_mode))
                    out.push_back(textOf(prefix + name));
                else if (subdirs && S_ISDIR(st.st_mode))
                    subdirs->push_back(name);
            }
            return Scan::Read;
        };
        auto failed = [&](const char* pattern) {
            const int error = errno;
            as.release();
            Log::logf(Log::ERR, 0, nullptr, 0, "glob(%s) failed (list logfiles)",
                      shown(basePath + "/logs/" + pattern).c_str());
            Log::logf(Log::DEBUG, 0, nullptr, 0, "list logfiles: %s", strerror(error));
            sendQvcpError(request, "Failed to list logfiles", Http::INTERNAL_SERVER_ERROR, 0);
        };
        std::vector<std::string> subdirs;
        if (scan(logs.get(), "", top, &subdirs) != Scan::Read) {
            failed("*.log");
            return;
        }
        for (const std::string& sub : subdirs) {
            if (full)
                break;
            Fd d;
            try {
                d = openInside(base, "logs/" + sub, O_DIRECTORY);
            } catch (const Refusal&) {
                // A link out of the web space, or gone since: not listed.
                continue;
            }
            // A subdirectory the user may not open is passed over, as a
            // shell pattern passes it over; one that fails while it is read
            // fails the listing.
            if (scan(d.get(), sub + "/", below, nullptr) == Scan::Broken) {
                failed("*/*.log");
                return;
            }
        }
        as.release();
        // A file of the web space's own of the same name as one of the web
        // server's is listed once: the view shows the web server's.
        for (const auto& n : server)
            top.push_back(textOf(n));
        std::sort(top.begin(), top.end());
        top.erase(std::unique(top.begin(), top.end()), top.end());
        std::sort(below.begin(), below.end());
        for (auto& n : top)
            names.push_back(std::move(n));
        for (auto& n : below)
            names.push_back(std::move(n));
        json answer{{"data", std::move(names)}};
        if (full)
            answer["truncated"] = true;
        sendQvcpSuccess(request, answer);
    } catch (const Refusal& r) {
        sendQvcpError(request, r.what(), r.status(), 0);
    }
}
