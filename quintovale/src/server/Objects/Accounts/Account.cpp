#include "server/Objects/Accounts/Account.h"

#include "common/Crypt.h"
#include "common/Util.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Backup/BackupPlanSelection.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Dns/DnsLog.h"
#include "server/Objects/Dns/Domain.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Web/WsStatsSettings.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Plans/ResellerSettings.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Users/Permissions.h"
#include "server/Objects/Accounts/SearchGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Plans/Template.h"
#include "server/Process/QvDefaults.h"
#include "server/Session/UserInfo.h"
#include "server/Stats/Rrd.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/NestedSet.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/IpNetwork.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

const char* const kNamePattern = "(?is)^[a-z_][a-z0-9_-]{0,31}$";
const char* const kNameLeadingDigitsPattern = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";
const char* const kCommentPattern = "(*UTF8)(?s)^(?=.{0,100}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kServerNamePattern = "(?s)^(?=.{0,255}$)[[:print:]]*$";
const char* const kHostPattern = "^[\\w\\d\\.\\-\\_]{1,128}$";
const char* const kDomainPattern =
    "(*UTF8)(?s)(?=^.{0,250}$)(?=^(.{1,63}(\\..{1,63})*)?$)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?$";
const char* const kStatsSoftwarePattern = "^(AWStats|Webalizer)$";
const char* const kStatsUserPattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kStatsPasswordPattern = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kStatsLangPattern = "(?s)^(?=.{0,2}$)[[:print:]]*$";
const char* const kStatusPattern = "^(active|locked|suspended)$";
const char* const kDefaultLacNetwork = "100.64.0.0/10";
// A block taken by a concurrent save makes the claim fail on the unique
// index; the next blocks are tried, a bounded number of times.
const int kLacClaimAttempts = 64;

// Everything load() reads about one contract, counters included: one
// statement per contract, so that lists need no query per row beyond the
// backup plans. The conditions follow.
const char* const kSelect =
    "SELECT DISTINCT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, AC_ID, AC_LOGIN, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2, "
    "WS_HTDOCSPATH, WS_NAME, LAC.*, HCEXTCFG.EC_NAME AS HC_EXTCFG_NAME, HPEXTCFG.EC_NAME AS HP_EXTCFG_NAME, "
    "RES_DBPREFIX, RES_FTPPREFIX, PRI_D.D_NAME AS PRI_D_NAME, PRI_SD.SD_ID AS PRI_SD_ID, PRI_SD.SD_HOST AS "
    "PRI_SD_HOST, PRI_SD.SD_WEBCONFIG AS PRI_SD_WEBCONFIG, PRI_SD.SD_SSL_WEBCONFIG AS PRI_SD_SSL_WEBCONFIG, "
    "(SELECT RHC.HC_NAME FROM HOSTINGCONTRACTS RHC WHERE RHC.HC_ID=HOSTINGCONTRACTS.HC_RCID) AS RHC_NAME, "
    "(SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID OR MB_CONTRACTID IN (SELECT "
    "HC2.HC_ID FROM HOSTINGCONTRACTS HC2 WHERE HC2.HC_RCIDROOT=HOSTINGCONTRACTS.HC_RCIDROOT AND HC2.HC_RCIDLEFT > "
    "HOSTINGCONTRACTS.HC_RCIDLEFT AND HC2.HC_RCIDRIGHT < HOSTINGCONTRACTS.HC_RCIDRIGHT)) AS MAILADDRCOUNT, "
    "(SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_TYPE=1 AND (MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID OR MB_CONTRACTID "
    "IN (SELECT HC2.HC_ID FROM HOSTINGCONTRACTS HC2 WHERE HC2.HC_RCIDROOT=HOSTINGCONTRACTS.HC_RCIDROOT AND "
    "HC2.HC_RCIDLEFT > HOSTINGCONTRACTS.HC_RCIDLEFT AND HC2.HC_RCIDRIGHT < HOSTINGCONTRACTS.HC_RCIDRIGHT))) AS "
    "MAILBOXCOUNT, "
    "(SELECT SUM(MB_STATSIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND MB_TYPE=1) AS MAILQUOTA, "
    "(SELECT IF(MIN(COALESCE(HC2.HC_MAILADDRS, HP2.HP_MAILADDRS)) = -1, -1, SUM(COALESCE(HC2.HC_MAILADDRS, "
    "HP2.HP_MAILADDRS))) FROM HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON (HC2.HC_PLANID=HP2.HP_ID) WHERE "
    "HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID) AS MAILADDRS_ASSIGNED, "
    "(SELECT IF(MIN(COALESCE(HC2.HC_MAILBOXES, HP2.HP_MAILBOXES)) = -1, -1, SUM(COALESCE(HC2.HC_MAILBOXES, "
    "HP2.HP_MAILBOXES))) FROM HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON (HC2.HC_PLANID=HP2.HP_ID) WHERE "
    "HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID) AS MAILBOXES_ASSIGNED, "
    "(SELECT SUM(MB_QUOTASIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND MB_TYPE=1) AS "
    "MAILQUOTA_ASSIGNED, "
    "(SELECT COUNT(DISTINCT HC2.HC_CUSTOMERID) FROM HOSTINGCONTRACTS HC2 WHERE HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID) AS "
    "CUSTOMERCOUNT, "
    "(SELECT RHC2.HC_NAME FROM HOSTINGCONTRACTS RHC2 WHERE RHC2.HC_ID=HOSTINGCONTRACTS.HC_RCID AND "
    "HOSTINGCONTRACTS.HC_RCID<>HOSTINGCONTRACTS.HC_RCIDROOT) AS RESELLERACCOUNT, "
    "(SELECT COUNT(*) FROM DBS WHERE DB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND DB_INTERNAL=0) AS DBCOUNT, "
    "(SELECT IF(SDS.SD_HOST IS NULL OR SDS.SD_HOST='', DS.D_NAME, SDS.SD_HOST || '.' || DS.D_NAME) FROM SUBDOMAINS "
    "SDS, DOMAINS DS WHERE SDS.SD_ID=HOSTINGCONTRACTS.HC_STATSSUBDOMAINID AND SDS.SD_DOMAINID=DS.D_ID) AS STATDOMAIN, "
    "STAT_SD.SD_WEBCONFIG AS STAT_SD_WEBCONFIG, STAT_SD.SD_SSL_WEBCONFIG AS STAT_SD_SSL_WEBCONFIG, "
    "(SELECT COUNT(DD_SUBDOMAINID) FROM DYNAMICDNS, SUBDOMAINS SDD, DOMAINS DDD WHERE DD_SUBDOMAINID=SDD.SD_ID AND "
    "SDD.SD_DOMAINID=DDD.D_ID AND DDD.D_CONTRACTID=HOSTINGCONTRACTS.HC_ID) AS DYNDNSCOUNT, "
    "(SELECT COUNT(DISTINCT BP_ID) FROM HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANSBACKUP ON "
    "(HPB_HOSTINGPLANID=HC2.HC_PLANID) LEFT JOIN HOSTINGCONTRACTSBACKUP HCB1 ON (HCB1.HCB_CONTRACTID=HC2.HC_ID AND "
    "HCB1.HCB_BACKUPPLANID=HPB_BACKUPPLANID) LEFT JOIN HOSTINGCONTRACTSBACKUP HCB2 ON (HCB2.HCB_CONTRACTID=HC2.HC_ID "
    "AND HCB2.HCB_DISABLED=0), BACKUPPLANS WHERE HC2.HC_ID=HOSTINGCONTRACTS.HC_ID AND (BP_ID=HPB_BACKUPPLANID OR "
    "BP_ID=HCB1.HCB_BACKUPPLANID OR BP_ID=HCB2.HCB_BACKUPPLANID) AND (HCB1.HCB_DISABLED IS NULL OR "
    "HCB1.HCB_DISABLED=0)) AS BACKUPPLAN_COUNT ";
// The joins after HOSTINGCONTRACTS; the customer-number form brings its own
// CUSTOMERS and RESELLERS.
const char* const kCustomerJoins =
    " LEFT JOIN CUSTOMERS ON (CUST_ID=HC_CUSTOMERID) LEFT JOIN RESELLERS ON (RES_CUSTOMERID=CUST_OWNER)";
const char* const kPlanJoin = " LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID)";
const char* const kOtherJoins =
    " LEFT JOIN ACCOUNTS ON (HC_ID=AC_CONTRACTID AND AC_TYPE=0 AND AC_DELETED=0) LEFT JOIN LAC ON "
    "(HC_ID=LAC_CONTRACTID) LEFT JOIN SUBDOMAINS PRI_SD ON (HC_MAINDOMAIN=PRI_SD.SD_ID) LEFT JOIN DOMAINS PRI_D ON "
    "(PRI_SD.SD_DOMAINID=PRI_D.D_ID) LEFT JOIN SUBDOMAINS STAT_SD ON (HC_STATSSUBDOMAINID=STAT_SD.SD_ID) LEFT JOIN "
    "RRA_WEBSPACE ON (HC_ID=RRA_CONTRACTID AND RRA_LEVEL=0) LEFT JOIN WEBSERVERS ON (HC_SERVERID=WS_SERVERID AND "
    "WS_MANAGED=1 AND WS_FOUND=1) LEFT JOIN EXTENSIONCONFIGS HCEXTCFG ON (HC_SITEBUILDER_CFGID=HCEXTCFG.EC_ID) LEFT "
    "JOIN EXTENSIONCONFIGS HPEXTCFG ON (HP_SITEBUILDER_CFGID=HPEXTCFG.EC_ID)";
const std::string kJoins = std::string("HOSTINGCONTRACTS") + kPlanJoin + kCustomerJoins + kOtherJoins;

// The contract ids on which customer :1 holds module :2, permission :4 for
// object type :3 and user :5 holds it too (or is a main user).
const char* const kPermissionSet =
    "(SELECT DISTINCT C.OBJ AS CP_OBJECTID FROM (SELECT GC_OBJECTID AS OBJ FROM GROUPCUSTOMERS, GROUPPERMISSIONS "
    "WHERE GC_CUSTOMERID=:1 AND GP_GROUPID=GC_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND "
    "GC_OBJECTTYPE=:3 AND GC_OBJECTID NOT IN (SELECT CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND "
    "CP_MODULEID=:2 AND CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND CP_NEG<>0 AND CP_OBJECTID IS NOT NULL) UNION "
    "SELECT CP_OBJECTID AS OBJ FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND "
    "CP_PERMISSIONID=:4 AND CP_OBJECTTYPE=:3 AND CP_NEG=0) C WHERE :5 IN (SELECT UP_USERID FROM USERPERMISSIONS "
    "WHERE UP_USERID=:5 AND UP_MODULEID=0 AND UP_PERMISSIONID=0) OR :5 IN (SELECT GU_USERID FROM GROUPUSERS, "
    "GROUPPERMISSIONS WHERE GU_USERID=:5 AND GP_GROUPID=GU_GROUPID AND GP_MODULEID=0 AND GP_PERMISSIONID=0) OR "
    "C.OBJ IN (SELECT UP_OBJECTID FROM USERPERMISSIONS WHERE UP_USERID=:5 AND UP_MODULEID=:2 AND UP_PERMISSIONID=:4 "
    "AND UP_OBJECTTYPE=:3) OR C.OBJ IN (SELECT GU_OBJECTID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:5 AND "
    "GP_GROUPID=GU_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:3)) PERM";

} // namespace

const char* Account::permissionSet()
{
    return kPermissionSet;
}

namespace {

// False: no agent of that server is connected; the marks stay and the work
// goes out on the next pending-operation check.
bool sendToAgent(uint64_t serverId, const QvcpPacket& packet)
{
    return AgentOutbox::offer(serverId, packet);
}

// A LIKE pattern that matches text literally; the dialect makes the
// backslash the escape character on every driver.
std::string likeLiteral(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        if (ch == '\\' || ch == '_' || ch == '%')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

bool hasUpper(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

struct LimitSpec {
    const char* joined;
    const char* column; // without prefix
    const char* label;
    const char* unit;
};

const LimitSpec kLimits[] = {
    {"apps", "APPS", "Web applications", ""},
    {"backup_count", "BACKUP_MANUAL", "Manual backups", ""},
    {"cronjobs", "CRONJOBS", "Cron jobs", ""},
    {"customers", "MAXCUSTOMERS", "Customers", ""},
    {"databases", "DATABASES", "Databases", ""},
    {"dynDns", "DYNDNS", "Dynamic DNS", ""},
    {"extDomains", "EXTDOMAINS", "External domains", ""},
    {"ftpAccounts", "FTPACCOUNTS", "FTP accounts", ""},
    {"mailaddrs", "MAILADDRS", "E-Mail addresses", ""},
    {"mailboxes", "MAILBOXES", "Mailboxes", ""},
    {"mailquota", "MAILQUOTA", "Mail quota", ""},
    {"subdomains", "SUBDOMAINS", "Subdomains", ""},
    {"users", "MAXUSERS", "Users", ""},
    {"webspace", "WEBSPACE", "Webspace", " MiB"},
};

} // namespace

const std::vector<std::string> Account::_userEditWhitelist = {
    "phpSettings", "comment", "primaryDomain", "stats_software", "stats_subdomain", "stats_user", "stats_password",
    "stats_lang"};

void Account::declare()
{
    _rules = propertyRules(Owner::Contract);
    const char* bad = "Invalid input";
    _rules.push_back({"name", TYPE_STRING, "HC_NAME", FLAG_REQUIRED | FLAG_CREATE_ONLY, bad, &_name, &Account::name,
                      FormCheck::regex(kNamePattern), {}});
    _rules.push_back({"comment", TYPE_STRING, "HC_COMMENT", FLAG_NULLABLE, bad, &_comment, &Account::comment,
                      FormCheck::regex(kCommentPattern), {}});
    // HC_PLANID is written by save: 0 stands for NULL there.
    _rules.push_back({"templateId", TYPE_UINT, nullptr, FLAG_NULLABLE, bad, &_templateId, &Account::templateId,
                      FormCheck::urange(0, UINT32_MAX), {}});
    _rules.push_back({"templateName", TYPE_STRING, nullptr, FLAG_NULLABLE, bad, &_templateName, &Account::templateName,
                      FormCheck::regex(kServerNamePattern), {}});
    _rules.push_back({"resellerAccount", TYPE_STRING, nullptr, FLAG_CREATE_ONLY, bad, &_resellerAccount,
                      &Account::resellerAccount, FormCheck::regex(kServerNamePattern), {}});
    // Not fixed: a contract without web space names its server when it
    // gains one.
    _rules.push_back({"webserver", TYPE_STRING, nullptr, 0, bad, &_webserver, &Account::webserver,
                      FormCheck::regex(kServerNamePattern), {}});
    _rules.push_back({"overprovisioning", TYPE_BOOL, nullptr, FLAG_HIDDEN, bad, &_overprovisioning,
                      &Account::overprovisioning, FormCheck::none(), {}});
    _rules.push_back({"mailserver", TYPE_STRING, nullptr, 0, bad, &_mailserver, &Account::mailserver,
                      FormCheck::regex(kHostPattern), {}});
    _rules.push_back({"dbserver", TYPE_STRING, nullptr, 0, bad, &_dbserver, &Account::dbserver,
                      FormCheck::regex(kHostPattern), {}});
    _rules.push_back({"phpSettings", TYPE_OBJECT, nullptr, FLAG_ARRAY, bad, &_phpSettings,
                      &Account::phpSettings_setter, FormCheck::make(&Object<PhpSettingAccount>::sharedFromJson), {}});
    _rules.push_back({"primaryDomain", TYPE_STRING, nullptr, FLAG_NULLABLE, bad, &_primaryDomain,
                      &Account::primaryDomain, FormCheck::regex(kDomainPattern), {}});
    std::vector<FormRules> stats = {
        {"software", TYPE_STRING, nullptr, FLAG_NULLABLE, bad, &_statsSoftware, &Account::stats_software,
         FormCheck::regex(kStatsSoftwarePattern), {}},
        {"subdomain", TYPE_STRING, nullptr, 0, bad, &_statsSubdomain, &Account::stats_subdomain,
         FormCheck::regex(kDomainPattern), {}},
        {"user", TYPE_STRING, "HC_STATSUSER", 0, bad, &_statsUser, &Account::stats_user,
         FormCheck::regex(kStatsUserPattern), {}},
        {"password", TYPE_STRING, nullptr, 0, bad, &_statsPassword, &Account::stats_password,
         FormCheck::regex(kStatsPasswordPattern), {}},
        {"lang", TYPE_STRING, "HC_STATSLANG", 0, bad, &_statsLang, &Account::stats_lang,
         FormCheck::regex(kStatsLangPattern), {}},
    };
    _rules.push_back({"stats", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), std::move(stats)});
    std::vector<FormRules> status = {
        {"webspace", TYPE_STRING, nullptr, 0, bad, &_statusWebspace, &Account::status_webspace,
         FormCheck::regex(kStatusPattern), {}},
        {"ftp", TYPE_STRING, nullptr, 0, bad, &_statusFtp, &Account::status_ftp, FormCheck::regex(kStatusPattern), {}},
        {"email", TYPE_STRING, nullptr, 0, bad, &_statusEmail, &Account::status_email,
         FormCheck::regex(kStatusPattern), {}},
    };
    _rules.push_back({"status", TYPE_GROUP, nullptr, 0, bad, nullptr, {}, FormCheck::none(), std::move(status)});
    // The backup plans sit in the shared backup group between its count and
    // its wait; plans keep theirs in a table of their own.
    for (auto& rule : _rules)
        if (rule.type == TYPE_GROUP && std::string(rule.name) == "backup")
            rule.subRules.insert(rule.subRules.begin() + 1,
                                 {"plans", TYPE_OBJECT, nullptr, FLAG_ARRAY, bad, &_backupPlans,
                                  &Account::backup_plans_setter,
                                  FormCheck::make(&Object<BackupPlanSelection>::sharedFromJson), {}});
}

bool Account::phpSettings_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _phpSettings = v;
    setModified("phpSettings");
    return true;
}

