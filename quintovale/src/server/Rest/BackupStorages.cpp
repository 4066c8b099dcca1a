#include "server/Rest/BackupStorages.h"

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/Confirmation.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {


void refuseEmptyStorageChange(const nlohmann::json& body, const AuthSession& session)
{
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session.getLanguage(), "At least one value needs to be modified"));
}

// The server of the path, when the caller may manage it.
std::shared_ptr<Objects::Server> managedServer(DB::Connection& conn, HttpRequest& request, AuthSession& session)
{
    auto server = Objects::Server::get(conn, request.uriVar("id"), session.getLanguage());
    // As a missing server answers: which host ids exist is not the
    // caller's to learn.
    if (!session.hasObjectPermission(conn, Rights::SERVER_USE, Permissions::OBJ_SERVER,
                                     static_cast<uint32_t>(server->getId())))
        throw basic_Object::NotFoundException(session.getLanguage(), "Server", request.uriVar("id"));
    return server;
}

// A storage of another server is none of this path's, whatever the caller
// may manage elsewhere.
void checkServerOf(const Objects::BackupStorage& storage, const Objects::Server& server, const AuthSession& session)
{
    if (!storage.isGlobal() && storage.getServerId() != server.getId())
        throw Http::exception(Http::NOT_FOUND,
                              I18n::gettext(session.getLanguage(), "Object not found or not authorised for it"));
}

// The storage's own JSON never holds a secret; this is the second lock on
// that door, so that a member added to it later cannot leak one here.
nlohmann::json storageView(const AuthSession& session, const Objects::BackupStorage& storage)
{
    nlohmann::json j = storage;
    j.erase("password");
    if (j.contains("auth") && j["auth"].is_object()) {
        j["auth"].erase("password");
        j["auth"].erase("key");
    }
    j["id"] = session.encryptId(static_cast<uint32_t>(storage.getId()));
    return j;
}

} // namespace

unsigned BackupStorage::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/servers/{id:" + Pattern::serverId + "}/backup/storage";
    const std::string one = base + "/{storageId:" + Pattern::id + "}";
    router.post(base, true, HttpRouter::JsonHandler(&BackupStorage::post));
    router.get(one, true, HttpRouter::Handler(&BackupStorage::get));
    router.patch(one, true, HttpRouter::JsonHandler(&BackupStorage::patch));
    router.del(one, true, HttpRouter::Handler(&BackupStorage::del));
    return 4;
}

void BackupStorage::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = managedServer(conn, request, *session);
    const Objects::BackupStorage storage(conn, *session, session->decryptId(request.uriVar("storageId")));
    checkServerOf(storage, *server, *session);
    answerData(request, storageView(*session, storage));
}

void BackupStorage::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = managedServer(conn, request, *session);
    Objects::BackupStorage storage(body, session->getLanguage());
    DB::Transaction tx(conn);
    storage.save(conn, *session, server->getId());
    tx.commit();
    answerCreated(request, "servers/" + request.uriVar("id") + "/backup/storage/" +
                               session->encryptId(static_cast<uint32_t>(storage.getId())));
}

void BackupStorage::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    refuseEmptyStorageChange(body, *session);
    DB::Connection conn = DbPool::getConnection();
    auto server = managedServer(conn, request, *session);
    const uint32_t id = session->decryptId(request.uriVar("storageId"));
    DB::Transaction tx(conn);
    Objects::BackupStorage storage(conn, *session, id);
    checkServerOf(storage, *server, *session);
    storage.edit(body);
    storage.save(conn, *session, server->getId());
    tx.commit();
    answerNoContent(request);
}

void BackupStorage::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::SERVER_SERVERS);
    DB::Connection conn = DbPool::getConnection();
    auto server = managedServer(conn, request, *session);
    const uint32_t id = session->decryptId(request.uriVar("storageId"));
    DB::Transaction tx(conn);
    Objects::BackupStorage storage(conn, *session, id);
    checkServerOf(storage, *server, *session);
    // The storage's backups go with it, and a server whose default it is
    // is left without one: that happens only once the caller has seen
    // what goes and confirmed.
    if (request.getParam("confirm", "^(true|false)?$") != "true") {
        nlohmann::json named = storage.namedBy(conn);
        if (!named.empty()) {
            tx.rollback();
            Rest::answerConfirmationRequired(request, session->getLanguage(), std::move(named));
            return;
        }
    }
    const uint64_t serverId = storage.getServerId();
    storage.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
    try {
        Objects::Backup::checkPendingBackups(conn, serverId, 0, 0);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Due backups of server %lu wait: %.300s",
                  static_cast<unsigned long>(serverId), e.what());
    }
}

} // namespace RestApi1
