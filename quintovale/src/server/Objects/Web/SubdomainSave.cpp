// Saving a host: the check phase collects every problem at its JSON path
// and decides the column values; the write phase stores the row and keeps
// the domain's bare host and its "www" host in step.

#include "server/Objects/Hosts/Subdomain.h"

#include "server/Objects/Hosts/DynDns.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Dns/Dkim.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Hosts/AutoConfig.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsJob.h"
#include "server/Objects/Tls/TlsProduct.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/Objects/Web/WebServerDocument.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// Records the error and returns, so one save can report several problems; save() turns them into
// an exception later with throwOnError(). For group "web" and key "enabled" the error sits at the
// path web, enabled. The text is the English message, which is looked up in the user's language
// here.
void hostError(ObjectBase& object, const std::string& language, const char* group, const char* key, const char* text)
{
    object.setError(key, std::vector<const char*>{group, key}, I18n::gettext(language, text));
}

// Stands for SQL NULL in the column map. It has the type const char*, so it can be assigned to a
// column value just as a text can.
const char* const kNoValue = nullptr;

// Whether the host's own record list holds a CNAME named host.
bool hostHasCname(const std::list<std::shared_ptr<basic_Object>>& records, const std::string& host)
{
    // The comparison is exact, so callers pass the punycode form that the records hold, or the
    // literal "www" for the partner of the bare host. The cast relies on the list holding nothing
    // but DnsRr objects.
    for (const auto& r : records) {
        const auto& rr = static_cast<const DnsRr&>(*r);
        if (rr.getType() == "CNAME" && rr.getHost() == host)
            return true;
    }
    return false;
}

// A document root the agent serves: relative to the contract's home, or
// absolute below it, with no "." or ".." segment (the agent refuses those,
// and with them every host of the contract). Whether a directory on the way
// is a link is the web server's matter: the panel sees only the text.
bool webspaceRoot(const std::string& path, const std::string& home)
{
    // A backslash splits segments here too: "..\\x" is refused as well.
    std::string whole; // the segments that are not empty, each after a "/"
    size_t start = 0;
    // The bound is inclusive so that a path ending in a separator still ends cleanly with one
    // empty segment. Repeated separators vanish: "/a//b/" gives "/a/b".
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == ".." || segment == ".")
            return false;
        if (!segment.empty())
            whole += "/" + segment;
        start = end + 1;
    }
    // Relative paths count from the contract's home and need no prefix check, since ".." has been
    // refused above. An empty path passes too and means the home itself.
    if (path.empty() || path[0] != '/')
        return true;
    std::string base = home;
    // Trailing slashes go, so that a home stored as "/home/c1/" compares like "/home/c1". A home
    // of "/" or an empty one leaves nothing, and then every absolute path is refused below.
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    if (whole.empty())
        whole = "/";
    // The slash after the base keeps a neighbour with the same beginning out: with the home
    // "/home/c1" the path "/home/c1/html" passes, while "/home/c10/html" does not.
    return !base.empty() && (whole == base || whole.rfind(base + "/", 0) == 0);
}

// An http or https address without spaces.
bool webAddress(const std::string& target)
{
    const bool scheme = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
    // Without "://" the sum wraps around to a small number, which does no harm because scheme is
    // false then and decides the result first.
    const size_t host = target.find("://") + 3;
    return scheme && target.size() > host && target.find_first_of(" \t") == std::string::npos;
}

// The contract's primary web address: the protocol, "://" and the full
// name of its main host; empty when the contract has none.
std::string contractPrimaryAddress(DB::Connection& db, uint64_t contractId)
{
    // The inner joins yield no row when the contract has no main domain or the host's domain is
    // gone; the caller then gets an empty string.
    auto s =
        db.prepare("SELECT SD_HOST, D_NAME, SD_WEBCONFIG, SD_SSL_WEBCONFIG FROM HOSTINGCONTRACTS, SUBDOMAINS, DOMAINS "
                   "WHERE HC_ID=:1 AND HC_MAINDOMAIN=SD_ID AND SD_DOMAINID=D_ID");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("D_NAME"))
        return std::string();
    const bool tls = !row->isNull("SD_SSL_WEBCONFIG") && row->int64("SD_SSL_WEBCONFIG") > 0;
    const bool plain = !row->isNull("SD_WEBCONFIG") && row->int64("SD_WEBCONFIG") > 0;
    if (!tls && !plain)
        return std::string();
    const std::string host = row->isNull("SD_HOST") ? std::string() : row->string("SD_HOST");
    return std::string(tls ? "https" : "http") + "://" + (host.empty() ? "" : host + ".") + row->string("D_NAME");
}

} // namespace

