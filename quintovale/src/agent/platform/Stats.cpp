#include "agent/platform/Stats.h"

#include "agent/AgentContext.h"
#include "common/OS.h"
#include "common/Lua/os_facts.h"

#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include <sys/stat.h>

using nlohmann::json;

namespace Stats {

const char* const kSmtpStatsFile = "/var/lib/quintovale/smtp.stats";
const char* const kWebStatsFile = "/var/lib/quintovale/accesslog.stats";

namespace {

// Both files come from local statistics writers and are small; a file past
// this is read no further, so that a broken writer cannot stall the loop.
constexpr size_t kMaxStatsLines = 200000;

// Pieces of a line split at spaces, each trimmed, empty ones dropped.
std::vector<std::string> statsPieces(const std::string& line)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos)
            end = line.size();
        std::string piece = line.substr(pos, end - pos);
        const char* ws = " \t\r\n\v\f";
        size_t a = piece.find_first_not_of(ws);
        if (a != std::string::npos) {
            size_t b = piece.find_last_not_of(ws);
            out.push_back(piece.substr(a, b - a + 1));
        }
        pos = end + 1;
    }
    return out;
}

// An unsigned decimal of up to 64 bits, digits only.
bool statsNumber(const std::string& text, uint64_t& value)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10)
            return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// A line of a statistics file as it may go into a log text: cut.
std::string statsShown(const std::string& line)
{
    if (line.size() <= 200)
        return line;
    // Reserved first: GCC 12 takes a string built by substr and + for one
    // in its short buffer and warns of bounds that are not there.
    std::string cut;
    cut.reserve(203);
    cut.append(line, 0, 200).append("...");
    return cut;
}

void sendReport(const char* command, const json& data)
{
    // Reports are not queued: a report that cannot go now is stale by the
    // time the panel is back, and the next one carries newer figures.
    QvcpPacket packet(command, data);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Drop);
}

time_t g_smtpSent = 0;
time_t g_webTaken = 0;

} // namespace

SmtpCheck checkSmtp(const std::string& path, time_t now, time_t& lastSent)
{
    SmtpCheck result;
    std::ifstream in(path);
    if (!in)
        return result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Can't get file stats for '%s': %s", path.c_str(), std::strerror(errno));
        return result;
    }
    const long age = static_cast<long>(now - st.st_mtime);
    if (age > 1200) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "SMTP stats file '%s' too old (%li seconds) - ignoring.", path.c_str(),
            age);
        return result;
    }
    if (st.st_mtime == lastSent) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "SMTP stats file '%s' hasn't changed - checking again in 5 minutes.",
            path.c_str());
        result.next = 300;
        return result;
    }
    lastSent = st.st_mtime;
    const long next = static_cast<long>(st.st_mtime + 915 - now);
    result.next = next < 0 ? 300 : next;

    json records = json::array();
    std::string line;
    for (size_t n = 0; n < kMaxStatsLines && std::getline(in, line); ++n) {
        if (line.empty() || line[0] == '#')
            continue;
        auto pieces = statsPieces(line);
        if (pieces.size() != 7)
            continue;
        uint64_t figures[4];
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i)
            ok = statsNumber(pieces[1 + i], figures[i]);
        // Not a record of the writer's: skipped like a line of another form.
        if (!ok)
            continue;
        records.push_back({{"addr", pieces[0]}, {"m_in", figures[0]}, {"b_in", figures[1]}, {"m_out", figures[2]},
            {"b_out", figures[3]}});
    }
    result.data = json{{"ts", static_cast<int64_t>(st.st_mtime)}, {"data", std::move(records)}};
    return result;
}

std::optional<json> checkWeb(const std::string& path, time_t now, time_t& lastTaken)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    if (now - st.st_mtime > 390) {
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Web statistics file %s too old - ignoring...", path.c_str());
        return std::nullopt;
    }
    if (st.st_mtime - lastTaken < 300)
        return std::nullopt;
    lastTaken = st.st_mtime;
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        return std::nullopt;
    if (line != "v1") {
        Log::logf(Log::WARNING, 0, nullptr, 0, "%s: unknown/invalid file format", path.c_str());
        return std::nullopt;
    }
    json domains = json::array();
    for (size_t n = 0; n < kMaxStatsLines && std::getline(in, line); ++n) {
        auto pieces = statsPieces(line);
        if (pieces.size() != 4) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "%s: invalid format: '%s'", path.c_str(), statsShown(line).c_str());
            continue;
        }
        if (pieces[0] == "__SUMMARY__" || pieces[0] == "default")
            continue;
        uint64_t out = 0, inBytes = 0, hits = 0;
        if (!statsNumber(pieces[1], out) || !statsNumber(pieces[2], inBytes) || !statsNumber(pieces[3], hits)) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "%s: invalid format: '%s'", path.c_str(), statsShown(line).c_str());
            continue;
        }
        domains.push_back({{"domain", pieces[0]}, {"out", out}, {"in", inBytes}, {"hits", hits}});
    }
    return domains;
}

void os()
{
    sendReport("STATS", OS::getOsStats());
}

void web()
{
    if (auto data = checkWeb(kWebStatsFile, ::time(nullptr), g_webTaken))
        sendReport("APACHESTATS", *data);
}

json diskReport()
{
    json disks = json::array();
    os_handle* handle = os_init();
    if (!handle)
        return disks;
    // A list that cannot be had whole (a mount whose statistics fail) is
    // no list: the array stays empty.
    if (os_fs* list = os_fs_get(handle)) {
        for (os_fs* fs = list; fs; fs = fs->next)
            disks.push_back({{"path", fs->mountpoint}, {"total", fs->total}, {"free", fs->avail}});
        os_fs_free(list);
    }
    os_free(handle);
    return disks;
}

void disk()
{
    sendReport("DISKSTATS", diskReport());
}

void smtp(EventWatcherTimer& timer)
{
    timer.set(900);
    SmtpCheck check = checkSmtp(kSmtpStatsFile, ::time(nullptr), g_smtpSent);
    timer.set(static_cast<double>(check.next));
    if (check.data)
        sendReport("SMTPSTATS", *check.data);
}

} // namespace Stats
