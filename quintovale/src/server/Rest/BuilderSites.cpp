#include "server/Rest/BuilderSites.h"

#include "server/Agents/QvcpHttpStorage.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Extensions/Extension.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Objects/Changes/ContractChange.h"
#include "server/Objects/Changes/HostChange.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <strings.h>

namespace RestApi1 {

namespace {

const char* const kFailedText = "Failed to execute extension. See log for details.";

// The host of the site serves it from now on.
void pointHostAtSite(DB::Connection& conn, AuthSession& session, const std::string& host)
{
    const auto ids =
        Objects::HostNames::getIdsByName(conn, session.getCustomerId(), host, session.getLanguage(), false, 0);
    Objects::Domain domain(conn, ids.first, session);
    Objects::Subdomain sub(conn, domain, ids.second, session);
    // A host that was switched off serves the site too: a site whose
    // host stayed dark would be a save that did nothing.
    sub.web_enabled(true);
    sub.web_type("builder");
    sub.web_target(host);
    Objects::HostChange(sub).save(conn, session, false);
}

// After the COMMIT: the extension's work for the site (in the process that
// runs extension programs) and, when a host changed, the contract's web
// configuration to its server.
void startWorkAfterCommit(DB::Transaction& tx, DB::Connection& conn, QvServerJobQueue* queue, EventLoop* loop,
                          uint64_t siteId, uint64_t accountId, bool hostsChanged)
{
    if (queue && loop)
        tx.afterCommit([queue, loop, &conn, siteId] {
            Objects::SiteBuilderSite::checkPendingOperations(*queue, *loop, conn, 0, siteId, 0, false);
        });
    if (hostsChanged)
        tx.afterCommit([&conn, accountId] { Objects::ContractChange::checkPendingOperations(conn, 0, accountId, 0, 0); });
}

void answerSiteSaved(HttpRequest& request, const Objects::Account& account, const std::string& host)
{
    HttpResponseJson response(request, nlohmann::json{{"success", true}}, Http::OK);
    response.addHeader("Location", apiPrefix() + "/accounts/" + account.getName() + "/buildersites/" + host);
    request.answer(response);
}

void answerParked(QvcpHttpStorage& task, Http::Status status, const nlohmann::json& body)
{
    task.response.setStatus(status);
    task.response.contentType("application/json");
    task.response.add(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (task.request)
        task.request->answer(task.response);
    task.complete();
}

// Text from the extension, cut for the log.
std::string shown(const nlohmann::json& value)
{
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    return text.size() > 400 ? text.substr(0, 400) + "..." : text;
}

void openAnswer(uint32_t taskId, uint64_t siteId, DB::Connection& conn, bool ok, const nlohmann::json& result)
{
    auto* task = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId));
    if (!task)
        return;
    if (!ok) {
        if (result.is_object()) {
            if (result.contains("detail"))
                Log::logf(Log::ERR, 0, nullptr, 0, "%s", shown(result["detail"]).c_str());
            if (result.contains("stdout"))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "STDOUT: %s", shown(result["stdout"]).c_str());
            if (result.contains("stderr"))
                Log::logf(Log::DEBUG, 0, nullptr, 0, "STDERR: %s", shown(result["stderr"]).c_str());
        }
        answerParked(*task, Http::INTERNAL_SERVER_ERROR, {{"success", false}, {"detail", kFailedText}});
        return;
    }
    const bool success = result.is_object() && result.contains("success") && result["success"].is_boolean() &&
                         result["success"].get<bool>();
    if (!success) {
        std::string detail = kFailedText;
        if (result.is_object() && result.contains("detail") && result["detail"].is_string())
            detail = result["detail"].get<std::string>();
        if (result.is_object() && result.contains("body"))
            Log::logf(Log::ERR, 0, nullptr, 0, "Sitebuilder error: %s", shown(result["body"]).c_str());
        answerParked(*task, Http::INTERNAL_SERVER_ERROR, {{"success", false}, {"detail", detail}});
        return;
    }
    // The address goes to a person's browser: only a web address, and none
    // that carries a login or could run as a script there.
    // Programs name it "url"; older ones answered it as "data".
    nlohmann::json url;
    if (result.contains("url"))
        url = result["url"];
    else if (result.contains("data"))
        url = result["data"];
    if (!url.is_string() || !builderUrlAllowed(url.get<std::string>())) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Sitebuilder gave no usable address: %s", shown(url).c_str());
        answerParked(*task, Http::INTERNAL_SERVER_ERROR, {{"success", false}, {"detail", kFailedText}});
        return;
    }
    if (result.contains("storage"))
        Objects::SiteBuilderSite::updateConfigStorage(conn, siteId, result["storage"]);
    answerParked(*task, Http::OK, {{"success", true}, {"data", {{"url", url}}}});
}

} // namespace

bool builderUrlAllowed(const std::string& url)
{
    if (url.size() > 2048)
        return false;
    size_t start = 0;
    for (const char* scheme : {"https://", "http://"}) {
        const size_t n = std::char_traits<char>::length(scheme);
        if (url.size() > n && strncasecmp(url.c_str(), scheme, n) == 0) {
            start = n;
            break;
        }
    }
    if (start == 0)
        return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>')
            return false;
    const size_t end = url.find_first_of("/?#", start);
    const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return !authority.empty() && authority.find('@') == std::string::npos && authority[0] != ':';
}