// The order matters: all checks fill columns and the member fields, throwOnError() ends the check
// phase, write() gives a new host its id, and only then can the certificate, the dynamic-DNS
// login, the zone and the host's own records refer to the host. Messages to the servers are
// registered last, when all change flags are set, and go out after the commit.
void Subdomain::save(DB::Connection& db, UserInfo& user, bool internal)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const std::string& lang = user.getLanguage();
    const Account& account = _domain.getAccount(db);
    const bool served = _domain.getTemplateId() != 0;
    // Taken before write(), which sets _id for a new host. From there on only startId == 0 still
    // tells a created host from an edited one.
    const uint64_t startId = _id;
    Columns columns;
    uint64_t domainId = _domain.getId();

    // Only a new host is looked up. Both spellings are tried because a host can be entered in its
    // readable or its punycode form, and either one would name the same host in DNS.
    if (_id == 0) {
        // One lookup per name form, each along its own index: as one OR
        // SQLite reads every host of the zone, which made a zone's records
        // cost the square of their number.
        const std::pair<const char*, const std::string*> forms[] = {
            {"SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2", &_hostPunycode},
            {"SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST_IDN=:2", &_host}};
        bool taken = false;
        for (const auto& [sql, name] : forms) {
            auto s = db.prepare(sql);
            s->bindUInt64(&domainId);
            s->bindString(name->c_str());
            s->execute();
            taken = s->fetchRow() != nullptr;
            if (taken)
                break;
        }
        if (taken)
            setError("host", std::vector<const char*>{}, I18n::gettext(lang, "Subdomain already exists"));
    }
    // Tested only when this save switches the web space on, so other edits of the host do not trip
    // over it. Hosts with an underscore may exist, for instance to carry records, but they get no
    // web space.
    if (isModified("web_enabled") && _webEnabled) {
        if (!account.hasWebspace())
            hostError(*this, lang, "web", "enabled", "Webspace not available for this account.");
        else if (_host.find('_') != std::string::npos)
            hostError(*this, lang, "web", "enabled", "Webspace cannot be enabled for subdomain with underscore.");
    }
    // Filled by checkWeb() and carried out only after write(), so a host that is refused orders no
    // certificate.
    std::unique_ptr<TlsProduct> order;
    if (account.hasWebspace())
        checkWeb(db, user, internal, account, columns, order);

    // The contract's mail server serves the host's mail once it is on.
    std::unique_ptr<SmtpServer> mailService;
    // The server's mail service is known from its agent's report, which a
    // server not connected since it was added (a fresh panel's own, in its
    // first second) has not made yet: the refusal says so and names the
    // server, instead of a not-found of nothing the client named.
    std::string unknownMailService;
    // Looked up whenever mail is on, not only when it is switched on now, because the autoconfig
    // switch, DKIM and writeZone() need the service as well.
    if (_mailEnabled && account.hasMail() && account.getMailServerId() != 0) {
        if (const std::shared_ptr<Server> server = account.getMailServer(db)) {
            try {
                // When this throws, mailService stays null. That blocks switching mail on, but
                // other edits of a host with mail go on; they merely skip the steps that need the
                // service.
                mailService = std::make_unique<SmtpServer>(*server, db, lang);
            } catch (const basic_Object::NotFoundException&) {
                unknownMailService = server->getHostId();
            }
        }
    }
    if (isModified("mail_enabled") && _mailEnabled && !unknownMailService.empty()) {
        std::string text = I18n::gettext(lang, "The mail service of server '%s' is not known yet: the server's agent "
                                               "reports it when it connects. Try again once the server is connected.");
        // The placeholder is replaced by hand and only if it is present, so a translation that
        // lacks "%s" is shown unchanged.
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, unknownMailService);
        setError("enabled", std::vector<const char*>{"mail", "enabled"}, text);
    } else if (isModified("mail_enabled") && _mailEnabled) {
        if (!account.hasMail() || !mailService) {
            hostError(*this, lang, "mail", "enabled", "E-Mail not available for this account.");
        } else if (_host.find('_') != std::string::npos) {
            hostError(*this, lang, "mail", "enabled", "E-Mail cannot be enabled for subdomain with underscore.");
        } else {
            // DNS allows no other record beside a CNAME, so the MX the panel would write cannot
            // share the name. Where the panel does not serve the zone, or its automatic MX is off,
            // there is nothing to collide with.
            if (served && !_dnsNoAutoMx && hostHasCname(_dnsRr, _hostPunycode))
                hostError(*this, lang, "mail", "enabled", "Conflicting CNAME record exists");
            // Set even when the CNAME error was just recorded; throwOnError() stops the save
            // before the value reaches the row.
            _mailserverId = mailService->getId();
            columns["SD_MAILSERVERID"] = static_cast<unsigned long>(_mailserverId);
            _dnsMxChanged = true;
        }
    }
    // A new host has no row and no addresses yet, so switching mail off concerns existing hosts
    // only.
    if (isModified("mail_enabled") && !_mailEnabled && _id != 0) {
        if (getMailAddrCount(db) != 0) {
            hostError(*this, lang, "mail", "enabled", "E-Mail addresses with this subdomain still exist.");
        } else {
            // Only the column is cleared. _mailserverId keeps its value, so a message from
            // sendMailDomain() can still reach the server that held the host's mail.
            columns["SD_MAILSERVERID"] = kNoValue;
            _dnsMxChanged = true;
        }
    }
    // The switch is the mail server's: without it nothing would answer the
    // clients that the records point at.
    if (_mailEnabled && isModified("mail_autoconfig")) {
        // Switching off needs no mail server and is accepted even when the service is unknown;
        // switching on needs a service that offers discovery.
        if (!_mailAutoconfig)
            columns["SD_AUTOCONFIG"] = 0u;
        else if (mailService && mailService->discovery())
            columns["SD_AUTOCONFIG"] = 1u;
        else
            hostError(*this, lang, "mail", "autoconfig", "Autoconfig feature not enabled on mail server.");
    }
    // The default applies only if the client said nothing about the switch. It is stored even
    // without mail, but writeZone() adds the records only when mail is on and the service is
    // known.
    if (_id == 0 && !isModified("mail_autoconfig") &&
        std::strtoul(QvDefaults::get("mail.autoconfig.default", "0"), nullptr, 10) == 1) {
        _mailAutoconfig = true;
        columns["SD_AUTOCONFIG"] = 1u;
    }
    if (_mailEnabled && mailService)
        checkDkim(lang, *mailService, columns);
    // Mail that goes off takes DKIM with it. The column's presence also makes writeZone() remove
    // the published record. The key columns are left alone, so the key is still there if DKIM
    // comes back.
    if (isModified("mail_enabled") && !_mailEnabled && (isModified("mail_dkim") || _mailDkim))
        columns["SD_DKIM"] = 0u;
    if (isModified("dyndns"))
        checkDynDns(db, account, served);
    // Last exit of the check phase: the collected errors leave together as one exception, and the
    // host's row has not been touched yet.
    throwOnError();
    write(db, user, account, columns, startId);
    if (order)
        orderCertificate(db, user, account, *order);
    if (isModified("dyndns")) {
        // The host's row stays written when its login is refused.
        auto login = std::dynamic_pointer_cast<DynDns>(_dyndns);
        // The pointer is null when the input carried no login object, and then there is nothing to
        // store.
        if (login) {
            // Must follow write(), because only then does a new host have an id that the login can
            // refer to.
            login->setSubdomain(db, *this);
            try {
                login->save(db, user);
            } catch (const InputException& e) {
                // The login reports its errors relative to itself; wrapping them puts an error at
                // "x" under "dyndns", where the client's input had it.
                throw InputException(nlohmann::json{{"dyndns", e.errors}});
            }
        }
    }
    // Outside a served zone the panel writes no records, so no DNS entries are logged. startId is
    // passed along because _id is already set for a new host too.
    if (served)
        writeZone(db, columns, startId, mailService.get());
    if (isModified("dns_rr")) {
        try {
            // The host's own records are stored before sendAfterCommit(), which asks
            // needDnsUpdate() whether the zone has to go out.
            if (DnsRr::saveAllBySubdomain(db, *this, _dnsRr, user))
                _dnsRecordsChanged = true;
        } catch (const InputException& e) {
            // The check phase is over, so the errors are placed under dns, rr and thrown here at
            // once; the commit below is not reached.
            setErrorNS("rr", {"dns"}, e.errors);
            throwOnError();
        }
    }
    sendAfterCommit(ContractSends::of(tx, db), db, account, startId == 0);
    // A changed site makes the pictures of the contract's main host stale;
    // their files go only once the change is committed.
    if (startId != 0 && account.hasWebspace() && needVhostUpdate() && account.getPrimarySubdomainId() != 0) {
        // Copied into a local so that the callback holds a plain number and does not depend on the
        // account object after the commit. The connection is held by reference and must outlive
        // the transaction.
        const uint64_t mainHost = account.getPrimarySubdomainId();
        tx.afterCommit([&db, mainHost] { Screenshot::cleanupBySubdomainId(db, mainHost); });
    }
    // Any exception above leaves the method without this commit, so a half-finished save is not
    // confirmed.
    tx.commit();
}

