#include "server/Rest/Domains.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Dns/Domain.h"
#include "server/Objects/NotInBuild.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Web/Subdomain.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

namespace RestApi1 {

namespace {

const char* const kZoneRoutePattern =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";
const char* const kHostRoutePattern =
    "(*UTF8)(?s)(?=^.{0,250}\\z)(?=^(.{1,63}(\\..{1,63})*)?\\z)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?\\z";

Http::exception zoneNotAuthorised(const AuthSession& session)
{
    return Http::exception(Http::UNAUTHORIZED, I18n::gettext(session.getLanguage(), "Not authorised for this operation"));
}

bool emptyZoneValue(const nlohmann::json& v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

void refuseRestOfBody(const nlohmann::json& rest, const AuthSession& session)
{
    if (!emptyZoneValue(rest))
        throw basic_Object::InputException(std::string(I18n::gettext(session.getLanguage(), "Unexpected input")));
}

// The zone keys of a combined body; "account" and "domain" are required
// on creation.
nlohmann::json extractZoneKeys(nlohmann::json& body, bool partial, const AuthSession& session)
{
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json errors = nlohmann::json::object();
    for (const char* key : {"account", "domain", "dnsSerial", "dnsTemplate", "dnssec"}) {
        const bool required = std::string(key) == "account" || std::string(key) == "domain";
        if (!body.is_object() || !body.contains(key)) {
            if (required && !partial)
                errors[key] = I18n::gettext(session.getLanguage(), "Missing input");
            continue;
        }
        out[key] = std::move(body[key]);
        body.erase(key);
    }
    if (!errors.empty())
        throw basic_Object::InputException(errors);
    return out;
}

// The rights on the zone's contract: its own customer needs (2, 0) on it;
// a contract of another customer in the session's reach needs nothing more
// for its hosts, and (2, 8) on an external zone for the zone itself.
void checkZoneAccountRule(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                      bool zoneItself)
{
    const uint32_t id = static_cast<uint32_t>(account.getId());
    if (account.getCustomerId() == session.getCustomerId()) {
        if (!session.hasObjectPermission(conn, 2, 0, 1, id))
            throw zoneNotAuthorised(session);
        return;
    }
    if (zoneItself && !session.hasObjectPermission(conn, 2, 8, 1, id))
        throw zoneNotAuthorised(session);
}

// After the answer: the contract's web server configuration is sent again.
// Its agent may be away; the contract's update mark then stays and the
// configuration goes out when the agent logs in again.
void resendContractWebConfig(DB::Connection& conn, const Objects::Account& account)
{
    if (!account.hasWebspace() || account.getServerId() == 0)
        return;
    try {
        Objects::Account::updateVhostConfig(account.getServerId(), conn, account.getId(), 0);
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Web configuration of account %.64s not sent: %s",
                  account.getName().c_str(), e.what());
    }
}

void decryptHostCertificate(const AuthSession& session, nlohmann::json& host)
{
    if (host.is_object() && host.contains("web") && host["web"].is_object() && host["web"].contains("tlsCertificate") &&
        host["web"]["tlsCertificate"].is_string())
        session.decryptId(host, {"web", "tlsCertificate"});
}

std::string hostOfPath(HttpRequest& request)
{
    return request.uriVar("host");
}

} // namespace

unsigned Domains::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/domains";
    const std::string zone = base + "/{domain:" + kZoneRoutePattern + "}";
    const std::string host = zone + "/{host:" + kHostRoutePattern + "}";
    router.post(base, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { addDomain(r, b, ""); }));
    router.get(zone, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, ""); }));
    router.get(host, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, ""); }));
    router.post(zone, true, HttpRouter::JsonHandler(&Domains::addSubdomain));
    router.patch(zone, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.patch(host, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.del(zone, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, ""); }));
    router.del(host, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, ""); }));
    // The same handlers for the zones of a direct sub-customer.
    const std::string customer = apiPrefix() + "/customers/{cid:" + Pattern::printable50 + "}/domains";
    const std::string customerZone = customer + "/{domain:" + kZoneRoutePattern + "}";
    router.post(customer, true,
                HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { addDomain(r, b, r.uriVar("cid")); }));
    router.get(customerZone, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, r.uriVar("cid")); }));
    router.patch(customerZone, true,
                 HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, r.uriVar("cid")); }));
    router.del(customerZone, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, r.uriVar("cid")); }));
    router.get(apiPrefix() + "/dyndns/update", true, HttpRouter::Handler(&Domains::dyndnsUpdate));
    router.get((*cfg)["http_url_prefix"] + "/hosting/dnsupdate", true, HttpRouter::Handler(&Domains::dyndnsUpdate));
    return 14;
}

