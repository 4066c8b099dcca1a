/*
 * Loads the saved JSON object once, at construction, and works on that copy in memory from then
 * on: get and set touch only the copy, and dump alone writes it back, replacing the whole file. As
 * dump writes the object that was loaded, members that nobody sets pass through unchanged. A load
 * that fails leaves the data null, and get then answers null for every name.
 */
#include "StatusFile.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

StatusFile::StatusFile(std::string p)
    : path(std::move(p))
{
    if (path.empty())
        return;
    // Without O_NONBLOCK, opening a FIFO that has no writer would block the start; with it the
    // open returns and the fstat below refuses the FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            LP_LOG(ERR, "Can't read status file '%s': %s", path.c_str(), lp::errnoText(errno).c_str());
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LP_LOG(ERR, "Ignoring status file '%s': not a regular file", path.c_str());
        ::close(fd);
        return;
    }
    std::string content;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            content.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (content.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
        return;
    try {
        nlohmann::json parsed = nlohmann::json::parse(content);
        if (!parsed.is_object() && !parsed.is_null()) {
            LP_LOG(ERR, "Ignoring status file '%s': not a JSON object; every source starts at its end",
                path.c_str());
            return;
        }
        data = std::move(parsed);
    } catch (const std::exception& e) {
        LP_LOG(ERR, "Ignoring status file '%s': %s; every source starts at its end", path.c_str(), e.what());
    }
}

nlohmann::json StatusFile::get(const std::string& name) const
{
    if (data.is_object()) {
        auto it = data.find(name);
        if (it != data.end())
            return *it;
    }
    return nullptr;
}

void StatusFile::set(const std::string& name, nlohmann::json entry)
{
    // Null becomes an object only at the first set, so a run that loaded nothing and sets nothing
    // writes null.
    if (data.is_null())
        data = nlohmann::json::object();
    data[name] = std::move(entry);
}

void StatusFile::dump() const
{
    if (path.empty())
        return;
    // Names with invalid UTF-8 are written with replacement characters rather
    // than ending the daemon.
    auto r = lp::writeFileAtomically(path, data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (r.stage != lp::AtomicWriteResult::OK)
        LP_LOG(ERR, "Failed to write status file '%s': %s", path.c_str(), lp::errnoText(r.err).c_str());
}
