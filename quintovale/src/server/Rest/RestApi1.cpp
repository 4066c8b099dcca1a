#include "server/Rest/RestApi1.h"

#include "server/Rest/Accounts.h"
#include "server/Rest/BuilderSites.h"
#include "server/Rest/BackupSchedules.h"
#include "server/Rest/BackupStorages.h"
#include "server/Rest/Backups.h"
#include "server/Rest/Contacts.h"
#include "server/Rest/CustomLinks.h"
#include "server/Rest/Countries.h"
#include "server/Rest/Reports.h"
#include "server/Rest/UsageTotals.h"
#include "server/Rest/Cron.h"
#include "server/Rest/Protection.h"
#include "server/Rest/Customers.h"
#include "server/Rest/Databases.h"
#include "server/Rest/DnsManagement.h"
#include "server/Rest/Domains.h"
#include "server/Rest/EventLogs.h"
#include "server/Rest/Extensions.h"
#include "server/Rest/FtpAccounts.h"
#include "server/Rest/Mailboxes.h"
#include "server/Rest/Massmail.h"
#include "server/Rest/Panel.h"
#include "server/Rest/PhpSettings.h"
#include "server/Rest/Processes.h"
#include "server/Rest/NagiosCheck.h"
#include "server/Rest/News.h"
#include "server/Rest/Servers.h"
#include "server/Rest/SshKeys.h"
#include "server/Rest/Sso.h"
#include "server/Rest/Templates.h"
#include "server/Rest/TlsAccounts.h"
#include "server/Rest/TlsCertificates.h"
#include "server/Rest/TlsProviders.h"
#include "server/Rest/Users.h"
#include "server/Rest/WebApps.h"
#include "server/Rest/WebspaceFiles.h"

#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <atomic>

namespace RestApi1 {

namespace Pattern {
const char* const id = "^[a-zA-Z0-9_-]+$";
const char* const serverId = "^[\\w\\d\\.\\-\\_]{1,128}$";
const char* const account = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";
const char* const printable50 = "(?s)^(?=.{1,50}$)[[:print:]]*$";
} // namespace Pattern

namespace {

std::string g_prefix;

// Counts what the resources register, so that the start-up log can say how
// much of the interface this build serves.
std::atomic<unsigned> g_routes{0};

} // namespace

const std::string& apiPrefix()
{
    return g_prefix;
}

unsigned routeCount()
{
    return g_routes;
}

namespace detail {
void counted(unsigned n)
{
    g_routes += n;
}
} // namespace detail

void addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter, QvServerJobQueue* jobQueue, EventLoop* loop)
{
    g_prefix = (*cfg)["http_url_prefix"] + "/api/v1";
    g_routes = 0;
    // A name or id that cannot be one names no object: the interface
    // answers that as it answers an unknown one.
    router.unmatchedVariableIsNoRoute(g_prefix + "/");
    // The installer order of the full interface; resources not built yet
    // register nothing rather than routes that only refuse.
    detail::counted(Accounts::addRoutes(router));
    detail::counted(BuilderSites::addRoutes(router, jobQueue, loop));
    detail::counted(AccountApps::addRoutes(router));
    detail::counted(Accounts::addScreenshotRoutes(router, jobQueue));
    detail::counted(Contacts::addRoutes(router));
    detail::counted(Countries::addRoutes(router));
    detail::counted(CustomLinks::addRoutes(router));
    detail::counted(Reports::addRoutes(router));
    detail::counted(Stats::addRoutes(router));
    detail::counted(Customers::addRoutes(router));
    detail::counted(Databases::addRoutes(router, qvcpRouter));
    detail::counted(DnsManagement::addRoutes(router));
    detail::counted(Domains::addRoutes(router));
    detail::counted(EventLogs::addRoutes(router));
    detail::counted(Extensions::addRoutes(loop, jobQueue, router));
    detail::counted(Mailboxes::addRoutes(router));
    detail::counted(Massmail::addRoutes(jobQueue, router));
    detail::counted(Panel::addRoutes(router));
    detail::counted(Processes::addRoutes(router, qvcpRouter));
    detail::counted(Servers::addRoutes(router, qvcpRouter));
    detail::counted(Sso::addRoutes(router));
    detail::counted(Users::addRoutes(router));
    detail::counted(Cron::addRoutes(router));
    detail::counted(Protection::addRoutes(router));
    detail::counted(PhpSettings::addRoutes(router));
    detail::counted(Templates::addRoutes(router));
    detail::counted(FtpAccounts::addRoutes(router, qvcpRouter));
    detail::counted(Files::addRoutes(router, qvcpRouter));
    detail::counted(SshKeys::addRoutes(router, qvcpRouter));
    detail::counted(TlsAccounts::addRoutes(router));
    detail::counted(TlsCerts::addRoutes(router));
    detail::counted(TlsProviders::addRoutes(router));
    detail::counted(Backups::addRoutes(router));
    detail::counted(BackupSchedules::addRoutes(router));
    detail::counted(BackupStorage::addRoutes(router));
    detail::counted(News::addRoutes(router, jobQueue));
    detail::counted(WebApps::addRoutes(router, qvcpRouter));
    // Outside the interface's prefix and count: a monitoring system's.
    NagiosCheck::addRoutes(router);
}

std::map<std::string, bool> parseShow(const HttpRequest& request, const std::vector<std::string>& allowed)
{
    std::map<std::string, bool> out;
    if (!request.hasParam("show"))
        return out;
    const std::string& value = request["show"];
    if (value.empty())
        return out;
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        std::string piece = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        bool known = false;
        for (const auto& a : allowed)
            known = known || a == piece;
        if (!known)
            throw Http::exception(Http::BAD_REQUEST, "Unrecognized show flag: " + piece);
        out[piece] = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

void checkPaging(const HttpRequest& request)
{
    uint64_t values[2] = {1, 0};
    const char* names[2] = {"page", "count"};
    for (int i = 0; i < 2; i++) {
        if (!request.hasParam(names[i]))
            continue;
        const std::string& text = request[names[i]];
        bool ok = !text.empty() && text.size() <= 9;
        for (char c : text)
            ok = ok && c >= '0' && c <= '9';
        if (ok)
            values[i] = std::stoull(text);
        if (ok && i == 1)
            ok = values[1] <= maxPageSize;
        if (ok && i == 1 && values[0] > 1)
            ok = (values[0] - 1) * values[1] <= UINT32_MAX;
        if (!ok)
            throw Http::exception(Http::BAD_REQUEST, std::string("Invalid value for '") + names[i] + "'");
    }
}

void answerData(HttpRequest& request, const nlohmann::json& data)
{
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}, {"data", data}}, Http::OK));
}

void answerData(HttpRequest& request, nlohmann::json&& data)
{
    // An initializer list copies what it holds: a whole object's view would
    // be copied once more just to be wrapped.
    nlohmann::json body = nlohmann::json::object();
    body["success"] = true;
    body["data"] = std::move(data);
    request.answer(HttpResponseJson(request, body, Http::OK));
}

void answerSuccess(HttpRequest& request)
{
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}}, Http::OK));
}

void answerCreated(HttpRequest& request, const std::string& path, const nlohmann::json* data)
{
    nlohmann::json body{{"success", true}};
    if (data)
        body["data"] = *data;
    HttpResponseJson response(request, body, Http::CREATED);
    response.addHeader("Location", g_prefix + "/" + path);
    request.answer(response);
}

void answerNoContent(HttpRequest& request)
{
    HttpResponse response(request);
    response.setStatus(Http::NO_CONTENT);
    request.answer(response);
}

} // namespace RestApi1
