/*
 * Serves the REST routes for zones and their hosts, both for the caller's own reach and, under a
 * customer number, for a sub-customer. The handlers for reading, creating, patching and deleting
 * are shared: an empty customerNumber means the caller's own routes, an empty host name the zone's
 * apex. Bodies are emptied step by step, zone keys before host keys, and what is left over is
 * refused. Hashes and keys are prepared before a pooled connection is taken. Writes go through
 * ZoneChange and HostChange inside one transaction, committed before the answer.
 */
#include "server/Rest/Domains.h"

#include "server/Dns/Dkim.h"
#include "server/Lists/Domains.h"
#include "server/Rest/GenericList.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Changes/HostChange.h"
#include "server/Objects/Changes/ZoneChange.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Hosts/DynDns.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace RestApi1 {

namespace {

const char* const kZoneRoutePattern =
    "(*UTF8)(?s)(?=^.{3,254}\\z)(?=^.{1,63}(\\..{1,63})+\\z)(?!^.*\\.\\d+\\z)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+\\z";
// The whole name is optional, so the empty host, the apex, matches too. "*" may stand only as the
// complete first label, and a label may begin with an underscore: "*.shop" and "_dmarc" match,
// "shop.*" does not.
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
    // Looks one level deep only: {"dnsTemplate": null} is not empty, so a patch that sends a null
    // still counts as a change.
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

void refuseRestOfBody(const nlohmann::json& rest, const AuthSession& session)
{
    // Has to run after the extractors have taken their keys out of the body. A misspelt key such
    // as "dnsSerail" is then still there and ends the request instead of being ignored.
    if (!emptyZoneValue(rest))
        throw basic_Object::InputException(std::string(I18n::gettext(session.getLanguage(), "Unexpected input")));
}

// The zone keys of a combined body; "account" and "domain" are required
// on creation.
nlohmann::json extractZoneKeys(nlohmann::json& body, bool partial, const AuthSession& session)
{
    // Missing keys are collected before anything is thrown, so a creation with {} reports
    // "account" and "domain" together. A key that is present with null counts as given and is
    // passed on; testing the type is up to the caller.
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json errors = nlohmann::json::object();
    for (const char* key : {"account", "domain", "dnsSerial", "dnsTemplate", "dnssec"}) {
        const bool required = std::string(key) == "account" || std::string(key) == "domain";
        if (!body.is_object() || !body.contains(key)) {
            if (required && !partial)
                errors[key] = I18n::gettext(session.getLanguage(), "Missing input");
            continue;
        }
        // The move alone would leave a null under the key, and refuseRestOfBody would then refuse
        // the body because of it; hence the erase.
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
    // Creation passes zoneItself as true, a patch passes whether zone keys were sent, and a
    // deletion whether the apex is meant. The quiet pass for another customer's contract rests on
    // the callers having loaded the zone or contract through the session first. That the zone is
    // external is not tested here; patch and remove do that themselves.
    const uint32_t id = static_cast<uint32_t>(account.getId());
    if (account.getCustomerId() == session.getCustomerId()) {
        if (!session.hasObjectPermission(conn, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT, id))
            throw zoneNotAuthorised(session);
        return;
    }
    if (zoneItself && !session.hasObjectPermission(conn, Rights::HOSTING_DOMAINS, Permissions::OBJ_HOSTINGCONTRACT, id))
        throw zoneNotAuthorised(session);
}

void decryptHostCertificate(const AuthSession& session, nlohmann::json& host)
{
    // Only a string is taken for an encrypted id. A null or another type goes on unchanged, to be
    // judged by the host object.
    if (host.is_object() && host.contains("web") && host["web"].is_object() && host["web"].contains("tlsCertificate") &&
        host["web"]["tlsCertificate"].is_string())
        session.decryptId(host, {"web", "tlsCertificate"});
}

std::string hostOfPath(HttpRequest& request)
{
    // The zone routes define no host variable; the handlers count on an empty string there, which
    // they read as the apex.
    return request.uriVar("host");
}

} // namespace

unsigned Domains::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/domains";
    const std::string zone = base + "/{domain:" + kZoneRoutePattern + "}";
    const std::string host = zone + "/{host:" + kHostRoutePattern + "}";
    router.get(base, true, HttpRouter::Handler(&Domains::get));
    // The literal "" here and below marks the caller's own routes; addCustomerRoutes passes the
    // number from the path to the same handlers.
    router.post(base, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { addDomain(r, b, ""); }));
    router.get(zone, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, ""); }));
    router.get(host, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, ""); }));
    router.post(zone, true, HttpRouter::JsonHandler(&Domains::addSubdomain));
    router.patch(zone, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.patch(host, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.del(zone, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, ""); }));
    router.del(host, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, ""); }));
    router.get(apiPrefix() + "/dyndns/update", true, HttpRouter::Handler(&Domains::dyndnsUpdate));
    router.get((*cfg)["http_url_prefix"] + "/hosting/dnsupdate", true, HttpRouter::Handler(&Domains::dyndnsUpdate));
    // Both dyndns paths count, although they lead to one handler. The number has to match the
    // calls above.
    return 11;
}