bool Account::backup_plans_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _backupPlans = v;
    setModified("backup_plans");
    return true;
}

Account::Account(const std::string& language) : AccountProperties(_rules, language)
{
    declare();
}

Account::~Account() = default;

Account::Account(DB::Connection& db, const std::string& name, const std::string& language) : Account(language)
{
    loadOne(db, std::string("FROM ") + kJoins + " WHERE HC_NAME=:1 AND HC_DELETED=0",
            [&name](DB::Statement& s) { s.bindString(name.c_str()); }, language, name);
}

Account::Account(DB::Connection& db, unsigned long id, const std::string& language, bool includeDeleted)
    : Account(language)
{
    uint64_t key = id;
    try {
        loadOne(db, std::string("FROM ") + kJoins + " WHERE HC_ID=:1" + (includeDeleted ? "" : " AND HC_DELETED=0"),
                [&key](DB::Statement& s) { s.bindUInt64(&key); }, language, "");
    } catch (const basic_Object::NotFoundException&) {
        throw basic_Object::NotFoundException(language, "Account", id);
    }
}

Account::Account(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber)
    : Account(user.getLanguage())
{
    uint32_t customer = user.getCustomerId();
    uint32_t userId = user.getUserId();
    uint32_t module = 2, type = 1, permission = 0;
    if (!customerNumber.empty()) {
        loadOne(db,
                std::string("FROM CUSTOMERS C1, CUSTOMERS C2 LEFT JOIN RESELLERS ON (RES_CUSTOMERID=C2.CUST_OWNER), "
                            "HOSTINGCONTRACTS") +
                    kPlanJoin + kOtherJoins +
                    " WHERE C1.CUST_ID=:1 AND C2.CUST_IDLEFT > C1.CUST_IDLEFT AND C2.CUST_IDRIGHT < C1.CUST_IDRIGHT "
                    "AND C2.CUST_IDLEVEL = C1.CUST_IDLEVEL+1 AND C2.CUST_CID=:2 AND C2.CUST_ID=HC_CUSTOMERID AND "
                    "HC_NAME=:3 AND HC_DELETED=0",
                [&](DB::Statement& s) {
                    s.bindUInt32(&customer);
                    s.bindString(customerNumber.c_str());
                    s.bindString(name.c_str());
                },
                user.getLanguage(), name);
        return;
    }
    loadOne(db,
            std::string("FROM ") + kPermissionSet + ", " + kJoins +
                " WHERE PERM.CP_OBJECTID=HC_ID AND HC_NAME=:6 AND HC_DELETED=0",
            [&](DB::Statement& s) {
                s.bindUInt32(&customer);
                s.bindUInt32(&module);
                s.bindUInt32(&type);
                s.bindUInt32(&permission);
                s.bindUInt32(&userId);
                s.bindString(name.c_str());
            },
            user.getLanguage(), name);
    // A reseller contract keeps everything: what its customer may do with
    // it is decided on the contracts below.
    if (_customers == 0)
        filterUserPermissions(db, user);
}

Account::Account(DB::Connection& db, DB::Row* row, const std::string& language) : Account(language)
{
    load(db, row);
}

std::string Account::contractQuery()
{
    return std::string(kSelect) + "FROM " + kJoins;
}

Account::Account(DB::Connection& db, const UserInfo& user, const nlohmann::json& input, unsigned long customerId)
    : Account(user.getLanguage())
{
    _customerId = customerId;
    // Every value the input gives is the contract's own, also one that
    // equals the initial value: the plan must not overwrite it below.
    fromJson(input, JSON_MARK_ALL, true);
    // The plan supplies what the input leaves out; a plan the user may not
    // use is a field error like any other.
    if (!_templateName.empty() || _templateId) {
        try {
            if (_templateId)
                _plan = std::make_unique<Template>(db, user, _templateId, true);
            else
                _plan = std::make_unique<Template>(db, user, _templateName);
            _templateId = _plan->getId();
            _templateName = _plan->getName();
            fromTemplate(*_plan, &_overwritten);
        } catch (const basic_Object::NotFoundException&) {
            setError("templateId", std::vector<const char*>{}, I18n::gettext(language, "Invalid template or not permitted"));
        }
    }
    for (const auto& key : modified)
        if (!isNull(key))
            _overwritten.push_back(key);
    throwOnError();
}

void Account::loadOne(DB::Connection& db, const std::string& where, const std::function<void(DB::Statement&)>& bind,
                      const std::string& language, const std::string& what)
{
    std::string sql = std::string(kSelect) + where;
    Stmt s(db.prepare(sql.c_str()));
    bind(*s);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Account", what);
    load(db, row);
}

void Account::setValues_rec(DB::Row* row, const std::string& prefix, const std::vector<FormRules>& level,
                            const std::string& groupPrefix)
{
    for (const auto& rule : level)
        if (rule.type != TYPE_GROUP && rule.column && !row->isNull((prefix + rule.column).c_str()))
            _overwritten.push_back(groupPrefix + rule.name);
    DbObject<Account>::setValues_rec(row, prefix, level, groupPrefix);
}

void Account::load(DB::Connection& db, DB::Row* row)
{
    if (!row->isNull("HC_PLANID")) {
        if (row->isNull("HP_ID"))
            throw std::logic_error("Hosting plan data missing in SQL");
        _plan = std::make_unique<Template>(db, row, "en");
        _templateName = _plan->getName();
        fromTemplate(*_plan, nullptr);
    }
    if (!row->isNull("RHC_NAME"))
        _resellerAccount = row->string("RHC_NAME");
    setValues(row, "");
    AccountProperties::load(row, "HC_", &_overwritten);
    if (!row->isNull("LAC_ENABLED")) {
        _lacEnabled = row->int64("LAC_ENABLED") == 1;
        _overwritten.emplace_back("lac_enabled");
        if (!row->isNull("LAC_NETWORK"))
            _lacNetwork = row->string("LAC_NETWORK");
        if (!row->isNull("LAC_NETWORK_OFFSET"))
            _lacOffset = row->uint32("LAC_NETWORK_OFFSET");
    }
    if (!row->isNull("LAC_MEM_MAX")) {
        _lacMemMax = row->int64("LAC_MEM_MAX");
        _overwritten.emplace_back("lac_memMax");
    }
    if (!row->isNull("LAC_TASKS_MAX")) {
        _lacTasksMax = row->int64("LAC_TASKS_MAX");
        _overwritten.emplace_back("lac_tasksMax");
    }
    _id = row->uint64("HC_ID");
    _deleted = row->int64("HC_DELETED") == 1;
    _customerId = row->uint64("HC_CUSTOMERID");
    _ownerId = row->uint64("HC_OWNERID");
    _templateId = row->uint64("HC_PLANID");
    if (_templateId)
        _overwritten.emplace_back("templateId");
    _serverId = row->uint32("HC_SERVERID");
    _mailServerId = row->uint32("HC_MAILSERVERID");
    _dbServerId = row->uint32("HC_DBSERVERID");
    _rcid = row->uint64("HC_RCID");
    _rcidRoot = row->uint64("HC_RCIDROOT");
    _rcidLeft = row->uint64("HC_RCIDLEFT");
    _rcidRight = row->uint64("HC_RCIDRIGHT");
    _ipGroupId = row->uint64("HC_IPGROUPID");
    auto text = [row](const char* column) {
        const char* v = row->string(column);
        return std::string(v ? v : "");
    };
    auto present = [row](const char* column) { return !row->isNull(column); };
    if (present("HC_PATH"))
        _path = text("HC_PATH");
    if (present("WS_NAME"))
        _webserver = text("WS_NAME");
    // A reseller prefix may name the contract several times.
    if (present("RES_DBPREFIX")) {
        _dbPrefix = text("RES_DBPREFIX");
        StringUtil::replaceAll("%c", _name, _dbPrefix);
    }
    if (present("RES_FTPPREFIX")) {
        _ftpPrefix = text("RES_FTPPREFIX");
        StringUtil::replaceAll("%c", _name, _ftpPrefix);
    }
    if (present("AC_ID"))
        _systemUserId = row->uint64("AC_ID");
    if (present("AC_LOGIN"))
        _systemUserLogin = text("AC_LOGIN");
    _htdocsDir = present("WS_HTDOCSPATH") ? text("WS_HTDOCSPATH") : "htdocs";
    _logs = !_path.empty() && _webspace != 0;
    if (_customers != 0)
        _customerCount = row->uint64("CUSTOMERCOUNT");
    if (present("RRA_LASTTS")) {
        _usageLoaded = true;
        _webspaceUsed = row->uint64("RRA_VALUE1") >> 10;
        _webspaceFiles = row->uint64("RRA_VALUE2");
        _webspaceTs = Date(static_cast<time_t>(row->uint64("RRA_LASTTS")));
    }
    if (present("MAILADDRCOUNT")) {
        _mailCountsLoaded = true;
        _mailaddrCount = row->uint64("MAILADDRCOUNT");
        _mailboxCount = row->uint64("MAILBOXCOUNT");
        _mailUsed = row->uint64("MAILQUOTA");
    }
    if (present("MAILADDRS_ASSIGNED")) {
        _assignedLoaded = true;
        _mailaddrsAssigned = row->int64("MAILADDRS_ASSIGNED");
        _mailboxesAssigned = row->int64("MAILBOXES_ASSIGNED");
    }
    _mailquotaAssigned = row->int64("MAILQUOTA_ASSIGNED");
    if (present("DYNDNSCOUNT")) {
        _dynDnsLoaded = true;
        _dynDnsCount = row->uint64("DYNDNSCOUNT");
    }
    if (present("RESELLERACCOUNT"))
        _resellerAccount = text("RESELLERACCOUNT");
    if (present("DBCOUNT")) {
        _dbCountLoaded = true;
        _dbCount = row->uint64("DBCOUNT");
    }
    _loadedTemplateId = _templateId;
    _loadedTemplateName = _templateName;
    keepLoadedCopies();
    auto link = [row](const char* http, const char* https) {
        if (!row->isNull(https) && row->int64(https) != 0)
            return std::string("https");
        if (!row->isNull(http) && row->int64(http) != 0)
            return std::string("http");
        return std::string();
    };
    if (present("PRI_D_NAME")) {
        _primarySdId = row->uint64("PRI_SD_ID");
        if (present("PRI_SD_HOST"))
            _primaryName = text("PRI_SD_HOST");
        if (!_primaryName.empty())
            _primaryName += ".";
        _primaryName += text("PRI_D_NAME");
        _primaryLink = link("PRI_SD_WEBCONFIG", "PRI_SD_SSL_WEBCONFIG");
    }
    if (present("HC_STATSSOFTWARE")) {
        const int64_t software = row->int64("HC_STATSSOFTWARE");
        _statsSoftware = software == 1 ? "Webalizer" : software == 2 ? "AWStats" : "";
    }
    if (present("STATDOMAIN")) {
        _statsSubdomain = text("STATDOMAIN");
        _statsLink = link("STAT_SD_WEBCONFIG", "STAT_SD_SSL_WEBCONFIG");
    }
    if (present("HC_STATSPASSWD"))
        _statsPassword = Crypt::decrypt(row->string("HC_STATSPASSWD"));
    if (present("HC_LOCKED_V3")) {
        const uint32_t word = row->uint32("HC_LOCKED_V3");
        auto state = [](uint32_t code, std::string& out) {
            static const char* const names[] = {"active", "locked", "suspended"};
            if (code < 3)
                out = names[code];
        };
        state(word & 3, _statusWebspace);
        state((word >> 3) & 3, _statusEmail);
        state((word >> 6) & 3, _statusFtp);
        _webPending = (word & 4) != 0;
        _mailPending = (word & 32) != 0;
        _ftpPending = (word & 256) != 0;
    }
    _backupPlanCount = row->uint64("BACKUPPLAN_COUNT");
    if (present("HP_SITEBUILDER_CFGID"))
        _sitebuilderCfgId = row->uint64("HP_SITEBUILDER_CFGID");
    if (present("HC_SITEBUILDER_CFGID"))
        _sitebuilderCfgId = row->uint64("HC_SITEBUILDER_CFGID");
    Stmt plans(db.prepare("SELECT * FROM HOSTINGCONTRACTSBACKUP WHERE HCB_CONTRACTID=:1"));
    plans->bindUInt64(&_id);
    plans->execute();
    while (DB::Row* plan = plans->fetchRow())
        _backupPlans.push_back(
            std::make_shared<BackupPlanSelection>(plan->uint64("HCB_BACKUPPLANID"), plan->uint64("HCB_KEEP"), "en"));
}

bool Account::isOverwritten(const std::string& name) const
{
    return std::find(_overwritten.begin(), _overwritten.end(), name) != _overwritten.end();
}

const Template& Account::getTemplate() const
{
    if (!_plan)
        throw std::runtime_error("No template available!");
    return *_plan;
}

bool Account::name(const std::string& v)
{
    // Compiled once per pattern: the setting is read on every call, but both
    // patterns are fixed.
    static const RegEx plain(kNamePattern);
    static const RegEx leadingDigits(kNameLeadingDigitsPattern);
    const bool digits = QvDefaults::getUInt32("user.login.leadingNumbers", "0") == 1;
    if (!(digits ? leadingDigits : plain).match(v)) {
        setError("name", std::vector<const char*>{}, I18n::gettext(language, "Invalid input"));
        return false;
    }
    if (_name != v || markAllModified)
        setModified("name");
    _name = v;
    return true;
}

// ---- lookups, paths and feature tests ----

