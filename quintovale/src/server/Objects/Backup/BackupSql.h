#pragma once
// Small helpers the backup and restore sources share: statements as owned
// pointers, nullable columns, and the bounds of what a peer's text may
// occupy in a row.

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace Objects::BackupSql {

using Stmt = std::unique_ptr<DB::Statement>;

inline std::string text(DB::Row* row, const char* column)
{
    return row->isNull(column) ? std::string() : std::string(row->string(column));
}

inline uint64_t number(DB::Row* row, const char* column)
{
    return row->isNull(column) ? 0 : row->uint64(column);
}

// The server whose daemon carries out the job of a row: its contract's
// server of the job's kind (BJ_TYPE 1 web, 2 mail, 3 database).
inline uint64_t jobServer(DB::Row* row)
{
    switch (row->uint32("BJ_TYPE")) {
    case 1: return number(row, "HC_SERVERID");
    case 2: return number(row, "HC_MAILSERVERID");
    default: return number(row, "HC_DBSERVERID");
    }
}

inline Date date(DB::Row* row, const char* column)
{
    return row->isNull(column) ? Date(static_cast<time_t*>(nullptr)) : Date(row->datetime(column));
}

// A text cut to the characters a VARCHAR(width) column holds, never in the
// middle of a UTF-8 sequence: MariaDB refuses (or cuts) a longer value, and
// a cut sequence would be invalid text in the row.
inline std::string fitColumn(const std::string& text, std::size_t width)
{
    std::size_t chars = 0, i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (i + len > text.size())
            len = text.size() - i;
        if (chars == width)
            break;
        i += len;
        ++chars;
    }
    return text.substr(0, i);
}

// A JSON number that is a whole number of at least 0 (a parsed document
// holds those as unsigned, one built in code may hold them as signed).
inline bool isCount(const nlohmann::json& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// The one user every maildir of a mail server belongs to, as the agent's
// scripts make it: a mailbox is read and written back as it, since only it
// may enter a maildir.
constexpr const char* kMailUser = "vmail";

// BJ_MESSAGE and RJ_MESSAGE are VARCHAR(200).
constexpr std::size_t kMessageWidth = 200;
// BJ_ARCHIVENAME is VARCHAR(255).
constexpr std::size_t kNameWidth = 255;

// Whether a daemon's report says its job runs (a malformed one that does is
// refused; any other malformed one is the job's end).
inline bool saysRunning(const nlohmann::json& report)
{
    return report.is_object() && report.contains("running") && report["running"].is_boolean() &&
           report["running"].get<bool>();
}

// The message a job gets for a malformed final report: what was wrong, in
// the texts of our own checks and of the JSON library (less its code in
// brackets), never the report's contents.
inline std::string malformedReport(const std::exception& e)
{
    std::string why = e.what();
    if (!why.empty() && why[0] == '[' && why.find("] ") != std::string::npos)
        why.erase(0, why.find("] ") + 2);
    return fitColumn("Malformed report from the backup service: " + why, kMessageWidth);
}

} // namespace Objects::BackupSql
