#include "server/WebApp/Frontend.h"

#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>



void Frontend::login(HttpRequest& request, const nlohmann::json& extra)
{
    nlohmann::json data = {{"prefix", (*cfg)["http_url_prefix"]}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items())
            data[key] = value;
    // The data carries texts of the requesting URL (the OAuth "state" is
    // taken unchecked): with "<", ">" and "&" escaped it can neither close
    // the script element nor open markup of its own.
    std::string text = data.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string safe;
    safe.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '<':
            safe += "\\u003c";
            break;
        case '>':
            safe += "\\u003e";
            break;
        case '&':
            safe += "\\u0026";
            break;
        default:
            safe += c;
        }
    }
    HttpResponse page(request);
    page.setStatus(Http::OK);
    page.contentType("text/html; charset=utf-8");
    page.addHeader("Referrer-Policy", "same-origin");
    // A login (and the approval of an OAuth client on it) inside another
    // site's frame could be clicked by a user who cannot see what.
    page.addHeader("X-Frame-Options", "DENY");
    page.addHeader("Content-Security-Policy", "frame-ancestors 'none'");
    page.add("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Login</title></head><body>"
             "<div id=\"app\"></div>\n<script>window.$QV = Object.freeze(" + safe + ");</script>\n</body></html>\n");
    request.answer(page);
}


