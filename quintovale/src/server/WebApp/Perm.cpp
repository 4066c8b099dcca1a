#include "server/WebApp/Endpoints.h"

#include "server/Objects/News/CustomSection.h"
#include "server/Session/FrameToken.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HtmlPage.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace App {

namespace {

struct Item {
    const char* title;
    const char* icon;
    const char* link;
};

json item(const Item& i)
{
    return {{"title", i.title}, {"icon", i.icon}, {"link", i.link}};
}

} // namespace

WebSession& webSession(HttpRequest& request)
{
    if (auto* s = dynamic_cast<WebSession*>(request.getSession()))
        return *s;
    auto* s = new WebSession(request);
    request.setSession(s);
    return *s;
}

void requirePanelUser(const UserInfo& session)
{
    if (session.getUserType() != UserInfo::USER_PANEL)
        throw Http::exception(Http::UNAUTHORIZED, "Not permitted");
}

WebSession& webSession(HttpRequest& request, const json& body)
{
    if (auto* s = dynamic_cast<WebSession*>(request.getSession()))
        return *s;
    auto* s = new WebSession(request, body);
    request.setSession(s);
    return *s;
}

json Perm::getJson(DB::Connection& db, WebSession& session, Html::Page* page)
{
    auto has = [&session](Permissions::Pair right) { return session.hasPermission(right); };
    json data = {{"perm", json::array()}};
    json& perm = data["perm"];
    if (has(Rights::PANEL_API))
        perm.push_back("api");
    if (has(Rights::PANEL_OWN_PASSWORD))
        perm.push_back("password");
    if (has(Rights::PANEL_ADMIN))
        perm.push_back("quintovale");
    if (has(Rights::LINKS_CUSTOM))
        perm.push_back("custom-links");
    if (has(Rights::PANEL_SETTINGS))
        perm.push_back("newsfeeds");
    if (has(Rights::HOSTING_RESELLING) || has(Rights::SERVER_USE))
        perm.push_back("accounts");
    if (has(Rights::SERVER_USE))
        perm.push_back("servers");

    // No list of the caller's contracts: the views page them from the list
    // route, and a list here made every rights refresh cost the caller's
    // whole contract list (a refresh follows each contract made while a
    // page is open).
    data["nav"] = json::array();
    json& nav = data["nav"];

    json management = {{"group", "management"}, {"items", json::array()}};
    json& m = management["items"];
    m.push_back(item({"dashboard", "mdi-view-dashboard", "/"}));
    if (has(Rights::PANEL_ADMIN) || has(Rights::HOSTING_RESELLING))
        m.push_back(item({"settings", "mdi-cog-outline", "/settings"}));
    if (has(Rights::PANEL_USERS))
        m.push_back(item({"users", "mdi-card-account-details-outline", "/users"}));
    if (has(Rights::PANEL_CUSTOMERS)) {
        perm.push_back("customers");
        m.push_back(item({"customers", "mdi-account-tie", "/customers"}));
        m.push_back(item({"newsletter", "mdi-email-multiple-outline", "/newsletter"}));
    }
    if (has(Rights::PANEL_REPORTS))
        m.push_back(item({"reports", "mdi-chart-bar", "/reports"}));
    if (!m.empty())
        nav.push_back(std::move(management));

    json hosting = {{"group", "hosting"}, {"items", json::array()}};
    json& h = hosting["items"];
    h.push_back(item({"accounts", "mdi-folder-account-outline", "/accounts"}));
    if (has(Rights::HOSTING_WEBSPACE))
        h.push_back(item({"webspace", "mdi-cloud-outline", "/webspace"}));
    if (has(Rights::HOSTING_WEBSPACE) || has(Rights::HOSTING_MAIL) || has(Rights::HOSTING_DOMAINS))
        h.push_back(item({"domains", "mdi-web", "/domains"}));
    if (has(Rights::HOSTING_DATABASES))
        h.push_back(item({"databases", "mdi-database-outline", "/databases"}));
    if (has(Rights::HOSTING_MAIL))
        h.push_back(item({"mail", "mdi-email-outline", "/mail"}));
    if (has(Rights::HOSTING_PLANS))
        h.push_back(item({"templates", "mdi-file-cog-outline", "/templates"}));
    if (has(Rights::HOSTING_TLS))
        h.push_back(item({"tlsCertificates", "mdi-lock-outline", "/certificates"}));
    if (has(Rights::HOSTING_PHP))
        h.push_back(item({"phpSettings", "mdi-language-php", "/php"}));
    if (!h.empty())
        nav.push_back(std::move(hosting));

    json servers = {{"group", "servers"}, {"items", json::array()}};
    json& s = servers["items"];
    if (has(Rights::SERVER_SERVERS)) {
        s.push_back(item({"servers", "mdi-server-network", "/servers"}));
        if (has(Rights::PANEL_ADMIN))
            s.push_back(item({"backup", "mdi-sync", "/backup"}));
        if (has(Rights::SERVER_DNS))
            s.push_back(item({"dnsManagement", "mdi-file-tree", "/dns/templates"}));
    }
    if (!s.empty())
        nav.push_back(std::move(servers));

    // Every link of the menu carries the same reference to this session,
    // never the session id itself (FrameToken.h).
    std::string frameRef;
    for (const auto& section : Objects::CustomSection::getList(db, session, true, false)) {
        json group = {{"title", section.getTitle()}, {"items", json::array()}};
        for (const auto& link : section.getLinks()) {
            if (link.getModule() != 0 && !has(Permissions::Pair::fromRow(link.getModule(), link.getPermission())))
                continue;
            if (frameRef.empty())
                frameRef = FrameToken::of(db, session);
            group["items"].push_back({{"title", link.getTitle()}, {"icon", link.getIcon()},
                {"link", "/" + section.getUri() + "/" + link.getUri()}, {"type", "iframe"},
                {"url", link.getLink(frameRef)}});
            if (page && !link.getUrl().empty())
                page->addCspFrame(link.getUrl());
        }
        if (!group["items"].empty())
            nav.push_back(std::move(group));
    }
    return data;
}

void Perm::get(HttpRequest& request)
{
    WebSession& session = webSession(request);
    requirePanelUser(session);
    DB::Connection db = DbPool::getConnection();
    request.answer(HttpResponseJson(request, json{{"success", true}, {"data", getJson(db, session, nullptr)}}, Http::OK));
}

} // namespace App
