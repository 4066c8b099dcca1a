/*
 * Serves the REST routes for DNS templates and external name servers, from the router's call to
 * the JSON answer. A handler first obtains the session for the CRUD bit it needs, then takes a
 * pooled connection, loads or builds the object and answers. Writes keep load, change and save
 * inside one transaction and answer after the commit, so a client is not told of success for
 * something that was not stored. The two plain lists are handed to GenericList instead. No state
 * is kept here between requests.
 */
#include "server/Rest/DnsManagement.h"

#include "server/Dns/DnsLog.h"
#include "server/Lists/DnsTemplates.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Dns/ExtDnsServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/GenericList.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

// A name as one segment of a path: a blank is "%20" there ("+" means a
// blank only in a query).
std::string pathSegment(const std::string& name)
{
    std::string out;
    // A name "two words" comes back from urlEncode as "two+words" and leaves here as
    // "two%20words". This relies on urlEncode escaping a plus sign that belongs to the name, so
    // that a '+' in its output can only stand for a blank.
    for (char c : StringUtil::urlEncode(name)) {
        if (c == '+')
            out += "%20";
        else
            out += c;
    }
    return out;
}


// One to 50 printable characters. The lookahead is what refuses the empty name, since the class
// after it is starred. A blank is printable, so "two words" is a legal name and pathSegment has to
// deal with it.
const char* const kTemplateNamePattern = "(?s)^(?=.{1,50}$)[[:print:]]*$";
// Dot-separated labels of ASCII letters, digits and inner hyphens, at most 255 characters in all.
// A label has one first character, up to 61 middle ones and one last, hence at most 63:
// "ns1.example.org" fits, "-ns1" does not.
const char* const kServerNamePattern =
    "^(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}"
    "[0-9A-Za-z])?)*$";

// Handlers dereference the returned session without testing it, so a refusal has to leave by
// exception.
AuthSession* dnsRight(HttpRequest& request, uint8_t crud)
{
    return AuthSession::checkPerm(request, crud, Rights::SERVER_DNS);
}

void refuseEmptyChange(const nlohmann::json& body, const AuthSession& session)
{
    // Null, {} and [] are refused. {"name": null} is not empty and passes, as does a scalar;
    // judging those is left to the object's edit.
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session.getLanguage(), "At least one value needs to be modified"));
}

} // namespace

unsigned DnsManagement::addRoutes(HttpRouter& router)
{
    const std::string templates = apiPrefix() + "/dns/templates";
    // The word before the colon is the key the handlers pass to uriVar, so the two must be renamed
    // together.
    const std::string oneTemplate = templates + "/{name:" + kTemplateNamePattern + "}";
    const std::string servers = apiPrefix() + "/dns/ext-servers";
    const std::string oneServer = servers + "/{server:" + kServerNamePattern + "}";
    router.get(templates, true, HttpRouter::Handler(&DnsManagement::templatesList));
    router.get(oneTemplate, true, HttpRouter::Handler(&DnsManagement::templateGet));
    router.post(templates, true, HttpRouter::JsonHandler(&DnsManagement::templateCreate));
    router.patch(oneTemplate, true, HttpRouter::JsonHandler(&DnsManagement::templatePatch));
    router.del(oneTemplate, true, HttpRouter::Handler(&DnsManagement::templateDelete));
    router.get(servers, true, HttpRouter::Handler(&DnsManagement::extServersList));
    router.post(servers, true, HttpRouter::JsonHandler(&DnsManagement::extServerCreate));
    router.get(oneServer, true, HttpRouter::Handler(&DnsManagement::extServerGet));
    router.patch(oneServer, true, HttpRouter::JsonHandler(&DnsManagement::extServerPatch));
    router.del(oneServer, true, HttpRouter::Handler(&DnsManagement::extServerDelete));
    // The number of routes registered above; it has to follow when one is added or dropped.
    return 10;
}

void DnsManagement::templatesList(HttpRequest& request)
{
    // Exactly "servers": any other value is a show flag of the template
    // list, which has none and refuses it.
    if (request.hasParam("show") && request["show"] == "servers") {
        templatesListServers(request);
        return;
    }
    GenericList::get<Lists::DnsTemplates>(request, Rights::SERVER_DNS);
}

