#pragma once
// Anonymous server statistics: once a week, while the administrator allows
// it, the panel tells the maker's statistics service which software its
// managed servers run, under a random identifier of the installation; when
// the permission is withdrawn it asks the service to delete that
// identifier's records and then forgets the identifier.
//
// The service's address is the QVDEFAULTS setting "stats.serverInfo.url"
// (else statUrl, which is empty in this build): without an address nothing
// is sent. Only https:// addresses are used, the peer is verified against
// the system's trust store or the CA file of "stats.serverInfo.caFile", and
// every exchange is bounded in size and time.
//
// Runs on the panel server's event-loop thread (a timer); not for
// concurrent callers.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace DB {
class Connection;
}

class ServerStats {
public:
    ServerStats() = delete;

    // The periodic job on a connection of its own from the pool.
    static void send();
    // The same on the caller's connection.
    static void send(DB::Connection& conn);
    // The "serverStats" array: one record per server whose agent reported
    // a program version.
    static nlohmann::json getServerInfo(DB::Connection& conn);
    // Asks the service to forget uuid; on its 200 the identifier row goes.
    // Throws Http::exception (500) on any other answer.
    static void revoke(DB::Connection& conn, std::string& uuid);

    static std::string statUrl;

    // Limits of one exchange: connect and whole-request seconds, bytes of
    // the document sent and of the answer read. Process-wide, set before
    // the timer runs (tests shorten them).
    static long connectSeconds;
    static long totalSeconds;
    static size_t maxRequestBytes;
    static size_t maxAnswerBytes;
};
