#include "server/Rest/Mailboxes.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Core/ContractStatus.h"

#include "server/Lists/List.h"
#include "server/Lists/Mailboxes.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <set>

namespace RestApi1 {

namespace {


// An address of at most 200 characters, or an encrypted mailbox id.
const char* const kMailboxAddressVar =
    "(?is)(?=^.{0,200}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$|^[a-zA-Z0-9_-]+$";

// The mailbox the path names, within the caller's rights: by address when
// the value holds an "@", else by its encrypted id (a text that is no id
// decrypts to 0, which no mailbox has).
Objects::Mailbox mailboxOfPath(DB::Connection& conn, const AuthSession& session, const std::string& value)
{
    if (value.find('@') != std::string::npos)
        return Objects::Mailbox(conn, session, value);
    return Objects::Mailbox(conn, session, static_cast<unsigned long>(session.decryptId(value)));
}

// What a mail server offers to the mailboxes on it, as the forms show it.
nlohmann::json mailserverProperties(const Objects::SmtpServer& smtp, const Objects::ImapServer& imap)
{
    nlohmann::json p{{"autoConfig", smtp.discovery()},
                     {"bccInbound", smtp.archivingInboundAllowed()},
                     {"bccOutbound", smtp.archivingOutboundAllowed()},
                     {"greylisting", smtp.greylistingOffered()},
                     {"inbound", imap.getServerName()},
                     {"limitOutbound", smtp.limitsOutbound()},
                     {"outbound", smtp.getServerName()},
                     {"spamfilter", smtp.spamfilterOffered()},
                     {"srs", smtp.srsOffered()}};
    if (QvDefaults::getUInt32("mail.autoresponder.enabled", "1") == 0)
        p["autoresponder"] = false;
    if (!imap.getWebmailUrl().empty())
        p["webmail"] = imap.getWebmailUrl();
    return p;
}

nlohmann::json mailserverProperties(DB::Connection& conn, Objects::Server& server)
{
    return mailserverProperties(Objects::SmtpServer(server, conn, "en"), Objects::ImapServer(server, conn, "en"));
}

// The mail-enabled hosts of every contract the caller may manage (right
// 2, 0 on the contract) whose mail server runs both services under the
// panel's management.
const std::string& mailDomainsSql()
{
    static const std::string sql =
        std::string("SELECT HC_NAME, HC_MAILSERVERID, HC_LOCKED_V3, SD_HOST, D_NAME, "
                    "COALESCE(HC_MAILQUOTA, HP_MAILQUOTA) AS MAILQUOTA, (SELECT SUM(MB_QUOTASIZE) FROM MAILBOXES "
                    "WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1) AS MAILQUOTA_ASSIGNED FROM ") +
        Lists::List::permissionScopeSql() +
        ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID), DOMAINS, SUBDOMAINS WHERE "
        "PERM.CP_OBJECTID=HC_ID AND HC_DELETED=0 AND D_CONTRACTID=HC_ID AND SD_DOMAINID=D_ID AND "
        "SD_MAILSERVERID IS NOT NULL AND "
        // Membership, not a join: a server with two service rows would list
        // each host twice.
        "HC_MAILSERVERID IN (SELECT MS_SERVERID FROM MAILSERVERS WHERE MS_MANAGED=1 AND MS_FOUND=1) AND "
        "HC_MAILSERVERID IN (SELECT PI_SERVERID FROM POP3IMAPSERVERS WHERE PI_MANAGED=1 AND PI_FOUND=1) "
        "ORDER BY SD_HOST, D_NAME";
    return sql;
}

} // namespace

unsigned Mailboxes::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/mailboxes";
    const std::string one = base + "/{address:" + kMailboxAddressVar + "}";
    router.get(base, true, HttpRouter::Handler(&Mailboxes::getList));
    router.post(base, true, HttpRouter::JsonHandler(&Mailboxes::post));
    router.get(one, true, HttpRouter::Handler(&Mailboxes::get));
    router.patch(one, true, HttpRouter::JsonHandler(&Mailboxes::patch));
    router.del(one, true, HttpRouter::Handler(&Mailboxes::del));
    return 5;
}

void Mailboxes::getList(HttpRequest& request)
{
    // Exactly "new": a list of flags that holds it goes to the list, which
    // refuses the flags it does not know.
    if (request.hasParam("show") && request["show"] == "new") {
        showNew(request);
        return;
    }
    // The customers right alone reaches the mailboxes below the caller
    // (show=customers, which the list holds to that right); its own stay
    // those its mail right reaches, none without it.
    GenericList::get2<Lists::Mailboxes>(request, {Rights::HOSTING_MAIL, Rights::PANEL_CUSTOMERS});
}

