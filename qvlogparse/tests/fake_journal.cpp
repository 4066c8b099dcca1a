// A stand-in for the journal part of libsystemd, built as "libsystemd.so.0"
// into a directory of its own and found by the daemon through the library
// search path. It serves the entries of the file "journal.txt" next to the
// library file itself, one entry per line:
//
//   <realtime usec> TAB FIELD=value [TAB FIELD=value ...]
//
// The file is re-read when it grows (an inotify descriptor is the journal's
// pollable descriptor), so a test appends entries while the daemon runs.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers the sd_journal calls from entries held in memory, which load() fills from the text file
// and sd_journal_process() refills after a change. The position cur is the state they share: the
// seek calls put it beside the wanted entry, next and previous move it to an entry that passes the
// matches, and the get calls read the entry it rests on. A caller therefore seeks, steps once and
// only then reads.
struct Entry {
    uint64_t ts = 0;
    std::vector<std::string> fields;
};

std::string journalPath()
{
    Dl_info info;
    // dladdr finds the object that holds this function's own address, so it names the shared
    // library and not the program that loaded it.
    if (dladdr(reinterpret_cast<void*>(&journalPath), &info) == 0 || !info.dli_fname)
        return "journal.txt";
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/journal.txt";
}

} // namespace

struct sd_journal {
    std::string path;
    int inotifyFd = -1;
    std::vector<Entry> entries;
    // Index of the current entry; next() looks from cur + 1.
    long cur = -1;
    // Groups of matches: an entry matches when all matches of one group do.
    std::vector<std::vector<std::string>> groups{{}};

    // Reads the whole file anew but leaves cur alone: the position stays on the same entry as long
    // as the file only grows at its end.
    void load()
    {
        entries.clear();
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            Entry e;
            std::istringstream ls(line);
            std::string part;
            bool first = true;
            while (std::getline(ls, part, '\t')) {
                // The line "100 TAB A=1 TAB B=2" gives ts 100 and the two fields "A=1" and "B=2".
                if (first)
                    e.ts = std::strtoull(part.c_str(), nullptr, 10);
                else
                    e.fields.push_back(part);
                first = false;
            }
            entries.push_back(std::move(e));
        }
    }

    bool matches(const Entry& e) const
    {
        for (const auto& g : groups) {
            // A group without matches passes every entry, which is how the initial single empty
            // group lets the whole journal through.
            bool all = true;
            for (const auto& m : g) {
                bool found = false;
                for (const auto& f : e.fields)
                    if (f == m)
                        found = true;
                if (!found)
                    all = false;
            }
            if (all)
                return true;
        }
        return false;
    }
};

