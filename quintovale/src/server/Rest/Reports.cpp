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

void answerReport(HttpRequest& request, const Permissions::Pair* second,
    nlohmann::json (*report)(DB::Connection&, const UserInfo&))
{
    AuthSession* session = reportSession(request, second);
    DB::Connection conn = DbPool::getConnection();
    answerData(request, report(conn, *session));
}

} // namespace

unsigned Reports::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/reports";
    router.get(base + "/overview", true, HttpRouter::Handler(&Reports::overview));
    router.get(base + "/all-customers", true, HttpRouter::Handler(&Reports::allCustomers));
    router.get(base + "/customer-accounts", true, HttpRouter::Handler(&Reports::customerAccounts));
    router.get(base + "/customer-domains", true, HttpRouter::Handler(&Reports::customerDomains));
    router.get(base + "/own-domains", true, HttpRouter::Handler(&Reports::ownDomains));
    router.get(base + "/top-accounts/{type:^(traffic|hits|mails)$}", true, HttpRouter::Handler(&Reports::topAccounts));
    router.get(base + "/locked-own-accounts", true, HttpRouter::Handler(&Reports::lockedOwnAccounts));
    router.get(base + "/locked-customer-accounts", true, HttpRouter::Handler(&Reports::lockedCustomerAccounts));
    router.get(base + "/servers", true, HttpRouter::Handler(&Reports::servers));
    return 9;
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

void Reports::allCustomers(HttpRequest& request)
{
    answerReport(request, &Rights::PANEL_CUSTOMERS, &::Reports::allCustomers);
}

void Reports::customerDomains(HttpRequest& request)
{
    answerReport(request, &Rights::PANEL_CUSTOMERS, &::Reports::customerDomains);
}

void Reports::ownDomains(HttpRequest& request)
{
    answerReport(request, &Rights::HOSTING_CONTRACT, &::Reports::ownDomains);
}

void Reports::lockedOwnAccounts(HttpRequest& request)
{
    answerReport(request, &Rights::HOSTING_CONTRACT, &::Reports::lockedOwnAccounts);
}

void Reports::lockedCustomerAccounts(HttpRequest& request)
{
    answerReport(request, &Rights::PANEL_CUSTOMERS, &::Reports::lockedCustomerAccounts);
}

void Reports::servers(HttpRequest& request)
{
    answerReport(request, &Rights::SERVER_SERVERS, &::Reports::servers);
}

void Reports::customerAccounts(HttpRequest& request)
{
    answerReport(request, &Rights::PANEL_CUSTOMERS, &::Reports::customerAccounts);
}

} // namespace RestApi1
