#include "server/WebApp/App.h"
#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/Endpoints.h"
#include "server/WebApp/MailEndpoints.h"
#include "server/WebApp/Metrics.h"

#include "server/Objects/Panel/Onboarding.h"
#include "server/Session/WebSession.h"
#include "server/Session/WebsocketHelper.h"
#include "server/WebApp/WebsocketHandler.h"
#include "server/WebApp/WebsocketPush.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/WebsocketConnection.h"
#include "libtessel/Socket/Http/WebsocketRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

namespace App {

void addRoutes(HttpRouter& router)
{
    const std::string prefix = (*cfg)["http_url_prefix"];
    // Registration order is the table's; handlers of the other endpoints
    // take their places here as they are built.
    router.get(prefix + "/app/apidoc", true, HttpRouter::Handler(&ApiDoc::get));
    router.get(prefix + "/app/auth/webauthn", true, HttpRouter::Handler(&Auth::WebAuthnList));
    router.post(prefix + "/app/auth/webauthn", true, HttpRouter::JsonHandler(&Auth::WebAuthnAdd));
    router.patch(prefix + "/app/auth/webauthn", true, HttpRouter::JsonHandler(&Auth::WebAuthnEdit));
    router.get(prefix + "/app/dashboard", true, HttpRouter::Handler(&Dashboard::get));
    router.post(prefix + "/app/login", true, HttpRouter::JsonHandler(&Login::login));
    router.post(prefix + "/app/login/reset", true, HttpRouter::JsonHandler(&Login::reset));
    router.get(prefix + "/app/login/sso", true, HttpRouter::Handler(&Login::sso));
    router.post(prefix + "/app/logout", true, HttpRouter::JsonHandler(&Login::logout));
    router.get(prefix + "/app/mailbox", true, HttpRouter::Handler(&MailboxMgmt::get));
    router.patch(prefix + "/app/mailbox", true, HttpRouter::JsonHandler(&MailboxMgmt::edit));
    router.post(prefix + "/hosting/mailpwd", true, HttpRouter::Handler(&MailPassword::post));
    router.get(prefix + "/app/mobileconfig/{addr:" + kMailAddressPattern + "}", true,
        HttpRouter::Handler(&MobileConfig::get));
    router.post(prefix + "/app/onboarding/otp", true, HttpRouter::JsonHandler(&Onboarding::checkOtp));
    router.post(prefix + "/app/onboarding/save", true, HttpRouter::JsonHandler(&Onboarding::save));
    router.post(prefix + "/app/onboarding/session", true, HttpRouter::JsonHandler(&Onboarding::newSession));
    router.get(prefix + "/app/perm", true, HttpRouter::Handler(&Perm::get));
    router.get(prefix + "/app/session", true, HttpRouter::Handler(&Session::check));
    router.post(prefix + "/app/usersession", true, HttpRouter::JsonHandler(&UserSession::login));
    addAccountSettingsRoutes(router);
    router.get(prefix + "/app/autodiscover", true, HttpRouter::Handler(&EmailAutodiscover::get));
    router.post(prefix + "/app/autodiscover", true, HttpRouter::Handler(&EmailAutodiscover::post));
    router.get(prefix + "/app/passwords", true, HttpRouter::Handler(&Passwords::get));
    router.get(prefix + "/metrics", true, HttpRouter::Handler(&Metrics::metrics));
}

void addRoutes(HttpRouter& router, WebsocketRouter& websocketRouter)
{
    addRoutes(router);
    WebsocketRouter* ws = &websocketRouter;
    router.get((*cfg)["http_url_prefix"] + "/app/ws", false,
        HttpRouter::Handler([ws](HttpRequest& r) { websocketUpgrade(r, *ws); }));
    WebsocketHandler::addRoutes(websocketRouter);
}

void websocketUpgrade(HttpRequest& request, WebsocketRouter& router)
{
    // Without a session the upgrade is refused before anything is answered.
    if (!request.getSession()) {
        auto session = std::make_unique<WebSession>(request);
        request.setSession(session.release());
    }
    WebsocketConnection* connection = WebsocketConnection::httpUpgradeHandler(request, "qvws1");
    auto target = WebsocketPush::of(*connection);
    connection->setOnCloseCb([connection, target] {
        target->close();
        WebsocketHelper::onClose(*connection);
    });
    WebsocketRouter* r = &router;
    connection->setOnCompletePacketCb([r, target](WebsocketRequest& packet) {
        // The session ended or lost a right since the upgrade: the
        // connection is refused with its next message (a terminal's
        // keystroke included), which ends it.
        if (target->revoked())
            throw std::runtime_error("the connection's session ended or its rights changed");
        r->route(packet);
    });
    try {
        WebsocketHelper::onUpgrade(*connection, request);
    } catch (const std::exception& e) {
        // The 101 answer is out: the browser keeps its socket, without the
        // pushes that failed to subscribe.
        Log::logf(Log::ERR, 0, nullptr, 0, "WebSocket push subscriptions failed: %s", e.what());
    }
}

std::string sessionCookie(const HttpRequest& request, const std::string& cookieText)
{
    std::string cookie = "id=" + cookieText + "; Path=" + (*cfg)["http_url_prefix"] + "/; HttpOnly; SameSite=Strict";
    if ((*cfg)["http_proxy_url"].rfind("https://", 0) == 0 || request.hasTls())
        cookie += "; Secure";
    return cookie;
}

} // namespace App