// Registers work that runs once the transaction is committed, so the servers do not read a state
// that might still be rolled back. It must be called inside the transaction, after all change
// flags have been set.
void Subdomain::sendAfterCommit(ContractSends& sends, DB::Connection& db, const Account& account, bool created) const
{
    // A new host changes the contract's configuration and, in a served
    // zone, the zone; a changed one only where its save says so.
    if (account.hasWebspace() && (created || needVhostUpdate()))
        WebServerDocument::sendAfterCommit(sends, db, account.getServerId(), account.getId());
    const uint64_t templateId = _domain.getTemplateId();
    // For a new host the template id alone decides, since its records are new in any case; for an
    // edited one needDnsUpdate() does. An unserved zone has the template id 0 and is left out on
    // creation.
    if (created ? templateId != 0 : needDnsUpdate())
        DnsLog::updateAfterCommit(sends, templateId);
    if (needDkimUpdate())
        sendDkim(sends, account);
    if (needMailDomainUpdate())
        sendMailDomain(sends);
    if (isModified("web_tlsProduct"))
        TlsCert::checkPendingAfterCommit(sends, account.getServerId());
}

void Subdomain::sendDkim(ContractSends& sends, const Account& account) const
{
    // Taken now: the object is gone by the COMMIT.
    const Dkim::Host host = Dkim::Host::of(*this);
    // The lambda holds its own copy of the host data and touches neither this object nor the
    // account.
    sends.offer(ContractSends::Step::Dkim, std::to_string(_id), account.getMailServerId(),
                [host](Server& server, DB::Connection&) { Dkim::updateConfig(host, server); });
}

void Subdomain::sendMailDomain(ContractSends& sends) const
{
    // The agent is told either to add or to drop the name in its list. With mail on and external
    // mail rejected the body is {"addNoExt": ["info.example.org"]}; in the other cases the same
    // name goes under "delNoExt", which also covers mail being switched off.
    const nlohmann::json body = {{_mailEnabled && _mailRejectExternal ? "addNoExt" : "delNoExt", {fullName()}}};
    // Body and server id are captured by value because the lambda runs after the commit, when the
    // host object may no longer exist.
    sends.offer(ContractSends::Step::MailDomain, std::to_string(_id), _mailserverId,
                [body, id = _mailserverId](Server& server, DB::Connection& conn) mutable {
                    // Only to a mail service the panel manages, as the
                    // mailboxes go: the agent writes what it is sent into
                    // the host's Postfix, which it must leave alone until
                    // then.
                    auto st = conn.prepare(
                        "SELECT MS_ID FROM MAILSERVERS WHERE MS_SERVERID=:1 AND MS_MANAGED=1 AND MS_FOUND=1");
                    st->bindUInt64(&id);
                    st->execute();
                    // A server without a managed and found mail service is skipped silently; that
                    // is no error for the save.
                    if (!st->fetchRow())
                        return;
                    // The query is closed before the packet is handed over, so no read stays open
                    // on the connection while the outbox works.
                    st.reset();
                    AgentOutbox::send(server, QvcpPacket("QV.mail.updateDomain", body, 1));
                });
}

// Runs only for a host with mail on and a known mail service. It decides the DKIM columns and
// creates the key; publishing the record is left to writeZone().
void Subdomain::checkDkim(const std::string& lang, const SmtpServer& mailService, Columns& columns)
{
    // Refuses only a new request. A host that already has DKIM can still be edited when its
    // service stops offering it.
    if (isModified("mail_dkim") && _mailDkim && !mailService.dkimOffered()) {
        hostError(*this, lang, "mail", "dkim", "DKIM not available.");
        return;
    }
    // Bit 1 means signing and bit 2 test mode, so DKIM in test mode is stored as 3, plain DKIM as
    // 1 and no DKIM as 0.
    const unsigned int bits = _mailDkimTest ? 3u : 1u;
    if (isModified("mail_dkim")) {
        columns["SD_DKIM"] = _mailDkim ? bits : 0u;
    } else if (_mailDkim && isModified("mail_dkimTest")) {
        // A change of test mode alone rewrites the column only while DKIM is on; with DKIM off
        // there is no bit to change.
        columns["SD_DKIM"] = bits;
    } else if (_id == 0 && mailService.dkimOffered()) {
        // A new host signs by default where the setting says so: always (2)
        // or in a zone the panel serves (1).
        const uint32_t v = QvDefaults::getUInt32("mail.dkim.default", "1");
        // With the setting 1, a new host in a zone with a template gets DKIM and one without does
        // not; with 2 both do. Other values leave it off.
        if (v == 2 || (v == 1 && _domain.getTemplateId() != 0)) {
            _mailDkim = true;
            // Marked as modified so that later questions about a changed DKIM setting get the same
            // answer as if the client had asked for it.
            if (!isModified("mail_dkim"))
                setModified("mail_dkim");
            columns["SD_DKIM"] = 1u;
        }
    }
    if (!_mailDkim)
        return;
    // A key is made once and then kept: switching DKIM off and on again, or changing the selector,
    // reuses it. The column gets the encrypted form, while _dkimKey holds the plain one for the
    // steps that follow in this save.
    if (_dkimKey.empty()) {
        _dkimKey = Dkim::newKey();
        columns["SD_DKIM_KEY"] = Crypt::encrypt(_dkimKey);
        columns["SD_DKIM_TS"] = Date();
    }
    if (isModified("mail_dkimSelector"))
        columns["SD_DKIM_SELECTOR"] = _mailDkimSelector;
}