void Account::splitAccountName(std::string& text, unsigned long& number) const
{
    text.clear();
    number = 0;
    bool inDigits = false, overflow = false;
    uint64_t value = 0;
    for (char ch : _name) {
        const bool digit = ch >= '0' && ch <= '9';
        if (!inDigits && !digit) {
            text.push_back(ch);
            continue;
        }
        if (!digit)
            break;
        inDigits = true;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        if (value > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            value = value * 10 + d;
    }
    number = overflow ? ULONG_MAX : static_cast<unsigned long>(value);
}

std::shared_ptr<Server> Account::getWebServer(DB::Connection& db) const
{
    if (!_serverId)
        throw basic_Object::NotFoundException(language, "Server", "No web server configured for this account");
    return Server::get(db, static_cast<unsigned long>(_serverId), language);
}

std::shared_ptr<Server> Account::getDbServer(DB::Connection& db) const
{
    if (!_dbServerId)
        throw basic_Object::NotFoundException(language, "Server", "No DB server configured for this account");
    return Server::get(db, static_cast<unsigned long>(_dbServerId), language);
}

std::shared_ptr<Server> Account::getMailServer(DB::Connection& db) const
{
    if (!_mailServerId)
        throw basic_Object::NotFoundException(language, "Server", "No Mail server configured for this account");
    return Server::get(db, static_cast<unsigned long>(_mailServerId), language);
}

void Account::templateChanged(DB::Connection& db, const Template& plan)
{
    std::vector<uint64_t> ids;
    {
        Stmt s(db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0"));
        uint64_t planId = plan.getId();
        s->bindUInt64(&planId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("HC_ID"));
    }
    const bool mailLimitChanged = plan.isModified("limitPerHour");
    for (uint64_t id : ids) {
        Account contract(db, static_cast<unsigned long>(id), "en", false);
        // A contract without a mail server has no mailboxes to configure;
        // it must not keep the contracts after it from theirs.
        if (!mailLimitChanged || contract._mailServerId == 0)
            continue;
        Mailbox::checkPendingOperationsByAccount(*contract.getMailServer(db), db, contract._id, 0);
    }
}

bool Account::allowSiteBuilderSiteCreation(std::string* error) const
{
    if (_sitebuilderCfgId != 0)
        return true;
    if (error)
        *error = I18n::gettext(language, "Account not configured for sitebuilder sites!");
    return false;
}

bool Account::allowAddDynDns() const
{
    if (!_dynDnsLoaded)
        return false;
    if (_dynDns == -1)
        return true;
    return static_cast<int64_t>(_dynDnsCount) < _dynDns;
}

bool Account::allowBackupCreation(DB::Connection& db, unsigned int type, unsigned long objectId) const
{
    // The wait runs from the last backup that was made: one that failed or
    // was cancelled left nothing to wait for, and its user tries again.
    Stmt s(db.prepare("SELECT COUNT(*) AS BACKUP_COUNT, (SELECT MAX(BJ_FINISHED) FROM BACKUPJOBS WHERE "
                      "BJ_CONTRACTID=:4 AND BJ_TYPE=:5 AND BJ_PLANID IS NULL AND BJ_OBJECTID=:6 AND "
                      "BJ_STATUS<>8 AND BJ_STATUS<>10) AS BACKUP_TS FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND "
                      "BJ_TYPE=:2 AND BJ_PLANID IS NULL AND BJ_OBJECTID=:3"));
    uint64_t id = _id, object = objectId;
    uint32_t kind = type;
    for (int twice = 0; twice < 2; ++twice) {
        s->bindUInt64(&id);
        s->bindUInt32(&kind);
        s->bindUInt64(&object);
    }
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        return true;
    bool allowed = true;
    if (_backupCount != -1)
        allowed = static_cast<int64_t>(row->uint64("BACKUP_COUNT")) < _backupCount;
    if (_backupWait != 0 && !row->isNull("BACKUP_TS")) {
        Date next(row->datetime("BACKUP_TS"));
        next.addHMS(0, static_cast<unsigned long>(_backupWait), 0);
        if (!(next < Date()))
            allowed = false;
    }
    return allowed;
}

bool Account::allowDatabaseCreation(std::string* error) const
{
    if (_deleted) {
        if (error)
            *error = I18n::gettext(language, "Account is being deleted");
        return false;
    }
    if (_databases == -1 || _databases > static_cast<int64_t>(_dbCount))
        return true;
    if (error)
        *error = _dbCountLoaded ? I18n::gettext(language, "No more databases available for this account")
                                : std::string("internal error: no database count available");
    return false;
}

void Account::filterUserPermissions(DB::Connection& db, const UserInfo& user)
{
    const auto held = Permissions::getUserObjectPermissions(db, 1, _id, user.getCustomerId(), user.getUserId());
    auto has = [&held](uint32_t permission) {
        for (const auto& pair : held)
            if (pair.first == 2 && pair.second == permission)
                return true;
        return false;
    };
    for (uint32_t p : {3u, 6u, 5u, 4u, 7u, 8u, 9u, 16u, 11u, 17u}) {
        if (has(p))
            continue;
        switch (p) {
        case 3: _webspace = 0; break;
        case 4: _logs = false; break;
        case 5: _ftpAccounts = 0; break;
        case 6: _databases = 0; break;
        case 7: _mailaddrs = 0; break;
        case 8: _extDomains = 0; break;
        case 9: _apps = 0; break;
        case 11: _cronjobs = 0; break;
        case 16: _sbSites = 0; break;
        case 17:
            if (_shell == "webShell")
                _shell = "shell";
            break;
        }
    }
}

AccountUsage Account::loadUsage(DB::Connection& db, unsigned long excludedId) const
{
    static const char* const columns[][2] = {
        {"APPS", "APPS"},         {"MAXCUSTOMERS", "MAXCUSTOMERS"}, {"CRONJOBS", "CRONJOBS"},
        {"DATABASES", "DBS"},     {"DYNDNS", "DYNDNS"},             {"EXTDOMAINS", "EXTDOMAINS"},
        {"FTPACCOUNTS", "FTPACCOUNTS"}, {"MAILADDRS", "MAILADDRS"}, {"MAILBOXES", "MAILBOXES"},
        {"MAILQUOTA", "MAILQUOTA"}, {"BACKUP_MANUAL", "BACKUP_MANUAL"}, {nullptr, "SHELL"},
        {"SUBDOMAINS", "SUBDOMAINS"}, {"MAXUSERS", "MAXUSERS"},   {"WEBSPACE", "WEBSPACE"},
    };
    std::string sql = "SELECT ";
    bool first = true;
    for (const auto& c : columns) {
        sql += first ? "" : ", ";
        first = false;
        if (!c[0]) {
            sql += "MAX(COALESCE(HC_SHELLACCESS, HP_SHELLACCESS)) AS SHELL";
            continue;
        }
        const std::string e = std::string("COALESCE(HC_") + c[0] + ", HP_" + c[0] + ")";
        sql += "IF(MIN(" + e + ") = -1, -1, SUM(" + e + ")) AS " + c[1];
    }
    sql += " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_RCID=:1";
    if (excludedId)
        sql += " AND HC_ID <> :2";
    Stmt s(db.prepare(sql.c_str()));
    uint64_t rcid = _rcid, excluded = excludedId;
    s->bindUInt64(&rcid);
    if (excludedId)
        s->bindUInt64(&excluded);
    s->execute();
    AccountUsage u;
    if (DB::Row* row = s->fetchRow()) {
        auto v = [row](const char* c) { return row->isNull(c) ? int64_t(0) : row->int64(c); };
        u.apps = v("APPS");
        u.backupCount = v("BACKUP_MANUAL");
        u.cronjobs = v("CRONJOBS");
        u.customers = v("MAXCUSTOMERS");
        u.databases = v("DBS");
        u.dynDns = v("DYNDNS");
        u.extDomains = v("EXTDOMAINS");
        u.ftpAccounts = v("FTPACCOUNTS");
        u.mailaddrs = v("MAILADDRS");
        u.mailboxes = v("MAILBOXES");
        u.mailquota = v("MAILQUOTA");
        u.shell = v("SHELL");
        u.subdomains = v("SUBDOMAINS");
        u.users = v("MAXUSERS");
        u.webspace = v("WEBSPACE");
    }
    return u;
}

std::list<IpGroup> Account::getIpGroups(DB::Connection& db) const
{
    std::string sql = "SELECT IG_ID, IG_NAME, (SELECT COUNT(*) FROM IPGROUPADDRS WHERE IGA_GROUPID=IG_ID) AS IPCOUNT "
                      "FROM WEBSERVERS, IPGROUPS";
    uint64_t server = _serverId, id = _id, rcid = _rcid, own = _ipGroupId;
    if (_ipGroupId == 0)
        sql += " LEFT JOIN IPGROUPCONFIG ON (IG_ID=IGC_IGID) WHERE WS_SERVERID=:1 AND WS_ID=IG_SERVERID AND (IG_TYPE=0 "
               "OR (IG_CONTRACTID=:2 AND IG_TYPE=1) OR (IGC_CONTRACTID_TO=:2 AND IGC_TYPE=1) OR "
               "(IGC_CONTRACTID_FROM=:3 AND IGC_TYPE=0)) GROUP BY IG_ID, IG_NAME";
    else
        sql += " WHERE WS_SERVERID=:1 AND WS_ID=IG_SERVERID AND (IG_ID=:2 OR (IG_CONTRACTID=:3 AND IG_TYPE=1)) GROUP "
               "BY IG_ID, IG_NAME";
    sql = "SELECT IG_ID FROM (" + sql + ") G WHERE IPCOUNT>0 ORDER BY IG_NAME";
    Stmt s(db.prepare(sql.c_str()));
    s->bindUInt64(&server);
    if (_ipGroupId == 0) {
        s->bindUInt64(&id);
        s->bindUInt64(&rcid);
    } else {
        s->bindUInt64(&own);
        s->bindUInt64(&id);
    }
    s->execute();
    std::vector<uint64_t> ids;
    while (DB::Row* row = s->fetchRow())
        ids.push_back(row->uint64("IG_ID"));
    std::list<IpGroup> groups;
    for (uint64_t g : ids)
        groups.emplace_back(db, static_cast<unsigned long>(g), language);
    return groups;
}

bool Account::markForUpdatesByIpGroupId(DB::Connection& db, unsigned long ipGroupId)
{
    Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID IN ("
                      "SELECT DISTINCT D_CONTRACTID FROM SUBDOMAINS, DOMAINS WHERE SD_IPGROUPID=:1 AND "
                      "SD_DOMAINID=D_ID)"));
    uint64_t group = ipGroupId;
    s->bindUInt64(&group);
    s->execute();
    return s->affectedRows() > 0;
}

void Account::updateSftponlyAccounts(Server& server, DB::Connection& db)
{
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    {
        Stmt s(db.prepare("SELECT AC_ID, AC_STATUS FROM ACCOUNTS LEFT JOIN HOSTINGCONTRACTS ON "
                          "(ACCOUNTS.AC_CONTRACTID=HC_ID) LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE "
                          "ACCOUNTS.AC_TYPE=0 AND (HP_SHELLACCESS=1 OR HC_SHELLACCESS=1) AND HC_SERVERID=:1 AND "
                          "AC_DELETED=0 AND HC_DELETED=0"));
        uint64_t id = server.getId();
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            rows.emplace_back(row->uint64("AC_ID"), row->uint64("AC_STATUS"));
    }
    for (auto& [id, status] : rows) {
        uint64_t next = status | 8;
        Stmt s(db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1 WHERE AC_ID=:2"));
        s->bindUInt64(&next);
        s->bindUInt64(&id);
        s->execute();
    }
}

std::list<std::string> Account::getAccountUsernames(DB::Connection& db, unsigned long serverId)
{
    Stmt s(db.prepare("select AC_LOGIN from HOSTINGCONTRACTS, ACCOUNTS WHERE AC_CONTRACTID=HC_ID AND AC_TYPE=0 AND "
                      "AC_LOGIN IS NOT NULL AND HC_SERVERID=:1"));
    uint64_t id = serverId;
    s->bindUInt64(&id);
    s->execute();
    std::list<std::string> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row->string("AC_LOGIN"));
    return out;
}

nlohmann::json getServerInfo(DB::Connection& db, unsigned long serverId)
{
    auto server = Server::get(db, serverId, "en");
    nlohmann::json out = nlohmann::json::object();
    std::lock_guard<std::mutex> lock(server->mutex);
    out["id"] = server->hostId;
    if (!server->hostname.empty())
        out["hostname"] = server->hostname;
    if (!server->serverDescription.empty())
        out["description"] = server->serverDescription;
    nlohmann::json flags = nlohmann::json::array();
    if (!server->clientConnected)
        flags.push_back("offline");
    if (server->lacFound)
        flags.push_back("lac");
    if (!flags.empty())
        out["flags"] = std::move(flags);
    if (server->terminal == Server::TERMINAL_USERS || server->terminal == Server::TERMINAL_ALL)
        out["terminal"] = true;
    return out;
}

Account::operator nlohmann::json() const
{
    nlohmann::json j = AccountProperties::operator nlohmann::json();
    if (_id)
        j["id"] = _id;
    if (_deleted)
        j["deleted"] = true;
    if (!_path.empty())
        j["path"] = _path;
    if (_templateId == 0)
        j.erase("templateId");
    if (!_ftpPrefix.empty())
        j["ftpPrefix"] = _ftpPrefix;
    if (_lacEnabled && !_lacNetwork.empty() && j.contains("lac") && j["lac"].is_object())
        j["lac"]["network"] = _lacNetwork;

    nlohmann::json usage = nlohmann::json::object();
    if (_customers != 0)
        usage["customers"] = _customerCount;
    if (_databases != 0 && _dbCountLoaded)
        usage["databases"] = _dbCount;
    if (_webspace != 0 && _usageLoaded) {
        usage["webspaceUsed"] = _webspaceUsed;
        usage["webspaceFiles"] = _webspaceFiles;
        usage["webspaceTs"] = _webspaceTs.toIso8601();
    }
    if (_mailaddrs != 0) {
        if (_mailCountsLoaded) {
            usage["mailaddrs"] = _mailaddrCount;
            usage["mailboxes"] = _mailboxCount;
            usage["mailquota"] = _mailUsed;
        }
        if (_assignedLoaded) {
            usage["mailaddrsAssigned"] = _mailaddrsAssigned;
            usage["mailboxesAssigned"] = _mailboxesAssigned;
            usage["mailquotaAssigned"] = _mailquotaAssigned;
        }
    }
    if (!usage.empty())
        j["usage"] = std::move(usage);

    j.erase("primaryDomain");
    if (!_primaryName.empty())
        j["primaryDomain"] = {{"name", _primaryName}, {"link", _primaryLink}};
    // Built anew so that the statistics password never leaves the panel.
    if (!_statsSoftware.empty()) {
        nlohmann::json stats = {
            {"user", _statsUser}, {"software", _statsSoftware}, {"subdomain", _statsSubdomain}, {"link", _statsLink}};
        if (!_statsLang.empty())
            stats["lang"] = _statsLang;
        j["stats"] = std::move(stats);
    } else {
        j.erase("stats");
    }

    nlohmann::json flags = nlohmann::json::array();
    if (_ftpAccounts != 0)
        flags.push_back("ftp");
    if (_cronjobs != 0)
        flags.push_back("cron");
    if (_logs)
        flags.push_back("logs");
    if (_sbSites != 0)
        flags.push_back("sitebuilder");
    if (_shell == "webShell")
        flags.push_back("term");
    if (_backupPlanCount != 0 || _backupCount != 0)
        flags.push_back("backup");
    j["flags"] = std::move(flags);
    return j;
}

nlohmann::json Account::toJson(DB::Connection& db) const
{
    nlohmann::json j = static_cast<nlohmann::json>(*this);
    if (_serverId) {
        nlohmann::json web = getServerInfo(db, _serverId);
        j["webserver"] = web;
        if (web.is_object() && web.contains("flags") && web["flags"].is_array()) {
            const auto& f = web["flags"];
            if (std::find(f.begin(), f.end(), "lac") == f.end())
                j.erase("lac");
        }
        if (!(web.is_object() && web.value("terminal", false) == true) && j.contains("flags")) {
            auto& f = j["flags"];
            auto it = std::find(f.begin(), f.end(), "term");
            if (it != f.end())
                f.erase(it);
        }
    }
    if (_mailServerId)
        j["mailserver"] = getServerInfo(db, _mailServerId);
    if (_dbServerId)
        j["dbserver"] = getServerInfo(db, _dbServerId);
    {
        Stmt s(db.prepare("SELECT SCREENSHOTS.* FROM HOSTINGCONTRACTS, SCREENSHOTS WHERE HC_ID=:1 AND "
                          "HC_MAINDOMAIN=S_SUBDOMAINID AND S_FILENAME IS NOT NULL AND S_STATUS=1 ORDER BY S_FETCHED "
                          "DESC LIMIT 0,1"));
        uint64_t id = _id;
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow()) {
            const char* file = row->string("S_FILENAME");
            j["screenshot"] = {{"fetched", Date(row->datetime("S_FETCHED")).toIso8601()},
                               {"name", file ? file : ""}};
        }
    }
    {
        Date start;
        start.setDay(1);
        start.setHour(0);
        start.setMinute(0);
        start.setSecond(0);
        Date lastStart = start;
        lastStart.subtractYMD(0, 1, 0);
        Date lastEnd(static_cast<time_t>(start.toEpoch() - 1));
        const Rrd::Traffic traffic;
        const nlohmann::json current = traffic.getSums(db, start, Date(), _id);
        const nlohmann::json last = traffic.getSums(db, lastStart, lastEnd, _id);
        auto empty = [](const nlohmann::json& v) { return v.is_null() || ((v.is_object() || v.is_array()) && v.empty()); };
        if (!empty(current) || !empty(last)) {
            nlohmann::json t = nlohmann::json::object();
            if (!empty(current))
                t["currentMonth"] = current;
            if (!empty(last))
                t["lastMonth"] = last;
            j["traffic"] = std::move(t);
        }
    }
    if (!_statsSubdomain.empty()) {
        const WsStatsSettings stats(db, *getWebServer(db), language);
        if (!stats.getEnabledSoftware().empty())
            j["stats"]["path"] = stats.getPath();
    }
    if (_deleted)
        j["pendingDelete"] = getDeleteObjects(db);
    return j;
}

// ---- editing, resetting and moving ----

void Account::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_MARK_ALL | JSON_UPDATE);
    if (isNull("templateId") || isNull("templateName")) {
        _templateId = 0;
        _templateName.clear();
    }
    for (const auto& key : modified) {
        if (isNull(key))
            _overwritten.erase(std::remove(_overwritten.begin(), _overwritten.end(), key), _overwritten.end());
        else if (!isOverwritten(key))
            _overwritten.push_back(key);
    }
}

void Account::reset(const std::string& key)
{
    auto it = std::find(_overwritten.begin(), _overwritten.end(), key);
    if (it != _overwritten.end())
        _overwritten.erase(it);
    if (!isNull(key))
        nullFields.push_back(key);
    setModified(key);
}

void Account::move(DB::Connection& db, const UserInfo& user, const std::string& target,
                   const std::string& customerNumber, const std::string& resellerAccountName)
{
    if (_customers != 0)
        throw basic_Object::InputException("moving reseller account is not possible");
    // Refused before the trees are touched.
    if (target != "own" && target != "customer" && target != "admin")
        throw basic_Object::InputException("unknown move target");
    if (target == "admin" && user.getRealCustomerId() != 1)
        throw basic_Object::InputException("not an admin account");
    if (_rcidRoot && _rcid) {
        for (const char* sql : {"UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT = HC_RCIDLEFT - 2 WHERE HC_RCIDROOT = :1 AND "
                                "HC_RCIDLEFT > :2",
                                "UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT = HC_RCIDRIGHT - 2 WHERE HC_RCIDROOT = :1 AND "
                                "HC_RCIDRIGHT > :2"}) {
            Stmt s(db.prepare(sql));
            s->bindUInt64(&_rcidRoot);
            s->bindUInt64(&_rcidLeft);
            s->execute();
        }
    }
    uint64_t customer = 0, owner = 0;
    auto leaveTree = [this] {
        _rcid = _rcidRoot = _rcidLeft = _rcidRight = 0;
        _resellerAccount.clear();
    };
    if (target == "own") {
        customer = owner = user.getCustomerId();
        leaveTree();
    } else if (target == "customer") {
        Customer to(db, user, customerNumber);
        customer = to.getId();
        owner = to.getOwnerId();
        if (!resellerAccountName.empty()) {
            Account reseller(db, user, resellerAccountName, customerNumber);
            uint64_t root = reseller._rcidRoot, right = reseller._rcidRight;
            for (const char* sql : {"UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT = HC_RCIDLEFT + 2 WHERE HC_RCIDROOT = :1 "
                                    "AND HC_RCIDLEFT > :2",
                                    "UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT = HC_RCIDRIGHT + 2 WHERE HC_RCIDROOT = :1 "
                                    "AND HC_RCIDRIGHT >= :2"}) {
                Stmt s(db.prepare(sql));
                s->bindUInt64(&root);
                s->bindUInt64(&right);
                s->execute();
            }
            _rcid = reseller._id;
            _rcidRoot = root;
            _rcidLeft = right;
            _rcidRight = right + 1;
            // The save that follows places the contract by this name: it
            // must name the new reseller contract, not the one left.
            _resellerAccount = reseller._name;
        } else {
            leaveTree();
        }
    } else {
        customer = owner = 1;
        leaveTree();
    }
    std::unique_ptr<Template> plan;
    if (_templateId)
        plan = std::make_unique<Template>(db, user, static_cast<unsigned long>(_templateId), true);
    Permissions::deleteGroupCustomer(db, 1, static_cast<uint32_t>(_id), static_cast<unsigned long>(_customerId));
    Permissions::deleteCustomerPermissions(db, 1, static_cast<uint32_t>(_id), static_cast<unsigned long>(_customerId));
    if (customer != _ownerId) {
        // The contract leaves its plan but keeps what the plan gave it: the
        // main values it inherited become its own, so that saving stores
        // them; values it set itself stay as they are.
        if (plan) {
            for (const char* key : {"apps", "cgi", "cronjobs", "databases", "dbExtAccess", "dns", "extDomains",
                                    "ftpAccounts", "mailaddrs", "mailboxes", "mailquota", "php", "shell", "ssi",
                                    "subdomains", "tls", "users", "webspace"}) {
                if (isOverwritten(key))
                    continue;
                keepPlanValue(*plan, key);
                setModified(key);
                _overwritten.emplace_back(key);
            }
        }
        _templateId = 0;
    }
    _moving = true;
    _customerId = customer;
    _ownerId = owner;
}

