#include "server/WebApp/AccountSettings.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

#include <string>

using nlohmann::json;

namespace App {

namespace {

const char* const kTextPattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kKindPattern = "^(accounts|domains)?$";
const char* const kOffsetPattern = "^\\d{0,6}$";
constexpr uint32_t kPageSize = 5;

} // namespace

void Search::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_LOGIN);
    const std::string text = request.getParam("q", kTextPattern);
    const std::string kind = request.getParam("t", kKindPattern);
    const std::string o = request.getParam("o", kOffsetPattern);
    const uint32_t offset = o.empty() ? 0 : static_cast<uint32_t>(std::stoul(o));
    DB::Connection db = DbPool::getConnection();

    json answer = {{"success", true}};
    if (!kind.empty() && offset != 0) {
        answer["data"] = kind == "accounts" ? Objects::Account::search(db, *session, text, offset, kPageSize)
                                            : Objects::Domain::search(db, *session, text, offset, kPageSize);
    } else {
        answer["data"] = json::array();
        json accounts = Objects::Account::search(db, *session, text, 0, kPageSize);
        if (!accounts.is_null())
            answer["data"].push_back(std::move(accounts));
        json domains = Objects::Domain::search(db, *session, text, 0, kPageSize);
        if (!domains.is_null())
            answer["data"].push_back(std::move(domains));
    }
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

} // namespace App
