#include "server/Rest/TlsAccounts.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Rest/RestApi1.h"
#include "server/Rest/WebspaceFilesCommon.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace RestApi1 {

namespace {

using nlohmann::json;

// The module's own text in a failure answer: its "detail" is already cut
// to 500 characters; the parse error of an answer that is no JSON may
// quote it.
constexpr size_t kMaxRunFailureText = 1024;

// Every answer is built from the account's JSON form, which never holds the
// account object; "accountKey" is taken out all the same, so that no later
// change of that form can put a key into an answer.
json tlsAccountView(const Objects::TlsAccount& account)
{
    json j = account;
    j.erase("accountKey");
    return j;
}

// Parks the request for a module run: no time limit of its own, the run's
// 30 seconds bound it.
unsigned parkForModuleRun(HttpRequest& request)
{
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 0);
    task.response.setStatus(Http::CREATED);
    task.response.contentType("application/json");
    return task.getId();
}

QvcpHttpStorage* moduleRunTask(unsigned taskId, std::string& why)
{
    try {
        return dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId));
    } catch (const std::exception& e) {
        why = e.what();
        return nullptr;
    }
}

// A run that failed at the provider (its module failed or answered no
// success) is the provider's failure, 502, with what the module said,
// bounded and made printable; one the panel failed at (storing the
// outcome) stays the panel's 500.
void answerRunFailure(QvcpHttpStorage& parked, Objects::TlsAccount::RunEnd end, const std::string& message)
{
    if (end == Objects::TlsAccount::RunEnd::PanelFailed) {
        parked.abort(Qvcp::InternalError, message);
        return;
    }
    FilesDetail::answerError(parked, Http::BAD_GATEWAY,
                             StringUtil::hexEscapeNonPrintable(message.substr(0, kMaxRunFailureText)));
}

} // namespace

unsigned TlsAccounts::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/tls/accounts";
    const std::string one = base + "/{id:^[a-zA-Z0-9_-]+$}";
    router.get(base, true, HttpRouter::Handler(&TlsAccounts::getList));
    router.post(base, true, HttpRouter::JsonHandler(&TlsAccounts::post));
    router.get(one, true, HttpRouter::Handler(&TlsAccounts::get));
    router.patch(one, true, HttpRouter::JsonHandler(&TlsAccounts::patch));
    router.del(one, true, HttpRouter::Handler(&TlsAccounts::del));
    return 5;
}

void TlsAccounts::getList(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_TLS);
    const auto show = parseShow(request, {"products"});
    if (request.hasParam("sort") && !request["sort"].empty())
        throw Http::exception(Http::BAD_REQUEST, "Unrecognized sort value: " + request["sort"].substr(0, 64));
    DB::Connection conn = DbPool::getConnection();
    json data = json::array();
    for (const auto& account : Objects::TlsAccount::getList(conn, *session)) {
        json entry = tlsAccountView(account);
        entry["id"] = session->encryptId(static_cast<uint32_t>(account.getId()));
        if (show.count("products")) {
            json products = json::array();
            for (const auto& product : Objects::TlsProduct::getList(conn, account.getId(), session->getLanguage()))
                products.push_back(static_cast<json>(product));
            if (!products.empty())
                entry["products"] = std::move(products);
        }
        data.push_back(std::move(entry));
    }
    answerData(request, data);
}

void TlsAccounts::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_TLS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::TlsAccount account(conn, session->decryptId(request.uriVar("id")), session->getLanguage(), session);
    json data = tlsAccountView(account);
    data.erase("id");
    answerData(request, data);
}