// ---- saving ----

void Account::checkResellerAccountLimits(DB::Connection& db, const Account& reseller)
{
    const std::vector<const char*> none;
    // Features the reseller lacks cannot be given further down.
    struct Feature {
        const char* name;
        bool mine, theirs;
    } features[] = {{"api", _api, reseller._api},       {"cgi", _cgi, reseller._cgi},
                    {"dns", _dns, reseller._dns},       {"resaleable", _resaleable, reseller._resaleable},
                    {"ssi", _ssi, reseller._ssi},       {"tls", _tls, reseller._tls},
                    {"tlsManagement", _tlsManagement, reseller._tlsManagement}};
    for (const auto& f : features)
        if (f.mine && !f.theirs)
            setError(f.name, none, I18n::gettext(language, "Feature not available"));
    std::vector<std::string> labels;
    if (props::shellRank(_shell) > props::shellRank(reseller._shell)) {
        if (_id == 0)
            setError("shell", none, I18n::gettext(language, "Feature not available"));
        else if (_shell == _loadedShell)
            labels.emplace_back(I18n::gettext(language, "Shell"));
        else
            setError("shell", none, I18n::gettext(language, "Shell permission exceeded"));
    }
    if (_lacEnabled && !reseller._lacEnabled)
        setError("enabled", std::vector<const char*>{"lac", "enabled"}, I18n::gettext(language, "Feature not available"));

    // What the other live contracts below the reseller hold: -1 when one of
    // them is unlimited.
    std::string sql = "SELECT ";
    for (size_t i = 0; i < std::size(kLimits); ++i) {
        std::string c = std::string("COALESCE(HC_") + kLimits[i].column + ", HP_" + kLimits[i].column + ", 0)";
        sql += std::string(i ? ", " : "") + "IF(MIN(" + c + ") = -1, -1, SUM(" + c + ")) AS U" + std::to_string(i);
    }
    sql += " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE HC_RCID=:1 AND HC_ID<>:2 AND "
           "HC_DELETED=0";
    Stmt s(db.prepare(sql.c_str()));
    uint64_t rid = reseller._id, me = _id;
    s->bindUInt64(&rid);
    s->bindUInt64(&me);
    s->execute();
    DB::Row* row = s->fetchRow();
    const int64_t mine[] = {_apps,       _backupCount, _cronjobs,  _customers, _databases, _dynDns,   _extDomains,
                            _ftpAccounts, _mailaddrs,  _mailboxes, _mailquota, _subdomains, _users,   _webspace};
    const int64_t loaded[] = {_loadedApps,        _loadedBackupCount, _loadedCronjobs,  _loadedCustomers,
                              _loadedDatabases,   _loadedDynDns,      _loadedExtDomains, _loadedFtpAccounts,
                              _loadedMailaddrs,   _loadedMailboxes,   _loadedMailquota, _loadedSubdomains,
                              _loadedUsers,       _loadedWebspace};
    const int64_t theirs[] = {reseller._apps,       reseller._backupCount, reseller._cronjobs,  reseller._customers,
                              reseller._databases,  reseller._dynDns,      reseller._extDomains, reseller._ftpAccounts,
                              reseller._mailaddrs,  reseller._mailboxes,   reseller._mailquota, reseller._subdomains,
                              reseller._users,      reseller._webspace};
    for (size_t i = 0; i < std::size(kLimits); ++i) {
        const int64_t r = theirs[i], t = mine[i];
        const int64_t used = row && !row->isNull(("U" + std::to_string(i)).c_str())
                                 ? row->int64(("U" + std::to_string(i)).c_str())
                                 : 0;
        const std::string key = kLimits[i].joined;
        auto record = [&](const std::string& text) {
            if (key == "backup_count")
                setError("count", std::vector<const char*>{"backup", "count"}, text);
            else
                setError(key.c_str(), none, text);
        };
        if (r == -1)
            continue;
        if (r == 0) {
            if (isModified(key) && t != 0)
                record(I18n::gettext(language, "Feature not available"));
            continue;
        }
        const bool over = used == -1 || used > r;
        bool exceeded = false, keptOrRaised = false;
        if (t == -1) {
            if (over)
                keptOrRaised = true;
            else
                exceeded = true;
        } else if (used == -1) {
            keptOrRaised = true;
        } else if (used + t <= r) {
        } else if (used > r) {
            keptOrRaised = true;
        } else {
            exceeded = true;
        }
        if (keptOrRaised) {
            const int64_t o = loaded[i];
            const bool raised = (t == -1 && o != -1) || (t != -1 && o != -1 && t > o);
            if (raised && !_overprovisioning)
                exceeded = true;
            else
                labels.emplace_back(I18n::gettext(language, kLimits[i].label));
        }
        if (exceeded) {
            int64_t available = used == -1 ? 0 : std::max<int64_t>(0, r - used);
            std::string text = I18n::gettext(language, "Limit exceeded (available: %s)");
            StringUtil::replaceAll("%s", std::to_string(available) + kLimits[i].unit, text);
            record(text);
        }
    }
    if (!labels.empty()) {
        std::string joined;
        for (const auto& l : labels)
            joined += (joined.empty() ? "" : ", ") + l;
        std::string text = I18n::gettext(language, "Over-assigned resources with existing accounts: %s");
        StringUtil::replaceAll("%s", joined, text);
        _warnings.push_back(text);
    }
}

