#pragma once
// One host of a domain (one SUBDOMAINS row): the domain's own name (empty
// host), "www", any name below the domain or "*". It carries what the panel
// does with the host: the web mode of its HTTP and HTTPS sides, the PHP
// runtime, certificate and HSTS value, and its mail and DNS settings.
//
// An object lives for one request or job on the worker that made it, with
// that worker's connection; it is never shared. Its save and removal tell
// several services and are the change's (Objects/Changes/HostChange.h),
// which joins the caller's transaction. A save records here what it changed
// (the modified-field list and four DNS marks) and from it registers on
// that transaction what goes to the agents after its COMMIT
// (ContractSends): the contract's web configuration, the DNS journal, DKIM
// settings, the mail domain and certificate work; a removal likewise.
//
// A host carries its own DNS records (and, in a zone the panel serves, the
// address and MX records its web and mail settings imply), its dynamic-DNS
// login, its DKIM record and the order of its certificate, all written in
// the save's transaction.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Row;
class Transaction;
} // namespace DB
class UserInfo;

namespace Objects {

class Domain;
class IpGroup;
class SmtpServer;
class TlsProduct;
class WebRuntime;

class Subdomain : public DbObject<Subdomain> {
public:
    // Only the field rules, for the API document.
    explicit Subdomain(DescribeRules);
    // What happens to the mailboxes of a removed host.
    enum MailAction : uint8_t { MAIL_NONE = 0, MAIL_PARK = 1, MAIL_DELETE = 2 };

    // Web modes of SD_WEBCONFIG and SD_SSL_WEBCONFIG.
    enum WebMode : int32_t {
        MODE_DISABLED = 0,
        MODE_WEBSPACE = 1,
        MODE_REDIRECT_301 = 2,
        MODE_REDIRECT_302 = 3,
        MODE_PROXY = 4,
        MODE_APP = 5,
        MODE_TLS_REDIRECT = 6,
        MODE_BUILDER = 7,
        MODE_MINISITE = 8,
    };

    // By id, when the user may act on the domain's contract.
    Subdomain(DB::Connection& db, const Domain& domain, uint64_t id, const UserInfo& user);
    // By id without a rights check (www synchronisation never applies).
    Subdomain(DB::Connection& db, const Domain& domain, uint64_t id, const std::string& language);
    // Whether a load reads the host's records: a change that replaces them
    // as a whole leaves them, since in a zone of thousands of hosts the
    // read of those below the host takes longer than the rest of the change.
    enum class Records { Load, Leave };
    // By its ASCII or Unicode host name.
    Subdomain(DB::Connection& db, const Domain& domain, const std::string& host, const std::string& language,
              Records records = Records::Load);
    // From a row of the load query.
    Subdomain(DB::Connection& db, const Domain& domain, DB::Row* row, const std::string& language);
    // A new host from request JSON; InputException with every field error.
    Subdomain(const Domain& domain, nlohmann::json& input, const std::string& language);
    ~Subdomain() override;

    operator nlohmann::json() const override;

    // The host keys of a combined domain-and-host body, moved out of it.
    // With JSON_PARTIAL in flags "host" is not required.
    static nlohmann::json extractPayload(nlohmann::json& body, JsonFlags flags);

    // ---- look-ups over host names (ASCII comparisons; by a full name: HostNames.h)
    // The contract of the host; with a server id only when its web server
    // there is found and managed. 0 when none matches.
    static uint64_t getAccountByName(DB::Connection& db, std::string name, uint64_t serverId);
    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);
    // Full names of the contract's hosts, bare domains first.
    static std::vector<std::string> getList(DB::Connection& db, uint64_t contractId, bool mailOnly);
    static void deleteByDomain(DB::Connection& db, uint64_t domainId);
    // Journals the address records of the group's hosts in served zones;
    // true when there is such a host.
    static bool updateDnsByIpGroup(DB::Connection& db, uint64_t ipGroupId);
    // Renews the mail-client auto-configuration names of the hosts on that
    // mail service after its switch changed; true when names changed.
    static bool updateAutoconfig(DB::Connection& db, uint64_t mailServiceId);
    // Switches off every host whose plain or TLS side points at the target.
    static bool disableIfConfiguredTo(DB::Connection& db, const std::string& type, uint64_t id,
                                      const std::string& target);

    // ---- change, save, removal
    void edit(DB::Connection& db, const nlohmann::json& document);
    // HostChange(*this).save, through its hook (HostHooks.h), for the
    // records and services beneath the changes (a zone's records, an
    // application's installation); the floors above call HostChange.
    void save(DB::Connection& db, UserInfo& user, bool internal);
    // Copies the stored web columns of host from onto host to of this
    // host's domain; true when their IP groups differed.
    bool copyWebSettings(DB::Connection& db, const std::string& from, const std::string& to);
    nlohmann::json getUsage(DB::Connection& db) const;
    uint64_t getMailAddrCount(DB::Connection& db) const;

    // ---- what a save changed
    bool needVhostUpdate() const;
    bool needDkimUpdate() const;
    bool needMailDomainUpdate() const;
    bool needDnsUpdate() const;
    void updateSpf(DB::Connection& db);

