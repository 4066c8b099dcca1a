/*
 * Turns the raw header lines of an HTTP answer into a version, a status, a reason text and a
 * header map, and parses the Link header on demand. readHeaderLine takes one line per call, in the
 * order received, and gives it to the status line parser or, through splitHeaderLine, to
 * addHeader. The order matters because addHeader remembers the last name, so that a folded line
 * can be joined to it. findLinkByParam fills the links from the collected headers, so it belongs
 * after the last header line.
 */
#include "libtessel/Socket/Http/HttpResult.h"

#include "libtessel/Util/StringUtil.h"

#include <cstring>
#include <strings.h>
#include <stdexcept>
#include <vector>

namespace {

const std::string kBlanks = " \t\n\f\r\v";

} // namespace

HttpResult::~HttpResult() = default;

// Splits at the first colon, so "Host: a:80" gives "Host" and "a:80". Returns false for a line
// without a colon, which includes the blank line that ends a header block.
bool HttpResult::splitHeaderLine(const char* line, size_t length, std::string& name, std::string& value)
{
    name.clear();
    value.clear();
    if (length == 0)
        return false;
    // A leading blank marks a folded line: the name stays empty, which tells addHeader to extend
    // the header before it.
    if (line[0] == ' ' || line[0] == '\t') {
        value.assign(line, length);
        StringUtil::trim(value, kBlanks);
        return true;
    }
    const void* colon = memchr(line, ':', length);
    if (!colon)
        return false;
    const size_t pos = static_cast<size_t>(static_cast<const char*>(colon) - line);
    name.assign(line, pos);
    StringUtil::trim(name, kBlanks);
    value.assign(line + pos + 1, length - pos - 1);
    StringUtil::trim(value, kBlanks);
    return true;
}

bool HttpResult::parseFirstResponseLine(const char* line, size_t length, Http::Version& version, int& status,
                                        std::string& reason)
{
    const std::string text(line, length);
    const size_t sp1 = text.find(' ');
    if (sp1 == std::string::npos)
        return false;
    std::string proto = text.substr(0, sp1);
    StringUtil::toLower(proto);
    if (proto == "http/0.9")
        version = Http::HTTP_09;
    else if (proto == "http/1.0")
        version = Http::HTTP_10;
    else if (proto == "http/1.1")
        version = Http::HTTP_11;
    else if (proto == "http/2")
        version = Http::HTTP_2;
    else
        return false;
    // The space after the status is required even when no reason follows it: "HTTP/2 200 " gives
    // 200 and an empty reason.
    const size_t sp2 = text.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return false;
    status = std::stoi(text.substr(sp1 + 1, sp2 - sp1 - 1));
    reason = text.substr(sp2 + 1);
    StringUtil::trim(reason, kBlanks);
    return true;
}

bool HttpResult::isStatusLine(const char* line, size_t length)
{
    return length >= 5 && strncasecmp(line, "http/", 5) == 0;
}

size_t HttpResult::readHeaderLine(char* data, size_t size, size_t count)
{
    const size_t n = size * count;
    std::string name, value;
    if (isStatusLine(data, n)) {
        // Interim answers and followed redirects are overwritten by the
        // final status line; their headers stay.
        if (!parseFirstResponseLine(data, n, version, status, statusTxt))
            throw std::runtime_error("Failed to parse http header line!");
    } else if (splitHeaderLine(data, n, name, value)) {
        // Lower case lets repeats spelled differently meet under one key, and fits lookups such as
        // getHeader("link").
        StringUtil::toLower(name);
        addHeader(name, value);
    } else if (!(n <= 1 || data[0] == '\r' || data[1] == '\n')) {
        throw std::runtime_error("Failed to parse http header line!");
    }
    return n;
}

void HttpResult::addHeader(const std::string& name, const std::string& value)
{
    if (name.empty()) {
        if (lastHeaderName.empty())
            throw std::runtime_error("continuation line found without previos header name set!");
        httpHeaders[lastHeaderName] += " " + value;
        return;
    }
    // A repeated header is joined to the earlier value with a comma: "a" and then "b" are kept as
    // "a,b".
    auto it = httpHeaders.find(name);
    if (it == httpHeaders.end())
        httpHeaders.emplace(name, value);
    else
        it->second += "," + value;
    lastHeaderName = name;
}

// A missing header yields the shared empty string, so callers cannot tell it from one sent with an
// empty value.
const std::string& HttpResult::getHeader(const std::string& name) const
{
    auto it = httpHeaders.find(name);
    return it == httpHeaders.end() ? StringUtil::emptyString : it->second;
}

// An entry such as <p2>;rel="next" becomes the target p2 with rel set to next. Entries without a
// bracketed target and parameters without a value are skipped, and a repeated target replaces the
// earlier one.
HttpResult::links_t HttpResult::parseLinks(const std::string& header)
{
    links_t result;
    for (const std::string& entry : StringUtil::split<std::vector<std::string>>(header, ",", true, false)) {
        const size_t lt = entry.find('<');
        if (lt == std::string::npos)
            continue;
        const size_t gt = entry.find('>', lt + 1);
        if (gt == std::string::npos)
            continue;
        std::string target = entry.substr(lt + 1, gt - lt - 1);
        linkParams_t params;
        const size_t semi = entry.find(';', gt + 1);
        if (semi != std::string::npos) {
            for (const std::string& piece :
                 StringUtil::split<std::vector<std::string>>(entry.substr(semi + 1), ";", true, false)) {
                auto parts = StringUtil::split<std::vector<std::string>>(piece, "=", true, false);
                if (parts.size() < 2)
                    continue;
                StringUtil::trim(parts[1], "\"'");
                params[parts[0]] = parts[1];
            }
        }
        result[target] = std::move(params);
    }
    return result;
}

// The result refers to a key inside links or to the shared empty string, so it must not outlive a
// change of links.
const std::string& HttpResult::findLinkByParam(const std::string& param, const std::string& value)
{
    if (links.empty()) {
        const std::string& header = getHeader("link");
        if (!header.empty())
            links = parseLinks(header);
    }
    for (const auto& [target, params] : links) {
        auto it = params.find(param);
        if (it != params.end() && it->second == value)
            return target;
    }
    return StringUtil::emptyString;
}