void Account::save(DB::Connection& db, const UserInfo& user)
{
    const bool isNew = _id == 0;
    const std::vector<const char*> none;
    if (isNew)
        _ownerId = user.getCustomerId();
    if (_ownerId != user.getCustomerId() && !_moving && !modified.empty()) {
        for (const auto& key : modified) {
            if (std::find(_userEditWhitelist.begin(), _userEditWhitelist.end(), key) != _userEditWhitelist.end())
                continue;
            auto parts = StringUtil::split<std::vector<std::string>>(key, "_", true, false);
            std::vector<const char*> path;
            for (const auto& p : parts)
                path.push_back(p.c_str());
            setError(path.back(), path.size() > 1 ? path : none, I18n::gettext(language, "Value can't be modified"));
        }
    }
    if (isNew) {
        if (hasUpper(_name))
            setError("name", none, I18n::gettext(language, "Only lower-case letters allowed"));
        std::string pattern = likeLiteral(_name);
        Stmt s(db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE :1"));
        s->bindString(pattern.c_str());
        s->execute();
        if (s->fetchRow())
            throw basic_Object::ObjectExistsException("Account " + _name + " already exists");
        std::string lower = _name;
        StringUtil::toLower(lower);
        Stmt b(db.prepare("SELECT BL_NAME FROM ACCOUNTBLACKLIST WHERE BL_NAME=:1"));
        b->bindString(lower.c_str());
        b->execute();
        if (b->fetchRow())
            throw basic_Object::InputException("Invalid account name (forbidden)");
    } else if ((_loadedCustomers == 0) != (_customers == 0)) {
        setError("customers", none, I18n::gettext(language, "Invalid value"));
    }
    if (!isNew) {
        try {
            if (_templateId != _loadedTemplateId) {
                if (_templateId)
                    _plan = std::make_unique<Template>(db, user, _templateId, true);
                else
                    _plan.reset();
            } else if (_templateName != _loadedTemplateName) {
                if (!_templateName.empty())
                    _plan = std::make_unique<Template>(db, user, _templateName);
                else
                    _plan.reset();
            }
            if (_plan) {
                _templateId = _plan->getId();
                _templateName = _plan->getName();
                fromTemplate(*_plan, &_overwritten);
            } else {
                _templateId = 0;
                _templateName.clear();
            }
        } catch (const basic_Object::NotFoundException&) {
            setError("templateId", none, I18n::gettext(language, "Invalid template or not permitted"));
        }
    }
    if (_customers == 0)
        _resaleable = false;
    if (_mailaddrs > 0 && (_mailboxes > _mailaddrs || _mailboxes == -1))
        setError("mailboxes", none,
                 I18n::gettext(language, "The number of mailboxes must not be greater than the number of mail addresses."));

    bool serverChosen = false;
    uint64_t chosenServer = 0;
    if (_moving && !isNew) {
        // move placed the contract; the reseller it went to is checked by id,
        // since the acting user may see it only through its customer.
        if (_rcid) {
            try {
                Account reseller(db, static_cast<unsigned long>(_rcid), language, false);
                checkResellerAccountLimits(db, reseller);
            } catch (const basic_Object::NotFoundException&) {
                setError("resellerAccount", none, I18n::gettext(language, "Invalid reseller account or not permitted"));
            }
        }
    } else if (!_resellerAccount.empty() && _ownerId == user.getCustomerId()) {
        try {
            Account reseller(db, user, _resellerAccount, "");
            if (reseller._customers == 0)
                setError("resellerAccount", none, I18n::gettext(language, "Not a reseller account"));
            _rcid = reseller._id;
            checkResellerAccountLimits(db, reseller);
            if (isNew) {
                if (reseller._serverId) {
                    // The contract's web space goes where its reseller's is,
                    // so that server's agent must be there to take it.
                    if (!Server::get(db, static_cast<unsigned long>(reseller._serverId), user.getLanguage())
                             ->isConnected())
                        setError("resellerAccount", none, I18n::gettext(language, "Webserver offline"));
                    _serverId = reseller._serverId;
                    chosenServer = _serverId;
                    serverChosen = true;
                }
                if (reseller._mailServerId)
                    _mailServerId = reseller._mailServerId;
                if (reseller._dbServerId)
                    _dbServerId = reseller._dbServerId;
            }
        } catch (const basic_Object::NotFoundException&) {
            setError("resellerAccount", none, I18n::gettext(language, "Invalid reseller account or not permitted"));
        }
    }
    if (isModified("lac_enabled") && _lacEnabled) {
        if (!_webserver.empty()) {
            Stmt s(db.prepare("SELECT SRV_ID FROM SERVERS WHERE SRV_HOSTID=:1"));
            s->bindString(_webserver.c_str());
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                throw basic_Object::NotFoundException(language, "Server", _webserver);
            chosenServer = row->uint64("SRV_ID");
            serverChosen = true;
            if (isNew)
                _serverId = chosenServer;
        } else if (!serverChosen && _serverId) {
            chosenServer = _serverId;
            serverChosen = true;
        }
        std::string network;
        bool found = false;
        if (serverChosen) {
            Stmt s(db.prepare("SELECT SRV_LAC_FOUND, SRV_LAC_NETWORK FROM SERVERS WHERE SRV_ID=:1"));
            s->bindUInt64(&chosenServer);
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                found = row->int64("SRV_LAC_FOUND") != 0;
                network = row->isNull("SRV_LAC_NETWORK") ? kDefaultLacNetwork : row->string("SRV_LAC_NETWORK");
            }
        }
        if (!found) {
            setError("enabled", std::vector<const char*>{"lac", "enabled"},
                     I18n::gettext(language, "Feature not supported by webserver"));
        } else {
            if (!isModified("php") || isNull("php")) {
                php("FastCGI");
                nullFields.remove("php");
            }
            if (_customers == 0 && _lacNetwork.empty()) {
                IpNetwork net(network);
                if (net.bitmask() >= 30)
                    setError("enabled", std::vector<const char*>{"lac", "enabled"}, "LAC network bitmask too small");
            }
        }
    }
    checkLacValues();
    ColumnValues values;
    siteBuilderColumns(db, values);
    throwOnError();

    // A contract that is no reseller contract keeps NULL there: a number,
    // even 0, makes the pending-work queries take it for one.
    if ((_plan ? _plan->getCustomers() : _customers) == 0)
        values["HC_MAXCUSTOMERS"] = static_cast<const char*>(nullptr);
    const ChosenServers chosen = chooseTopLevelServers(db, user);
    codedColumns(db, values);
    logRotateColumns(values);
    statusWordColumn(values);
    throwOnError();

    // Only what the input set is stored: a column left NULL follows the plan.
    SqlFactory f;
    updateEntry(f, isNew ? ENTRY_MODIFIED : ENTRY_UPDATE);
    if (isNew) {
        f.add("HC_CUSTOMERID", static_cast<unsigned long>(_customerId));
        f.add("HC_OWNERID", static_cast<unsigned long>(_ownerId));
        if (_serverId)
            f.add("HC_SERVERID", static_cast<unsigned long>(_serverId));
        if (_mailServerId)
            f.add("HC_MAILSERVERID", static_cast<unsigned long>(_mailServerId));
        if (_dbServerId)
            f.add("HC_DBSERVERID", static_cast<unsigned long>(_dbServerId));
        f.add("HC_UPDATESTATUS", 1);
        std::string sortText;
        unsigned long sortNumber = 0;
        splitAccountName(sortText, sortNumber);
        f.add("HC_SORT1", sortText);
        f.add("HC_SORT2", static_cast<uint64_t>(sortNumber));
        // Servers named in the input; one inherited from the reseller
        // contract wins.
        auto named = [&](const std::string& name, uint64_t& field, const char* column) {
            if (name.empty() || field)
                return;
            field = Server::get(db, name, user.getLanguage())->getId();
            f.add(column, static_cast<unsigned long>(field));
        };
        named(_webserver, _serverId, "HC_SERVERID");
        named(_mailserver, _mailServerId, "HC_MAILSERVERID");
        named(_dbserver, _dbServerId, "HC_DBSERVERID");
        Date now;
        f.add("HC_CREATED", now);
        f.set(values);
        if (_rcid) {
            f.add("HC_RCID", static_cast<unsigned long>(_rcid));
            NestedSet tree("HOSTINGCONTRACTS", "HC_ID", "HC_RCIDLEFT", "HC_RCIDRIGHT", "", "HC_RCIDROOT");
            _id = tree.insertChild(db, f, _rcid);
        } else {
            Stmt ins(f.getInsertStmt(db, "HOSTINGCONTRACTS"));
            ins->execute();
            _id = db.lastInsertId();
            // A reseller contract at the top is the root of its own tree;
            // any other contract there keeps the tree columns NULL.
            if (_customers != 0) {
                Stmt root(db.prepare(
                    "UPDATE HOSTINGCONTRACTS SET HC_RCIDROOT=:1, HC_RCIDLEFT=1, HC_RCIDRIGHT=2 WHERE HC_ID=:1"));
                root->bindUInt64(&_id);
                root->execute();
            }
        }
        ResellerSettings(db, _customerId, language).updateAccount(db, _name);
    } else {
        if (_moving) {
            auto treeColumn = [&f](const char* column, uint64_t v) {
                v ? f.add(column, static_cast<unsigned long>(v)) : f.add(column, static_cast<const char*>(nullptr));
            };
            treeColumn("HC_RCID", _rcid);
            treeColumn("HC_RCIDROOT", _rcidRoot);
            treeColumn("HC_RCIDLEFT", _rcidLeft);
            treeColumn("HC_RCIDRIGHT", _rcidRight);
            f.add("HC_CUSTOMERID", static_cast<unsigned long>(_customerId));
            f.add("HC_OWNERID", static_cast<unsigned long>(_ownerId));
        }
        if (chosen.web)
            f.add("HC_SERVERID", static_cast<unsigned long>(_serverId));
        if (chosen.mail)
            f.add("HC_MAILSERVERID", static_cast<unsigned long>(_mailServerId));
        if (chosen.db)
            f.add("HC_DBSERVERID", static_cast<unsigned long>(_dbServerId));
        Date now;
        f.add("HC_MODIFIED", now);
        f.set(values);
        std::string where = "HC_ID=:" + std::to_string(f.size() + 1);
        Stmt up(f.getUpdateStmt(db, "HOSTINGCONTRACTS", where.c_str(), 0));
        up->bindUInt64(&_id);
        up->execute();
        // Every change makes the panel rebuild and resend the whole web
        // server configuration.
        Stmt mark(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1"));
        mark->bindUInt64(&_id);
        mark->execute();
    }
    writeSystemUserOrResellerData(db, user, isNew, chosen);
    writeBackupPlans(db);
    writePermissions(db, user, isNew);
    if (isNew || isModified("lac_enabled") || isModified("lac_memMax") || isModified("lac_tasksMax"))
        writeLac(db);
    if (!isNew && _customers != 0)
        updateDerivedAccounts(db, user, static_cast<unsigned long>(_id), 0, !_overprovisioning);
    if (isModified("phpSettings"))
        savePhpSettings(db, user);
    _mailLimitChanged = !isNew && isModified("limitPerHour") && _customers == 0;
    if (!isNew && isModified("limitPerHour"))
        Mailbox::accountPolicyLimitUpdated(db, _id);
    Log::logf(Log::INFO, 0, nullptr, 0, isNew ? "Account '%.64s' successfully added." : "Account '%.64s' successfully edited.",
              _name.c_str());
    DbLog::log(db, user, DbLog::MOD_HOSTING, DbLog::LEVEL_INFO, static_cast<DbLog::Event>(isNew ? 21 : 22),
               isNew ? "Account added" : "Account edited", _name);
    _loadedTemplateId = _templateId;
    _loadedTemplateName = _templateName;
    keepLoadedCopies();
    modified.clear();
    nullFields.clear();
    _moving = false;
}

Account::ChosenServers Account::chooseTopLevelServers(DB::Connection& db, const UserInfo& user)
{
    ChosenServers chosen;
    // A contract below a reseller contract keeps the servers it was given
    // when it was made.
    if (_rcid != 0)
        return chosen;
    const std::vector<const char*> none;
    const std::string missing = I18n::gettext(language, "Missing input");
    const std::string notPermitted = I18n::gettext(language, "Object not found or not authorised for it");
    // A server named by the input that the acting user may place contracts
    // on; 0 with the finding recorded otherwise. A name that is no server
    // at all ends saving with the registry's NotFoundException.
    auto permitted = [&](const std::string& name, const char* field, bool needsAgent) -> uint64_t {
        auto server = Server::get(db, name, user.getLanguage());
        if (needsAgent && !server->isConnected()) {
            setError(field, none, I18n::gettext(language, "Webserver offline"));
            return 0;
        }
        const uint64_t id = server->getId();
        if (!user.hasObjectPermission(db, Permissions::MOD_SERVER, 3, Permissions::OBJ_SERVER,
                                      static_cast<uint32_t>(id))) {
            setError(field, none, notPermitted);
            return 0;
        }
        return id;
    };
    if (_webspace != 0 && (_loadedWebspace == 0 || _serverId == 0)) {
        if (_webserver.empty()) {
            setError("webserver", none, missing);
        } else if (uint64_t id = permitted(_webserver, "webserver", true)) {
            _serverId = id;
            chosen.web = true;
        }
    }
    if (_mailaddrs != 0 && (_loadedMailaddrs == 0 || _mailServerId == 0)) {
        if (_mailserver.empty()) {
            setError("mailserver", none, missing);
            setError("mailaddrs", none, I18n::gettext(language, "No server selected"));
        } else if (uint64_t id = permitted(_mailserver, "mailserver", false)) {
            _mailServerId = id;
            chosen.mail = true;
        }
    }
    if (_databases != 0 && (_loadedDatabases == 0 || _dbServerId == 0)) {
        if (_dbserver.empty()) {
            setError("dbserver", none, missing);
            setError("databases", none, I18n::gettext(language, "No server selected"));
        } else if (uint64_t id = permitted(_dbserver, "dbserver", false)) {
            _dbServerId = id;
            chosen.db = true;
        }
    }
    return chosen;
}

void Account::writeSystemUserOrResellerData(DB::Connection& db, const UserInfo& user, bool isNew,
                                            const ChosenServers& chosen)
{
    static const auto shellOf = [](const std::string& shell) {
        return shell == "scponly" ? FtpAccount::SHELL_SCPONLY
               : (shell == "shell" || shell == "webShell") ? FtpAccount::SHELL_SHELL
                                                           : FtpAccount::SHELL_NONE;
    };
    if (_customers != 0) {
        if (isNew)
            ResellerSettings::createSettingsEntry(db, _customerId);
        else if (chosen.web || chosen.mail || chosen.db)
            handDownServers(db, chosen);
        return;
    }
    if (_systemUserId == 0 && _serverId != 0) {
        auto server = Server::get(db, static_cast<unsigned long>(_serverId), language);
        std::string login = _name;
        StringUtil::toLower(login);
        FtpAccount account(db, *server, *this, login, language);
        account.shell(shellOf(_shell));
        account.save(db, user);
        _systemUserId = account.getId();
        _systemUserLogin = login;
    } else if (isModified("shell") && _systemUserId != 0) {
        FtpAccount account(db, static_cast<unsigned long>(_systemUserId), language);
        account.shell(shellOf(_shell));
        account.save(db, user);
    }
    // A contract that has no system user yet (no web server) has nothing
    // for the web server to update.
    if (!isNew && isModified("webspace") && _systemUserId != 0) {
        uint64_t status = 0;
        {
            Stmt s(db.prepare("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=:1"));
            s->bindUInt64(&_systemUserId);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                throw basic_Object::NotFoundException(language, "Account.AC_ID", _systemUserId);
            status = row->uint64("AC_STATUS") | FtpAccount::kStatusUpdate;
        }
        Stmt s(db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1 WHERE AC_ID=:2"));
        s->bindUInt64(&status);
        s->bindUInt64(&_systemUserId);
        s->execute();
    }
}

void Account::handDownServers(DB::Connection& db, const ChosenServers& chosen)
{
    uint64_t stored[3] = {}, root = 0, left = 0, right = 0;
    {
        Stmt s(db.prepare("SELECT HC_SERVERID, HC_MAILSERVERID, HC_DBSERVERID, HC_RCID, HC_RCIDROOT, HC_RCIDLEFT, "
                          "HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_ID=:1"));
        s->bindUInt64(&_id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw std::runtime_error("Database error - account record not found!");
        stored[0] = row->uint64("HC_SERVERID");
        stored[1] = row->uint64("HC_MAILSERVERID");
        stored[2] = row->uint64("HC_DBSERVERID");
        root = row->uint64("HC_RCIDROOT");
        left = row->uint64("HC_RCIDLEFT");
        right = row->uint64("HC_RCIDRIGHT");
    }
    // Every contract inside the reseller's interval that has no such server
    // yet gets this one.
    static const char* const kSql[3] = {
        "UPDATE HOSTINGCONTRACTS SET HC_SERVERID=:1 WHERE HC_SERVERID IS NULL AND HC_RCIDROOT=:2 AND HC_RCIDLEFT > :3 "
        "AND HC_RCIDRIGHT < :4",
        "UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=:1 WHERE HC_MAILSERVERID IS NULL AND HC_RCIDROOT=:2 AND "
        "HC_RCIDLEFT > :3 AND HC_RCIDRIGHT < :4",
        "UPDATE HOSTINGCONTRACTS SET HC_DBSERVERID=:1 WHERE HC_DBSERVERID IS NULL AND HC_RCIDROOT=:2 AND HC_RCIDLEFT > "
        ":3 AND HC_RCIDRIGHT < :4",
    };
    const bool inMap[3] = {chosen.web, chosen.mail, chosen.db};
    for (int i = 0; i < 3; ++i) {
        if (!inMap[i] || stored[i] == 0)
            continue;
        Stmt s(db.prepare(kSql[i]));
        s->bindUInt64(&stored[i]);
        s->bindUInt64(&root);
        s->bindUInt64(&left);
        s->bindUInt64(&right);
        s->execute();
    }
}

void Account::writeBackupPlans(DB::Connection& db)
{
    {
        Stmt s(db.prepare("DELETE FROM HOSTINGCONTRACTSBACKUP WHERE HCB_CONTRACTID=:1"));
        s->bindUInt64(&_id);
        s->execute();
    }
    std::vector<uint64_t> done;
    for (const auto& element : _backupPlans) {
        auto* plan = dynamic_cast<const BackupPlanSelection*>(element.get());
        if (!plan)
            continue;
        uint64_t planId = plan->getId(), keep = plan->getKeep();
        // The first keep count of a plan named twice wins.
        if (std::find(done.begin(), done.end(), planId) != done.end())
            continue;
        done.push_back(planId);
        Stmt s(db.prepare("INSERT INTO HOSTINGCONTRACTSBACKUP (HCB_CONTRACTID, HCB_BACKUPPLANID, HCB_KEEP) VALUES (:1, "
                          ":2, :3)"));
        s->bindUInt64(&_id);
        s->bindUInt64(&planId);
        s->bindUInt64(&keep);
        s->execute();
    }
}

void Account::writePermissions(DB::Connection& db, const UserInfo& user, bool isNew)
{
    const uint32_t id = static_cast<uint32_t>(_id), customer = static_cast<uint32_t>(_customerId);
    if (!isNew) {
        Permissions::deleteGroupCustomer(db, 1, id, _customerId);
        Permissions::deleteCustomerPermissions(db, 1, id, _customerId);
    }
    auto grant = [&](uint32_t module, uint32_t permission, bool negative) {
        Permissions::addCustomerPermission(db, module, permission, 1, id, customer, negative);
    };
    grant(2, 0, false);
    const bool withPlan = _templateId != 0 && _plan;
    const uint64_t group = withPlan ? _plan->getPermissionGroupId() : 0;
    if (!withPlan) {
        for (uint32_t p : {1u, 4u, 5u, 3u})
            grant(1, p, false);
        if (_customers != 0) {
            for (auto [m, p] : {std::pair{2u, 1u}, {2u, 2u}, {2u, 10u}, {1u, 7u}, {1u, 9u}, {1u, 10u}})
                grant(m, p, false);
        }
    } else if (group > 0) {
        // No group, no membership: a plan without one gives nothing further.
        Permissions::addCustomerToGroup(db, 1, id, _customerId, group);
    }
    struct Feature {
        bool on;
        const char* name;
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        bool everyContract;
        const char* alsoForGrant;
    };
    const Feature features[] = {
        {_api, "api", {{1, 2}}, true, nullptr},
        {_users != 1, "users", {{1, 6}}, true, nullptr},
        {_webspace != 0, "webspace", {{2, 3}}, false, nullptr},
        {_tlsManagement, "tls", {{2, 12}}, false, nullptr},
        {_extDomains != 0, "extDomains", {{2, 8}}, false, nullptr},
        {_ftpAccounts != 0, "ftpAccounts", {{2, 5}, {2, 4}}, false, nullptr},
        {_databases != 0, "databases", {{2, 6}}, false, nullptr},
        {_mailaddrs != 0, "mailaddrs", {{2, 7}}, false, nullptr},
        {_cronjobs != 0, "cronjobs", {{2, 11}}, false, nullptr},
        {_apps != 0, "apps", {{2, 9}}, false, nullptr},
        {_sbSites != 0, "sitebuilder_sites", {{2, 16}}, false, nullptr},
        {_backupCount != 0, "backup_count", {{2, 15}}, false, "backup_plans"},
        {_shell == "webShell", "shell", {{2, 17}}, false, nullptr},
    };
    for (const auto& f : features) {
        if (!f.everyContract && _customers != 0)
            continue;
        const bool own = isOverwritten(f.name);
        if (f.on && (!withPlan || own || (f.alsoForGrant && isOverwritten(f.alsoForGrant)))) {
            for (auto [m, p] : f.pairs)
                grant(m, p, false);
        } else if (!f.on && withPlan && own) {
            for (auto [m, p] : f.pairs)
                grant(m, p, true);
        }
    }
    if (user.getCustomerId() == _customerId && !user.isMainUser(db)) {
        Permissions::copyCustomerPermissionsToUser(db, 1, id, _customerId, user.getUserId());
        if (withPlan && group > 0)
            Permissions::copyGroupPermissionsToUser(db, 1, id, _customerId, group, user.getUserId());
    }
}

void Account::writeLac(DB::Connection& db)
{
    bool hasRow = false;
    {
        Stmt s(db.prepare("SELECT LAC_CONTRACTID FROM LAC WHERE LAC_CONTRACTID=:1"));
        s->bindUInt64(&_id);
        s->execute();
        hasRow = s->fetchRow() != nullptr;
    }
    if (!hasRow && !_lacEnabled && !isModified("lac_memMax") && !isModified("lac_tasksMax"))
        return;
    auto write = [&](bool withNetwork) {
        SqlFactory f;
        f.add("LAC_ENABLED", _lacEnabled ? 1 : 0);
        if (!isNull("lac_memMax"))
            f.add("LAC_MEM_MAX", static_cast<long>(_lacMemMax));
        else
            f.add("LAC_MEM_MAX", static_cast<const char*>(nullptr));
        if (!isNull("lac_tasksMax"))
            f.add("LAC_TASKS_MAX", static_cast<long>(_lacTasksMax));
        else
            f.add("LAC_TASKS_MAX", static_cast<const char*>(nullptr));
        if (withNetwork) {
            f.add("LAC_NETWORK", _lacNetwork);
            f.add("LAC_NETWORK_OFFSET", static_cast<unsigned int>(_lacOffset));
            f.add("LAC_SERVERID", static_cast<unsigned long>(_serverId));
        }
        if (!hasRow) {
            f.add("LAC_CONTRACTID", static_cast<unsigned long>(_id));
            Stmt s(f.getInsertStmt(db, "LAC"));
            s->execute();
        } else {
            std::string where = "LAC_CONTRACTID=:" + std::to_string(f.size() + 1);
            Stmt s(f.getUpdateStmt(db, "LAC", where.c_str(), 0));
            s->bindUInt64(&_id);
            s->execute();
        }
        hasRow = true;
    };
    if (!_lacEnabled || _customers != 0 || !_lacNetwork.empty() || !_serverId) {
        write(_lacEnabled && _lacOffset != 0);
        return;
    }
    std::string network = kDefaultLacNetwork;
    {
        Stmt s(db.prepare("SELECT SRV_LAC_NETWORK FROM SERVERS WHERE SRV_ID=:1"));
        s->bindUInt64(&_serverId);
        s->execute();
        if (DB::Row* row = s->fetchRow(); row && !row->isNull("SRV_LAC_NETWORK"))
            network = row->string("SRV_LAC_NETWORK");
    }
    allocateLacNetwork(db, _serverId, network);
    if (hasErrors())
        throwOnError();
    // The search saw only what was committed when it ran; the unique index
    // on (server, offset) is what keeps two saves from sharing a block.
    for (int attempt = 0;; ++attempt) {
        try {
            write(true);
            return;
        } catch (const DB::DBException& e) {
            // Only a block taken meanwhile is worth another try: any other
            // failure (a deadlock has rolled the transaction back) ends the
            // save.
            const std::string what = e.what();
            const bool taken = what.find("Duplicate entry") != std::string::npos ||
                               what.find("UNIQUE constraint failed") != std::string::npos;
            if (!taken || attempt + 1 >= kLacClaimAttempts)
                throw;
        }
        IpNetwork net(network);
        const uint64_t blocks = uint64_t(1) << (30 - net.bitmask());
        uint64_t next = _lacOffset + 4;
        if (next >= 4 * blocks)
            next = 4;
        _lacOffset = static_cast<uint32_t>(next);
        unsigned int raw = 0, second = 0;
        net.getRaw(&raw, &second);
        _lacNetwork = static_cast<std::string>(::IpAddress(4, raw + _lacOffset, 0)) + "/30";
    }
}

void Account::allocateLacNetwork(DB::Connection& db, uint64_t serverId, const std::string& network)
{
    const std::vector<const char*> path{"lac", "enabled"};
    IpNetwork net(network);
    if (net.bitmask() >= 30) {
        setError("enabled", path, "LAC network bitmask too small");
        return;
    }
    const uint64_t n = uint64_t(1) << (30 - net.bitmask());
    uint64_t r = common::Util::getRandom() & (n - 1);
    if (r == 0)
        r = 1;
    const uint64_t start = 4 * r;
    uint64_t offset = start;
    bool down = false;
    {
        Stmt s(db.prepare("SELECT LAC_NETWORK_OFFSET FROM HOSTINGCONTRACTS, LAC WHERE HC_SERVERID=:1 AND "
                          "HC_ID=LAC_CONTRACTID AND LAC_NETWORK_OFFSET >= :2 ORDER BY LAC_NETWORK_OFFSET"));
        s->bindUInt64(&serverId);
        s->bindUInt64(&start);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (offset >= 4 * n) {
                down = true;
                break;
            }
            if (row->uint64("LAC_NETWORK_OFFSET") != offset)
                break;
            offset += 4;
        }
        if (offset >= 4 * n)
            down = true;
    }
    if (down) {
        offset = start;
        Stmt s(db.prepare("SELECT LAC_NETWORK_OFFSET FROM HOSTINGCONTRACTS, LAC WHERE HC_SERVERID=:1 AND "
                          "HC_ID=LAC_CONTRACTID AND LAC_NETWORK_OFFSET <= :2 ORDER BY LAC_NETWORK_OFFSET DESC"));
        s->bindUInt64(&serverId);
        s->bindUInt64(&start);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            if (row->uint64("LAC_NETWORK_OFFSET") != offset)
                break;
            offset -= 4;
            if (offset == 0)
                break;
        }
    }
    if (offset == 0) {
        setError("enabled", path, "No IP address available for container");
        return;
    }
    unsigned int raw = 0, second = 0;
    net.getRaw(&raw, &second);
    _lacNetwork = static_cast<std::string>(::IpAddress(4, raw + static_cast<unsigned int>(offset), 0)) + "/30";
    _lacOffset = static_cast<uint32_t>(offset);
}

// ---- search ----

nlohmann::json Account::search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                               uint32_t limit)
{
    static const SearchGroup contracts = {"accounts", "Accounts", "accounts", "HC_NAME", "",
        "(HC_NAME LIKE :6 OR HC_COMMENT LIKE :6)", "DISTINCT HC_NAME", "SELECT *", "ORDER BY HC_NAME", "HC_NAME"};
    return searchGroup(db, user, text, offset, limit, contracts);
}

// ---- deletion and pending operations ----

void Account::remove(DB::Connection& db, const UserInfo& user)
{
    if (_rcidRight - _rcidLeft > 1)
        throw basic_Object::InputException(
            I18n::gettext(user.getLanguage(), "There are still accounts existing based on this account."));
    if (_customerId != 1) {
        bool stillReseller = false;
        {
            Stmt s(db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON HC_PLANID=HP_ID WHERE "
                              "HC_CUSTOMERID=:1 AND HC_ID<>:2 AND HC_DELETED=0 AND (HC_MAXCUSTOMERS IS NOT NULL OR "
                              "HP_MAXCUSTOMERS IS NOT NULL)"));
            s->bindUInt64(&_customerId);
            s->bindUInt64(&_id);
            s->execute();
            stillReseller = s->fetchRow() != nullptr;
        }
        if (!stillReseller)
            ResellerSettings(db, _customerId, language).remove(db, user);
    }
    if (_customers != 0) {
        // A reseller contract has nothing on the servers of its own: it
        // goes at once.
        deleteFromDb(db, _id);
        _id = UINT64_MAX;
    } else {
        Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_DELETED=1 WHERE HC_ID=:1"));
        s->bindUInt64(&_id);
        s->execute();
        _deleted = true;
    }
    Log::logf(Log::INFO, 0, nullptr, 0, "Account '%.64s' successfully removed.", _name.c_str());
    DbLog::log(db, user, DbLog::MOD_HOSTING, DbLog::LEVEL_INFO, static_cast<DbLog::Event>(23), "Account deleted",
               _name);
}