unsigned Domains::addCustomerRoutes(HttpRouter& router)
{
    // The zones of a direct sub-customer, by the same handlers.
    const std::string customer = apiPrefix() + "/customers/{cid:" + Pattern::printable50 + "}/domains";
    // There is deliberately no host segment below it and no addSubdomain route: only whole zones
    // are managed for a sub-customer. getSubdomain and patch also refuse a host name that comes
    // with a customer number.
    const std::string customerZone = customer + "/{domain:" + kZoneRoutePattern + "}";
    router.get(customer, true, HttpRouter::Handler([](HttpRequest& r) {
                   GenericList::get<Lists::Domains>(r, Rights::PANEL_CUSTOMERS, std::string(r.uriVar("cid")));
               }));
    router.post(customer, true,
                HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { addDomain(r, b, r.uriVar("cid")); }));
    router.get(customerZone, true, HttpRouter::Handler([](HttpRequest& r) { getSubdomain(r, r.uriVar("cid")); }));
    router.patch(customerZone, true,
                 HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, r.uriVar("cid")); }));
    router.del(customerZone, true, HttpRouter::Handler([](HttpRequest& r) { remove(r, r.uriVar("cid")); }));
    return 5;
}

void Domains::get(HttpRequest& request)
{
    GenericList::get2<Lists::Domains>(
        request, {Rights::HOSTING_WEBSPACE, Rights::HOSTING_MAIL, Rights::PANEL_CUSTOMERS}, std::string());
}

namespace {

bool zoneHasDnsKeys(const nlohmann::json& zone)
{
    // A null counts as not given, but false counts as given: {"dnssec": false} makes addDomain
    // build a served zone, {"dnssec": null} a plain one.
    for (const char* key : {"dnsSerial", "dnsTemplate", "dnssec"})
        if (zone.contains(key) && !zone[key].is_null())
            return true;
    return false;
}

} // namespace

