// Record data between master-file text and wire form, for the record
// types the panel writes.

#include "Wire.h"

#include "libnsupdate/NsUpdate.h"

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <limits>

using namespace nsupdate_wire;

namespace {

// Throws, so a caller never goes on with a half-read value. The message gives the type as its
// number, since that is all this function is handed.
[[noreturn]] void badData(uint16_t type, const std::string& why)
{
    throw NsUpdate::Error("invalid record data for type " + std::to_string(type) + ": " + why);
}

// The words of a text; a double-quoted word keeps its blanks, and inside
// it (and outside) a backslash escapes the next character or stands
// before three decimal digits of a byte. `escaped` tells which words held
// a backslash.
std::vector<std::string> words(uint16_t type, const std::string& text, std::vector<bool>* quoted = nullptr,
                               std::vector<bool>* escaped = nullptr)
{
    std::vector<std::string> out;
    size_t i = 0;
    // The whole text is checked before any word is cut, so a raw newline is refused even between
    // quotes. Such a byte has to be written as an escape, \010 for a newline. Bytes from 0x80 up
    // pass as they are.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            badData(type, "it holds a control character");
    // Each pass past the blanks yields one word. A closing quote ends its word at once, so "a""b"
    // gives a and b without a blank between them, and "" gives an empty word, which TXT data may
    // need.
    while (i < text.size()) {
        if (text[i] == ' ' || text[i] == '\t') {
            ++i;
            continue;
        }
        const bool q = text[i] == '"';
        if (q)
            ++i;
        std::string w;
        // An unquoted word may simply stop at the end of the text, so it counts as closed from the
        // start; a quoted one is closed only by its second quote.
        bool closed = !q;
        bool hadEscape = false;
        while (i < text.size()) {
            char c = text[i];
            if (q && c == '"') {
                closed = true;
                ++i;
                break;
            }
            if (!q && (c == ' ' || c == '\t'))
                break;
            if (!q && c == '"')
                badData(type, "a quote inside a word");
            if (c == '\\') {
                hadEscape = true;
                // The length test comes first so that the three digits read lie inside the text.
                // With fewer than three digits the escape covers one character only: \04 gives the
                // characters 0 and 4.
                if (i + 3 < text.size() + 0 && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                    std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                    std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
                    // For \046 this is 0 * 100 + 4 * 10 + 6 = 46, a dot. The byte joins the word
                    // without being looked at again, so \034 puts a quote into a word and does not
                    // end it.
                    int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
                    if (v > 255)
                        badData(type, "an escaped byte above 255");
                    w += static_cast<char>(v);
                    i += 4;
                    continue;
                }
                if (i + 1 >= text.size())
                    badData(type, "a backslash at its end");
                w += text[i + 1];
                i += 2;
                continue;
            }
            w += c;
            ++i;
        }
        if (!closed)
            badData(type, "an unclosed quote");
        out.push_back(std::move(w));
        // The flag lists grow in step with the words, so index i speaks of the same word in all of
        // them; rdataWire looks the flags up that way.
        if (quoted)
            quoted->push_back(q);
        if (escaped)
            escaped->push_back(hadEscape);
    }
    return out;
}

// Reads an unsigned decimal without sign or blanks. The limit of ten digits keeps the sum far
// below the range of 64 bits, so the test against `max` sees the true value and callers can narrow
// the result to the field's width.
uint64_t number(uint16_t type, const std::string& w, uint64_t max)
{
    if (w.empty() || w.size() > 10)
        badData(type, "a number expected");
    uint64_t v = 0;
    for (char c : w) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            badData(type, "a number expected");
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > max)
        badData(type, "a number out of range");
    return v;
}

// Two digits make one byte, hence the even length; upper and lower case are both taken. Empty
// input is refused, so a field that may be empty has to be handled by the caller, as the
// NSEC3PARAM salt is.
std::string hexBytes(uint16_t type, const std::string& hex)
{
    if (hex.empty() || hex.size() % 2)
        badData(type, "hexadecimal data expected");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int v = 0;
        for (int k = 0; k < 2; ++k) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i + k])));
            if (!std::isxdigit(static_cast<unsigned char>(c)))
                badData(type, "hexadecimal data expected");
            // 4F becomes 4 * 16 + 15 = 79. The digit was lowered above, so subtracting 'a' is
            // enough for the letters.
            v = v * 16 + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
        }
        out += static_cast<char>(v);
    }
    return out;
}