nlohmann::json Account::getDeleteObjects(DB::Connection& db) const
{
    nlohmann::json out = nlohmann::json::object();
    uint64_t id = _id;
    auto list = [&](const char* key, const char* sql, const std::function<std::string(DB::Row*)>& element) {
        Stmt s(db.prepare(sql));
        s->bindUInt64(&id);
        s->execute();
        nlohmann::json items = nlohmann::json::array();
        while (DB::Row* row = s->fetchRow())
            items.push_back(element(row));
        if (!items.empty())
            out[key] = std::move(items);
    };
    auto text = [](DB::Row* row, const char* column) {
        const char* v = row->string(column);
        return std::string(v ? v : "");
    };
    list("databases", "SELECT DISTINCT DB_NAME FROM DBS WHERE DB_CONTRACTID=:1 ORDER BY DB_NAME",
         [&](DB::Row* r) { return text(r, "DB_NAME"); });
    list("domains", "SELECT DISTINCT D_NAME, D_NAME_IDN FROM DOMAINS WHERE D_CONTRACTID=:1 ORDER BY D_NAME_IDN, D_NAME",
         [&](DB::Row* r) { return r->isNull("D_NAME_IDN") ? text(r, "D_NAME") : text(r, "D_NAME_IDN"); });
    list("email", "SELECT DISTINCT MB_NAME, MB_DOMAIN FROM MAILBOXES WHERE MB_CONTRACTID=:1 ORDER BY MB_NAME, MB_DOMAIN",
         [&](DB::Row* r) { return text(r, "MB_NAME") + "@" + text(r, "MB_DOMAIN"); });
    list("ftp", "SELECT DISTINCT AC_LOGIN FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_INTERNAL=0 ORDER BY AC_LOGIN",
         [&](DB::Row* r) { return text(r, "AC_LOGIN"); });
    list("sitebuildersites", "SELECT DISTINCT SBS_DOMAIN FROM SBSITES WHERE SBS_CONTRACTID=:1 ORDER BY SBS_DOMAIN",
         [&](DB::Row* r) { return text(r, "SBS_DOMAIN"); });
    return out;
}

void Account::deleteFromDb(DB::Connection& db, uint64_t id)
{
    int64_t customer = 0, root = 0, group = 0, systemUser = 0;
    {
        Stmt s(db.prepare("SELECT HOSTINGCONTRACTS.*, HP_MAXCUSTOMERS, HP_PERMISSIONGROUPID, AC_ID FROM "
                          "(HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID)) LEFT JOIN ACCOUNTS ON "
                          "(HC_ID=AC_CONTRACTID AND AC_TYPE=0) WHERE HC_ID=:1"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Subscription id=%lu not found!", static_cast<unsigned long>(id));
            return;
        }
        systemUser = row->int32("AC_ID");
        customer = row->int32("HC_CUSTOMERID");
        root = row->int32("HC_RCIDROOT");
        group = row->int64("HP_PERMISSIONGROUPID");
    }
    if (systemUser > 0) {
        Stmt s(db.prepare("DELETE FROM ACCOUNTS WHERE AC_ID=:1"));
        s->bindInt64(&systemUser);
        s->execute();
    }
    {
        Stmt s(db.prepare("DELETE FROM BACKUPS where B_CONTRACTID=:1"));
        s->bindUInt64(&id);
        s->execute();
    }
    if (root > 0) {
        try {
            NestedSet tree("HOSTINGCONTRACTS", "HC_ID", "HC_RCIDLEFT", "HC_RCIDRIGHT", "", "HC_RCIDROOT");
            tree.removeLeaf(db, id);
        } catch (const DB::DBException&) {
            throw;
        } catch (const std::runtime_error& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Deletion of HC_ID=%lu failed: %s", static_cast<unsigned long>(id),
                      e.what());
            return;
        }
    } else {
        Stmt s(db.prepare("DELETE FROM HOSTINGCONTRACTS WHERE HC_ID=:1"));
        s->bindUInt64(&id);
        s->execute();
    }
    if (group > 0)
        Permissions::deleteGroupCustomer(db, 1, static_cast<uint32_t>(id), static_cast<unsigned long>(customer));
    Permissions::deleteCustomerPermissions(db, 1, static_cast<uint32_t>(id), static_cast<unsigned long>(customer));
}

void Account::vhostConfigStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data)
{
    if (data.is_null() || data.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, "QV.web.vhostConfig.status without JSON data");
        return;
    }
    auto text = [&data](const char* key) {
        auto it = data.find(key);
        return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string server = text("server"), name = text("name");
    std::string msg = text("msg");
    const bool ok = data.at("status").get<bool>();
    if (ok && msg.empty())
        msg = "Configuration ok.";
    if (ok) {
        uint64_t id = 0, customer = 0, locked = 0;
        {
            Stmt s(db.prepare("SELECT HC_ID, HC_CUSTOMERID, HC_LOCKED_V3 FROM HOSTINGCONTRACTS WHERE HC_SERVERID=:1 AND "
                              "HC_NAME=:2"));
            s->bindUInt64(&serverId);
            s->bindString(name.c_str());
            s->execute();
            if (DB::Row* row = s->fetchRow()) {
                id = row->uint64("HC_ID");
                customer = row->uint64("HC_CUSTOMERID");
                locked = row->uint64("HC_LOCKED_V3");
            }
        }
        if (!id) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "SUBSCRIPTION '%.64s' NOT FOUND!?", name.c_str());
        } else {
            auto it = data.find("updatestatus");
            if (it != data.end() && !it->is_null()) {
                int64_t seen = it->get<int64_t>();
                Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0 WHERE HC_ID=:1 AND HC_UPDATESTATUS<=:2"));
                s->bindUInt64(&id);
                s->bindInt64(&seen);
                s->execute();
            } else {
                Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=0 WHERE HC_ID=:1"));
                s->bindUInt64(&id);
                s->execute();
            }
            if (locked & 4) {
                uint64_t rest = locked & ~uint64_t(4);
                Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_LOCKED_V3=:1 WHERE HC_ID=:2"));
                s->bindUInt64(&rest);
                s->bindUInt64(&id);
                s->execute();
            }
            std::vector<uint64_t> gone;
            {
                Stmt s(db.prepare("SELECT SSL_ID, SSL_NAME FROM SSLCERTS LEFT JOIN SUBDOMAINS ON (SSL_ID=SD_SSL_CERTID) "
                                  "WHERE (SSL_CUSTOMERID=:1 OR (SSL_OWNERID=:1 AND SSL_CUSTOMERID IS NULL)) AND SD_ID "
                                  "IS NULL AND SSL_FILENAME IS NOT NULL AND SSL_STATUS=4"));
                s->bindUInt64(&customer);
                s->execute();
                while (DB::Row* row = s->fetchRow())
                    gone.push_back(row->uint64("SSL_ID"));
            }
            for (uint64_t cert : gone) {
                Stmt s(db.prepare("DELETE FROM SSLCERTS WHERE SSL_ID=:1"));
                s->bindUInt64(&cert);
                s->execute();
            }
        }
    }
    if (!server.empty()) {
        uint32_t wsStatus = ok ? 3 : 4;
        Stmt s(db.prepare("UPDATE WEBSERVERS SET WS_STATUS=:1, WS_STATUSMSG=:2 WHERE WS_SERVERID=:3 AND WS_NAME=:4"));
        s->bindUInt32(&wsStatus);
        s->bindString(msg.c_str());
        s->bindUInt64(&serverId);
        s->bindString(server.c_str());
        s->execute();
    }
}

nlohmann::json Account::getPhpVersions(DB::Connection& db, uint64_t keep) const
{
    std::string sql = "SELECT * FROM WEBRUNTIMES WHERE WR_SERVERID=:1 AND WR_LANGUAGE=1 AND WR_FOUND=1";
    const bool withKeep = !_phpRestricted && keep != 0;
    if (!_phpRestricted)
        sql += std::string(" AND (WR_RESTRICTED=0") + (withKeep ? " OR WR_ID=:2" : "") + ")";
    sql += " ORDER BY WR_PRIO, WR_VERSION";
    Stmt s(db.prepare(sql.c_str()));
    uint64_t server = _serverId;
    s->bindUInt64(&server);
    if (withKeep)
        s->bindUInt64(&keep);
    s->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        const uint64_t api = row->uint64("WR_API");
        if ((_php == "suPHP" || _php == "FastCGI") && !(api & 1))
            continue;
        if (_php == "FPM" && !(api & 2))
            continue;
        nlohmann::json runtime = WebRuntime(row, language).compactJson();
        if (row->uint64("WR_PRIO") == 0 && out.empty())
            runtime["default"] = true;
        out.push_back(std::move(runtime));
    }
    return out;
}

// Every override is tried; the refused ones are reported together under
// "phpSettings", keyed "name/minVersion/maxVersion".
void Account::savePhpSettings(DB::Connection& db, const UserInfo& user)
{
    nlohmann::json refused = nlohmann::json::object();
    for (const auto& item : _phpSettings) {
        auto* setting = dynamic_cast<PhpSettingAccount*>(item.get());
        if (!setting)
            continue;
        try {
            setting->save(db, user, *this);
        } catch (const basic_Object::InputException& e) {
            const std::string key =
                setting->getName() + "/" + setting->getMinVersion() + "/" + setting->getMaxVersion();
            refused[key] = e.errors.is_object() && e.errors.contains("value") ? e.errors["value"]
                                                                              : nlohmann::json(e.message);
        }
    }
    if (!refused.empty()) {
        setErrorNS("phpSettings", {}, refused);
        throwOnError();
    }
}

std::list<std::shared_ptr<PhpSettingAccount>> Account::loadAvailablePhpSettings(DB::Connection& db,
                                                                                const UserInfo& user,
                                                                                const std::string& identifier) const
{
    // The owner acts at level 1, as the overrides' save judges it; the
    // contract's own customer below a reseller does not.
    const auto level = !identifier.empty() || user.getCustomerId() == _ownerId ? PhpSettingAccount::MODIFY_ACCOUNT
                                                                                   : PhpSettingAccount::MODIFY_USER;
    return PhpSettingAccount::getList(db, _id, level, language);
}

nlohmann::json Account::getAvailableApps(DB::Connection& db) const
{
    Stmt s(db.prepare("SELECT APP_NAME, AR_NAME FROM APPS, APPREPO WHERE APP_CONTRACTID=:1 AND APP_STATUS=10 AND "
                      "APP_APPID=AR_ID ORDER BY AR_NAME"));
    uint64_t id = _id;
    s->bindUInt64(&id);
    s->execute();
    nlohmann::json out = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("APP_NAME") || row->isNull("AR_NAME"))
            continue;
        out.push_back({{"id", row->string("APP_NAME")}, {"name", row->string("AR_NAME")}});
    }
    return out;
}

namespace {

// An agent may send answers as fast as it likes: lines about answers that
// change nothing are written a few a minute, and the next one written
// counts those left out.
class LogBudget {
public:
    explicit LogBudget(unsigned perMinute) : _perMinute(perMinute) {}

    // True when a line may be written now; skipped then holds how many
    // were left out before it.
    bool take(unsigned long& skipped)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const time_t now = time(nullptr);
        if (now < _start || now - _start >= 60) {
            _start = now;
            _used = 0;
        }
        if (_used >= _perMinute) {
            ++_skipped;
            return false;
        }
        ++_used;
        skipped = _skipped;
        _skipped = 0;
        return true;
    }

private:
    std::mutex _mutex;
    const unsigned _perMinute;
    time_t _start = 0;
    unsigned _used = 0;
    unsigned long _skipped = 0;
};

LogBudget ignoredDeletionAnswers(10);

} // namespace

void Account::deletionStatus(DB::Connection& db, uint64_t serverId, const nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    const std::string name = data.at("name").get<std::string>();
    const bool ok = data.at("status").get<bool>();
    uint64_t id = 0;
    {
        // Only the contract's own web server may finish its deletion.
        Stmt s(db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=:1 AND HC_DELETED=1 AND HC_SERVERID=:2"));
        s->bindString(name.c_str());
        s->bindUInt64(&serverId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row) {
            // Another server's agent, or an answer for a contract that is
            // not being deleted: nothing is removed.
            unsigned long skipped = 0;
            if (ignoredDeletionAnswers.take(skipped))
                Log::logf(Log::WARNING, 0, nullptr, 0,
                          "Deletion answer for account %.64s from server %lu ignored: not being deleted there "
                          "(%lu such answers not logged before)",
                          name.c_str(), static_cast<unsigned long>(serverId), skipped);
            return;
        }
        id = row->uint64("HC_ID");
    }
    if (ok)
        deleteFromDb(db, id);
    else
        Log::logf(Log::ERR, 0, nullptr, 0, "Failed to delete account %.64s (ID %lu)", name.c_str(),
                  static_cast<unsigned long>(id));
}

void Account::handleVhostConfigStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (data.is_null() || data.empty()) {
        Log::log(Log::ERR, 0, nullptr, 0, "QV.web.vhostConfig.status without JSON data");
        return;
    }
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection db = DbPool::getConnection();
    vhostConfigStatus(db, serverId, data);
}

void Account::handleDeletionStatus(QvcpRequest& request, nlohmann::json& data)
{
    if (!data.is_object() || !data.contains("name"))
        return;
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection db = DbPool::getConnection();
    deletionStatus(db, serverId, data);
}

namespace {

std::string columnText(DB::Row* row, const char* column)
{
    const char* v = row->string(column);
    return v ? v : "";
}

std::string hostName(DB::Row* row)
{
    const std::string host = columnText(row, "SD_HOST"), domain = columnText(row, "D_NAME");
    return host.empty() ? domain : host + "." + domain;
}

enum class VhostSide { Plain, Tls, Backend };

// One virtual host of the document: its mode as sent and its destination.
// The source columns are the caller's: plain or HTTPS side, or for the
// back-end program whichever side serves the host itself.
nlohmann::json virtualHost(VhostSide side, int64_t mode, DB::Row* row, const char* destColumn, const char* appName,
                           const char* appDocroot, const char* sitePath, bool groupRevProxy)
{
    nlohmann::json vhost;
    const std::string host = hostName(row);
    if (mode == 6 && side == VhostSide::Plain) {
        vhost["type"] = 2;
        vhost["dest"] = "https://" + host + "/*";
    } else {
        vhost["type"] = mode;
        if (mode == 5) {
            if (!row->isNull(appName)) {
                std::string dest = columnText(row, appName);
                if (!row->isNull(appDocroot))
                    dest += "/" + columnText(row, appDocroot);
                vhost["dest"] = dest;
            }
        } else if (mode == 7) {
            if (!row->isNull(sitePath))
                vhost["dest"] = columnText(row, sitePath);
        } else if (!row->isNull(destColumn)) {
            vhost["dest"] = columnText(row, destColumn);
        }
    }
    const bool served = mode == 1 || mode == 5 || mode == 7;
    if (side != VhostSide::Backend && groupRevProxy && served)
        vhost["revproxy"] = true;
    if (!row->isNull("WR_CODE") && (side == VhostSide::Backend || mode == 1 || mode == 5))
        vhost["php"] = columnText(row, "WR_CODE");
    return vhost;
}

nlohmann::json groupAddresses(DB::Connection& db, uint64_t group, bool dropNull)
{
    Stmt s(db.prepare("SELECT DISTINCT IP_ADDRESS FROM IPGROUPADDRS, IPS WHERE IGA_GROUPID=:1 AND IGA_IPID=IP_ID ORDER "
                      "BY IP_VERSION, IP_ADDRESS"));
    s->bindUInt64(&group);
    s->execute();
    nlohmann::json ips = nlohmann::json::array();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("IP_ADDRESS")) {
            if (!dropNull)
                ips.push_back(nullptr);
            continue;
        }
        ips.push_back(columnText(row, "IP_ADDRESS"));
    }
    if (dropNull && ips.empty())
        return nullptr;
    return ips;
}

// The value of one php.ini setting by its type; false: the row is left out.
bool phpSetting(DB::Row* row, nlohmann::json& out)
{
    const bool own = !row->isNull("PS_PVID");
    const char* txtColumn = own ? "PS_TXT" : "PV_DEF_TXT";
    const int64_t number = row->int64(own ? "PS_INT" : "PV_DEF_INT");
    const int64_t unit = row->int64(own ? "PS_UNIT" : "PV_UNIT");
    switch (row->int64("PV_TYPE")) {
    case 0: {
        const std::string text = columnText(row, txtColumn);
        if (text.empty()) {
            out["value"] = "None";
        } else {
            // Quoted, and no longer than php.ini lines are read.
            std::string quoted = "\"" + text + "\"";
            if (quoted.size() > 513)
                quoted.resize(513);
            out["value"] = quoted;
        }
        out["t"] = "s";
        break;
    }
    case 1:
        out["value"] = number == 1 ? "On" : "Off";
        out["t"] = "b";
        break;
    case 2: {
        static const char* const units[] = {"", "K", "M", "G"};
        out["value"] = std::to_string(number) + (unit >= 1 && unit <= 3 ? units[unit] : "");
        out["t"] = "i";
        break;
    }
    case 3:
        out["value"] = columnText(row, txtColumn);
        out["t"] = "e";
        break;
    case 4:
        if (number != 1)
            return false;
        out["value"] = columnText(row, "PV_DEF_TXT");
        out["t"] = "s";
        break;
    default:
        out["t"] = "?";
        break;
    }
    if (!row->isNull("PV_VERSION_MIN"))
        out["min"] = row->int64("PV_VERSION_MIN");
    if (!row->isNull("PV_VERSION_MAX"))
        out["max"] = row->int64("PV_VERSION_MAX");
    if (row->int64("PV_MODIFY") == 2)
        out["o"] = true;
    return true;
}

} // namespace

