// Saving a host: the check phase collects every problem at its JSON path
// and decides the column values, asking the web, mail and certificate
// services; the write phase stores the row and keeps the domain's bare
// host and its "www" host in step (Subdomain::copyWebSettings), and offers
// what the agents and name servers get after the COMMIT.

#include "server/Objects/Changes/HostChange.h"

#include "server/Objects/Hosts/HostHooks.h"
#include "server/Objects/Hosts/Subdomain.h"

#include "server/Objects/Hosts/DynDns.h"

#include "server/Dns/Dkim.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Hosts/AutoConfig.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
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

// The field goes into the collected errors under its bare key, while the path holds group and key.
// That keeps "enabled" of "web" apart from "enabled" of "mail". Nothing is thrown here: the caller
// goes on checking, and throwOnError() in save() ends the save later.
void hostError(ObjectBase& object, const std::string& language, const char* group, const char* key, const char* text)
{
    object.setError(key, std::vector<const char*>{group, key}, I18n::gettext(language, text));
}

// Marks a column whose value is taken away, as when the web side is switched off. That differs
// from 0u, which is a value of its own, as in SD_DKIM for a host that does not sign.
const char* const kNoValue = nullptr;

// Whether the host's own record list holds a CNAME named host.
bool hostHasCname(const std::list<std::shared_ptr<basic_Object>>& records, const std::string& host)
{
    for (const auto& r : records) {
        // The cast is unchecked, so the list may hold nothing but DnsRr objects. The names are
        // compared exactly, so callers pass the punycode form of a host, or "www".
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
    // The "<=" gives an empty path, and the end after a trailing slash, one more round with an
    // empty segment, which adds nothing. "/home/a//web/" leaves whole as "/home/a/web".
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string segment = path.substr(start, end - start);
        // Refused before relative and absolute paths part ways, so the rule holds for both. Only a
        // complete segment counts: "a..b" is a plain name and passes.
        if (segment == ".." || segment == ".")
            return false;
        if (!segment.empty())
            whole += "/" + segment;
        start = end + 1;
    }
    // A relative path, the empty one included, needs no comparison with the home: without dot
    // segments it cannot climb out of it.
    if (path.empty() || path[0] != '/')
        return true;
    // Trailing slashes go, so "/home/a/" and "/home/a" compare alike. A home that is empty or only
    // slashes ends up empty here, and the last line then refuses each absolute path.
    std::string base = home;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    // Reached for "/" and its like, where no segment was left. The base never ends in a slash, so
    // this value matches nothing and the root directory is refused.
    if (whole.empty())
        whole = "/";
    // The slash after the base keeps neighbours out: with the home "/home/a", "/home/a/web"
    // passes, while "/home/ab" fails although it begins with the same letters.
    return !base.empty() && (whole == base || whole.rfind(base + "/", 0) == 0);
}

// An http or https address without spaces.
bool webAddress(const std::string& target)
{
    const bool scheme = target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0;
    const size_t host = target.find("://") + 3;
    return scheme && target.size() > host && target.find_first_of(" \t") == std::string::npos;
}

// The contract's primary web address: the protocol, "://" and the full
// name of its main host; empty when the contract has none.
std::string contractPrimaryAddress(DB::Connection& db, uint64_t contractId)
{
    auto s =
        db.prepare("SELECT SD_HOST, D_NAME, SD_WEBCONFIG, SD_SSL_WEBCONFIG FROM HOSTINGCONTRACTS, SUBDOMAINS, DOMAINS "
                   "WHERE HC_ID=:1 AND HC_MAINDOMAIN=SD_ID AND SD_DOMAINID=D_ID");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    // No row means that the contract has no main host, or that the host or its domain is gone. The
    // caller takes the empty string as "no address" and leaves the host's web mode disabled.
    if (!row || row->isNull("D_NAME"))
        return std::string();
    // A NULL mode and 0 both count as switched off. Where both sides are on, https wins.
    const bool tls = !row->isNull("SD_SSL_WEBCONFIG") && row->int64("SD_SSL_WEBCONFIG") > 0;
    const bool plain = !row->isNull("SD_WEBCONFIG") && row->int64("SD_WEBCONFIG") > 0;
    if (!tls && !plain)
        return std::string();
    const std::string host = row->isNull("SD_HOST") ? std::string() : row->string("SD_HOST");
    return std::string(tls ? "https" : "http") + "://" + (host.empty() ? "" : host + ".") + row->string("D_NAME");
}

} // namespace

