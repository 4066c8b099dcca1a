#include "server/Rest/Sso.h"

#include "server/Objects/Customers/Sso.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

unsigned Sso::addRoutes(HttpRouter& router)
{
    router.post(apiPrefix() + "/sso/{login:" + Pattern::printable50 + "}", true, HttpRouter::JsonHandler(&Sso::create));
    return 1;
}

void Sso::create(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_CUSTOMERS);
    const std::string login = request.uriVar("login");
    const uint32_t mode = QvDefaults::getUInt32("login.sso.mode", "1");
    if (mode == 0)
        throw Http::exception(Http::FORBIDDEN, "SSO disabled by configuration");
    const std::string& lang = session->getLanguage();
    const uint32_t customer = session->getCustomerId();
    DB::Connection conn = DbPool::getConnection();
    uint64_t userId = 0;
    {
        // Live users only: a deleted user may share its login with a live
        // one, and is never to get a token.
        std::string sql = "SELECT U_ID, CUST_ID FROM USERS, CUSTOMERS WHERE U_LOGIN=:1 AND U_CUSTOMERID=CUST_ID AND "
                          "CUST_OWNER=:2 AND U_DELETED=0";
        if (mode != 2)
            sql += " AND CUST_ID <> :2";
        auto st = conn.prepare(sql.c_str());
        st->bindString(login.c_str());
        st->bindUInt32(&customer);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (row && (row->uint32("CUST_ID") != customer || (mode == 2 && session->hasPermission(Rights::PANEL_USERS))))
            userId = row->uint64("U_ID");
    }
    if (!userId)
        throw Http::exception(Http::NOT_FOUND, I18n::gettext(lang, "Object not found or not authorised for it"));
    Objects::User user(conn, static_cast<unsigned long>(userId), lang);
    Objects::Sso sso(user, body, lang);
    sso.save(conn);
    request.answer(HttpResponseJson(request, nlohmann::json{{"token", sso.getToken()}}, Http::OK));
}

} // namespace RestApi1
