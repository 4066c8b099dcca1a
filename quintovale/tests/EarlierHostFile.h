#pragma once
// A web space's host file as the version before the identity lookahead
// wrote it, made from what this version writes: each host's lookahead
// (from its "RewriteEngine on" to the end of its folder's block) and the
// writer's stamp taken out. For the tests of the rewrite at the agent's
// start, through the agent's scripts and through the panel alike.

#include <string>

namespace webtest {

// The earlier file, or "" where `text` lacks a lookahead, the end of one
// or the stamp: a test must never stage a file it did not mean.
inline std::string earlierHostFile(std::string text)
{
    static const std::string lookahead = "    RewriteEngine on\n";
    static const std::string folderEnd = "    </Directory>\n";
    static const std::string stampLine = "# quintovale host writer ";
    if (text.find(lookahead) == std::string::npos)
        return "";
    for (size_t from; (from = text.find(lookahead)) != std::string::npos;) {
        const size_t to = text.find(folderEnd, from);
        if (to == std::string::npos)
            return "";
        text.erase(from, to + folderEnd.size() - from);
    }
    const size_t stamp = text.find(stampLine);
    const size_t stampEnd = stamp == std::string::npos ? stamp : text.find('\n', stamp);
    if (stampEnd == std::string::npos)
        return "";
    text.erase(stamp, stampEnd + 1 - stamp);
    return text;
}

} // namespace webtest
