#include "server/Objects/Accounts/AccountProperties.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Plans/Template.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

namespace props {

int phpCode(const std::string& php)
{
    if (php == "suPHP")
        return 1;
    if (php == "FastCGI")
        return 2;
    if (php == "mod_php")
        return 3;
    if (php == "FPM")
        return 4;
    return 0;
}

std::string phpName(int64_t code)
{
    switch (code) {
    case 1:
        return "suPHP";
    case 2:
        return "FastCGI";
    case 3:
        return "mod_php";
    case 4:
        return "FPM";
    default:
        return "no";
    }
}

int shellCode(const std::string& shell)
{
    if (shell == "scponly")
        return 1;
    if (shell == "shell")
        return 2;
    if (shell == "webShell")
        return 3;
    return 0;
}

int shellRank(const std::string& shell)
{
    return shellCode(shell);
}

std::string shellName(int64_t code)
{
    switch (code) {
    case 1:
        return "scponly";
    case 2:
        return "shell";
    case 3:
        return "webShell";
    default:
        return "no";
    }
}

int intervalCode(const std::string& interval)
{
    if (interval == "hour")
        return 0;
    if (interval == "day")
        return 1;
    if (interval == "week")
        return 2;
    return 3;
}

// No agent runs a statistics program for a contract's sites, rotates a
// contract's logs by its own schedule or starts containers: stored, these
// values would be shown as if the host kept them.
void refuseUnservedSettings(const nlohmann::json& input, const std::string& language,
    std::initializer_list<const char*> groups)
{
    if (!input.is_object())
        return;
    const std::string refused = I18n::gettext(language, "Feature not supported by webserver");
    nlohmann::json errors = nlohmann::json::object();
    for (const char* group : groups) {
        auto it = input.find(group);
        if (it == input.end() || it->is_null())
            continue;
        if (!it->is_object()) {
            errors[group] = refused;
            continue;
        }
        for (const auto& [key, value] : it->items())
            if (!value.is_null())
                errors[group][key] = refused;
    }
    if (!errors.empty())
        throw basic_Object::InputException(std::move(errors));
}

std::string intervalName(int64_t code)
{
    switch (code) {
    case 0:
        return "hour";
    case 1:
        return "day";
    case 2:
        return "week";
    default:
        return "month";
    }
}

} // namespace props