// First brings the generated records in line with the settings, then logs which record types of
// the host have changed. Needs the host's id, so it comes after write(). The service pointer may
// be null; the steps that need it are skipped then.
void Subdomain::writeZone(DB::Connection& db, const Columns& columns, uint64_t startId, const SmtpServer* mailService)
{
    // The column is present only if this save decided the switch, so an unrelated edit leaves the
    // records as they are. With the switch on but mail off neither branch acts.
    if (columns.count("SD_AUTOCONFIG")) {
        if (_mailAutoconfig && _mailEnabled) {
            if (mailService && AutoConfig::enable(db, *this, mailService->discovery(), mailService->getAutodiscoveryHost()))
                _dnsRecordsChanged = true;
        } else if (!_mailAutoconfig && AutoConfig::disable(db, *this)) {
            _dnsRecordsChanged = true;
        }
    }
    // DKIM: the record under the host's selector follows its setting; a
    // changed selector takes the record away from the previous one.
    if (columns.count("SD_DKIM") || (_mailDkim && isModified("mail_dkimSelector"))) {
        if (!_mailEnabled || !_mailDkim) {
            if (Dkim::disable(db, *this, ""))
                _dnsRecordsChanged = true;
        } else if (isModified("mail_dkimSelector")) {
            // Both calls get a variable of their own. Joined directly with "||", a successful
            // removal would skip the publishing, and the host would be left without a record under
            // its new selector.
            const bool removed = Dkim::disable(db, *this, _dkimSelectorLoaded);
            const bool published = mailService && Dkim::enable(db, *this, *mailService);
            if (removed || published)
                _dnsRecordsChanged = true;
        } else if (mailService && Dkim::enable(db, *this, *mailService)) {
            _dnsRecordsChanged = true;
        }
    }
    // An SPF setting of null with no text is not passed to updateSpf(). If mail was switched in
    // the same save, the TXT records are still marked as changed.
    const bool spfNull = isNull("mail_spf") && _mailSpf.empty();
    if (_mailEnabled && isModified("mail_spf") && !spfNull)
        updateSpf(db);
    else if (isModified("mail_enabled"))
        _dnsSpfChanged = true;

    // A new host has no earlier records to compare with, so one entry for all types replaces the
    // entries per type below.
    if (startId == 0) {
        if (_dnsAddressChanged || _dnsMxChanged || _dnsSpfChanged)
            DnsLog::subdomainUpdate(db, _id, RR_ALL);
        return;
    }
    if (_dnsAddressChanged) {
        DnsLog::subdomainUpdate(db, _id, RR_A);
        DnsLog::subdomainUpdate(db, _id, RR_AAAA);
        // While the pair is kept in step, a changed address of one host also concerns the other,
        // so the partner's address records are logged too.
        if (!isNull("web_wwwSync")) {
            uint64_t domainId = _domain.getId();
            auto s = db.prepare(_host == "www" ? "SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=''"
                                               : "SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST='www'");
            s->bindUInt64(&domainId);
            s->execute();
            // The partner need not exist; then there is nothing to log for it.
            if (DB::Row* row = s->fetchRow()) {
                // Read out before the reset, because the row belongs to the statement and is gone
                // with it.
                const uint64_t partner = row->uint64("SD_ID");
                s.reset();
                DnsLog::subdomainUpdate(db, partner, RR_A);
                DnsLog::subdomainUpdate(db, partner, RR_AAAA);
            }
        }
    }
    if (_dnsMxChanged)
        DnsLog::subdomainUpdate(db, _id, RR_MX);
    // SPF is published as a TXT record, hence the type.
    if (_dnsSpfChanged)
        DnsLog::subdomainUpdate(db, _id, RR_TXT);
}

