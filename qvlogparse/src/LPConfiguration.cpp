#include "LPConfiguration.h"
#include "LpLog.h"

#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <stdexcept>

namespace {

const std::string kSpace = " \t\n\v\f\r";

bool startsWith(const std::string& line, const char* keyword, std::string& value)
{
    size_t n = std::strlen(keyword);
    if (line.compare(0, n, keyword) != 0)
        return false;
    value = StringUtil::ctrim(line.substr(n), kSpace);
    return true;
}

int captureType(char c)
{
    switch (c) {
    case '-': return LPConfiguration::CAP_SKIP;
    case 'I': return LPConfiguration::CAP_SESSION;
    case 'f':
    case 'F': return LPConfiguration::CAP_FROM;
    case 't':
    case 'T': return LPConfiguration::CAP_TO;
    case 'S': return LPConfiguration::CAP_SIZE;
    case 'E': return LPConfiguration::CAP_INBOUND;
    case 'O': return LPConfiguration::CAP_OUTBOUND;
    case 'X': return LPConfiguration::CAP_EXCLUDE;
    case 'R': return LPConfiguration::CAP_R;
    case 'U': return LPConfiguration::CAP_U;
    default: return 0;
    }
}

// A directory opens like a file and reads as nothing, which would start a
// daemon with no sources: it is refused like a missing file.
std::string readConfig(const std::string& path)
{
    auto fail = [&](int err) {
        return std::runtime_error("Failed to open configuration file (" + path + "): " + lp::errnoText(err));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw fail(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        throw fail(err);
    }
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            throw std::runtime_error("Failed to read configuration file (" + path + "): " + lp::errnoText(err));
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

} // namespace

LPConfiguration::LPConfiguration(const std::string& path)
{
    std::string content = readConfig(path);
    std::istringstream in(content);
    std::string raw;
    size_t lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        std::string line = StringUtil::ctrim(raw, kSpace);
        if (line.empty() || line[0] == '#')
            continue;
        std::string value;
        if (startsWith(line, "!STATUS-FILE:", value)) {
            statusFile = value;
            continue;
        }
        if (startsWith(line, "!PID-FILE:", value)) {
            pidFile = value;
            continue;
        }
        if (line[0] == '/') {
            Logfile lf;
            lf.type = Logfile::FILE;
            lf.name = line;
            logfiles.push_back(std::move(lf));
            continue;
        }
        if (startsWith(line, "journald:", value)) {
            Logfile lf;
            lf.type = Logfile::JOURNAL;
            lf.name = value;
            logfiles.push_back(std::move(lf));
            continue;
        }

        int ruleType = -1;
        const char* keyword = nullptr;
        if (line.compare(0, 4, "NEW:") == 0) {
            ruleType = Logfile::Action::NEW;
            keyword = "NEW:";
        } else if (line.compare(0, 7, "UPDATE:") == 0) {
            ruleType = Logfile::Action::UPDATE;
            keyword = "UPDATE:";
        } else if (line.compare(0, 5, "DONE:") == 0) {
            ruleType = Logfile::Action::DONE;
            keyword = "DONE:";
        }
        const bool isOutput = line.compare(0, 12, "OUTPUT-FILE:") == 0;
        if (ruleType < 0 && !isOutput) {
            // Unknown lines do not stop the daemon, but a typo in a keyword
            // would otherwise silently lose a rule.
            LP_LOG(WARNING, "Ignoring line %zu of configuration file %s: unknown directive", lineNo, path.c_str());
            continue;
        }
        if (logfiles.empty())
            throw std::runtime_error("Found Watcher Action without open Watcher in line " + std::to_string(lineNo));
        Logfile& block = logfiles.back();
        if (isOutput) {
            startsWith(line, "OUTPUT-FILE:", value);
            block.outputFile = value;
            continue;
        }

        Logfile::Action action;
        action.type = ruleType;
        size_t pos = std::strlen(keyword);
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
            ++pos;
        size_t mapStart = pos;
        while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos])))
            ++pos;
        std::string map = line.substr(mapStart, pos - mapStart);
        if (map.empty())
            throw std::runtime_error(StringUtil::sprintf(
                "Error in line %zu of configuration file %s: rule without capture map and expression", lineNo,
                path.c_str()));
        if (map.size() > static_cast<size_t>(kMaxCaptures))
            throw std::runtime_error(StringUtil::sprintf(
                "Error in line %zu: to many matches (only upt to %i allowed)", lineNo, kMaxCaptures));
        for (size_t k = 0; k < map.size(); ++k) {
            int t = captureType(map[k]);
            if (t == 0)
                throw std::runtime_error(StringUtil::sprintf(
                    "Error in line %zu of configuration file %s: unknown capture type '%s'", lineNo, path.c_str(),
                    StringUtil::hexEscapeNonPrintable(std::string(1, map[k])).c_str()));
            action.captures[k] = t;
        }
        action.pattern = StringUtil::ctrim(line.substr(pos), kSpace);
        if (action.pattern.empty())
            throw std::runtime_error(StringUtil::sprintf(
                "Error in line %zu of configuration file %s: rule without expression", lineNo, path.c_str()));
        // Matched against every line of the log: worth its machine code.
        action.regexFlags = RegEx::JIT;
        action.regex = std::make_shared<RegEx>(action.pattern, action.regexFlags);
        block.actions.push_back(std::move(action));
    }
}
