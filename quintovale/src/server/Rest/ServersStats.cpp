// A managed server's processor and network statistics for charts: the
// series of the last hour, day or week from the round-robin archives, in
// about 100 points whatever the range.

#include "server/Objects/Servers/Server.h"
#include "server/Rest/RestApi1.h"
#include "server/Rest/Servers.h"
#include "server/Session/AuthSession.h"
#include "server/Stats/Rrd.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace RestApi1 {

namespace {

// The range the request asks for ("hour" unless it names one), ending now.
std::pair<Date, Date> requestedRange(HttpRequest& request)
{
    const std::string range = request.hasParam("range") ? request.getParam("range", "^(hour|day|week)$") : "hour";
    Date to;
    Date from = to;
    if (range == "hour")
        from.subtractHMS(1, 0, 0);
    else if (range == "day")
        from.subtractYMD(0, 0, 1);
    else
        from.subtractYMD(0, 0, 7);
    return {from, to};
}

} // namespace

unsigned Servers::addStatsRoutes(HttpRouter& router, const std::string& one)
{
    router.get(one + "/stats/cpu", true, HttpRouter::Handler(&Servers::statsCpu));
    // Linux names an interface in at most 15 characters; the table holds 64.
    router.get(one + "/stats/net/{interface:^[\\w.@:-]{1,64}$}", true, HttpRouter::Handler(&Servers::statsNet));
    return 2;
}

void Servers::statsCpu(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request server CPU stats (");
    const auto [from, to] = requestedRange(request);
    answerData(request, Rrd::Cpu().getData(conn, from, to, server->getId()));
}

void Servers::statsNet(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request server CPU stats (");
    const std::string& name = request.uriVar("interface");
    const auto [from, to] = requestedRange(request);
    uint64_t interfaceId = 0;
    {
        uint64_t serverId = server->getId();
        auto s = conn.prepare("SELECT IF_ID FROM INTERFACES WHERE IF_SERVERID=:1 AND IF_NAME=:2");
        s->bindUInt64(&serverId);
        s->bindString(name.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw Http::exception(Http::NOT_FOUND,
                std::string(I18n::gettext(session->getLanguage(), "Unknown interface")) + ": " + name.substr(0, 64));
        interfaceId = row->uint64("IF_ID");
    }
    answerData(request, Rrd::Net().getData(conn, from, to, interfaceId));
}

} // namespace RestApi1
