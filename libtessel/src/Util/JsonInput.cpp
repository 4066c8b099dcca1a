#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

bool JsonInput::nestingWithin(const char* p, const char* end, int limit)
{
    int depth = 0;
    bool inString = false;
    for (; p < end; ++p) {
        const char c = *p;
        if (inString) {
            if (c == '\\')
                ++p;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

nlohmann::json JsonInput::parse(const char* begin, const char* end, int limit)
{
    // Never valid JSON: inside a string it must be escaped, outside one it
    // is no white space. The library would stop reading there.
    if (begin < end && memchr(begin, '\0', static_cast<size_t>(end - begin)))
        throw Error("a NUL byte in the document");
    // Checked before the library builds anything: its parser would take any
    // depth, and the value it builds would be the danger.
    if (!nestingWithin(begin, end, limit))
        throw Error("nesting deeper than " + std::to_string(limit) + " levels");
    try {
        return nlohmann::json::parse(begin, end);
    } catch (const nlohmann::json::exception& e) {
        // Syntax errors, and also numbers beyond a double's range, which
        // the library reports as out_of_range.
        throw Error(e.what());
    }
}

nlohmann::json JsonInput::parse(const std::string& text, int limit)
{
    return parse(text.data(), text.data() + text.size(), limit);
}

namespace {

// A float's integer when it has no fraction and lies in [low, high]. The
// range of T is checked first against bounds a double holds exactly (-2^63,
// 2^63, 2^64), so that the cast below is never out of range.
template <class T>
std::optional<T> wholeFloat(double d, T low, T high)
{
    if (!std::isfinite(d) || std::trunc(d) != d)
        return std::nullopt;
    constexpr double least = std::is_unsigned_v<T> ? 0.0 : -9223372036854775808.0;
    constexpr double beyond = std::is_unsigned_v<T> ? 18446744073709551616.0 : 9223372036854775808.0;
    if (d < least || d >= beyond)
        return std::nullopt;
    const T v = static_cast<T>(d);
    if (v < low || v > high)
        return std::nullopt;
    return v;
}

} // namespace

std::optional<int64_t> JsonInput::integerWithin(const nlohmann::json& value, int64_t low, int64_t high)
{
    int64_t v = 0;
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::nullopt;
        v = static_cast<int64_t>(u);
    } else if (value.is_number_integer()) {
        v = value.get<int64_t>();
    } else if (value.is_number_float()) {
        return wholeFloat<int64_t>(value.get<double>(), low, high);
    } else {
        return std::nullopt;
    }
    if (v < low || v > high)
        return std::nullopt;
    return v;
}

std::optional<uint64_t> JsonInput::unsignedWithin(const nlohmann::json& value, uint64_t high)
{
    uint64_t v = 0;
    if (value.is_number_unsigned()) {
        v = value.get<uint64_t>();
    } else if (value.is_number_integer()) {
        const int64_t i = value.get<int64_t>();
        if (i < 0)
            return std::nullopt;
        v = static_cast<uint64_t>(i);
    } else if (value.is_number_float()) {
        return wholeFloat<uint64_t>(value.get<double>(), 0, high);
    } else {
        return std::nullopt;
    }
    if (v > high)
        return std::nullopt;
    return v;
}

void JsonInput::notAnInteger(const nlohmann::json& value, const char* type)
{
    std::string shown = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > 40)
        shown = shown.substr(0, 40) + "...";
    throw Error(std::string("not an integer of its ") + type + " range: " + shown);
}
