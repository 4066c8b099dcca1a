/*
 * Translates between the statistics row of a server and form fields. The constructors that read
 * data first set up the field rules, then load turns the numeric columns into program names. After
 * edit has taken over the JSON input, save stores the changes and queues the web server
 * configuration in one transaction. An id of 0 means that no row exists, and store chooses between
 * insert and update by it.
 */
#include "server/Objects/Web/WsStatsSettings.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/WebServer.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"

#include <algorithm>
#include <memory>

namespace Objects {

namespace {

const char* const kWsStatsSoftwarePattern = "^(AWStats|Webalizer)$";
const char* const kStatsPathPattern = "(?s)^[0-9a-z._-]{1,64}$";

} // namespace

void WsStatsSettings::declare()
{
    // Both program fields have no column name here, because their columns hold numbers that load
    // and store convert by hand. The path names its column WA_PATH and needs no such conversion.
    _rules = {
        {"enabledSoftware", TYPE_STRING, nullptr, FLAG_ARRAY | FLAG_NULLABLE, "Invalid input", &_enabledSoftware,
         static_cast<bool (WsStatsSettings::*)(const std::vector<std::string>&)>(&WsStatsSettings::enabledSoftware),
         FormCheck::regex(kWsStatsSoftwarePattern), {}},
        {"path", TYPE_STRING, "WA_PATH", 0, "Invalid input", &_path,
         static_cast<bool (WsStatsSettings::*)(const std::string&)>(&WsStatsSettings::path),
         FormCheck::regex(kStatsPathPattern), {}},
        {"defaultSoftware", TYPE_STRING, nullptr, FLAG_NULLABLE, "Invalid input", &_defaultSoftware,
         static_cast<bool (WsStatsSettings::*)(const std::string&)>(&WsStatsSettings::defaultSoftware),
         FormCheck::regex(kWsStatsSoftwarePattern), {}},
    };
}

WsStatsSettings::WsStatsSettings(DB::Connection& conn, const Server& server, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    // Set before the query, so that the object knows its server even when no row is found; store
    // needs it for the insert.
    serverId = server.getId();
    auto s = conn.prepare("SELECT * FROM WEBANALYTICS WHERE WA_SERVERID=:1");
    s->bindUInt64(&serverId);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        load(row);
}

WsStatsSettings::WsStatsSettings(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

void WsStatsSettings::load(DB::Row* row)
{
    setValues(row, "");
    id = row->uint64("WA_ID");
    serverId = row->uint64("WA_SERVERID");
    // Emptied first, so that a repeated load does not append the names twice. The column is a bit
    // mask: 1 gives Webalizer, 2 gives AWStats, 3 gives both in that order.
    _enabledSoftware.clear();
    const uint32_t software = row->uint32("WA_SOFTWARE");
    if (software & 1)
        _enabledSoftware.emplace_back("Webalizer");
    if (software & 2)
        _enabledSoftware.emplace_back("AWStats");
    // Here the numbers are a choice, not bits. Any value but 1 and 2 leaves the default as it was,
    // which is empty on a new object.
    switch (row->int32("WA_DEFAULT")) {
    case 1:
        _defaultSoftware = "Webalizer";
        break;
    case 2:
        _defaultSoftware = "AWStats";
        break;
    default:
        break;
    }
}

void WsStatsSettings::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

void WsStatsSettings::save(DB::Connection& conn)
{
    // The offer is tied to tx before the commit, so the row change and the sending belong to the
    // same transaction.
    DB::Transaction tx(conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    store(conn);
    offerWebConfig(tx, conn);
    tx.commit();
}

void WsStatsSettings::offerWebConfig(DB::Transaction& tx, DB::Connection& conn) const
{
    if (_defaultSoftware.empty())
        return;
    // The callback captures nothing and works on the server and connection passed to it, so it
    // does not depend on this object still being alive when it runs.
    AgentOutbox::offer(tx, conn, serverId, [](Server& server, DB::Connection& db) {
        for (const char* name : {"apache", "nginx"})
            WebServer::updateConfig(server, db, name);
    });
}

void WsStatsSettings::store(DB::Connection& conn)
{
    ExtraValues extra;
    const bool softwareChanged = isModified("enabledSoftware");
    const bool softwareNulled = softwareChanged && isNull("enabledSoftware");
    // The names become the bit mask again: Webalizer and AWStats together give 1 | 2 = 3, a null
    // list gives 0.
    if (softwareChanged) {
        unsigned int mask = 0;
        if (!softwareNulled)
            for (const std::string& s : _enabledSoftware)
                mask |= s == "Webalizer" ? 1u : s == "AWStats" ? 2u : 0u;
        extra["WA_SOFTWARE"] = mask;
    }
    if (isModified("defaultSoftware")) {
        const bool nulled = isNull("defaultSoftware");
        // The default is checked against the list as it will be stored, with null counting as
        // empty. With only Webalizer enabled, a new default of AWStats ends in an InputException
        // before any statement has run.
        const std::vector<std::string> enabled = softwareNulled ? std::vector<std::string>{} : _enabledSoftware;
        if (!nulled && std::find(enabled.begin(), enabled.end(), _defaultSoftware) == enabled.end()) {
            setError("defaultSoftware", std::vector<const char*>{}, tr("Selected software not enabled"));
            throw InputException(errors);
        }
        extra["WA_DEFAULT"] = nulled ? 0 : _defaultSoftware == "Webalizer" ? 1 : 2;
    }
    // Without programs the row goes, whatever else was changed. The id returns to 0, so that a
    // later save with programs inserts a new row instead of updating the deleted one.
    if (softwareChanged && (softwareNulled || _enabledSoftware.empty())) {
        auto st = conn.prepare("DELETE FROM WEBANALYTICS WHERE WA_ID=:1");
        st->bindUInt64(&id);
        st->execute();
        id = 0;
        return;
    }
    if (id != 0) {
        throwOnError();
        SqlFactory factory;
        updateEntry(factory, ENTRY_UPDATE);
        factory.set(extra);
        // Nothing changed means no column to set, and an UPDATE without columns would be invalid
        // SQL.
        if (factory.size() == 0)
            return;
        // The id's placeholder follows those of the set columns: with two columns set, it is :3.
        const std::string where = "WA_ID=:" + std::to_string(factory.size() + 1);
        auto st = factory.getUpdateStmt(conn, "WEBANALYTICS", where.c_str(), 0);
        st->bindUInt64(&id);
        st->execute();
        return;
    }
    extra["WA_SERVERID"] = static_cast<unsigned long>(serverId);
    id = addRecord(conn, "WEBANALYTICS", extra, true, false);
}

WsStatsSettings::operator nlohmann::json() const
{
    nlohmann::json j = nlohmann::json::object();
    // Without an enabled program only the list of available ones is returned; path and default are
    // left out.
    if (!_enabledSoftware.empty())
        j = toJson(*rules, {});
    j["availableSoftware"] = {"Webalizer", "AWStats"};
    return j;
}

WsStatsSettings::WsStatsSettings(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