template <class T>
std::vector<FormRules> AccountProperties<T>::propertyRules(Owner owner)
{
    using P = AccountProperties<T>;
    const bool contract = owner == Owner::Contract;
    const uint8_t n = contract ? FLAG_NULLABLE : 0;
    auto c = [contract](const char* hc, const char* hp) { return contract ? hc : hp; };
    const auto limit = FormCheck::range(-1, props::kLimitMax);
    const auto big = FormCheck::range(-1, std::numeric_limits<int64_t>::max());
    const char* bad = "Invalid input";
    using namespace props;

    std::vector<FormRules> backup = {
        {"count", TYPE_INT, c("HC_BACKUP_MANUAL", "HP_BACKUP_MANUAL"), n, bad, &_backupCount, &P::backup_count, limit, {}},
        {"wait", TYPE_UINT, c("HC_BACKUP_WAIT", "HP_BACKUP_WAIT"), n, bad, &_backupWait, &P::backup_wait,
         FormCheck::urange(0, kLimitMax), {}},
    };
    std::vector<FormRules> lac = {
        {"enabled", TYPE_BOOL, nullptr, n, bad, &_lacEnabled, &P::lac_enabled, FormCheck::none(), {}},
        {"cpuWeight", TYPE_UINT, nullptr, n, bad, &_lacCpuWeight, &P::lac_cpuWeight, FormCheck::urange(0, 10000), {}},
        {"cpuMax", TYPE_INT, nullptr, n, bad, &_lacCpuMax, &P::lac_cpuMax, limit, {}},
        {"memMax", TYPE_INT, nullptr, n, bad, &_lacMemMax, &P::lac_memMax, big, {}},
        {"tasksMax", TYPE_INT, nullptr, n, bad, &_lacTasksMax, &P::lac_tasksMax, big, {}},
    };
    std::vector<FormRules> logrotate = {
        {"compress", TYPE_BOOL, c("HC_LR_CMP", "HP_LR_CMP"), n, bad, &_lrCompress, &P::logrotate_compress,
         FormCheck::none(), {}},
        {"filterIPv4", TYPE_UINT, c("HC_LOG_FILTERV4", "HP_LOG_FILTERV4"), n, bad, &_lrFilterV4,
         &P::logrotate_filterIPv4, FormCheck::urange(0, 4), {}},
        {"filterIPv6", TYPE_UINT, c("HC_LOG_FILTERV6", "HP_LOG_FILTERV6"), n, bad, &_lrFilterV6,
         &P::logrotate_filterIPv6, FormCheck::urange(0, 4), {}},
        {"keepCount", TYPE_UINT, nullptr, n, bad, &_keepCount, &P::logrotate_keepCount,
         FormCheck::urange(1, kLimitMax), {}},
        {"keepDays", TYPE_UINT, nullptr, n, bad, &_keepDays, &P::logrotate_keepDays, FormCheck::urange(1, kLimitMax), {}},
        {"rotateInterval", TYPE_STRING, nullptr, n, bad, &_rotateInterval, &P::logrotate_rotateInterval,
         FormCheck::regex(kIntervalPattern), {}},
        {"rotateSize", TYPE_UINT, nullptr, n, bad, &_rotateSize, &P::logrotate_rotateSize,
         FormCheck::urange(1, kLimitMax), {}},
    };
    std::vector<FormRules> sitebuilder = {
        {"sites", TYPE_INT, c("HC_SITEBUILDER_LIMIT", "HP_SITEBUILDER_LIMIT"), n, bad, &_sbSites,
         &P::sitebuilder_sites, limit, {}},
        {"software", TYPE_STRING, nullptr, n, bad, &_sbSoftware, &P::sitebuilder_software,
         FormCheck::regex(kSoftwarePattern), {}},
    };

    return {
        {"api", TYPE_BOOL, c("HC_API", "HP_API"), n, bad, &_api, &P::api, FormCheck::none(), {}},
        {"apps", TYPE_INT, c("HC_APPS", "HP_APPS"), n, bad, &_apps, &P::apps, limit, {}},
        {"backup", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), backup},
        {"cgi", TYPE_BOOL, c("HC_CGI", "HP_CGI"), n, bad, &_cgi, &P::cgi, FormCheck::none(), {}},
        {"cronjobs", TYPE_INT, c("HC_CRONJOBS", "HP_CRONJOBS"), n, bad, &_cronjobs, &P::cronjobs,
         FormCheck::range(-1, 99999999), {}},
        {"customers", TYPE_INT, c("HC_MAXCUSTOMERS", "HP_MAXCUSTOMERS"), n, bad, &_customers, &P::customers, limit, {}},
        {"databases", TYPE_INT, c("HC_DATABASES", "HP_DATABASES"), n, bad, &_databases, &P::databases, limit, {}},
        {"dbExtAccess", TYPE_BOOL, c("HC_DBEXTACCESS", "HP_DBEXTACCESS"), n, bad, &_dbExtAccess, &P::dbExtAccess,
         FormCheck::none(), {}},
        {"dns", TYPE_BOOL, c("HC_DNSEDIT", "HP_DNSEDIT"), n, bad, &_dns, &P::dns, FormCheck::none(), {}},
        {"dynDns", TYPE_INT, c("HC_DYNDNS", "HP_DYNDNS"), n, bad, &_dynDns, &P::dynDns, limit, {}},
        {"extDomains", TYPE_INT, c("HC_EXTDOMAINS", "HP_EXTDOMAINS"), n, bad, &_extDomains, &P::extDomains, limit, {}},
        {"ftpAccounts", TYPE_INT, c("HC_FTPACCOUNTS", "HP_FTPACCOUNTS"), n, bad, &_ftpAccounts, &P::ftpAccounts,
         limit, {}},
        {"lac", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), lac},
        {"limitPerHour", TYPE_INT, c("HC_MAILLIMIT_HOUR", "HP_MAILLIMIT_HOUR"), n, bad, &_limitPerHour,
         &P::limitPerHour, limit, {}},
        {"logrotate", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), logrotate},
        {"mailaddrs", TYPE_INT, c("HC_MAILADDRS", "HP_MAILADDRS"), n, bad, &_mailaddrs, &P::mailaddrs, limit, {}},
        {"mailboxes", TYPE_INT, c("HC_MAILBOXES", "HP_MAILBOXES"), n, bad, &_mailboxes, &P::mailboxes, limit, {}},
        {"mailquota", TYPE_INT, c("HC_MAILQUOTA", "HP_MAILQUOTA"), n, bad, &_mailquota, &P::mailquota, limit, {}},
        {"minisites", TYPE_BOOL, c("HC_MINISITES", "HP_MINISITES"), n, bad, &_minisites, &P::minisites,
         FormCheck::none(), {}},
        {"php", TYPE_STRING, nullptr, n, bad, &_php, &P::php, FormCheck::regex(kPhpPattern), {}},
        {"phpRestricted", TYPE_BOOL, c("HC_PHP_RESTRICTED", "HP_PHP_RESTRICTED"), 0, bad, &_phpRestricted,
         &P::phpRestricted, FormCheck::none(), {}},
        {"resaleable", TYPE_BOOL, c("HC_RESALEABLE", "HP_RESALEABLE"), n, bad, &_resaleable, &P::resaleable,
         FormCheck::none(), {}},
        {"shell", TYPE_STRING, nullptr, n, bad, &_shell, &P::shell, FormCheck::regex(kShellPattern), {}},
        {"sitebuilder", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), sitebuilder},
        {"ssi", TYPE_BOOL, c("HC_SSI", "HP_SSI"), n, bad, &_ssi, &P::ssi, FormCheck::none(), {}},
        {"tls", TYPE_BOOL, nullptr, n, bad, &_tls, &P::tls, FormCheck::none(), {}},
        {"tlsManagement", TYPE_BOOL, nullptr, 0, bad, &_tlsManagement, &P::tlsManagement, FormCheck::none(), {}},
        {"subdomains", TYPE_INT, c("HC_SUBDOMAINS", "HP_SUBDOMAINS"), n, bad, &_subdomains, &P::subdomains, limit, {}},
        {"users", TYPE_INT, c("HC_MAXUSERS", "HP_MAXUSERS"), n, bad, &_users, &P::users, limit, {}},
        {"webspace", TYPE_INT, c("HC_WEBSPACE", "HP_WEBSPACE"), n, bad, &_webspace, &P::webspace, limit, {}},
    };
}

