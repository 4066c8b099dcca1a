#include "Stats.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

const char* const Stats::kHeader = "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> "
                                   "<error count> <successfull count>\n";

namespace {
inline unsigned char fold(char c)
{
    return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}
}

Stats::statsData& Stats::lookup(const std::string& account)
{
    foldBuffer.resize(account.size());
    for (size_t i = 0; i < account.size(); ++i)
        foldBuffer[i] = static_cast<char>(fold(account[i]));
    auto it = entries.find(foldBuffer);
    if (it == entries.end())
        it = entries.emplace(foldBuffer, Entry{account, statsData()}).first;
    return it->second.data;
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
    std::vector<const Entry*> sorted;
    sorted.reserve(entries.size());
    for (const auto& [folded, e] : entries)
        sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->name < b->name; });
    std::string out = kHeader;
    char num[32];
    for (const Entry* e : sorted) {
        const statsData& d = e->data;
        out += e->name;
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
