#include "server/Rest/Accounts.h"

#include "server/Lists/Accounts.h"
#include "server/Objects/Account.h"
#include "server/Objects/Customer.h"
#include "server/Objects/Server.h"
#include "server/Objects/Template.h"
#include "server/Rest/GenericList.h"
#include "server/Session/WebSession.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

namespace RestApi1 {

namespace {

std::list<UserInfo::PermissionPair> ownPairs(const std::string& customerNumber)
{
    if (customerNumber.empty())
        return {{2, 0}};
    return {{1, 7}};
}

void decryptPlanIds(const AuthSession& session, nlohmann::json& body)
{
    if (!body.is_object())
        return;
    if (body.contains("templateId") && body["templateId"].is_string())
        session.decryptId(body["templateId"], {});
    if (body.contains("backup") && body["backup"].is_object() && body["backup"].contains("plans"))
        for (auto& plan : body["backup"]["plans"])
            if (plan.is_object() && plan.contains("id") && plan["id"].is_string())
                session.decryptId(plan, {"id"});
}

// An empty change: null, or an object or array without members.
bool emptyBody(const nlohmann::json& body)
{
    return body.is_null() || ((body.is_object() || body.is_array()) && body.empty());
}

// Whether the account's web server has its agent connected now; a server
// the registry does not know counts as offline.
bool webServerOnline(DB::Connection& conn, const Objects::Account& account)
{
    if (account.getServerId() == 0)
        return false;
    try {
        return account.getWebServer(conn)->isConnected();
    } catch (const basic_Object::NotFoundException&) {
        return false;
    }
}

std::string stringMember(const nlohmann::json& body, const char* name)
{
    if (!body.is_object() || !body.contains(name))
        return std::string();
    // A member that is no string is the client's type error (400).
    return body[name].get<std::string>();
}

} // namespace

unsigned Accounts::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/accounts";
    const std::string one = base + "/{account:" + Pattern::account + "}";
    router.get(base, true, HttpRouter::Handler(&Accounts::getList));
    router.post(base, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { post(r, b, ""); }));
    router.get(one, true, HttpRouter::Handler([](HttpRequest& r) { get(r, ""); }));
    router.patch(one, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.del(one, true, HttpRouter::Handler([](HttpRequest& r) { del(r, ""); }));
    router.patch(one + "/move", true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { move(r, b, ""); }));
    return 6;
}

void Accounts::getList(HttpRequest& request)
{
    // The whole value names a form; anything else is the list's own flag.
    if (request.hasParam("show")) {
        const std::string& show = request["show"];
        if (show == "new")
            return showNew(request);
        if (show == "new-db")
            return showNewDb(request);
        if (show == "new-domain")
            return showNewDomain(request, nullptr);
    }
    GenericList::get2<Lists::Accounts>(request, {{2, 0}, {3, 3}}, std::string());
}

void Accounts::get(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    bool showOverride = false, showTemplate = false;
    if (request.hasParam("show")) {
        for (const auto& flag : StringUtil::split<std::vector<std::string>>(request["show"], ",", true, false)) {
            if (flag == "override")
                showOverride = true;
            else if (flag == "template")
                showTemplate = true;
            else if (flag == "phpSettings" || flag == "backup")
                throw Http::exception(Http::SERVICE_UNAVAILABLE, "Show flag not part of this build: " + flag);
            else
                throw Http::exception(Http::BAD_REQUEST, std::string(I18n::gettext(lang, "Invalid search flag:")) + " " + flag);
        }
    }
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    const bool owner = account.getOwnerId() == session->getCustomerId();
    nlohmann::json data = account;
    if (owner && showOverride && account.getTemplateId() != 0) {
        nlohmann::json names = nlohmann::json::array();
        bool rotate = false, keep = false;
        for (const auto& n : account.getOverwritten()) {
            if (n == "name" || n == "templateId" || n == "comment")
                continue;
            if (n == "rotateInterval" || n == "rotateSize")
                rotate = true;
            else if (n == "keepCount" || n == "keepDays")
                keep = true;
            else
                names.push_back(n);
        }
        if (rotate)
            names.push_back("logRotate");
        if (keep)
            names.push_back("logKeep");
        data["override"] = names;
    }
    if (owner && showTemplate && account.getTemplateId() != 0) {
        nlohmann::json plan = static_cast<nlohmann::json>(account.getTemplate());
        if (plan.is_object()) {
            plan["id"] = account.getTemplateId();
            session->encryptId(plan, {"id"});
        }
        data["template"] = plan;
    }
    // The plan's id leaves only together with the plan, and only for the
    // account's owner.
    Lists::Accounts::toCallersView(*session, data, owner && showTemplate);
    answerData(request, data);
}

