// The choices a client offers before it creates a hosting account, a
// database or a domain. Reached through the account list's "show" values
// "new", "new-db" and "new-domain"; they only read (the contract-name
// counter of the reseller settings excepted, which stores what it proposes).

#include "server/Rest/Accounts.h"

#include "server/Lists/List.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Plans/Template.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/AuthSession.h"
#include "server/WebApp/AccountSettings.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/HttpRequest.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RestApi1 {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// The permission scope's five parameters, which come first; the statement
// keeps pointers to them until it has run, so they live with the caller.
class ScopeParams {
public:
    // The array order is the bind order: customer, module, object type, permission, user.
    // Reordering it would silently put values behind the wrong placeholders. Customer comes first,
    // which showNewDomain relies on when it writes :1 in its own SQL.
    ScopeParams(const AuthSession& session, Permissions::Pair right, Permissions::ObjectType objectType)
        : _values{session.getCustomerId(), right.module(), objectType, right.permission(), session.getUserId()}
    {
    }
    void bind(DB::Statement& st) const
    {
        // The loop variable has to be a reference: bindUInt32() gets the address of the array
        // element itself. With a copy, the statement would hold pointers to a variable that is
        // gone by the time it executes.
        for (const uint32_t& v : _values)
            st.bindUInt32(&v);
    }

private:
    uint32_t _values[5];
};

// Builds the JSON for one server from the shared object rather than from a database row. The
// optional keys "description" and "flags" are left out when there is nothing to say, so a client
// has to test for their presence.
nlohmann::json serverElement(const Objects::Server& server)
{
    // Asked before the lock is taken, so isConnected() never runs while this function holds
    // server.mutex. The connection state may therefore be slightly older than the fields read
    // below.
    const bool connected = server.isConnected();
    // Held until the return, so the services, host name, description and flag come from one
    // consistent state of the server. The JSON holds copies and needs no lock afterwards.
    std::lock_guard<std::mutex> lock(server.mutex);
    nlohmann::json services = nlohmann::json::array();
    if (server.hasDb)
        services.push_back("db");
    if (server.hasDns)
        services.push_back("dns");
    if (server.hasMail)
        services.push_back("mail");
    if (server.hasWeb)
        services.push_back("web");
    nlohmann::json e{{"connected", connected}, {"hostname", server.hostname}, {"id", server.hostId},
                     {"services", services}};
    if (!server.serverDescription.empty())
        e["description"] = server.serverDescription;
    if (server.lacFound)
        e["flags"] = nlohmann::json::array({"lac"});
    return e;
}

// Reads a text column as a copy, with NULL turned into an empty string. Callers that must tell
// NULL from empty have to ask isNull() themselves. The second check keeps a null pointer out of
// the std::string constructor.
std::string column(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

} // namespace

