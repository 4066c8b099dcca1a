#include "server/Rest/Databases.h"

#include "server/Lists/Databases.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Db/Database.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

constexpr Permissions::ObjectType kContractObject = Permissions::OBJ_HOSTINGCONTRACT;

// The database the path names, within the caller's rights (a text that is
// no id decrypts to 0, which no database has).
Objects::Database databaseOfPath(DB::Connection& conn, const AuthSession& session, const HttpRequest& request)
{
    return Objects::Database(conn, session, static_cast<uint64_t>(session.decryptId(request.uriVar("id"))));
}

} // namespace

unsigned Databases::addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter)
{
    const std::string base = apiPrefix() + "/databases";
    const std::string one = base + "/{id:^[a-zA-Z0-9_-]+$}";
    router.get(base, true, HttpRouter::Handler(&Databases::getList));
    router.post(base, true, HttpRouter::JsonHandler(&Databases::post));
    router.get(one, true, HttpRouter::Handler(&Databases::get));
    router.patch(one, true, HttpRouter::JsonHandler(&Databases::patch));
    router.del(one, true, HttpRouter::Handler(&Databases::del));
    router.get(one + "/dump", true, HttpRouter::Handler(&Databases::dump));
    router.post(one + "/sso", true, HttpRouter::Handler(&Databases::sso));
    qvcpRouter.addCmd("QV.db.dump.status", true, &Databases::qvcpDumpStatus);
    return 7;
}

void Databases::getList(HttpRequest& request)
{
    // As the mailboxes' list: the customers right reaches those below.
    GenericList::get2<Lists::Databases>(request, {Rights::HOSTING_DATABASES, Rights::PANEL_CUSTOMERS});
}

void Databases::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_DATABASES);
    const std::map<std::string, bool> show = parseShow(request, {"backup"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Database database = databaseOfPath(conn, *session, request);
    const Objects::Account& account = database.getAccount(conn);
    const uint64_t id = database.getId();
    nlohmann::json data = database;
    if (show.count("backup")) {
        nlohmann::json list = nlohmann::json::array();
        for (const Objects::Backup& backup : Objects::Backup::getListByObject(conn, Objects::Backup::TYPE_DB, id)) {
            nlohmann::json b = backup;
            session->encryptId(b, {"id"});
            session->encryptId(b, {"storage"});
            list.push_back(std::move(b));
        }
        data["backup"] = {{"list", std::move(list)},
                          {"manual", account.allowBackupCreation(conn, 3, static_cast<unsigned long>(id))}};
    }
    data["id"] = session->encryptId(static_cast<uint32_t>(id));
    answerData(request, data);
}

void Databases::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_DATABASES);
    DB::Connection conn = DbPool::getConnection();
    Objects::Database database(conn, *session, body);
    const Objects::Account& account = database.getAccount(conn, *session);
    if (!session->hasObjectPermission(conn, Rights::HOSTING_DATABASES, kContractObject,
                                      static_cast<uint32_t>(account.getId())))
        throw Http::exception(Http::UNAUTHORIZED,
                              I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
    std::string reason;
    if (!account.allowDatabaseCreation(&reason)) {
        std::string text = I18n::gettext(session->getLanguage(), "Creation of databases not permitted");
        if (!reason.empty())
            text += " (" + reason + ")";
        throw Http::exception(Http::CONFLICT, text);
    }
    DB::Transaction tx(conn);
    database.save(conn, *session);
    tx.commit();
    answerCreated(request, "databases/" + session->encryptId(static_cast<uint32_t>(database.getId())));
}

void Databases::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_DATABASES);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Database database = databaseOfPath(conn, *session, request);
    database.edit(conn, *session, body);
    database.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Databases::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_DATABASES);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Database database = databaseOfPath(conn, *session, request);
    database.remove(conn, session);
    tx.commit();
    answerSuccess(request);
}

void Databases::sso(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_DATABASES);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Database database = databaseOfPath(conn, *session, request);
    std::string url = database.getService().adminUrl;
    // The open transaction is rolled back when the connection goes back.
    if (url.empty())
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "No phpMyAdmin URL defined for database server.");
    url = url.substr(0, url.find('?'));
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += "/qv-sso.php";
    const std::string token = database.createSsoToken(conn, *session);
    tx.commit();
    answerData(request, nlohmann::json{{"url", url}, {"token", token}});
}

} // namespace RestApi1