void Domains::addDomain(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_CREATE);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    if (!customerNumber.empty() && !session->hasPermission(1, 7))
        throw zoneNotAuthorised(*session);
    bool www = false;
    std::string wwwSync = "preferNone";
    if (body.is_object()) {
        if (body.contains("host"))
            throw basic_Object::InputException(nlohmann::json{{"host", I18n::gettext(lang, "Invalid input")}});
        if (body.contains("www")) {
            if (!body["www"].is_boolean())
                throw basic_Object::InputException(nlohmann::json{{"www", I18n::gettext(lang, "Invalid input")}});
            www = body["www"].get<bool>();
            body.erase("www");
        }
        if (body.contains("web") && body["web"].is_object() && body["web"].contains("wwwSync")) {
            const nlohmann::json& mode = body["web"]["wwwSync"];
            wwwSync = mode.is_string() ? mode.get<std::string>() : std::string();
            body["web"].erase("wwwSync");
        }
        if (body.contains("domain") && body["domain"].is_array() && body["domain"].size() > 1)
            Objects::notInBuild("Several domains in one request");
        if (body.contains("domain") && body["domain"].is_array() && body["domain"].size() == 1)
            body["domain"] = nlohmann::json(body["domain"][0]);
    }
    nlohmann::json zone = extractZoneKeys(body, false, *session);
    if (body.is_object())
        body["host"] = "";
    nlohmann::json host = Objects::Subdomain::extractPayload(body, 0);
    refuseRestOfBody(body, *session);
    for (const char* key : {"dnsSerial", "dnsTemplate", "dnssec"})
        if (zone.contains(key) && !zone[key].is_null())
            Objects::notInBuild("Zones the panel serves");
    if (!zone["account"].is_string() || !zone["domain"].is_string())
        throw basic_Object::InputException(nlohmann::json{{zone["account"].is_string() ? "domain" : "account",
                                                           I18n::gettext(lang, "Invalid input")}});
    const Objects::Account account(conn, *session, zone["account"].get<std::string>(), customerNumber);
    // A zone put on another customer's contract through the caller's own
    // reach is external: the caller keeps the right to manage it.
    bool external = false;
    if (customerNumber.empty()) {
        checkZoneAccountRule(conn, *session, account, true);
        external = account.getCustomerId() != session->getCustomerId();
    }
    Objects::Domain domain(account, zone["domain"].get<std::string>(), lang);
    domain.setExternal(external);
    uint64_t zones = 0;
    {
        std::unique_ptr<DB::Statement> s(conn.prepare("SELECT COUNT(*) AS CNT FROM DOMAINS WHERE D_CONTRACTID=:1"));
        uint64_t contractId = account.getId();
        s->bindUInt64(&contractId);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            zones = row->uint64("CNT");
    }
    conn.begin();
    domain.save(conn, *session);
    Objects::Subdomain apex(domain, host, lang);
    apex.save(conn, *session, false);
    // A contract's first zone becomes its primary domain.
    if (zones == 0) {
        Objects::Account owner(conn, *session, account.getName(), customerNumber);
        owner.edit(nlohmann::json{{"primaryDomain", zone["domain"]}});
        owner.save(conn, *session);
    }
    if (www) {
        host["host"] = "www";
        if (host.contains("mail"))
            host.erase("mail");
        if (!wwwSync.empty()) {
            if (!host.contains("web") || !host["web"].is_object())
                host["web"] = nlohmann::json::object();
            host["web"]["wwwSync"] = wwwSync;
        }
        Objects::Subdomain wwwHost(domain, host, lang);
        wwwHost.save(conn, *session, false);
    }
    conn.commit();
    std::string location = customerNumber.empty()
                               ? "domains/" + StringUtil::urlEncode(zone["domain"].get<std::string>())
                               : "customers/" + StringUtil::urlEncode(customerNumber) + "/domains/" +
                                     StringUtil::urlEncode(zone["domain"].get<std::string>());
    answerCreated(request, location);
    resendContractWebConfig(conn, account);
}

void Domains::addSubdomain(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, 2, 3);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json host = Objects::Subdomain::extractPayload(body, JSON_PARTIAL);
    refuseRestOfBody(body, *session);
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), "");
    const Objects::Account& account = domain.getAccount(conn);
    if (!session->hasObjectPermission(conn, 2, 3, 1, static_cast<uint32_t>(account.getId())))
        throw zoneNotAuthorised(*session);
    conn.begin();
    decryptHostCertificate(*session, host);
    Objects::Subdomain sub(domain, host, lang);
    sub.save(conn, *session, false);
    conn.commit();
    answerCreated(request, "domains/" + StringUtil::urlEncode(request.uriVar("domain")) + "/" +
                               StringUtil::urlEncode(sub.getHost()));
    resendContractWebConfig(conn, account);
}

