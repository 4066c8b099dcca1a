/*
 * Follows one systemd unit in the journal and hands the text of each entry read to the parsers of
 * the base class. libsystemd is loaded by the first watcher and unloaded with the last, so the
 * table of entry points and the handle are shared by all watchers. The constructor places the read
 * position and sets the unit filter, and start() then arms the descriptor and reads what is
 * already waiting. From then on the descriptor watcher and a timer both lead to ioCallback(),
 * which lets the library process its events before entries are read. The time stamp of the last
 * entry is the position that getStatus() saves for the next run.
 */
#include "LogWatcherJournald.h"
#include "LpLog.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/StringUtil.h"

#include <cstring>
#include <dlfcn.h>
#include <poll.h>
#include <stdexcept>
#include <time.h>

namespace {

// The sd-journal entry points, declared by hand: the library is optional at
// run time and its headers are not needed to build.
struct JournalApi {
    // Calls that return int report failure as a negative errno value, which errText() turns into
    // text.
    int (*open)(sd_journal**, int);
    void (*close)(sd_journal*);
    int (*next)(sd_journal*);
    int (*next_skip)(sd_journal*, uint64_t);
    int (*previous)(sd_journal*);
    int (*previous_skip)(sd_journal*, uint64_t);
    int (*seek_head)(sd_journal*);
    int (*seek_tail)(sd_journal*);
    int (*get_cursor)(sd_journal*, char**);
    int (*test_cursor)(sd_journal*, const char*);
    int (*seek_realtime_usec)(sd_journal*, uint64_t);
    int (*seek_cursor)(sd_journal*, const char*);
    int (*get_data)(sd_journal*, const char*, const void**, size_t*);
    int (*get_realtime_usec)(sd_journal*, uint64_t*);
    int (*add_match)(sd_journal*, const void*, size_t);
    int (*add_disjunction)(sd_journal*);
    int (*add_conjunction)(sd_journal*);
    void (*flush_matches)(sd_journal*);
    int (*get_fd)(sd_journal*);
    int (*get_events)(sd_journal*);
    int (*get_timeout)(sd_journal*, uint64_t*);
    int (*process)(sd_journal*);
    int (*reliable_fd)(sd_journal*);
};

// Filled by loadLibrary() and usable only while libHandle is open: after the dlclose() the
// pointers lead nowhere.
JournalApi api;
void* libHandle = nullptr;
// Counts the watchers holding the library. It goes up only after loadLibrary() succeeded, so a
// failed load leaves it at 0 and the next constructor tries again.
int liveWatchers = 0;

// Looks up one entry point under its full name: "open" becomes sd_journal_open. The slot's own
// type gives the cast its signature, so a wrong declaration in JournalApi would not be noticed
// here.
template <class T>
void resolve(T& slot, const char* name)
{
    // Clears an older error, so that the text read below belongs to this lookup.
    dlerror();
    void* sym = dlsym(libHandle, (std::string("sd_journal_") + name).c_str());
    if (!sym) {
        const char* err = dlerror();
        throw std::runtime_error(std::string("Failed to load symbol ") + name + ": " + (err ? err : "?"));
    }
    slot = reinterpret_cast<T>(sym);
}

void loadLibrary()
{
    // RTLD_NOW makes unresolved symbols fail here, where the error can be reported, and not at the
    // first call.
    libHandle = dlopen("libsystemd.so.0", RTLD_NOW);
    if (!libHandle) {
        const char* e1 = dlerror();
        // Copied at once, because the next dlopen() can overwrite the text behind the pointer.
        std::string first = e1 ? e1 : "?";
        libHandle = dlopen("libsystemd.so", RTLD_NOW);
        if (!libHandle) {
            const char* e2 = dlerror();
            throw std::runtime_error(StringUtil::sprintf("Failed to load libsystemd.so.0 (%s) and libsystemd.so (%s)",
                first.c_str(), e2 ? e2 : "?"));
        }
    }
    try {
        resolve(api.open, "open");
        resolve(api.close, "close");
        resolve(api.next, "next");
        resolve(api.next_skip, "next_skip");
        resolve(api.previous, "previous");
        resolve(api.previous_skip, "previous_skip");
        resolve(api.seek_head, "seek_head");
        resolve(api.seek_tail, "seek_tail");
        resolve(api.get_cursor, "get_cursor");
        resolve(api.test_cursor, "test_cursor");
        resolve(api.seek_realtime_usec, "seek_realtime_usec");
        resolve(api.seek_cursor, "seek_cursor");
        resolve(api.get_data, "get_data");
        resolve(api.get_realtime_usec, "get_realtime_usec");
        resolve(api.add_match, "add_match");
        resolve(api.add_disjunction, "add_disjunction");
        resolve(api.add_conjunction, "add_conjunction");
        resolve(api.flush_matches, "flush_matches");
        resolve(api.get_fd, "get_fd");
        resolve(api.get_events, "get_events");
        resolve(api.get_timeout, "get_timeout");
        resolve(api.process, "process");
        resolve(api.reliable_fd, "reliable_fd");
    } catch (...) {
        // One missing symbol gives up the whole library, so no watcher runs with a half-filled
        // table.
        dlclose(libHandle);
        libHandle = nullptr;
        throw;
    }
}

std::string errText(int negated)
{
    return lp::errnoText(negated < 0 ? -negated : negated);
}

// The saved time stamp when it is a usable position. 0 is what a watcher
// that never handed on an entry saves; seeking there would replay the whole
// journal and count every mail again, so it counts as no position.
bool savedTimestamp(const nlohmann::json& saved, uint64_t& ts, const std::string& unit)
{
    if (!saved.is_object())
        return false;
    auto it = saved.find("timestamp");
    if (it == saved.end() || it->is_null())
        return false;
    // A negative number or a value of another type is reported and dropped; a missing or null time
    // stamp is dropped silently above.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
        LP_LOG(WARNING, "Ignoring saved position of journal unit '%s': %s", unit.c_str(), saved.dump().c_str());
        return false;
    }
    ts = it->get<uint64_t>();
    return ts != 0;
}

} // namespace