void TlsAccounts::post(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_TLS);
    std::unique_ptr<Objects::TlsAccount> account;
    {
        DB::Connection conn = DbPool::getConnection();
        account = std::make_unique<Objects::TlsAccount>(conn, body, session->getLanguage());
    }
    const unsigned taskId = parkForModuleRun(request);
    try {
        Objects::TlsAccount::asyncCreate(
            std::move(account), *session,
            [taskId](Objects::TlsAccount::RunEnd end, const Objects::TlsAccount& created, const std::string& message) {
                std::string why;
                QvcpHttpStorage* parked = moduleRunTask(taskId, why);
                if (!parked || !parked->request) {
                    Log::logf(Log::ERR, 0, nullptr, 0,
                              "Failed to load task for finished certwright exec (createAccount) -> unable to answer to "
                              "user: %s",
                              parked ? "request gone" : why.c_str());
                    if (parked)
                        parked->complete();
                    return;
                }
                try {
                    AuthSession* owner = AuthSession::checkCrud(*parked->request, UserInfo::CRUD_CREATE);
                    if (end != Objects::TlsAccount::RunEnd::Done) {
                        answerRunFailure(*parked, end, message);
                        return;
                    }
                    parked->response.addHeader(
                        "Location", apiPrefix() + "/tls/accounts/" + owner->encryptId(static_cast<uint32_t>(created.getId())));
                    parked->response.add("{\"success\":true}");
                    parked->request->answer(parked->response);
                } catch (const std::exception& e) {
                    Log::logf(Log::ERR, 0, nullptr, 0,
                              "Exception while trying to send answer for certwright (createAccount): %s", e.what());
                    parked->abort(Qvcp::InternalError, "Error while processing request. See log for details");
                    return;
                }
                parked->complete();
            });
    } catch (...) {
        // The run never started: its error is the request's one answer.
        QvcpTask::removeTask(taskId);
        throw;
    }
}

void TlsAccounts::patch(HttpRequest& request, json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_TLS);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::TlsAccount account(conn, id, session->getLanguage(), session);
    account.edit(body);
    account.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void TlsAccounts::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_TLS);
    bool deactivate = true;
    if (request.hasParam("deactivate")) {
        const std::string& value = request["deactivate"];
        if (value != "true" && value != "false")
            throw Http::exception(Http::BAD_REQUEST, "Invalid value for 'deactivate'");
        deactivate = value == "true";
    }
    std::unique_ptr<Objects::TlsAccount> account;
    {
        DB::Connection conn = DbPool::getConnection();
        account = std::make_unique<Objects::TlsAccount>(conn, session->decryptId(request.uriVar("id")),
                                                        session->getLanguage(), session);
    }
    if (!deactivate) {
        DB::Connection conn = DbPool::getConnection();
        DB::Transaction tx(conn);
        account->remove(conn, *session);
        tx.commit();
        answerNoContent(request);
        return;
    }
    const unsigned taskId = parkForModuleRun(request);
    try {
        Objects::TlsAccount::asyncDeactivate(
            std::move(account), *session,
            [taskId](Objects::TlsAccount::RunEnd end, const Objects::TlsAccount&, const std::string& message) {
                std::string why;
                QvcpHttpStorage* parked = moduleRunTask(taskId, why);
                if (!parked || !parked->request) {
                    Log::log(Log::ERR, 0, nullptr, 0,
                             "Failed to load task for finished certwright exec (deactivateAccount) -> unable to answer "
                             "to user");
                    if (parked)
                        parked->complete();
                    return;
                }
                try {
                    if (end != Objects::TlsAccount::RunEnd::Done) {
                        answerRunFailure(*parked, end, message);
                        return;
                    }
                    HttpResponse response(*parked->request);
                    response.setStatus(Http::NO_CONTENT);
                    parked->request->answer(response);
                } catch (const std::exception& e) {
                    Log::logf(Log::ERR, 0, nullptr, 0,
                              "Exception while trying to send answer for certwright (deactivateAccount): %s", e.what());
                    parked->abort(Qvcp::InternalError, "Error while processing request. See log for details");
                    return;
                }
                parked->complete();
            });
    } catch (...) {
        QvcpTask::removeTask(taskId);
        throw;
    }
}

} // namespace RestApi1
