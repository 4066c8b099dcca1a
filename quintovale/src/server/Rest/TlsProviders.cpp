/*
 * Answers the one provider route: the handler checks the TLS read right before it takes a
 * connection, loads the provider list with the caller's session and turns each provider into one
 * element of a JSON array.
 */
#include "server/Rest/TlsProviders.h"

#include "server/Objects/Tls/TlsProvider.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

unsigned TlsProviders::addRoutes(HttpRouter& router)
{
    router.get(apiPrefix() + "/tls/providers", true, HttpRouter::Handler(&TlsProviders::getList));
    return 1;
}

void TlsProviders::getList(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_TLS);
    DB::Connection conn = DbPool::getConnection();
    // Starts as an array, so with no providers the answer carries [] and not null.
    nlohmann::json data = nlohmann::json::array();
    for (const auto& provider : Objects::TlsProvider::getList(conn, *session))
        data.push_back(static_cast<nlohmann::json>(provider));
    answerData(request, data);
}

} // namespace RestApi1