// The order of the later steps is fixed. The row is written first because a new host gets its id
// there, and the login, the zone log and the DNS records refer to it. The sends are offered last,
// when the flags saying what changed are complete. An exception on the way leaves before
// tx.commit().
void HostChange::save(DB::Connection& db, UserInfo& user, bool internal)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const std::string& lang = user.getLanguage();
    const Account& account = _h._domain.getAccount(db);
    const bool served = _h._domain.getTemplateId() != 0;
    // Kept aside because write() fills in _h._id for a new host. From then on only startId == 0
    // still tells a new host from an edited one.
    const uint64_t startId = _h._id;
    Subdomain::Columns columns;
    uint64_t domainId = _h._domain.getId();

    // Only a new host can clash here. Both spellings are looked up, so a name typed in its Unicode
    // form also meets a host stored earlier under either form.
    if (_h._id == 0) {
        // One lookup per name form, each along its own index: as one OR
        // SQLite reads every host of the zone, which made a zone's records
        // cost the square of their number.
        const std::pair<const char*, const std::string*> forms[] = {
            {"SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=:2", &_h._hostPunycode},
            {"SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST_IDN=:2", &_h._host}};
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
            _h.setError("host", std::vector<const char*>{}, I18n::gettext(lang, "Subdomain already exists"));
    }
    // The test runs only when this save switches the web on, so an unrelated edit of a host that
    // already has it is not refused. The errors are collected, and checkWeb() still runs to find
    // more.
    if (_h.isModified("web_enabled") && _h._webEnabled) {
        if (!account.hasWebspace())
            hostError(_h, lang, "web", "enabled", "Webspace not available for this account.");
        else if (_h._host.find('_') != std::string::npos)
            hostError(_h, lang, "web", "enabled", "Webspace cannot be enabled for subdomain with underscore.");
    }
    // Filled by checkWeb(), used only after write(). A certificate is therefore not ordered for a
    // host whose other input is refused.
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
    // Loaded for each host with mail on, not just when mail is being switched on, since the
    // autoconfig and DKIM checks and the zone's records need the mail server as well.
    if (_h._mailEnabled && account.hasMail() && account.getMailServerId() != 0) {
        if (const std::shared_ptr<Server> server = account.getMailServer(db)) {
            try {
                mailService = std::make_unique<SmtpServer>(*server, db, lang);
            } catch (const basic_Object::NotFoundException&) {
                unknownMailService = server->getHostId();
            }
        }
    }
    // Only switching mail on fails for an unknown service. A host that already has mail can still
    // be edited, with mailService left empty, which is why the later code tests the pointer.
    if (_h.isModified("mail_enabled") && _h._mailEnabled && !unknownMailService.empty()) {
        std::string text = I18n::gettext(lang,
                                         "The mail service of server '%s' is not known yet: the server's agent "
                                         "reports it when it connects. Try again once the server is connected.");
        // The name is put in by a plain replacement, not by a format call, so a translation that
        // lacks "%s" is shown as it stands.
        if (const size_t at = text.find("%s"); at != std::string::npos)
            text.replace(at, 2, unknownMailService);
        _h.setError("enabled", std::vector<const char*>{"mail", "enabled"}, text);
    } else if (_h.isModified("mail_enabled") && _h._mailEnabled) {
        if (!account.hasMail() || !mailService) {
            hostError(_h, lang, "mail", "enabled", "E-Mail not available for this account.");
        } else if (_h._host.find('_') != std::string::npos) {
            hostError(_h, lang, "mail", "enabled", "E-Mail cannot be enabled for subdomain with underscore.");
        } else {
            // DNS allows no other data beside a CNAME, so the automatic MX record would collide
            // with it. The conflict exists only where the panel writes the zone and the automatic
            // MX is not turned off.
            if (served && !_h._dnsNoAutoMx && hostHasCname(_h._dnsRr, _h._hostPunycode))
                hostError(_h, lang, "mail", "enabled", "Conflicting CNAME record exists");
            // This also happens after the CNAME error above. Values set beside an error never
            // reach the table, because throwOnError() comes before write().
            _h._mailserverId = mailService->getId();
            columns["SD_MAILSERVERID"] = static_cast<unsigned long>(_h._mailserverId);
            _h._dnsMxChanged = true;
        }
    }
    // A new host has no addresses to lose, so only an existing one is tested. While addresses
    // remain, the mail server column is left alone and the save is refused.
    if (_h.isModified("mail_enabled") && !_h._mailEnabled && _h._id != 0) {
        if (_h.getMailAddrCount(db) != 0) {
            hostError(_h, lang, "mail", "enabled", "E-Mail addresses with this subdomain still exist.");
        } else {
            columns["SD_MAILSERVERID"] = kNoValue;
            _h._dnsMxChanged = true;
        }
    }
    // The switch is the mail server's: without it nothing would answer the
    // clients that the records point at.
    if (_h._mailEnabled && _h.isModified("mail_autoconfig")) {
        if (!_h._mailAutoconfig)
            columns["SD_AUTOCONFIG"] = 0u;
        else if (mailService && mailService->discovery())
            columns["SD_AUTOCONFIG"] = 1u;
        else
            hostError(_h, lang, "mail", "autoconfig", "Autoconfig feature not enabled on mail server.");
    }
    // The setting applies only to a new host whose input says nothing about autoconfig. The column
    // is set even when mail is off; writeZone() adds the records only when both are on.
    if (_h._id == 0 && !_h.isModified("mail_autoconfig")
        && std::strtoul(QvDefaults::get("mail.autoconfig.default", "0"), nullptr, 10) == 1) {
        _h._mailAutoconfig = true;
        columns["SD_AUTOCONFIG"] = 1u;
    }
    if (_h._mailEnabled && mailService)
        checkDkim(lang, *mailService, columns);
    // checkDkim() does not run for a host without mail, so signing is ended here. The column's
    // presence is also what makes writeZone() take the DKIM record away.
    if (_h.isModified("mail_enabled") && !_h._mailEnabled && (_h.isModified("mail_dkim") || _h._mailDkim))
        columns["SD_DKIM"] = 0u;
    if (_h.isModified("dyndns"))
        checkDynDns(db, account, served);
    // The last point at which collected errors stop the save. The code below relies on columns
    // being complete and free of contradictions.
    _h.throwOnError();
    write(db, user, account, columns, startId);
    if (order)
        orderCertificate(db, user, account, *order);
    // The login needs the host's id, so it comes after write(). Its own errors are wrapped under
    // "dyndns", so that the client finds them at the path where it sent the fields.
    if (_h.isModified("dyndns")) {
        // The host's row stays written when its login is refused.
        auto login = std::dynamic_pointer_cast<DynDns>(_h._dyndns);
        if (login) {
            login->setSubdomain(db, _h);
            try {
                login->save(db, user);
            } catch (const basic_Object::InputException& e) {
                throw basic_Object::InputException(nlohmann::json{{"dyndns", e.errors}});
            }
        }
    }
    if (served)
        writeZone(db, columns, startId, mailService.get());
    // A refused record is reported below "dns" and "rr" and ends the save at once. The list is
    // saved after writeZone(), and either step may mark the zone's records as changed.
    if (_h.isModified("dns_rr")) {
        try {
            if (DnsRr::saveAllBySubdomain(db, _h, _h._dnsRr, user))
                _h._dnsRecordsChanged = true;
        } catch (const basic_Object::InputException& e) {
            _h.setErrorNS("rr", {"dns"}, e.errors);
            _h.throwOnError();
        }
    }
    // The new-host flag comes from startId, as _h._id is set by now in both cases.
    sendAfterCommit(ContractSends::of(tx, db), db, account, startId == 0);
    // A changed site makes the pictures of the contract's main host stale;
    // their files go only once the change is committed.
    if (startId != 0 && account.hasWebspace() && _h.needVhostUpdate() && account.getPrimarySubdomainId() != 0) {
        const uint64_t mainHost = account.getPrimarySubdomainId();
        tx.afterCommit([&db, mainHost] { Screenshot::cleanupBySubdomainId(db, mainHost); });
    }
    tx.commit();
}