LogWatcherJournald::LogWatcherJournald(EventLoop* loop, const LPConfiguration::Logfile& block,
    const nlohmann::json& saved)
    : LogWatcher(block)
    , unit(block.name)
    , loop(loop)
{
    // Must come before any use of the api table. If it throws, nothing has been counted or opened
    // yet.
    if (liveWatchers == 0)
        loadLibrary();
    ++liveWatchers;
    try {
        int r = api.open(&journal, 0);
        if (r < 0) {
            journal = nullptr;
            throw std::runtime_error("Failed to open journald connection" + unit + ": " + errText(r));
        }
        uint64_t ts = 0;
        bool atTail = true;
        if (savedTimestamp(saved, ts, unit)) {
            // One past the entry handed on last: it was counted before the
            // restart and must not be counted again.
            r = api.seek_realtime_usec(journal, ts + 1);
            if (r < 0)
                LP_LOG(ERR, "failed to seek to cursor position in journal -> seeking to end of journal: %s",
                    errText(r).c_str());
            else
                atTail = false;
            // Taken over even when no new entry follows, so that the next status dump writes the
            // old position back and not 0.
            timestamp = ts;
        }
        if (atTail) {
            r = api.seek_tail(journal);
            if (r < 0)
                LP_LOG(ERR, "failed to seek end of journal: %s", errText(r).c_str());
            // The tail lies behind the last entry. Stepping back onto that entry lets the first
            // next() in read() go on from there, so older entries are not handed on.
            api.previous(journal);
        }
        // Entries from the unit's own processes carry _SYSTEMD_UNIT, while the service manager's
        // messages about the unit carry UNIT. The disjunction is added after the first match only,
        // so for a.service the filter reads _SYSTEMD_UNIT=a.service or UNIT=a.service.
        for (const std::string prefix : {"_SYSTEMD_UNIT=", "UNIT="}) {
            std::string match = prefix + unit;
            r = api.add_match(journal, match.data(), match.size());
            if (r < 0)
                throw std::runtime_error(StringUtil::sprintf(
                    "failed to add %s filter to journald: %s", match.c_str(), errText(r).c_str()));
            if (prefix[0] == '_') {
                r = api.add_disjunction(journal);
                if (r < 0)
                    throw std::runtime_error(
                        StringUtil::sprintf("failed to add OR filter to journald: %s", errText(r).c_str()));
            }
        }
        journalFd = api.get_fd(journal);
        if (journalFd < 0)
            throw std::runtime_error(StringUtil::sprintf("Failed to get jounald fd: %s", errText(journalFd).c_str()));
        // Created without events and stopped; start() sets the flags the library asks for.
        ioWatcher.reset(loop->watchIO(journalFd, 0, [this](int) { ioCallback(); }));
        ioWatcher->stop();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the journal, the count and
        // perhaps the library are given back here.
        if (journal)
            api.close(journal);
        journal = nullptr;
        if (--liveWatchers == 0) {
            dlclose(libHandle);
            libHandle = nullptr;
        }
        throw;
    }
}

