/*
 * Installs the routes of the REST resources at start and supplies the request checks and JSON
 * answers their handlers share. addRoutes first stores the URL prefix and clears the route
 * counter, then runs a table of installers and adds up the numbers they return. Both values are
 * file-wide variables: resources read the prefix through apiPrefix while they register, and
 * answerCreated reads it later for its Location header, so addRoutes has to run first. parseShow
 * and checkPaging report bad input by throwing a 400 exception, while the answer functions hand
 * one finished response to the request.
 */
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
#include <functional>
#include <utility>

namespace RestApi1 {

namespace Pattern {
const char* const id = "^[a-zA-Z0-9_-]+$";
const char* const serverId = "^[\\w\\d\\.\\-\\_]{1,128}$";
// The lookahead holds the length to 1 to 32 characters; the rest demands at least one letter,
// underscore or hyphen after any leading digits. So "12ab" matches and "123" does not, which keeps
// a purely numeric name out. Capitals match too, because of the i flag.
const char* const account = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";
// The lookahead sets the length and is what refuses an empty value, since the class after it would
// accept one.
const char* const printable50 = "(?s)^(?=.{1,50}$)[[:print:]]*$";
} // namespace Pattern

namespace {

// Written by addRoutes without a lock, so it must not change once handlers can read it.
std::string g_prefix;

// Counts what the resources register, so that the start-up log can say how
// much of the interface this build serves.
std::atomic<unsigned> g_routes{0};

} // namespace

// Empty until addRoutes has run. The reference is to the shared string itself, not to a copy.
const std::string& apiPrefix()
{
    return g_prefix;
}

unsigned routeCount()
{
    return g_routes;
}

void addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter, QvServerJobQueue* jobQueue, EventLoop* loop,
    const std::function<void(const char* installer)>& installed)
{
    // Has to be set before the installers run, because they build their paths from it: with
    // "/panel" configured, the server routes start at "/panel/api/v1/servers".
    g_prefix = (*cfg)["http_url_prefix"] + "/api/v1";
    // Starts the sum afresh, so a repeated call does not count on top of the earlier one.
    g_routes = 0;
    // A name or id that cannot be one names no object: the interface
    // answers that as it answers an unknown one.
    router.unmatchedVariableIsNoRoute(g_prefix + "/");
    // The resources in the order the interface installs them; each says how
    // many routes it registered, and the route table beside this file says
    // which.
    const std::pair<const char*, std::function<unsigned()>> installers[] = {
        {"Accounts",
            [&] {
                // C++ leaves the order in which the operands of + are evaluated open, so these
                // four registrations must not rely on one another's order.
                return Accounts::addRoutes(router) + AccountApps::addRoutes(router) +
                       Accounts::addScreenshotRoutes(router, jobQueue) +
                       BuilderSites::addRoutes(router, jobQueue, loop);
            }},
        {"Backups", [&] { return Backups::addRoutes(router); }},
        {"BackupSchedules", [&] { return BackupSchedules::addRoutes(router); }},
        {"BackupStorage", [&] { return BackupStorage::addRoutes(router); }},
        {"Contacts", [&] { return Contacts::addRoutes(router); }},
        {"Countries", [&] { return Countries::addRoutes(router); }},
        {"Cron", [&] { return Cron::addRoutes(router); }},
        {"Customers", [&] { return Customers::addRoutes(router); }},
        {"CustomLinks", [&] { return CustomLinks::addRoutes(router); }},
        {"Databases", [&] { return Databases::addRoutes(router, qvcpRouter); }},
        {"DnsManagement", [&] { return DnsManagement::addRoutes(router); }},
        {"Domains", [&] { return Domains::addRoutes(router); }},
        {"EventLogs", [&] { return EventLogs::addRoutes(router); }},
        {"Extensions", [&] { return Extensions::addRoutes(loop, jobQueue, router); }},
        {"Files", [&] { return Files::addRoutes(router, qvcpRouter); }},
        {"FtpAccounts", [&] { return FtpAccounts::addRoutes(router, qvcpRouter); }},
        {"Mailboxes", [&] { return Mailboxes::addRoutes(router); }},
        {"Massmail", [&] { return Massmail::addRoutes(jobQueue, router); }},
        {"NagiosCheck", [&] { return NagiosCheck::addRoutes(router); }},
        {"News", [&] { return News::addRoutes(router, jobQueue); }},
        {"Panel", [&] { return Panel::addRoutes(router); }},
        {"PhpSettings", [&] { return PhpSettings::addRoutes(router); }},
        {"Processes", [&] { return Processes::addRoutes(router, qvcpRouter); }},
        {"Protection", [&] { return Protection::addRoutes(router); }},
        {"Reports", [&] { return Reports::addRoutes(router); }},
        {"Servers", [&] { return Servers::addRoutes(router, qvcpRouter); }},
        {"SshKeys", [&] { return SshKeys::addRoutes(router, qvcpRouter); }},
        {"Sso", [&] { return Sso::addRoutes(router); }},
        {"Stats", [&] { return Stats::addRoutes(router); }},
        {"Templates", [&] { return Templates::addRoutes(router); }},
        {"TlsAccounts", [&] { return TlsAccounts::addRoutes(router); }},
        {"TlsCerts", [&] { return TlsCerts::addRoutes(router); }},
        {"TlsProviders", [&] { return TlsProviders::addRoutes(router); }},
        {"Users", [&] { return Users::addRoutes(router); }},
        {"WebApps", [&] { return WebApps::addRoutes(router, qvcpRouter); }},
    };
    for (const auto& [name, install] : installers) {
        g_routes += install();
        // The default is an empty std::function, and calling that would throw
        // std::bad_function_call.
        if (installed)
            installed(name);
    }
}