// Every step here only hands work to sends. For a new host in a served zone the zone is sent
// without asking needDnsUpdate(); in a zone the panel does not serve, a new host sends none.
void HostChange::sendAfterCommit(ContractSends& sends, DB::Connection& db, const Account& account, bool created) const
{
    // A new host changes the contract's configuration and, in a served
    // zone, the zone; a changed one only where its save says so.
    if (account.hasWebspace() && (created || _h.needVhostUpdate()))
        WebServerDocument::sendAfterCommit(sends, db, account.getServerId(), account.getId());
    const uint64_t templateId = _h._domain.getTemplateId();
    if (created ? templateId != 0 : _h.needDnsUpdate())
        DnsLog::updateAfterCommit(sends, templateId);
    if (_h.needDkimUpdate())
        sendDkim(sends, account);
    if (_h.needMailDomainUpdate())
        sendMailDomain(sends);
    if (_h.isModified("web_tlsProduct"))
        TlsCert::checkPendingAfterCommit(sends, account.getServerId());
}

// Runs only with mail on and a known mail server. It settles SD_DKIM from the input or, for a new
// host, from the default, and then makes sure that a signing host has a key.
void HostChange::checkDkim(const std::string& lang, const SmtpServer& mailService, Subdomain::Columns& columns)
{
    // Only switching on is refused. A host that already signs can be edited further even if the
    // mail server no longer offers DKIM.
    if (_h.isModified("mail_dkim") && _h._mailDkim && !mailService.dkimOffered()) {
        hostError(_h, lang, "mail", "dkim", "DKIM not available.");
        return;
    }
    // Bit 1 is signing, bit 2 the test mode, which has no meaning alone: 1 signs, 3 signs in test
    // mode, 0 is off.
    const unsigned int bits = _h._mailDkimTest ? 3u : 1u;
    if (_h.isModified("mail_dkim")) {
        columns["SD_DKIM"] = _h._mailDkim ? bits : 0u;
    } else if (_h._mailDkim && _h.isModified("mail_dkimTest")) {
        // Changing the test switch alone rewrites the value only while the host signs. Otherwise 1
        // or 3 would switch signing on unasked.
        columns["SD_DKIM"] = bits;
    } else if (_h._id == 0 && mailService.dkimOffered()) {
        // A new host signs by default where the setting says so: always (2)
        // or in a zone the panel serves (1).
        const uint32_t v = QvDefaults::getUInt32("mail.dkim.default", "1");
        if (v == 2 || (v == 1 && _h._domain.getTemplateId() != 0)) {
            // The default is entered as if the client had sent it, field and modified mark alike,
            // so that later code testing either one sees a host that signs.
            _h._mailDkim = true;
            if (!_h.isModified("mail_dkim"))
                _h.setModified("mail_dkim");
            columns["SD_DKIM"] = 1u;
        }
    }
    if (!_h._mailDkim)
        return;
    // A key is made only where there is none, so edits do not invalidate a record already
    // published. The table gets the encrypted form; the plain key stays in the host object.
    if (_h._dkimKey.empty()) {
        _h._dkimKey = Dkim::newKey();
        columns["SD_DKIM_KEY"] = Crypt::encrypt(_h._dkimKey);
        columns["SD_DKIM_TS"] = Date();
    }
    if (_h.isModified("mail_dkimSelector"))
        columns["SD_DKIM_SELECTOR"] = _h._mailDkimSelector;
}

