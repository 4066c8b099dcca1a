#include "Commands.h"

#include "Vevi/Directory.h"

#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {
// Field descriptions as the panel's form reads them.
const char* const tosField =
    R"({"name": "Terms of service", "description": "You need to accept the terms of service.", "type": "boolean", "default": true, "required": true})";
const char* const contactField =
    R"({"name": "Contact", "description": "One or more e-mail addresses responsible for this account.", "type": "emailList", "default": []})";
const char* const eabHmacField =
    R"({"name": "EAB HMAC", "description": "EAB HMAC received from TLS provider", "type": "string", "pattern": "^[a-zA-Z0-9\\-_]+$", "required": true})";
const char* const eabKidField =
    R"({"name": "EAB keyId", "description": "EAB key ID received from TLS provider", "type": "string", "pattern": "^[a-zA-Z0-9\\-_:\\/?#\\[\\]@!$%&'\\(\\)*+,;=._~]+$", "required": true})";
} // namespace

json Register::run(json& request)
{
    json& configuration = request.at("configuration");
    if (!configuration.is_object() || !configuration.contains("directory"))
        Log::log(Log::ERR, 0, nullptr, 0, "r::r: key 'directory' not found: " + configuration.dump());
    json override = configuration.is_object() && configuration.contains("override") ? configuration["override"]
                                                                                      : json();
    const std::string url = configuration.at("directory").get<std::string>();
    Vevi::Directory* directory = Vevi::Directory::get(url, override);

    json form;
    form["params"]["termsOfServiceAgreed"] = json::parse(tosField);
    auto contactRequired = configuration.find("contactRequired");
    const bool hasContactRequired = contactRequired != configuration.end();
    if (!hasContactRequired || contactRequired->get<bool>()) {
        form["params"]["contact"] = json::parse(contactField);
        if (hasContactRequired)
            form["params"]["contact"]["required"] = true;
    }
    form["tos"] = directory->getTermsOfService();
    if (directory->isExternalAccountRequired()) {
        form["params"]["eab-hmac"] = json::parse(eabHmacField);
        form["params"]["eab-kid"] = json::parse(eabKidField);
    }
    return json{
        {"success", true},
        {"final", true},
        {"name", "certwright.vevi"},
        {"description", "VEVI protocol client for ordering TLS certificates"},
        {"inputs", {{"newAccount", form}}},
    };
}