// Fills the web columns and, if a certificate is wanted, the order. Problems after which the rest
// makes no sense return at once; the others are recorded and the checks go on. An unknown IP group
// is thrown directly, so the caller must be ready for an exception before throwOnError().
void Subdomain::checkWeb(DB::Connection& db, UserInfo& user, bool internal, const Account& account, Columns& columns,
                         std::unique_ptr<TlsProduct>& order)
{
    const std::string& lang = user.getLanguage();
    if (isModified("web_wwwSync") && !_wwwSyncApplies)
        hostError(*this, lang, "web", "wwwSync", "Option not available.");
    // Without web space the panel's address records change as well. Only the server, IP group and
    // mode columns are cleared; the certificate and PHP columns keep their values for a later
    // switch-on.
    if (isModified("web_enabled") && !_webEnabled) {
        _dnsAddressChanged = true;
        for (const char* c : {"SD_IPGROUPID", "SD_WEBSERVERID", "SD_WEBCONFIG", "SD_SSL_WEBCONFIG"})
            columns[c] = kNoValue;
    }
    // Everything below concerns a host with web space, so certificate, PHP and HSTS input is not
    // looked at while it is off.
    if (!_webEnabled)
        return;

    // An edit that touches neither name nor software keeps the stored group and does not read the
    // groups again.
    if (_ipGroupId == 0 || isModified("ipGroup_name") || isModified("ipGroup_software")) {
        // The list must stay alive as long as picked is used, because picked points into it.
        const std::list<IpGroup> groups = account.getIpGroups(db);
        const IpGroup* picked = nullptr;
        if (!_ipGroupName.empty()) {
            // The first match wins. The software narrows the choice only when it was given, so a
            // name shared by two groups resolves to the earlier one otherwise.
            for (const auto& g : groups)
                if (g.getName() == _ipGroupName && (_ipGroupSoftware.empty() || g.webServerName == _ipGroupSoftware)) {
                    picked = &g;
                    break;
                }
            if (!picked)
                throw InputException(nlohmann::json{{"ipGroup", I18n::gettext(language, "Unknown name or not permitted")}});
        } else if (groups.size() == 1) {
            // With a single group there is no choice, so the client may leave the name out.
            picked = &groups.front();
        } else {
            // Several groups, or none at all: the caller must name one.
            setError("name", std::vector<const char*>{"ipGroup", "name"}, I18n::gettext(language, "Missing input"));
        }
        if (picked) {
            // Compared before _ipGroupId is overwritten below. A new host starts at 0, so its
            // first group counts as an address change.
            if (picked->id != _ipGroupId)
                _dnsAddressChanged = true;
            columns["SD_WEBSERVERID"] = static_cast<unsigned long>(picked->webServerId);
            columns["SD_IPGROUPID"] = static_cast<unsigned long>(picked->id);
            _ipGroupId = picked->id;
            _ipGroupName = picked->getName();
        }
    }

    // A host whose address records follow its dynamic-DNS login cannot
    // also take the web server's address or a www partner's.
    const bool dynDns = dynDnsInUse(db, account);
    // These conflicts exist only where the panel itself writes the address records: an A or AAAA
    // record cannot stand beside a CNAME of the same name. With the automatic address off, the
    // user's own records apply.
    if (_domain.getTemplateId() != 0 && !_dnsNoAutoA) {
        if (hostHasCname(_dnsRr, _hostPunycode))
            hostError(*this, lang, "web", "enabled", "Conflicting CNAME record exists");
        // The bare host's record list can also hold a record for "www", which would clash with the
        // address that the synchronised partner gets.
        if (_host.empty() && _wwwSyncApplies && !isNull("web_wwwSync") && hostHasCname(_dnsRr, "www"))
            hostError(*this, lang, "web", "wwwSync", "Conflicting CNAME record exists in www subdomain");
        if (dynDns) {
            hostError(*this, lang, "web", "enabled", "Webspace cannot be enabled while DynDns is in use");
            return;
        }
    }
    // Reached with dynamic DNS only if the block above did not refuse it, that is with an unserved
    // zone or the automatic address off. Even then a partner cannot follow an address that changes
    // by itself.
    if (_wwwSyncApplies && isModified("web_wwwSync") && !_webWwwSync.empty() && dynDns) {
        hostError(*this, lang, "web", "wwwSync", "wwwSync option not available while DynDns is in use");
        return;
    }

    // The web mode and its destination, for the HTTP side and, with a
    // certificate, the HTTPS side alike.
    unsigned mode = MODE_DISABLED;
    SqlFactory::Value destination = kNoValue;
    bool hasDestination = false;
    const uint64_t contractId = account.getId();
    if (_webType == "webspace" || _webType == "redirect_301" || _webType == "redirect_302" || _webType == "proxy") {
        mode = _webType == "webspace" ? MODE_WEBSPACE
             : _webType == "redirect_301" ? MODE_REDIRECT_301
             : _webType == "redirect_302" ? MODE_REDIRECT_302
                                          : MODE_PROXY;
        destination = _webTarget;
        hasDestination = true;
        // The document root lies inside the web space: a ".." segment or an
        // absolute path elsewhere would let one web space serve another's
        // files. A redirect goes to a web address, and so does a reverse
        // proxy (which hosts it may reach is the web server's own rule).
        // None may hold what the web server's configuration cannot quote,
        // which would only fail there, for every host of the contract; nor
        // "${", which the web server replaces with a variable of its own
        // even between quotes.
        const bool quotable =
            _webTarget.find_first_of("\"\\") == std::string::npos && _webTarget.find("${") == std::string::npos;
        // With the home "/home/c1" the roots "html/shop" and "/home/c1/html" pass; "/home/c2/html"
        // and "html/../../c2" do not.
        const bool badRoot = mode == MODE_WEBSPACE && (!webspaceRoot(_webTarget, account.getPath()) || !quotable);
        const bool badUrl = (mode == MODE_REDIRECT_301 || mode == MODE_REDIRECT_302 || mode == MODE_PROXY) &&
                            (!quotable || !webAddress(_webTarget));
        // The mode is useless without a valid target, so the checks end here and no mode column is
        // set.
        if (badRoot || badUrl) {
            hostError(*this, lang, "web", "target", "Invalid input");
            return;
        }
    } else if (_webType == "redirect_primary") {
        // The address is worked out now and stored as text; a later change of the main host does
        // not reach this row until it is saved again. Without a primary address the mode stays
        // MODE_DISABLED.
        const std::string primary = contractPrimaryAddress(db, contractId);
        if (!primary.empty()) {
            mode = MODE_REDIRECT_302;
            destination = primary;
            hasDestination = true;
        }
    } else if (_webType == "app") {
        std::string sql = "SELECT APP_ID FROM APPS WHERE APP_CONTRACTID=:1 AND APP_NAME=:2";
        // From outside only a finished installation may be shown.
        if (!internal)
            sql += " AND APP_STATUS=10";
        auto s = db.prepare(sql.c_str());
        uint64_t contract = contractId;
        s->bindUInt64(&contract);
        s->bindString(_webTarget.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            hostError(*this, lang, "web", "target", "Invalid application selected");
            return;
        }
        mode = MODE_APP;
        // The HTTPS side has its own column for the application and gets the same id, but only if
        // the host has a certificate.
        columns["SD_WEBAPPID"] = static_cast<unsigned long>(row->uint64("APP_ID"));
        if (_webTlsCertificate != 0)
            columns["SD_SSL_WEBAPPID"] = static_cast<unsigned long>(row->uint64("APP_ID"));
    } else if (_webType == "builder") {
        auto s = db.prepare("SELECT SBS_ID FROM SBSITES WHERE SBS_DOMAIN=:1 AND SBS_CONTRACTID=:2");
        uint64_t contract = contractId;
        s->bindString(_webTarget.c_str());
        s->bindUInt64(&contract);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            hostError(*this, lang, "web", "target", "Invalid sitebuilder site selected!");
            return;
        }
        mode = MODE_BUILDER;
        // Applications and builder sites share this column. Which table the id belongs to follows
        // from the mode stored beside it, so the two must be written together.
        columns["SD_WEBAPPID"] = static_cast<unsigned long>(row->uint64("SBS_ID"));
        if (_webTlsCertificate != 0)
            columns["SD_SSL_WEBAPPID"] = static_cast<unsigned long>(row->uint64("SBS_ID"));
    } else if (_webType == "minisite") {
        mode = MODE_MINISITE;
    }
    // A type that matched no branch is stored as MODE_DISABLED. The value is provisional: with TLS
    // enforced it is replaced further down.
    columns["SD_WEBCONFIG"] = mode;
    if (hasDestination)
        columns["SD_WEBDESTINATION"] = destination;

    if (isModified("web_php")) {
        if (!account.hasPhp()) {
            hostError(*this, lang, "web", "php", "PHP not available for this account.");
            return;
        }
        // The runtime of that code on the contract's server; an empty code
        // (the input gave null) is the server's default runtime.
        uint64_t server = account.getServerId();
        // The two queries differ in their parameters: the default runtime needs only the server, a
        // named one also its code, which is why the second bind below is conditional.
        auto s =
            db.prepare(_webPhp.empty() ? "SELECT WR_ID, WR_FOUND FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND "
                                         "WR_LANGUAGE=1 AND WR_FOUND=1 AND WR_PRIO=0"
                                       : "SELECT WR_ID, WR_FOUND FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_CODE=:2");
        s->bindUInt64(&server);
        if (!_webPhp.empty())
            s->bindString(_webPhp.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            _phpVersionId = row->uint64("WR_ID");
            // A runtime that is listed but was not found on the server is accepted, yet the column
            // gets NULL instead of its id. An unknown code has no row at all and is an error.
            if (row->uint64("WR_FOUND") != 0)
                columns["SD_PHPVERSIONID"] = static_cast<unsigned long>(_phpVersionId);
            else
                columns["SD_PHPVERSIONID"] = kNoValue;
        } else {
            hostError(*this, lang, "web", "php", "Unknown/unsupported PHP version");
        }
    }

    if (isModified("web_tlsCertificate")) {
        // Null and 0 both take the certificate away. The field is set to 0 here so that the HTTPS
        // block below is skipped in the same save.
        if (isNull("web_tlsCertificate") || _webTlsCertificate == 0) {
            columns["SD_SSL_CERTID"] = kNoValue;
            _webTlsCertificate = 0;
        } else if (!account.hasTls()) {
            hostError(*this, lang, "web", "tlsCertificate", "TLS not available for this account.");
            return;
        } else {
            // Only a certificate of the acting customer may be named.
            auto s = db.prepare("SELECT SSL_ID FROM SSLCERTS WHERE SSL_ID=:1 AND (SSL_CUSTOMERID=:2 OR (SSL_OWNERID=:2 "
                                "AND SSL_CUSTOMERID IS NULL))");
            uint64_t cert = _webTlsCertificate, customer = user.getCustomerId();
            s->bindUInt64(&cert);
            // The query names :2 twice, but it is one parameter and is bound once. A certificate
            // qualifies if it belongs to the customer, or if the customer is its owner and no
            // other customer is entered.
            s->bindUInt64(&customer);
            s->execute();
            if (!s->fetchRow()) {
                hostError(*this, lang, "web", "tlsCertificate", "Invalid TLS certificate ID (not found or not permitted)");
                return;
            }
            columns["SD_SSL_CERTID"] = static_cast<unsigned long>(cert);
        }
    }
    if (_webTlsCertificate != 0) {
        // The HTTPS side mirrors the plain one, whatever the mode.
        columns["SD_SSL_WEBCONFIG"] = mode;
        if (hasDestination) {
            columns["SD_SSL_WEBDESTINATION"] = destination;
        } else {
            // Modes without a destination, such as an application, clear the text on both sides,
            // so no target of an earlier redirect stays behind.
            columns["SD_WEBDESTINATION"] = std::string();
            columns["SD_SSL_WEBDESTINATION"] = std::string();
        }
        // Must come after the HTTPS side has taken the real mode. An enforced web space ends up
        // with MODE_WEBSPACE in SD_SSL_WEBCONFIG and MODE_TLS_REDIRECT in SD_WEBCONFIG.
        if (_webTlsEnforce)
            columns["SD_WEBCONFIG"] = static_cast<unsigned>(MODE_TLS_REDIRECT);
    }
    // Written on each save that gets this far, modified or not; 0 and null both become NULL.
    if (_webHsts == 0 || isNull("web_hsts"))
        columns["SD_SSL_HSTS"] = kNoValue;
    else
        columns["SD_SSL_HSTS"] = static_cast<unsigned long>(_webHsts);
    if (isModified("web_tlsProduct")) {
        if (!account.hasTls()) {
            hostError(*this, lang, "web", "tlsCertificate", "TLS not available for this account.");
            return;
        }
        std::unique_ptr<TlsProduct> product;
        try {
            // The constructor refuses by throwing, and its message goes to the client as the error
            // at web, tlsProduct.
            product = std::make_unique<TlsProduct>(db, _webTlsProduct, user, language);
        } catch (const std::runtime_error& e) {
            setError("tlsProduct", std::vector<const char*>{"web", "tlsProduct"}, e.what());
            return;
        }
        // The full name in punycode; for the bare host it is the domain name without a leading
        // dot.
        const std::string name = (_hostPunycode.empty() ? "" : _hostPunycode + ".") + _domain.getName();
        // A name already being ordered is not ordered twice.
        if (!TlsJob::hasPendingJobs(db, user, *product, name))
            order = std::move(product);
    }
}