void Domains::addDomain(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    // Creates one or more zones, each with its apex host and, if asked for, a "www" host. The body
    // is taken apart and checked first, then the contract is loaded, and all rows are written in a
    // single transaction: if the third of three names is refused, the first two are not committed
    // either.
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_CREATE);
    const std::string& lang = session->getLanguage();
    if (!customerNumber.empty() && !session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw zoneNotAuthorised(*session);
    bool www = false;
    std::string wwwSync = "preferNone";
    std::vector<std::string> moreNames;
    if (body.is_object()) {
        // The hosts are decided here, the apex and perhaps "www", so the client may not name one.
        if (body.contains("host"))
            throw basic_Object::InputException(nlohmann::json{{"host", I18n::gettext(lang, "Invalid input")}});
        if (body.contains("www")) {
            if (!body["www"].is_boolean())
                throw basic_Object::InputException(nlohmann::json{{"www", I18n::gettext(lang, "Invalid input")}});
            www = body["www"].get<bool>();
            body.erase("www");
        }
        if (body.contains("web") && body["web"].is_object() && body["web"].contains("wwwSync")) {
            // This refers into the body, so the text has to be copied out before the erase below
            // destroys it. Without a mode in the request "preferNone" stands. The mode is removed
            // because it belongs to the "www" host and not to the apex.
            const nlohmann::json& mode = body["web"]["wwwSync"];
            wwwSync = mode.is_string() ? mode.get<std::string>() : std::string();
            body["web"].erase("wwwSync");
        }
        // Several zones with the same settings in one request: the first
        // names the answer's Location. Each further name is checked by
        // the zone object like the first.
        nlohmann::json& names = body["domain"];
        if (names.is_array() && !names.empty() &&
            std::all_of(names.begin(), names.end(), [](const nlohmann::json& n) { return n.is_string(); })) {
            // ["a.example", "b.example", "c.example"] puts two names into moreNames and leaves
            // "a.example" as a plain string in the body. An empty array, or one holding anything
            // but strings, does not get here and fails the string test further down.
            for (size_t i = 1; i < names.size(); i++)
                moreNames.push_back(names[i].get<std::string>());
            names = nlohmann::json(names[0]);
        } else if (names.is_null()) {
            // Looking the key up above inserted a null if it was absent. Erasing it lets
            // extractZoneKeys report the name as missing.
            body.erase("domain");
        }
    }
    nlohmann::json zone = extractZoneKeys(body, false, *session);
    // The apex is the host with the empty name; it is set here as if the client had sent it, so
    // that extractPayload yields a complete host.
    if (body.is_object())
        body["host"] = "";
    nlohmann::json host = Objects::Subdomain::extractPayload(body, 0);
    refuseRestOfBody(body, *session);
    // Both keys exist by now, or extractZoneKeys would have thrown; only their type is open. If
    // both are wrong, "account" is the one reported.
    if (!zone["account"].is_string() || !zone["domain"].is_string())
        throw basic_Object::InputException(nlohmann::json{{zone["account"].is_string() ? "domain" : "account",
                                                           I18n::gettext(lang, "Invalid input")}});
    const std::string firstName = zone["domain"].get<std::string>();
    // Each zone's apex host carries the mail settings and may get its first
    // key; made before the connection is taken, as the other hosts' are.
    std::vector<std::unique_ptr<Objects::HashedAhead>> dkimKeys;
    // The "<=" gives one key per zone, since moreNames leaves out the first name: with three names
    // its size is 2 and the loop runs three times. The vector holds the results until the handler
    // returns, past the last save.
    for (size_t i = 0; i <= moreNames.size(); i++)
        dkimKeys.push_back(Dkim::keyAhead(host, Dkim::HostIs::New));
    DB::Connection conn = DbPool::getConnection();
    const Objects::Account account(conn, *session, zone["account"].get<std::string>(), customerNumber);
    // A zone put on another customer's contract through the caller's own
    // reach is external: the caller keeps the right to manage it.
    bool external = false;
    // Under a customer number the PANEL_CUSTOMERS check at the top takes the place of this rule,
    // and the zone stays non-external.
    if (customerNumber.empty()) {
        checkZoneAccountRule(conn, *session, account, true);
        external = account.getCustomerId() != session->getCustomerId();
    }
    // A zone the panel serves reads its DNS settings itself; one without
    // them is the contract's plain zone.
    const bool served = zoneHasDnsKeys(zone);
    const auto makeZone = [&](const std::string& name) {
        std::unique_ptr<Objects::Domain> d;
        if (served) {
            // A copy for each zone: the DNS settings are shared by all names of the request and
            // only "domain" differs.
            nlohmann::json payload = zone;
            payload["domain"] = name;
            d = std::make_unique<Objects::Domain>(conn, payload, *session, customerNumber);
        } else {
            d = std::make_unique<Objects::Domain>(account, name, lang);
        }
        d->setExternal(external);
        return d;
    };
    // A host refers to its zone: the zones live as long as their hosts.
    std::vector<std::unique_ptr<Objects::Domain>> made;
    // Declared after the zones and therefore destroyed before them. Growing either vector moves
    // only the pointers, so the zone a host refers to stays at its address.
    std::vector<std::unique_ptr<Objects::Subdomain>> apexHosts;
    const auto makeWww = [&](const Objects::Domain& domain) {
        // Works on a copy, because the shared settings are needed again for further zones. The
        // first zone's "www" host is made after the mail settings were taken out of host; the
        // erase here keeps that true wherever the call stands.
        nlohmann::json wwwHost = host;
        wwwHost["host"] = "www";
        if (wwwHost.is_object())
            wwwHost.erase("mail");
        // If the request brought no web settings, an object is made to hold the mode, so by
        // default the host gets "preferNone" there. An empty mode writes nothing.
        if (!wwwSync.empty()) {
            if (!wwwHost.contains("web") || !wwwHost["web"].is_object())
                wwwHost["web"] = nlohmann::json::object();
            wwwHost["web"]["wwwSync"] = wwwSync;
        }
        Objects::Subdomain sub(domain, wwwHost, lang);
        Objects::HostChange(sub).save(conn, *session, false);
    };
    // Each zone of the request takes its own place within the contract's
    // limit, counted with the ones made before it.
    const auto permitZone = [&]() {
        // Has to be called inside the transaction and before each zone is saved. On a contract
        // with room for two more zones, a request with three names passes twice and is refused at
        // the third; the exception then skips the commit.
        if (std::string reason; !account.allowDomainCreation(conn, session->getCustomerId(), &reason))
            throw basic_Object::InputException(nlohmann::json{{"domain", reason}});
    };
    DB::Transaction tx(conn);
    permitZone();
    // Counted after the permit, which locks the contract's row: zones made
    // at once must not each find none and each make itself the contract's
    // primary domain.
    uint64_t zones = 0;
    {
        auto s = conn.prepare("SELECT COUNT(*) AS CNT FROM DOMAINS WHERE D_CONTRACTID=:1 FOR UPDATE");
        // bindUInt64 takes an address, so the id needs a variable that is still alive when the
        // statement executes.
        uint64_t contractId = account.getId();
        s->bindUInt64(&contractId);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            zones = row->uint64("CNT");
    }
    // The zone is saved before its apex host, and the host before the contract is pointed at the
    // zone.
    made.push_back(makeZone(firstName));
    Objects::ZoneChange(*made.back()).save(conn, *session);
    {
        // A copy, so that host keeps its settings for the "www" host and the further zones.
        nlohmann::json apexPayload = host;
        apexHosts.push_back(std::make_unique<Objects::Subdomain>(*made.back(), apexPayload, lang));
        Objects::HostChange(*apexHosts.back()).save(conn, *session, false);
    }
    // A contract's first zone becomes its primary domain.
    if (zones == 0) {
        // The count dates from before this request's first save: with three names on an empty
        // contract the first becomes the primary domain, and the later ones are not considered.
        // The account above is const, so the contract is loaded once more, within the transaction,
        // to be edited.
        Objects::Account owner(conn, *session, account.getName(), customerNumber);
        owner.edit(nlohmann::json{{"primaryDomain", firstName}});
        owner.save(conn, *session);
    }
    // Only the apex hosts carry the mail settings.
    const nlohmann::json mail = host.is_object() && host.contains("mail") ? host["mail"] : nlohmann::json();
    // From here on host is the pattern for "www" hosts and further apexes; the loop below puts the
    // saved mail settings back for the apexes.
    if (host.is_object())
        host.erase("mail");
    if (www)
        makeWww(*made.back());
    // Repeats the order used for the first zone: permit, zone, apex, "www". Only the primary
    // domain step is left out.
    for (const std::string& name : moreNames) {
        permitZone();
        made.push_back(makeZone(name));
        Objects::ZoneChange(*made.back()).save(conn, *session);
        nlohmann::json apexPayload = host;
        apexPayload["host"] = "";
        if (apexPayload.contains("web") && apexPayload["web"].is_object())
            apexPayload["web"].erase("wwwSync");
        if (!emptyZoneValue(mail))
            apexPayload["mail"] = mail;
        apexHosts.push_back(std::make_unique<Objects::Subdomain>(*made.back(), apexPayload, lang));
        Objects::HostChange(*apexHosts.back()).save(conn, *session, false);
        if (www)
            makeWww(*made.back());
    }
    tx.commit();
    // Uses the first name as the client spelled it, under the route family the request came
    // through, so that the Location leads back to getSubdomain with the same customer number.
    std::string location = customerNumber.empty() ? "domains/" + StringUtil::urlEncode(firstName)
                                                  : "customers/" + StringUtil::urlEncode(customerNumber) + "/domains/" +
                                                        StringUtil::urlEncode(firstName);
    answerCreated(request, location);
}