void DnsManagement::templatesListServers(HttpRequest& request)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json data = nlohmann::json::array();
    // External servers come first and carry no id; the panel's own follow with their host id. The
    // "external" flag tells the two kinds apart.
    for (const Objects::ExtDnsServer& ext : Objects::ExtDnsServer::getList(conn, *session))
        data.push_back(nlohmann::json{{"name", ext.getName()}, {"external", true}});
    for (const Objects::DnsServer& ns : Objects::DnsServer::getList(conn, *session))
        data.push_back(nlohmann::json{{"name", ns.getServer().hostname}, {"id", ns.getServer().getHostId()}, {"external", false}});
    answerData(request, data);
}

void DnsManagement::templateGet(HttpRequest& request)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::DnsTemplate tmpl(conn, *session, request.uriVar("name"));
    answerData(request, static_cast<nlohmann::json>(tmpl));
}

void DnsManagement::templateCreate(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_CREATE);
    DB::Connection conn = DbPool::getConnection();
    // The name as the body gives it (the template checks it): a template is
    // named in paths by it.
    const std::string name = body.is_object() && body.contains("name") && body["name"].is_string()
                                 ? body["name"].get<std::string>()
                                 : std::string();
    DB::Transaction tx(conn);
    Objects::DnsTemplate tmpl(body, session->getLanguage());
    tmpl.save(conn, *session);
    tx.commit();
    // A body without a string name gave "" further up instead of an exception from get. The
    // constructor and the save have accepted the body by the time the name is used.
    answerCreated(request, "dns/templates/" + pathSegment(name));
}

void DnsManagement::templatePatch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_UPDATE);
    // An empty body is turned away before it costs a pooled connection.
    refuseEmptyChange(body, *session);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::DnsTemplate tmpl(conn, *session, request.uriVar("name"));
    tmpl.edit(body);
    tmpl.save(conn, *session);
    tx.commit();
    answerNoContent(request);
    // After the answer: a push that fails leaves the journal for the next
    // one and cannot change what the client was told.
    if (!tmpl.needDnsUpdate())
        return;
    // The change is committed and the 204 is sent, so a failure can only go to the log; letting it
    // escape would report an error for a request already answered. "%.300s" cuts a long message at
    // 300 bytes.
    try {
        DnsLog::updateDns(conn, 0);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "DNS journal not pushed after a template change: %.300s", e.what());
    }
}

void DnsManagement::templateDelete(HttpRequest& request)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_DELETE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::DnsTemplate tmpl(conn, *session, request.uriVar("name"));
    tmpl.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

void DnsManagement::extServersList(HttpRequest& request)
{
    GenericList::get<Lists::ExtDnsServers>(request, Rights::SERVER_DNS);
}

void DnsManagement::extServerGet(HttpRequest& request)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::ExtDnsServer server(conn, *session, request.uriVar("server"));
    // A JSON copy of its own, so erasing the key below changes the answer and not the server
    // object.
    nlohmann::json data = server;
    // The shared secret never leaves the panel, whatever the view holds.
    if (data.contains("tsig") && data["tsig"].is_object())
        data["tsig"].erase("key");
    answerData(request, data);
}

void DnsManagement::extServerCreate(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_CREATE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::ExtDnsServer server(body, session->getLanguage());
    server.save(conn, *session);
    tx.commit();
    answerCreated(request, "dns/ext-servers/" + pathSegment(server.getName()));
}

void DnsManagement::extServerPatch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_UPDATE);
    refuseEmptyChange(body, *session);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::ExtDnsServer server(conn, *session, request.uriVar("server"));
    server.edit(body);
    server.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void DnsManagement::extServerDelete(HttpRequest& request)
{
    AuthSession* session = dnsRight(request, UserInfo::CRUD_DELETE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::ExtDnsServer server(conn, *session, request.uriVar("server"));
    server.remove(conn, *session);
    tx.commit();
    // Built by hand, where templateDelete uses answerSuccess: only the status is set. It follows
    // the commit, so a failed commit cannot be answered with 200.
    HttpResponse response(request);
    response.setStatus(Http::OK);
    request.answer(response);
}

} // namespace RestApi1