// Called only for a zone the panel serves, and after write(), since the log entries carry the
// host's id. A column being present in columns means that this save decided the setting, whatever
// its value.
void HostChange::writeZone(DB::Connection& db, const Subdomain::Columns& columns, uint64_t startId,
                           const SmtpServer* mailService)
{
    if (columns.count("SD_AUTOCONFIG")) {
        // With autoconfig on but mail off, neither branch runs and the records stay as they are.
        // The flag follows what the calls return, so a call that reports no change causes no zone
        // update.
        if (_h._mailAutoconfig && _h._mailEnabled) {
            if (mailService
                && AutoConfig::enable(db, _h, mailService->discovery(), mailService->getAutodiscoveryHost()))
                _h._dnsRecordsChanged = true;
        } else if (!_h._mailAutoconfig && AutoConfig::disable(db, _h)) {
            _h._dnsRecordsChanged = true;
        }
    }
    // DKIM: the record under the host's selector follows its setting; a
    // changed selector takes the record away from the previous one.
    if (columns.count("SD_DKIM") || (_h._mailDkim && _h.isModified("mail_dkimSelector"))) {
        if (!_h._mailEnabled || !_h._mailDkim) {
            if (Dkim::disable(db, _h, ""))
                _h._dnsRecordsChanged = true;
        } else if (_h.isModified("mail_dkimSelector")) {
            // The two results are taken one after the other before they are combined. Written as
            // one "||" expression, a successful removal would skip the publishing and leave the
            // host without a DKIM record.
            const bool removed = Dkim::disable(db, _h, _h._dkimSelectorLoaded);
            const bool published = mailService && Dkim::enable(db, _h, *mailService);
            if (removed || published)
                _h._dnsRecordsChanged = true;
        } else if (mailService && Dkim::enable(db, _h, *mailService)) {
            _h._dnsRecordsChanged = true;
        }
    }
    // An SPF input of null with no text is no wish for a record of its own. It does not call
    // updateSpf(); the TXT entry is then logged only if mail itself was switched.
    const bool spfNull = _h.isNull("mail_spf") && _h._mailSpf.empty();
    if (_h._mailEnabled && _h.isModified("mail_spf") && !spfNull)
        _h.updateSpf(db);
    else if (_h.isModified("mail_enabled"))
        _h._dnsSpfChanged = true;

    // One entry for all record types stands in for the separate ones below. It is written only if
    // an address, MX or SPF flag is set, so a host with neither web nor mail may need none.
    if (startId == 0) {
        if (_h._dnsAddressChanged || _h._dnsMxChanged || _h._dnsSpfChanged)
            DnsLog::subdomainUpdate(db, _h._id, RR_ALL);
        return;
    }
    if (_h._dnsAddressChanged) {
        DnsLog::subdomainUpdate(db, _h._id, RR_A);
        DnsLog::subdomainUpdate(db, _h._id, RR_AAAA);
        // The www partner shares the address while the pair is kept, so its records are renewed
        // too. Saving "www" looks up the bare host, saving the bare host looks up "www"; a missing
        // partner is skipped.
        if (!_h.isNull("web_wwwSync")) {
            uint64_t domainId = _h._domain.getId();
            auto s =
                db.prepare(_h._host == "www" ? "SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST=''"
                                             : "SELECT SD_ID FROM SUBDOMAINS WHERE SD_DOMAINID=:1 AND SD_HOST='www'");
            s->bindUInt64(&domainId);
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                // The id is read before the statement is released, since the row belongs to it.
                // The release ends the read before the log writes on the same connection.
                const uint64_t partner = row->uint64("SD_ID");
                s.reset();
                DnsLog::subdomainUpdate(db, partner, RR_A);
                DnsLog::subdomainUpdate(db, partner, RR_AAAA);
            }
        }
    }
    if (_h._dnsMxChanged)
        DnsLog::subdomainUpdate(db, _h._id, RR_MX);
    if (_h._dnsSpfChanged)
        DnsLog::subdomainUpdate(db, _h._id, RR_TXT);
}

