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
    uint32_t module;
    uint32_t permission;
    std::vector<const char*> prefixes;
};

// Applied in this order; each removes its paths from users without the
// permission.
const std::vector<PathFilter>& pathFilters()
{
    static const std::vector<PathFilter> filters = {
        {1, 7, {"/contacts", "/countries", "/customers", "/panel", "/templates"}},
        {1, 9, {"/newsfeeds"}},
        {1, 6, {"/users"}},
        {2, 9, {"/apps", "/accounts/{account}/apps"}},
        {2, 6, {"/backup/db", "/backup/jobs/db", "/databases"}},
        {2, 3, {"/backup/web", "/backup/jobs/web", "/domains", "/dyndns", "/webspace"}},
        {2, 5, {"/files"}},
        {2, 7, {"/backup/mail", "/backup/jobs/mail", "/mailboxes"}},
        {2, 12, {"/tls"}},
        {3, 1, {"/backup/schedules", "/backup-storage", "/customlinks", "/dns", "/php-settings", "/servers"}},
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
    if (!session.hasPermission(1, 2))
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
            if (!session.hasPermission(filter.module, filter.permission))
                for (const char* prefix : filter.prefixes)
                    filterPaths(paths, prefix);
    }
    request.answer(HttpResponseJson(request, document, Http::OK));
}

} // namespace App