extern "C" {

int sd_journal_open(sd_journal** ret, int)
{
    auto* j = new sd_journal;
    j->path = journalPath();
    if (access(j->path.c_str(), R_OK) != 0) {
        // Saved before the delete, which may change errno.
        int err = errno;
        delete j;
        return -err;
    }
    j->inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is set before the first load, so a line appended in between still leaves an event
    // and leads to a reload.
    inotify_add_watch(j->inotifyFd, j->path.c_str(), IN_MODIFY);
    j->load();
    *ret = j;
    return 0;
}

void sd_journal_close(sd_journal* j)
{
    if (!j)
        return;
    close(j->inotifyFd);
    delete j;
}

int sd_journal_next(sd_journal* j)
{
    for (long i = j->cur + 1; i < static_cast<long>(j->entries.size()); ++i)
        if (j->matches(j->entries[static_cast<size_t>(i)])) {
            j->cur = i;
            return 1;
        }
    // With nothing found cur stays put, and the next call looks again from the same place, at
    // entries a reload has added since.
    return 0;
}

int sd_journal_previous(sd_journal* j)
{
    long n = static_cast<long>(j->entries.size());
    for (long i = std::min(j->cur, n) - 1; i >= 0; --i)
        if (j->matches(j->entries[static_cast<size_t>(i)])) {
            j->cur = i;
            return 1;
        }
    // Leaves the tail position on the last entry. With 3 entries a seek to the tail sets cur to 3;
    // without this step next() would start at index 4 and miss the first appended entry, at index
    // 3.
    if (j->cur >= n)
        j->cur = n - 1;
    return 0;
}

int sd_journal_seek_tail(sd_journal* j)
{
    j->cur = static_cast<long>(j->entries.size());
    return 0;
}

int sd_journal_seek_head(sd_journal* j)
{
    j->cur = -1;
    return 0;
}

int sd_journal_seek_realtime_usec(sd_journal* j, uint64_t usec)
{
    // Stops one before the first entry that is not older than usec, so next() lands on it. Times
    // 10, 20, 30 and usec 15 give i = 1 and cur = 0. This relies on the file being in time order.
    long i = 0;
    while (i < static_cast<long>(j->entries.size()) && j->entries[static_cast<size_t>(i)].ts < usec)
        ++i;
    j->cur = i - 1;
    return 0;
}

int sd_journal_get_data(sd_journal* j, const char* field, const void** data, size_t* len)
{
    if (j->cur < 0 || j->cur >= static_cast<long>(j->entries.size()))
        return -EADDRNOTAVAIL;
    // The '=' belongs to the prefix, or asking for MESSAGE could return MESSAGE_ID. The data
    // handed out points into the entry itself and lasts only until the next load().
    std::string prefix = std::string(field) + "=";
    for (const auto& f : j->entries[static_cast<size_t>(j->cur)].fields)
        if (f.compare(0, prefix.size(), prefix) == 0) {
            *data = f.data();
            *len = f.size();
            return 0;
        }
    return -ENOENT;
}

int sd_journal_get_realtime_usec(sd_journal* j, uint64_t* ret)
{
    if (j->cur < 0 || j->cur >= static_cast<long>(j->entries.size()))
        return -EADDRNOTAVAIL;
    *ret = j->entries[static_cast<size_t>(j->cur)].ts;
    return 0;
}

int sd_journal_add_match(sd_journal* j, const void* data, size_t size)
{
    j->groups.back().emplace_back(static_cast<const char*>(data), size);
    return 0;
}

int sd_journal_add_disjunction(sd_journal* j)
{
    j->groups.emplace_back();
    return 0;
}

int sd_journal_get_fd(sd_journal* j)
{
    return j->inotifyFd;
}

int sd_journal_get_events(sd_journal*)
{
    return POLLIN;
}

int sd_journal_get_timeout(sd_journal*, uint64_t* t)
{
    *t = UINT64_MAX;
    return 0;
}

int sd_journal_process(sd_journal* j)
{
    char buf[4096];
    bool changed = false;
    // The descriptor does not block, so the loop ends once the queue is empty; several appends
    // lead to one reload.
    while (read(j->inotifyFd, buf, sizeof buf) > 0)
        changed = true;
    if (!changed)
        return 0;
    j->load();
    return 1;
}

// Resolved by the daemon but never called.
int sd_journal_next_skip(sd_journal*, uint64_t) { return -ENOSYS; }
int sd_journal_previous_skip(sd_journal*, uint64_t) { return -ENOSYS; }
int sd_journal_get_cursor(sd_journal*, char**) { return -ENOSYS; }
int sd_journal_test_cursor(sd_journal*, const char*) { return -ENOSYS; }
int sd_journal_seek_cursor(sd_journal*, const char*) { return -ENOSYS; }
int sd_journal_add_conjunction(sd_journal*) { return -ENOSYS; }
void sd_journal_flush_matches(sd_journal*) {}
#ifndef QV_FAKE_JOURNAL_INCOMPLETE
// Defining QV_FAKE_JOURNAL_INCOMPLETE builds a library in which looking up this symbol fails.
int sd_journal_reliable_fd(sd_journal*) { return 0; }
#endif
}