// Called after write(), with a product that checkWeb() has accepted. The certificate belongs to
// the owner and customer of the contract, not to the user who saves.
void Subdomain::orderCertificate(DB::Connection& db, UserInfo& user, const Account& account, const TlsProduct& product)
{
    const std::string& domain = _domain.getName();
    TlsCert cert(db, product, account.getOwnerId(), account.getCustomerId(), domain, language);
    cert.addSan(_hostPunycode.empty() ? domain : _hostPunycode + "." + domain);
    if (wwwPairKept() && !_webWwwSync.empty())
        cert.addSan(_host == "www" ? domain : "www." + domain);
    cert.save(db, user);
}

// A dynamic-DNS login needs a zone the panel serves, room in the
// contract's allowance, and a host whose address records are its own (no
// web space serving them, no www partner following them).
void Subdomain::checkDynDns(DB::Connection& db, const Account& account, bool served)
{
    const std::string& lang = language;
    if (!served || account.getDynDns() == 0) {
        hostError(*this, lang, "dyndns", "enabled", "Option not available.");
        return;
    }
    auto login = std::dynamic_pointer_cast<DynDns>(_dyndns);
    // The allowance matters only when a login is switched on now; -1 means no limit.
    if (login && login->isModified("enabled") && login->isEnabled() && account.getDynDns() != -1) {
        auto s = db.prepare("SELECT COUNT(*) AS N FROM DYNAMICDNS, SUBDOMAINS, DOMAINS WHERE DD_SUBDOMAINID=SD_ID AND "
                            "SD_DOMAINID=D_ID AND D_CONTRACTID=:1 AND SD_ID<>:2");
        // The host itself is left out of the count, so it does not use up its own place when it is
        // edited. A new host has the id 0, which excludes nothing.
        const uint64_t contract = account.getId(), self = _id;
        s->bindUInt64(&contract);
        s->bindUInt64(&self);
        s->execute();
        DB::Row* row = s->fetchRow();
        // The count covers the other hosts: with an allowance of 3, two others leave room for this
        // one and three do not.
        if (row && static_cast<int64_t>(row->uint64("N")) >= account.getDynDns()) {
            hostError(*this, lang, "dyndns", "enabled", "No more DynDns subdomains available.");
            return;
        }
    }
    // With the automatic address off, the web space writes no address record that the login would
    // have to compete with.
    if (_webEnabled && !_dnsNoAutoA)
        hostError(*this, lang, "dyndns", "enabled", "DynDns not available while webspace is enabled.");
    else if (wwwPairKept() && !_webWwwSync.empty())
        hostError(*this, lang, "dyndns", "enabled", "DynDns not available while wwwSync option is enabled.");
}

