#include "common/Cbor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

// The codec works on two kinds of source and sink: memory (decode, encode),
// which is what the WebAuthn code uses, and a stream buffer (read, write).
// Both go through the same templates.
class CborCodec {
public:
    struct MemorySource {
        const std::uint8_t* pos;
        const std::uint8_t* end;
        int peek() const { return pos < end ? *pos : -1; }
        int get() { return pos < end ? *pos++ : -1; }
        std::size_t items = 0;
        bool readInto(cbor::binary& out, std::uint64_t n)
        {
            if (n > static_cast<std::uint64_t>(end - pos))
                return false;
            out.insert(out.end(), pos, pos + n);
            pos += n;
            return true;
        }
        bool readInto(std::string& out, std::uint64_t n)
        {
            if (n > static_cast<std::uint64_t>(end - pos))
                return false;
            out.append(reinterpret_cast<const char*>(pos), n);
            pos += n;
            return true;
        }
    };

    struct StreamSource {
        std::streambuf* buf;
        bool eof = false;
        std::size_t items = 0;
        int peek()
        {
            auto c = buf->sgetc();
            if (c == std::char_traits<char>::eof()) {
                eof = true;
                return -1;
            }
            return static_cast<unsigned char>(c);
        }
        int get()
        {
            auto c = buf->sbumpc();
            if (c == std::char_traits<char>::eof()) {
                eof = true;
                return -1;
            }
            return static_cast<unsigned char>(c);
        }
        // Through a small buffer: the container grows by what arrived, never
        // by what the head announced.
        template <typename Container>
        bool readInto(Container& out, std::uint64_t n)
        {
            char chunk[4096];
            while (n > 0) {
                std::streamsize want = static_cast<std::streamsize>(std::min<std::uint64_t>(n, sizeof(chunk)));
                std::streamsize got = buf->sgetn(chunk, want);
                out.insert(out.end(), chunk, chunk + got);
                if (got < want) {
                    eof = true;
                    return false;
                }
                n -= static_cast<std::uint64_t>(got);
            }
            return true;
        }
    };

