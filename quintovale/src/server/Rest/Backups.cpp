#include "server/Rest/Backups.h"

#include "server/Lists/BackupJobs.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {


const char* const kMailboxPattern =
    "(?is)(?=^.{0,200}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\\.)"
    "+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
const char* const kDatabasePattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

struct Kind {
    const char* word;
    Objects::Backup::types type;
    // The right on the account that a manual backup of the kind needs.
    Permissions::Pair right;
};
constexpr Kind kKinds[] = {
    {"web", Objects::Backup::TYPE_WEB, Rights::HOSTING_WEBSPACE},
    {"mail", Objects::Backup::TYPE_MAIL, Rights::HOSTING_MAIL},
    {"db", Objects::Backup::TYPE_DB, Rights::HOSTING_DATABASES},
};

const Kind& kindOf(const std::string& word)
{
    for (const Kind& k : kKinds)
        if (word == k.word)
            return k;
    // Only the routes name kinds, and they name these three.
    throw std::logic_error("unknown backup kind " + word);
}

void encryptStorage(const AuthSession& session, nlohmann::json& j)
{
    if (j.is_object() && j.contains("storage") && j["storage"].is_number())
        j["storage"] = session.encryptId(static_cast<uint32_t>(j["storage"].get<uint64_t>()));
}

nlohmann::json jobView(const AuthSession& session, const Objects::Backup& job)
{
    nlohmann::json j = job;
    j["id"] = session.encryptId(static_cast<uint32_t>(job.getId()));
    encryptStorage(session, j);
    return j;
}

Objects::Backup loadJob(DB::Connection& conn, const AuthSession& session, const std::string& kind,
                        HttpRequest& request)
{
    return Objects::Backup(conn, session, kindOf(kind).type, session.decryptId(request.uriVar("id")));
}

void answerEmpty(HttpRequest& request, Http::Status status, const std::string& location)
{
    HttpResponse response(request);
    response.setStatus(status);
    if (!location.empty())
        response.addHeader("Location", apiPrefix() + "/" + location);
    request.answer(response);
}

} // namespace

unsigned Backups::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/backup/";
    const std::string account = "/{account:" + std::string(Pattern::account) + "}";
    const std::string mailbox = "/{object:" + std::string(kMailboxPattern) + "}";
    const std::string database = "/{object:" + std::string(kDatabasePattern) + "}";
    const std::string id = "/{id:" + std::string(Pattern::id) + "}";
    unsigned n = 0;
    auto get = [&](const std::string& path, const std::string& kind, void (*fn)(const std::string&, HttpRequest&)) {
        router.get(path, true, HttpRouter::Handler([kind, fn](HttpRequest& r) { fn(kind, r); }));
        ++n;
    };
    auto post = [&](const std::string& path, const std::string& kind,
                    void (*fn)(const std::string&, HttpRequest&, nlohmann::json&)) {
        router.post(path, true,
                    HttpRouter::JsonHandler([kind, fn](HttpRequest& r, nlohmann::json& b) { fn(kind, r, b); }));
        ++n;
    };
    get(base + "web" + account, "web", &Backups::getList);
    get(base + "mail" + account, "mail", &Backups::getList);
    get(base + "db" + account, "db", &Backups::getList);
    get(base + "mail" + account + mailbox, "mail", &Backups::getList);
    get(base + "db" + account + database, "db", &Backups::getList);
    post(base + "web" + account, "web", &Backups::create);
    post(base + "mail" + account + mailbox, "mail", &Backups::create);
    post(base + "db" + account + database, "db", &Backups::create);
    router.get(base + "jobs", true, HttpRouter::Handler(&Backups::listJobs));
    ++n;
    for (const Kind& k : kKinds)
        get(base + "jobs/" + k.word + id, k.word, &Backups::getDetails);
    for (const Kind& k : kKinds)
        post(base + "jobs/" + k.word + id, k.word, &Backups::restore);
    for (const Kind& k : kKinds) {
        const std::string kind = k.word;
        router.del(base + "jobs/" + kind + id, true, HttpRouter::Handler([kind](HttpRequest& r) { remove(kind, r); }));
        ++n;
    }
    router.get(base + "jobs/restore" + id, true, HttpRouter::Handler(&Backups::getRestoreDetails));
    ++n;
    for (const Kind& k : kKinds)
        get(base + "jobs/" + k.word + id + "/restores", k.word, &Backups::listRestores);
    return n;
}

