#include "server/WebApp/Endpoints.h"

#include "server/Session/WebSession.h"
#include "server/WebApp/ApiDocument.h"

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

// The operations the caller may call, as the document's own rule says;
// one who may act for his customers gets theirs.
bool mayCall(const WebSession& session, const json& operation)
{
    const bool mayAct =
        !session.isMailbox() && !session.actsForAnotherUser() && session.hasPermission(Rights::PANEL_CUSTOMERS);
    return ApiDocument::mayCall(
        operation, [&](Permissions::Pair right) { return session.hasPermission(right); }, mayAct);
}

// Leaves of each path the operations the caller may call, and of the
// paths those that keep one.
void filterOperations(json& paths, const WebSession& session)
{
    for (auto path = paths.begin(); path != paths.end();) {
        if (path->is_object())
            for (auto op = path->begin(); op != path->end();)
                op = mayCall(session, *op) ? std::next(op) : path->erase(op);
        path = path->is_object() && path->empty() ? paths.erase(path) : std::next(path);
    }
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
    if (document.contains("paths") && document["paths"].is_object())
        filterOperations(document["paths"], session);
    request.answer(HttpResponseJson(request, document, Http::OK));
}

} // namespace App