    template <typename Src>
    static bool readHead(Src& src, std::uint8_t& major, std::uint8_t& additional, std::uint64_t& argument)
    {
        int first = src.get();
        if (first < 0)
            return false;
        major = static_cast<std::uint8_t>(first >> 5);
        additional = static_cast<std::uint8_t>(first & 0x1F);
        if (additional < 24 || additional > 27) {
            argument = additional;
            return true;
        }
        int bytes = 1 << (additional - 24);
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            int c = src.get();
            if (c < 0)
                return false;
            value = (value << 8) | static_cast<std::uint64_t>(c);
        }
        argument = value;
        return true;
    }

    static double halfToDouble(std::uint16_t half)
    {
        int exponent = (half >> 10) & 0x1F;
        int mantissa = half & 0x3FF;
        double value;
        if (exponent == 0)
            value = std::ldexp(mantissa, -24);
        else if (exponent != 31)
            value = std::ldexp(mantissa + 1024, exponent - 25);
        else if (mantissa == 0)
            value = std::numeric_limits<double>::infinity();
        else
            return std::numeric_limits<double>::quiet_NaN();
        return (half & 0x8000) ? -value : value;
    }

    static std::uint64_t doubleBits(double d)
    {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof(bits));
        return bits;
    }

    static double bitsDouble(std::uint64_t bits)
    {
        double d;
        std::memcpy(&d, &bits, sizeof(d));
        return d;
    }

    template <typename Src, typename Container>
    static bool readString(Src& src, std::uint8_t major, std::uint8_t additional, std::uint64_t argument,
        Container& out)
    {
        if (additional >= 28 && additional <= 30)
            return false;
        if (additional != 31)
            return src.readInto(out, argument);
        for (;;) {
            int next = src.peek();
            if (next < 0)
                return false;
            if (next == 0xFF) {
                src.get();
                return true;
            }
            std::uint8_t chunkMajor, chunkAdditional;
            std::uint64_t length;
            if (!readHead(src, chunkMajor, chunkAdditional, length))
                return false;
            if (chunkMajor != major || chunkAdditional > 27)
                return false;
            if (!src.readInto(out, length))
                return false;
        }
    }

    // Three-way comparison that visits each pair of children once: with a
    // two-sided "<" an equal child is compared twice per level, and the
    // cost doubles with every level of nesting.
    static int compare(const cbor& a, const cbor& b)
    {
        if (a._kind != b._kind)
            return a._kind < b._kind ? -1 : 1;
        switch (a._kind) {
        case cbor::BINARY:
            return bytesCompare(a._bytes.data(), a._bytes.size(), b._bytes.data(), b._bytes.size());
        case cbor::STRING:
            return bytesCompare(a._text.data(), a._text.size(), b._text.data(), b._text.size());
        case cbor::ARRAY:
        case cbor::TAGGED: {
            if (a._kind == cbor::TAGGED && a._scalar != b._scalar)
                return a._scalar < b._scalar ? -1 : 1;
            auto i = a._items.begin(), j = b._items.begin();
            for (; i != a._items.end() && j != b._items.end(); ++i, ++j)
                if (int c = compare(*i, *j))
                    return c;
            return i == a._items.end() ? (j == b._items.end() ? 0 : -1) : 1;
        }
        case cbor::MAP: {
            auto i = a._entries.begin(), j = b._entries.begin();
            for (; i != a._entries.end() && j != b._entries.end(); ++i, ++j) {
                if (int c = compare(i->first, j->first))
                    return c;
                if (int c = compare(i->second, j->second))
                    return c;
            }
            return i == a._entries.end() ? (j == b._entries.end() ? 0 : -1) : 1;
        }
        default:
            return a._scalar < b._scalar ? -1 : a._scalar > b._scalar ? 1 : 0;
        }
    }

    // Unsigned byte order, shorter first on a common prefix.
    static int bytesCompare(const void* a, std::size_t na, const void* b, std::size_t nb)
    {
        // An empty string may have no storage at all: memcmp must not see it.
        const std::size_t common = std::min(na, nb);
        if (int c = common ? std::memcmp(a, b, common) : 0)
            return c < 0 ? -1 : 1;
        return na < nb ? -1 : na > nb ? 1 : 0;
    }

    // Reads one item at the given level into out, which is a fresh
    // (undefined) value; on failure out may hold a partial item.
    template <typename Src>
    static bool readItem(Src& src, cbor& out, int level)
    {
        if (level > cbor::maxDepth || ++src.items > cbor::maxItems)
            return false;
        std::uint8_t major, additional;
        std::uint64_t argument;
        if (!readHead(src, major, additional, argument))
            return false;
        switch (major) {
        case 0:
        case 1:
            if (additional > 27)
                return false;
            out._kind = major;
            out._scalar = argument;
            return true;
        case 2:
            out._kind = cbor::BINARY;
            out._scalar = 0;
            return readString(src, major, additional, argument, out._bytes);
        case 3:
            out._kind = cbor::STRING;
            out._scalar = 0;
            return readString(src, major, additional, argument, out._text);
        case 4: {
            if (additional >= 28 && additional <= 30)
                return false;
            out._kind = cbor::ARRAY;
            out._scalar = 0;
            bool indefinite = additional == 31;
            // Counts only bound the loop: a count the data cannot hold fails
            // when the data runs out, before memory follows it.
            for (std::uint64_t i = 0; indefinite || i < argument; ++i) {
                if (indefinite) {
                    int next = src.peek();
                    if (next < 0)
                        return false;
                    if (next == 0xFF) {
                        src.get();
                        break;
                    }
                }
                out._items.emplace_back();
                if (!readItem(src, out._items.back(), level + 1))
                    return false;
            }
            return true;
        }
        case 5: {
            if (additional >= 28 && additional <= 30)
                return false;
            out._kind = cbor::MAP;
            out._scalar = 0;
            bool indefinite = additional == 31;
            for (std::uint64_t i = 0; indefinite || i < argument; ++i) {
                if (indefinite) {
                    int next = src.peek();
                    if (next < 0)
                        return false;
                    if (next == 0xFF) {
                        src.get();
                        break;
                    }
                }
                cbor key, value;
                if (!readItem(src, key, level + 1) || !readItem(src, value, level + 1))
                    return false;
                // The first of duplicate keys stays.
                out._entries.emplace(std::move(key), std::move(value));
            }
            return true;
        }
        case 6:
            if (additional > 27)
                return false;
            out._kind = cbor::TAGGED;
            out._scalar = argument;
            out._items.emplace_back();
            return readItem(src, out._items.back(), level + 1);
        default: // 7
            if (additional <= 24) {
                out._kind = cbor::SIMPLE;
                out._scalar = argument;
                return true;
            }
            if (additional == 25) {
                out._kind = cbor::FLOAT;
                out._scalar = doubleBits(halfToDouble(static_cast<std::uint16_t>(argument)));
                return true;
            }
            if (additional == 26) {
                std::uint32_t bits = static_cast<std::uint32_t>(argument);
                float f;
                std::memcpy(&f, &bits, sizeof(f));
                out._kind = cbor::FLOAT;
                out._scalar = doubleBits(static_cast<double>(f));
                return true;
            }
            if (additional == 27) {
                out._kind = cbor::FLOAT;
                out._scalar = argument;
                return true;
            }
            return false;
        }
    }

    struct VectorSink {
        cbor::binary& out;
        void put(const std::uint8_t* data, std::size_t n) { out.insert(out.end(), data, data + n); }
    };
    struct StreamSink {
        std::ostream& out;
        void put(const std::uint8_t* data, std::size_t n)
        {
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
        }
    };

    // head with an argument of `size` bytes (0 = in the first byte).
    template <typename Sink>
    static void putHead(Sink& sink, std::uint8_t major, std::uint64_t argument, int size)
    {
        std::uint8_t buf[9];
        static const std::uint8_t additional[] = {0, 24, 25, 0, 26, 0, 0, 0, 27};
        if (size == 0) {
            buf[0] = static_cast<std::uint8_t>((major << 5) | argument);
            sink.put(buf, 1);
            return;
        }
        buf[0] = static_cast<std::uint8_t>((major << 5) | additional[size]);
        for (int i = 0; i < size; ++i)
            buf[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (size - 1 - i)));
        sink.put(buf, static_cast<std::size_t>(1 + size));
    }

    template <typename Sink>
    static void putShortestHead(Sink& sink, std::uint8_t major, std::uint64_t argument)
    {
        int size = argument < 24 ? 0 : argument <= 0xFF ? 1 : argument <= 0xFFFF ? 2 : argument <= 0xFFFFFFFFu ? 4 : 8;
        putHead(sink, major, argument, size);
    }

    template <typename Sink>
    static void putFloat(Sink& sink, double value)
    {
        if (!std::isnan(value) && (std::isinf(value) || std::fabs(value) <= FLT_MAX)
            && static_cast<double>(static_cast<float>(value)) == value) {
            float f = static_cast<float>(value);
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof(bits));
            putHead(sink, 7, bits, 4);
        } else {
            putHead(sink, 7, doubleBits(value), 8);
        }
    }

    template <typename Sink>
    static void putItem(Sink& sink, const cbor& item)
    {
        switch (item._kind) {
        case cbor::UNSIGNED:
        case cbor::NEGATIVE:
            putShortestHead(sink, static_cast<std::uint8_t>(item._kind), item._scalar);
            break;
        case cbor::BINARY:
            putShortestHead(sink, 2, item._bytes.size());
            sink.put(item._bytes.data(), item._bytes.size());
            break;
        case cbor::STRING:
            putShortestHead(sink, 3, item._text.size());
            sink.put(reinterpret_cast<const std::uint8_t*>(item._text.data()), item._text.size());
            break;
        case cbor::ARRAY:
            putShortestHead(sink, 4, item._items.size());
            for (const auto& element : item._items)
                putItem(sink, element);
            break;
        case cbor::MAP:
            putShortestHead(sink, 5, item._entries.size());
            for (const auto& [key, value] : item._entries) {
                putItem(sink, key);
                putItem(sink, value);
            }
            break;
        case cbor::TAGGED:
            putShortestHead(sink, 6, item._scalar);
            if (item._items.empty())
                putItem(sink, cbor());
            else
                putItem(sink, item._items.front());
            break;
        case cbor::SIMPLE:
            putHead(sink, 7, item._scalar, item._scalar < 24 ? 0 : 1);
            break;
        default:
            putFloat(sink, bitsDouble(item._scalar));
            break;
        }
    }

    static void debugText(std::string& out, const std::string& text)
    {
        out += '"';
        for (unsigned char c : text) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }

    static void debugItem(std::string& out, const cbor& item)
    {
        switch (item._kind) {
        case cbor::UNSIGNED:
            out += std::to_string(item._scalar);
            break;
        case cbor::NEGATIVE:
            out += '-';
            out += item._scalar == std::numeric_limits<std::uint64_t>::max() ? std::string("18446744073709551616")
                                                                             : std::to_string(item._scalar + 1);
            break;
        case cbor::BINARY: {
            static const char hex[] = "0123456789abcdef";
            out += "h'";
            for (std::uint8_t b : item._bytes) {
                out += hex[b >> 4];
                out += hex[b & 15];
            }
            out += '\'';
            break;
        }
        case cbor::STRING:
            debugText(out, item._text);
            break;
        case cbor::ARRAY: {
            out += '[';
            bool first = true;
            for (const auto& element : item._items) {
                if (!first)
                    out += ", ";
                first = false;
                debugItem(out, element);
            }
            out += ']';
            break;
        }
        case cbor::MAP: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : item._entries) {
                if (!first)
                    out += ", ";
                first = false;
                debugItem(out, key);
                out += ": ";
                debugItem(out, value);
            }
            out += '}';
            break;
        }
        case cbor::TAGGED:
            out += std::to_string(item._scalar);
            out += '(';
            debugItem(out, item._items.empty() ? cbor() : item._items.front());
            out += ')';
            break;
        case cbor::SIMPLE:
            switch (item._scalar) {
            case 20:
                out += "false";
                break;
            case 21:
                out += "true";
                break;
            case 22:
                out += "null";
                break;
            case 23:
                out += "undefined";
                break;
            default:
                out += "simple(" + std::to_string(item._scalar) + ")";
            }
            break;
        default: {
            double d = bitsDouble(item._scalar);
            if (std::isnan(d)) {
                out += "NaN";
            } else if (std::isinf(d)) {
                out += d < 0 ? "-Infinity" : "Infinity";
            } else {
                char buf[64];
                std::snprintf(buf, sizeof(buf), "%#.6g", d);
                out += buf;
            }
        }
        }
    }

    static const cbor& inner(const cbor& item)
    {
        const cbor* p = &item;
        while (p->_kind == cbor::TAGGED && !p->_items.empty())
            p = &p->_items.front();
        return *p;
    }

    static void setDouble(cbor& item, double d) { item._scalar = doubleBits(d); }
    static double getDouble(const cbor& item) { return bitsDouble(item._scalar); }
};