template <class T>
void AccountProperties<T>::load(DB::Row* row, const std::string& prefix, std::vector<std::string>* overwritten)
{
    auto col = [&prefix](const char* name) { return prefix + name; };
    auto add = [overwritten](std::initializer_list<const char*> names) {
        if (overwritten)
            for (const char* n : names)
                overwritten->emplace_back(n);
    };
    if (!row->isNull(col("PHP").c_str())) {
        _php = props::phpName(row->int64(col("PHP").c_str()));
        add({"php"});
    }
    if (!row->isNull(col("SSL").c_str())) {
        int64_t code = row->int64(col("SSL").c_str());
        _tls = code != 0;
        _tlsManagement = code == 2;
        add({"tls", "tlsManagement"});
    }
    if (!row->isNull(col("SHELLACCESS").c_str())) {
        _shell = props::shellName(row->int64(col("SHELLACCESS").c_str()));
        add({"shell"});
    }
    if (!row->isNull(col("LR_CONDTYPE").c_str())) {
        int64_t type = row->int64(col("LR_CONDTYPE").c_str());
        int64_t value = row->int64(col("LR_CONDVALUE").c_str());
        if (type != 0) {
            _rotateSize = static_cast<uint64_t>(value);
            _rotateMode = "size";
        } else {
            _rotateInterval = props::intervalName(value);
            _rotateMode = "time";
        }
        add({"logrotate_rotate", "logrotate_rotateInterval", "logrotate_rotateSize"});
    }
    if (!row->isNull(col("LR_DELTYPE").c_str())) {
        int64_t type = row->int64(col("LR_DELTYPE").c_str());
        uint64_t value = row->uint64(col("LR_DELVALUE").c_str());
        if (type != 0) {
            _keepDays = value;
            _keepMode = "days";
        } else {
            _keepCount = value;
            _keepMode = "count";
        }
        add({"logrotate_keep", "logrotate_keepCount", "logrotate_keepDays"});
    }
    if (!row->isNull(col("SITEBUILDER_CFGID").c_str())) {
        std::string name = col("EXTCFG_NAME");
        if (!row->isNull(name.c_str()))
            if (const char* v = row->string(name.c_str()))
                _sbSoftware = v;
        add({"sitebuilder_software"});
    }
}

