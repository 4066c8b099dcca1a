#include "server/WebApp/Endpoints.h"

#include "server/Session/WebSession.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/FileUtil.h"
#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace App {

namespace {

struct PathFilter {
    Permissions::Pair right;
    std::vector<const char*> prefixes;
};

// Applied in this order; each removes its paths from users without the
// permission.
const std::vector<PathFilter>& pathFilters()
{
    static const std::vector<PathFilter> filters = {
        {Rights::PANEL_CUSTOMERS, {"/contacts", "/countries", "/customers", "/panel", "/templates"}},
        {Rights::PANEL_SETTINGS, {"/newsfeeds"}},
        {Rights::PANEL_USERS, {"/users"}},
        {Rights::HOSTING_APPS, {"/apps", "/accounts/{account}/apps"}},
        {Rights::HOSTING_DATABASES, {"/backup/db", "/backup/jobs/db", "/databases"}},
        {Rights::HOSTING_WEBSPACE, {"/backup/web", "/backup/jobs/web", "/domains", "/dyndns", "/files", "/webspace"}},
        {Rights::HOSTING_MAIL, {"/backup/mail", "/backup/jobs/mail", "/mailboxes"}},
        {Rights::HOSTING_TLS, {"/tls"}},
        {Rights::SERVER_SERVERS,
         {"/backup/schedules", "/backup-storage", "/customlinks", "/dns", "/php-settings", "/servers"}},
    };
    return filters;
}

} // namespace

void filterPaths(json& paths, const std::string& prefix)
{
    for (auto it = paths.begin(); it != paths.end();) {
        const std::string& name = it.key();
        const bool match = name == prefix ||
                           (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
                               name[prefix.size()] == '/');
        if (match)
            it = paths.erase(it);
        else
            ++it;
    }
}

void ApiDoc::get(HttpRequest& request)
{
    WebSession& session = webSession(request);
    if (!session.hasPermission(Rights::PANEL_API))
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
    const std::string archive =
        FileUtil::absName((*cfg)["resource_path"], (*cfg)["base_path"]) + "/qv.res";
    auto [length, data] = CdbCache::get(archive)->find("res/_ApiDocumentation.json");
    if (!data || length == 0) {
        request.answer(HttpError(request, Http::NOT_FOUND, "", nullptr));
        return;
    }
    // The archive is ours, but a bound on its nesting costs nothing.
    json document = JsonInput::parse(std::string(data, length));
    if (document.contains("paths")) {
        json& paths = document["paths"];
        for (const PathFilter& filter : pathFilters())
            if (!session.hasPermission(filter.right))
                for (const char* prefix : filter.prefixes)
                    filterPaths(paths, prefix);
    }
    request.answer(HttpResponseJson(request, document, Http::OK));
}

} // namespace App