cbor::cbor(simple s) : _kind(SIMPLE), _scalar(static_cast<std::uint8_t>(s)) {}
cbor::cbor(std::uint16_t v) : _kind(UNSIGNED), _scalar(v) {}
cbor::cbor(std::uint32_t v) : _kind(UNSIGNED), _scalar(v) {}
cbor::cbor(std::uint64_t v) : _kind(UNSIGNED), _scalar(v) {}
cbor::cbor(std::int16_t v) : cbor(static_cast<std::int64_t>(v)) {}
cbor::cbor(std::int32_t v) : cbor(static_cast<std::int64_t>(v)) {}
cbor::cbor(std::int64_t v)
    : _kind(v < 0 ? NEGATIVE : UNSIGNED), _scalar(v < 0 ? ~static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v))
{
}
cbor::cbor(const binary& v) : _kind(BINARY), _scalar(0), _bytes(v) {}
cbor::cbor(const std::string& v) : _kind(STRING), _scalar(0), _text(v) {}
cbor::cbor(const char* v) : _kind(STRING), _scalar(0), _text(v ? v : "") {}
cbor::cbor(bool v) : _kind(SIMPLE), _scalar(v ? 21 : 20) {}
cbor::cbor(float v) : cbor(static_cast<double>(v)) {}
cbor::cbor(double v) : _kind(FLOAT), _scalar(CborCodec::doubleBits(v)) {}
cbor::cbor(std::nullptr_t) : _kind(SIMPLE), _scalar(22) {}
cbor::cbor(const array& v) : _kind(ARRAY), _scalar(0), _items(v) {}
cbor::cbor(const map& v) : _kind(MAP), _scalar(0), _entries(v) {}

