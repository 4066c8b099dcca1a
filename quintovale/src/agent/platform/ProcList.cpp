#include "agent/platform/ProcList.h"

#include "common/Unicode.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/Util.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <unordered_map>

using nlohmann::json;

namespace {

// Reads a small file of /proc below the process directory into buf; the
// byte count, or -1.
ssize_t readAt(int dirFd, const char* name, char* buf, size_t size)
{
    int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buf + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(got);
}

// Names of users and groups, looked up once per list: a host has far fewer
// of them than processes.
class Names {
public:
    const std::string& user(uid_t id)
    {
        auto it = users.find(id);
        if (it != users.end())
            return it->second;
        passwd pw{}, *res = nullptr;
        char buf[4096];
        std::string name = ::getpwuid_r(id, &pw, buf, sizeof buf, &res) == 0 && res ? std::string(pw.pw_name)
                                                                                     : std::to_string(id);
        return users.emplace(id, std::move(name)).first->second;
    }
    const std::string& group(gid_t id)
    {
        auto it = groups.find(id);
        if (it != groups.end())
            return it->second;
        group_buf.resize(16384);
        struct group gr{}, *res = nullptr;
        std::string name = ::getgrgid_r(id, &gr, group_buf.data(), group_buf.size(), &res) == 0 && res
            ? std::string(gr.gr_name)
            : std::to_string(id);
        return groups.emplace(id, std::move(name)).first->second;
    }

private:
    std::unordered_map<uid_t, std::string> users;
    std::unordered_map<gid_t, std::string> groups;
    std::string group_buf;
};

struct Record {
    long pid = 0;
    long ppid = 0;
    std::string cmd;
    std::string cmdline;
    unsigned long long virtKb = 0, resKb = 0, utime = 0, stime = 0;
    unsigned long ids[4] = {0, 0, 0, 0}; // ruid, euid, rgid, egid
};

// A name or argument as a process list prints it: each control character
// and each byte that is no part of a UTF-8 character shown as '?'. Any
// process may name itself as it likes; the list is read by a terminal or a
// browser, and a byte the answer's JSON cannot carry would fail the whole
// list.
void appendShown(std::string& out, const unsigned char* p, size_t n)
{
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
            ++i;
            continue;
        }
        const size_t len = Unicode::sequenceLength(p + i, n - i);
        if (len == 0) {
            out.push_back('?');
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
    }
}

// "Name:\tvalue ..." lines of /proc/<pid>/status.
bool readStatus(int dirFd, Record& r)
{
    char buf[8192];
    ssize_t n = readAt(dirFd, "status", buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    bool uid = false, gid = false;
    for (char* line = buf; line && *line;) {
        char* next = std::strchr(line, '\n');
        if (next)
            *next++ = '\0';
        if (std::strncmp(line, "Uid:", 4) == 0) {
            char* p = line + 4;
            r.ids[0] = std::strtoul(p, &p, 10);
            r.ids[1] = std::strtoul(p, &p, 10);
            uid = true;
        } else if (std::strncmp(line, "Gid:", 4) == 0) {
            char* p = line + 4;
            r.ids[2] = std::strtoul(p, &p, 10);
            r.ids[3] = std::strtoul(p, &p, 10);
            gid = true;
        } else if (std::strncmp(line, "VmSize:", 7) == 0) {
            r.virtKb = std::strtoull(line + 7, nullptr, 10);
        } else if (std::strncmp(line, "VmRSS:", 6) == 0) {
            r.resKb = std::strtoull(line + 6, nullptr, 10);
        }
        line = next;
    }
    return uid && gid;
}

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ...". The name
// may hold blanks and parentheses, so it ends at the last ')'.
bool readStat(int dirFd, Record& r)
{
    char buf[2048];
    ssize_t n = readAt(dirFd, "stat", buf, sizeof buf - 1);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    char* open = std::strchr(buf, '(');
    char* close = std::strrchr(buf, ')');
    if (!open || !close || close < open)
        return false;
    r.cmd.clear();
    appendShown(r.cmd, reinterpret_cast<const unsigned char*>(open + 1), static_cast<size_t>(close - open - 1));
    // Fields after the name, counted from 3 (state).
    char* p = close + 1;
    int field = 2;
    while (*p && field < 15) {
        while (*p == ' ')
            ++p;
        ++field;
        char* end = nullptr;
        if (field == 4)
            r.ppid = std::strtol(p, &end, 10);
        else if (field == 14)
            r.utime = std::strtoull(p, &end, 10);
        else if (field == 15)
            r.stime = std::strtoull(p, &end, 10);
        while (*p && *p != ' ')
            ++p;
    }
    return field == 15;
}

// The arguments joined by blanks, shown as appendShown does; a process
// without arguments (a kernel thread, a zombie) shows its name in brackets.
void readCmdline(int dirFd, Record& r)
{
    char buf[4096];
    ssize_t n = readAt(dirFd, "cmdline", buf, sizeof buf);
    r.cmdline.clear();
    if (n > 0) {
        while (n > 0 && buf[n - 1] == '\0')
            --n;
        r.cmdline.reserve(static_cast<size_t>(n));
        // The arguments one by one: a NUL between them is a blank.
        const auto* bytes = reinterpret_cast<const unsigned char*>(buf);
        size_t start = 0;
        for (size_t i = 0; i <= static_cast<size_t>(n); ++i) {
            if (i < static_cast<size_t>(n) && bytes[i] != '\0')
                continue;
            appendShown(r.cmdline, bytes + start, i - start);
            if (i < static_cast<size_t>(n))
                r.cmdline.push_back(' ');
            start = i + 1;
        }
    }
    if (r.cmdline.empty())
        r.cmdline = "[" + r.cmd + "]";
}

template <typename Select>
json list(Select select)
{
    json out = json::array();
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        Log::log(Log::ERR, 0, nullptr, 0, "Failed to read /proc dir");
        return out;
    }
    Names names;
    Record r;
    while (dirent* e = ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0])))
            continue;
        int dirFd = ::openat(::dirfd(proc), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            continue;
        r = Record{};
        r.pid = std::strtol(e->d_name, nullptr, 10);
        bool ok = readStatus(dirFd, r) && select(r) && readStat(dirFd, r) && select(r);
        if (ok)
            readCmdline(dirFd, r);
        ::close(dirFd);
        if (!ok)
            continue;
        out.push_back({{"pid", r.pid}, {"cmd", r.cmd}, {"cmdline", r.cmdline}, {"virtKb", r.virtKb},
            {"resKb", r.resKb}, {"euser", names.user(static_cast<uid_t>(r.ids[1]))},
            {"egroup", names.group(static_cast<gid_t>(r.ids[3]))}, {"ruser", names.user(static_cast<uid_t>(r.ids[0]))},
            {"rgroup", names.group(static_cast<gid_t>(r.ids[2]))}, {"utime", r.utime}, {"stime", r.stime}});
    }
    ::closedir(proc);
    return out;
}

} // namespace

json ProcList::get(bool includeKernelThreads)
{
    // The selection runs twice, before and after the stat file is read: the
    // parent is known only after it.
    return list([includeKernelThreads](const Record& r) { return includeKernelThreads || r.ppid != 2; });
}

json ProcList::getByUid(uid_t uid)
{
    return list([uid](const Record& r) { return r.ids[0] == uid; });
}

json ProcList::getByUsername(const std::string& name)
{
    return getByUid(std::get<0>(Util::getpwnam(name)));
}
