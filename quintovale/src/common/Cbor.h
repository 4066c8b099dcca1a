#pragma once
// One CBOR data item (RFC 8949) as a value: construction, conversion,
// ordering, encoding, decoding and the diagnostic text.
//
// The decoder takes input from outside (WebAuthn attestation objects): it
// never throws for bad input, never sizes anything by a declared length (its
// memory grows with the data actually read) and refuses items nested deeper
// than 32 levels or holding more than 4096 items in all, so its recursion
// and its time are bounded for any input: comparing two values (map keys on
// insertion) visits each pair of children once.
//
// Values are plain data: distinct values may be used on different threads,
// and one value may be read by several threads while nobody changes it.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

class cbor {
public:
    enum class simple : std::uint8_t {
        False = 20,
        True = 21,
        Null = 22,
        Undefined = 23,
    };

    // Kind numbers, as type() gives them.
    enum : std::int32_t {
        UNSIGNED = 0,
        NEGATIVE = 1,
        BINARY = 2,
        STRING = 3,
        ARRAY = 4,
        MAP = 5,
        TAGGED = 6,
        SIMPLE = 7,
        FLOAT = 8,
    };

    // Deepest level an item may lie at; the top-level item is at level 0.
    static constexpr int maxDepth = 32;
    // Most items one decode takes, all levels together. WebAuthn structures
    // hold a few dozen; the bound keeps the cost of inserting map keys (each
    // compared against its neighbours) small whatever the input.
    static constexpr std::size_t maxItems = 4096;

    using binary = std::vector<std::uint8_t>;
    using array = std::vector<cbor>;
    using map = std::map<cbor, cbor>;

    cbor(simple s = simple::Undefined);
    cbor(std::uint16_t v);
    cbor(std::uint32_t v);
    cbor(std::uint64_t v);
    cbor(std::int16_t v);
    cbor(std::int32_t v);
    cbor(std::int64_t v);
    cbor(const binary& v);
    cbor(const std::string& v);
    cbor(const char* v);
    cbor(bool v);
    cbor(float v);
    cbor(double v);
    cbor(std::nullptr_t);
    cbor(const array& v);
    cbor(const map& v);

    static cbor tagged(std::uint64_t tag, const cbor& item);

    // Type tests look at the item itself, not through tags.
    bool is_unsigned() const { return _kind == UNSIGNED; }
    bool is_int() const { return _kind == UNSIGNED || _kind == NEGATIVE; }
    bool is_signed() const { return is_int() && _scalar < (std::uint64_t(1) << 63); }
    bool is_binary() const { return _kind == BINARY; }
    bool is_string() const { return _kind == STRING; }
    bool is_array() const { return _kind == ARRAY; }
    bool is_map() const { return _kind == MAP; }
    bool is_tagged() const { return _kind == TAGGED; }
    bool is_simple() const { return _kind == SIMPLE; }
    bool is_bool() const { return _kind == SIMPLE && (_scalar == 20 || _scalar == 21); }
    bool is_null() const { return _kind == SIMPLE && _scalar == 22; }
    bool is_undefined() const { return _kind == SIMPLE && _scalar == 23; }
    bool is_float() const { return _kind == FLOAT; }
    bool is_number() const { return is_int() || _kind == FLOAT; }

    std::int32_t type() const { return _kind; }
    std::uint64_t tag() const { return _kind == TAGGED ? _scalar : 0; }
    cbor child() const;

    // Conversions step through any tags to the innermost content; a kind a
    // conversion does not take gives its neutral result (0, empty, false,
    // undefined). Floats are truncated toward zero; NaN gives 0 and values
    // beyond the target's range give its nearest bound.
    std::uint64_t to_unsigned() const;
    std::int64_t to_signed() const;
    double to_float() const;
    binary to_binary() const;
    std::string to_string() const;
    simple to_simple() const;
    bool to_bool() const;
    array to_array() const;
    map to_map() const;

    operator std::uint64_t() const { return to_unsigned(); }
    operator std::int64_t() const { return to_signed(); }
    operator std::uint32_t() const { return static_cast<std::uint32_t>(to_unsigned()); }
    operator std::int32_t() const { return static_cast<std::int32_t>(to_unsigned()); }
    operator std::uint16_t() const { return static_cast<std::uint16_t>(to_unsigned()); }
    operator std::int16_t() const { return static_cast<std::int16_t>(to_unsigned()); }
    operator double() const { return to_float(); }
    operator binary() const { return to_binary(); }
    operator std::string() const { return to_string(); }
    operator simple() const { return to_simple(); }
    explicit operator bool() const { return to_bool(); }
    operator array() const { return to_array(); }
    operator map() const { return to_map(); }

    bool operator<(const cbor& other) const;
    bool operator==(const cbor& other) const;
    bool operator!=(const cbor& other) const { return !(*this == other); }

    void write(std::ostream& out) const;
    static binary encode(const cbor& item);
    // One item from the stream. On failure returns false, sets the stream's
    // fail state and leaves this item unchanged; bytes after the item stay
    // unread.
    bool read(std::istream& in);
    // True when the bytes hold exactly one well-formed item and nothing else.
    static bool validate(const binary& bytes);
    // That item, or the undefined value.
    static cbor decode(const binary& bytes);
    static std::string debug(const cbor& item);

private:
    friend class CborCodec;

    std::int32_t _kind = SIMPLE;
    // Unsigned: the value; negative: n of -1 - n; tagged: the tag number;
    // simple: its value; float: the bit pattern of the double.
    std::uint64_t _scalar = 23;
    binary _bytes;
    std::string _text;
    // Array elements, or a tagged item's content as the single element.
    array _items;
    map _entries;
};

// Head and float primitives. read_uint reads one head: major type, the
// additional information and its argument (for 28 to 31 the argument is the
// additional information itself; the caller decides). False when the stream
// runs out.
bool read_uint(std::istream& in, std::uint8_t& major, std::uint8_t& additional, std::uint64_t& argument);
// A head in its shortest form.
void write_uint(std::ostream& out, std::uint8_t major, std::uint64_t argument);
void write_uint8(std::ostream& out, std::uint8_t major, std::uint8_t argument);
void write_uint16(std::ostream& out, std::uint8_t major, std::uint16_t argument);
void write_uint32(std::ostream& out, std::uint8_t major, std::uint32_t argument);
void write_uint64(std::ostream& out, std::uint8_t major, std::uint64_t argument);
// Single precision when the value survives the round trip, else double.
void write_float(std::ostream& out, double value);