// Fills columns for the web side and hands back a certificate product in order. Once past the test
// for a disabled web, each early return follows a recorded error, so a half-filled set of columns
// is never written. A new early return must keep to that.
void HostChange::checkWeb(DB::Connection& db, UserInfo& user, bool internal, const Account& account,
                          Subdomain::Columns& columns, std::unique_ptr<TlsProduct>& order)
{
    const std::string& lang = user.getLanguage();
    if (_h.isModified("web_wwwSync") && !_h._wwwSyncApplies)
        hostError(_h, lang, "web", "wwwSync", "Option not available.");
    // Switching off clears the IP group, the server and both modes. Destination and certificate
    // are not touched here. The address flag makes writeZone() log the A and AAAA records.
    if (_h.isModified("web_enabled") && !_h._webEnabled) {
        _h._dnsAddressChanged = true;
        for (const char* c : {"SD_IPGROUPID", "SD_WEBSERVERID", "SD_WEBCONFIG", "SD_SSL_WEBCONFIG"})
            columns[c] = kNoValue;
    }
    if (!_h._webEnabled)
        return;

    // An edit that does not mention the group keeps the stored one. Without a name, the choice is
    // made silently only if the contract has exactly one group.
    if (_h._ipGroupId == 0 || _h.isModified("ipGroup_name") || _h.isModified("ipGroup_software")) {
        const std::list<IpGroup> groups = account.getIpGroups(db);
        const IpGroup* picked = nullptr;
        if (!_h._ipGroupName.empty()) {
            for (const auto& g : groups)
                if (g.getName() == _h._ipGroupName
                    && (_h._ipGroupSoftware.empty() || g.webServerName == _h._ipGroupSoftware)) {
                    picked = &g;
                    break;
                }
            // Thrown at once instead of collected, so this answer carries only the "ipGroup" error
            // and no problems found before it.
            if (!picked)
                throw basic_Object::InputException(
                    nlohmann::json{{"ipGroup", I18n::gettext(_h.language, "Unknown name or not permitted")}});
        } else if (groups.size() == 1) {
            picked = &groups.front();
        } else {
            // Several groups, or none at all: the caller must name one.
            _h.setError("name", std::vector<const char*>{"ipGroup", "name"},
                        I18n::gettext(_h.language, "Missing input"));
        }
        if (picked) {
            // The web server id is stored together with the group, so the two columns cannot drift
            // apart. Picking the same group again leaves the address flag alone.
            if (picked->id != _h._ipGroupId)
                _h._dnsAddressChanged = true;
            columns["SD_WEBSERVERID"] = static_cast<unsigned long>(picked->webServerId);
            columns["SD_IPGROUPID"] = static_cast<unsigned long>(picked->id);
            _h._ipGroupId = picked->id;
            _h._ipGroupName = picked->getName();
        }
    }

    // A host whose address records follow its dynamic-DNS login cannot
    // also take the web server's address or a www partner's.
    const bool dynDns = dynDnsInUse(db, account);
    if (_h._domain.getTemplateId() != 0 && !_h._dnsNoAutoA) {
        if (hostHasCname(_h._dnsRr, _h._hostPunycode))
            hostError(_h, lang, "web", "enabled", "Conflicting CNAME record exists");
        // Saving the bare host also gives "www" an address while the pair is kept, so a CNAME
        // under that name is a conflict although it is not the saved host's own.
        if (_h._host.empty() && _h._wwwSyncApplies && !_h.isNull("web_wwwSync") && hostHasCname(_h._dnsRr, "www"))
            hostError(_h, lang, "web", "wwwSync", "Conflicting CNAME record exists in www subdomain");
        if (dynDns) {
            hostError(_h, lang, "web", "enabled", "Webspace cannot be enabled while DynDns is in use");
            return;
        }
    }
    if (_h._wwwSyncApplies && _h.isModified("web_wwwSync") && !_h._webWwwSync.empty() && dynDns) {
        hostError(_h, lang, "web", "wwwSync", "wwwSync option not available while DynDns is in use");
        return;
    }

    // The web mode and its destination, for the HTTP side and, with a
    // certificate, the HTTPS side alike.
    unsigned mode = Subdomain::MODE_DISABLED;
    SqlFactory::Value destination = kNoValue;
    bool hasDestination = false;
    const uint64_t contractId = account.getId();
    if (_h._webType == "webspace" || _h._webType == "redirect_301" || _h._webType == "redirect_302"
        || _h._webType == "proxy") {
        mode = _h._webType == "webspace"    ? Subdomain::MODE_WEBSPACE
            : _h._webType == "redirect_301" ? Subdomain::MODE_REDIRECT_301
            : _h._webType == "redirect_302" ? Subdomain::MODE_REDIRECT_302
                                            : Subdomain::MODE_PROXY;
        destination = _h._webTarget;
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
            _h._webTarget.find_first_of("\"\\") == std::string::npos && _h._webTarget.find("${") == std::string::npos;
        // With the home "/home/a", the targets "web" and "/home/a/web" pass, "/home/ab" and "../b"
        // fail. A quote, a backslash or "${" fails for each mode in this branch.
        const bool badRoot =
            mode == Subdomain::MODE_WEBSPACE && (!webspaceRoot(_h._webTarget, account.getPath()) || !quotable);
        const bool badUrl = (mode == Subdomain::MODE_REDIRECT_301 || mode == Subdomain::MODE_REDIRECT_302
                             || mode == Subdomain::MODE_PROXY)
            && (!quotable || !webAddress(_h._webTarget));
        if (badRoot || badUrl) {
            hostError(_h, lang, "web", "target", "Invalid input");
            return;
        }
    } else if (_h._webType == "redirect_primary") {
        // The address is looked up during this save and stored as text with the mode of a
        // temporary redirect, just as if the client had typed it.
        const std::string primary = contractPrimaryAddress(db, contractId);
        if (!primary.empty()) {
            mode = Subdomain::MODE_REDIRECT_302;
            destination = primary;
            hasDestination = true;
        }
    } else if (_h._webType == "app") {
        // The contract is part of the condition, so an application of another contract counts as
        // not found. The error is the same in both cases.
        std::string sql = "SELECT APP_ID FROM APPS WHERE APP_CONTRACTID=:1 AND APP_NAME=:2";
        // From outside only a finished installation may be shown.
        if (!internal)
            sql += " AND APP_STATUS=10";
        auto s = db.prepare(sql.c_str());
        uint64_t contract = contractId;
        s->bindUInt64(&contract);
        s->bindString(_h._webTarget.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            hostError(_h, lang, "web", "target", "Invalid application selected");
            return;
        }
        mode = Subdomain::MODE_APP;
        columns["SD_WEBAPPID"] = static_cast<unsigned long>(row->uint64("APP_ID"));
        if (_h._webTlsCertificate != 0)
            columns["SD_SSL_WEBAPPID"] = static_cast<unsigned long>(row->uint64("APP_ID"));
    } else if (_h._webType == "builder") {
        auto s = db.prepare("SELECT SBS_ID FROM SBSITES WHERE SBS_DOMAIN=:1 AND SBS_CONTRACTID=:2");
        uint64_t contract = contractId;
        s->bindString(_h._webTarget.c_str());
        s->bindUInt64(&contract);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            hostError(_h, lang, "web", "target", "Invalid sitebuilder site selected!");
            return;
        }
        mode = Subdomain::MODE_BUILDER;
        // A site's id goes into the same column as an application's id. Only the mode tells which
        // table the number belongs to, so the two must be written together.
        columns["SD_WEBAPPID"] = static_cast<unsigned long>(row->uint64("SBS_ID"));
        if (_h._webTlsCertificate != 0)
            columns["SD_SSL_WEBAPPID"] = static_cast<unsigned long>(row->uint64("SBS_ID"));
    } else if (_h._webType == "minisite") {
        mode = Subdomain::MODE_MINISITE;
    }
    // The HTTP side gets the mode for now. The certificate part below may replace it by the
    // redirect to HTTPS.
    columns["SD_WEBCONFIG"] = mode;
    if (hasDestination)
        columns["SD_WEBDESTINATION"] = destination;

    if (_h.isModified("web_php")) {
        if (!account.hasPhp()) {
            hostError(_h, lang, "web", "php", "PHP not available for this account.");
            return;
        }
        // The runtime of that code on the contract's server; an empty code
        // (the input gave null) is the server's default runtime.
        uint64_t server = account.getServerId();
        // The default query names no code and has one placeholder, which is why the second value
        // is bound only for a code that is given. It accepts only runtimes with WR_FOUND=1.
        auto s = db.prepare(_h._webPhp.empty()
                                ? "SELECT WR_ID, WR_FOUND FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND "
                                  "WR_LANGUAGE=1 AND WR_FOUND=1 AND WR_PRIO=0"
                                : "SELECT WR_ID, WR_FOUND FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_CODE=:2");
        s->bindUInt64(&server);
        if (!_h._webPhp.empty())
            s->bindString(_h._webPhp.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            _h._phpVersionId = row->uint64("WR_ID");
            // A runtime that is listed but has WR_FOUND 0 is no error: the host is saved without a
            // runtime id. Only a code the server has no row for is refused.
            if (row->uint64("WR_FOUND") != 0)
                columns["SD_PHPVERSIONID"] = static_cast<unsigned long>(_h._phpVersionId);
            else
                columns["SD_PHPVERSIONID"] = kNoValue;
        } else {
            hostError(_h, lang, "web", "php", "Unknown/unsupported PHP version");
        }
    }

    if (_h.isModified("web_tlsCertificate")) {
        // Null and 0 both mean "no certificate". The field is set to 0 so that the HTTPS part
        // below is skipped in this same save.
        if (_h.isNull("web_tlsCertificate") || _h._webTlsCertificate == 0) {
            columns["SD_SSL_CERTID"] = kNoValue;
            _h._webTlsCertificate = 0;
        } else if (!account.hasTls()) {
            hostError(_h, lang, "web", "tlsCertificate", "TLS not available for this account.");
            return;
        } else {
            // Only a certificate of the acting customer may be named.
            auto s = db.prepare("SELECT SSL_ID FROM SSLCERTS WHERE SSL_ID=:1 AND (SSL_CUSTOMERID=:2 OR (SSL_OWNERID=:2 "
                                "AND SSL_CUSTOMERID IS NULL))");
            uint64_t cert = _h._webTlsCertificate, customer = user.getCustomerId();
            s->bindUInt64(&cert);
            s->bindUInt64(&customer);
            s->execute();
            if (!s->fetchRow()) {
                hostError(_h, lang, "web", "tlsCertificate", "Invalid TLS certificate ID (not found or not permitted)");
                return;
            }
            columns["SD_SSL_CERTID"] = static_cast<unsigned long>(cert);
        }
    }
    // Runs on each save of a host with a certificate, not just when it changes, so that a new web
    // type reaches the HTTPS side too.
    if (_h._webTlsCertificate != 0) {
        columns["SD_SSL_WEBCONFIG"] = mode;
        if (hasDestination) {
            columns["SD_SSL_WEBDESTINATION"] = destination;
        } else {
            // Modes such as an application or a site have no destination. Both columns are
            // emptied, so that an old redirect address or document root does not linger.
            columns["SD_WEBDESTINATION"] = std::string();
            columns["SD_SSL_WEBDESTINATION"] = std::string();
        }
        // Must come after the mode was stored above, since it overwrites it. The real mode lives
        // on in SD_SSL_WEBCONFIG, and plain HTTP only leads there.
        if (_h._webTlsEnforce)
            columns["SD_WEBCONFIG"] = static_cast<unsigned>(Subdomain::MODE_TLS_REDIRECT);
    }
    if (_h._webHsts == 0 || _h.isNull("web_hsts"))
        columns["SD_SSL_HSTS"] = kNoValue;
    else
        columns["SD_SSL_HSTS"] = static_cast<unsigned long>(_h._webHsts);
    if (_h.isModified("web_tlsProduct")) {
        if (!account.hasTls()) {
            hostError(_h, lang, "web", "tlsCertificate", "TLS not available for this account.");
            return;
        }
        std::unique_ptr<TlsProduct> product;
        try {
            // The constructor refuses a product by throwing, and its message becomes the error at
            // "web", "tlsProduct".
            product = std::make_unique<TlsProduct>(db, _h._webTlsProduct, user, _h.language);
        } catch (const std::runtime_error& e) {
            _h.setError("tlsProduct", std::vector<const char*>{"web", "tlsProduct"}, e.what());
            return;
        }
        // The full name is what pending orders are searched by: "shop" in "example.org" gives
        // "shop.example.org", the bare host gives "example.org". If one is pending, order stays
        // empty and the save goes on without an error.
        const std::string name = (_h._hostPunycode.empty() ? "" : _h._hostPunycode + ".") + _h._domain.getName();
        // A name already being ordered is not ordered twice.
        if (!TlsJob::hasPendingJobs(db, user, *product, name))
            order = std::move(product);
    }
}