void Accounts::post(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, {{2, 10}, {3, 3}});
    DB::Connection conn = DbPool::getConnection();
    uint64_t target = session->getCustomerId();
    if (!customerNumber.empty()) {
        if (!session->hasPermission(1, 7))
            throw Http::exception(Http::UNAUTHORIZED,
                                  I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
        target = Objects::Customer(conn, *session, customerNumber).getId();
    }
    decryptPlanIds(*session, body);
    Objects::Account account(conn, *session, body, static_cast<unsigned long>(target));
    conn.begin();
    account.save(conn, *session);
    conn.commit();
    // The agent gets the new account's web work now when it is connected;
    // otherwise it stays pending until the agent reports again.
    if (account.getServerId() != 0)
        Objects::Account::checkPendingOperations(conn, 0, account.getId(), 0, 0);
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    answerCreated(request, "accounts/" + account.getName());
}

void Accounts::del(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    const bool confirmed = request.getParam("confirm", "^(true|false)?$") == "true";
    DB::Connection conn = DbPool::getConnection();
    conn.begin();
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    if (!confirmed) {
        nlohmann::json answer{{"success", false},
                              {"title", I18n::gettext(lang, "Confirmation required")},
                              {"detail", I18n::gettext(lang, "Deletion of this object requires confirmation")},
                              {"resolve", "confirm"},
                              {"data", account.getDeleteObjects(conn)}};
        conn.rollback();
        request.answer(HttpResponseJson(request, answer, Http::CONFLICT));
        return;
    }
    account.remove(conn, *session);
    conn.commit();
    // A reseller account goes at once (its accounts below are refused by
    // remove); the objects of any other go from its servers: the web
    // server's configuration off now when its agent is connected, the rest
    // when the agents report.
    if (account.getCustomers() == 0) {
        if (account.hasWebspace() && webServerOnline(conn, account))
            Objects::Account::disableVhostConfig(account.getServerId(), conn, account.getId(), 0);
        Objects::Account::checkPendingOperations(conn, 0, account.getId(), 0, 0);
    }
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    answerSuccess(request);
}

void Accounts::patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    if (emptyBody(body))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    conn.begin();
    decryptPlanIds(*session, body);
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    account.edit(body);
    account.save(conn, *session);
    conn.commit();
    if (webServerOnline(conn, account))
        Objects::Account::checkPendingOperations(conn, 0, account.getId(), 0, 0);
    nlohmann::json answer{{"success", true}};
    if (!account.getWarnings().empty())
        answer["warning"] = account.getWarnings();
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

void Accounts::move(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    if (emptyBody(body))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Missing input"));
    DB::Connection conn = DbPool::getConnection();
    conn.begin();
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    const std::string target = stringMember(body, "target");
    auto refuse = [&lang](const char* field, const char* text) {
        return basic_Object::InputException(nlohmann::json{{field, I18n::gettext(lang, text)}});
    };
    if (target.empty())
        throw refuse("target", "Missing input");
    // Any other target would leave the account without a customer.
    if (target != "own" && target != "customer" && target != "admin")
        throw refuse("target", "Invalid input");
    std::string customer, resellerAccount;
    if (target == "customer") {
        customer = stringMember(body, "customer");
        if (customer.empty())
            throw refuse("customer", "Missing input");
        resellerAccount = stringMember(body, "resellerAccount");
    }
    account.move(conn, *session, target, customer, resellerAccount);
    account.save(conn, *session);
    conn.commit();
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    answerSuccess(request);
}

} // namespace RestApi1
