#pragma once
// The last journal lines of a systemd unit, for the panel's service log
// view. libsystemd is loaded at run time (init at start-up, cleanup at the
// end, both on the main thread while no reader runs); getLastLines opens
// its own journal handle on each call and may run on any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class DateTimeZone;

class Journald {
public:
    // The host keeps no journal at all (no journald writes one).
    struct NoJournal : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    // Loads "libsystemd.so.0" (else "libsystemd.so") and its journal
    // functions; throws std::runtime_error.
    static void init();
    static void cleanup();

    // The last n entries written by the unit's processes or by the manager
    // about it, oldest first, as "YYYY-MM-DD HH:MM:SS message" in the zone,
    // a message that is no UTF-8 mended; throws NoJournal on a host without
    // journal files, std::runtime_error on other failures.
    static std::vector<std::string> getLastLines(const std::string& unit, uint64_t n, const DateTimeZone& zone);
};
