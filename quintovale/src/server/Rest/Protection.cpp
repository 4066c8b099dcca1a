#include "server/Rest/Protection.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Web/PwDirectory.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Web/PwUser.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace RestApi1 {

namespace {


const char* const kProtectLoginVar = "(?s)^[\\w._-]{0,40}$";

// A user made in the same request as a directory: its input errors are
// answered under "newUser"; its login joins the directory's "users".
void takeNewUser(DB::Connection& conn, const UserInfo& session, const Objects::Account& account,
                 nlohmann::json& body, const std::string& lang)
{
    if (!body.is_object() || !body.contains("newUser"))
        return;
    nlohmann::json input = std::move(body["newUser"]);
    body.erase("newUser");
    try {
        Objects::PwUser user(account, input, lang);
        user.save(conn, session);
        if (!body.contains("users") || !body["users"].is_array())
            body["users"] = nlohmann::json::array();
        body["users"].push_back(user.getLogin());
    } catch (const basic_Object::InputException& e) {
        throw basic_Object::InputException(nlohmann::json{{"newUser", e.errors}});
    }
}

} // namespace

unsigned Protection::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/webspace/{account:" + Pattern::account + "}/protect";
    const std::string users = base + "/users";
    const std::string one = users + "/{user:" + kProtectLoginVar + "}";
    const std::string dirs = base + "/directories";
    router.get(users, true, HttpRouter::Handler(&Protection::listProtectUsers));
    router.post(users, true, HttpRouter::JsonHandler(&Protection::addProtectUser));
    router.get(one, true, HttpRouter::Handler(&Protection::getProtectUser));
    router.patch(one, true, HttpRouter::JsonHandler(&Protection::editProtectUser));
    router.del(one, true, HttpRouter::Handler(&Protection::deleteProtectUser));
    router.get(dirs, true, HttpRouter::Handler(&Protection::listProtectedDirectories));
    router.post(dirs, true, HttpRouter::JsonHandler(&Protection::addProtectedDirectory));
    router.patch(dirs, true, HttpRouter::JsonHandler(&Protection::editProtectedDirectory));
    router.del(dirs, true, HttpRouter::Handler(&Protection::deleteProtectedDirectory));
    return 9;
}

void Protection::listProtectUsers(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    nlohmann::json data = nlohmann::json::array();
    for (const auto& user : Objects::PwUser::getList(conn, account, session->getLanguage()))
        data.push_back(nlohmann::json(user));
    answerData(request, data);
}

void Protection::getProtectUser(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::PwUser user(conn, account, request.uriVar("user"), session->getLanguage());
    answerData(request, nlohmann::json(user));
}

void Protection::addProtectUser(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_WEBSPACE);
    const Objects::HashedAhead ahead(&Objects::PwUser::hash, body, {"password"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::PwUser user(account, body, session->getLanguage());
    DB::Transaction tx(conn);
    user.save(conn, *session);
    tx.commit();
    answerCreated(request, "webspace/" + account.getName() + "/protect/users/" + user.getLogin());
}

void Protection::editProtectUser(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    const Objects::HashedAhead ahead(&Objects::PwUser::hash, body, {"password"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    Objects::PwUser user(conn, account, request.uriVar("user"), session->getLanguage());
    user.edit(body);
    user.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Protection::deleteProtectUser(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_WEBSPACE);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    Objects::PwUser user(conn, account, request.uriVar("user"), session->getLanguage());
    user.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

void Protection::listProtectedDirectories(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_WEBSPACE);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    if (!request.hasParam("path")) {
        nlohmann::json data = nlohmann::json::array();
        for (const auto& dir : Objects::PwDirectory::getList(conn, account, lang))
            data.push_back(nlohmann::json(dir));
        answerData(request, data);
        return;
    }
    const std::string& path = request["path"];
    if (!Objects::PwDirectory::validPath(path))
        throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'path'");
    Objects::PwDirectory dir(conn, account, path, lang);
    nlohmann::json data = dir;
    nlohmann::json available = nlohmann::json::array();
    const auto& linked = dir.getUsers();
    for (const auto& user : Objects::PwUser::getList(conn, account, lang))
        if (std::find(linked.begin(), linked.end(), user.getLogin()) == linked.end())
            available.push_back(user.getLogin());
    data["availableUsers"] = std::move(available);
    answerData(request, data);
}

void Protection::addProtectedDirectory(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_WEBSPACE);
    const std::string& lang = session->getLanguage();
    const Objects::HashedAhead ahead(&Objects::PwUser::hash, body, {"newUser", "password"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    takeNewUser(conn, *session, account, body, lang);
    Objects::PwDirectory dir(account, body, lang);
    dir.save(conn, *session);
    tx.commit();
    // A directory has no address of its own: no Location.
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}}, Http::CREATED));
}

void Protection::editProtectedDirectory(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_WEBSPACE);
    const std::string& lang = session->getLanguage();
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string())
        throw basic_Object::InputException(
            nlohmann::json{{"path", I18n::gettext(lang, "Missing or invalid input")}});
    const Objects::HashedAhead ahead(&Objects::PwUser::hash, body, {"newUser", "password"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    takeNewUser(conn, *session, account, body, lang);
    Objects::PwDirectory dir(conn, account, body["path"].get<std::string>(), lang);
    dir.edit(body);
    dir.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Protection::deleteProtectedDirectory(HttpRequest& request)
{
    if (!request.hasParam("path"))
        throw Http::exception(Http::BAD_REQUEST, "Missing parameter 'path'");
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_WEBSPACE);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    const std::string& path = request["path"];
    if (!Objects::PwDirectory::validPath(path))
        throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'path'");
    DB::Transaction tx(conn);
    Objects::PwDirectory dir(conn, account, path, session->getLanguage());
    dir.remove(conn, *session);
    tx.commit();
    answerNoContent(request);
}

} // namespace RestApi1
