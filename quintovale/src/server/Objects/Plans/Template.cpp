#include "server/Objects/Plans/Template.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/NotInBuild.h"
#include "server/Session/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {
const char* const kTemplateNamePattern = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kTemplateSelect =
    "SELECT HOSTINGPLANS.*, EC_NAME AS HP_EXTCFG_NAME FROM HOSTINGPLANS LEFT JOIN EXTENSIONCONFIGS ON "
    "(HP_SITEBUILDER_CFGID=EC_ID) WHERE ";
using Stmt = std::unique_ptr<DB::Statement>;

std::vector<uint64_t> ids(DB::Connection& db, const char* sql, uint64_t id)
{
    Stmt s(db.prepare(sql));
    s->bindUInt64(&id);
    s->execute();
    std::vector<uint64_t> out;
    while (DB::Row* row = s->fetchRow())
        out.push_back(row->uint64("HC_ID"));
    return out;
}

} // namespace

void Template::declare()
{
    _rules = propertyRules(Owner::Plan);
    _rules.push_back({"name", TYPE_STRING, "HP_NAME", FLAG_REQUIRED, "Invalid input", &_name, &Template::name,
                      FormCheck::regex(kTemplateNamePattern), {}});
}

Template::~Template() = default;

Template::Template(DB::Connection& conn, DB::Row* row, std::string language) : AccountProperties(_rules, language)
{
    declare();
    load(conn, row);
}

Template::Template(DB::Connection& conn, const UserInfo& user, unsigned long id, bool restrict)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    loadWhere(conn, restrict ? "HP_ID=:1 AND HP_CUSTOMERID=:2" : "HP_ID=:1", user, nullptr, id, restrict);
}

Template::Template(DB::Connection& conn, const UserInfo& user, const std::string& name)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    loadWhere(conn, "HP_NAME=:1 AND HP_CUSTOMERID=:2", user, &name, 0, true);
}

void Template::loadWhere(DB::Connection& conn, const char* condition, const UserInfo& user, const std::string* name,
                         uint64_t id, bool restrict)
{
    std::string sql = std::string(kTemplateSelect) + condition;
    std::unique_ptr<DB::Statement> s(conn.prepare(sql.c_str()));
    uint64_t customer = user.getCustomerId();
    if (name)
        s->bindString(name->c_str());
    else
        s->bindUInt64(&id);
    if (restrict)
        s->bindUInt64(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row) {
        if (name)
            throw basic_Object::NotFoundException(language, "Template", *name);
        throw basic_Object::NotFoundException(language, "Template", id);
    }
    load(conn, row);
}

void Template::load(DB::Connection&, DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("HP_ID");
    _permissionGroupId = row->uint64("HP_PERMISSIONGROUPID");
    AccountProperties::load(row, "HP_", nullptr);
    keepLoadedCopies();
}

void Template::checkFeatures()
{
    // Whether the acting user may put a feature into a plan is the feature
    // set's answer, and that set is not part of this build: a change that
    // gives the plan something it did not have cannot be checked, so it is
    // refused rather than stored unchecked. Lowering what it had needs no
    // feature it lacks.
    auto grant = [](int64_t loaded, int64_t now) { return loaded == 0 && now != 0; };
    const struct {
        const char* name;
        bool grants;
    } changes[] = {
        {"api", !_loadedApi && _api},
        {"apps", grant(_loadedApps, _apps)},
        {"backup_count", grant(_loadedBackupCount, _backupCount)},
        {"cgi", _cgi},
        {"cronjobs", grant(_loadedCronjobs, _cronjobs)},
        {"customers", grant(_loadedCustomers, _customers)},
        {"databases", grant(_loadedDatabases, _databases)},
        {"dns", _dns},
        {"dynDns", grant(_loadedDynDns, _dynDns)},
        {"extDomains", grant(_loadedExtDomains, _extDomains)},
        {"mailaddrs", grant(_loadedMailaddrs, _mailaddrs)},
        {"mailboxes", grant(_loadedMailboxes, _mailboxes)},
        {"minisites", _minisites},
        {"php", _php != "no"},
        {"phpRestricted", _phpRestricted},
        {"resaleable", _resaleable},
        {"shell", props::shellRank(_shell) > props::shellRank(_loadedShell)},
        {"sitebuilder_sites", grant(_loadedSbSites, _sbSites)},
        {"ssi", _ssi},
        {"tls", !_loadedTls && _tls},
        {"tlsManagement", !_loadedTlsManagement && _tlsManagement},
        {"subdomains", grant(_loadedSubdomains, _subdomains)},
        {"webspace", grant(_loadedWebspace, _webspace)},
    };
    for (const auto& c : changes)
        if (c.grants && isModified(c.name))
            notInBuild(std::string("Checking the feature '") + c.name + "' of a hosting plan");
}

