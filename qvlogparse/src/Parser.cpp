// Turns each configured rule into an Action and runs every log line through them in order. The
// constructor registers each rule's required literals in one shared list of searches; parse uses
// these to pass over lines that a rule cannot match, then hands the rest to Action::match. A match
// with a session group updates that session's record, which reaches the statistics only when a
// DONE rule closes it; a match without one can add straight to an account's totals. Actions share
// the parser's one Stats and one Session, so a rule sees what earlier rules did with the same
// line.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Parser.h"
#include "LpLog.h"
#include "RequiredLiteral.h"

#include "libtessel/Util/RegEx.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <pcre2.h>
#include <stdexcept>

namespace {

// Decimal with optional leading white space and sign, stopping at the first
// non-digit, as strtoll reads it but within the group: the bytes after it
// in the line may be digits too. False (with the reason) for text without
// digits or out of range.
bool toInt64(std::string_view text, int64_t& out, std::string& error)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    // The magnitude is collected unsigned, because a negative number may reach one further than a
    // positive one: 9223372036854775808 fits only with a minus sign.
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const unsigned d = static_cast<unsigned>(text[i] - '0');
        // Tests before multiplying, so v never wraps. With the positive limit 9223372036854775807
        // and v at 922337203685477580, a next digit 7 gives (limit - 7) / 10 = v and is accepted,
        // while 8 gives one less and is refused.
        if (v > (limit - d) / 10)
            overflow = true;
        else
            v = v * 10 + d;
    }
    if (i == firstDigit) {
        error = "no digits in '" + std::string(text) + "'";
        return false;
    }
    if (overflow) {
        error = "number out of range: '" + std::string(text) + "'";
        return false;
    }
    // Negating in unsigned arithmetic keeps the lowest int64_t value reachable without signed
    // overflow. out is written only here, so a failed call leaves the caller's value alone.
    out = static_cast<int64_t>(negative ? 0 - v : v);
    return true;
}

} // namespace

time_t Parser::monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

void Parser::Action::MatchDataFree::operator()(pcre2_match_data_8* d) const
{
    pcre2_match_data_free(d);
}

// A group beyond the last one that took part reads as empty rather than
// ending the line's processing.
std::string_view Parser::Action::group(const char* line, int k) const
{
    if (k <= 0 || static_cast<size_t>(k) >= count)
        return {};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    // Offsets come in pairs: group 2 starts at ov[4] and ends before ov[5]. A group skipped inside
    // a match that went on past it has PCRE2_UNSET here, which must not be added to line.
    const PCRE2_SIZE start = ov[2 * k];
    if (start == PCRE2_UNSET)
        return {};
    return std::string_view(line + start, ov[2 * k + 1] - start);
}

Parser::Action::Action(const LPConfiguration::Logfile::Action& rule, Stats* stats, Session* session)
    : stats(stats)
    , session(session)
    , regex(rule.regex)
    , pattern(rule.pattern)
    , type(rule.type)
    , data(pcre2_match_data_create(LPConfiguration::kMaxCaptures + 1, nullptr))
{
    if (!data)
        throw std::bad_alloc();
    // Entry k of the list names group k + 1, since group 0 is the whole match; the match data has
    // one extra pair for it. If a role is listed twice, the later group wins.
    for (int k = 0; k < LPConfiguration::kMaxCaptures && rule.captures[k] != LPConfiguration::CAP_END; ++k) {
        const int g = k + 1;
        switch (rule.captures[k]) {
        case LPConfiguration::CAP_SESSION: sessionGroup = g; break;
        case LPConfiguration::CAP_FROM: fromGroup = g; break;
        case LPConfiguration::CAP_TO: toGroup = g; break;
        case LPConfiguration::CAP_SIZE: sizeGroup = g; break;
        case LPConfiguration::CAP_INBOUND: inboundGroup = g; break;
        case LPConfiguration::CAP_OUTBOUND: outboundGroup = g; break;
        // No group number is kept: a match of the rule is enough to exclude the session, whatever
        // the group captured.
        case LPConfiguration::CAP_EXCLUDE: excludeSession = true; break;
        default: break;
        }
    }
}

