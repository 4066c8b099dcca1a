#include "server/Rest/Reports.h"

#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Stats/Reports.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

// The session with the report right and, where a report needs one, its
// second right; 401 without either.
AuthSession* reportSession(HttpRequest& request, const Permissions::Pair* second)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_REPORTS);
    if (second && !session->hasPermission(*second))
        throw Http::exception(
            Http::UNAUTHORIZED, I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
    return session;
}

} // namespace

unsigned Reports::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/reports";
    router.get(base + "/overview", true, HttpRouter::Handler(&Reports::overview));
    router.get(base + "/top-accounts/{type:^(traffic|hits|mails)$}", true, HttpRouter::Handler(&Reports::topAccounts));
    return 2;
}

void Reports::overview(HttpRequest& request)
{
    AuthSession* session = reportSession(request, nullptr);
    DB::Connection conn = DbPool::getConnection();
    answerData(request, ::Reports::overview(conn, *session));
}

void Reports::topAccounts(HttpRequest& request)
{
    AuthSession* session = reportSession(request, &Rights::HOSTING_CONTRACT);
    DB::Connection conn = DbPool::getConnection();
    answerData(request, ::Reports::topAccounts(conn, *session, request.uriVar("type")));
}

} // namespace RestApi1