// Collects everything the form for a new hosting account offers into one object: a proposed name,
// the grantable features, templates, servers and accounts that can take customers. Each list is
// narrowed to what the caller's session permits or owns.
void Accounts::showNew(HttpRequest& request)
{
    AuthSession* session =
        AuthSession::checkPerm(request, UserInfo::CRUD_CREATE,
                               {Rights::HOSTING_CUSTOMER_CONTRACTS, Rights::HOSTING_RESELLING, Rights::SERVER_USE});
    DB::Connection conn = DbPool::getConnection();
    const uint32_t customerId = session->getCustomerId();
    nlohmann::json data = nlohmann::json::object();

    Objects::ResellerSettings settings(conn, customerId, session->getLanguage());
    data["name"] = settings.getNextAccountName(conn, "en");

    // What the caller may grant; reseller plans only to a caller who may
    // resell.
    const Objects::TemplateFeatures features(conn, *session);
    // The features object turns itself into JSON; the backup plan ids in that copy are then
    // encrypted in place for this session, before it goes into the answer. The resale flag is read
    // from the object, not from the JSON.
    nlohmann::json featureJson = features;
    App::TemplateFeatures::encryptBackupPlanIds(featureJson, *session);
    const bool resale = features.hasResale();
    data["features"] = std::move(featureJson);

    nlohmann::json templates = nlohmann::json::array();
    // Plain templates come first and reseller templates second, so the break skips just the
    // reseller round. The "resale" value of each entry is the round it was found in.
    for (bool reseller : {false, true}) {
        if (reseller && !resale)
            break;
        for (const auto& [id, name] : Objects::Template::getTemplateNameList(conn, customerId, reseller))
            templates.push_back({{"name", name},
                                 {"id", session->encryptId(static_cast<uint32_t>(id))},
                                 {"resale", reseller}});
    }
    data["templates"] = std::move(templates);

    // The ids are gathered first and the statement goes out of scope before Server::get() uses the
    // same connection. The vector also keeps the host name order of the query.
    std::vector<unsigned long> serverIds;
    {
        // The permission scope is the first table of the FROM list, and joining it on CP_OBJECTID
        // leaves just the servers the caller may use.
        auto st = conn.prepare((std::string("SELECT SRV_ID FROM ") + Lists::List::permissionScopeSql()
                                + ", SERVERS WHERE PERM.CP_OBJECTID=SRV_ID ORDER BY SRV_HOSTNAME")
                                   .c_str());
        const ScopeParams scope(*session, Rights::SERVER_USE, Permissions::OBJ_SERVER);
        scope.bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            serverIds.push_back(static_cast<unsigned long>(row->uint64("SRV_ID")));
    }
    nlohmann::json servers = nlohmann::json::array();
    for (unsigned long id : serverIds)
        servers.push_back(serverElement(*Objects::Server::get(conn, id, session->getLanguage())));
    data["servers"] = std::move(servers);

    nlohmann::json resellerAccounts = nlohmann::json::array();
    {
        // Accounts whose own or whose plan's customer limit is not zero. In SQL a NULL compared
        // with 0 is not true, so an account without a plan is listed only if its own
        // HC_MAXCUSTOMERS is set and not zero.
        auto st = conn.prepare((std::string("SELECT HC_NAME, HC_COMMENT FROM ") + Lists::List::permissionScopeSql()
                                + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
                                  "PERM.CP_OBJECTID=HC_ID AND (HP_MAXCUSTOMERS <> 0 OR HC_MAXCUSTOMERS <> 0) ORDER BY "
                                  "HC_NAME")
                                   .c_str());
        const ScopeParams scope(*session, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
        scope.bind(*st);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            // The double braces matter: they make an object with one key, where single braces
            // would make an array of two strings.
            nlohmann::json e{{"name", column(row, "HC_NAME")}};
            if (!row->isNull("HC_COMMENT"))
                e["comment"] = column(row, "HC_COMMENT");
            resellerAccounts.push_back(std::move(e));
        }
    }
    data["resellerAccounts"] = std::move(resellerAccounts);
    answerData(request, data);
}