void Domains::addSubdomain(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_WEBSPACE);
    const std::string& lang = session->getLanguage();
    // The password hash and the key are prepared while the body is still whole, as extractPayload
    // takes the host's keys out of it below. Neither variable is mentioned again; being named,
    // they last until the handler returns and so outlive the save.
    const Objects::HashedAhead ahead(&Objects::DynDns::hashPassword, body, {"dyndns", "password"});
    const auto dkimKey = Dkim::keyAhead(body, Dkim::HostIs::New);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json host = Objects::Subdomain::extractPayload(body, JSON_PARTIAL);
    refuseRestOfBody(body, *session);
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), "");
    const Objects::Account& account = domain.getAccount(conn);
    if (!session->hasObjectPermission(conn, Rights::HOSTING_WEBSPACE, Permissions::OBJ_HOSTINGCONTRACT,
                                      static_cast<uint32_t>(account.getId())))
        throw zoneNotAuthorised(*session);
    DB::Transaction tx(conn);
    // Asked inside the transaction that also saves the host. A refusal is reported under "host",
    // the field the client filled in.
    if (std::string reason; !account.allowSubdomainCreation(conn, session->getCustomerId(), &reason))
        throw basic_Object::InputException(nlohmann::json{{"host", reason}});
    // The id has to be readable before the host object is built from the payload.
    decryptHostCertificate(*session, host);
    nlohmann::json payload = host;
    Objects::Subdomain sub(domain, payload, lang);
    Objects::HostChange(sub).save(conn, *session, false);
    tx.commit();
    answerCreated(request, "domains/" + StringUtil::urlEncode(request.uriVar("domain")) + "/" +
                               StringUtil::urlEncode(sub.getHost()));
}