unsigned BuilderSites::addRoutes(HttpRouter& router, QvServerJobQueue* queue, EventLoop* loop)
{
    const std::string base = apiPrefix() + "/accounts/{account:" + Pattern::account + "}/buildersites";
    const std::string one = base + "/{site:" + Objects::SiteBuilderSite::kDomainPattern + "}";
    router.get(base, true, HttpRouter::Handler(&BuilderSites::list));
    router.post(base, true, HttpRouter::JsonHandler([queue, loop](HttpRequest& r, nlohmann::json& b) {
        create(queue, loop, r, b);
    }));
    router.get(one, true, HttpRouter::Handler(&BuilderSites::get));
    router.patch(one, true, HttpRouter::JsonHandler([queue, loop](HttpRequest& r, nlohmann::json& b) {
        edit(queue, loop, r, b);
    }));
    router.del(one, true, HttpRouter::Handler([queue, loop](HttpRequest& r) { remove(queue, loop, r); }));
    router.get(one + "/open", true, HttpRouter::Handler([queue, loop](HttpRequest& r) { open(queue, loop, r); }));
    return 6;
}

void BuilderSites::list(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    nlohmann::json data = nlohmann::json::array();
    for (const auto& site : Objects::SiteBuilderSite::getList(conn, account, *session))
        data.push_back(static_cast<nlohmann::json>(site));
    answerData(request, std::move(data));
}

void BuilderSites::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::SiteBuilderSite site(conn, account, request.uriVar("site"), *session);
    answerData(request, static_cast<nlohmann::json>(site));
}

void BuilderSites::create(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    std::string reason;
    if (!account.allowSiteBuilderSiteCreation(&reason))
        throw Http::exception(Http::SERVICE_UNAVAILABLE, reason);
    DB::Transaction tx(conn);
    Objects::SiteBuilderSite site(body, account, session->getLanguage());
    // The plan's number of sites holds as the other limits of a contract do.
    if (!account.allowAnotherSiteBuilderSite(conn, &reason))
        throw basic_Object::InputException(nlohmann::json{{"domain", reason}});
    site.save(conn, account, *session);
    pointHostAtSite(conn, *session, site.getDomain());
    startWorkAfterCommit(tx, conn, queue, loop, site.getId(), account.getId(), true);
    tx.commit();
    answerSiteSaved(request, account, site.getDomain());
}

void BuilderSites::edit(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    Objects::SiteBuilderSite site(conn, account, request.uriVar("site"), *session);
    site.edit(body);
    site.save(conn, account, *session);
    pointHostAtSite(conn, *session, site.getDomain());
    startWorkAfterCommit(tx, conn, queue, loop, site.getId(), account.getId(), true);
    tx.commit();
    answerSiteSaved(request, account, site.getDomain());
}

void BuilderSites::remove(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    Objects::SiteBuilderSite site(conn, account, request.uriVar("site"), *session);
    // The hosts switched off here are changed by a plain UPDATE, which
    // marks nothing of the contract: without the mark its web server would
    // go on serving them from the site's directory.
    if (Objects::Subdomain::disableIfConfiguredTo(conn, "builder", site.getId(), ""))
        Objects::WebServerDocument::sendAfterCommit(Objects::ContractSends::of(tx, conn), conn, account.getServerId(),
                                                  account.getId());
    site.remove(conn);
    startWorkAfterCommit(tx, conn, queue, loop, site.getId(), account.getId(), false);
    tx.commit();
    answerSuccess(request);
}

void BuilderSites::open(QvServerJobQueue* queue, EventLoop* loop, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_SITEBUILDER);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::SiteBuilderSite site(conn, account, request.uriVar("site"), *session);
    if (site.getStatus() != Objects::SiteBuilderSite::OK)
        throw Http::exception(Http::CONFLICT,
                              I18n::gettext(session->getLanguage(), "Site status is not \"OK\". Please try again later."));
    // Extension programs run in the panel server process only.
    if (!queue || !loop)
        throw Http::exception(Http::SERVICE_UNAVAILABLE,
                              I18n::gettext(session->getLanguage(), "The site builder is not available."));
    auto& task = QvcpTask::newTask<QvcpHttpStorage>(request, 30);
    const uint32_t taskId = task.getId();
    const uint64_t siteId = site.getId();
    request.handOver();
    try {
        Objects::Extension::createObjectUrl(
            *queue, *loop, conn, account.getSiteBuilderCfgId(), site.getSiteConfig(),
            [taskId, siteId](DB::Connection& c, bool ok, const nlohmann::json& result) {
                try {
                    openAnswer(taskId, siteId, c, ok, result);
                } catch (const std::exception& e) {
                    Log::logf(Log::ERR, 0, nullptr, 0, "Extension createObjectUrl response handling failed: %s",
                              e.what());
                }
            },
            session->getLanguage());
    } catch (const std::exception& e) {
        // Nothing runs for the request: it is answered now, not by the
        // time-out.
        Log::logf(Log::ERR, 0, nullptr, 0, "Site builder not started: %s", e.what());
        if (auto* parked = dynamic_cast<QvcpHttpStorage*>(QvcpTask::getTask(taskId)))
            parked->error(Http::SERVICE_UNAVAILABLE,
                          I18n::gettext(session->getLanguage(), "The site builder is not available."));
    }
}

} // namespace RestApi1