template <class T>
void AccountProperties<T>::fromTemplate(const AccountProperties<Template>& p, const std::vector<std::string>* excluded)
{
    auto own = [this, excluded](const char* name) {
        return (this->isModified(name) && !this->isNull(name)) ||
               std::find(excluded->begin(), excluded->end(), name) != excluded->end();
    };
    // A mode has no key of its own: it is the contract's own when one of
    // the values that switch it is.
    auto take = [&own, excluded](const std::string& name) {
        if (!excluded)
            return true;
        if (name == "logrotate_keep")
            return !own("logrotate_keep") && !own("logrotate_keepCount") && !own("logrotate_keepDays");
        if (name == "logrotate_rotate")
            return !own("logrotate_rotate") && !own("logrotate_rotateInterval") && !own("logrotate_rotateSize");
        return !own(name.c_str());
    };
#define QV_TAKE(joined, field)                                                                                         \
    if (take(joined))                                                                                                  \
        field = p.field;
    QV_TAKE("api", _api)
    QV_TAKE("apps", _apps)
    QV_TAKE("backup_count", _backupCount)
    QV_TAKE("backup_wait", _backupWait)
    QV_TAKE("cgi", _cgi)
    QV_TAKE("cronjobs", _cronjobs)
    QV_TAKE("customers", _customers)
    QV_TAKE("databases", _databases)
    QV_TAKE("dbExtAccess", _dbExtAccess)
    QV_TAKE("dns", _dns)
    QV_TAKE("dynDns", _dynDns)
    QV_TAKE("extDomains", _extDomains)
    QV_TAKE("ftpAccounts", _ftpAccounts)
    QV_TAKE("lac_enabled", _lacEnabled)
    QV_TAKE("lac_cpuMax", _lacCpuMax)
    QV_TAKE("lac_cpuWeight", _lacCpuWeight)
    QV_TAKE("lac_memMax", _lacMemMax)
    QV_TAKE("lac_tasksMax", _lacTasksMax)
    QV_TAKE("limitPerHour", _limitPerHour)
    QV_TAKE("logrotate_compress", _lrCompress)
    QV_TAKE("logrotate_filterIPv4", _lrFilterV4)
    QV_TAKE("logrotate_filterIPv6", _lrFilterV6)
    QV_TAKE("logrotate_keep", _keepMode)
    QV_TAKE("logrotate_keepCount", _keepCount)
    QV_TAKE("logrotate_keepDays", _keepDays)
    QV_TAKE("logrotate_rotate", _rotateMode)
    QV_TAKE("logrotate_rotateInterval", _rotateInterval)
    QV_TAKE("logrotate_rotateSize", _rotateSize)
    QV_TAKE("mailaddrs", _mailaddrs)
    QV_TAKE("mailboxes", _mailboxes)
    QV_TAKE("mailquota", _mailquota)
    QV_TAKE("minisites", _minisites)
    QV_TAKE("php", _php)
    QV_TAKE("phpRestricted", _phpRestricted)
    QV_TAKE("resaleable", _resaleable)
    QV_TAKE("shell", _shell)
    QV_TAKE("sitebuilder_sites", _sbSites)
    QV_TAKE("sitebuilder_software", _sbSoftware)
    QV_TAKE("ssi", _ssi)
    QV_TAKE("subdomains", _subdomains)
    QV_TAKE("tls", _tls)
    QV_TAKE("tlsManagement", _tlsManagement)
    QV_TAKE("users", _users)
    QV_TAKE("webspace", _webspace)
#undef QV_TAKE
}

template <class T>
AccountProperties<T>::operator nlohmann::json() const
{
    nlohmann::json j = this->toJson(*this->rules, {});
    auto drop = [&j](std::initializer_list<const char*> keys) {
        for (const char* k : keys)
            j.erase(k);
    };
    if (_customers == 0)
        drop({"customers", "resaleable"});
    if (_webspace != 0) {
        if (!_lacEnabled && j.contains("lac"))
            for (const char* k : {"cpuMax", "cpuWeight", "memMax", "tasksMax"})
                j["lac"].erase(k);
        if (!_cgi)
            drop({"cgi"});
        if (!_ssi)
            drop({"ssi"});
        if (!_tls)
            drop({"tls", "tlsManagement"});
        else if (!_tlsManagement)
            drop({"tlsManagement"});
        if (_cronjobs == 0)
            drop({"cronjobs"});
        if (!_minisites)
            drop({"minisites"});
    } else {
        drop({"webspace", "lac", "ftpAccounts", "cgi", "minisites", "ssi", "tls", "tlsManagement", "cronjobs", "shell",
              "sitebuilder"});
    }
    if (_databases == 0)
        drop({"databases"});
    if (_subdomains == 0)
        drop({"subdomains", "dns", "dynDns"});
    else if (!_dns)
        drop({"dns", "dynDns"});
    else if (_dynDns == 0)
        drop({"dynDns"});
    if (_mailaddrs == 0)
        drop({"mailaddrs", "mailboxes", "mailquota"});
    else if (_mailboxes == 0)
        drop({"mailboxes", "mailquota"});
    if (j.contains("logrotate")) {
        auto& lr = j["logrotate"];
        lr.erase(_rotateMode != "time" ? "rotateInterval" : "rotateSize");
        lr.erase(_keepMode != "count" ? "keepCount" : "keepDays");
    }
    return j;
}

