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

inline std::set<std::string> documentedOperations(const nlohmann::json& document)
{
    std::set<std::string> out;
    for (const auto& [path, item] : document.at("paths").items())
        for (const auto& [method, op] : item.items()) {
            std::string upper = method;
            for (char& c : upper)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out.insert(upper + " " + path);
        }
    return out;
}

} // namespace apidoctest
