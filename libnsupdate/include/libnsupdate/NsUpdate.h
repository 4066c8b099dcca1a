#pragma once
// DNS dynamic updates (RFC 2136) of one owner name, signed with TSIG
// (RFC 8945), and plain queries of that owner's records, sent to one
// authoritative name server over UDP, or TCP when a message does not fit a
// datagram or the server truncates its answer.
//
// Record data goes in and comes out in master-file text form ("10
// mail.example.org." for MX, quoted pieces for TXT); names in record data
// are taken as full names whether or not they end in a dot, and are given
// back without the dot. The owner is relative to the zone (empty: the
// apex) unless it ends in a dot.
//
// Every answer is checked before it is believed: its id, the question it
// answers, the length of every part, and the TSIG of the answer to a
// signed update. A failure throws NsUpdate::Error (a std::runtime_error)
// with a text that never holds the secret. One object belongs to one
// thread; separate objects may be used from any threads at once.

#include "common/RrTypes.h"
#include "common/TsigKey.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class NsUpdate {
public:
    class Error : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The algorithm texts that send() and remove() take: the TSIG names of
    // the one algorithm table of the system.
    struct Algos {
        static constexpr std::string_view HMAC_MD5 = TsigKey::_algorithms[0].name;
        static constexpr std::string_view HMAC_SHA1 = TsigKey::_algorithms[1].name;
        static constexpr std::string_view HMAC_SHA256 = TsigKey::_algorithms[2].name;
        static constexpr std::string_view HMAC_SHA384 = TsigKey::_algorithms[3].name;
        static constexpr std::string_view HMAC_SHA512 = TsigKey::_algorithms[4].name;
    };

    struct RR {
        std::string name; // full owner name, without the final dot
        uint16_t type = 0;
        uint32_t ttl = 0;
        std::string data; // master-file text, as addRR takes it
    };

    // Where the messages go. The default is the name server of this host.
    struct Server {
        std::string address = "127.0.0.1"; // an IPv4 or IPv6 address
        uint16_t port = 53;
        std::chrono::milliseconds timeout{5000}; // for each exchange
    };

    // Refuses a zone or owner that is no host name (labels of letters,
    // digits, '-' and '_', a leading "*" label for the owner).
    NsUpdate(std::string zone, std::string owner);
    NsUpdate(std::string zone, std::string owner, Server server);

    // Each call adds one change to the update, in order; a record data text
    // that cannot be read for its type throws at once.
    void addRR(rrTypes type, uint32_t ttl, const std::string& data);
    // An empty data deletes every record of the type at the owner.
    void delRR(rrTypes type, const std::string& data);

    // The records of the type at the owner that the server holds now
    // (`data` is not used). A name that does not exist gives none.
    std::vector<RR> query(rrTypes type, const std::string& data = "");

    // Sends the collected changes as one signed update; returns when the
    // server took it.
    void send(std::string_view algorithm, const std::string& keyName, const std::string& secret);
    // Deletes every record of the owner at once, signed the same way.
    void remove(std::string_view algorithm, const std::string& keyName, const std::string& secret);

    // The full owner name, without the final dot.
    const std::string& owner() const { return _owner; }

    // Master-file text of record data in wire form, as query() gives it;
    // throws Error when the data does not hold a record of the type.
    static std::string rdataText(uint16_t type, const std::string& wire);
    // Wire form of master-file record data, as addRR() sends it.
    static std::string rdataWire(uint16_t type, const std::string& text);

private:
    struct Change {
        uint16_t type;
        uint16_t cls;
        uint32_t ttl;
        std::string rdata;
    };

    std::string updateMessage(uint16_t id, const std::vector<Change>& changes) const;
    std::string exchange(const std::string& request, bool tcpOnly) const;

    std::string _zone;  // full name, no final dot
    std::string _owner; // full name, no final dot
    Server _server;
    std::vector<Change> _changes;
};
