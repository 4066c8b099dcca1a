#include "Channels/StagedRestore.h"

#include "Util.h"

#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Channels::StagedRestore {

namespace {

// Deeper trees are not merged: each level holds two descriptors.
constexpr int kMaxDepth = 200;
// At most this many failures are named; the rest are counted.
constexpr size_t kMaxNamed = 20;

int openDir(int at, const char* name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

class Mover {
public:
    void merge(int from, int to, const std::string& where, int depth)
    {
        std::vector<std::string> names;
        {
            int copy = ::dup(from);
            DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
            if (!d) {
                if (copy >= 0)
                    ::close(copy);
                fail(where, strerror(errno));
                return;
            }
            while (dirent* e = ::readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names.emplace_back(e->d_name);
            }
            ::closedir(d);
        }
        for (const auto& name : names) {
            const std::string path = where.empty() ? name : where + "/" + name;
            struct stat src, dst;
            if (::fstatat(from, name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(path, strerror(errno));
                continue;
            }
            const bool present = ::fstatat(to, name.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0;
            if (present && S_ISDIR(src.st_mode) && S_ISDIR(dst.st_mode)) {
                if (depth >= kMaxDepth) {
                    fail(path, "too deep to merge");
                    continue;
                }
                UniqueFd sub(openDir(from, name.c_str()));
                UniqueFd live(openDir(to, name.c_str()));
                if (sub.fd < 0 || live.fd < 0) {
                    fail(path, strerror(errno));
                    continue;
                }
                merge(sub.fd, live.fd, path, depth + 1);
                // A directory that stands keeps its owner, group and mode:
                // the tool ran as the restoring user, who cannot give a
                // staged directory another's group (the web server's, say),
                // so the staged copy's are no record of the backup's. Only
                // the times are the backup's, set last: the merge changed
                // them.
                const struct timespec times[2] = {src.st_atim, src.st_mtim};
                (void)::futimens(live.fd, times);
                continue;
            }
            if (present && S_ISDIR(dst.st_mode)) {
                fail(path, "a directory stands where the backup has no directory");
                continue;
            }
            // rename() puts a directory over nothing but a directory: what
            // else stands there goes first. A link goes as a link.
            if (present && S_ISDIR(src.st_mode) && ::unlinkat(to, name.c_str(), 0) != 0) {
                fail(path, strerror(errno));
                continue;
            }
            if (::renameat(from, name.c_str(), to, name.c_str()) != 0)
                fail(path, strerror(errno));
        }
    }

    std::string result() const
    {
        std::string out;
        for (const auto& f : failures)
            out += (out.empty() ? "" : "\n") + f;
        if (failed > failures.size())
            out += StringUtil::sprintf("\n... and %zu more", failed - failures.size());
        return out;
    }

private:
    void fail(const std::string& path, const char* why)
    {
        if (++failed <= kMaxNamed)
            failures.push_back("Failed to restore " + qvbackup::Util::quoteForLog(path) + ": " + why);
    }

    std::vector<std::string> failures;
    size_t failed = 0;
};

} // namespace

std::string create(const std::string& dir)
{
    std::string tmpl = dir + "/.qvbackup-restore-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(StringUtil::sprintf("Failed to create the restore directory in %s: %s",
                                                     qvbackup::Util::quoteForLog(dir).c_str(), strerror(errno)));
    return tmpl;
}

std::string moveIntoPlace(const std::string& staging, const std::string& dir)
{
    UniqueFd from(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd to(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (from.fd < 0 || to.fd < 0)
        return StringUtil::sprintf("Failed to open %s: %s",
                                   qvbackup::Util::quoteForLog(from.fd < 0 ? staging : dir).c_str(), strerror(errno));
    Mover mover;
    mover.merge(from.fd, to.fd, "", 0);
    return mover.result();
}

void remove(const std::string& staging)
{
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
}

} // namespace Channels::StagedRestore
