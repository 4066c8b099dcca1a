/*
 * Serves files that are backed up or restored in place, so its work is nearly all done in the
 * constructor: it reads the base path and the paths and refuses the request by throwing if one of
 * them is not acceptable. After that prepare hands out the base path and startProcess reports the
 * paths at once, with no child process in between.
 */
#include "Resources/Files.h"

#include "Util.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace Resources {

Files::Files(const nlohmann::json& target, unsigned long id, std::string name, directions direction)
    : Resource(id, std::move(name), direction)
{
    using ptr = nlohmann::json::json_pointer;
    qvbackup::Util::validateJson(target, {ptr("/basepath"), ptr("/paths")});
    basepath = target["basepath"].get<std::string>();
    for (const auto& p : target["paths"].get<std::list<nlohmann::json>>())
        paths.push_back(p.get<std::string>());
    if (basepath.empty() || basepath[0] != '/')
        throw std::runtime_error("Invalid basepath " + qvbackup::Util::quoteForLog(basepath) +
                                 ": an absolute path is required");
    // This must come before "contents" is looked at: that check relies on ".." having been refused
    // here.
    for (const auto& p : paths)
        checkPath(basepath, p, direction == RESTORE);
    // "contents": the one path's contents are restored into the base path
    // itself (a maildir backed up under its folder's name and written back
    // into another mailbox's maildir).
    if (target.contains("contents")) {
        if (!target["contents"].is_boolean())
            throw std::runtime_error("'contents' must be a boolean");
        if (target["contents"].get<bool>()) {
            // One directory of the base path's own: a restore that stages
            // its members opens it there without following a link.
            const std::string& only = paths.size() == 1 ? paths.front() : std::string();
            if (only.empty() || only == "." || only.find('/') != std::string::npos)
                throw std::runtime_error("'contents' needs exactly one path of one component");
            // With the one path "Inbox", dropping one leading component puts the member
            // "Inbox/cur/1" at "cur/1" below the base path. RestoreJob passes this number on to
            // the channel.
            strip = 1;
        }
    }
}

void Files::checkPath(const std::string& basepath, const std::string& path, bool restore)
{
    auto refuse = [&path](const char* why) {
        throw std::runtime_error("Invalid path " + qvbackup::Util::quoteForLog(path) + ": " + why);
    };
    if (!path.empty() && path[0] == '/')
        refuse("absolute paths are not allowed");
    // The system calls below take a C string, which ends at the first NUL, so they would look at a
    // shorter path than the one given.
    if (path.find('\0') != std::string::npos)
        refuse("contains a NUL byte");
    std::string walked = basepath;
    size_t start = 0;
    // Walks the path one component at a time. For base "/home/a" and path "mail/new" a restore
    // examines "/home/a/mail" and then "/home/a/mail/new". The bound is inclusive so that an empty
    // path or the empty part after a trailing slash still gets a pass.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Refused wherever it stands and for backups too, even in "x/../y", which would stay below
        // the base.
        if (part == "..")
            refuse("it leaves the base directory");
        if (restore && !part.empty() && part != ".") {
            walked += "/" + part;
            struct stat st;
            if (::lstat(walked.c_str(), &st) == 0) {
                // A component that does not exist yet is no obstacle to a restore. Other errors
                // leave open what stands there, so they refuse the path.
                if (S_ISLNK(st.st_mode))
                    refuse("a symbolic link stands in the target");
            } else if (errno != ENOENT && errno != ENOTDIR) {
                throw std::runtime_error("Failed to check restore path " + qvbackup::Util::quoteForLog(walked) +
                                         ": " + strerror(errno));
            }
        }
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
}

const std::string& Files::prepare()
{
    // Nothing is created here, and cleanup is empty to match: this is the account's real tree, not
    // a temporary directory.
    return basepath;
}

void Files::startProcess(std::function<void(bool, const std::list<std::string>&)> cb)
{
    callback = std::move(cb);
    // Runs the callback inside this call, so the caller must be ready for the outcome before
    // startProcess returns.
    callback(true, paths);
}

} // namespace Resources
