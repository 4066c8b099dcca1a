#pragma once
// Mail counters of one configuration block and the statistics file that the
// agent reads. Counters only grow, from the start of the daemon.
#include "Session.h"

#include <cstdint>
#include <deque>
#include <map>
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

    explicit Stats(std::string outputFile) : outputFile(std::move(outputFile)) {}

    // The entry of the account; names that differ only in ASCII case share
    // the entry created first, under the form seen first.
    statsData& get(const std::string& account) { return lookup(account); }
    statsData& getStat(const std::string& account) { return lookup(account); }

    void addSession(const Session::sessionData& session);

    // The file's text: header line plus one line per account in byte order.
    std::string render() const;
    void dump() const;

    const std::string& getOutputFile() const { return outputFile; }
    size_t size() const { return entries.size(); }

    static const char* const kHeader;

private:
    statsData& lookup(const std::string& account);

    std::string outputFile;
    struct Entry {
        std::string folded; // the name in ASCII lower case
        std::string name;   // as first seen
        statsData data;
    };
    // A slot of the index: the folded name's hash beside its entry's
    // position plus one (0: empty).
    struct Slot {
        uint64_t hash = 0;
        uint32_t entry = 0;
    };
    void grow();

    // Every entry is made through lookup(), keyed by the folded name, so
    // names that differ only in case share the entry that a scan in byte
    // order with strcasecmp would find; the byte order is made only when the
    // file is written. The index is open addressing with linear probing over
    // a power-of-two table at most half full: among tens of thousands of
    // accounts a lookup reads one slot and, only when the hash matches, the
    // entry, where a node-based table read a bucket, the node before, the
    // node and its key, each a cache miss (a quarter of the parser's time).
    // A deque keeps an entry in place while the index grows.
    std::deque<Entry> entries;
    std::vector<Slot> slots;
    std::string foldBuffer;
};
