#pragma once
// Mail counters of one configuration block and the statistics file that the
// agent reads. Counters only grow, from the start of the daemon.
#include "Session.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Stats {
public:
    struct statsData {
        uint64_t inboundSize = 0;
        uint64_t inboundCount = 0;
        uint64_t outboundSize = 0;
        uint64_t outboundCount = 0;
        uint64_t errorCount = 0;
        uint64_t successfulCount = 0;
    };

    explicit Stats(std::string outputFile);

    // The entry of the account; names that differ only in ASCII case share
    // the entry created first, under the form seen first. The entry stays
    // where it is for the life of the object.
    statsData& get(std::string_view account) { return lookup(account); }
    statsData& getStat(std::string_view account) { return lookup(account); }

    void addSession(const Session::sessionData& session);
    // A hint that the account is counted soon (a session's sender or
    // recipient, at the line that names it): fetches its index slot, so that
    // the session's end finds it at hand.
    void prefetch(std::string_view account) { prefetchSlot(hashOf(account)); }

    // The file's text: header line plus one line per account in byte order.
    std::string render() const;
    void dump() const;

    const std::string& getOutputFile() const { return outputFile; }
    size_t size() const { return count; }

    static const char* const kHeader;

    // The hash of the name in ASCII lower case, under this table's key.
    uint64_t hashOf(std::string_view account) const;

private:
    statsData& lookup(std::string_view account) { return lookup(account, hashOf(account)); }
    statsData& lookup(std::string_view account, uint64_t hash);
    // Hints to fetch what a lookup of hash reads first: its slot, and then
    // the entry and the name that slot holds.
    void prefetchSlot(uint64_t hash) const;
    void prefetchEntry(uint64_t hash) const;

    std::string outputFile;
    // The names come from mail that anyone can send: with a hash known in
    // advance, a sender could pick addresses that all land in one run of
    // slots and make every lookup walk it. A random key per table keeps the
    // slots unknowable from outside.
    uint64_t key;
    // One cache line each.
    struct alignas(64) Entry {
        statsData data;
        // Of the folded name: growing the index reads the entries in order
        // and no name.
        uint64_t hash = 0;
        // The name as first seen, in names.
        uint32_t nameAt = 0;
        uint32_t length = 0;
    };
    // A slot of the index: the high half of the hash, the entry's number
    // plus one (0: empty), and where its name lies, so that the name is
    // compared and the entry fetched at once when the slot is read.
    struct Slot {
        uint32_t tag = 0;
        uint32_t entry = 0;
        uint32_t nameAt = 0;
        uint32_t length = 0;
    };
    Entry& entry(uint32_t k) { return chunks[k >> kChunkShift][k & (kChunkSize - 1)]; }
    const Entry& entry(uint32_t k) const { return chunks[k >> kChunkShift][k & (kChunkSize - 1)]; }
    void grow();

    // Every entry is made through lookup(), keyed by the folded name, so
    // names that differ only in case share the entry that a scan in byte
    // order with strcasecmp would find; the byte order is made only when the
    // file is written. The index is open addressing with linear probing over
    // a power-of-two table at most half full. Among tens of thousands of
    // accounts each lookup is cache misses, and they are what it costs: the
    // slot, then the entry and its name, which the slot locates both of so
    // that they are fetched at once. A name held in an entry's own string
    // was a third miss behind the entry, and a fourth for its counters.
    // Entries live in fixed chunks, so that none moves as they grow. Names
    // are placed by 32-bit offsets: past 4 GiB of names an account is
    // refused (std::length_error) rather than misplaced.
    static constexpr unsigned kChunkShift = 12;
    static constexpr uint32_t kChunkSize = 1u << kChunkShift;
    std::vector<std::unique_ptr<Entry[]>> chunks;
    uint32_t count = 0;
    std::vector<Slot> slots;
    // The names as first seen, end to end.
    std::string names;
};