LogWatcherJournald::~LogWatcherJournald()
{
    // Both watchers call back into the journal and one watches its descriptor, so they go before
    // the journal is closed. The library goes last because api.close is part of it.
    timer.reset();
    ioWatcher.reset();
    if (journal)
        api.close(journal);
    if (--liveWatchers == 0 && libHandle) {
        dlclose(libHandle);
        libHandle = nullptr;
    }
}

void LogWatcherJournald::start()
{
    updateJournalWatcherEvts();
    ioWatcher->set(events);
    ioWatcher->start();
    // Entries that were there before the watcher started are fetched here without waiting for an
    // event.
    read();
}

nlohmann::json LogWatcherJournald::getStatus()
{
    // Microseconds of wall-clock time; 0 until an entry was handed on or a saved position was
    // taken over.
    return {{"timestamp", timestamp}};
}

void LogWatcherJournald::ioCallback()
{
    // Zero means that nothing changed, so entries are read only on a positive result.
    int r = api.process(journal);
    if (r < 0)
        LP_LOG(ERR, "Failed to process journald event -> trying again next time: %s", errText(r).c_str());
    else if (r > 0)
        read();
}

void LogWatcherJournald::read()
{
    lineTime = Parser::monotonicNow();
    int r;
    // next() gives a positive value per entry, 0 at the end and a negative one on failure. The
    // position stays at the last entry, so a later call goes on behind it.
    while ((r = api.next(journal)) > 0) {
        // Points into memory of the library that is valid only until the journal moves on, so the
        // line is parsed within this pass.
        const void* data = nullptr;
        size_t len = 0;
        int g = api.get_data(journal, "MESSAGE", &data, &len);
        if (g < 0) {
            LP_LOG(ERR, "Failed to get message of journal entry -> skipping: %s", errText(g).c_str());
            continue;
        }
        uint64_t ts = 0;
        g = api.get_realtime_usec(journal, &ts);
        if (g < 0)
            LP_LOG(ERR, "Failed to get message us timestamp for seek status: %s", errText(g).c_str());
        else
            timestamp = ts;
        // The data starts with the field name: "MESSAGE=ok" has length 10, and the parsers get the
        // 2 bytes after the first 8. A message with line feeds inside is handed on as one line.
        if (len >= 8)
            newLogLine(static_cast<const char*>(data) + 8, len - 8);
    }
    if (r < 0)
        LP_LOG(ERR, "Failed to read journal entry -> trying again next time: %s", errText(r).c_str());
    // The wanted events and the timeout can change with each read, so both are fetched again and
    // the watcher is set anew while stopped.
    updateJournalWatcherEvts();
    ioWatcher->stop();
    ioWatcher->set(events);
    ioWatcher->start();
}

void LogWatcherJournald::updateJournalWatcherEvts()
{
    int e = api.get_events(journal);
    if (e < 0) {
        events = 1;
        LP_LOG(ERR, "Failed to get journald event flags (defaulting to EV_READ): %s", errText(e).c_str());
        return;
    }
    // Translates poll bits to the loop's flags: POLLIN gives 1, POLLOUT gives 2, both together
    // give 3.
    events = ((e & POLLIN) ? 1 : 0) | ((e & POLLOUT) ? 2 : 0);
    uint64_t timeout = 0;
    int r = api.get_timeout(journal, &timeout);
    if (r < 0) {
        LP_LOG(ERR, "Failed to get timeout value for journald timer: %s", errText(r).c_str());
        return;
    }
    auto stopTimer = [this] {
        if (timer)
            timer->stop();
    };
    // The library's value for "no timeout needed": the descriptor alone is enough.
    if (timeout == UINT64_MAX) {
        stopTimer();
        return;
    }
    // The timeout is an absolute time on the monotonic clock, so the same clock must be read to
    // get the remaining time.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
    if (timeout <= nowUs) {
        stopTimer();
        return;
    }
    const uint64_t diff = timeout - nowUs;
    // Rounded up so that the timer does not fire early: 1500 microseconds become 2 ms, or 0.002
    // seconds.
    const uint64_t ms = diff / 1000 + (diff % 1000 ? 1 : 0);
    if (ms == 0) {
        stopTimer();
        return;
    }
    const double seconds = static_cast<double>(ms) / 1000.0;
    if (timer)
        timer->set(seconds);
    else
        timer.reset(loop->watchTimer(seconds, [this](int) { ioCallback(); }, false, true));
}