void Template::writeCodedColumns(SqlFactory& f) const
{
    if (isModified("php"))
        f.add("HP_PHP", props::phpCode(_php));
    if (isModified("shell"))
        f.add("HP_SHELLACCESS", props::shellCode(_shell));
    if (isModified("tls") || isModified("tlsManagement"))
        f.add("HP_SSL", _tls ? (_tlsManagement ? 2 : 1) : 0);
    if (isModified("logrotate_rotateInterval") || isModified("logrotate_rotateSize")) {
        const bool size = _rotateMode == "size";
        f.add("HP_LR_CONDTYPE", size ? 1 : 0);
        f.add("HP_LR_CONDVALUE", size ? static_cast<unsigned long>(_rotateSize)
                                      : static_cast<unsigned long>(props::intervalCode(_rotateInterval)));
    }
    if (isModified("logrotate_keepCount") || isModified("logrotate_keepDays")) {
        const bool days = _keepMode == "days";
        f.add("HP_LR_DELTYPE", days ? 1 : 0);
        f.add("HP_LR_DELVALUE", static_cast<unsigned long>(days ? _keepDays : _keepCount));
    }
    if (_customers == 0)
        f.add("HP_MAXCUSTOMERS", static_cast<const char*>(nullptr));
}

void Template::save(DB::Connection& db, const UserInfo& user)
{
    // Plans are made through their own forms, which are not part of this
    // build; a stored plan can be changed.
    if (_id == 0)
        notInBuild("Creating hosting plans");
    const std::vector<const char*> none;
    uint64_t customer = user.getCustomerId();
    if (isModified("name")) {
        Stmt s(db.prepare("SELECT HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_NAME=:2 AND HP_ID <> :3"));
        s->bindUInt64(&customer);
        s->bindString(_name.c_str());
        s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow()) {
            setError("name", none, I18n::gettext(language, "Name already in use"));
            throwOnError();
        }
    }
    checkFeatures();
    for (const char* key : {"enabled", "cpuMax", "cpuWeight", "memMax", "tasksMax"})
        if (isModified(std::string("lac_") + key))
            setError(key, std::vector<const char*>{"lac", key}, "LAC not yet available with templates");
    if ((_loadedCustomers == 0) != (_customers == 0))
        setError("customers", none, I18n::gettext(language, "Invalid value"));
    SqlFactory f;
    if (isModified("sitebuilder_software") && _sbSites != 0) {
        Stmt s(db.prepare("SELECT EC_ID FROM EXTENSIONCONFIGS, EXTENSIONS WHERE EC_NAME=:1 AND EC_EXTENSIONID=E_ID AND "
                          "E_FOUND=1 AND E_HIDDEN=0 AND E_TYPE='sitebuilder'"));
        s->bindString(_sbSoftware.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow())
            f.add("HP_SITEBUILDER_CFGID", static_cast<unsigned long>(row->uint64("EC_ID")));
        else
            setError("software", std::vector<const char*>{"sitebuilder", "software"},
                     I18n::gettext(language, "Invalid or unknown software selected"));
    }
    throwOnError();
    if (customer != 1 && !fitsResellerAccounts(db, user))
        throw basic_Object::InputException("No reseller account available which would support this template.");
    if (checkExceeding) {
        nlohmann::json exceeded = exceedingAccounts(db);
        if (!exceeded.empty()) {
            errors["exceeded"] = exceeded;
            throwOnError();
        }
    }
    if (_customers == 0)
        _resaleable = false;

    updateEntry(f, ENTRY_UPDATE);
    writeCodedColumns(f);
    if (f.size() != 0) {
        std::string where = "HP_ID=:" + std::to_string(f.size() + 1);
        Stmt up(f.getUpdateStmt(db, "HOSTINGPLANS", where.c_str(), 0));
        up->bindUInt64(&_id);
        up->execute();
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "Template '%.64s' modified (id=%lu).", _name.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(db, user, DbLog::MOD_HOSTING, DbLog::LEVEL_INFO, DbLog::EV_PLAN_EDITED,
               "Hosting template edited", _name);
    if (_customers != 0)
        for (uint64_t contract : ids(db, "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1", _id))
            updateDerivedAccounts(db, user, static_cast<unsigned long>(contract), static_cast<unsigned long>(_id),
                                  checkExceeding);
    if (isModified("limitPerHour"))
        for (uint64_t contract :
             ids(db, "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0", _id))
            Mailbox::accountPolicyLimitUpdated(db, contract);
    keepLoadedCopies();
    modified.clear();
    nullFields.clear();
}

