#pragma once
// The caller's PHP templates and their php.ini variable definitions: read,
// create, change and delete a template, apply it, and a variable, addressed by template name, variable name
// and its two version bounds ("-" for none). A change marks its template
// changed; nothing reaches a web server until the template is applied.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class PhpSettings {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getTemplateList(HttpRequest& request);
    static void getTemplate(HttpRequest& request);
    static void createTemplate(HttpRequest& request, nlohmann::json& body);
    static void patchTemplate(HttpRequest& request, nlohmann::json& body);
    static void deleteTemplate(HttpRequest& request);
    static void createSetting(HttpRequest& request, nlohmann::json& body);
    static void getSetting(HttpRequest& request);
    static void patchSetting(HttpRequest& request, nlohmann::json& body);
    static void deleteSetting(HttpRequest& request);
};

} // namespace RestApi1