std::string hexText(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string base64Bytes(uint16_t type, const std::string& text)
{
    // Base64 comes in groups of four characters. The upper bound of 8192 characters limits the
    // result to 6144 bytes and keeps the length within the int that OpenSSL takes.
    if (text.empty() || text.size() % 4 || text.size() > 8192)
        badData(type, "Base64 data expected");
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '+' && c != '/' && c != '=')
            badData(type, "Base64 data expected");
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        badData(type, "Base64 data expected");
    // EVP_DecodeBlock counts three bytes for each group, padding included, so the padding has to
    // be taken off by hand. QQ== decodes to n = 3 with pad = 2, which leaves the single byte A.
    size_t pad = 0;
    if (text.back() == '=')
        ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string base64Text(std::string_view bytes)
{
    // Every started group of three bytes takes four characters, and EVP_EncodeBlock also writes a
    // closing NUL, which the extra byte holds. Four input bytes give a buffer of 9 and n = 8; the
    // resize then drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A text between quotes, as a master file writes it.
std::string quotedText(std::string_view s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        // The counterpart of words(): a quote or backslash gets a backslash, and a byte outside
        // printable ASCII gets three decimal digits, so that words() reads back the same bytes.
        // Padding to three digits matters, as a shorter number would be taken for a one-character
        // escape.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03u", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Demands exactly `n` words, so a surplus field is an error and is not dropped silently. After it
// the caller may index w[0] to w[n - 1].
void need(uint16_t type, const std::vector<std::string>& w, size_t n)
{
    if (w.size() != n)
        badData(type, std::to_string(n) + " fields expected");
}

// Long hexadecimal or Base64 data may be split by blanks in a master file. The pieces are put
// together without a separator before decoding, so a split need not fall on a byte boundary.
std::string joinFrom(const std::vector<std::string>& w, size_t from)
{
    std::string out;
    for (size_t i = from; i < w.size(); ++i)
        out += w[i];
    return out;
}

// A cursor over one record's wire data. `at` never passes the end of `d`, because the reading
// methods call want() before they advance. `d` is only a view, so the string behind it must
// outlive the Reader.
struct Reader {
    uint16_t type;
    std::string_view d;
    size_t at = 0;
    void want(size_t n)
    {
        if (at + n > d.size())
            badData(type, "record data too short");
    }
    unsigned u8()
    {
        want(1);
        return static_cast<unsigned char>(d[at++]);
    }
    // Big-endian: the bytes 01 2C give 300. The casts to unsigned char keep a byte from 0x80 up
    // from being sign-extended.
    unsigned u16()
    {
        want(2);
        unsigned v = (static_cast<unsigned char>(d[at]) << 8) | static_cast<unsigned char>(d[at + 1]);
        at += 2;
        return v;
    }
    // Steps over the labels up to and including the zero byte, then hands the whole stretch to
    // nameText. The root name is that zero byte alone and comes back as an empty string, which
    // dotted() turns into a dot.
    std::string name()
    {
        size_t start = at;
        while (true) {
            want(1);
            const unsigned len = static_cast<unsigned char>(d[at]);
            if (len == 0) {
                ++at;
                break;
            }
            // Compression pointers start with the two top bits set, so they land here too. They
            // cannot be followed, since only the record data is at hand; Message::parse expands
            // them beforehand for the types whose names it reads.
            if (len > 63)
                badData(type, "a compressed or malformed name");
            want(1 + len);
            // Only what addRR takes back: a label byte outside the host
            // name alphabet (a dot or a blank inside a label) would come
            // back from the text as another name.
            for (unsigned char c : d.substr(at + 1, len))
                if (!std::isalnum(c) && c != '-' && c != '_')
                    badData(type, "a name that is not a host name");
            at += 1 + len;
        }
        return nameText(d.substr(start, at - start));
    }
    // Takes what is left, possibly nothing, and moves to the end, so that end() then holds.
    std::string rest()
    {
        std::string r(d.substr(at));
        at = d.size();
        return r;
    }
    void end()
    {
        if (at != d.size())
            badData(type, "bytes after the record data");
    }
};

std::string dotted(const std::string& name)
{
    return name.empty() ? "." : name;
}

} // namespace

// Splits the text into words, then each case checks its field count before it indexes them.
// Numbers and names that fail a check throw, so a returned string is complete wire data without a
// length in front.
std::string NsUpdate::rdataWire(uint16_t type, const std::string& text)
{
    std::string out;
    std::vector<bool> quoted, escaped;
    const std::vector<std::string> w = words(type, text, &quoted, &escaped);
    // An escaped dot ("a\.b", "a\046b") is a byte inside one label, not a
    // separator; host names need no escape, so none is taken in a name.
    auto name = [&](size_t i) {
        if (escaped.at(i))
            badData(type, "an escape in a name");
        // A name has no wildcard here, but the root is allowed: a lone dot becomes one zero byte.
        // The length and label checks in checkedName must come before nameWire, which writes
        // lengths without checking them.
        return nameWire(checkedName(w.at(i), "record data", false, true));
    };
    switch (type) {
    case RR_A:
    case RR_AAAA: {
        need(type, w, 1);
        unsigned char buf[16];
        const int family = type == RR_A ? AF_INET : AF_INET6;
        if (inet_pton(family, w[0].c_str(), buf) != 1)
            badData(type, "not an IP address of its family");
        out.assign(reinterpret_cast<char*>(buf), type == RR_A ? 4 : 16);
        break;
    }
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
        need(type, w, 1);
        out = name(0);
        break;
    case RR_MX:
        need(type, w, 2);
        // The text "10 mail.example" gives 00 0A for the number, then 5 + 8 + 1 bytes of name, 16
        // in all.
        put16(out, static_cast<uint16_t>(number(type, w[0], 0xffff)));
        out += name(1);
        break;
    case RR_TXT:
        if (w.empty())
            badData(type, "no text");
        // Each word becomes a string with its own length byte, so 255 is the most it can hold. The
        // text ab "c d" gives 02 a b 03 c, blank, d.
        for (const auto& piece : w) {
            if (piece.size() > 255)
                badData(type, "a piece longer than 255 bytes");
            out += static_cast<char>(piece.size());
            out += piece;
        }
        break;
    case RR_SRV:
        need(type, w, 4);
        for (int i = 0; i < 3; ++i)
            put16(out, static_cast<uint16_t>(number(type, w[i], 0xffff)));
        out += name(3);
        break;
    case RR_SSHFP:
        if (w.size() < 3)
            badData(type, "3 fields expected");
        out += static_cast<char>(number(type, w[0], 255));
        out += static_cast<char>(number(type, w[1], 255));
        out += hexBytes(type, joinFrom(w, 2));
        break;
    case RR_DNSKEY:
        if (w.size() < 4)
            badData(type, "4 fields expected");
        put16(out, static_cast<uint16_t>(number(type, w[0], 0xffff)));
        out += static_cast<char>(number(type, w[1], 255));
        out += static_cast<char>(number(type, w[2], 255));
        out += base64Bytes(type, joinFrom(w, 3));
        break;
    case RR_NSEC3PARAM: {
        need(type, w, 4);
        out += static_cast<char>(number(type, w[0], 255));
        out += static_cast<char>(number(type, w[1], 255));
        put16(out, static_cast<uint16_t>(number(type, w[2], 0xffff)));
        // A dash stands for the empty salt, because hexBytes refuses an empty text. It is written
        // as the length byte 00 alone, while ABCD gives 02 AB CD.
        const std::string salt = w[3] == "-" ? std::string() : hexBytes(type, w[3]);
        if (salt.size() > 255)
            badData(type, "a salt longer than 255 bytes");
        out += static_cast<char>(salt.size());
        out += salt;
        break;
    }
    case RR_TLSA:
        if (w.size() < 4)
            badData(type, "4 fields expected");
        for (int i = 0; i < 3; ++i)
            out += static_cast<char>(number(type, w[i], 255));
        out += hexBytes(type, joinFrom(w, 3));
        break;
    case RR_CAA: {
        need(type, w, 3);
        out += static_cast<char>(number(type, w[0], 255));
        const std::string& tag = w[1];
        // Quotes and escapes are refused in the tag even where the resulting letters would be
        // fine.
        bool ok = !tag.empty() && tag.size() <= 15 && !quoted[1] && !escaped[1];
        for (unsigned char c : tag)
            ok = ok && std::isalnum(c);
        if (!ok)
            badData(type, "the property is not a tag of letters and digits");
        out += static_cast<char>(tag.size());
        out += tag;
        // The value has no length byte: it runs to the end of the record data, so it has to come
        // last.
        out += w[2];
        break;
    }
    default:
        badData(type, "the type is not supported");
    }
    // A record's data length is a 16-bit field in a DNS message, so longer data could not be
    // announced.
    if (out.size() > 65535)
        badData(type, "record data longer than 65535 bytes");
    return out;
}

// The reverse of rdataWire, working through a Reader so that data cut short throws. It also
// renders types that rdataWire does not take, in the generic form of the default case.
std::string NsUpdate::rdataText(uint16_t type, const std::string& wire)
{
    Reader r{type, wire};
    std::string out;
    switch (type) {
    case RR_A:
    case RR_AAAA: {
        char buf[INET6_ADDRSTRLEN];
        const size_t len = type == RR_A ? 4 : 16;
        // The exact length is needed before inet_ntop, which reads 4 or 16 bytes without being
        // told how many there are. It also makes end() needless, so this case returns directly.
        if (wire.size() != len)
            badData(type, "an address of the wrong length");
        inet_ntop(type == RR_A ? AF_INET : AF_INET6, wire.data(), buf, sizeof buf);
        return buf;
    }
    case RR_NS:
    case RR_CNAME:
    case RR_PTR:
        out = dotted(r.name());
        break;
    case RR_MX:
        out = std::to_string(r.u16());
        out += " " + dotted(r.name());
        break;
    case RR_TXT:
        while (r.at < wire.size()) {
            const unsigned len = r.u8();
            r.want(len);
            if (!out.empty())
                out += ' ';
            // Every string is quoted, even one without blanks, so an empty one shows as "" and is
            // not lost between its neighbours.
            out += quotedText(wire.substr(r.at, len));
            r.at += len;
        }
        break;
    case RR_SRV:
        for (int i = 0; i < 3; ++i)
            out += std::to_string(r.u16()) + " ";
        out += dotted(r.name());
        break;
    case RR_SSHFP:
        out = std::to_string(r.u8());
        out += " " + std::to_string(r.u8());
        out += " " + hexText(r.rest());
        break;
    case RR_DNSKEY:
        out = std::to_string(r.u16());
        out += " " + std::to_string(r.u8());
        out += " " + std::to_string(r.u8());
        out += " " + base64Text(r.rest());
        break;
    case RR_NSEC3PARAM: {
        out = std::to_string(r.u8());
        out += " " + std::to_string(r.u8());
        out += " " + std::to_string(r.u16());
        const unsigned len = r.u8();
        r.want(len);
        out += " " + (len ? hexText(wire.substr(r.at, len)) : std::string("-"));
        r.at += len;
        break;
    }
    case RR_TLSA:
        out = std::to_string(r.u8());
        out += " " + std::to_string(r.u8());
        out += " " + std::to_string(r.u8());
        out += " " + hexText(r.rest());
        break;
    case RR_CAA: {
        out = std::to_string(r.u8());
        const unsigned len = r.u8();
        r.want(len);
        // A tag is letters and digits (RFC 8659); any other byte written
        // as it is would read back as another tag.
        const std::string_view tag = std::string_view(wire).substr(r.at, len);
        bool ok = !tag.empty() && tag.size() <= 15;
        for (unsigned char c : tag)
            ok = ok && std::isalnum(c);
        if (!ok)
            badData(type, "the property is not a tag of letters and digits");
        out += " " + std::string(tag);
        r.at += len;
        // The rest is the value, quoted so that blanks in it stay within one word when rdataWire
        // reads it again.
        out += " " + quotedText(r.rest());
        break;
    }
    default:
        // The generic notation for unknown types: a marker, the byte count, then the data. Two
        // bytes 0A FF give \# 2 0AFF, and empty data gives \# 0 with nothing after it.
        return "\\# " + std::to_string(wire.size()) + (wire.empty() ? "" : " " + hexText(wire));
    }
    // A name or a counted field may stop before the data does; leftover bytes would vanish from
    // the text, so they are an error.
    r.end();
    return out;
}
