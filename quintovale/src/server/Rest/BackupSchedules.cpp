#include "server/Rest/BackupSchedules.h"

#include "server/Lists/BackupSchedules.h"
#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {


void refuseEmptyScheduleChange(const nlohmann::json& body, const AuthSession& session)
{
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session.getLanguage(), "At least one value needs to be modified"));
}

} // namespace

unsigned BackupSchedules::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/backup/schedules";
    const std::string one = base + "/{id:" + Pattern::id + "}";
    router.get(base, true, HttpRouter::Handler(&BackupSchedules::getList));
    router.get(one, true, HttpRouter::Handler(&BackupSchedules::get));
    router.post(base, true, HttpRouter::JsonHandler(&BackupSchedules::post));
    router.patch(one, true, HttpRouter::JsonHandler(&BackupSchedules::patch));
    router.del(one, true, HttpRouter::Handler(&BackupSchedules::del));
    return 5;
}

void BackupSchedules::getList(HttpRequest& request)
{
    GenericList::get<Lists::BackupSchedules>(request, Rights::PANEL_ADMIN);
}

void BackupSchedules::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_ADMIN);
    DB::Connection conn = DbPool::getConnection();
    const Objects::BackupSchedule schedule(conn, session->decryptId(request.uriVar("id")), session->getLanguage());
    nlohmann::json j = schedule;
    j["id"] = session->encryptId(static_cast<uint32_t>(schedule.getId()));
    answerData(request, j);
}

void BackupSchedules::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_ADMIN);
    DB::Connection conn = DbPool::getConnection();
    Objects::BackupSchedule schedule(body, session->getLanguage());
    DB::Transaction tx(conn);
    schedule.save(conn, *session);
    tx.commit();
    answerCreated(request, "backup/schedules/" + session->encryptId(static_cast<uint32_t>(schedule.getId())));
}

void BackupSchedules::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_ADMIN);
    refuseEmptyScheduleChange(body, *session);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::BackupSchedule schedule(conn, id, session->getLanguage());
    schedule.edit(body);
    schedule.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void BackupSchedules::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::PANEL_ADMIN);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::BackupSchedule schedule(conn, id, session->getLanguage());
    schedule.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

} // namespace RestApi1
