#pragma once
// The limits and features that a hosting plan and a hosting contract share.
// A contract column that is NULL stands for its plan's value: the contract
// loader copies the plan in first (fromTemplate) and then lets every column
// that holds a value override it.
//
// One name per property everywhere: the joined name of its JSON path
// ("lac_memMax", "logrotate_keepDays"). The modified-field list, the null
// list and the contract's overwritten list all use it, so that what a
// contract set itself is recognised when its plan changes. The two log
// rotation modes, which have no JSON key, go by "logrotate_keep" and
// "logrotate_rotate".
//
// Objects of this kind belong to the thread that built them for one request.

#include "libtessel/Util/Object/DbObject.h"

#include <algorithm>
#include <initializer_list>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {

namespace props {
inline constexpr int64_t kLimitMax = 999999999;
inline constexpr const char* kIntervalPattern = "^(hour|day|week|month)$";
inline constexpr const char* kPhpPattern = "^(no|suPHP|FastCGI|mod_php|FPM)$";
inline constexpr const char* kShellPattern = "^(no|scponly|shell|webShell)$";
inline constexpr const char* kSoftwarePattern =
    "(*UTF8)(?s)^(?=.{0,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

int phpCode(const std::string& php);
std::string phpName(int64_t code);
int shellCode(const std::string& shell);
std::string shellName(int64_t code);
// "no" < "scponly" < "shell" < "webShell"; anything else ranks as "no".
int shellRank(const std::string& shell);
int intervalCode(const std::string& interval);
std::string intervalName(int64_t code);
// Refuses (basic_Object::InputException, one message per member) the
// settings of an input that no agent carries out, of the groups named:
// "stats" (web statistics), "logrotate" (a contract's own log rotation),
// "lac" (container limits). A null, which asks for the plan's value, passes.
void refuseUnservedSettings(const nlohmann::json& input, const std::string& language,
    std::initializer_list<const char*> groups);
inline constexpr std::initializer_list<const char*> kUnservedContractSettings = {"stats", "logrotate", "lac"};
// Decodes the coded columns of row named prefix + column; appends the joined
// names of what a non-NULL column set to overwritten when given.
struct Coded {
    std::string php;
    bool tls = false, tlsManagement = false;
    std::string shell;
};
} // namespace props

class Template;

template <class T>
class AccountProperties : public DbObject<T> {
public:
    enum class Owner { Plan, Contract };

    AccountProperties(std::vector<FormRules>& rules, const std::string& language) : DbObject<T>(rules, language) {}
    ~AccountProperties() override = default;

    // The property rules in their fixed order, bound to this object; the
    // derived class appends its own.
    std::vector<FormRules> propertyRules(Owner owner);

    void load(DB::Row* row, const std::string& prefix, std::vector<std::string>* overwritten);
    // Copies the plan's values into every property that the current input
    // did not set to a value and that excluded does not name.
    void fromTemplate(const AccountProperties<Template>& plan, const std::vector<std::string>* excluded);

    bool logrotate_keepCount(uint64_t v)
    {
        if (!this->set("logrotate_keepCount", {"logrotate", "keepCount"}, _keepCount, v))
            return false;
        _keepMode = "count";
        return true;
    }
    bool logrotate_keepDays(uint64_t v)
    {
        if (!this->set("logrotate_keepDays", {"logrotate", "keepDays"}, _keepDays, v))
            return false;
        _keepMode = "days";
        return true;
    }
    bool logrotate_rotateSize(uint64_t v)
    {
        if (!this->set("logrotate_rotateSize", {"logrotate", "rotateSize"}, _rotateSize, v))
            return false;
        _rotateMode = "size";
        return true;
    }
    bool logrotate_rotateInterval(const std::string& v)
    {
        if (!this->set("logrotate_rotateInterval", {"logrotate", "rotateInterval"}, _rotateInterval, v))
            return false;
        _rotateMode = "time";
        return true;
    }

