// Interoperability with Debian's python3-cbor2, both ways: what we encode,
// cbor2 decodes to the expected Python value; what cbor2 encodes (in its
// default form and its canonical form with half-precision floats and
// length-first key order), we decode to our value.

#include "common/Cbor.h"

#include "libtessel/Util/StringUtil.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads "hex<TAB>python expression" lines; answers per line: "same" or
// "diff <repr>", then cbor2's default and canonical encodings of the
// expression's value.
const char* kPeer = R"PY(
import sys, math, cbor2
from cbor2 import CBORTag, CBORSimpleValue, undefined

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return len(a) == len(b) and all(k in b and same(v, b[k]) for k, v in a.items())
    if isinstance(a, CBORTag):
        return a.tag == b.tag and same(a.value, b.value)
    return a == b

for line in sys.stdin:
    hexed, expr = line.rstrip('\n').split('\t', 1)
    want = eval(expr)
    got = cbor2.loads(bytes.fromhex(hexed))
    verdict = 'same' if same(got, want) else 'diff ' + repr(got)
    print(verdict, cbor2.dumps(want).hex(), cbor2.dumps(want, canonical=True).hex(), flush=True)
)PY";

// Each step turns two hex digits into one byte, so "1818" gives 0x18 0x18. The bound i + 1 <
// size() keeps substr on whole pairs: an odd last digit is dropped, and an empty string gives an
// empty binary.
cbor::binary fromHex(const std::string& hex)
{
    cbor::binary out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace

// One Python process serves the whole table: every row goes out first, then the replies are read
// back. A reply carries no row number, so both loops must walk rows in the same order, with one
// line per row.
TEST(CborPython, BothWaysAgainstCbor2)
{
    struct Row {
        cbor value;
        // The peer passes this text to eval, so it may use only what the script imports.
        // Backslashes are doubled so that Python, not C++, resolves the escapes; a real newline
        // here would split the row in two.
        const char* python;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // -2**64 is built from wire bytes because no signed 64-bit integer can hold it. Several maps
    // list their keys in another order on the Python side, which is harmless since the peer
    // compares dicts key by key.
    const std::vector<Row> rows = {
        {cbor(0), "0"},
        {cbor(23), "23"},
        {cbor(24), "24"},
        {cbor(std::uint64_t(65536)), "65536"},
        {cbor(std::numeric_limits<std::uint64_t>::max()), "2**64 - 1"},
        {cbor(-1), "-1"},
        {cbor(-25), "-25"},
        {cbor(std::numeric_limits<std::int64_t>::min()), "-2**63"},
        {cbor::decode(fromHex("3bffffffffffffffff")), "-2**64"},
        {cbor(1.5), "1.5"},
        {cbor(0.1), "0.1"},
        {cbor(-0.0), "-0.0"},
        {cbor(65504.0), "65504.0"},
        {cbor(1e300), "1e300"},
        {cbor(inf), "math.inf"},
        {cbor(-inf), "-math.inf"},
        {cbor(std::numeric_limits<double>::quiet_NaN()), "math.nan"},
        {cbor(std::ldexp(1.0, -149)), "2.0**-149"},
        {cbor(true), "True"},
        {cbor(false), "False"},
        {cbor(nullptr), "None"},
        {cbor(), "undefined"},
        {cbor(cbor::simple(16)), "CBORSimpleValue(16)"},
        {cbor(cbor::simple(255)), "CBORSimpleValue(255)"},
        {cbor(""), "''"},
        {cbor("m\xc3\xbcller \xf0\x9f\x98\x80"), "'m\\u00fcller \\U0001F600'"},
        {cbor(std::string(300, 'z')), "'z' * 300"},
        {cbor(cbor::binary{}), "b''"},
        {cbor(cbor::binary{0, 1, 0xff}), "b'\\x00\\x01\\xff'"},
        {cbor(cbor::array{}), "[]"},
        {cbor(cbor::array{cbor(1), cbor(cbor::array{cbor("a"), cbor(2.5)}), cbor(nullptr)}), "[1, ['a', 2.5], None]"},
        {cbor(cbor::map{}), "{}"},
        {cbor(cbor::map{{cbor(1), cbor(-7)}, {cbor(-2), cbor("v")}, {cbor(3), cbor(cbor::binary{9})}}),
            "{3: b'\\x09', -2: 'v', 1: -7}"},
        {cbor(cbor::map{{cbor("b"), cbor(1)}, {cbor("aa"), cbor(2)}, {cbor("fmt"), cbor("none")}}),
            "{'fmt': 'none', 'b': 1, 'aa': 2}"},
        {cbor::tagged(1000, cbor("x")), "CBORTag(1000, 'x')"},
        {cbor::tagged(40000, cbor::tagged(40001, cbor(cbor::array{cbor(1)}))), "CBORTag(40000, CBORTag(40001, [1]))"},
        {cbor(cbor::map{{cbor(1), cbor(2)}, {cbor(3), cbor(-7)}, {cbor(-1), cbor(1)},
             {cbor(-2), cbor(cbor::binary(32, 0x11))}, {cbor(-3), cbor(cbor::binary(32, 0x22))}}),
            "{1: 2, 3: -7, -1: 1, -2: b'\\x11' * 32, -3: b'\\x22' * 32}"},
    };
    std::string input;
    for (const auto& r : rows) {
        auto encoded = cbor::encode(r.value);
        // Hex digits never contain a tab, so the peer can cut at the first one. The row for 24 is
        // sent as "1818", a tab, "24" and a newline.
        input += StringUtil::toHex(encoded.data(), encoded.size()) + "\t" + r.python + "\n";
    }
    // The script travels as the -c argument, which leaves standard input free for the rows.
    auto result = testsupport::run({"/usr/bin/python3", "-c", kPeer}, input);
    // An exception on any row ends the script with a non-zero status, so this is checked before
    // any reply is matched to a row.
    ASSERT_EQ(result.status, 0) << result.out;
    std::istringstream lines(result.out);
    std::string line;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.python);
        ASSERT_TRUE(std::getline(lines, line));
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", false, false);
        ASSERT_GE(fields.size(), 3u) << line;
        EXPECT_EQ(fields[0], "same") << line;
        // A "diff" verdict carries a repr that may itself contain spaces, so the two encodings are
        // counted from the end of the line, not from the front.
        const std::string& plain = fields[fields.size() - 2];
        const std::string& canonical = fields[fields.size() - 1];
        EXPECT_EQ(cbor::decode(fromHex(plain)), r.value) << plain;
        // Values are compared, not bytes: for 1.5 the canonical form is the half float f93e00,
        // while our encoder writes fa3fc00000. Both must decode to the same value.
        EXPECT_EQ(cbor::decode(fromHex(canonical)), r.value) << canonical;
    }
}
