// The systemd units of a server's services: state, log and control, each
// answered by the server's agent. The path names a service the panel
// registered for the server ("postfix", "bind", a web server's key); the
// agent is sent that service's unit, so that a caller cannot steer an
// arbitrary unit of the host through a name of its choosing.

#include "server/Rest/Servers.h"

#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/Objects/Core/Permissions.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <regex>

namespace RestApi1 {

namespace {

// A service key as the service objects register them.
const char* const kServiceKey = "[A-Za-z0-9][A-Za-z0-9._@-]{0,127}";

// More lines than this are never asked for: the agent reads them on its
// loop thread, and one answer carries them all.
constexpr uint64_t kMaxLogLines = 5000;

std::shared_ptr<Objects::Server> serverOf(HttpRequest& request, AuthSession& session, const char* refusal)
{
    DB::Connection conn = DbPool::getConnection();
    return Servers::checkedServer(conn, request, session, refusal);
}

std::string unitOf(const Objects::Server& server, HttpRequest& request, const AuthSession& session)
{
    const std::string unit = server.getServiceStatus(request.uriVar("service")).unit;
    if (unit.empty())
        throw Http::exception(Http::NOT_FOUND,
                              I18n::gettext(session.getLanguage(), "Object not found or not authorised for it"));
    return unit;
}

} // namespace

void Servers::servicesGetStatus(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    auto server = serverOf(request, *session, "Not permitted to request service status (");
    // A status is shown to a person: with the agent away it is unknown,
    // which is an answer, not a refusal.
    if (!server->isConnected()) {
        request.answer(HttpResponseJson(
            request,
            nlohmann::json{{"success", false}, {"data", {{"status", "unknown"}, {"details", "Server not connected"}}}},
            Http::OK));
        return;
    }
    askAgent(request, *server, session->getLanguage(), "systemd.unit.status.request",
             {{"service", unitOf(*server, request, *session)}});
}

void Servers::servicesGetLog(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::SERVER_SERVERS);
    auto server = serverOf(request, *session, "Not permitted to request service log (");
    Objects::AgentOutbox::require(*server, session->getLanguage());
    nlohmann::json data{{"service", unitOf(*server, request, *session)}, {"lines", 8}};
    if (request.hasParam("lines")) {
        const std::string& text = request.getParam("lines", "^\\d+$");
        // Beyond the bound is asked as the bound: the newest lines are the
        // same either way.
        data["lines"] = text.size() > 6 ? kMaxLogLines : std::min<uint64_t>(std::stoull(text), kMaxLogLines);
    }
    if (request.hasParam("timezone")) {
        const std::string& zone = request["timezone"];
        if (DateTimeZone::isValidTzIdent(zone))
            data["timezone"] = zone;
    }
    askAgent(request, *server, session->getLanguage(), "systemd.unit.log.get", std::move(data));
}

void Servers::servicesControlStatus(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::SERVER_SERVERS);
    static const std::regex kAction("^(start|stop|restart|reload)$");
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string() ||
        !std::regex_match(body["action"].get<std::string>(), kAction))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(),
                                            "Missing or wrongly formated element 'action' in JSON payload"));
    auto server = serverOf(request, *session, "Not permitted to control service (");
    Objects::AgentOutbox::require(*server, session->getLanguage());
    askAgent(request, *server, session->getLanguage(), "systemd.unit.control",
             {{"service", unitOf(*server, request, *session)}, {"action", body["action"]}});
}

unsigned Servers::addUnitRoutes(HttpRouter& router, const std::string& one)
{
    const std::string service = one + "/services/{service:" + kServiceKey + "}";
    router.get(service + "/status", true, HttpRouter::Handler(&Servers::servicesGetStatus));
    router.get(service + "/log", true, HttpRouter::Handler(&Servers::servicesGetLog));
    router.patch(service + "/status", true, HttpRouter::JsonHandler(&Servers::servicesControlStatus));
    return 3;
}

} // namespace RestApi1