void Domains::getSubdomain(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    const std::string& lang = session->getLanguage();
    if (!customerNumber.empty() && !session->hasPermission(1, 7))
        throw zoneNotAuthorised(*session);
    // The choice lists of the editing form are not part of this build.
    parseShow(request, {});
    const std::string hostName = hostOfPath(request);
    if (!hostName.empty() && !customerNumber.empty())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Subdomains can't be queried for a customer"));
    DB::Connection conn = DbPool::getConnection();
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    nlohmann::json data = nlohmann::json::object();
    nlohmann::json usage = nlohmann::json::object();
    if (customerNumber.empty()) {
        Objects::Subdomain sub(conn, domain, hostName, "en");
        data = sub;
        data["id"] = session->encryptId(static_cast<uint32_t>(sub.getId()));
        usage = sub.getUsage(conn);
    }
    data["domain"] = domain.getNameIdn();
    if (domain.getName() != domain.getNameIdn())
        data["punycode"] = domain.getName();
    nlohmann::json acc = {{"name", account.getName()}};
    if (customerNumber.empty()) {
        acc["hasWeb"] = account.hasWebspace();
        if (account.hasMail())
            acc["hasMail"] = true;
        if (account.hasWebspace()) {
            if (account.hasMinisites())
                acc["hasMinisites"] = true;
            if (account.hasPhp())
                acc["hasPhp"] = true;
            if (account.hasTls())
                acc["hasTls"] = true;
            acc["home"] = account.getPath();
        }
    }
    data["account"] = std::move(acc);
    data["usage"] = std::move(usage);
    answerData(request, data);
}

void Domains::patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_UPDATE);
    const std::string& lang = session->getLanguage();
    if (!customerNumber.empty() && !session->hasPermission(1, 7))
        throw zoneNotAuthorised(*session);
    const std::string hostName = hostOfPath(request);
    if (!hostName.empty() && !customerNumber.empty())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Subdomains can't be modified for a customer"));
    nlohmann::json zone = extractZoneKeys(body, true, *session);
    nlohmann::json host = customerNumber.empty() ? Objects::Subdomain::extractPayload(body, JSON_PARTIAL)
                                                 : nlohmann::json::object();
    refuseRestOfBody(body, *session);
    if (emptyZoneValue(zone) && emptyZoneValue(host))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    if (customerNumber.empty())
        checkZoneAccountRule(conn, *session, account, !emptyZoneValue(zone));
    if (!emptyZoneValue(zone))
        Objects::notInBuild("Changing a zone's own settings");
    conn.begin();
    decryptHostCertificate(*session, host);
    Objects::Subdomain sub(conn, domain, hostName, "en");
    sub.edit(conn, host);
    sub.save(conn, *session, false);
    conn.commit();
    answerNoContent(request);
    if (sub.needVhostUpdate())
        resendContractWebConfig(conn, account);
}

void Domains::remove(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_DELETE);
    if (!customerNumber.empty() && !session->hasPermission(1, 7))
        throw zoneNotAuthorised(*session);
    const std::string hostName = hostOfPath(request);
    DB::Connection conn = DbPool::getConnection();
    conn.begin();
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    if (customerNumber.empty()) {
        checkZoneAccountRule(conn, *session, account, hostName.empty());
        // Another customer's zone as a whole only while it is external.
        if (hostName.empty() && account.getCustomerId() != session->getCustomerId() && !domain.isExternal())
            throw zoneNotAuthorised(*session);
    }
    const bool keepCerts = request.hasParam("keepCerts");
    Objects::Subdomain::MailAction action = Objects::Subdomain::MAIL_NONE;
    if (request.hasParam("mailAction"))
        action = request.getParam("mailAction", "^(park|delete)$") == "park" ? Objects::Subdomain::MAIL_PARK
                                                                            : Objects::Subdomain::MAIL_DELETE;
    if (hostName.empty()) {
        Objects::Domain owned(conn, domain.getId(), session->getLanguage());
        owned.remove(conn, *session, action, keepCerts);
    } else {
        Objects::Subdomain sub(conn, domain, hostName, "en");
        sub.remove(conn, *session, action, keepCerts, true);
    }
    conn.commit();
    answerSuccess(request);
    resendContractWebConfig(conn, account);
}

} // namespace RestApi1
