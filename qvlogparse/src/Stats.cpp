#include "Stats.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include <cinttypes>

const char* const Stats::kHeader = "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> "
                                   "<error count> <successfull count>\n";

namespace {
inline unsigned char fold(char c)
{
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
}

size_t Stats::FoldHash::operator()(std::string_view s) const
{
    // FNV-1a over the folded bytes.
    uint64_t h = 1469598103934665603ull;
    for (char c : s)
        h = (h ^ fold(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
}

bool Stats::FoldEqual::operator()(std::string_view a, std::string_view b) const
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i]))
            return false;
    return true;
}

Stats::statsData& Stats::lookup(const std::string& account)
{
    auto it = folded.find(std::string_view(account));
    if (it != folded.end())
        return *it->second;
    auto node = entries.emplace(account, statsData()).first;
    folded.emplace(std::string_view(node->first), &node->second);
    return node->second;
}

void Stats::addSession(const Session::sessionData& s)
{
    // Sizes and counts wrap modulo 2^64 like the counters themselves.
    const uint64_t size = static_cast<uint64_t>(s.size);
    if (!s.from.empty()) {
        statsData& e = getStat(s.from);
        e.outboundSize += size * s.outboundCount;
        e.outboundCount += s.outboundCount;
    }
    for (const auto& rcpt : s.recipients) {
        statsData& e = getStat(rcpt);
        e.inboundSize += size * s.inboundCount;
        e.inboundCount += s.inboundCount;
    }
}

std::string Stats::render() const
{
    std::string out = kHeader;
    char num[32];
    for (const auto& [name, d] : entries) {
        out += name;
        for (uint64_t v : {d.inboundCount, d.inboundSize, d.outboundCount, d.outboundSize, d.errorCount,
                 d.successfulCount}) {
            int n = snprintf(num, sizeof num, " %" PRIu64, v);
            out.append(num, static_cast<size_t>(n));
        }
        out += '\n';
    }
    return out;
}

void Stats::dump() const
{
    // A block without a statistics file has nowhere to write to; writing a
    // temporary file into the working directory would only litter it.
    if (outputFile.empty())
        return;
    auto r = lp::writeFileAtomically(outputFile, render());
    switch (r.stage) {
    case lp::AtomicWriteResult::OK:
        break;
    case lp::AtomicWriteResult::OPEN:
        LP_LOG(ERR, "Failed to write statsfile '%s': %s", outputFile.c_str(), lp::errnoText(r.err).c_str());
        break;
    case lp::AtomicWriteResult::WRITE:
        LP_LOG(ERR, "Failed to save statsfile '%s': %s", outputFile.c_str(), lp::errnoText(r.err).c_str());
        break;
    case lp::AtomicWriteResult::RENAME:
        LP_LOG(ERR, "Can't rename %s to %s: %s", r.tempPath.c_str(), outputFile.c_str(),
            lp::errnoText(r.err).c_str());
        break;
    }
}
