#pragma once
// The program's only log channel: every line of the run goes into a list
// that becomes the result's "log".

#include "libtessel/Util/Log.h"

#include <list>
#include <string>

class LogChannelList : public LogChannel {
public:
    LogChannelList(std::list<std::string>& lines, Log::level_t level, const std::list<unsigned char>& categories);
    ~LogChannelList() override;
    void log(Log::level_t level, const char* file, unsigned int line, const std::string& text) override;

private:
    std::list<std::string>& lines;
};
