#include "server/Objects/Panel/Panel.h"

#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace Objects {

namespace {

// The stored value as an unsigned 32-bit number, as the writers store it;
// text that is no number reads as 0.
uint32_t panelStoredNumber(const char* value)
{
    return static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
}

bool panelSettingRow(DB::Connection& conn, const char* key, std::string* value)
{
    auto s = conn.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
    s->bindString(key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return false;
    if (value)
        *value = row->isNull("QV_VALUE") ? std::string() : std::string(row->string("QV_VALUE"));
    return true;
}

void deletePanelSetting(DB::Connection& conn, const char* key)
{
    auto s = conn.prepare("DELETE FROM QUINTOVALE WHERE QV_KEY=:1");
    s->bindString(key);
    s->execute();
}

// A consent row: inserted with the time it is given, deleted when revoked;
// a consent given again keeps its first time.
void savePanelConsent(DB::Connection& conn, const char* key, bool given, const char* what)
{
    const bool exists = panelSettingRow(conn, key, nullptr);
    if (exists && !given) {
        deletePanelSetting(conn, key);
        Log::logf(Log::INFO, 0, nullptr, 0, "Revoked permission to send %s", what);
    } else if (!exists && given) {
        auto s = conn.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES (:1, :2)");
        const DB_TIME now = Date().toDbTime();
        s->bindString(key);
        s->bindDateTime(&now);
        s->execute();
        Log::logf(Log::INFO, 0, nullptr, 0, "Received permission to send %s", what);
    }
}

} // namespace

void Panel::buildRules()
{
    _rules = {
        {"maintenance", TYPE_BOOL, nullptr, 0, "Invalid input", &_maintenance, &Panel::maintenance,
         FormCheck::none(), {}},
        {"sendCrashInfo", TYPE_BOOL, nullptr, 0, "Invalid input", &_sendCrashInfo, &Panel::sendCrashInfo,
         FormCheck::none(), {}},
        {"sendServerInfo", TYPE_BOOL, nullptr, 0, "Invalid input", &_sendServerInfo, &Panel::sendServerInfo,
         FormCheck::none(), {}},
    };
}

Panel::Panel(DB::Connection& conn, const std::string& lang) : Object(_rules, lang)
{
    buildRules();
    // "_" of the pattern matches any character; the keys are compared
    // exactly below.
    auto s = conn.prepare("SELECT QV_KEY, QV_VALUE FROM QUINTOVALE WHERE QV_KEY LIKE 'avail_version_%' "
                          "OR QV_KEY IN ('maintenance', 'report_server_info', 'report_crash_info', 'report_id')");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("QV_KEY") || row->isNull("QV_VALUE"))
            continue;
        const std::string key = row->string("QV_KEY");
        const char* value = row->string("QV_VALUE");
        if (key == "avail_version_checked") {
            _versionChecked = Date(static_cast<time_t>(panelStoredNumber(value)));
        } else if (key == "avail_version_str") {
            _versionAvailable = value;
        } else if (key == "maintenance") {
            _maintenance = panelStoredNumber(value) == 1;
        } else if (key == "report_crash_info") {
            _sendCrashInfo = true;
        } else if (key == "report_server_info") {
            _sendServerInfo = true;
        } else if (key == "report_id") {
            _reportId = value;
        }
    }
}

Panel::Panel(const nlohmann::json& input, const std::string& lang) : Object(_rules, lang)
{
    buildRules();
    fromJson(input, JSON_PARTIAL | JSON_MARK_ALL, false);
}

bool Panel::maintenance(bool v)
{
    return set("maintenance", {}, _maintenance, v);
}

bool Panel::sendCrashInfo(bool v)
{
    return set("sendCrashInfo", {}, _sendCrashInfo, v);
}

bool Panel::sendServerInfo(bool v)
{
    return set("sendServerInfo", {}, _sendServerInfo, v);
}

Panel::operator nlohmann::json() const
{
    nlohmann::json out = toJson(_rules, {});
    if (!_reportId.empty())
        out["reportId"] = _reportId;
    if (!_versionAvailable.empty())
        out["versionAvailable"] = _versionAvailable;
    if (!_versionChecked.empty())
        out["versionChecked"] = _versionChecked.toIso8601();
    return out;
}

void Panel::save(DB::Connection& conn)
{
    if (isModified("maintenance")) {
        std::string stored;
        const uint32_t flag = _maintenance ? 1 : 0;
        const char* text = _maintenance ? "Enabling maintenance mode" : "Disabling maintenance mode";
        if (panelSettingRow(conn, "maintenance", &stored)) {
            // A value other than 0 or 1 reads as off, and is written as
            // what the flag says either way.
            if (panelStoredNumber(stored.c_str()) != flag) {
                auto s = conn.prepare("UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY='maintenance'");
                s->bindUInt32(&flag);
                s->execute();
                Log::log(Log::INFO, 0, nullptr, 0, text);
            }
        } else if (_maintenance) {
            auto s = conn.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES ('maintenance', :1)");
            s->bindUInt32(&flag);
            s->execute();
            Log::log(Log::INFO, 0, nullptr, 0, text);
        }
    }
    if (isModified("sendCrashInfo"))
        savePanelConsent(conn, "report_crash_info", _sendCrashInfo, "crash infos");
    if (isModified("sendServerInfo"))
        savePanelConsent(conn, "report_server_info", _sendServerInfo, "server infos");
    // Without any consent there is nobody to report for.
    if (!_sendCrashInfo && !_sendServerInfo)
        deletePanelSetting(conn, "report_id");
    msgBus.send(MessageBusTypes::PanelSettingsChanged, UUID(), nullptr);
    informClients(conn, 0);
}

void Panel::informClients(DB::Connection& conn, unsigned long serverId)
{
    // The agents get what is stored, not what a caller's object holds.
    const Panel stored(conn, "en");
    if (serverId == 0) {
        for (const Server::Ptr& server : Server::getList(true))
            stored.sendSettings(*server);
        return;
    }
    Server::Ptr server = Server::get(conn, serverId, "en");
    stored.sendSettings(*server);
}

void Panel::sendSettings(Server& server) const
{
    QvcpPacket packet("QV.panel.settings", nlohmann::json{{"crashReportEnabled", _sendCrashInfo}});
    AgentOutbox::send(server, packet);
}

Panel::Panel(DescribeRules) : Object(_rules, "en")
{
    buildRules();
}

} // namespace Objects
