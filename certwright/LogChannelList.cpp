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
    std::string out = "[" + std::to_string(getpid()) + "] " + LogFormat::timestamp();
    if (file)
        out += "[" + std::string(file) + ":" + std::to_string(line) + "] ";
    const char* name = Log::levelName(level);
    out += "[" + std::string(name ? name : "") + "] " + text;
    lines.push_back(std::move(out));
}