void Parser::Action::match(const char* line, size_t length, time_t now)
{
    // One search per line; the groups are read from where it left them.
    if (!regex->match(line, length, data.get(), 0, &count))
        return;
    // A pattern with more groups than a rule can name: the first ones are
    // filled in all the same.
    if (count == 0)
        count = pcre2_get_ovector_count(data.get());

    if (sessionGroup > 0) {
        // The key points into the line, not into the record, so it is still valid while remove
        // erases that record below.
        const std::string_view key = group(line, sessionGroup);
        Session::sessionData& rec = session->get(key);
        rec.lastSeen = now;
        // The rule naming this capture is what counts; the group's text is not looked at.
        if (inboundGroup > 0) {
            ++rec.inboundCount;
            LP_LOG(DEBUG, "Session inbound_count: %" PRIu64, rec.inboundCount);
        }
        if (outboundGroup > 0) {
            ++rec.outboundCount;
            LP_LOG(DEBUG, "Session outbound_count: %" PRIu64, rec.outboundCount);
        }
        if (sizeGroup > 0) {
            const std::string_view sizeText = group(line, sizeGroup);
            if (!sizeText.empty()) {
                int64_t v;
                std::string err;
                // A size that does not convert leaves the one from an earlier line in place.
                if (toInt64(sizeText, v, err))
                    rec.size = v;
                else
                    LP_LOG(WARNING, "Failed to convert size (sessId: %s): %s", rec.key.c_str(), err.c_str());
            }
        }
        if (excludeSession)
            rec.excludeSession = true;
        if (fromGroup > 0) {
            rec.from.assign(group(line, fromGroup));
            if (!rec.from.empty())
                stats->prefetch(rec.from);
        }
        if (toGroup > 0) {
            const std::string_view to = group(line, toGroup);
            bool seen = false;
            // A recipient named on several lines of a session is kept once, compared byte for
            // byte.
            for (const auto& r : rec.recipients)
                if (r == to) {
                    seen = true;
                    break;
                }
            if (!seen) {
                rec.recipients.emplace_back(to);
                stats->prefetch(to);
            }
        }
        // Comes after the captures, so that the closing line's own size and addresses are counted
        // too. An excluded session is removed without being counted, and a later line with the
        // same key starts an empty record.
        if (type == LPConfiguration::Logfile::Action::DONE) {
            if (!rec.excludeSession)
                stats->addSession(rec);
            session->remove(key);
        }
        return;
    }

    if (type == LPConfiguration::Logfile::Action::UPDATE) {
        LP_LOG(ERR, "Got UPDATE action but did not recognize a session");
        return;
    }
    if (type == LPConfiguration::Logfile::Action::DONE) {
        LP_LOG(ERR, "Got DONE action but did not recognize a session");
        return;
    }
    if (fromGroup <= 0)
        return;
    const std::string_view account = group(line, fromGroup);
    Stats::statsData& entry = stats->get(account);
    if (sizeGroup <= 0)
        return;
    const std::string_view sizeText = group(line, sizeGroup);
    if (sizeText.empty())
        return;
    int64_t size = 0;
    std::string err;
    if (!toInt64(sizeText, size, err)) {
        LP_LOG(WARNING, "Failed to convert size(statId: %s): %s", std::string(account).c_str(), err.c_str());
        // The message is still counted, with no bytes, whereas an empty size above counts nothing.
        size = 0;
    }
    if (inboundGroup > 0) {
        // A rule naming both directions counts as inbound only here, unlike the session branch,
        // which raises both counters.
        entry.inboundSize += static_cast<uint64_t>(size);
        ++entry.inboundCount;
    } else if (outboundGroup > 0) {
        entry.outboundSize += static_cast<uint64_t>(size);
        ++entry.outboundCount;
    }
}

Parser::Parser(const LPConfiguration::Logfile& block)
    : stats(block.outputFile)
{
    for (const auto& rule : block.actions) {
        Action& a = actions.emplace_back(rule, &stats, &session);
        // The longest, and a second that is not too short to tell lines
        // apart: a rule's line and its daemon's other lines often share the
        // longest (the daemon's name), and a failed match attempt costs
        // several searches.
        std::vector<std::string> texts = requiredLiterals(rule.pattern, rule.regexFlags);
        if (texts.size() > 2)
            texts.resize(2);
        // With "postfix/smtp" and "to=" only the first is kept. A sole literal stays however
        // short, and a rule with none goes to the matcher for every line.
        if (texts.size() == 2 && texts[1].size() < 4)
            texts.pop_back();
        for (std::string& t : texts) {
            // Ends at the index of an equal text, or at the size of the list, which is the index
            // the new search then gets.
            size_t k = 0;
            while (k < searches.size() && searches[k].text() != t)
                ++k;
            if (k == searches.size())
                searches.emplace_back(std::move(t));
            a.literals.push_back(k);
        }
    }
    found.resize(searches.size());
}

void Parser::parse(const char* line, size_t length)
{
    parse(line, length, monotonicNow());
}

void Parser::parse(const char* line, size_t length, time_t now)
{
    // Results hold for one line only; one left from the line before could hide a match.
    std::fill(found.begin(), found.end(), kUnknown);
    for (auto& a : actions) {
        bool lacking = false;
        for (size_t k : a.literals) {
            if (found[k] == kUnknown)
                found[k] = searches[k].foundIn(line, length) ? kFound : kMissing;
            if (found[k] == kMissing) {
                // One missing literal rules out a match, so the others stay unsearched until
                // another rule asks for them.
                lacking = true;
                break;
            }
        }
        if (lacking)
            continue;
        // Inside the loop, so that the rules after a failing one still get the line.
        try {
            a.match(line, length, now);
        } catch (const std::exception& e) {
            // A matcher limit or a resource failure costs this rule this
            // line, not the daemon.
            LP_LOG(ERR, "Rule failed on a line, skipping it: %s", e.what());
        }
    }
}