// Only flags that were named get an entry, so a missing key means "not asked for". A missing or
// empty parameter gives an empty map.
std::map<std::string, bool> parseShow(const HttpRequest& request, const std::vector<std::string>& allowed)
{
    std::map<std::string, bool> out;
    if (!request.hasParam("show"))
        return out;
    const std::string& value = request["show"];
    if (value.empty())
        return out;
    // For "a,b" the first pass takes "a" and moves pos to 2; the second finds no comma, takes "b"
    // and stops. A trailing comma leaves an empty last piece, which is refused like any unknown
    // flag unless the caller allows an empty name.
    size_t pos = 0;
    for (;;) {
        size_t comma = value.find(',', pos);
        std::string piece = value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        bool known = false;
        for (const auto& a : allowed)
            known = known || a == piece;
        if (!known)
            throw Http::exception(Http::BAD_REQUEST, "Unrecognized show flag: " + piece);
        // A flag named twice just sets the same entry again.
        out[piece] = true;
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

void checkPaging(const HttpRequest& request)
{
    // Defaults for parameters that are left out. Page is read before count because the row check
    // in the count pass needs the page number.
    uint64_t values[2] = {1, 0};
    const char* names[2] = {"page", "count"};
    for (int i = 0; i < 2; i++) {
        if (!request.hasParam(names[i]))
            continue;
        const std::string& text = request[names[i]];
        // Nine digits at most keep the value below 1,000,000,000, so std::stoull cannot throw and
        // the product below fits in 64 bits. Signs and blanks fail the digit test.
        bool ok = !text.empty() && text.size() <= 9;
        for (char c : text)
            ok = ok && c >= '0' && c <= '9';
        if (ok)
            values[i] = std::stoull(text);
        if (ok && i == 1)
            ok = values[1] <= maxPageSize;
        // The test for a page above 1 also keeps page 0 from wrapping in the subtraction. With a
        // count of 10000, page 429497 starts at row 4294960000 and passes; page 429498 starts at
        // 4294970000, above 4294967295, and is refused under the name "count". Without a count
        // this check does not run.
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

// Chosen for temporaries and std::move only; a named variable passed as it is, as in
// Servers::getDetails, goes to the copying overload. The caller's object is left moved-from.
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

// The path comes without a leading slash, such as "servers/" plus the host id. The data stays the
// caller's and is copied; when it is null the answer has no "data" member.
void answerCreated(HttpRequest& request, const std::string& path, const nlohmann::json* data)
{
    nlohmann::json body{{"success", true}};
    if (data)
        body["data"] = *data;
    HttpResponseJson response(request, body, Http::CREATED);
    response.addHeader("Location", g_prefix + "/" + path);
    request.answer(response);
}

// HTTP allows no body with 204, hence the plain response instead of the JSON one.
void answerNoContent(HttpRequest& request)
{
    HttpResponse response(request);
    response.setStatus(Http::NO_CONTENT);
    request.answer(response);
}

} // namespace RestApi1
