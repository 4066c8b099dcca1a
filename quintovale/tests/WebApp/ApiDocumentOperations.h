#pragma once
// The operations ("METHOD /path") of the REST API as its router installs
// them and as a document names them, for tests that hold one against the
// other.

#include "server/Rest/RestApi1.h"
#include "server/WebApp/ApiDocument.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRouter.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <string>

namespace apidoctest {

// Every route of the router below the API root, as the document names it.
inline std::set<std::string> routedOperations(const HttpRouter& router)
{
    std::set<std::string> out;
    for (const auto& [method, pattern] : router.routeList()) {
        const std::string path = App::ApiDocument::documentPath(pattern, RestApi1::apiPrefix());
        if (!path.empty())
            out.insert(Http::methodNames.at(method) + " " + path);
    }
    return out;
}

// A document's method ("get") as HTTP writes it ("GET").
inline std::string upperMethod(std::string method)
{
    for (char& c : method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return method;
}

// The method HTTP writes as `upper`; GET for a name it has none for.
inline Http::Method methodNamed(const std::string& upper)
{
    for (const auto& [method, name] : Http::methodNames)
        if (name == upper)
            return method;
    return Http::GET;
}

inline std::set<std::string> documentedOperations(const nlohmann::json& document)
{
    std::set<std::string> out;
    for (const auto& [path, item] : document.at("paths").items())
        for (const auto& [method, op] : item.items())
            out.insert(upperMethod(method) + " " + path);
    return out;
}

// Whether a caller holding `held` ("module,permission" each) may call the
// operation by the rights its document names, judged here from the
// document alone: one of its "x-rights" (an empty list asks for none) and
// every one of its "x-rights-also".
inline bool rightsAllow(const nlohmann::json& op, const std::set<std::string>& held)
{
    const auto holds = [&](const nlohmann::json& right) {
        return held.count(std::to_string(right.at("module").get<unsigned>()) + "," +
                          std::to_string(right.at("permission").get<unsigned>())) > 0;
    };
    bool allowed = op.at("x-rights").empty();
    for (const nlohmann::json& right : op.at("x-rights"))
        allowed = allowed || holds(right);
    for (const nlohmann::json& right : op.value("x-rights-also", nlohmann::json::array()))
        allowed = allowed && holds(right);
    return allowed;
}

} // namespace apidoctest