void Backups::getList(const std::string& kind, HttpRequest& request)
{
    std::map<std::string, std::string> vars{{"type", kind}, {"account", request.uriVar("account")}};
    // The list takes no name as every object of the kind.
    const std::string object = request.getUriVars().count("object") ? request.uriVar("object") : std::string();
    if (!object.empty())
        vars["object"] = object;
    GenericList::get<Lists::Backups>(request, Rights::HOSTING_BACKUP, vars);
}

void Backups::create(const std::string& kind, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_BACKUP);
    const std::string& language = session->getLanguage();
    const Kind& k = kindOf(kind);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    // Another tenant's contract is not found, as a missing one: which
    // names exist is none of the caller's business.
    Objects::Account account(conn, request.uriVar("account"), language);
    if (!Lists::Backups::callerSees(conn, *session, account.getId(), k.right))
        throw basic_Object::NotFoundException(language, "Account", request.uriVar("account"));
    if (!session->hasObjectPermission(conn, k.right, Permissions::OBJ_HOSTINGCONTRACT,
                                      static_cast<uint32_t>(account.getId())))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(language, "Not authorised for this operation"));
    std::string objectName = account.getName();
    uint64_t objectId = account.getId();
    if (k.type == Objects::Backup::TYPE_MAIL) {
        objectName = request.uriVar("object");
        objectId = Objects::Mailbox(conn, *session, objectName).getId();
    } else if (k.type == Objects::Backup::TYPE_DB) {
        objectName = request.uriVar("object");
        objectId = Objects::Database(conn, account, objectName, language).getId();
    }
    if (!account.allowBackupCreation(conn, k.type, objectId))
        throw Http::exception(Http::SERVICE_UNAVAILABLE, I18n::gettext(language, "Backup limit reached!"));
    Objects::Backup job(k.type, objectName, body, language);
    job.save(conn, account, *session);
    tx.commit();
    answerEmpty(request, Http::CREATED,
                "backup/jobs/" + kind + "/" + session->encryptId(static_cast<uint32_t>(job.getId())));
}

void Backups::listJobs(HttpRequest& request)
{
    GenericList::get2<Lists::BackupJobs>(request, {Rights::HOSTING_BACKUP, Rights::PANEL_CUSTOMERS});
}

void Backups::getDetails(const std::string& kind, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_BACKUP);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Backup job = loadJob(conn, *session, kind, request);
    answerData(request, jobView(*session, job));
}

void Backups::listRestores(const std::string& kind, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_BACKUP);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Backup job = loadJob(conn, *session, kind, request);
    nlohmann::json data = nlohmann::json::array();
    for (const Objects::BackupRestore& r : Objects::BackupRestore::getList(conn, job, session->getLanguage())) {
        nlohmann::json j = r;
        j["id"] = session->encryptId(static_cast<uint32_t>(r.getId()));
        data.push_back(std::move(j));
    }
    answerData(request, data);
}

void Backups::getRestoreDetails(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_BACKUP);
    DB::Connection conn = DbPool::getConnection();
    const Objects::BackupRestore r(conn, *session, session->decryptId(request.uriVar("id")));
    nlohmann::json j = r;
    j["id"] = session->encryptId(static_cast<uint32_t>(r.getId()));
    answerData(request, j);
}

void Backups::restore(const std::string& kind, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_BACKUP);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    const Objects::Backup job = loadJob(conn, *session, kind, request);
    auto server = Objects::Server::get(conn, job.getServerId(), "en");
    if (!server->isConnected() || !server->isQvServiceConnected("backup"))
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "Server not connected");
    if (!Objects::BackupServer::canStartBackupRestore(*server, conn, nullptr))
        throw Http::exception(Http::SERVICE_UNAVAILABLE, "Backup/Restore limit reached. please try again later");
    Objects::BackupRestore r(conn, job, *session, body);
    r.restore(conn, *session, body);
    tx.commit();
    answerEmpty(request, Http::NO_CONTENT,
                "backup/jobs/restore/" + session->encryptId(static_cast<uint32_t>(r.getId())));
    try {
        Objects::BackupRestore::checkPendingRestores(conn, 0, r.getId(), 0, "en");
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Restore %lu waits for its server: %.300s",
                  static_cast<unsigned long>(r.getId()), e.what());
    }
}

void Backups::remove(const std::string& kind, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_BACKUP);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Backup job = loadJob(conn, *session, kind, request);
    job.remove(conn, *session);
    tx.commit();
    answerEmpty(request, Http::NO_CONTENT, "");
}

} // namespace RestApi1
