#pragma once
// Confinement of the file manager's paths to a web space's base path.
//
// Every name a panel request carries is the web-space user's choice and
// may be hostile: ".." steps, a symbolic link or hard link leading out,
// a FIFO that blocks the worker on open, a newline that forges log lines.
// The helpers check the text first, then resolve under the caller's
// current identity (the handlers switch to the web space's user first) and
// open the result as a descriptor, whose real place (/proc/self/fd) must
// lie inside the real base path: what is checked is what is then used, so
// a link swapped in after the check cannot lead the operation elsewhere.
// Operations on an entry itself (remove, move, change permissions, copy)
// work on the confined parent directory's descriptor with the entry's
// last name, never through a link the entry may be.
//
// A refusal is thrown as fileapi::Refusal with the status and text the
// panel gets; the handlers turn it into their error answer.

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/UniqueFd.h"

#include <dirent.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace fileapi {

// The answer texts the panel shows.
inline constexpr const char* kEscapes = "Given path escapes base path";
inline constexpr const char* kNotFound = "File or directory not found";
inline constexpr const char* kBadName = "Given path contains a forbidden character";

class Refusal : public std::runtime_error {
public:
    Refusal(Http::Status status, const std::string& text) : std::runtime_error(text), _status(status) {}
    Http::Status status() const { return _status; }

private:
    Http::Status _status;
};

using Fd = UniqueFd;

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// "/proc/self/fd/<fd>": the open file itself, also for an O_PATH
// descriptor, for calls that take no descriptor.
std::string procPath(int fd);

// A client's path for a log line: at most 200 bytes, non-printable
// characters escaped.
std::string shown(const std::string& path);

// Refuses a NUL byte or a line break anywhere (kBadName, 400) and a ".."
// step (kEscapes, 400).
void checkText(const std::string& path);

// The real path of an open descriptor.
std::string realOf(int fd);

// real lies in base (both real paths), as a whole component.
bool inside(const std::string& real, const std::string& base);

// The web space's directory, resolved and open (O_PATH).
struct Base {
    std::string real;
    Fd fd;
};

// basePath must be absolute and pass checkText; it is resolved as the
// caller. Not resolving: kNotFound (404), the system's text logged.
Base openBase(const std::string& basePath);

// base + "/" + path, links followed, open with O_PATH (plus flags such as
// O_DIRECTORY); kNotFound (404) when it does not resolve, kEscapes (400)
// when it lies outside the base path. *st gets its stat when given.
Fd openInside(const Base& base, const std::string& path, int flags = 0, struct stat* st = nullptr);

// An entry addressed by its confined parent directory and last name.
struct Entry {
    Fd dir;
    std::string name;
};

// Splits path at its last name (trailing "/" removed) and opens the
// parent inside the base path. A path that names a directory itself (the
// base path, "", "/", or one ending in "/."): name stays empty and dir is
// that directory.
Entry openEntry(const Base& base, const std::string& path);

// A regular file with more than one name whose owner is not uid is a hard
// link someone else's file came in by: refused as outside (kEscapes).
void refuseForeignHardLink(const struct stat& st, uid_t uid);

} // namespace fileapi