namespace {

// Objects under the same key are merged key by key, the zone's values
// winning; any other value of the zone replaces the host's.
void mergeZoneView(nlohmann::json& into, const nlohmann::json& zone)
{
    // With {"a": {"x": 1, "y": 2}} in the host and {"a": {"y": 3}} in the zone the result is {"a":
    // {"x": 1, "y": 3}}. A key the host lacks is first created as null and then takes the zone's
    // value. A null in the zone also replaces what the host had.
    for (auto it = zone.begin(); it != zone.end(); ++it) {
        nlohmann::json& slot = into[it.key()];
        if (slot.is_object() && it->is_object())
            mergeZoneView(slot, *it);
        else
            slot = *it;
    }
}

// The zone's own keys of the editing form.
nlohmann::json zoneView(const Objects::Domain& domain)
{
    return nlohmann::json(domain);
}

// The certificate reference of a host view, as the caller sees it.
void encryptCertificateRef(const AuthSession& session, nlohmann::json& hostView)
{
    // A 0 and anything that is not an unsigned number stay as they are. Used for the hosts in the
    // "subdomains" list; the host asked for gets a view of its certificate instead.
    if (hostView.contains("web") && hostView["web"].is_object() && hostView["web"].contains("tlsCertificate") &&
        hostView["web"]["tlsCertificate"].is_number_unsigned() && hostView["web"]["tlsCertificate"].get<uint64_t>() != 0)
        hostView["web"]["tlsCertificate"] =
            session.encryptId(static_cast<uint32_t>(hostView["web"]["tlsCertificate"].get<uint64_t>()));
}

// What a host may be served with: the caller's issued certificates that
// cover its name (the bare zone and "www" also by the name with "www."),
// the free products it may order one from, and the orders still running
// for the name. Ids leave encrypted.
void addCertificateChoices(DB::Connection& conn, AuthSession& session, const Objects::Domain& domain,
                           const Objects::Subdomain& host, const std::string& hostName, nlohmann::json& data)
{
    // Host "shop" in example.org is looked up as "shop.example.org", the apex as "example.org".
    const std::string name =
        host.getHostPunycode().empty() ? domain.getName() : host.getHostPunycode() + "." + domain.getName();
    nlohmann::json certificates = nlohmann::json::array();
    for (const auto& cert : Objects::TlsCert::getMatching(conn, session, name, hostName.empty() || hostName == "www")) {
        nlohmann::json view = cert->compactJson();
        view["id"] = session.encryptId(static_cast<uint32_t>(cert->getId()));
        certificates.push_back(std::move(view));
    }
    data["tlsCertificates"] = std::move(certificates);
    nlohmann::json products = nlohmann::json::array();
    for (const auto& product : Objects::TlsProduct::getList(conn, session, true))
        products.push_back(static_cast<nlohmann::json>(product));
    data["tlsProducts"] = std::move(products);
    nlohmann::json jobs = nlohmann::json::array();
    for (const auto& job : Objects::TlsJob::getList(conn, session, name)) {
        nlohmann::json view = static_cast<nlohmann::json>(job);
        session.encryptId(view, {"id"});
        session.encryptId(view, {"certId"});
        jobs.push_back(std::move(view));
    }
    // No running order is reported as null, while the two lists above stay arrays when they are
    // empty.
    data["tlsJobs"] = jobs.empty() ? nlohmann::json() : std::move(jobs);
}

nlohmann::json accountSummary(DB::Connection& conn, const Objects::Account& account, bool full)
{
    nlohmann::json acc = {{"name", account.getName()}};
    if (!full)
        return acc;
    if (account.hasMail())
        acc["hasMail"] = true;
    // In the full form "hasWeb" is written either way; the other flags appear only when true, so
    // an absent one reads as false. The paths are given only with web space.
    acc["hasWeb"] = account.hasWebspace();
    if (account.hasWebspace()) {
        if (account.hasMinisites())
            acc["hasMinisites"] = true;
        if (account.hasPhp())
            acc["hasPhp"] = true;
        if (account.hasTls())
            acc["hasTls"] = true;
        if (account.hasSiteBuilderSites())
            acc["hasSitebuilder"] = true;
        acc["home"] = account.getPath();
        acc["htdocs"] = account.htdocsDir();
    }
    if (account.hasMail() && account.getMailServerId() != 0) {
        // The mail server's own name stands in for a service it lacks.
        std::string fallback;
        if (std::shared_ptr<Objects::Server> server = account.getMailServer(conn)) {
            // The server object is shared, so its names are read under its mutex. The lock ends
            // with this block and is not held during the database lookups below. Without a server
            // object the fallback stays empty.
            std::lock_guard<std::mutex> lock(server->mutex);
            fallback = server->hostname.empty() ? server->hostId : server->hostname;
        }
        // Two separate tries, so a server that lacks one service still reports the other. Without
        // an SMTP service the SPF, autodiscover and DKIM entries are absent as well. Exceptions
        // other than NotFoundException pass through.
        try {
            Objects::ImapServer imap(conn, account.getMailServerId(), "en");
            acc["mailserverInbound"] = imap.getServerName();
        } catch (const basic_Object::NotFoundException&) {
            acc["mailserverInbound"] = fallback;
        }
        try {
            Objects::SmtpServer smtp(conn, account.getMailServerId(), "en");
            acc["mailserverOutbound"] = smtp.getServerName();
            if (!smtp.getDefaultSpfRecord().empty())
                acc["mailserverSpf"] = smtp.getDefaultSpfRecord();
            if (smtp.discovery())
                acc["hasAutodiscover"] = true;
            if (smtp.dkimOffered())
                acc["hasDkim"] = true;
        } catch (const basic_Object::NotFoundException&) {
            acc["mailserverOutbound"] = fallback;
        }
    }
    return acc;
}

} // namespace

