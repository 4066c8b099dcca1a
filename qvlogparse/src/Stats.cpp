#include "Stats.h"
#include "AtomicFile.h"
#include "LpLog.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <sys/random.h>
#include <vector>

const char* const Stats::kHeader = "# <account name> <inbound count> <inbound size> <outbound count> <outbound size> "
                                   "<error count> <successfull count>\n";

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;

// Eight bytes with the ASCII capitals made small and every other byte as it
// was: the fold of a name eight bytes at a time.
inline uint64_t foldWord(uint64_t x)
{
    const uint64_t low = x & (0x7f * kOnes);
    // Per byte below 0x80, without carries: the high bit is set from 'A'
    // on, and from past 'Z' on.
    const uint64_t fromA = low + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = low + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t capital = fromA & ~pastZ & ~x & (0x80 * kOnes);
    return x | (capital >> 2);
}

inline uint64_t word(const char* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The last n (< 8) bytes, zero-filled; the same layout for every name.
inline uint64_t tailWord(const char* p, size_t n)
{
    uint64_t w = 0;
    for (size_t k = 0; k < n; ++k)
        w |= static_cast<uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    return w;
}

uint64_t randomKey()
{
    uint64_t k = 0;
    if (getrandom(&k, sizeof k, 0) != sizeof k)
        throw std::runtime_error("no random key for the account index");
    return k;
}

inline uint64_t mix(uint64_t h)
{
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    h ^= h >> 31;
    return h;
}

// Whether a and b, both n bytes, are equal once folded.
inline bool sameFolded(const char* a, const char* b, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (foldWord(word(a + i)) != foldWord(word(b + i)))
            return false;
    return i == n || foldWord(tailWord(a + i, n - i)) == foldWord(tailWord(b + i, n - i));
}

} // namespace

Stats::Stats(std::string outputFile) : outputFile(std::move(outputFile)), key(randomKey()) {}

uint64_t Stats::hashOf(std::string_view account) const
{
    const char* p = account.data();
    const size_t n = account.size();
    uint64_t h = (key ^ n) * 0x9e3779b97f4a7c15ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        h = (h ^ foldWord(word(p + i))) * 0x9e3779b97f4a7c15ull;
    if (i < n)
        h = (h ^ foldWord(tailWord(p + i, n - i))) * 0x9e3779b97f4a7c15ull;
    // The low bits place the slot: every byte has to reach them.
    return mix(h);
}

Stats::statsData& Stats::lookup(std::string_view account, uint64_t hash)
{
    if (slots.empty() || (static_cast<size_t>(count) + 1) * 2 > slots.size())
        grow();
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    const size_t mask = slots.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = slots[i];
        if (slot.entry == 0) {
            if (account.size() > UINT32_MAX - names.size() || count == UINT32_MAX)
                throw std::length_error("too many account names");
            if (count % kChunkSize == 0)
                chunks.push_back(std::make_unique<Entry[]>(kChunkSize));
            Entry& e = entry(count);
            e.hash = hash;
            e.nameAt = static_cast<uint32_t>(names.size());
            e.length = static_cast<uint32_t>(account.size());
            names.append(account);
            slot.tag = tag;
            slot.nameAt = e.nameAt;
            slot.length = e.length;
            slot.entry = ++count;
            return e.data;
        }
        if (slot.tag == tag && slot.length == account.size()
            && sameFolded(names.data() + slot.nameAt, account.data(), account.size()))
            return entry(slot.entry - 1).data;
    }
}

void Stats::prefetchSlot(uint64_t hash) const
{
    if (!slots.empty())
        __builtin_prefetch(&slots[hash & (slots.size() - 1)]);
}

void Stats::prefetchEntry(uint64_t hash) const
{
    if (slots.empty())
        return;
    const Slot& slot = slots[hash & (slots.size() - 1)];
    if (slot.entry == 0 || slot.tag != static_cast<uint32_t>(hash >> 32))
        return;
    __builtin_prefetch(&entry(slot.entry - 1));
    __builtin_prefetch(names.data() + slot.nameAt);
}

void Stats::grow()
{
    std::vector<Slot> bigger(slots.empty() ? 1024 : slots.size() * 2);
    const size_t mask = bigger.size() - 1;
    for (uint32_t k = 0; k < count; ++k) {
        const Entry& e = entry(k);
        size_t i = e.hash & mask;
        while (bigger[i].entry != 0)
            i = (i + 1) & mask;
        bigger[i] = Slot{static_cast<uint32_t>(e.hash >> 32), k + 1, e.nameAt, e.length};
    }
    slots.swap(bigger);
}

void Stats::addSession(const Session::sessionData& s)
{
    // Among many accounts every lookup waits for its slot and then for its
    // entry and name. Asked for all of a session's names first, those
    // fetches overlap, and the session waits about as long as one lookup.
    constexpr size_t kAhead = 8;
    std::string_view name[kAhead];
    uint64_t hash[kAhead];
    size_t ahead = 0;
    if (!s.from.empty())
        name[ahead++] = s.from;
    for (auto it = s.recipients.begin(); it != s.recipients.end() && ahead < kAhead; ++it)
        name[ahead++] = *it;
    for (size_t k = 0; k < ahead; ++k) {
        hash[k] = hashOf(name[k]);
        prefetchSlot(hash[k]);
    }
    for (size_t k = 0; k < ahead; ++k)
        prefetchEntry(hash[k]);

    // Sizes and counts wrap modulo 2^64 like the counters themselves.
    const uint64_t size = static_cast<uint64_t>(s.size);
    size_t k = 0;
    if (!s.from.empty()) {
        statsData& e = lookup(s.from, hash[k++]);
        e.outboundSize += size * s.outboundCount;
        e.outboundCount += s.outboundCount;
    }
    for (const auto& rcpt : s.recipients) {
        statsData& e = k < ahead ? lookup(rcpt, hash[k++]) : lookup(rcpt);
        e.inboundSize += size * s.inboundCount;
        e.inboundCount += s.inboundCount;
    }
}

std::string Stats::render() const
{
    auto name = [this](const Entry* e) { return std::string_view(names.data() + e->nameAt, e->length); };
    std::vector<const Entry*> sorted;
    sorted.reserve(count);
    for (uint32_t k = 0; k < count; ++k)
        sorted.push_back(&entry(k));
    std::sort(sorted.begin(), sorted.end(), [&](const Entry* a, const Entry* b) { return name(a) < name(b); });
    std::string out = kHeader;
    char num[32];
    for (const Entry* e : sorted) {
        const statsData& d = e->data;
        out += name(e);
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