    // ---- setters of the field rules (the name is the modified field)
    bool host(const std::string& v);
    bool web_type(const std::string& v) { return set("web_type", {"web", "type"}, _webType, v); }
    bool web_target(const std::string& v) { return set("web_target", {"web", "target"}, _webTarget, v); }
    bool web_php(const std::string& v) { return set("web_php", {"web", "php"}, _webPhp, v); }
    bool web_tlsProduct(const std::string& v) { return set("web_tlsProduct", {"web", "tlsProduct"}, _webTlsProduct, v); }
    bool web_wwwSync(const std::string& v) { return set("web_wwwSync", {"web", "wwwSync"}, _webWwwSync, v); }
    bool mail_spf(const std::string& v) { return set("mail_spf", {"mail", "spf"}, _mailSpf, v); }
    bool mail_dkimSelector(const std::string& v)
    {
        return set("mail_dkimSelector", {"mail", "dkimSelector"}, _mailDkimSelector, v);
    }
    bool ipGroup_name(const std::string& v) { return set("ipGroup_name", {"ipGroup", "name"}, _ipGroupName, v); }
    bool ipGroup_software(const std::string& v)
    {
        return set("ipGroup_software", {"ipGroup", "software"}, _ipGroupSoftware, v);
    }
    bool web_hsts(uint64_t v) { return set("web_hsts", {"web", "hsts"}, _webHsts, v); }
    bool web_tlsCertificate(uint64_t v) { return set("web_tlsCertificate", {"web", "tlsCertificate"}, _webTlsCertificate, v); }
    bool dns_noAutoA(bool v) { return flag("dns_noAutoA", _dnsNoAutoA, v); }
    bool dns_noAutoMx(bool v) { return flag("dns_noAutoMx", _dnsNoAutoMx, v); }
    bool mail_autoconfig(bool v) { return flag("mail_autoconfig", _mailAutoconfig, v); }
    bool mail_dkim(bool v) { return flag("mail_dkim", _mailDkim, v); }
    bool mail_dkimTest(bool v) { return flag("mail_dkimTest", _mailDkimTest, v); }
    bool mail_enabled(bool v) { return flag("mail_enabled", _mailEnabled, v); }
    bool mail_rejectExternal(bool v) { return flag("mail_rejectExternal", _mailRejectExternal, v); }
    bool web_enabled(bool v) { return flag("web_enabled", _webEnabled, v); }
    bool web_tlsEnforce(bool v) { return flag("web_tlsEnforce", _webTlsEnforce, v); }
    bool dns_rr_setter(const std::list<std::shared_ptr<basic_Object>>& v);
    bool dyndns_setter(const std::shared_ptr<basic_Object>& v);

    // ---- reading
    uint64_t getId() const { return _id; }
    const Domain& getDomain() const { return _domain; }
    const std::string& getHost() const { return _host; }
    const std::string& getHostPunycode() const { return _hostPunycode; }
    // The full ASCII name: host, a dot and the domain, or the domain alone.
    std::string fullName() const;
    bool getAutoConfig() const { return _mailAutoconfig; }
    // DKIM: on, test mode, selector, and the private key as PEM text (empty
    // while the host holds none).
    bool getDkim() const { return _mailDkim; }
    bool getDkimTest() const { return _mailDkimTest; }
    const std::string& getDkimSelector() const { return _mailDkimSelector; }
    const std::string& getDkimKey() const { return _dkimKey; }
    bool isWebEnabled() const { return _webEnabled; }
    const std::string& getWebType() const { return _webType; }
    const std::string& getWebTarget() const { return _webTarget; }
    uint64_t getIpGroupId() const { return _ipGroupId; }
    uint64_t getMailServerId() const { return _mailserverId; }
    bool wwwSyncApplies() const { return _wwwSyncApplies; }
    const std::string& getWwwSync() const { return _webWwwSync; }
    bool dnsAddressChanged() const { return _dnsAddressChanged; }

    // The load query's select list and joins; bound: nothing. Callers add
    // their WHERE after " WHERE ".
    static std::string loadQuery(bool withWwwSync);

private:
    using Columns = std::map<std::string, SqlFactory::Value>;

    void declare();
    bool flag(const char* name, bool& member, bool value);
    void load(DB::Connection& db, DB::Row* row);
    void loadWeb(DB::Row* row);
    void loadFirst(DB::Connection& db, DB::Statement& st, const std::string& key);
    // The work of a save or removal that tells other services, over these
    // rows.
    friend class HostChange;

    uint64_t _id = 0;
    const Domain& _domain;
    bool _hasDnsRecords = false;
    Records _records = Records::Load;
    uint64_t _mailserverId = 0;
    std::string _hostPunycode;
    std::unique_ptr<IpGroup> _ipGroup;
    uint64_t _ipGroupId = 0;
    uint64_t _phpVersionId = 0;
    std::unique_ptr<WebRuntime> _webRuntime;
    bool _wwwSyncApplies = false;
    bool _dnsAddressChanged = false, _dnsMxChanged = false, _dnsRecordsChanged = false, _dnsSpfChanged = false;
    std::string _host;
    bool _dnsNoAutoA = false, _dnsNoAutoMx = false;
    bool _mailAutoconfig = false, _mailDkim = false;
    std::string _dkimKey;
    std::string _mailDkimSelector = "mail";
    std::string _dkimSelectorLoaded;
    bool _mailDkimTest = false, _mailEnabled = false, _mailRejectExternal = false;
    std::string _mailSpf;
    bool _webEnabled = false;
    uint64_t _webHsts = 0;
    std::string _webPhp;
    uint64_t _webTlsCertificate = 0;
    bool _webTlsEnforce = false;
    std::string _webTlsProduct;
    std::string _webType = "disabled";
    std::string _webTarget;
    std::string _appRepoName;
    std::string _webWwwSync = "preferNone";
    std::string _wwwSyncLoaded;
    std::string _ipGroupName;
    std::string _ipGroupSoftware;
    std::shared_ptr<basic_Object> _dyndns;
    std::list<std::shared_ptr<basic_Object>> _dnsRr;
    std::vector<FormRules> _rules;
};

} // namespace Objects