cbor cbor::tagged(std::uint64_t tag, const cbor& item)
{
    cbor out;
    out._kind = TAGGED;
    out._scalar = tag;
    out._items.push_back(item);
    return out;
}

cbor cbor::child() const
{
    if (_kind == TAGGED && !_items.empty())
        return _items.front();
    return cbor();
}

namespace {

constexpr double two63 = 9223372036854775808.0;
constexpr double two64 = 18446744073709551616.0;

// Truncation toward zero without the undefined behaviour of converting a
// double the integer type cannot hold.
std::int64_t truncSigned(double x)
{
    if (std::isnan(x))
        return 0;
    double t = std::trunc(x);
    if (t >= two63)
        return std::numeric_limits<std::int64_t>::max();
    if (t < -two63)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
}

std::uint64_t truncUnsigned(double x)
{
    if (std::isnan(x))
        return 0;
    double t = std::trunc(x);
    if (t >= two64)
        return std::numeric_limits<std::uint64_t>::max();
    if (t >= 0)
        return static_cast<std::uint64_t>(t);
    return static_cast<std::uint64_t>(truncSigned(t));
}

} // namespace

std::uint64_t cbor::to_unsigned() const
{
    const cbor& v = CborCodec::inner(*this);
    switch (v._kind) {
    case UNSIGNED:
        return v._scalar;
    case NEGATIVE:
        return ~v._scalar;
    case FLOAT:
        return truncUnsigned(CborCodec::getDouble(v));
    default:
        return 0;
    }
}