// One query returns a row for each pair of account and managed database server, and the loop folds
// these rows into one entry per account with a list of servers. An account without a managed
// server yields no row and is not offered.
void Accounts::showNewDb(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_DATABASES);
    DB::Connection conn = DbPool::getConnection();
    // The account's own HC_DATABASES wins over the plan's value, which counts only when the own
    // one is NULL: own 0 with plan 5 is left out, own NULL with plan 5 is listed. DBCOUNT covers
    // the whole account, not one server, and skips internal databases. The order by HC_NAME and
    // then HC_ID keeps the rows of one account together even when two accounts share a name; the
    // grouping below depends on it.
    auto st = conn.prepare(
        (std::string("SELECT HC_ID, HC_NAME, HC_CUSTOMERID, HC_SERVERID, HC_DATABASES, HP_DATABASES, HC_DBEXTACCESS, "
                     "HP_DBEXTACCESS, RES_DBPREFIX, SRV_ID, SRV_HOSTNAME, DBS_SERVERID, DBS_HOST, DBS_HOSTNAME, "
                     "DBS_CODE, DBS_NAME, DBS_VERSION, DBS_SSO, DBS_EXTACCESS, (SELECT COUNT(*) FROM DBS WHERE "
                     "DB_CONTRACTID=HC_ID AND DB_INTERNAL=0) AS DBCOUNT FROM ")
         + Lists::List::permissionScopeSql()
         + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN CUSTOMERS ON "
           "(CUST_ID=HC_CUSTOMERID) LEFT JOIN RESELLERS ON (RES_CUSTOMERID=CUST_OWNER), SERVERS, DBSERVERS WHERE "
           "PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND (HC_DATABASES <> 0 OR (HC_DATABASES IS NULL AND HP_DATABASES "
           "<> 0)) AND "
           "HC_DBSERVERID=SRV_ID AND SRV_ID=DBS_SERVERID AND DBS_MANAGED=1 ORDER BY HC_NAME, HC_ID, DBS_ID")
            .c_str());
    const ScopeParams scope(*session, Rights::HOSTING_DATABASES, Permissions::OBJ_HOSTINGCONTRACT);
    scope.bind(*st);
    st->execute();
    nlohmann::json data = nlohmann::json::array();
    uint64_t previous = 0;
    while (DB::Row* row = st->fetchRow()) {
        const uint64_t id = row->uint64("HC_ID");
        // A change of id starts a new account. Rows with the ids 7, 7, 9 give two entries, the
        // first with two servers and the second with one. The test for an empty array makes the
        // first row open an entry whatever its id is.
        if (data.empty() || id != previous) {
            const std::string name = column(row, "HC_NAME");
            // -1 (no limit) is sent as the unsigned number it reads as.
            const uint64_t limit = row->isNull("HC_DATABASES") ? static_cast<uint64_t>(row->int64("HP_DATABASES"))
                                                               : static_cast<uint64_t>(row->int64("HC_DATABASES"));
            // An account that has used up its limit is still listed; the client gets "limit" and
            // "created" and can compare them. No limit arrives as 18446744073709551615, which is
            // -1 read as unsigned.
            nlohmann::json account{{"name", name}, {"limit", limit}, {"created", row->uint64("DBCOUNT")},
                                   {"servers", nlohmann::json::array()}};
            // The prefix the database object will put in front, from the
            // reseller above the contract's customer.
            const char* setting = row->isNull("RES_DBPREFIX") ? nullptr : row->string("RES_DBPREFIX");
            const std::string prefix = Objects::Account::namePrefix(row->uint64("HC_CUSTOMERID"), setting, name,
                                                                    Objects::Account::NameKind::Database);
            if (!prefix.empty())
                account["prefix"] = prefix;
            data.push_back(std::move(account));
            previous = id;
        }
        // The same precedence as for the limit: own NULL and plan 1 gives true, own 0 and plan 1
        // gives false, and NULL in both gives false.
        const bool accountExt = row->isNull("HC_DBEXTACCESS") ? !row->isNull("HP_DBEXTACCESS") &&
                                                                    row->uint32("HP_DBEXTACCESS") == 1
                                                              : row->uint32("HC_DBEXTACCESS") == 1;
        // The database server's own host name is preferred; the name of the machine it runs on
        // stands in when that is NULL or empty.
        std::string hostname = column(row, "DBS_HOSTNAME");
        if (hostname.empty())
            hostname = column(row, "SRV_HOSTNAME");
        // External access is reported only if both the database server and the account allow it.
        nlohmann::json server{{"id", column(row, "DBS_CODE")},
                              {"name", column(row, "DBS_NAME")},
                              {"version", column(row, "DBS_VERSION")},
                              {"sso", row->uint32("DBS_SSO") == 1},
                              {"extAccess", row->uint32("DBS_EXTACCESS") == 1 && accountExt},
                              {"hostname", hostname}};
        // Set only when the database server is on the account's HC_SERVERID and is addressed as
        // localhost; otherwise the key is missing rather than false.
        if (!row->isNull("HC_SERVERID") && row->uint64("DBS_SERVERID") == row->uint64("HC_SERVERID") &&
            column(row, "DBS_HOST") == "localhost")
            server["local"] = true;
        // The last entry is the account of this row, because the block above has just added it or
        // an earlier row of the same account did.
        data.back()["servers"].push_back(std::move(server));
    }
    answerData(request, data);
}