namespace {

// What a reseller side lost since it was loaded.
struct Lost {
    bool api, apps, cronjobs, databases, mailaddrs, shell, sites, tlsManagement;
    std::string shellTo;
};

std::vector<uint64_t> derivedContracts(DB::Connection& db, uint64_t resellerId)
{
    // Contracts marked deleted are on their way out: their rows go once
    // their server confirms, and nothing is given to them any more.
    auto s = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_RCID=:1 AND HC_DELETED=0 ORDER BY HC_ID");
    s->bindUInt64(&resellerId);
    s->execute();
    std::vector<uint64_t> ids;
    while (DB::Row* row = s->fetchRow())
        ids.push_back(row->uint64("HC_ID"));
    return ids;
}

} // namespace

template <class T>
void AccountProperties<T>::updateDerivedAccounts(DB::Connection& db, const UserInfo& user, unsigned long resellerId,
                                                 unsigned long sparedPlanId, bool keep)
{
    auto dropped = [](int64_t loaded, int64_t now) { return loaded != 0 && now == 0; };
    const Lost lost{_loadedApi && !_api,
                    dropped(_loadedApps, _apps),
                    dropped(_loadedCronjobs, _cronjobs),
                    dropped(_loadedDatabases, _databases),
                    dropped(_loadedMailaddrs, _mailaddrs),
                    props::shellRank(_shell) < props::shellRank(_loadedShell),
                    dropped(_loadedSbSites, _sbSites),
                    _loadedTlsManagement && !_tlsManagement,
                    _shell};
    uint64_t reseller = resellerId, spared = sparedPlanId;

    // Every statement is read to its end before the first save: a save
    // runs statements of its own on the same connection.
    struct PlanRow {
        uint64_t id;
        std::string name;
    };
    std::vector<PlanRow> plans;
    {
        auto s = db.prepare("SELECT DISTINCT HP_ID, HP_NAME FROM HOSTINGCONTRACTS, HOSTINGPLANS "
                            "WHERE HC_RCID=:1 AND HC_PLANID=HP_ID AND HP_ID <> :2");
        s->bindUInt64(&reseller);
        s->bindUInt64(&spared);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            const char* name = row->string("HP_NAME");
            plans.push_back({row->uint64("HP_ID"), name ? name : ""});
        }
    }
    for (const auto& p : plans) {
        // A plan that contracts below another reseller also use cannot
        // lose what only this reseller lost. A reseller contract without a
        // plan is another reseller too.
        {
            uint64_t planId = p.id;
            auto s = db.prepare(
                "SELECT HC1.HC_ID, HC1.HC_NAME, HC2.HC_NAME AS RHC_NAME FROM HOSTINGCONTRACTS HC1, HOSTINGCONTRACTS "
                "HC2 WHERE HC1.HC_PLANID=:1 AND HC1.HC_RCID <> :2 AND HC1.HC_RCID=HC2.HC_ID AND (HC2.HC_PLANID IS NULL "
                "OR "
                "HC2.HC_PLANID <> :3)");
            s->bindUInt64(&planId);
            s->bindUInt64(&reseller);
            s->bindUInt64(&spared);
            s->execute();
            bool first = true;
            while (DB::Row* row = s->fetchRow()) {
                if (first)
                    Log::logf(Log::INFO, 0, nullptr, 0, "Unresolvable permission problem:");
                first = false;
                const char* account = row->string("HC_NAME");
                const char* other = row->string("RHC_NAME");
                Log::logf(Log::INFO, 0, nullptr, 0,
                          "- account '%.64s' is based on template '%.64s' (ID %lu) but deployed with another reseller "
                          "account (%.64s)",
                          account ? account : "", p.name.c_str(), static_cast<unsigned long>(p.id), other ? other : "");
            }
            if (!first)
                throw basic_Object::InputException("Unresolvable permission problem.");
        }
        Template plan(db, user, static_cast<unsigned long>(p.id), false);
        std::string tags;
        if (lost.api && plan._api) {
            plan.setModified("api");
            plan._api = false;
            tags += " -API";
        }
        auto limit = [&](bool lostIt, int64_t value, bool (Template::*setter)(int64_t), const char* tag) {
            if (lostIt && value != 0) {
                (plan.*setter)(0);
                tags += tag;
            }
        };
        limit(lost.apps, plan._apps, &Template::apps, " -APPS");
        limit(lost.cronjobs, plan._cronjobs, &Template::cronjobs, " -CRON");
        limit(lost.databases, plan._databases, &Template::databases, " -DB");
        limit(lost.mailaddrs, plan._mailaddrs, &Template::mailaddrs, " -MAIL");
        // Only a plan above the new shell comes down to it: one below keeps
        // its own, as it would never gain access by what the reseller lost.
        if (lost.shell && props::shellRank(plan._shell) > props::shellRank(lost.shellTo)) {
            plan.shell(lost.shellTo);
            tags += " SHELL";
        }
        limit(lost.sites, plan._sbSites, &Template::sitebuilder_sites, " -BUILDER");
        if (lost.tlsManagement && plan._tlsManagement) {
            plan.setModified("tlsManagement");
            plan._tlsManagement = false;
            tags += " -TLS";
        }
        Log::log(Log::INFO, 0, nullptr, 0,
                 "Updating template '" + plan.getName() + "' (ID " + std::to_string(plan.getId()) + "):" + tags);
        if (!keep && (plan.checkExceeding || plan.markAllModified)) {
            plan.checkExceeding = false;
            plan.setModified("checkExceeding");
        }
        plan.save(db, user);
    }

    for (uint64_t id : derivedContracts(db, reseller)) {
        Account contract(db, static_cast<unsigned long>(id), this->language, false);
        std::string tags;
        // The contract follows its plan again, which lost the same above.
        // Without a plan nothing stands behind the NULL column but the
        // initial value, and the checks of this save must see that too.
        const bool planless = contract.getTemplateId() == 0;
        auto take = [&](bool condition, const char* key, const char* tag, auto& member, auto none) {
            if (!condition)
                return;
            contract.reset(key);
            if (planless)
                member = none;
            tags += tag;
        };
        take(lost.api && contract._api, "api", " -API", contract._api, false);
        take(lost.apps && contract._apps != 0, "apps", " -APPS", contract._apps, int64_t{0});
        take(lost.cronjobs && contract._cronjobs != 0, "cronjobs", " -CRON", contract._cronjobs, int64_t{0});
        take(lost.databases && contract._databases != 0, "databases", " -DB", contract._databases, int64_t{0});
        take(lost.mailaddrs && contract._mailaddrs != 0, "mailaddrs", " -MAIL", contract._mailaddrs, int64_t{0});
        // Every shell above the new one goes, not only the one equal to the
        // old: a shell in between would outrank its reseller.
        take(lost.shell && props::shellRank(contract._shell) > props::shellRank(lost.shellTo), "shell", " -SHELL",
             contract._shell, std::string("no"));
        take(lost.sites && contract._sbSites != 0, "sitebuilder_sites", " -BUILDER", contract._sbSites, int64_t{0});
        // Both share one column: a contract that follows its plan's TLS
        // keeps following it.
        if (lost.tlsManagement && contract._tlsManagement && !contract.isOverwritten("tls"))
            contract.reset("tls");
        take(lost.tlsManagement && contract._tlsManagement, "tlsManagement", " -TLS", contract._tlsManagement, false);
        Log::log(Log::INFO, 0, nullptr, 0,
                 "Updating account '" + contract.getName() + "' (ID " + std::to_string(contract.getId()) + "):" + tags);
        // The contract belongs to the reseller's customer, not to the one
        // acting: what is carried down is not that customer's own change.
        contract._moving = true;
        contract.save(db, user);
    }
}

template class AccountProperties<Template>;
template class AccountProperties<Account>;

} // namespace Objects
