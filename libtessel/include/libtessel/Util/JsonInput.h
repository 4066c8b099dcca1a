#pragma once
// JSON documents from outside (request bodies, form documents): parsed with
// a bound on their nesting, so that nothing that later walks the value
// recursively (copying, dumping, comparing) can run out of stack, and with
// every failure of the JSON library turned into one error type. Numbers of
// such a document are read through integer() or integerWithin(): the JSON
// library's own get<int>() casts a float like 1e300 without a check, which
// is undefined behaviour.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace JsonInput {

// Deepest nesting of arrays and objects a document from outside may have;
// the top-level object is level 1.
constexpr int maxDepth = 64;

// Malformed text, a number out of range, invalid UTF-8 or nesting deeper
// than the bound. The text is the library's, which may quote input bytes:
// escape it before it reaches a log.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when no array or object in the text lies deeper than the limit. Only
// the brackets outside strings count; the text need not be valid JSON.
bool nestingWithin(const char* begin, const char* end, int limit = maxDepth);

// One document and nothing after it but white space; throws Error. A NUL
// byte is refused wherever it stands: the JSON library takes it for the end
// of the text, so "[3]\0..." would otherwise be read as [3].
nlohmann::json parse(const char* begin, const char* end, int limit = maxDepth);
nlohmann::json parse(const std::string& text, int limit = maxDepth);

// The integer a value stands for when it is one within [low, high]: a JSON
// integer, or a float without a fraction. Anything else (a fraction, a
// float beyond the bounds, a text, true) gives nothing.
std::optional<int64_t> integerWithin(const nlohmann::json& value, int64_t low, int64_t high);
std::optional<uint64_t> unsignedWithin(const nlohmann::json& value, uint64_t high);

// Error "<what> is not an integer of type <type>: <the value, cut short>".
[[noreturn]] void notAnInteger(const nlohmann::json& value, const char* type);

// The value as T, within T's range; throws Error otherwise.
template <class T>
T integer(const nlohmann::json& value)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_unsigned_v<T>) {
        if (auto v = unsignedWithin(value, std::numeric_limits<T>::max()))
            return static_cast<T>(*v);
        notAnInteger(value, "unsigned");
    } else {
        if (auto v = integerWithin(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()))
            return static_cast<T>(*v);
        notAnInteger(value, "signed");
    }
}

} // namespace JsonInput
