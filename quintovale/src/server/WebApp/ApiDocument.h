#pragma once
// The REST API's OpenAPI document, made at build time from the routes the
// panel installs and the description table beside each resource's code
// ("Rest/<Resource>.api.json": per route its summary, the rights and
// contract features it needs, its body and the answers it gives). The
// routes say the paths, methods and path variables; the tables say what
// routes cannot. A route without a description, or a description of a
// route that is not installed, is a build failure: the document cannot
// drift from the router.

#include "libtessel/Socket/Http/Http.h"
#include "server/Objects/Core/Permissions.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace App::ApiDocument {

using RouteList = std::vector<std::pair<Http::Method, std::string>>;

// Every "*.api.json" of dir merged into one object keyed "METHOD /path",
// each entry with the file's name (without ".api.json") as its "tag".
// std::runtime_error for an unreadable file or a key given twice.
nlohmann::json loadDescriptions(const std::string& dir);

// "/a/{name:regex}/b" below apiPrefix as the document writes it:
// "/a/{name}/b". Empty for a route outside apiPrefix.
std::string documentPath(const std::string& pattern, const std::string& apiPrefix);

// The document for the routes below apiPrefix. Every mismatch between the
// routes and the descriptions, and every description the builder cannot
// read, is appended to problems as one line; the document is made anyway.
nlohmann::json build(const RouteList& routes, const std::string& apiPrefix, const nlohmann::json& descriptions,
    std::vector<std::string>& problems);

// Whether a caller may call an operation of the document, by the rights it
// names (any one of "x-rights", and each of "x-rights-also"): one he holds,
// or a contract's right that a caller who may act for his customers
// (mayAct) gets by acting for one; the route then answers him, himself,
// with that hint. An operation that names none (it takes its own
// credentials, or looks at the object) is for everyone. Each caller's
// served document keeps the operations this allows him.
bool mayCall(const nlohmann::json& operation, const std::function<bool(Permissions::Pair)>& holds, bool mayAct);

} // namespace App::ApiDocument