// Answers for the state after this save: a switch in the input outranks the stored row. checkWeb()
// relies on that when web space goes on and dynamic DNS goes off in one save.
bool Subdomain::dynDnsInUse(DB::Connection& db, const Account& account) const
{
    if (account.getDynDns() == 0)
        return false;
    if (auto login = std::dynamic_pointer_cast<DynDns>(_dyndns); login && login->isModified("enabled"))
        return login->isEnabled();
    // A new host cannot have a stored login yet.
    if (_id == 0)
        return false;
    uint64_t id = _id;
    auto s = db.prepare("SELECT DD_SUBDOMAINID FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1");
    s->bindUInt64(&id);
    s->execute();
    // The row's existence is the answer; there is no switch to read in it.
    return s->fetchRow() != nullptr;
}

// Stores the row and then brings the partner host in line. The order counts because
// copyWebSettings() reads from the database: run before the UPDATE it copies the old settings, run
// after it the new ones.
void Subdomain::write(DB::Connection& db, UserInfo& user, const Account& account, Columns& columns, uint64_t startId)
{
    uint64_t domainId = _domain.getId();
    const bool syncOff = isModified("web_wwwSync") && isNull("web_wwwSync");
    if (account.hasWebspace() && syncOff) {
        // The partner that redirected gets the full settings back first.
        bool changed = false;
        // With "preferNoWww" the "www" host was only a redirect, so it takes over the bare host's
        // stored settings to stand alone again. The other branch does the same the other way
        // round.
        if (_host.empty() && _wwwSyncLoaded == "preferNoWww")
            changed = copyWebSettings(db, "", "www");
        else if (_host == "www" && _wwwSyncLoaded == "preferWww")
            changed = copyWebSettings(db, "www", "");
        // True means that the partner moved to another IP group, so its address records have to be
        // logged as well; writeZone() does that through this flag.
        if (changed)
            _dnsAddressChanged = true;
    }
    if (isModified("host"))
        columns["SD_HOST"] = _hostPunycode;
    // The address and MX bits only mean something where the panel writes
    // the zone; elsewhere they are stored as 0.
    unsigned flags = (_mailEnabled && _mailRejectExternal) ? 4u : 0u;
    if (_domain.getTemplateId() != 0) {
        // The bits add up: in a served zone, no automatic address plus rejected external mail
        // gives 1 + 4 = 5. In an unserved zone the same host is stored with 4.
        flags |= (_dnsNoAutoA ? 1u : 0u) | (_dnsNoAutoMx ? 2u : 0u);
        if (isModified("dns_noAutoA"))
            _dnsAddressChanged = true;
        if (isModified("dns_noAutoMx"))
            _dnsMxChanged = true;
    }
    columns["SD_FLAGS"] = flags;

    const std::string data = _host.empty() ? _domain.getNameIdn() : _host + "." + _domain.getNameIdn();
    if (startId == 0) {
        columns["SD_DOMAINID"] = static_cast<unsigned long>(domainId);
        // From here _id is set, and the later steps of save() depend on it.
        _id = addRecord(db, "SUBDOMAINS", columns, true, false);
        DB::logfCommitted(db, Log::INFO, "Subdomain '%s' (%lu) successfully added.", _host.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::SUBDOMAIN_ADDED, DbLog::LEVEL_INFO, "Subdomain added", data);
        // The records of a new host were read before it was stored; they get its domain here,
        // ahead of their own save.
        for (auto& r : _dnsRr)
            static_cast<DnsRr&>(*r).setDomain(_domain);
    } else {
        SqlFactory factory;
        updateEntry(factory, ENTRY_UPDATE);
        factory.set(columns);
        if (factory.size() != 0) {
            // The id takes the next parameter number after the set columns: with five values to
            // set, the condition reads SD_ID=:6. It therefore has to be bound last.
            const std::string where = "SD_ID=:" + std::to_string(factory.size() + 1);
            auto st = factory.getUpdateStmt(db, "SUBDOMAINS", where.c_str(), 0);
            st->bindUInt64(&_id);
            st->execute();
        }
        DB::logfCommitted(db, Log::INFO, "Subdomain '%s' (%lu) successfully edited.", _host.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::SUBDOMAIN_EDITED, DbLog::LEVEL_INFO, "Subdomain edited", data);
    }

    if (!account.hasWebspace())
        return;
    // Comes after the host's own row is written, so the partner receives the new settings.
    if (!syncOff && wwwPairKept()) {
        bool changed = false;
        // The side that will serve the site needs the settings. With "preferWww" a saved bare host
        // hands them to "www" here and is itself turned into a redirect below, so the copy has to
        // come first.
        if (_host.empty() && (_webWwwSync == "preferNone" || _webWwwSync == "preferWww"))
            changed = copyWebSettings(db, "", "www");
        else if (_host == "www" && (_webWwwSync == "preferNone" || _webWwwSync == "preferNoWww"))
            changed = copyWebSettings(db, "www", "");
        if (changed)
            _dnsAddressChanged = true;
    }
    if (isModified("web_wwwSync") && (_webWwwSync == "preferWww" || _webWwwSync == "preferNoWww")) {
        const bool www = _webWwwSync == "preferWww";
        const std::string dest = std::string(_webTlsCertificate != 0 && _webTlsEnforce ? "https://" : "http://") +
                                 (www ? "www." : "") + _domain.getName() + "/*";
        // The host that is not preferred, which becomes the redirect. It may be the host just
        // saved; its mode and destination are then overwritten here on purpose.
        const char* other = www ? "" : "www";
        {
            auto s = db.prepare("UPDATE SUBDOMAINS SET SD_WEBCONFIG=2, SD_WEBDESTINATION=:1 WHERE SD_DOMAINID=:2 AND "
                                "SD_HOST=:3");
            s->bindString(dest.c_str());
            s->bindUInt64(&domainId);
            s->bindString(other);
            s->execute();
        }
        // The HTTPS side redirects to an https address whether or not TLS is enforced, so a
        // visitor does not drop back to plain HTTP.
        if (_webTlsCertificate != 0) {
            const std::string tlsDest = std::string("https://") + (www ? "www." : "") + _domain.getName() + "/*";
            auto s =
                db.prepare("UPDATE SUBDOMAINS SET SD_SSL_WEBCONFIG=2, SD_SSL_WEBDESTINATION=:1 WHERE SD_DOMAINID=:2 "
                           "AND SD_HOST=:3");
            s->bindString(tlsDest.c_str());
            s->bindUInt64(&domainId);
            s->bindString(other);
            s->execute();
        }
    }
    // The choice is kept on the domain, as it concerns both hosts of the pair. Null, like an
    // unknown value, is stored as 0 for no synchronisation.
    if (isModified("web_wwwSync")) {
        int32_t value = _webWwwSync == "preferNone" ? 1 : _webWwwSync == "preferWww" ? 2 : _webWwwSync == "preferNoWww" ? 3 : 0;
        if (isNull("web_wwwSync"))
            value = 0;
        auto s = db.prepare("UPDATE DOMAINS SET D_AUTOWWW=:1 WHERE D_ID=:2");
        s->bindInt32(&value);
        s->bindUInt64(&domainId);
        s->execute();
    }
}

