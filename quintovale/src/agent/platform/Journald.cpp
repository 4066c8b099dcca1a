#include "agent/platform/Journald.h"

#include "common/Unicode.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <stdexcept>

namespace {

struct sd_journal;

// The published sd-journal functions, bound by name.
struct Functions {
    int (*open)(sd_journal**, int) = nullptr;
    void (*close)(sd_journal*) = nullptr;
    int (*next)(sd_journal*) = nullptr;
    int (*next_skip)(sd_journal*, uint64_t) = nullptr;
    int (*previous)(sd_journal*) = nullptr;
    int (*previous_skip)(sd_journal*, uint64_t) = nullptr;
    int (*seek_head)(sd_journal*) = nullptr;
    int (*seek_tail)(sd_journal*) = nullptr;
    int (*get_data)(sd_journal*, const char*, const void**, size_t*) = nullptr;
    int (*get_realtime_usec)(sd_journal*, uint64_t*) = nullptr;
    int (*add_match)(sd_journal*, const void*, size_t) = nullptr;
    int (*add_disjunction)(sd_journal*) = nullptr;
    int (*add_conjunction)(sd_journal*) = nullptr;
    void (*flush_matches)(sd_journal*) = nullptr;
    int (*get_usage)(sd_journal*, uint64_t*) = nullptr;
};

void* library = nullptr;
Functions fn;

template <typename T>
void bind(T& entry, const char* name)
{
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        const char* e = dlerror();
        throw std::runtime_error(std::string("Failed to load symbol ") + name + ": " + (e ? e : "(?)"));
    }
    entry = reinterpret_cast<T>(symbol);
}

[[noreturn]] void fail(const char* what, int r)
{
    throw std::runtime_error(std::string(what) + std::strerror(-r));
}

// Closes the journal on every way out.
struct Handle {
    sd_journal* j = nullptr;
    ~Handle()
    {
        if (j)
            fn.close(j);
    }
};

// A message as it can travel in a JSON answer: journald keeps whatever
// bytes a program wrote, and one line that is no UTF-8 must not sink the
// whole answer. Each byte outside a well-formed sequence becomes U+FFFD.
void appendAsUtf8(std::string& out, const unsigned char* p, size_t length)
{
    for (size_t i = 0; i < length;) {
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        const size_t n = Unicode::sequenceLength(p + i, length - i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p + i), n);
        i += n;
    }
}

std::string formatEntry(sd_journal* j, const DateTimeZone& zone)
{
    uint64_t usec = 0;
    int r = fn.get_realtime_usec(j, &usec);
    if (r < 0)
        fail("Failed to load timestamp for entry: ", r);
    const void* data = nullptr;
    size_t length = 0;
    r = fn.get_data(j, "MESSAGE", &data, &length);
    // An entry without a message still has its time.
    if (r == -ENOENT)
        length = 0;
    else if (r < 0)
        fail("Failed to load message for entry: ", r);
    const Date when(static_cast<time_t>(usec / 1000000));
    std::string line = when.format("%Y-%m-%d %H:%M:%S ", zone);
    if (length > 8)
        appendAsUtf8(line, static_cast<const unsigned char*>(data) + 8, length - 8);
    return line;
}

} // namespace

void Journald::init()
{
    library = dlopen("libsystemd.so.0", RTLD_NOW);
    if (!library) {
        const char* e = dlerror();
        const std::string first = e ? e : "(?)";
        library = dlopen("libsystemd.so", RTLD_NOW);
        if (!library) {
            e = dlerror();
            throw std::runtime_error("Failed to load libsystemd.so.0 (" + first + ") and libsystemd.so (" +
                                     (e ? e : "(?)") + ")");
        }
    }
    bind(fn.open, "sd_journal_open");
    bind(fn.close, "sd_journal_close");
    bind(fn.next, "sd_journal_next");
    bind(fn.next_skip, "sd_journal_next_skip");
    bind(fn.previous, "sd_journal_previous");
    bind(fn.previous_skip, "sd_journal_previous_skip");
    bind(fn.seek_head, "sd_journal_seek_head");
    bind(fn.seek_tail, "sd_journal_seek_tail");
    bind(fn.get_data, "sd_journal_get_data");
    bind(fn.get_realtime_usec, "sd_journal_get_realtime_usec");
    bind(fn.add_match, "sd_journal_add_match");
    bind(fn.add_disjunction, "sd_journal_add_disjunction");
    bind(fn.add_conjunction, "sd_journal_add_conjunction");
    bind(fn.flush_matches, "sd_journal_flush_matches");
    bind(fn.get_usage, "sd_journal_get_usage");
}

void Journald::cleanup()
{
    if (library)
        dlclose(library);
    library = nullptr;
    fn = Functions{};
}

std::vector<std::string> Journald::getLastLines(const std::string& unit, uint64_t n, const DateTimeZone& zone)
{
    if (!library || !fn.flush_matches)
        throw std::runtime_error("Journald lib not initialized -> call Journald::init() first");
    Handle h;
    int r = fn.open(&h.j, 0);
    if (r < 0) {
        h.j = nullptr;
        fail("Failed to open journal: ", r);
    }
    // A journal without a single file is no journal: no journald writes on
    // this host, which an empty answer would hide.
    uint64_t bytes = 0;
    if ((r = fn.get_usage(h.j, &bytes)) < 0)
        fail("Failed to read the journal's size: ", r);
    if (bytes == 0)
        throw NoJournal("no systemd journal on this host");
    // Only fields journald sets itself say whose an entry is: any local
    // user may write UNIT= into its own entries. Entries about the unit
    // (started, stopped, failed) count when the manager wrote them.
    const std::string byUnit = "_SYSTEMD_UNIT=" + unit, aboutUnit = "UNIT=" + unit;
    if ((r = fn.add_match(h.j, byUnit.c_str(), 0)) < 0)
        fail("Failed to apply journal filter (_SYSTEMD_UNIT): ", r);
    if ((r = fn.add_disjunction(h.j)) < 0)
        fail("Failed to apply journal filter (OR): ", r);
    if ((r = fn.add_match(h.j, aboutUnit.c_str(), 0)) < 0 || (r = fn.add_match(h.j, "_PID=1", 0)) < 0 ||
        (r = fn.add_match(h.j, "_UID=0", 0)) < 0)
        fail("Failed to apply journal filter (UNIT): ", r);
    if ((r = fn.seek_tail(h.j)) < 0)
        fail("Failed to seek journal end: ", r);
    const int k = fn.previous_skip(h.j, n);
    if (k < 0)
        fail("Failed to seek last n'th message: ", k);
    std::vector<std::string> lines;
    if (k == 0)
        return lines;
    do
        lines.push_back(formatEntry(h.j, zone));
    while (fn.next(h.j) > 0);
    return lines;
}
