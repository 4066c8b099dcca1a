#pragma once
// The DNS wire form that NsUpdate reads and writes: names, record data in
// both forms, and a bounded reader of received messages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nsupdate_wire {

// Record types and classes beyond the record types of the panel.
constexpr uint16_t T_SOA = 6;
constexpr uint16_t T_OPT = 41;
constexpr uint16_t T_TSIG = 250;
constexpr uint16_t T_ANY = 255;
constexpr uint16_t C_IN = 1;
constexpr uint16_t C_NONE = 254;
constexpr uint16_t C_ANY = 255;

void put16(std::string& out, uint16_t v);
void put32(std::string& out, uint32_t v);

// A host name checked and without its final dot; `what` names it in the
// error. `wildcard` allows a leading "*" label; `root` allows "." itself
// (returned as "").
std::string checkedName(std::string name, const char* what, bool wildcard, bool root);
// The uncompressed wire form of a name as checkedName returns it.
std::string nameWire(const std::string& name);
// The same, lower case: the canonical form TSIG signs.
std::string canonicalWire(const std::string& name);
// The text of an uncompressed wire name, without the final dot.
std::string nameText(std::string_view wire);

bool sameName(const std::string& a, const std::string& b);

// A received message, read with every length checked against what was
// received. Names in the record data of the types that hold them come out
// decompressed.
struct Message {
    struct Record {
        std::string name; // text, no final dot
        uint16_t type = 0;
        uint16_t cls = 0;
        uint32_t ttl = 0;
        std::string rdata;
        size_t start = 0; // offset of the record in the message
    };
    uint16_t id = 0;
    uint16_t flags = 0;
    std::vector<Record> questions; // ttl and rdata unused
    std::vector<Record> answers;
    std::vector<Record> authority;
    std::vector<Record> additional;

    int rcode() const { return flags & 0xf; }
    int opcode() const { return (flags >> 11) & 0xf; }
    bool isAnswer() const { return flags & 0x8000; }
    bool truncated() const { return flags & 0x0200; }

    static Message parse(const std::string& raw);
};

std::string rcodeName(int rcode);

} // namespace nsupdate_wire
