/*
 * Writes agents' status reports into role tables that share a column naming scheme, and sends
 * certificates the other way, to the agents. Statements are assembled from a table name and a
 * column prefix, with the values bound in placeholder order. Agent text in an answer passes
 * through statusMessage so that it fits the columns. handleConfigureStatus finishes parsing an
 * answer before it prepares its update, and sendTlsUpdate finishes reading its rows before it
 * sends.
 */
#include "server/Objects/ServiceRoles.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsCert.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <memory>
#include <optional>
#include <vector>

// Updates the one row with this id; an id without a row matches nothing. The message is bound
// uncut, so a text that may be longer than the column goes through statusMessage first.
void ServiceRoles::updateStatus(DB::Connection& connection, const char* table, const char* prefix, int status,
    const std::string& message, uint64_t id)
{
    const Date now;
    const std::string p = prefix;
    const std::string sql = std::string("UPDATE ") + table + " SET " + p + "_STATUS=:1, " + p + "_STATUSMSG=:2, " + p
        + "_STATUSTS=:3 WHERE " + p + "_ID=:4";
    auto stmt = connection.prepare(sql.c_str());
    const int32_t code = status;
    const DB_TIME when = now.toDbTime();
    stmt->bindInt32(&code);
    stmt->bindString(message.c_str());
    stmt->bindDateTime(&when);
    stmt->bindUInt64(&id);
    stmt->execute();
}

std::string ServiceRoles::statusMessage(const std::string& text)
{
    // The status columns hold 255 bytes; an agent's text is cut there, at a
    // character boundary, and keeps no control characters.
    constexpr size_t kLimit = 255;
    std::string out = text.substr(0, kLimit);
    if (text.size() > kLimit) {
        // A character whose bytes were cut goes whole.
        size_t lead = out.size();
        // Walks back over continuation bytes (10xxxxxx) to the byte that starts the last
        // character. If the cut left two bytes of a three-byte character, at 253 and 254, lead
        // stops at 254, the expected end is 253 + 3 = 256, and 256 > 255 shortens the text to 253
        // bytes.
        while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            const unsigned char b = static_cast<unsigned char>(out[lead - 1]);
            const size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            if (lead - 1 + length > out.size())
                out.resize(lead - 1);
        }
    }
    // Replaces byte for byte, so the length stays within the limit. The cast matters where char is
    // signed: bytes from 0x80 up would be negative, compare below 0x20 and turn into spaces.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

std::string ServiceRoles::refusalText(const nlohmann::json& answer, const char* otherwise)
{
    // An answer that is no object gets the end iterator, so it falls to the default text just as a
    // missing, non-string or empty msg does.
    auto it = answer.is_object() ? answer.find("msg") : answer.end();
    const bool given = it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    return statusMessage(given ? it->get<std::string>() : std::string(otherwise));
}

void ServiceRoles::handleConfigureStatus(const char* table, const char* prefix, int okStatus, int errorStatus,
    QvcpRequest& request, nlohmann::json& answer)
{
    DB::Connection connection = DbPool::getConnection();
    const Date now;
    // The server is taken from the request, not from the answer's fields, and its id limits the
    // update in either form of the WHERE clause.
    const uint64_t serverId = Objects::Server::get(request)->getId();

    // Every read before anything is written: a malformed answer changes nothing.
    const std::string message =
        answer.contains("msg") ? statusMessage(answer["msg"].get<std::string>()) : std::string();
    // A status that is missing or not a boolean throws here, before the statement is prepared.
    const int32_t code = answer["status"].get<bool>() ? okStatus : errorStatus;
    // A revision is what a save numbered, never negative and within the
    // narrowest revision column (32 bits unsigned); anything else counts as
    // not reported rather than as a wrapped number.
    std::optional<uint32_t> revision;
    if (answer.contains("revision")) {
        const auto& r = answer["revision"];
        if (r.is_boolean())
            revision = r.get<bool>() ? 1 : 0;
        else if (r.is_number_integer()) {
            // Tests the number in its own signedness, since a negative read as unsigned would wrap
            // to a large value. 4294967295 still fits; 4294967296 and -1 leave revision empty, as
            // does a fraction, which enters no branch.
            const bool fits = r.is_number_unsigned() ? r.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                                                     : r.get<int64_t>() >= 0 &&
                                                           r.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
            if (fits)
                revision = static_cast<uint32_t>(r.get<uint64_t>());
        } else if (!r.is_number()) {
            r.get<uint64_t>(); // the type error of any other malformed field
        }
    }
    std::optional<std::string> service;
    if (answer.contains("server"))
        service = answer["server"].get<std::string>();

    const std::string p = prefix;
    std::string sql = std::string("UPDATE ") + table + " SET " + p + "_STATUS=:1, " + p + "_STATUSMSG=:2, " + p + "_STATUSTS=:3";
    // Placeholders are numbered as the optional parts are added: with a revision and a service
    // they run :4 revision, :5 server id, :6 service; with neither, the server id is :4. The binds
    // below test the same optionals in the same order and have to change together with this text.
    int next = 4;
    if (revision)
        sql += ", " + p + "_CLIENTVERSION=:" + std::to_string(next++);
    sql += " WHERE " + p + "_SERVERID=:" + std::to_string(next++);
    if (service)
        sql += " AND " + p + "_NAME=:" + std::to_string(next++);

    auto stmt = connection.prepare(sql.c_str());
    const DB_TIME when = now.toDbTime();
    stmt->bindInt32(&code);
    stmt->bindString(message.c_str());
    stmt->bindDateTime(&when);
    if (revision)
        stmt->bindUInt32(&*revision);
    stmt->bindUInt64(&serverId);
    if (service)
        stmt->bindString(service->c_str());
    stmt->execute();
}

void ServiceRoles::sendTlsUpdate(DB::Connection& db, const char* query, const char* serverColumn,
    const char* nameColumn, const Objects::TlsCert& certificate, const char* command, const char* role)
{
    struct Target {
        uint64_t serverId;
        std::string name;
    };
    // The rows are read whole first: sending takes no statement along.
    std::vector<Target> targets;
    {
        auto st = db.prepare(query);
        const uint64_t certificateId = certificate.getId();
        st->bindUInt64(&certificateId);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const char* name = row->isNull(nameColumn) ? nullptr : row->string(nameColumn);
            targets.push_back({row->uint64(serverColumn), name ? name : ""});
        }
    }
    // The certificate alone: an agent runs one service of each kind, the
    // one whose files it replaces.
    nlohmann::json body = {{"ssl_key", certificate.getKey()}, {"ssl_crt", certificate.getCert()}};
    // ssl_ca is left out when the certificate has no chain.
    const std::vector<std::string> chain = certificate.getChain();
    if (!chain.empty())
        body["ssl_ca"] = StringUtil::join(chain.begin(), chain.end(), "\n");
    for (const Target& t : targets) {
        // The lookup stands outside the try, which is what lets an unknown server end the loop;
        // targets before it have already been handled.
        Objects::Server::Ptr server = Objects::Server::get(db, static_cast<unsigned long>(t.serverId), "en");
        try {
            Objects::AgentOutbox::send(*server, QvcpPacket(command, body, 1));
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Can't update TLS certificate on %s server: %s", role, e.what());
        }
    }
}