    // Per-property setters, named after the joined names.
    bool api(bool v) { return this->set("api", {}, _api, v); }
    bool apps(int64_t v) { return this->set("apps", {}, _apps, v); }
    bool backup_count(int64_t v) { return this->set("backup_count", {"backup", "count"}, _backupCount, v); }
    bool backup_wait(uint64_t v) { return this->set("backup_wait", {"backup", "wait"}, _backupWait, v); }
    bool cgi(bool v) { return this->set("cgi", {}, _cgi, v); }
    bool cronjobs(int64_t v) { return this->set("cronjobs", {}, _cronjobs, v); }
    bool customers(int64_t v) { return this->set("customers", {}, _customers, v); }
    bool databases(int64_t v) { return this->set("databases", {}, _databases, v); }
    bool dbExtAccess(bool v) { return this->set("dbExtAccess", {}, _dbExtAccess, v); }
    bool dns(bool v) { return this->set("dns", {}, _dns, v); }
    bool dynDns(int64_t v) { return this->set("dynDns", {}, _dynDns, v); }
    bool extDomains(int64_t v) { return this->set("extDomains", {}, _extDomains, v); }
    bool ftpAccounts(int64_t v) { return this->set("ftpAccounts", {}, _ftpAccounts, v); }
    bool lac_enabled(bool v) { return this->set("lac_enabled", {"lac", "enabled"}, _lacEnabled, v); }
    bool lac_cpuWeight(uint64_t v) { return this->set("lac_cpuWeight", {"lac", "cpuWeight"}, _lacCpuWeight, v); }
    bool lac_cpuMax(int64_t v) { return this->set("lac_cpuMax", {"lac", "cpuMax"}, _lacCpuMax, v); }
    bool lac_memMax(int64_t v) { return this->set("lac_memMax", {"lac", "memMax"}, _lacMemMax, v); }
    bool lac_tasksMax(int64_t v) { return this->set("lac_tasksMax", {"lac", "tasksMax"}, _lacTasksMax, v); }
    bool limitPerHour(int64_t v) { return this->set("limitPerHour", {}, _limitPerHour, v); }
    bool logrotate_compress(bool v) { return this->set("logrotate_compress", {"logrotate", "compress"}, _lrCompress, v); }
    bool logrotate_filterIPv4(uint64_t v)
    {
        return this->set("logrotate_filterIPv4", {"logrotate", "filterIPv4"}, _lrFilterV4, v);
    }
    bool logrotate_filterIPv6(uint64_t v)
    {
        return this->set("logrotate_filterIPv6", {"logrotate", "filterIPv6"}, _lrFilterV6, v);
    }
    bool mailaddrs(int64_t v) { return this->set("mailaddrs", {}, _mailaddrs, v); }
    bool mailboxes(int64_t v) { return this->set("mailboxes", {}, _mailboxes, v); }
    bool mailquota(int64_t v) { return this->set("mailquota", {}, _mailquota, v); }
    bool minisites(bool v) { return this->set("minisites", {}, _minisites, v); }
    bool php(const std::string& v) { return this->set("php", {}, _php, v); }
    bool phpRestricted(bool v) { return this->set("phpRestricted", {}, _phpRestricted, v); }
    bool resaleable(bool v) { return this->set("resaleable", {}, _resaleable, v); }
    bool shell(const std::string& v) { return this->set("shell", {}, _shell, v); }
    bool sitebuilder_sites(int64_t v) { return this->set("sitebuilder_sites", {"sitebuilder", "sites"}, _sbSites, v); }
    bool sitebuilder_software(const std::string& v)
    {
        return this->set("sitebuilder_software", {"sitebuilder", "software"}, _sbSoftware, v);
    }
    bool ssi(bool v) { return this->set("ssi", {}, _ssi, v); }
    bool tls(bool v) { return this->set("tls", {}, _tls, v); }
    bool tlsManagement(bool v) { return this->set("tlsManagement", {}, _tlsManagement, v); }
    bool subdomains(int64_t v) { return this->set("subdomains", {}, _subdomains, v); }
    bool users(int64_t v) { return this->set("users", {}, _users, v); }
    bool webspace(int64_t v) { return this->set("webspace", {}, _webspace, v); }

    operator nlohmann::json() const override;

    // Called on a reseller side just saved (a reseller contract, or a plan
    // of reseller contracts) while its loaded copies still hold what was
    // stored before: takes what it lost (a limit dropped to 0, a feature
    // switched off, a lowered shell) away from the plans and the contracts
    // directly below reseller contract resellerId, and saves each of them;
    // a derived reseller contract carries it further down through its own
    // save. sparedPlanId is left alone (0: none). keep false saves the
    // plans without their check for contracts that exceed their reseller.
    // Runs on the caller's connection inside the caller's transaction;
    // what was saved before a failure is the caller's to roll back.
    void updateDerivedAccounts(DB::Connection& db, const UserInfo& user, unsigned long resellerId,
                               unsigned long sparedPlanId, bool keep);

    // Takes the plan's value of one of the main limits and features (by
    // joined name), for a contract that leaves its plan.
    void keepPlanValue(const AccountProperties<Template>& plan, const std::string& key)
    {
        if (key == "apps") _apps = plan._apps;
        else if (key == "cgi") _cgi = plan._cgi;
        else if (key == "cronjobs") _cronjobs = plan._cronjobs;
        else if (key == "databases") _databases = plan._databases;
        else if (key == "dbExtAccess") _dbExtAccess = plan._dbExtAccess;
        else if (key == "dns") _dns = plan._dns;
        else if (key == "extDomains") _extDomains = plan._extDomains;
        else if (key == "ftpAccounts") _ftpAccounts = plan._ftpAccounts;
        else if (key == "mailaddrs") _mailaddrs = plan._mailaddrs;
        else if (key == "mailboxes") _mailboxes = plan._mailboxes;
        else if (key == "mailquota") _mailquota = plan._mailquota;
        else if (key == "php") _php = plan._php;
        else if (key == "shell") _shell = plan._shell;
        else if (key == "ssi") _ssi = plan._ssi;
        else if (key == "subdomains") _subdomains = plan._subdomains;
        else if (key == "tls") { _tls = plan._tls; _tlsManagement = plan._tlsManagement; }
        else if (key == "users") _users = plan._users;
        else if (key == "webspace") _webspace = plan._webspace;
    }