std::int64_t cbor::to_signed() const
{
    const cbor& v = CborCodec::inner(*this);
    switch (v._kind) {
    case UNSIGNED:
        return static_cast<std::int64_t>(v._scalar);
    case NEGATIVE:
        return static_cast<std::int64_t>(~v._scalar);
    case FLOAT:
        return truncSigned(CborCodec::getDouble(v));
    default:
        return 0;
    }
}

double cbor::to_float() const
{
    const cbor& v = CborCodec::inner(*this);
    switch (v._kind) {
    case UNSIGNED:
        return static_cast<double>(v._scalar);
    case NEGATIVE:
        return -1.0 - static_cast<double>(v._scalar);
    case FLOAT:
        return CborCodec::getDouble(v);
    default:
        return 0.0;
    }
}

cbor::binary cbor::to_binary() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == BINARY ? v._bytes : binary();
}

std::string cbor::to_string() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == STRING ? v._text : std::string();
}

cbor::simple cbor::to_simple() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == SIMPLE ? static_cast<simple>(v._scalar) : simple::Undefined;
}

bool cbor::to_bool() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == SIMPLE && v._scalar == 21;
}

cbor::array cbor::to_array() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == ARRAY ? v._items : array();
}

cbor::map cbor::to_map() const
{
    const cbor& v = CborCodec::inner(*this);
    return v._kind == MAP ? v._entries : map();
}