bool Template::fitsResellerAccounts(DB::Connection& db, const UserInfo& user) const
{
    // The caller's reseller contracts together: -1 where one of them is
    // unlimited, else the sum.
    static const struct {
        const char* column;
        const char* alias;
    } limits[] = {{"APPS", "APPS"},         {"MAXCUSTOMERS", "MAXCUSTOMERS"}, {"CRONJOBS", "CRONJOBS"},
                  {"DATABASES", "DBS"},     {"DYNDNS", "DYNDNS"},             {"EXTDOMAINS", "EXTDOMAINS"},
                  {"FTPACCOUNTS", "FTPACCOUNTS"}, {"MAILADDRS", "MAILADDRS"}, {"MAILBOXES", "MAILBOXES"},
                  {"BACKUP_MANUAL", "BACKUP_MANUAL"}, {"SUBDOMAINS", "SUBDOMAINS"}, {"MAXUSERS", "MAXUSERS"},
                  {"SITEBUILDER_LIMIT", "SITEBUILDER_LIMIT"}, {"WEBSPACE", "WEBSPACE"}};
    const int64_t mine[] = {_apps,        _customers, _cronjobs,    _databases, _dynDns, _extDomains, _ftpAccounts,
                            _mailaddrs,   _mailboxes, _backupCount, _subdomains, _users, _sbSites,    _webspace};
    std::string sql = "SELECT COUNT(*) AS N";
    for (const auto& l : limits) {
        std::string c = std::string("COALESCE(HC_") + l.column + ", HP_" + l.column + ")";
        sql += std::string(", IF(MIN(") + c + ") = -1, -1, SUM(" + c + ")) AS " + l.alias;
    }
    sql += std::string(" FROM ") + SqlParts::contractPermissionSet() +
           ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE PERM.CP_OBJECTID=HC_ID AND "
           "(HC_MAXCUSTOMERS IS NOT NULL OR HP_MAXCUSTOMERS IS NOT NULL)";
    Stmt s(db.prepare(sql.c_str()));
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_CONTRACT.module(),
             type = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_CONTRACT.permission(),
             userId = user.getUserId();
    s->bindUInt32(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&type);
    s->bindUInt32(&permission);
    s->bindUInt32(&userId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->uint64("N") == 0)
        return false;
    for (size_t i = 0; i < std::size(limits); ++i) {
        const int64_t total = row->isNull(limits[i].alias) ? 0 : row->int64(limits[i].alias);
        if (total != -1 && (mine[i] < 0 || mine[i] > total))
            return false;
    }
    return true;
}

