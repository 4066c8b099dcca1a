#include "server/Rest/Massmail.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Objects/PanelMail/Massmail.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

const char* const kMassmailFlag = "^(true|false)?$";

// On the loop thread, after the test mail's transfer. A task whose time-out
// came first has been answered with 408 and is gone: nothing is left to do.
void answerParked(unsigned taskId, bool success, const nlohmann::json* report)
{
    QvcpHttpStorage* parked = nullptr;
    try {
        parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId));
    } catch (const std::exception&) {
    }
    if (!parked)
        return;
    nlohmann::json data = {{"sent", true}};
    if (report)
        data.update(*report);
    const nlohmann::json answer = {{"success", success}, {"data", data}};
    parked->response.add(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    parked->response.contentType("application/json");
    parked->response.setStatus(success ? Http::OK : Http::BAD_REQUEST);
    if (parked->request)
        parked->request->answer(parked->response);
    parked->complete();
}

} // namespace

unsigned Massmail::addRoutes(QvServerJobQueue* queue, HttpRouter& router)
{
    const std::string base = apiPrefix() + "/massmail";
    router.get(base, true, HttpRouter::Handler(&Massmail::get));
    router.post(base, true,
                HttpRouter::JsonHandler([queue](HttpRequest& request, nlohmann::json& body) { send(queue, request, body); }));
    return 2;
}

void Massmail::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::Massmail mail(conn, *session);
    answerData(request, static_cast<nlohmann::json>(mail));
}

void Massmail::send(QvServerJobQueue* queue, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS);
    const bool confirm = request.getParam("confirm", kMassmailFlag) == "true";
    const bool log = request.getParam("log", kMassmailFlag) == "true";
    Objects::Massmail mail(body, session->getLanguage());

    // Parked before the transfer starts: its completion may come first.
    unsigned taskId = 0;
    Objects::Massmail::TestMailAnswer answer;
    if (mail.isTestMail() && confirm) {
        taskId = QvcpTask::newTask<QvcpHttpStorage>(request, 30.0).getId();
        answer = [taskId](bool success, const nlohmann::json* report) { answerParked(taskId, success, report); };
    }
    nlohmann::json result;
    try {
        // Given back before the pass below, which takes its own.
        DB::Connection conn = DbPool::getConnection();
        result = mail.send(conn, *session, !confirm, log, answer);
    } catch (...) {
        if (taskId)
            QvcpTask::removeTask(taskId);
        throw;
    }
    if (result.is_null()) {
        request.handOver();
        return;
    }
    if (taskId)
        QvcpTask::removeTask(taskId);
    answerData(request, std::move(result));
    if (mail.isTestMail() || !confirm || !queue)
        return;
    // After the answer: the pass sends at the spool's pace and its failure
    // is the spool's to log.
    try {
        MailSpooler::flush(queue);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Mail spool flush after a mass mail: %s", e.what());
    }
}

} // namespace RestApi1