void Domains::getSubdomain(HttpRequest& request, const std::string& customerNumber)
{
    // Builds the view of one host, or of the apex, with the zone's settings merged in, and then
    // adds the extras named by the show flags. For a sub-customer no host is loaded: the answer
    // holds the zone's own view, its usage and the contract's name.
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_READ);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    if (!customerNumber.empty() && !session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw zoneNotAuthorised(*session);
    const std::string hostName = hostOfPath(request);
    const bool full = customerNumber.empty();
    // "phpVersions" and "tls" dereference sub, which exists only in the full form. They must
    // therefore not be added to the short list for sub-customers.
    std::map<std::string, bool> show =
        full ? parseShow(request, {"apps", "dnsTemplates", "ipGroups", "phpVersions", "subdomains", "tls"})
             : parseShow(request, {"dnsTemplates"});
    if (!hostName.empty()) {
        if (!full)
            throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Subdomains can't be queried for a customer"));
        // These two describe the zone as a whole and are refused for a named host. If both are
        // set, "dnsTemplates" is the one reported.
        for (const char* flag : {"dnsTemplates", "subdomains"}) {
            if (!show.count(flag))
                continue;
            // Translated first; the flag then takes the place of "%s".
            std::string text = I18n::gettext(lang, "Query option '%s' can't be used with subdomains");
            const size_t at = text.find("%s");
            if (at != std::string::npos)
                text.replace(at, 2, flag);
            throw Http::exception(Http::BAD_REQUEST, text);
        }
    }
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    nlohmann::json data = nlohmann::json::object();
    std::unique_ptr<Objects::Subdomain> sub;
    if (full) {
        sub = std::make_unique<Objects::Subdomain>(conn, domain, hostName, "en");
        data = *sub;
        // Replaces the id with its encrypted form before the answer is put together.
        data["id"] = session->encryptId(static_cast<uint32_t>(sub->getId()));
    }
    // A named host keeps its own flags; the zone's settings join it.
    nlohmann::json zone = zoneView(domain);
    if (!hostName.empty())
        zone.erase("flags");
    mergeZoneView(data, zone);
    // What a deletion of this host, or of the zone through its apex, takes.
    const bool zoneOnly = hostName.empty();
    data["usage"] = sub && !zoneOnly ? sub->getUsage(conn) : domain.getUsage(conn);
    if (full && data.contains("web") && data["web"].is_object() && data["web"].contains("tlsCertificate") &&
        data["web"]["tlsCertificate"].is_number_unsigned() && data["web"]["tlsCertificate"].get<uint64_t>() != 0) {
        // The bare number is replaced by a compact view of the certificate whose id is encrypted.
        // A 0 is left as it is and causes no lookup.
        const Objects::TlsCert cert(conn, *session, data["web"]["tlsCertificate"].get<uint64_t>(), false);
        nlohmann::json compact = cert.compactJson();
        compact["id"] = session->encryptId(static_cast<uint32_t>(cert.getId()));
        data["web"]["tlsCertificate"] = std::move(compact);
    }
    data["account"] = accountSummary(conn, account, full);
    if (show.count("apps"))
        data["apps"] = account.getAvailableApps(conn);
    // For an external zone the key is left out altogether rather than given as an empty list.
    if (show.count("dnsTemplates") && !domain.isExternal()) {
        nlohmann::json templates = nlohmann::json::array();
        for (const Objects::DnsTemplate::ListEntry& t :
             Objects::DnsTemplate::getList(conn, session->getCustomerId(), account.getId()))
            if (t.usable)
                templates.push_back({{"name", t.name}, {"dnssec", t.dnssec}});
        data["dnsTemplates"] = std::move(templates);
    }
    if (show.count("ipGroups")) {
        nlohmann::json groups = nlohmann::json::array();
        for (const Objects::IpGroup& g : account.getIpGroups(conn))
            groups.push_back(g.compactJson());
        data["ipGroups"] = std::move(groups);
    }
    if (show.count("phpVersions")) {
        // The host's stored runtime is handed to getPhpVersions along with the contract; a NULL
        // column or a missing row gives 0.
        uint64_t runtime = 0;
        auto s = conn.prepare("SELECT SD_PHPVERSIONID FROM SUBDOMAINS WHERE SD_ID=:1");
        uint64_t id = sub->getId();
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            runtime = row->isNull("SD_PHPVERSIONID") ? 0 : row->uint64("SD_PHPVERSIONID");
        // Releases the statement before getPhpVersions uses the same connection.
        s.reset();
        data["phpVersions"] = account.getPhpVersions(conn, runtime);
    }
    if (show.count("subdomains")) {
        nlohmann::json hosts = nlohmann::json::array();
        for (const std::unique_ptr<Objects::Subdomain>& h : domain.getSubdomains(conn)) {
            nlohmann::json view = *h;
            // The list shows certificate references only in encrypted form, without loading each
            // certificate.
            encryptCertificateRef(*session, view);
            hosts.push_back(std::move(view));
        }
        data["subdomains"] = std::move(hosts);
    }
    if (show.count("tls"))
        addCertificateChoices(conn, *session, domain, *sub, hostName, data);
    answerData(request, data);
}

