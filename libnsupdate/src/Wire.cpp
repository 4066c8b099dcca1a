/*
 * Converts between DNS wire form and the values the program works with: big-endian integers,
 * names, and whole answers split into records. For a name going out, checkedName enforces the
 * lengths and the alphabet, and nameWire, which checks nothing itself, relies on that having been
 * done. An answer goes through Message::parse, which walks the bytes with one offset that readName
 * and the record loop move forward. Names in the record data of the types it knows are stored
 * expanded, so such data can be read later without the message. Failed checks throw
 * NsUpdate::Error.
 */
#include "Wire.h"

#include "libnsupdate/NsUpdate.h"

#include <cctype>
#include <cstdio>

namespace nsupdate_wire {

namespace {

[[noreturn]] void fail(const std::string& text)
{
    throw NsUpdate::Error(text);
}

// A peer's text in an error: cut, control characters escaped.
std::string shown(std::string_view s)
{
    std::string out;
    // Only the first 64 bytes are shown, so a long name cannot flood the message; the dots added
    // below mark the cut.
    for (unsigned char c : s.substr(0, 64)) {
        if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (s.size() > 64)
        out += "...";
    return out;
}

bool labelChar(unsigned char c)
{
    return std::isalnum(c) || c == '-' || c == '_';
}

// Reads a possibly compressed name at `pos` of the message; `pos` moves
// past it. Pointers may only point backwards, so a message cannot make
// the reader loop, and the name is bounded to 255 bytes of wire form.
std::string readName(const std::string& m, size_t& pos, std::string* wire, size_t end)
{
    std::string text;
    std::string w;
    size_t at = pos;
    bool jumped = false;
    // `end` bounds the part read in place. In record data it is the end of that record, so a name
    // cannot spill into the next one.
    size_t limit = end;
    while (true) {
        if (at >= limit)
            fail("malformed answer: a name runs past the message");
        const unsigned char len = static_cast<unsigned char>(m[at]);
        if (len == 0) {
            w += '\0';
            // The caller goes on after the name as it stands at `pos`. Once a pointer has been
            // followed, `pos` already lies behind that pointer and must not move to where the
            // target ends.
            if (!jumped)
                pos = at + 1;
            break;
        }
        if ((len & 0xc0) == 0xc0) {
            if (at + 1 >= limit)
                fail("malformed answer: a name runs past the message");
            // The low 14 bits are an offset from the start of the message: C0 0C points to byte
            // 12, right after the header.
            const size_t target = ((len & 0x3f) << 8) | static_cast<unsigned char>(m[at + 1]);
            if (target >= at)
                fail("malformed answer: a name pointer does not point backwards");
            if (!jumped)
                pos = at + 2;
            jumped = true;
            // Labels reached through a pointer must end before that pointer. With a pointer at 40
            // to byte 12, reading stays within 12 to 39, and each further jump narrows the range,
            // so the loop ends.
            limit = at;
            at = target;
            continue;
        }
        if (len > 63)
            fail("malformed answer: a label is longer than 63 bytes");
        if (at + 1 + len > limit)
            fail("malformed answer: a label runs past the message");
        w.append(m, at, 1 + len);
        // The limit is 254 because the closing zero byte is still to come.
        if (w.size() > 254)
            fail("malformed answer: a name is longer than 255 bytes");
        if (!text.empty())
            text += '.';
        // As nameText writes a label: a dot inside one never passes for a
        // separator when the name is compared with the owner asked for.
        text += nameText(std::string_view(m).substr(at, 1 + len));
        at += 1 + len;
    }
    if (wire)
        *wire = w;
    return text;
}

// Does no bounds check: the caller has to make sure that at + 1 lies within the message, as
// Message::parse does before each use.
uint16_t get16(const std::string& m, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]));
}

uint32_t get32(const std::string& m, size_t at)
{
    return (static_cast<uint32_t>(get16(m, at)) << 16) | get16(m, at + 2);
}

} // namespace

void put16(std::string& out, uint16_t v)
{
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

// Returns the name without its final dot, or an empty string for the root where `root` allows it.
// One final dot is dropped, so "a.b." becomes "a.b", while "a.." still ends in an empty label and
// is refused. The limit of 253 characters corresponds to 255 bytes of wire form: a leading length
// byte and the closing zero are added.
std::string checkedName(std::string name, const char* what, bool wildcard, bool root)
{
    if (name == "." && root)
        return "";
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (name.empty() || name.size() > 253)
        fail(std::string(what) + " is not a valid host name: " + shown(name));
    size_t start = 0;
    bool first = true;
    // The test is <= so that a name ending in a dot gives one more, empty label and fails.
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        const std::string_view label(name.data() + start, dot - start);
        bool ok = !label.empty() && label.size() <= 63;
        // The asterisk passes only as the whole first label: with `wildcard` set, "*.example" is
        // accepted but "a.*" and "a*" are not.
        if (ok && !(first && wildcard && label == "*"))
            for (unsigned char c : label)
                ok = ok && labelChar(c);
        if (!ok)
            fail(std::string(what) + " is not a valid host name: " + shown(name));
        first = false;
        start = dot + 1;
    }
    return name;
}

