#define PCRE2_CODE_UNIT_WIDTH 8
#include "Parser.h"
#include "LpLog.h"

#include "libtessel/Util/RegEx.h"

#include <cerrno>
#include <cinttypes>
#include <pcre2.h>
#include <cstdlib>
#include <stdexcept>

namespace {

// Decimal with optional leading white space and sign, stopping at the first
// non-digit. False (with the reason) for text without digits or out of range.
bool toInt64(const std::string& text, int64_t& out, std::string& error)
{
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        error = "no digits in '" + text + "'";
        return false;
    }
    if (errno == ERANGE) {
        error = "number out of range: '" + text + "'";
        return false;
    }
    out = static_cast<int64_t>(v);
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
std::string Parser::Action::group(const char* line, int k) const
{
    if (k <= 0 || static_cast<size_t>(k) >= count)
        return std::string();
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    const PCRE2_SIZE start = ov[2 * k];
    if (start == PCRE2_UNSET)
        return std::string();
    return std::string(line + start, ov[2 * k + 1] - start);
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
    for (int k = 0; k < LPConfiguration::kMaxCaptures && rule.captures[k] != LPConfiguration::CAP_END; ++k) {
        const int g = k + 1;
        switch (rule.captures[k]) {
        case LPConfiguration::CAP_SESSION: sessionGroup = g; break;
        case LPConfiguration::CAP_FROM: fromGroup = g; break;
        case LPConfiguration::CAP_TO: toGroup = g; break;
        case LPConfiguration::CAP_SIZE: sizeGroup = g; break;
        case LPConfiguration::CAP_INBOUND: inboundGroup = g; break;
        case LPConfiguration::CAP_OUTBOUND: outboundGroup = g; break;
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
        std::string key = group(line, sessionGroup);
        Session::sessionData& rec = session->get(key);
        rec.key = key;
        rec.lastSeen = now;
        if (inboundGroup > 0) {
            ++rec.inboundCount;
            LP_LOG(DEBUG, "Session inbound_count: %" PRIu64, rec.inboundCount);
        }
        if (outboundGroup > 0) {
            ++rec.outboundCount;
            LP_LOG(DEBUG, "Session outbound_count: %" PRIu64, rec.outboundCount);
        }
        if (sizeGroup > 0) {
            std::string sizeText = group(line, sizeGroup);
            if (!sizeText.empty()) {
                int64_t v;
                std::string err;
                if (toInt64(sizeText, v, err))
                    rec.size = v;
                else
                    LP_LOG(WARNING, "Failed to convert size (sessId: %s): %s", rec.key.c_str(), err.c_str());
            }
        }
        if (excludeSession)
            rec.excludeSession = true;
        if (fromGroup > 0)
            rec.from = group(line, fromGroup);
        if (toGroup > 0) {
            std::string to = group(line, toGroup);
            bool seen = false;
            for (const auto& r : rec.recipients)
                if (r == to) {
                    seen = true;
                    break;
                }
            if (!seen)
                rec.recipients.push_back(std::move(to));
        }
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
    std::string account = group(line, fromGroup);
    Stats::statsData& entry = stats->get(account);
    if (sizeGroup <= 0)
        return;
    std::string sizeText = group(line, sizeGroup);
    if (sizeText.empty())
        return;
    int64_t size = 0;
    std::string err;
    if (!toInt64(sizeText, size, err)) {
        LP_LOG(WARNING, "Failed to convert size(statId: %s): %s", account.c_str(), err.c_str());
        size = 0;
    }
    if (inboundGroup > 0) {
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
    for (const auto& rule : block.actions)
        actions.emplace_back(rule, &stats, &session);
}

void Parser::parse(const char* line, size_t length)
{
    parse(line, length, monotonicNow());
}

void Parser::parse(const char* line, size_t length, time_t now)
{
    for (auto& a : actions) {
        try {
            a.match(line, length, now);
        } catch (const std::exception& e) {
            // A matcher limit or a resource failure costs this rule this
            // line, not the daemon.
            LP_LOG(ERR, "Rule failed on a line, skipping it: %s", e.what());
        }
    }
}
