/*
 * Answers with the rows of COUNTRIES as id and name, read in one query that also finds the
 * translation and the caller's own country. The session supplies both the language and the
 * contact.
 */
#include "server/Rest/Countries.h"

#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

unsigned Countries::addRoutes(HttpRouter& router)
{
    router.get(apiPrefix() + "/countries", true, HttpRouter::Handler(&Countries::get));
    return 1;
}

void Countries::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    // Both joins are LEFT joins so that a country stays listed without a translation or a matching
    // contact. CON_ID is filled only in the row of the country that the caller's contact names.
    auto st = conn.prepare("SELECT COUNTRIES.*, COUNTRYTRANS.*, CON_ID FROM COUNTRIES LEFT JOIN COUNTRYTRANS ON "
                           "(CNT_COUNTRYCODE=CTT_COUNTRYCODE AND CTT_LANG=:1) LEFT JOIN CONTACTS ON (CON_ID=:2 AND "
                           "CNT_ID=CON_COUNTRYID) ORDER BY CTT_COUNTRY, CNT_COUNTRY");
    const std::string language = session->getLanguage();
    const uint32_t contact = session->getContactId();
    st->bindString(language.c_str());
    st->bindUInt32(&contact);
    st->execute();
    nlohmann::json data = nlohmann::json::array();
    while (DB::Row* row = st->fetchRow()) {
        nlohmann::json c{{"id", row->string("CNT_COUNTRYCODE")},
                         {"name", row->isNull("CTT_COUNTRY") ? row->string("CNT_COUNTRY") : row->string("CTT_COUNTRY")}};
        // The key is left out for other countries rather than sent as false.
        if (!row->isNull("CON_ID"))
            c["default"] = true;
        data.push_back(std::move(c));
    }
    answerData(request, data);
}

} // namespace RestApi1