void Domains::patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_UPDATE);
    const std::string& lang = session->getLanguage();
    if (!customerNumber.empty() && !session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw zoneNotAuthorised(*session);
    const std::string hostName = hostOfPath(request);
    if (!hostName.empty() && !customerNumber.empty())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Subdomains can't be modified for a customer"));
    // The zone keys go first and the host keys next. For a sub-customer nothing takes the host
    // keys, so a body with "web" in it is left over and refused. An empty body passes that test
    // and is answered by the check for at least one value.
    nlohmann::json zone = extractZoneKeys(body, true, *session);
    nlohmann::json host = customerNumber.empty() ? Objects::Subdomain::extractPayload(body, JSON_PARTIAL)
                                                 : nlohmann::json::object();
    refuseRestOfBody(body, *session);
    const bool zoneChange = !emptyZoneValue(zone);
    const bool hostChange = !emptyZoneValue(host);
    if (!zoneChange && !hostChange)
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    // Taken from host, since the body has been emptied by now, and before the connection, so that
    // hashing does not occupy one of the pool.
    const Objects::HashedAhead ahead(&Objects::DynDns::hashPassword, host, {"dyndns", "password"});
    const auto dkimKey = Dkim::keyAhead(host);
    DB::Connection conn = DbPool::getConnection();
    Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    if (customerNumber.empty()) {
        // Zone keys in the body make this a change of the zone itself; with host keys alone the
        // milder rule for hosts applies.
        checkZoneAccountRule(conn, *session, account, zoneChange);
        // Another customer's zone itself only while it is external.
        if (zoneChange && account.getCustomerId() != session->getCustomerId() && !domain.isExternal())
            throw zoneNotAuthorised(*session);
    }
    DB::Transaction tx(conn);
    // The zone is edited before the host is built on it, and saved before the host. Both saves
    // share the transaction, so a refused host change also drops the zone change.
    if (zoneChange)
        domain.edit(conn, zone);
    std::unique_ptr<Objects::Subdomain> sub;
    if (hostChange) {
        decryptHostCertificate(*session, host);
        // A list of records replaces the host's own: the save reads the
        // stored ones itself, under the zone's lock.
        const bool replacesRecords = host.contains("dns") && host["dns"].is_object() &&
                                     host["dns"].contains("rr") && host["dns"]["rr"].is_array();
        // The host is loaded only when host keys were sent; a patch of zone keys alone leaves sub
        // null and saves no host.
        sub = std::make_unique<Objects::Subdomain>(conn, domain, hostName, "en",
                                                   replacesRecords ? Objects::Subdomain::Records::Leave
                                                                   : Objects::Subdomain::Records::Load);
        sub->edit(conn, host);
    }
    if (zoneChange)
        Objects::ZoneChange(domain).save(conn, *session);
    if (sub)
        Objects::HostChange(*sub).save(conn, *session, false);
    tx.commit();
    answerNoContent(request);
}