    // Read access for the savers, the reseller checks and the tests.
    bool getApi() const { return _api; }
    int64_t getApps() const { return _apps; }
    int64_t getCronjobs() const { return _cronjobs; }
    int64_t getDynDns() const { return _dynDns; }
    int64_t getSitebuilderSites() const { return _sbSites; }
    int64_t getCustomers() const { return _customers; }
    int64_t getWebspace() const { return _webspace; }
    int64_t getMailaddrs() const { return _mailaddrs; }
    int64_t getMailboxes() const { return _mailboxes; }
    // KiB of mail storage the contract may assign; -1 unlimited.
    int64_t getMailquota() const { return _mailquota; }
    int64_t getDatabases() const { return _databases; }
    int64_t getSubdomains() const { return _subdomains; }
    int64_t getLimitPerHour() const { return _limitPerHour; }
    int64_t getUsers() const { return _users; }
    const std::string& getPhp() const { return _php; }
    const std::string& getShell() const { return _shell; }
    bool getTls() const { return _tls; }
    bool getTlsManagement() const { return _tlsManagement; }
    bool getLacEnabled() const { return _lacEnabled; }
    int64_t getLacMemMax() const { return _lacMemMax; }
    int64_t getLacTasksMax() const { return _lacTasksMax; }
    const std::string& getKeepMode() const { return _keepMode; }
    const std::string& getRotateMode() const { return _rotateMode; }
    uint64_t getKeepCount() const { return _keepCount; }
    uint64_t getKeepDays() const { return _keepDays; }
    uint64_t getRotateSize() const { return _rotateSize; }
    const std::string& getRotateInterval() const { return _rotateInterval; }

protected:
    template <class P>
    friend class AccountProperties;

    bool _api = false;
    int64_t _apps = 0;
    int64_t _backupCount = 0;
    uint64_t _backupWait = 60;
    bool _cgi = false;
    int64_t _cronjobs = 0;
    int64_t _customers = 0;
    int64_t _databases = 0;
    bool _dbExtAccess = false;
    bool _dns = false;
    int64_t _dynDns = 0;
    int64_t _extDomains = 0;
    int64_t _ftpAccounts = 0;
    bool _lacEnabled = false;
    int64_t _lacCpuMax = -1;
    uint64_t _lacCpuWeight = 100;
    int64_t _lacMemMax = -1;
    int64_t _lacTasksMax = -1;
    int64_t _limitPerHour = -1;
    bool _lrCompress = true;
    uint64_t _lrFilterV4 = 0;
    uint64_t _lrFilterV6 = 0;
    std::string _keepMode = "days";
    uint64_t _keepCount = 5;
    uint64_t _keepDays = 100;
    std::string _rotateMode = "time";
    std::string _rotateInterval = "month";
    uint64_t _rotateSize = 100;
    int64_t _mailaddrs = 0;
    int64_t _mailboxes = 0;
    int64_t _mailquota = 0;
    bool _minisites = false;
    std::string _php = "no";
    bool _phpRestricted = false;
    bool _resaleable = false;
    std::string _shell = "no";
    int64_t _sbSites = 0;
    std::string _sbSoftware;
    bool _ssi = false;
    bool _tls = false;
    bool _tlsManagement = false;
    int64_t _subdomains = 0;
    int64_t _users = 0;
    int64_t _webspace = 0;

    // As loaded, so that saving and the reseller checks see what changed.
    bool _loadedApi = false;
    int64_t _loadedApps = 0, _loadedBackupCount = 0, _loadedCronjobs = 0, _loadedCustomers = 0,
            _loadedDatabases = 0, _loadedDynDns = 0, _loadedExtDomains = 0, _loadedFtpAccounts = 0,
            _loadedMailaddrs = 0, _loadedMailboxes = 0, _loadedMailquota = 0;
    std::string _loadedShell = "no";
    int64_t _loadedSbSites = 0, _loadedSubdomains = 0;
    bool _loadedTls = false, _loadedTlsManagement = false;
    int64_t _loadedUsers = 0, _loadedWebspace = 0;

    void keepLoadedCopies()
    {
        _loadedApi = _api;
        _loadedApps = _apps;
        _loadedBackupCount = _backupCount;
        _loadedCronjobs = _cronjobs;
        _loadedCustomers = _customers;
        _loadedDatabases = _databases;
        _loadedDynDns = _dynDns;
        _loadedExtDomains = _extDomains;
        _loadedFtpAccounts = _ftpAccounts;
        _loadedMailaddrs = _mailaddrs;
        _loadedMailboxes = _mailboxes;
        _loadedMailquota = _mailquota;
        _loadedShell = _shell;
        _loadedSbSites = _sbSites;
        _loadedSubdomains = _subdomains;
        _loadedTls = _tls;
        _loadedTlsManagement = _tlsManagement;
        _loadedUsers = _users;
        _loadedWebspace = _webspace;
    }
};

} // namespace Objects