nlohmann::json Account::vhostConfigDocument(DB::Connection& db, uint64_t id)
{
    nlohmann::json doc;
    uint64_t customer = 0;
    {
        Stmt s(db.prepare(
            "SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, ACCOUNTS.AC_LOGIN, WEBANALYTICS.*, D_NAME AS STATDOMAIN, SD_HOST "
            "AS STATHOST, CUST2.CUST_LOCKED FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON "
            "(HOSTINGCONTRACTS.HC_PLANID=HOSTINGPLANS.HP_ID) LEFT JOIN ACCOUNTS ON "
            "(HOSTINGCONTRACTS.HC_ID=ACCOUNTS.AC_CONTRACTID AND AC_TYPE=0) LEFT JOIN WEBANALYTICS ON "
            "(HOSTINGCONTRACTS.HC_SERVERID=WA_SERVERID) LEFT JOIN SUBDOMAINS ON "
            "(HOSTINGCONTRACTS.HC_STATSSUBDOMAINID=SD_ID) LEFT JOIN DOMAINS ON (SD_DOMAINID=D_ID AND D_ENABLED=1) LEFT "
            "JOIN CUSTOMERS CUST1 ON (HOSTINGCONTRACTS.HC_CUSTOMERID=CUST1.CUST_ID) LEFT JOIN CUSTOMERS CUST2 ON "
            "(CUST2.CUST_IDLEFT <= CUST1.CUST_IDLEFT AND CUST2.CUST_IDRIGHT >= CUST1.CUST_IDRIGHT AND CUST2.CUST_LOCKED = "
            "2) WHERE HOSTINGCONTRACTS.HC_ID=:1 AND HOSTINGCONTRACTS.HC_PATH IS NOT NULL AND "
            "HOSTINGCONTRACTS.HC_DELETED=0"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return nullptr;
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Triggering vHost update for subscription '%.64s'",
                  columnText(row, "HC_NAME").c_str());
        customer = row->uint64("HC_CUSTOMERID");
        auto either = [row](const char* hc, const char* hp) { return row->isNull(hc) ? hp : hc; };
        if (!row->isNull("HC_STATSLANG"))
            doc["language"] = columnText(row, "HC_STATSLANG");
        doc["cmd"] = "update";
        doc["updatestatus"] = row->int64("HC_UPDATESTATUS");
        doc["name"] = columnText(row, "HC_NAME");
        doc["user"] = columnText(row, "AC_LOGIN");
        doc["path"] = columnText(row, "HC_PATH");
        if (!row->isNull("HC_GROUPNAME"))
            doc["group"] = columnText(row, "HC_GROUPNAME");
        if (!row->isNull("WA_ID") && row->int64("HC_STATSSOFTWARE") > 0) {
            nlohmann::json stats = {{"software", row->int64("HC_STATSSOFTWARE")}};
            if (!row->isNull("WA_PATH"))
                stats["path"] = columnText(row, "WA_PATH");
            const std::string host = columnText(row, "STATHOST");
            if (!host.empty())
                stats["domain"] = host + "." + columnText(row, "STATDOMAIN");
            else if (!row->isNull("STATDOMAIN"))
                stats["domain"] = columnText(row, "STATDOMAIN");
            if (!row->isNull("HC_STATSUSER"))
                stats["user"] = columnText(row, "HC_STATSUSER");
            if (!row->isNull("HC_STATSPASSWD"))
                stats["password"] = Crypt::decrypt(row->string("HC_STATSPASSWD"));
            doc["webstats"] = std::move(stats);
        }
        if (!row->isNull("HC_ERRORLOG"))
            doc["errorlog"] = true;
        const char* condType = either("HC_LR_CONDTYPE", "HP_LR_CONDTYPE");
        const char* condValue = either("HC_LR_CONDVALUE", "HP_LR_CONDVALUE");
        const char* delType = either("HC_LR_DELTYPE", "HP_LR_DELTYPE");
        const char* delValue = either("HC_LR_DELVALUE", "HP_LR_DELVALUE");
        // Where neither the contract nor its plan holds a value, the
        // properties' initial values apply, as the contract's JSON shows.
        nlohmann::json lr;
        const bool bySize = row->int64(condType) != 0;
        lr[bySize ? "size" : "interval"] = row->isNull(condValue) ? (bySize ? 100 : 3) : row->uint64(condValue);
        const char* compress = either("HC_LR_CMP", "HP_LR_CMP");
        lr["compress"] = row->isNull(compress) || row->int64(compress) != 0;
        const bool byAge = row->isNull(delType) || row->int64(delType) != 0;
        lr[byAge ? "maxage" : "keep"] = row->isNull(delValue) ? (byAge ? 100 : 5) : row->uint64(delValue);
        doc["logrotate"] = std::move(lr);
        static const int v6[] = {0, 8, 10, 12, 16};
        const int64_t f4 = row->int64(either("HC_LOG_FILTERV4", "HP_LOG_FILTERV4"));
        const int64_t f6 = row->int64(either("HC_LOG_FILTERV6", "HP_LOG_FILTERV6"));
        if (f4 >= 1 && f4 <= 4)
            doc["filterv4"] = f4;
        if (f6 >= 1 && f6 <= 4)
            doc["filterv6"] = v6[f6];
        doc["suspended"] = row->int64("CUST_LOCKED") == 2 || (row->uint64("HC_LOCKED_V3") & 2) != 0;
    }

    // What a reseller above does not have, the contract cannot use.
    int64_t php = 0, cgi = 0, ssi = 0, shell = 0;
    {
        Stmt s(db.prepare(
            "SELECT HOSTINGCONTRACTS.*, HOSTINGPLANS.*, ACCOUNTS.AC_LOGIN, ACCOUNTS.AC_SHELL, RC.HC_ID AS RC_ID, RC.HC_PHP "
            "AS RC_PHP, RP.HP_PHP AS RP_PHP, RC.HC_CGI AS RC_CGI, RP.HP_CGI AS RP_CGI, RC.HC_SSI AS RC_SSI, RP.HP_SSI AS "
            "RP_SSI, RC.HC_SHELLACCESS AS RC_SHELLACCESS, RP.HP_SHELLACCESS AS RP_SHELLACCESS FROM HOSTINGCONTRACTS LEFT "
            "JOIN HOSTINGPLANS ON (HOSTINGCONTRACTS.HC_PLANID=HOSTINGPLANS.HP_ID) LEFT JOIN HOSTINGCONTRACTS RC ON "
            "(HOSTINGCONTRACTS.HC_RCIDROOT = RC.HC_RCIDROOT AND RC.HC_RCIDLEFT < HOSTINGCONTRACTS.HC_RCIDLEFT AND "
            "RC.HC_RCIDRIGHT > HOSTINGCONTRACTS.HC_RCIDRIGHT) LEFT JOIN HOSTINGPLANS RP ON (RC.HC_PLANID=RP.HP_ID) LEFT "
            "JOIN ACCOUNTS ON (HOSTINGCONTRACTS.HC_ID=AC_CONTRACTID AND AC_TYPE=0 AND AC_DELETED=0) WHERE "
            "HOSTINGCONTRACTS.HC_ID=:1 AND HOSTINGCONTRACTS.HC_PATH IS NOT NULL AND HOSTINGCONTRACTS.HC_DELETED=0"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return nullptr;
        auto value = [row](const char* own, const char* plan) {
            return row->isNull(own) ? row->int64(plan) : row->int64(own);
        };
        php = value("HC_PHP", "HP_PHP");
        cgi = value("HC_CGI", "HP_CGI");
        ssi = value("HC_SSI", "HP_SSI");
        if (!row->isNull("AC_LOGIN")) {
            shell = row->int64("AC_SHELL");
            doc["user"] = columnText(row, "AC_LOGIN");
        }
        for (; row && !row->isNull("RC_ID"); row = s->fetchRow()) {
            if (value("RC_PHP", "RP_PHP") == 0)
                php = 0;
            if (value("RC_CGI", "RP_CGI") == 0)
                cgi = 0;
            if (value("RC_SSI", "RP_SSI") == 0)
                ssi = 0;
            shell = std::min(shell, value("RC_SHELLACCESS", "RP_SHELLACCESS"));
        }
    }
    doc["hasPHP"] = php;
    doc["hasCGI"] = cgi == 1;
    doc["hasSSI"] = ssi == 1;
    doc["shell"] = shell == 1 ? "scponly" : shell == 2 ? "sh" : "nologin";

    nlohmann::json vhosts = nlohmann::json::array();
    struct Group {
        uint64_t id;
        std::string name, server;
        int64_t ssl = 0, http2 = 0, wsHttp2 = 0, revProxy = 0;
    };
    auto groups = [&](const char* sql, bool tls, bool withRevProxy) {
        std::vector<Group> out;
        Stmt s(db.prepare(sql));
        s->bindUInt64(&id);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            Group g{row->uint64("SD_IPGROUPID"), columnText(row, "IG_NAME"), columnText(row, "WS_NAME")};
            if (tls) {
                g.ssl = row->int64("IG_SSL");
                g.http2 = row->int64("IG_HTTP2");
                g.wsHttp2 = row->int64("WS_HTTP2");
            }
            if (withRevProxy)
                g.revProxy = row->int64("IG_REVPROXY");
            out.push_back(std::move(g));
        }
        return out;
    };
    // Plain HTTP, one entry per IP group.
    for (const auto& g : groups("SELECT DISTINCT SD_IPGROUPID, IG_NAME, IG_REVPROXY, WS_NAME FROM DOMAINS, SUBDOMAINS, "
                                "IPGROUPS, WEBSERVERS WHERE D_CONTRACTID=:1 AND D_ENABLED=1 AND D_ID=SD_DOMAINID AND "
                                "SD_WEBCONFIG > 0 AND SD_IPGROUPID=IG_ID AND IG_SERVICE=1 AND IG_SERVERID=WS_ID ORDER BY "
                                "WS_NAME, IG_NAME",
                                false, true)) {
        nlohmann::json entry = {{"server", g.server}, {"ssl", false}, {"ipgroup", g.name},
                                {"ips", groupAddresses(db, g.id, false)}};
        nlohmann::json domains = nlohmann::json::object();
        Stmt s(db.prepare("SELECT SD_ID, SD_HOST, D_NAME, SD_WEBCONFIG, SD_WEBDESTINATION, APP_NAME, APP_DOCROOT, "
                          "SBS_PATH, WR_CODE FROM DOMAINS, SUBDOMAINS LEFT JOIN APPS ON (SD_WEBCONFIG=5 AND "
                          "SD_WEBAPPID=APP_ID) LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBS_ID) LEFT JOIN "
                          "WEBRUNTIMES ON (SD_PHPVERSIONID=WR_ID) WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND "
                          "SD_IPGROUPID=:2 AND SD_WEBCONFIG > 0 AND D_ENABLED=1 ORDER BY D_NAME, SD_HOST"));
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            domains[hostName(row)] = virtualHost(VhostSide::Plain, row->int64("SD_WEBCONFIG"), row, "SD_WEBDESTINATION",
                                                 "APP_NAME", "APP_DOCROOT", "SBS_PATH", g.revProxy > 0);
        entry["domains"] = std::move(domains);
        vhosts.push_back(std::move(entry));
    }
    // HTTPS, one entry per IP group and certificate.
    for (const auto& g : groups("SELECT DISTINCT SD_IPGROUPID, IG_NAME, IG_SSL, IG_HTTP2, IG_REVPROXY, WS_NAME, WS_HTTP2 "
                                "FROM DOMAINS, SUBDOMAINS, IPGROUPS, WEBSERVERS WHERE D_CONTRACTID=:1 AND D_ENABLED=1 AND "
                                "D_ID=SD_DOMAINID AND SD_SSL_WEBCONFIG > 0 AND SD_IPGROUPID=IG_ID AND IG_SERVICE=1 AND "
                                "IG_SSL>0 AND IG_SERVERID=WS_ID ORDER BY WS_NAME, IG_NAME",
                                true, true)) {
        const nlohmann::json ips = groupAddresses(db, g.id, true);
        Stmt s(db.prepare(
            "SELECT SD_ID, SD_HOST, D_NAME, SD_SSL_CERTID, SD_SSL_WEBCONFIG, SD_SSL_WEBDESTINATION, SD_SSL_HSTS, "
            "APP_NAME, APP_DOCROOT, SBS_PATH, WR_CODE, SSL_ID, SSL_KEY, SSL_CRT, SSL_CACHAIN, SSL_NAME, SSL_FILENAME FROM DOMAINS, "
            "SUBDOMAINS LEFT JOIN APPS ON (SD_SSL_WEBCONFIG=5 AND SD_SSL_WEBAPPID=APP_ID) LEFT JOIN SBSITES ON "
            "(SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SBS_ID) LEFT JOIN WEBRUNTIMES ON (SD_PHPVERSIONID=WR_ID), SSLCERTS "
            "WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND SD_IPGROUPID=:2 AND SD_SSL_WEBCONFIG > 0 AND D_ENABLED=1 AND "
            "SD_SSL_CERTID=SSL_ID AND SSL_STATUS=2 AND SSL_KEY IS NOT NULL AND SSL_CRT IS NOT NULL ORDER BY SSL_NAME, "
            "SSL_ID, D_NAME, SD_HOST"));
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        nlohmann::json entry;
        uint64_t certificate = 0;
        while (DB::Row* row = s->fetchRow()) {
            const uint64_t cert = row->uint64("SSL_ID");
            if (entry.is_null() || cert != certificate) {
                if (!entry.is_null())
                    vhosts.push_back(std::move(entry));
                certificate = cert;
                const std::string crt = columnText(row, "SSL_CRT");
                entry = {{"server", g.server}, {"ssl", true}, {"ipgroup", g.name}, {"ips", ips}};
                if (g.http2 == 1 && g.wsHttp2 == 1)
                    entry["http2"] = true;
                entry["ssl_strong"] = (g.ssl & 2) != 0;
                if (g.ssl & 4)
                    entry["ssl_notls1"] = true;
                entry["ssl_filename"] = columnText(row, "SSL_FILENAME");
                entry["ssl_key"] = Crypt::decrypt(columnText(row, "SSL_KEY"));
                entry["ssl_crt"] = crt;
                if (!columnText(row, "SSL_CACHAIN").empty())
                    entry["ssl_ca"] = columnText(row, "SSL_CACHAIN");
                if (::TlsCert(crt.c_str(), "").hasOcsp())
                    entry["ssl_ocsp"] = true;
                entry["domains"] = nlohmann::json::object();
            }
            nlohmann::json& host = entry["domains"][hostName(row)];
            host = virtualHost(VhostSide::Tls, row->int64("SD_SSL_WEBCONFIG"), row, "SD_SSL_WEBDESTINATION",
                               "APP_NAME", "APP_DOCROOT", "SBS_PATH", g.revProxy > 0);
            // The web server sends it as the header's max-age, in seconds.
            if (!row->isNull("SD_SSL_HSTS") && row->uint64("SD_SSL_HSTS") > 0)
                host["hsts"] = row->uint64("SD_SSL_HSTS");
        }
        if (!entry.is_null())
            vhosts.push_back(std::move(entry));
    }
    // The back-end program behind a reverse proxy serves the proxied hosts
    // once more, on the loopback address and without TLS.
    for (const auto& g : groups("SELECT DISTINCT SD_IPGROUPID, IG_NAME, WS_NAME FROM DOMAINS, SUBDOMAINS, IPGROUPS, "
                                "WEBSERVERS WHERE D_CONTRACTID=:1 AND D_ENABLED=1 AND D_ID=SD_DOMAINID AND "
                                "(SD_WEBCONFIG=1 OR SD_WEBCONFIG=5 OR SD_WEBCONFIG=7 OR SD_SSL_WEBCONFIG=1 OR "
                                "SD_SSL_WEBCONFIG=5 OR SD_SSL_WEBCONFIG=7) AND SD_IPGROUPID=IG_ID AND IG_SERVICE=1 AND "
                                "IG_SERVERID=WS_ID AND IG_REVPROXY > 0 ORDER BY WS_NAME, IG_NAME",
                                false, false)) {
        nlohmann::json domains = nlohmann::json::object();
        Stmt s(db.prepare(
            "SELECT SD_HOST, D_NAME, SD_WEBCONFIG, SD_WEBDESTINATION, SD_SSL_WEBCONFIG, SD_SSL_WEBDESTINATION, "
            "APPS.APP_NAME, SSLAPPS.APP_NAME AS SSL_APP_NAME, APPS.APP_DOCROOT, SSLAPPS.APP_DOCROOT AS SSL_APP_DOCROOT, "
            "SBSITES.SBS_PATH, SSLSBS.SBS_PATH AS SSLSBS_PATH, WR_CODE FROM DOMAINS, SUBDOMAINS LEFT JOIN APPS ON "
            "(SD_WEBCONFIG=5 AND SD_WEBAPPID=APPS.APP_ID) LEFT JOIN APPS SSLAPPS ON (SD_SSL_WEBCONFIG=5 AND "
            "SD_SSL_WEBAPPID=SSLAPPS.APP_ID) LEFT JOIN SBSITES ON (SD_WEBCONFIG=7 AND SD_WEBAPPID=SBSITES.SBS_ID) LEFT "
            "JOIN SBSITES SSLSBS ON (SD_SSL_WEBCONFIG=7 AND SD_SSL_WEBAPPID=SSLSBS.SBS_ID) LEFT JOIN WEBRUNTIMES ON "
            "(SD_PHPVERSIONID=WR_ID) WHERE D_CONTRACTID=:1 AND D_ID=SD_DOMAINID AND SD_IPGROUPID=:2 AND (SD_WEBCONFIG > "
            "0 OR SD_SSL_WEBCONFIG > 0) AND D_ENABLED=1 ORDER BY D_NAME, SD_HOST"));
        uint64_t group = g.id;
        s->bindUInt64(&id);
        s->bindUInt64(&group);
        s->execute();
        auto served = [](int64_t mode) { return mode == 1 || mode == 5 || mode == 7; };
        while (DB::Row* row = s->fetchRow()) {
            const int64_t tlsMode = row->int64("SD_SSL_WEBCONFIG"), plainMode = row->int64("SD_WEBCONFIG");
            if (served(tlsMode))
                domains[hostName(row)] = virtualHost(VhostSide::Backend, tlsMode, row, "SD_SSL_WEBDESTINATION",
                                                     "SSL_APP_NAME", "SSL_APP_DOCROOT", "SSLSBS_PATH", false);
            else if (served(plainMode))
                domains[hostName(row)] = virtualHost(VhostSide::Backend, plainMode, row, "SD_WEBDESTINATION",
                                                     "APP_NAME", "APP_DOCROOT", "SBS_PATH", false);
        }
        if (domains.empty())
            continue;
        vhosts.push_back({{"server", "apache"},
                          {"ssl", false},
                          {"ipgroup", g.name},
                          {"ips", nlohmann::json::array({"127.0.0.1"})},
                          {"domains", std::move(domains)}});
    }
    doc["vhosts"] = vhosts.empty() ? nlohmann::json(nullptr) : std::move(vhosts);

    {
        // A directory whose logins are all gone is sent too, with no login:
        // left out, it would be served open while the panel shows it
        // protected.
        Stmt s(db.prepare("SELECT PP_ID, PP_PATH, PP_TITLE, PU_LOGIN FROM PWPATHS LEFT JOIN PWPATHUSERS ON "
                          "(PPU_PATHID=PP_ID) LEFT JOIN PWUSERS ON (PU_ID=PPU_USERID) WHERE PP_CONTRACTID=:1 AND "
                          "PP_UPDATE<>2 ORDER BY PP_ID"));
        s->bindUInt64(&id);
        s->execute();
        nlohmann::json protect = nlohmann::json::object();
        uint64_t current = 0;
        std::string path;
        while (DB::Row* row = s->fetchRow()) {
            if (row->uint64("PP_ID") != current) {
                current = row->uint64("PP_ID");
                path = columnText(row, "PP_PATH");
                protect[path] = {{"title", columnText(row, "PP_TITLE")}, {"users", nlohmann::json::array()}};
            }
            if (!row->isNull("PU_LOGIN"))
                protect[path]["users"].push_back(columnText(row, "PU_LOGIN"));
        }
        if (!protect.empty())
            doc["pwprotect"] = std::move(protect);
    }

    if (php > 0) {
        Stmt s(db.prepare("SELECT * FROM PHPVARS LEFT JOIN PHPSETTINGS ON (PV_ID=PS_PVID AND PS_CONTRACTID=:1) WHERE "
                          "PV_TEMPLATEID=1 ORDER BY PV_VARIABLE, PV_ORDER"));
        s->bindUInt64(&id);
        s->execute();
        nlohmann::json ini = nlohmann::json::object();
        while (DB::Row* row = s->fetchRow()) {
            nlohmann::json setting = nlohmann::json::object();
            if (!phpSetting(row, setting))
                continue;
            auto& slot = ini[columnText(row, "PV_VARIABLE")];
            if (slot.is_array())
                slot.push_back(std::move(setting));
            else if (slot.is_object())
                slot = nlohmann::json::array({slot, std::move(setting)});
            else
                slot = std::move(setting);
        }
        if (!ini.empty())
            doc["phpini"] = std::move(ini);
    }

    {
        Stmt s(db.prepare("SELECT SSL_ID, SSL_NAME, SSL_FILENAME, SD_ID FROM SSLCERTS LEFT JOIN SUBDOMAINS ON "
                          "(SSL_ID=SD_SSL_CERTID) WHERE (SSL_CUSTOMERID=:1 OR (SSL_OWNERID=:1 AND SSL_CUSTOMERID IS "
                          "NULL)) AND SD_ID IS NULL AND SSL_FILENAME IS NOT NULL"));
        s->bindUInt64(&customer);
        s->execute();
        nlohmann::json gone = nlohmann::json::array();
        while (DB::Row* row = s->fetchRow())
            gone.push_back(columnText(row, "SSL_FILENAME"));
        if (!gone.empty())
            doc["ssl_del"] = std::move(gone);
    }
    return doc;
}

void Account::updateVhostConfig(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId)
{
    {
        Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE HC_ID=:1"));
        s->bindUInt64(&id);
        s->execute();
    }
    nlohmann::json doc = vhostConfigDocument(db, id);
    if (doc.is_null())
        return;
    QvcpPacket packet("QV.web.vhostConfig", doc, 1);
    if (taskId)
        packet.setTaskId(taskId);
    if (!sendToAgent(serverId, packet))
        return;
    Stmt s(db.prepare("UPDATE HOSTINGCONTRACTS SET HC_REFRESHCFG=NULL WHERE HC_ID=:1"));
    s->bindUInt64(&id);
    s->execute();
}

void Account::disableVhostConfig(uint64_t serverId, DB::Connection& db, uint64_t id, uint32_t taskId)
{
    std::string name;
    {
        Stmt s(db.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=:1"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("HC_NAME"))
            return;
        name = row->string("HC_NAME");
    }
    QvcpPacket packet("QV.web.disableVhostConfig", nlohmann::json{{"name", name}}, 1);
    if (taskId)
        packet.setTaskId(taskId);
    sendToAgent(serverId, packet);
}

void Account::checkPendingOperations(DB::Connection& conn, uint64_t serverId, uint64_t accountId, uint64_t version,
                                     uint32_t taskId)
{
    struct Due {
        uint64_t id, server, systemUser, status, locked, updateStatus, refresh;
        std::string name;
        bool deleted;
    };
    const std::string select =
        "SELECT HC_ID, HC_NAME, AC_ID, AC_STATUS, HC_LOCKED_V3, HC_DELETED, HC_UPDATESTATUS, HC_REFRESHCFG, "
        "HC_SERVERID FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN ACCOUNTS ON "
        "HC_ID=AC_CONTRACTID AND AC_TYPE=0 WHERE ";
    // Reseller contracts have nothing on the servers of their own.
    std::string main = select + "HC_MAXCUSTOMERS IS NULL AND HP_MAXCUSTOMERS IS NULL AND ";
    const bool withVersion = serverId && version;
    if (!serverId)
        main += accountId ? "HC_ID=:1" : "(HC_SERVERID IS NULL AND HC_DELETED=1)";
    else if (accountId)
        main += std::string("HC_SERVERID=:1 AND HC_ID=:") + (withVersion ? "3" : "2");
    else
        // A contract marked deleted goes on with its deletion whether or
        // not its configuration was still due when its agent went away.
        main += "HC_SERVERID=:1 AND (HC_UPDATESTATUS > 0 OR HC_DELETED=1)";
    std::string sql = main;
    if (withVersion)
        sql = "SELECT DISTINCT * FROM (" + select +
              "HC_SERVERID=:1 AND HC_REFRESHCFG > 0 AND HC_REFRESHCFG <= :2 AND HC_MAXCUSTOMERS IS NULL AND "
              "HP_MAXCUSTOMERS IS NULL UNION " +
              main + ") t";
    std::vector<Due> due;
    {
        Stmt s(conn.prepare(sql.c_str()));
        if (serverId) {
            s->bindUInt64(&serverId);
            if (withVersion)
                s->bindUInt64(&version);
        }
        if (accountId)
            s->bindUInt64(&accountId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            due.push_back({row->uint64("HC_ID"), row->uint64("HC_SERVERID"), row->uint64("AC_ID"),
                           row->uint64("AC_STATUS"), row->uint64("HC_LOCKED_V3"), row->uint64("HC_UPDATESTATUS"),
                           row->uint64("HC_REFRESHCFG"), row->string("HC_NAME") ? row->string("HC_NAME") : "",
                           row->int64("HC_DELETED") == 1});
    }
    for (const auto& d : due) {
        if (d.deleted) {
            // A contract whose objects this build cannot remove stays
            // marked; the other contracts' work goes on.
            try {
                deleteObjectsOf(conn, d.id, d.name);
            } catch (const NotInBuildError& e) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "Account %.64s stays marked for deletion: %s", d.name.c_str(),
                          e.what());
            }
            continue;
        }
        if (!d.server)
            continue;
        auto server = Server::get(conn, static_cast<unsigned long>(d.server), "en");
        // Not connected: the system user's work waits for the agent's next
        // report, which runs this check again.
        if (d.status != 0 && server->isConnected())
            FtpAccount::checkPendingOperations(*server, conn, d.systemUser, taskId);
        const bool configDue = d.updateStatus != 0 || (version && d.refresh != 0 && d.refresh <= version);
        if (!configDue)
            continue;
        // The web configuration needs the web space, which the system
        // user's creation brings; its answer runs this check again.
        if (d.systemUser != 0 && (d.status & FtpAccount::kStatusCreate))
            continue;
        // Not connected: the marks stay, and the configuration goes out when
        // the agent logs in again and its report runs this check.
        updateVhostConfig(d.server, conn, d.id, taskId);
        if (d.locked & 4) {
            Account contract(conn, static_cast<unsigned long>(d.id), "en", false);
            // The crontab's rows stay marked while it cannot be sent;
            // the configuration above went out all the same.
            try {
                Cron::checkPendingOperations(*server, conn, contract);
            } catch (const basic_Object::NotAvailableException& e) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Crontab of account %.64s waits: %s", contract.getName().c_str(),
                          e.what());
            }
        }
    }
}

