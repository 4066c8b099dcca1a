#pragma once
// JSON documents from outside (request bodies, form documents): parsed with
// a bound on their nesting, so that nothing that later walks the value
// recursively (copying, dumping, comparing) can run out of stack, and with
// every failure of the JSON library turned into one error type.

#include <nlohmann/json_fwd.hpp>

#include <stdexcept>
#include <string>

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

// One document; throws Error.
nlohmann::json parse(const char* begin, const char* end, int limit = maxDepth);
nlohmann::json parse(const std::string& text, int limit = maxDepth);

} // namespace JsonInput