// Works in two modes. With a customer it lists the caller's own accounts held by that customer and
// needs the right to manage customers; without one it lists accounts from the caller's permission
// scope. Both modes fill the same list, which is then turned into JSON in one place.
void Accounts::showNewDomain(HttpRequest& request, const Objects::Customer* customer)
{
    AuthSession* session = customer ? AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS)
                                    : AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_CONTRACT);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t callerCustomer = session->getCustomerId();
    // Ends in "FROM " so that each branch can append its own tables. The second count takes in
    // only the domains with D_TYPE 1 and is therefore never larger than the first.
    const char* const counts = "SELECT HC_ID, HC_OWNERID, (SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=HC_ID) AS "
                               "DOMAINCOUNT, (SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=HC_ID AND D_TYPE=1) AS "
                               "EXTDOMAINCOUNT FROM ";
    struct Listed {
        uint64_t id, owner, domains, extDomains;
    };
    // The rows are copied out and the statement closed before the loop below runs further queries
    // on the same connection.
    std::vector<Listed> listed;
    {
        Stmt st;
        // This and the scope are declared outside the branches because the statement keeps their
        // addresses until execute(), which comes after both branches.
        uint32_t customerId = 0;
        const ScopeParams scope(*session, Rights::HOSTING_CONTRACT, Permissions::OBJ_HOSTINGCONTRACT);
        if (customer) {
            customerId = static_cast<uint32_t>(customer->getId());
            st = conn.prepare((std::string(counts)
                               + "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_OWNERID=:1 AND "
                                 "HC_CUSTOMERID=:2 AND (HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS IS NULL) AND "
                                 "HC_DELETED=0 ORDER BY "
                                 "HC_NAME")
                                  .c_str());
            // The bind order follows the placeholders: the caller as owner is :1, the chosen
            // customer is :2. The permission scope is not part of this query.
            st->bindUInt32(&callerCustomer);
            st->bindUInt32(&customerId);
        } else {
            st = conn.prepare(
                (std::string(counts) + Lists::List::permissionScopeSql()
                 + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE PERM.CP_OBJECTID=HC_ID AND "
                   "(HC_EXTDOMAINS <> 0 OR (HC_EXTDOMAINS IS NULL AND HP_EXTDOMAINS <> 0) OR HC_OWNERID=:1) AND "
                   "(HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS IS NULL) AND HC_DELETED=0 ORDER BY HC_NAME")
                    .c_str());
            // No sixth value is bound: HC_OWNERID=:1 uses the scope's first parameter again, the
            // caller's customer id. The caller's own accounts are thus listed even with an
            // external domain limit of 0, while those of other owners need a limit that is not 0.
            scope.bind(*st);
        }
        st->execute();
        while (DB::Row* row = st->fetchRow())
            listed.push_back({row->uint64("HC_ID"), row->uint64("HC_OWNERID"), row->uint64("DOMAINCOUNT"),
                              row->uint64("EXTDOMAINCOUNT")});
    }
    nlohmann::json accounts = nlohmann::json::array();
    // With a chosen customer the query already fixes the owner to the caller, so the permission
    // check and the limit fields below matter only in the other mode.
    for (const Listed& l : listed) {
        // Another owner's account only where the caller may add domains to
        // it; it is left out rather than refused.
        if (l.owner != callerCustomer
            && !session->hasObjectPermission(conn, Rights::HOSTING_DOMAINS, Permissions::OBJ_HOSTINGCONTRACT,
                                             static_cast<uint32_t>(l.id)))
            continue;
        const Objects::Account account(conn, static_cast<unsigned long>(l.id), session->getLanguage(), false);
        // The comment and the domain limit are read from the account's JSON form, with a default
        // in case a key is absent.
        const nlohmann::json view = account;
        nlohmann::json e{{"name", account.getName()}, {"domainCount", l.domains}};
        const std::string comment = view.value("comment", "");
        if (!comment.empty())
            e["comment"] = comment;
        // Limits concern only accounts of another owner. A limit of 10 with 4 such domains gives
        // domainLimit 10 and extDomainCount 4; with -1, no limit, only the count is sent.
        if (l.owner != callerCustomer) {
            const int64_t limit = view.value("extDomains", static_cast<int64_t>(0));
            if (limit != -1)
                e["domainLimit"] = limit;
            e["extDomainCount"] = l.extDomains;
        }
        e["tls"] = account.hasTls();
        if (account.hasWebspace()) {
            nlohmann::json groups = nlohmann::json::array();
            for (const Objects::IpGroup& g : account.getIpGroups(conn))
                groups.push_back(g.compactJson());
            e["web"] = {{"ipGroups", std::move(groups)}};
        }
        // The empty object is a marker: the presence of the key tells the client that mail can be
        // set up for the domain.
        if (account.hasMail())
            e["email"] = nlohmann::json::object();
        // The key is missing when the account has no templates at all, but it is an empty array
        // when there are some and none is usable.
        const auto templates = Objects::DnsTemplate::getList(conn, callerCustomer, static_cast<unsigned long>(l.id));
        if (!templates.empty()) {
            nlohmann::json offered = nlohmann::json::array();
            for (const auto& t : templates)
                if (t.usable)
                    offered.push_back({{"name", t.name}, {"dnssec", t.dnssec}});
            e["dnsTemplates"] = std::move(offered);
        }
        accounts.push_back(std::move(e));
    }
    nlohmann::json data{{"accounts", std::move(accounts)}};
    // Products depend on the session and not on an account, so they are sent once beside the list,
    // and the key is left out when there are none.
    const auto products = Objects::TlsProduct::getList(conn, *session, true);
    if (!products.empty()) {
        nlohmann::json offered = nlohmann::json::array();
        for (const auto& p : products)
            offered.push_back(static_cast<nlohmann::json>(p));
        data["tlsProducts"] = std::move(offered);
    }
    answerData(request, data);
}

} // namespace RestApi1