bool Subdomain::wwwPairKept() const
{
    // True if the option fits this host, is not null, and was either set by this save or in force
    // when the host was loaded.
    return _wwwSyncApplies && !isNull("web_wwwSync") && (isModified("web_wwwSync") || !_wwwSyncLoaded.empty());
}

// Copies the web columns of one host over those of the other; mail, flags and DKIM of the target
// stay as they are. Returns whether the IP group changed, which tells the caller that the address
// records are affected.
bool Subdomain::copyWebSettings(DB::Connection& db, const std::string& from, const std::string& to)
{
    uint64_t domainId = _domain.getId();
    auto read = [&](const std::string& host) {
        auto s = db.prepare("SELECT * FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2");
        s->bindUInt64(&domainId);
        s->bindString(host.c_str());
        s->execute();
        return s;
    };
    Stmt source = read(from);
    DB::Row* src = source->fetchRow();
    // The source is the host being saved, so a missing row is a real failure and ends the save. A
    // missing partner is normal and just means there is nothing to do.
    if (!src)
        throw std::runtime_error("No data from subdomain query");
    Stmt target = read(to);
    DB::Row* dst = target->fetchRow();
    if (!dst)
        return false;
    auto num = [](DB::Row* r, const char* c) { return r->isNull(c) ? 0 : r->uint64(c); };
    // Worked out before the UPDATE, while the target's old group can still be read. NULL and 0
    // count as the same.
    const bool differs = num(src, "SD_IPGROUPID") != num(dst, "SD_IPGROUPID");
    // Ids of 0 mean none; a stored mode 0 is a mode and is copied.
    auto idText = [&](const char* c) -> std::string { return num(src, c) == 0 ? std::string() : std::to_string(num(src, c)); };
    auto modeText = [&](const char* c) -> std::string { return src->isNull(c) ? std::string() : std::to_string(src->int64(c)); };
    auto plain = [&](const char* c) -> std::string { return src->isNull(c) ? std::string() : std::string(src->string(c)); };
    // The values are copied into strings because the rows disappear with the resets below. Their
    // order must match the parameters :1 to :11 of the UPDATE.
    std::vector<std::string> values = {idText("SD_WEBSERVERID"),  idText("SD_IPGROUPID"),    modeText("SD_WEBCONFIG"),
                                       plain("SD_WEBDESTINATION"), idText("SD_WEBAPPID"),     idText("SD_PHPVERSIONID"),
                                       idText("SD_SSL_CERTID"),    modeText("SD_SSL_WEBCONFIG"), plain("SD_SSL_WEBDESTINATION"),
                                       idText("SD_SSL_WEBAPPID"),  idText("SD_SSL_HSTS")};
    // Kept apart from the values because a destination can be an empty text as opposed to NULL,
    // and the copy keeps that difference. For ids and modes an empty string simply means NULL.
    std::vector<bool> nulls = {values[0].empty(), values[1].empty(), values[2].empty(), src->isNull("SD_WEBDESTINATION"),
                               values[4].empty(), values[5].empty(), values[6].empty(), values[7].empty(),
                               src->isNull("SD_SSL_WEBDESTINATION"), values[9].empty(), values[10].empty()};
    source.reset();
    target.reset();
    auto s =
        db.prepare("UPDATE SUBDOMAINS SET SD_WEBSERVERID=:1, SD_IPGROUPID=:2, SD_WEBCONFIG=:3, SD_WEBDESTINATION=:4, "
                   "SD_WEBAPPID=:5, SD_PHPVERSIONID=:6, SD_SSL_CERTID=:7, SD_SSL_WEBCONFIG=:8, "
                   "SD_SSL_WEBDESTINATION=:9, SD_SSL_WEBAPPID=:10, SD_SSL_HSTS=:11 WHERE SD_DOMAINID=:12 AND "
                   "SD_HOST=:13");
    // Binds go by position, so the domain and the target host have to follow as :12 and :13.
    for (size_t i = 0; i < values.size(); ++i)
        s->bindString(nulls[i] ? nullptr : values[i].c_str());
    s->bindUInt64(&domainId);
    s->bindString(to.c_str());
    try {
        s->execute();
    } catch (...) {
        // Notes which pair failed, as the exception alone does not name the hosts, and passes it
        // on so that the save does not commit.
        Log::log(Log::ERR, 0, nullptr, 0,
                 "fromHost='" + from + "', toHost='" + to + "', dId=" + std::to_string(domainId));
        throw;
    }
    return differs;
}

} // namespace Objects