nlohmann::json Template::exceedingAccounts(DB::Connection& db) const
{
    nlohmann::json out = nlohmann::json::array();
    struct Limit {
        const char* column;
        const char* name;
        int64_t value;
    };
    auto aggregate = [](const std::string& c) { return "IF(MIN(" + c + ") = -1, -1, SUM(" + c + "))"; };
    if (_customers != 0) {
        // The contracts on this reseller plan that take a limit from it,
        // against what their own derived contracts hold together.
        const Limit limits[] = {{"MAXCUSTOMERS", "customers", _customers}, {"MAXUSERS", "users", _users},
                                {"WEBSPACE", "webspace", _webspace},       {"FTPACCOUNTS", "ftpAccounts", _ftpAccounts},
                                {"CRONJOBS", "cronjobs", _cronjobs},       {"DATABASES", "databases", _databases},
                                {"MAILBOXES", "mailboxes", _mailboxes},    {"MAILADDRS", "mailaddrs", _mailaddrs},
                                {"SITEBUILDER_LIMIT", "sitebuilder", _sbSites}};
        std::string sql = "SELECT HC1.HC_NAME AS NAME";
        for (const auto& l : limits) {
            std::string c = std::string("COALESCE(HC2.HC_") + l.column + ", HP2.HP_" + l.column + ")";
            sql += std::string(", MAX(HC1.HC_") + l.column + ") AS OWN_" + l.column + ", MIN(" + c + ") AS MIN_" +
                   l.column + ", SUM(" + c + ") AS SUM_" + l.column;
        }
        sql += " FROM HOSTINGCONTRACTS HC1, HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON "
               "(HC2.HC_PLANID=HP2.HP_ID) WHERE HC1.HC_PLANID=:1 AND HC2.HC_RCID=HC1.HC_ID GROUP BY HC1.HC_ID, "
               "HC1.HC_NAME ORDER BY HC1.HC_NAME";
        Stmt s(db.prepare(sql.c_str()));
        s->bindUInt64(&_id);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            nlohmann::json names = nlohmann::json::array();
            for (const auto& l : limits) {
                const std::string c = l.column;
                if (l.value < 0 || !row->isNull(("OWN_" + c).c_str()) || row->isNull(("MIN_" + c).c_str()))
                    continue;
                if (row->int64(("MIN_" + c).c_str()) == -1 || row->int64(("SUM_" + c).c_str()) > l.value)
                    names.push_back(l.name);
            }
            if (!names.empty())
                out.push_back({{"account", row->string("NAME")}, {"properties", names}});
        }
    } else {
        // The contracts on this plan that take a limit from it, against
        // what they use. The web space's own system user is no FTP
        // account. Cron jobs are not kept by this build, so none are in
        // use.
        const std::string sql =
            "SELECT HC_NAME, HC_MAXUSERS, HC_WEBSPACE, HC_FTPACCOUNTS, HC_APPS, HC_CRONJOBS, HC_DATABASES, "
            "HC_MAILBOXES, HC_MAILADDRS, HC_SITEBUILDER_LIMIT, "
            "(SELECT COUNT(DISTINCT UP_USERID) FROM USERPERMISSIONS WHERE UP_OBJECTTYPE=1 AND UP_OBJECTID=HC_ID) AS "
            "N_USERS, (SELECT MAX(RRA_VALUE1) FROM RRA_WEBSPACE WHERE RRA_CONTRACTID=HC_ID AND RRA_LEVEL=0) AS "
            "N_WEBSPACE, (SELECT COUNT(*) FROM ACCOUNTS WHERE AC_CONTRACTID=HC_ID AND AC_TYPE<>0) AS N_FTP, (SELECT COUNT(*) FROM "
            "APPS WHERE APP_CONTRACTID=HC_ID) AS N_APPS, (SELECT COUNT(*) FROM DBS WHERE DB_CONTRACTID=HC_ID) AS "
            "N_DBS, (SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1) AS N_MAILBOXES, "
            "(SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID) AS N_MAILADDRS, (SELECT COUNT(*) FROM "
            "SBSITES WHERE SBS_CONTRACTID=HC_ID) AS N_SITES FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 ORDER BY HC_NAME";
        Stmt s(db.prepare(sql.c_str()));
        s->bindUInt64(&_id);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            auto count = [row](const char* c) {
                return row->isNull(c) ? int64_t{0} : static_cast<int64_t>(row->uint64(c));
            };
            // The measured web space is in KiB, the limit in MiB.
            const int64_t webspaceUsed = count("N_WEBSPACE") >> 10;
            const struct {
                const char* own;
                const char* name;
                int64_t value, used;
            } limits[] = {{"HC_MAXUSERS", "users", _users, count("N_USERS")},
                          {"HC_WEBSPACE", "webspace", _webspace, webspaceUsed},
                          {"HC_FTPACCOUNTS", "ftpAccounts", _ftpAccounts, count("N_FTP")},
                          {"HC_APPS", "apps", _apps, count("N_APPS")},
                          {"HC_CRONJOBS", "cronjobs", _cronjobs, 0},
                          {"HC_DATABASES", "databases", _databases, count("N_DBS")},
                          {"HC_MAILBOXES", "mailboxes", _mailboxes, count("N_MAILBOXES")},
                          {"HC_MAILADDRS", "mailaddrs", _mailaddrs, count("N_MAILADDRS")},
                          {"HC_SITEBUILDER_LIMIT", "sitebuilder", _sbSites, count("N_SITES")}};
            nlohmann::json names = nlohmann::json::array();
            for (const auto& l : limits) {
                if (l.value < 0 || !row->isNull(l.own) || l.used <= l.value)
                    continue;
                // Web space already short of its use before this change is
                // not this change's doing.
                if (std::string(l.name) == "webspace" && (_loadedWebspace == -1 || _loadedWebspace < webspaceUsed))
                    continue;
                names.push_back(l.name);
            }
            if (!names.empty())
                out.push_back({{"account", row->string("HC_NAME")}, {"properties", names}});
        }
    }

    // The reseller contracts above contracts of this plan: their own
    // limits against what the plan's contracts below each would hold.
    const Limit limits[] = {{"APPS", "apps", _apps},
                            {"MAXCUSTOMERS", "customers", _customers},
                            {"CRONJOBS", "cronjobs", _cronjobs},
                            {"DATABASES", "databases", _databases},
                            {"DYNDNS", "dynDns", _dynDns},
                            {"EXTDOMAINS", "extDomains", _extDomains},
                            {"FTPACCOUNTS", "ftpAccounts", _ftpAccounts},
                            {"MAILADDRS", "mailaddrs", _mailaddrs},
                            {"MAILBOXES", "mailboxes", _mailboxes},
                            {"BACKUP_MANUAL", "backup_count", _backupCount},
                            {"SUBDOMAINS", "subdomains", _subdomains},
                            {"MAXUSERS", "users", _users},
                            {"SITEBUILDER_LIMIT", "sitebuilder", _sbSites},
                            {"WEBSPACE", "webspace", _webspace}};
    std::string sql = "SELECT MAX(RHC.HC_NAME) AS NAME";
    int n = 2;
    for (const auto& l : limits) {
        const std::string c = l.column;
        sql += ", MAX(COALESCE(RHC.HC_" + c + ", RHP.HP_" + c + ")) AS R_" + c + ", " +
               aggregate("COALESCE(HC.HC_" + c + ", :" + std::to_string(n++) + ")") + " AS S_" + c;
    }
    sql += " FROM HOSTINGCONTRACTS HC, HOSTINGCONTRACTS RHC LEFT JOIN HOSTINGPLANS RHP ON (RHC.HC_PLANID=RHP.HP_ID) "
           "WHERE HC.HC_PLANID=:1 AND HC.HC_RCID=RHC.HC_ID GROUP BY HC.HC_RCID ORDER BY HC.HC_RCID";
    Stmt s(db.prepare(sql.c_str()));
    s->bindUInt64(&_id);
    for (const auto& l : limits)
        s->bindInt64(&l.value);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& l : limits) {
            const std::string c = l.column;
            if (row->isNull(("R_" + c).c_str()) || row->isNull(("S_" + c).c_str()))
                continue;
            const int64_t r = row->int64(("R_" + c).c_str()), sum = row->int64(("S_" + c).c_str());
            if (r >= 0 && (sum == -1 || sum > r))
                names.push_back(l.name);
        }
        if (!names.empty())
            out.push_back({{"account", row->string("NAME")}, {"properties", names}});
    }
    return out;
}

