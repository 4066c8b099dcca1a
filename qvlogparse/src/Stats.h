#pragma once
// Mail counters of one configuration block and the statistics file that the
// agent reads. Counters only grow, from the start of the daemon.
#include "Session.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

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
        std::string name; // as first seen
        statsData data;
    };
    // Keyed by the name folded to ASCII lower case. Every entry is made
    // through lookup(), so names that differ only in case share the entry
    // that a scan in byte order with strcasecmp would find. One table, with
    // the standard hash that it keeps beside each node: a lookup among many
    // thousand accounts costs a bucket and a node, not a hash of every name
    // on the way and a second tree; the byte order is made only when the
    // file is written.
    std::unordered_map<std::string, Entry> entries;
    std::string foldBuffer;
};