void Account::deleteObjectsOf(DB::Connection& conn, uint64_t id, const std::string& name)
{
    const char* n = name.c_str();
    Log::logf(Log::DEBUG, 0, nullptr, 0, "- account '%.64s' marked for deletion", n);
    Account a(conn, static_cast<unsigned long>(id), "en", true);
    bool allDeleted = true;
    auto step = [&](bool runs, const char* deleting, const char* found, const std::function<bool()>& call) {
        if (!runs)
            return true;
        Log::logf(Log::DEBUG, 0, nullptr, 0, deleting, n);
        if (call())
            return true;
        Log::logf(Log::DEBUG, 0, nullptr, 0, found, n);
        return false;
    };
    if (!step(a._mailaddrs != 0 || Mailbox::countByAccount(conn, id) > 0,
              "Deleting mailboxes accounts for account %.64s", "Found mailboxes to be deleted for account %.64s",
              [&] { return Mailbox::deleteBy(conn, id, 0, 0, false); }))
        allDeleted = false;
    if (!step(a._webspace != 0, "Deleting virtual ftp accounts for account %.64s",
              "Found ftpaccounts to be deleted for account %.64s",
              [&] { return FtpAccount::deleteByAccount(conn, id, FtpAccount::TYPE_FTP); }))
        allDeleted = false;
    if (!step(a._databases != 0 || Database::countByAccount(conn, id) > 0, "Deleting databases for account %.64s",
              "Found databases to be deleted for account %.64s",
              [&] { return Database::deleteByAccount(conn, id); }))
        allDeleted = false;
    if (!step(a._backupCount != 0 || a._backupPlanCount != 0 || Backup::countByAccount(conn, id) > 0,
              "Deleting backups for account %.64s", "Found backups to be deleted for account %.64s",
              [&] { return Backup::deleteByAccountId(conn, id); }))
        allDeleted = false;
    if (!step(a._sitebuilderCfgId != 0 || SiteBuilderSite::countByAccount(conn, id) > 0,
              "Deleting site builder sites for account %.64s", "Found site builder sites to be deleted for account %.64s",
              [&] { return SiteBuilderSite::deleteByAccountId(conn, id); }))
        return;
    if (!allDeleted)
        return;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "checking account deletion %.64s", n);
    checkAccountObjectDeletion(conn, id);
}

namespace {

// The contract's zones leave the panel with it, and their removal goes to
// the name servers now: a journal that waited for some other change would
// leave a removed customer's zones served.
void removeZonesOf(DB::Connection& conn, uint64_t id)
{
    if (Domain::deleteByAccount(conn, id))
        DnsLog::updateDns(conn, 0);
}

} // namespace

void Account::checkAccountObjectDeletion(DB::Connection& conn, uint64_t id)
{
    uint64_t server = 0, systemUser = 0;
    nlohmann::json doc;
    {
        Stmt s(conn.prepare("SELECT * FROM HOSTINGCONTRACTS LEFT JOIN ACCOUNTS ON (AC_CONTRACTID=HC_ID AND AC_TYPE=0) "
                            "WHERE HC_ID=:1 AND HC_DELETED=1"));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        server = row->uint64("HC_SERVERID");
        systemUser = row->uint64("AC_ID");
        doc["name"] = row->string("HC_NAME") ? row->string("HC_NAME") : "";
        if (!row->isNull("HC_PATH"))
            doc["path"] = row->string("HC_PATH");
        doc["user"] = row->string("AC_LOGIN") ? row->string("AC_LOGIN") : "";
    }
    if (Database::countByAccount(conn, id) > 0 || Mailbox::countByAccount(conn, id) > 0 ||
        FtpAccount::countByAccount(conn, id, FtpAccount::TYPE_FTP) > 0 || Backup::countByAccount(conn, id) > 0 ||
        SiteBuilderSite::countByAccount(conn, id) > 0) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Not all account objects deleted!");
        return;
    }
    if (!server) {
        removeZonesOf(conn, id);
        deleteFromDb(conn, id);
        return;
    }
    auto web = Server::get(conn, static_cast<unsigned long>(server), "en");
    if (TlsCert::countByAccount(conn, id) > 0 && !TlsCert::deleteByAccount(*web, conn, id)) {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Not all TLS certificates deleted!");
        return;
    }
    removeZonesOf(conn, id);
    if (!systemUser) {
        deleteFromDb(conn, id);
        return;
    }
    // The rows stay until the web server's answer; each later run asks
    // again while the contract is marked.
    sendToAgent(server, QvcpPacket("QV.web.deleteAccount", doc, 1));
}

void Account::accountObjectDeleted(DB::Connection& conn, const nlohmann::json& payload)
{
    if (!payload.is_object() || !payload.contains("account"))
        return;
    checkAccountObjectDeletion(conn, payload.at("account").get<uint64_t>());
}

void Account::ftpAccountCreated(DB::Connection& conn, const nlohmann::json& payload)
{
    if (!payload.is_object() || !payload.contains("accountId") || !payload.contains("type"))
        return;
    const auto& t = payload.at("type");
    const int64_t type = t.is_boolean() ? (t.get<bool>() ? 1 : 0) : t.get<int64_t>();
    if (type != 0)
        return;
    uint64_t contract = payload.at("accountId").get<uint64_t>();
    uint64_t account = payload.at("id").get<uint64_t>();
    bool found = false;
    {
        Stmt s(conn.prepare("SELECT AC_SERVERID FROM ACCOUNTS WHERE AC_ID=:1"));
        s->bindUInt64(&account);
        s->execute();
        found = s->fetchRow() != nullptr;
    }
    if (!found) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "FtpAccount not found in db (%lu)", static_cast<unsigned long>(account));
        return;
    }
    checkPendingOperations(conn, 0, contract, 0, 0);
}

void Account::handleAccountObjectDeletion(nlohmann::json payload, QvMessageBus::status&)
{
    try {
        if (!payload.is_object() || !payload.contains("account"))
            return;
        DB::Connection db = DbPool::getConnection();
        accountObjectDeleted(db, payload);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while handling Account Object deletion: %.200s", e.what());
    }
}

void Account::handleFtpAccountCreated(nlohmann::json payload, QvMessageBus::status&)
{
    if (!payload.is_object() || !payload.contains("accountId") || !payload.contains("type"))
        return;
    DB::Connection db = DbPool::getConnection();
    ftpAccountCreated(db, payload);
}

// A customer holds the right through a group unless its own row for it is
// negative, or through its own positive row; its user through a group or
// an own row, or as the customer's main user. Sessions of other user types
// (API, command line, onboarding) never get browser pushes.
std::list<UUID> Account::getSessions(DB::Connection& db, const std::string& name, uint32_t module, uint32_t permission)
{
    uint64_t contractId = 0;
    {
        Stmt st(db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_NAME=:1"));
        st->bindString(name.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            return {};
        contractId = row->uint64("HC_ID");
    }
    uint32_t type = Permissions::OBJ_HOSTINGCONTRACT;
    Stmt st(db.prepare(
        "SELECT S_UUID FROM SESSIONS, USERS WHERE S_FREE=0 AND S_USERTYPE=0 AND S_USERID=U_ID AND U_CUSTOMERID IN ("
        "SELECT GC_CUSTOMERID FROM (GROUPCUSTOMERS, GROUPPERMISSIONS) LEFT JOIN CUSTOMERPERMISSIONS ON "
        "(CP_CUSTOMERID=GC_CUSTOMERID AND CP_MODULEID=GP_MODULEID AND CP_PERMISSIONID=GP_PERMISSIONID AND "
        "CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID) WHERE GC_GROUPID=GP_GROUPID AND GP_MODULEID=:3 AND "
        "GP_PERMISSIONID=:4 AND GC_OBJECTTYPE=:1 AND GC_OBJECTID=:2 AND (CP_NEG IS NULL OR CP_NEG=0) "
        "UNION SELECT CP_CUSTOMERID FROM CUSTOMERPERMISSIONS WHERE CP_MODULEID=:3 AND CP_PERMISSIONID=:4 AND "
        "CP_OBJECTTYPE=:1 AND CP_OBJECTID=:2 AND CP_NEG=0) AND U_ID IN ("
        "SELECT GU_USERID FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND "
        "GP_PERMISSIONID=0) OR (GP_MODULEID=:3 AND GP_PERMISSIONID=:4 AND GU_OBJECTTYPE=:1 AND GU_OBJECTID=:2)) "
        "UNION SELECT UP_USERID FROM USERPERMISSIONS WHERE (UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:3 "
        "AND UP_PERMISSIONID=:4 AND UP_OBJECTTYPE=:1 AND UP_OBJECTID=:2)) ORDER BY S_ID"));
    st->bindUInt32(&type);
    st->bindUInt64(&contractId);
    st->bindUInt32(&module);
    st->bindUInt32(&permission);
    st->execute();
    std::list<UUID> sessions;
    while (DB::Row* row = st->fetchRow()) {
        if (row->isNull("S_UUID"))
            continue;
        const std::string text = row->string("S_UUID");
        if (!text.empty())
            sessions.emplace_back(text);
    }
    return sessions;
}

const char* Account::permissionSetSql()
{
    return kPermissionSet;
}

std::string Account::likeLiteral(const std::string& text)
{
    return Objects::likeLiteral(text);
}

} // namespace Objects
