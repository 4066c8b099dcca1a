// The plain receiver of a transfer, in a unit of its own: a program that
// reads answers without libcurl (one parsing them itself into an HttpResult)
// links it without pulling libcurl in.

#include "libtessel/Socket/Http/cURLpp.h"

#include "libtessel/Util/StringUtil.h"

#include <string>

cURLresult::~cURLresult() = default;

size_t cURLresult::readHeaderLine(char* data, size_t size, size_t count)
{
    const size_t n = size * count;
    std::string line(data, n);
    StringUtil::trimr(line, "\r\n");
    if (!line.empty())
        _headers.push_back(std::move(line));
    return n;
}

size_t cURLresult::readBody(char* data, size_t size, size_t count)
{
    const size_t n = size * count;
    _body.append(data, n);
    return n;
}