bool cbor::operator<(const cbor& other) const
{
    return CborCodec::compare(*this, other) < 0;
}

bool cbor::operator==(const cbor& other) const
{
    return CborCodec::compare(*this, other) == 0;
}

void cbor::write(std::ostream& out) const
{
    CborCodec::StreamSink sink{out};
    CborCodec::putItem(sink, *this);
}

cbor::binary cbor::encode(const cbor& item)
{
    binary out;
    CborCodec::VectorSink sink{out};
    CborCodec::putItem(sink, item);
    return out;
}

bool cbor::read(std::istream& in)
{
    std::istream::sentry guard(in, true);
    if (!guard) {
        in.setstate(std::ios::failbit);
        return false;
    }
    CborCodec::StreamSource src{in.rdbuf()};
    cbor item;
    if (!CborCodec::readItem(src, item, 0)) {
        in.setstate(src.eof ? (std::ios::failbit | std::ios::eofbit) : std::ios::failbit);
        return false;
    }
    *this = std::move(item);
    return true;
}

bool cbor::validate(const binary& bytes)
{
    CborCodec::MemorySource src{bytes.data(), bytes.data() + bytes.size()};
    cbor item;
    return CborCodec::readItem(src, item, 0) && src.pos == src.end;
}

cbor cbor::decode(const binary& bytes)
{
    CborCodec::MemorySource src{bytes.data(), bytes.data() + bytes.size()};
    cbor item;
    if (CborCodec::readItem(src, item, 0) && src.pos == src.end)
        return item;
    return cbor();
}

std::string cbor::debug(const cbor& item)
{
    std::string out;
    CborCodec::debugItem(out, item);
    return out;
}

bool read_uint(std::istream& in, std::uint8_t& major, std::uint8_t& additional, std::uint64_t& argument)
{
    CborCodec::StreamSource src{in.rdbuf()};
    if (!CborCodec::readHead(src, major, additional, argument)) {
        in.setstate(std::ios::failbit | std::ios::eofbit);
        return false;
    }
    return true;
}

void write_uint(std::ostream& out, std::uint8_t major, std::uint64_t argument)
{
    if (argument < 24) {
        CborCodec::StreamSink sink{out};
        CborCodec::putHead(sink, major, argument, 0);
    } else if (argument <= 0xFF) {
        write_uint8(out, major, static_cast<std::uint8_t>(argument));
    } else if (argument <= 0xFFFF) {
        write_uint16(out, major, static_cast<std::uint16_t>(argument));
    } else if (argument <= 0xFFFFFFFFu) {
        write_uint32(out, major, static_cast<std::uint32_t>(argument));
    } else {
        write_uint64(out, major, argument);
    }
}

void write_uint8(std::ostream& out, std::uint8_t major, std::uint8_t argument)
{
    CborCodec::StreamSink sink{out};
    CborCodec::putHead(sink, major, argument, 1);
}

void write_uint16(std::ostream& out, std::uint8_t major, std::uint16_t argument)
{
    CborCodec::StreamSink sink{out};
    CborCodec::putHead(sink, major, argument, 2);
}

void write_uint32(std::ostream& out, std::uint8_t major, std::uint32_t argument)
{
    CborCodec::StreamSink sink{out};
    CborCodec::putHead(sink, major, argument, 4);
}

void write_uint64(std::ostream& out, std::uint8_t major, std::uint64_t argument)
{
    CborCodec::StreamSink sink{out};
    CborCodec::putHead(sink, major, argument, 8);
}

void write_float(std::ostream& out, double value)
{
    CborCodec::StreamSink sink{out};
    CborCodec::putFloat(sink, value);
}