void Domains::remove(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkCrud(request, UserInfo::CRUD_DELETE);
    if (!customerNumber.empty() && !session->hasPermission(Rights::PANEL_CUSTOMERS))
        throw zoneNotAuthorised(*session);
    const std::string hostName = hostOfPath(request);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    const Objects::Domain domain(conn, *session, request.uriVar("domain"), customerNumber);
    const Objects::Account& account = domain.getAccount(conn);
    if (customerNumber.empty()) {
        // Deleting the apex means deleting the zone, so an empty host name asks for the stricter
        // rule.
        checkZoneAccountRule(conn, *session, account, hostName.empty());
        // Another customer's zone as a whole only while it is external.
        if (hostName.empty() && account.getCustomerId() != session->getCustomerId() && !domain.isExternal())
            throw zoneNotAuthorised(*session);
    }
    // Only the presence of the parameter counts; its value is not read.
    const bool keepCerts = request.hasParam("keepCerts");
    Objects::Subdomain::MailAction action = Objects::Subdomain::MAIL_NONE;
    // Without the parameter MAIL_NONE stands. Whatever is not "park" becomes MAIL_DELETE, so the
    // pattern must admit just these two words: a third one added to it would delete mail.
    if (request.hasParam("mailAction"))
        action = request.getParam("mailAction", "^(park|delete)$") == "park" ? Objects::Subdomain::MAIL_PARK
                                                                            : Objects::Subdomain::MAIL_DELETE;
    if (hostName.empty()) {
        // The zone loaded above is const, so the removal works on a second object, loaded by its
        // id within the same transaction.
        Objects::Domain owned(conn, domain.getId(), session->getLanguage());
        Objects::ZoneChange(owned).remove(conn, *session, action, keepCerts);
    } else {
        Objects::Subdomain sub(conn, domain, hostName, "en");
        Objects::HostChange(sub).remove(conn, *session, action, keepCerts, true);
    }
    // Committed before the answer, so an exception from either removal cannot follow a reported
    // success.
    tx.commit();
    answerSuccess(request);
}

} // namespace RestApi1
