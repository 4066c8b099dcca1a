#include "Stats.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include <algorithm>
#include <cinttypes>
#include <functional>
#include <string_view>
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
    if (slots.empty() || (entries.size() + 1) * 2 > slots.size())
        grow();
    const uint64_t hash = std::hash<std::string_view>()(foldBuffer);
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.entry == 0) {
            entries.push_back(Entry{foldBuffer, account, statsData()});
            slot.hash = hash;
            slot.entry = static_cast<uint32_t>(entries.size());
            return entries.back().data;
        }
        if (slot.hash == hash) {
            Entry& e = entries[slot.entry - 1];
            if (e.folded == foldBuffer)
                return e.data;
        }
    }
}

void Stats::grow()
{
    std::vector<Slot> bigger(slots.empty() ? 1024 : slots.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (const Slot& slot : slots) {
        if (slot.entry == 0)
            continue;
        size_t i = slot.hash & mask;
        while (bigger[i].entry != 0)
            i = (i + 1) & mask;
        bigger[i] = slot;
    }
    slots.swap(bigger);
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
    for (const Entry& e : entries)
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
