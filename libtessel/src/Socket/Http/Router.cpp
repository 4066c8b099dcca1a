#include "libtessel/Socket/Http/Router.h"

#include "libtessel/Util/StringUtil.h"

Router::internalException::internalException(const std::string& message)
    : std::runtime_error(message)
{
}

Router::internalException::~internalException() = default;

Router::invalidInputException::invalidInputException(const std::string& message)
    : std::runtime_error(message)
{
}

Router::invalidInputException::~invalidInputException() = default;

std::size_t Router::segmentEnd(const std::string& pattern, std::size_t start)
{
    if (start >= pattern.size() || pattern[start] != '{') {
        std::size_t slash = pattern.find('/', start);
        return slash == std::string::npos ? pattern.size() : slash;
    }
    // A regex such as [a-z]{1,30} has braces of its own; an escaped brace
    // does not count.
    int depth = 1;
    std::size_t i = start + 1;
    for (; i < pattern.size() && depth > 0; ++i) {
        if (pattern[i - 1] == '\\')
            continue;
        if (pattern[i] == '{')
            ++depth;
        else if (pattern[i] == '}')
            --depth;
    }
    if (depth > 0 || (i < pattern.size() && pattern[i] != '/'))
        throw internalException(StringUtil::sprintf("syntax error in URI variable near: %s (full path: %s)",
            pattern.substr(start).c_str(), pattern.c_str()));
    return i;
}

void Router::warnSegmentDiffers(const std::string& segment, const std::string& existing, const std::string& pattern)
{
    Log::logf(Log::WARNING, 0, nullptr, 0, "Path segment '%s' differs from existing segment '%s' (%s)",
        segment.c_str(), existing.c_str(), pattern.c_str());
}

void Router::checkVariable(const std::string& key, const std::string& value, std::string& name)
{
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos)
        throw internalException(StringUtil::sprintf("URI variable defined without regex (%s)!", key.c_str()));
    name = key.substr(1, colon - 1);
    if (name.empty())
        throw internalException(StringUtil::sprintf("URI variable defined without name (%s)!", key.c_str()));
    // The key's last byte is its closing brace.
    const std::size_t regexLength = key.size() - 1 > colon + 1 ? key.size() - 1 - (colon + 1) : 0;
    if (regexLength == 0)
        throw internalException(StringUtil::sprintf("URI variable defined without regex (%s)!", key.c_str()));
    // "$" ends the value: "1\n" is no match for "^[0-9]+$".
    RegEx regex(key.substr(colon + 1, regexLength), RegEx::DOLLAR_ENDONLY);
    if (!regex.match(value))
        throw invalidInputException(StringUtil::sprintf("Invalid input: URI variable %s", name.c_str()));
}

std::string Router::decodeSegment(const std::string& text)
{
    // Percent escapes only: a "+" in a path is a plus (the space form
    // belongs to query strings). A NUL would cut the value short wherever it
    // reaches a C interface (a file name), so it is refused.
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) { return StringUtil::hexValue(static_cast<unsigned char>(c)); };
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (out.find('\0') != std::string::npos)
        throw invalidInputException("Invalid input: NUL in path");
    return out;
}
