#pragma once
// The panel resource: the panel-wide facts and switches (program version
// and build, maintenance mode, the report consents, the database in use),
// the caller's own outgoing-mail settings with a test mail, the caller's own
// versions of the panel's mail templates, and the software bill of
// materials. Mail settings and templates always belong to the session's
// customer: no route takes a customer id.

#include <nlohmann/json_fwd.hpp>

class HttpRequest;
class HttpRouter;

namespace RestApi1 {

class Panel {
public:
    static unsigned addRoutes(HttpRouter& router);

    static void get(HttpRequest& request);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void mailSettingsGet(HttpRequest& request);
    static void mailSettingsPatch(HttpRequest& request, nlohmann::json& body);
    static void mailTemplateList(HttpRequest& request);
    static void mailTemplateGet(HttpRequest& request);
    static void mailTemplatePatch(HttpRequest& request, nlohmann::json& body);
    static void sbom(HttpRequest& request);

    // The back-end bill as the build wrote it (resource_path's
    // "sbom-backend.json") made a CycloneDX 1.6 document with a new serial
    // number.
    static nlohmann::json backendSbom();
};

} // namespace RestApi1
