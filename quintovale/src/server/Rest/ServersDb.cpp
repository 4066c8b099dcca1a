// The database services below one managed server: their list, one service
// by its code, and the administrator's change of it. The connection settings go to the
// agent after the commit, so that an agent that is away leaves the change
// stored.

#include "server/Rest/Servers.h"

#include "server/Lists/DbServers.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

// The codes of database services: small letters only, so that a code in
// capitals selects no route.
const char* const kDbServiceCodePattern = "^[a-z0-9._-]{1,20}$";

} // namespace

unsigned Servers::addDbRoutes(HttpRouter& router, const std::string& one)
{
    const std::string service = one + "/db/{dbId:" + kDbServiceCodePattern + "}";
    router.get(one + "/db", true, HttpRouter::Handler(&Servers::listDbServers));
    router.get(service, true, HttpRouter::Handler(&Servers::getDbServer));
    router.patch(service, true, HttpRouter::JsonHandler(&Servers::editDbServer));
    return 3;
}

void Servers::listDbServers(HttpRequest& request)
{
    const std::map<std::string, std::string> vars{{"server", request.uriVar("id")}};
    GenericList::get<Lists::DbServers>(request, Rights::SERVER_SERVERS, vars);
}

void Servers::getDbServer(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = checkedServer(conn, request, *session, "Not permitted to request db server details (");
    const Objects::DbServer service(*server, conn, request.uriVar("dbId"), session->getLanguage());
    answerData(request, static_cast<nlohmann::json>(service));
}

void Servers::editDbServer(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    auto server = checkedServer(conn, request, *session, "Not permitted to edit Db server details (");
    Objects::DbServer service(*server, conn, request.uriVar("dbId"), session->getLanguage());
    service.edit(body);
    service.save(conn, *session);
    tx.commit();
    if (service.isManaged())
        service.connectDb();
    answerNoContent(request);
}

} // namespace RestApi1
