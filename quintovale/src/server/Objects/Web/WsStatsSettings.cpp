#include "server/Objects/Web/WsStatsSettings.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"

#include <memory>

namespace Objects {

WsStatsSettings::WsStatsSettings(DB::Connection& conn, const Server& server, const std::string& language)
    : _serverId(server.getId()), _language(language)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT * FROM WEBANALYTICS WHERE WA_SERVERID=:1"));
    s->bindUInt64(&_serverId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return;
    if (const char* path = row->string("WA_PATH"))
        _path = path;
    _id = row->uint64("WA_ID");
    const uint32_t software = row->uint32("WA_SOFTWARE");
    if (software & 1)
        _enabledSoftware.emplace_back("Webalizer");
    if (software & 2)
        _enabledSoftware.emplace_back("AWStats");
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

} // namespace Objects