void HostChange::orderCertificate(DB::Connection& db, UserInfo& user, const Account& account, const TlsProduct& product)
{
    const std::string& domain = _h._domain.getName();
    TlsCert cert(db, product, account.getOwnerId(), account.getCustomerId(), domain, _h.language);
    cert.addSan(_h._hostPunycode.empty() ? domain : _h._hostPunycode + "." + domain);
    if (wwwPairKept() && !_h._webWwwSync.empty())
        cert.addSan(_h._host == "www" ? domain : "www." + domain);
    cert.save(db, user);
}

void HostChange::checkDynDns(DB::Connection& db, const Account& account, bool served)
{
    const std::string& lang = _h.language;
    // The contract's figure is 0 for no logins, -1 for no limit, and otherwise the number of hosts
    // that may have one.
    if (!served || account.getDynDns() == 0) {
        hostError(_h, lang, "dyndns", "enabled", "Option not available.");
        return;
    }
    auto login = std::dynamic_pointer_cast<DynDns>(_h._dyndns);
    // The limit matters only when this save switches a login on; changing other fields of a login
    // uses up nothing.
    if (login && login->isModified("enabled") && login->isEnabled() && account.getDynDns() != -1) {
        auto s = db.prepare("SELECT COUNT(*) AS N FROM DYNAMICDNS, SUBDOMAINS, DOMAINS WHERE DD_SUBDOMAINID=SD_ID AND "
                            "SD_DOMAINID=D_ID AND D_CONTRACTID=:1 AND SD_ID<>:2");
        const uint64_t contract = account.getId(), self = _h._id;
        s->bindUInt64(&contract);
        s->bindUInt64(&self);
        s->execute();
        DB::Row* row = s->fetchRow();
        // The host itself is left out of the count. With a limit of 2, one other login lets this
        // one through and two refuse it. A new host has id 0, which excludes no row.
        if (row && static_cast<int64_t>(row->uint64("N")) >= account.getDynDns()) {
            hostError(_h, lang, "dyndns", "enabled", "No more DynDns subdomains available.");
            return;
        }
    }
    if (_h._webEnabled && !_h._dnsNoAutoA)
        hostError(_h, lang, "dyndns", "enabled", "DynDns not available while webspace is enabled.");
    else if (wwwPairKept() && !_h._webWwwSync.empty())
        hostError(_h, lang, "dyndns", "enabled", "DynDns not available while wwwSync option is enabled.");
}

