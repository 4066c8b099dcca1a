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
    const std::map<std::string, statsData>& getEntries() const { return entries; }

    static const char* const kHeader;

private:
    statsData& lookup(const std::string& account);

    std::string outputFile;
    std::map<std::string, statsData> entries;
    // ASCII-case-folded view of each entry's name (pointing into the map's
    // own key) to the entry. Every entry is made through lookup(), so no two
    // entries fold to the same name and this finds the same entry a scan in
    // map order with strcasecmp would, without a scan or a copy per lookup.
    struct FoldHash {
        size_t operator()(std::string_view s) const;
    };
    struct FoldEqual {
        bool operator()(std::string_view a, std::string_view b) const;
    };
    std::unordered_map<std::string_view, statsData*, FoldHash, FoldEqual> folded;
};