// "a.bc" becomes 01 a 02 b c 00, and an empty name becomes the single byte 00. Each length goes
// into one byte unchecked, so labels must already be at most 63 long.
std::string nameWire(const std::string& name)
{
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out += static_cast<char>(dot - start);
        out.append(name, start, dot - start);
        start = dot + 1;
    }
    out += '\0';
    return out;
}

std::string canonicalWire(const std::string& name)
{
    std::string w = nameWire(name);
    // Lowering the length bytes along with the letters does no harm: lengths up to 63 lie below
    // 'A', which is 65.
    for (char& c : w)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return w;
}

// Stops at the zero byte or at the end of the view, so it serves both a whole name and the single
// labels that readName passes.
std::string nameText(std::string_view wire)
{
    std::string text;
    size_t at = 0;
    while (at < wire.size() && wire[at] != 0) {
        const size_t len = static_cast<unsigned char>(wire[at]);
        if (!text.empty())
            text += '.';
        for (unsigned char c : wire.substr(at + 1, len)) {
            if (labelChar(c) || c == '*') {
                text += static_cast<char>(c);
            } else {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\%03u", c);
                text += buf;
            }
        }
        at += 1 + len;
    }
    return text;
}

// Compares ASCII letters without regard to case. Both names must be in the same form, since a
// final dot on one side alone makes the lengths differ.
bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

Message Message::parse(const std::string& m)
{
    // This must come first: the header reads below and the subtraction of 12 rely on it.
    if (m.size() < 12)
        fail("malformed answer: shorter than a DNS header");
    Message msg;
    msg.id = get16(m, 0);
    msg.flags = get16(m, 2);
    const uint16_t counts[4] = {get16(m, 4), get16(m, 6), get16(m, 8), get16(m, 10)};
    // Every record takes at least 11 bytes (a question 5): counts that the
    // message cannot hold are refused before anything is reserved for them.
    if (counts[0] * 5ul + (counts[1] + counts[2] + counts[3]) * 11ul > m.size() - 12)
        fail("malformed answer: its record counts exceed its length");
    size_t pos = 12;
    for (int i = 0; i < counts[0]; ++i) {
        Record q;
        q.start = pos;
        q.name = readName(m, pos, nullptr, m.size());
        if (pos + 4 > m.size())
            fail("malformed answer: a question runs past the message");
        q.type = get16(m, pos);
        q.cls = get16(m, pos + 2);
        pos += 4;
        msg.questions.push_back(std::move(q));
    }
    std::vector<Record>* sections[3] = {&msg.answers, &msg.authority, &msg.additional};
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; i < counts[s + 1]; ++i) {
            Record r;
            r.start = pos;
            r.name = readName(m, pos, nullptr, m.size());
            if (pos + 10 > m.size())
                fail("malformed answer: a record runs past the message");
            r.type = get16(m, pos);
            r.cls = get16(m, pos + 2);
            r.ttl = get32(m, pos + 4);
            const size_t len = get16(m, pos + 8);
            pos += 10;
            if (pos + len > m.size())
                fail("malformed answer: record data runs past the message");
            const size_t end = pos + len;
            // Names in these types may be compressed: they are read in the
            // whole message and kept uncompressed.
            size_t fixed = 0;
            bool hasName = true;
            switch (r.type) {
            case RR_NS:
            case RR_CNAME:
            case RR_PTR:
                break;
            case RR_MX:
                fixed = 2;
                break;
            case RR_SRV:
                fixed = 6;
                break;
            default:
                hasName = false;
            }
            // Empty data is legal in update messages and is kept as it is, so a name is looked for
            // only when there are bytes.
            if (hasName && len > 0) {
                if (len < fixed + 1)
                    fail("malformed answer: record data too short for its type");
                size_t at = pos + fixed;
                std::string wire;
                readName(m, at, &wire, end);
                // The name must fill the data exactly. `at` stands behind the name in place, or
                // behind its first pointer, so this holds for compressed names too.
                if (at != end)
                    fail("malformed answer: record data longer than its name");
                // The fixed numbers are copied and the expanded name follows, so `rdata` may be
                // longer than `len`; the next record is therefore found through `end`.
                r.rdata = m.substr(pos, fixed) + wire;
            } else {
                r.rdata = m.substr(pos, len);
            }
            pos = end;
            sections[s]->push_back(std::move(r));
        }
    }
    if (pos != m.size())
        fail("malformed answer: bytes after its last record");
    return msg;
}

std::string rcodeName(int rcode)
{
    static const char* names[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN",
        "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
    // Codes 0 to 10 index the table directly, so its order matters. Other codes without a name
    // keep their number: 11 gives RCODE11.
    if (rcode >= 0 && rcode < 11)
        return names[rcode];
    switch (rcode) {
    case 16:
        return "BADSIG";
    case 17:
        return "BADKEY";
    case 18:
        return "BADTIME";
    case 22:
        return "BADCOOKIE";
    }
    return "RCODE" + std::to_string(rcode);
}

} // namespace nsupdate_wire