void Template::remove(DB::Connection&, const UserInfo&, Template*)
{
    throw std::runtime_error("Removing hosting plans is not part of this build");
}

std::list<std::pair<unsigned long, std::string>> Template::getTemplateNameList(DB::Connection& conn,
                                                                              unsigned long customerId,
                                                                              bool reseller)
{
    std::unique_ptr<DB::Statement> s(conn.prepare(
        reseller ? "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NOT NULL "
                   "ORDER BY HP_NAME"
                 : "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NULL ORDER "
                   "BY HP_NAME"));
    uint64_t customer = customerId;
    s->bindUInt64(&customer);
    s->execute();
    std::list<std::pair<unsigned long, std::string>> out;
    while (DB::Row* row = s->fetchRow()) {
        const char* name = row->string("HP_NAME");
        out.emplace_back(static_cast<unsigned long>(row->uint64("HP_ID")), name ? name : "");
    }
    return out;
}

TemplateFeatures::TemplateFeatures(DB::Connection&, const UserInfo&)
{
    notInBuild("TemplateFeatures");
}

TemplateFeatures::operator nlohmann::json() const
{
    notInBuild("TemplateFeatures");
}

bool TemplateFeatures::hasResale() const
{
    notInBuild("TemplateFeatures");
}

} // namespace Objects
