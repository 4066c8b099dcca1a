// Documents and numbers from a peer: a document is one value and nothing
// after it, a NUL included; a number becomes an integer only when it is one
// within the range asked for, whatever its JSON form.

#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace jsoninput_test {

using nlohmann::json;

TEST(JsonInput, ADocumentIsOneValueAndNothingAfterIt)
{
    // Texts with a raw NUL are built from a pointer and a length, since a plain literal would end
    // at its first NUL: "[3]", the NUL and {"x":1} make 3 + 1 + 7 = 11 characters.
    const struct {
        const char* what;
        std::string text;
        bool taken;
    } cases[] = {
        {"an array", "[3]", true},
        {"white space around it", " \t\r\n[3] \n", true},
        {"a NUL after the value", std::string("[3]\0{\"x\":1}", 11), false},
        {"a lone NUL after the value", std::string("[3]\0", 4), false},
        {"a NUL before the value", std::string("\0[3]", 4), false},
        {"a raw NUL inside a string", std::string("[\"a\0b\"]", 7), false},
        {"an escaped NUL inside a string", "[\"a\\u0000b\"]", true},
        {"a second value", "[3] [4]", false},
        {"a word after the value", "{\"a\":1} x", false},
        {"a number beyond a double", "[1e400]", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        // Only JsonInput::Error clears the flag. An exception of another type leaves the loop and
        // fails the test, so the table also fixes which type a refusal throws.
        bool taken = true;
        try {
            (void)JsonInput::parse(c.text);
        } catch (const JsonInput::Error&) {
            taken = false;
        }
        EXPECT_EQ(taken, c.taken) << c.what;
    }
    // The expected string needs its length of 3 for the same reason; without it the comparison
    // would be against "a".
    EXPECT_EQ(JsonInput::parse("[\"a\\u0000b\"]")[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonInput, ANumberIsAnIntegerOnlyWithinItsRange)
{
    const struct {
        const char* text;
        std::optional<int64_t> asInt32; // nothing: refused
        std::optional<uint64_t> asUnsigned;
    } cases[] = {
        {"7", 7, 7u},
        {"-7", -7, std::nullopt},
        {"0", 0, 0u},
        {"-0.0", 0, 0u},
        {"2.0", 2, 2u},
        {"1e2", 100, 100u},
        {"2.5", std::nullopt, std::nullopt},
        {"1e300", std::nullopt, std::nullopt},
        {"-1e300", std::nullopt, std::nullopt},
        {"2147483647", 2147483647, 2147483647u},
        {"2147483648", std::nullopt, 2147483648u},
        {"-2147483648", -2147483648LL, std::nullopt},
        {"-2147483649", std::nullopt, std::nullopt},
        {"18446744073709551615", std::nullopt, 18446744073709551615u},
        // 2^64 as a float: one past the largest unsigned.
        {"18446744073709551616.0", std::nullopt, std::nullopt},
        {"9223372036854775808", std::nullopt, 9223372036854775808u},
        {"\"7\"", std::nullopt, std::nullopt},
        {"true", std::nullopt, std::nullopt},
        {"null", std::nullopt, std::nullopt},
        {"[7]", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The library's own parser is used here, so that only the conversions are under test. It
        // stores 7 as unsigned, -7 as signed and 2.0 as a float, and each form has to end in the
        // same kind of answer.
        const json value = json::parse(c.text);
        EXPECT_EQ(JsonInput::integerWithin(value, INT32_MIN, INT32_MAX), c.asInt32) << c.text;
        EXPECT_EQ(JsonInput::unsignedWithin(value, UINT64_MAX), c.asUnsigned) << c.text;
        // integer<T>() has to agree with the optional forms above: where they return nothing, it
        // throws.
        if (c.asInt32)
            EXPECT_EQ(JsonInput::integer<int32_t>(value), *c.asInt32) << c.text;
        else
            EXPECT_THROW((void)JsonInput::integer<int32_t>(value), JsonInput::Error) << c.text;
        if (c.asUnsigned)
            EXPECT_EQ(JsonInput::integer<uint64_t>(value), *c.asUnsigned) << c.text;
        else
            EXPECT_THROW((void)JsonInput::integer<uint64_t>(value), JsonInput::Error) << c.text;
    }
    // The whole signed range, and a float at its very edges.
    EXPECT_EQ(JsonInput::integer<int64_t>(json::parse("-9223372036854775808")), INT64_MIN);
    // -2^63 is exact as a double and is the smallest int64_t. 2^63 is one too many, yet INT64_MAX
    // converted to double rounds up to it, so a plain "not greater than the maximum" test on
    // doubles would let it in.
    EXPECT_EQ(JsonInput::integer<int64_t>(json(-9223372036854775808.0)), INT64_MIN);
    EXPECT_THROW((void)JsonInput::integer<int64_t>(json(9223372036854775808.0)), JsonInput::Error);
    // One value below the minimum and one above the maximum; the table has shown that the limits
    // themselves are accepted.
    EXPECT_EQ(JsonInput::integerWithin(json(5), 6, 9), std::nullopt);
    EXPECT_EQ(JsonInput::unsignedWithin(json(10u), 9), std::nullopt);
    try {
        (void)JsonInput::integer<uint16_t>(json(1e300));
        ADD_FAILURE();
    } catch (const JsonInput::Error& e) {
        // The text names the signedness of the target type and shows the value as JSON writes it.
        EXPECT_STREQ(e.what(), "not an integer of its unsigned range: 1e+300");
    }
}

} // namespace jsoninput_test