// The input counts before the table: a login being switched off in this same save no longer blocks
// the web, and one being switched on already does. Without such input the stored row decides, and
// a new host has none.
bool HostChange::dynDnsInUse(DB::Connection& db, const Account& account) const
{
    if (account.getDynDns() == 0)
        return false;
    if (auto login = std::dynamic_pointer_cast<DynDns>(_h._dyndns); login && login->isModified("enabled"))
        return login->isEnabled();
    if (_h._id == 0)
        return false;
    uint64_t id = _h._id;
    auto s = db.prepare("SELECT DD_SUBDOMAINID FROM DYNAMICDNS WHERE DD_SUBDOMAINID=:1");
    s->bindUInt64(&id);
    s->execute();
    return s->fetchRow() != nullptr;
}

// Stores the host's own row first, then brings the www partner into line, then the domain's
// setting. The partner steps work on both rows, so the saved host must be up to date by then.
void HostChange::write(DB::Connection& db, UserInfo& user, const Account& account, Subdomain::Columns& columns,
                       uint64_t startId)
{
    uint64_t domainId = _h._domain.getId();
    const bool syncOff = _h.isModified("web_wwwSync") && _h.isNull("web_wwwSync");
    if (account.hasWebspace() && syncOff) {
        // The partner that redirected gets the full settings back first.
        bool changed = false;
        // The mode loaded before the change tells which host was the redirecting one: under
        // "preferNoWww" it was "www", so saving the bare host copies its settings there. Saving
        // the redirecting host itself copies nothing.
        if (_h._host.empty() && _h._wwwSyncLoaded == "preferNoWww")
            changed = _h.copyWebSettings(db, "", "www");
        else if (_h._host == "www" && _h._wwwSyncLoaded == "preferWww")
            changed = _h.copyWebSettings(db, "www", "");
        if (changed)
            _h._dnsAddressChanged = true;
    }
    if (_h.isModified("host"))
        columns["SD_HOST"] = _h._hostPunycode;
    // The address and MX bits only mean something where the panel writes
    // the zone; elsewhere they are stored as 0.
    unsigned flags = (_h._mailEnabled && _h._mailRejectExternal) ? 4u : 0u;
    if (_h._domain.getTemplateId() != 0) {
        // A host that rejects external mail and has no automatic address gets 4 + 1 = 5. The same
        // host in a zone the panel does not serve is stored as 4.
        flags |= (_h._dnsNoAutoA ? 1u : 0u) | (_h._dnsNoAutoMx ? 2u : 0u);
        if (_h.isModified("dns_noAutoA"))
            _h._dnsAddressChanged = true;
        if (_h.isModified("dns_noAutoMx"))
            _h._dnsMxChanged = true;
    }
    columns["SD_FLAGS"] = flags;

    const std::string data = _h._host.empty() ? _h._domain.getNameIdn() : _h._host + "." + _h._domain.getNameIdn();
    if (startId == 0) {
        columns["SD_DOMAINID"] = static_cast<unsigned long>(domainId);
        // From here on the host has its id, which the steps after write() depend on.
        _h._id = _h.addRecord(db, "SUBDOMAINS", columns, true, false);
        DB::logfCommitted(db, Log::INFO, "Subdomain '%s' (%lu) successfully added.", _h._host.c_str(),
                          static_cast<unsigned long>(_h._id));
        DbLog::log(db, user, LogEvents::SUBDOMAIN_ADDED, DbLog::LEVEL_INFO, "Subdomain added", data);
        // The records of a new host learn their domain here, before save() stores them.
        for (auto& r : _h._dnsRr)
            static_cast<DnsRr&>(*r).setDomain(_h._domain);
    } else {
        SqlFactory factory;
        _h.updateEntry(factory, ENTRY_UPDATE);
        factory.set(columns);
        if (factory.size() != 0) {
            // The id's placeholder follows those of the values: with five columns set, the
            // condition reads "SD_ID=:6". The id must therefore be bound after getUpdateStmt() has
            // made the statement.
            const std::string where = "SD_ID=:" + std::to_string(factory.size() + 1);
            auto st = factory.getUpdateStmt(db, "SUBDOMAINS", where.c_str(), 0);
            st->bindUInt64(&_h._id);
            st->execute();
        }
        DB::logfCommitted(db, Log::INFO, "Subdomain '%s' (%lu) successfully edited.", _h._host.c_str(),
                          static_cast<unsigned long>(_h._id));
        DbLog::log(db, user, LogEvents::SUBDOMAIN_EDITED, DbLog::LEVEL_INFO, "Subdomain edited", data);
    }

    if (!account.hasWebspace())
        return;
    // Runs on every save while the pair is kept, so an edit of the host that serves the site
    // reaches its partner. Under "preferWww" the bare host is also copied to "www", which must
    // have the full settings before the bare host is turned into a redirect below.
    if (!syncOff && wwwPairKept()) {
        bool changed = false;
        if (_h._host.empty() && (_h._webWwwSync == "preferNone" || _h._webWwwSync == "preferWww"))
            changed = _h.copyWebSettings(db, "", "www");
        else if (_h._host == "www" && (_h._webWwwSync == "preferNone" || _h._webWwwSync == "preferNoWww"))
            changed = _h.copyWebSettings(db, "www", "");
        if (changed)
            _h._dnsAddressChanged = true;
    }
    if (_h.isModified("web_wwwSync") && (_h._webWwwSync == "preferWww" || _h._webWwwSync == "preferNoWww")) {
        const bool www = _h._webWwwSync == "preferWww";
        const std::string dest = std::string(_h._webTlsCertificate != 0 && _h._webTlsEnforce ? "https://" : "http://")
            + (www ? "www." : "") + _h._domain.getName() + "/*";
        const char* other = www ? "" : "www";
        {
            // Must follow the copying above. The row overwritten here can be the saved host's own,
            // and its settings would be lost for the partner if the redirect came first.
            auto s = db.prepare("UPDATE SUBDOMAINS SET SD_WEBCONFIG=2, SD_WEBDESTINATION=:1 WHERE SD_DOMAINID=:2 AND "
                                "SD_HOST=:3");
            s->bindString(dest.c_str());
            s->bindUInt64(&domainId);
            s->bindString(other);
            s->execute();
        }
        // The HTTPS side always leads to an https address, even if HTTPS is not enforced, so a
        // visitor is not sent from an encrypted page to a plain one.
        if (_h._webTlsCertificate != 0) {
            const std::string tlsDest = std::string("https://") + (www ? "www." : "") + _h._domain.getName() + "/*";
            auto s =
                db.prepare("UPDATE SUBDOMAINS SET SD_SSL_WEBCONFIG=2, SD_SSL_WEBDESTINATION=:1 WHERE SD_DOMAINID=:2 "
                           "AND SD_HOST=:3");
            s->bindString(tlsDest.c_str());
            s->bindUInt64(&domainId);
            s->bindString(other);
            s->execute();
        }
    }
    if (_h.isModified("web_wwwSync")) {
        // The choice is kept on the domain, since it belongs to both hosts: 1, 2 and 3 for the
        // three modes, 0 for none. A null input is 0 whatever text the field still holds.
        int32_t value = _h._webWwwSync == "preferNone" ? 1
            : _h._webWwwSync == "preferWww"            ? 2
            : _h._webWwwSync == "preferNoWww"          ? 3
                                                       : 0;
        if (_h.isNull("web_wwwSync"))
            value = 0;
        auto s = db.prepare("UPDATE DOMAINS SET D_AUTOWWW=:1 WHERE D_ID=:2");
        s->bindInt32(&value);
        s->bindUInt64(&domainId);
        s->execute();
    }
}

// True if the pair option applies and is not being removed, and was either chosen in this save or
// already loaded. The certificate's names, the dynamic-DNS check and the copying in write() all
// ask here, so they agree on one rule.
bool HostChange::wwwPairKept() const
{
    return _h._wwwSyncApplies && !_h.isNull("web_wwwSync")
        && (_h.isModified("web_wwwSync") || !_h._wwwSyncLoaded.empty());
}


void HostChange::install()
{
    // The hook captures nothing and makes a new HostChange for each save, so no state passes from
    // one host to the next. Host saves reach this code through the hook, so it has to be installed
    // before the first of them.
    HostHooks::install({[](DB::Connection& db, Subdomain& host, UserInfo& user, bool internal) {
        HostChange(host).save(db, user, internal);
    }});
}

} // namespace Objects
