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

// Whether the caller may call an operation, by the rights the document
// says it needs (any one of its list, and each it needs besides): held, or a contract's right that a
// caller who may act for his customers gets by acting for one (the route
// then answers him with that hint). An operation that needs none (it takes
// its own credentials, or looks at the object) stays for everyone.
bool mayCall(const WebSession& session, const json& operation)
{
    if (!operation.is_object())
        return true;
    const bool mayAct =
        !session.isMailbox() && !session.actsForAnotherUser() && session.hasPermission(Rights::PANEL_CUSTOMERS);
    auto holds = [&](const json& r) {
        if (!r.is_object() || !r.contains("module") || !r.contains("permission") ||
            !r["module"].is_number_unsigned() || !r["permission"].is_number_unsigned() ||
            r["module"].get<uint64_t>() > 255 || r["permission"].get<uint64_t>() > 255)
            return false;
        const Permissions::Pair right = Permissions::Pair::fromRow(
            static_cast<Permissions::ModulePermission>(r["module"].get<uint64_t>()),
            static_cast<Permissions::Permission>(r["permission"].get<uint64_t>()));
        return session.hasPermission(right) || (mayAct && Rights::perContract(right));
    };
    // Each right it needs besides one of its list.
    if (operation.contains("x-rights-also") && operation["x-rights-also"].is_array())
        for (const json& r : operation["x-rights-also"])
            if (!holds(r))
                return false;
    if (!operation.contains("x-rights") || !operation["x-rights"].is_array() || operation["x-rights"].empty())
        return true;
    for (const json& r : operation["x-rights"])
        if (holds(r))
            return true;
    return false;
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
