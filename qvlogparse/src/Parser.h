#pragma once
// Applies the rules of one configuration block to every line of its source,
// collecting sessions and counting them into the block's statistics.
// One thread: the daemon's loop thread.
#include "LPConfiguration.h"
#include "RequiredLiteral.h"
#include "Session.h"
#include "Stats.h"

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libtessel/Util/RegEx.h"

class Parser {
public:
    class Action {
    public:
        Action(const LPConfiguration::Logfile::Action& rule, Stats* stats, Session* session);
        void match(const char* line, size_t length, time_t now);

        // Bytes every match holds, as searches of the parser's own (none:
        // none known): a line without one of them is passed over without a
        // match attempt.
        std::vector<size_t> literals;

    private:
        struct MatchDataFree {
            void operator()(pcre2_match_data_8* data) const;
        };
        // The text of group k of the last match, inside line; empty for a
        // group beyond the last that took part, or one that did not take part.
        std::string_view group(const char* line, int k) const;

        Stats* stats;
        Session* session;
        int sessionGroup = 0;
        int fromGroup = 0;
        int toGroup = 0;
        int sizeGroup = 0;
        int inboundGroup = 0;
        int outboundGroup = 0;
        bool excludeSession = false;
        std::shared_ptr<RegEx> regex;
        std::string pattern;
        int type;
        // Made once for the rule's groups: every line is matched once, into
        // this, without an allocation.
        std::unique_ptr<pcre2_match_data_8, MatchDataFree> data;
        size_t count = 0;
    };

    explicit Parser(const LPConfiguration::Logfile& block);
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // now: monotonic seconds, the time the line is seen (session expiry).
    void parse(const char* line, size_t length, time_t now);
    void parse(const char* line, size_t length);
    void dumpStats() const { stats.dump(); }
    // Drops sessions idle for longer than Session::kMaxIdleSeconds.
    size_t expireSessions(time_t now) { return session.expire(now); }

    const Stats& getStats() const { return stats; }
    const Session& getSession() const { return session; }

    static time_t monotonicNow();

private:
    std::list<Action> actions;
    // Each distinct literal of the rules once, and per line whether it was
    // found (kFound, kMissing) or not yet looked for: rules of one daemon
    // often demand the same text, and it is searched for once a line.
    std::vector<LiteralSearch> searches;
    enum : unsigned char { kUnknown, kFound, kMissing };
    std::vector<unsigned char> found;
    Stats stats;
    Session session;
};
