#include "LogChannelList.h"

#include <unistd.h>

LogChannelList::LogChannelList(std::list<std::string>& lines, Log::level_t level,
                               const std::list<unsigned char>& categories)
    : LogChannel(DeferRegistration{}), lines(lines)
{
    Log::registerChannel(this, level, categories);
}

LogChannelList::~LogChannelList() = default;

void LogChannelList::log(Log::level_t level, const char* file, unsigned int line, const std::string& text)
{
    const char* name = Log::levelName(level);
    std::string out;
    out.reserve(64 + text.size());
    out.append(1, '[').append(std::to_string(getpid())).append("] ");
    out.append(LogFormat::timestamp());
    if (file) {
        out.append(1, '[').append(file).append(1, ':').append(std::to_string(line)).append("] ");
    }
    out.append(1, '[').append(name ? name : "").append("] ");
    out.append(text);
    lines.push_back(std::move(out));
}
