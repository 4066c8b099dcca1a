#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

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
