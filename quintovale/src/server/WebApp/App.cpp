#include "server/WebApp/App.h"
#include "server/WebApp/Endpoints.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Util/Configuration.h"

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
    router.post(prefix + "/app/onboarding/otp", true, HttpRouter::JsonHandler(&Onboarding::checkOtp));
    router.post(prefix + "/app/onboarding/save", true, HttpRouter::JsonHandler(&Onboarding::save));
    router.post(prefix + "/app/onboarding/session", true, HttpRouter::JsonHandler(&Onboarding::newSession));
    router.get(prefix + "/app/perm", true, HttpRouter::Handler(&Perm::get));
    router.get(prefix + "/app/session", true, HttpRouter::Handler(&Session::check));
    router.post(prefix + "/app/usersession", true, HttpRouter::JsonHandler(&UserSession::login));
}

std::string sessionCookie(const HttpRequest& request, const std::string& cookieText)
{
    std::string cookie = "id=" + cookieText + "; Path=" + (*cfg)["http_url_prefix"] + "/; HttpOnly; SameSite=Strict";
    if ((*cfg)["http_proxy_url"].rfind("https://", 0) == 0 || request.hasTls())
        cookie += "; Secure";
    return cookie;
}

} // namespace App