void Mailboxes::showNew(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_MAIL);
    DB::Connection conn = DbPool::getConnection();
    nlohmann::json domains = nlohmann::json::array();
    std::set<uint64_t> serverIds;
    {
        auto st = conn.prepare(mailDomainsSql().c_str());
        const uint32_t customer = session->getCustomerId(), module = Rights::HOSTING_CONTRACT.module(),
                       objectType = Permissions::OBJ_HOSTINGCONTRACT,
                       permission = Rights::HOSTING_CONTRACT.permission(), user = session->getUserId();
        st->bindUInt32(&customer);
        st->bindUInt32(&module);
        st->bindUInt32(&objectType);
        st->bindUInt32(&permission);
        st->bindUInt32(&user);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const uint64_t serverId = row->uint64("HC_MAILSERVERID");
            const std::string host = row->isNull("SD_HOST") ? "" : row->string("SD_HOST");
            const std::string domain = row->isNull("D_NAME") ? "" : row->string("D_NAME");
            nlohmann::json d{{"account", row->string("HC_NAME")},
                             {"name", host.empty() ? domain : host + "." + domain},
                             {"server", session->encryptId(static_cast<uint32_t>(serverId))}};
            if (Objects::ContractStatus(row->uint64("HC_LOCKED_V3")).suspended(Objects::ContractStatus::Service::Mail))
                d["disabled"] = true;
            const int64_t quota = row->isNull("MAILQUOTA") ? 0 : row->int64("MAILQUOTA");
            if (quota != -1) {
                // The contract's quota is in MiB, the mailboxes' in KiB; a
                // started MiB counts as taken.
                const int64_t assigned = row->isNull("MAILQUOTA_ASSIGNED") ? 0 : row->int64("MAILQUOTA_ASSIGNED");
                const int64_t taken = assigned / 1024 + ((assigned & 1023) != 0 ? 1 : 0);
                d["quotaMax"] = quota - taken < 0 ? 0 : quota - taken;
            }
            domains.push_back(std::move(d));
            serverIds.insert(serverId);
        }
    }
    // Each mail server's services once, however many hosts it serves.
    nlohmann::json servers = nlohmann::json::object();
    for (uint64_t id : serverIds) {
        Objects::Server::Ptr server = Objects::Server::get(conn, static_cast<unsigned long>(id), session->getLanguage());
        servers[session->encryptId(static_cast<uint32_t>(id))] = mailserverProperties(conn, *server);
    }
    answerData(request, nlohmann::json{{"domains", std::move(domains)}, {"servers", std::move(servers)}});
}

void Mailboxes::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_MAIL);
    const std::string& address = request.uriVar("address");
    const std::map<std::string, bool> show = parseShow(request, {"domains", "mailserver", "backup"});
    DB::Connection conn = DbPool::getConnection();
    Objects::Mailbox mailbox = mailboxOfPath(conn, *session, address);
    const uint64_t id = mailbox.getId();
    nlohmann::json data = mailbox;
    data["id"] = session->encryptId(static_cast<uint32_t>(id));
    if (show.count("domains"))
        data["availableMailDomains"] = Objects::Subdomain::getList(conn, mailbox.getContractId(), true);
    if (show.count("mailserver"))
        data["mailserver"] = mailserverProperties(mailbox.getSmtpServer(conn), mailbox.getImapServer(conn));
    if (show.count("backup")) {
        nlohmann::json list = nlohmann::json::array();
        for (const Objects::Backup& backup : Objects::Backup::getListByObject(conn, Objects::Backup::TYPE_MAIL, id)) {
            nlohmann::json b = backup;
            session->encryptId(b, {"id"});
            list.push_back(std::move(b));
        }
        Objects::Account account(conn, static_cast<unsigned long>(mailbox.getContractId()), "en", false);
        data["backup"] = {{"list", std::move(list)},
                          {"manual", account.allowBackupCreation(conn, 2, static_cast<unsigned long>(id))}};
    }
    answerData(request, data);
}

void Mailboxes::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_MAIL);
    // The body's field rules are checked, and its password hashed (see
    // HashedAhead), before a connection is taken.
    const Objects::HashedAhead ahead(&Objects::Mailbox::hashPassword, body, {"password"});
    Objects::Mailbox mailbox(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    // A mailbox whose mail server cannot be found is not kept (the save
    // refuses it): it would wait for an agent that never comes, and the
    // client would be told of the failure only after the row was stored.
    mailbox.save(conn, *session);
    tx.commit();
    answerCreated(request, "mailboxes/" + mailbox.getAddress());
}

void Mailboxes::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_MAIL);
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    const Objects::HashedAhead ahead(&Objects::Mailbox::hashPassword, body, {"password"});
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Mailbox mailbox = mailboxOfPath(conn, *session, request.uriVar("address"));
    mailbox.edit(body);
    mailbox.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Mailboxes::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_MAIL);
    DB::Connection conn = DbPool::getConnection();
    const std::string& address = request.uriVar("address");
    DB::Transaction tx(conn);
    Objects::Mailbox mailbox = mailboxOfPath(conn, *session, address);
    mailbox.remove(conn, *session);
    // The contract's forwards that led here alone go with it; the answer
    // names them and those that stay.
    const Objects::Mailbox::ForwardsHere forwards = mailbox.removeForwardsOnlyHere(conn, *session);
    // As for a new or changed mailbox: a removal no mail server could ever
    // carry out is not recorded (404). The removals go to the mail server
    // after the commit, or with its agent's next report.
    tx.commit();
    if (forwards.removed.empty() && forwards.kept.empty()) {
        answerSuccess(request);
        return;
    }
    answerData(request, nlohmann::json{{"forwardsRemoved", forwards.removed}, {"forwardsKept", forwards.kept}});
}

} // namespace RestApi1
