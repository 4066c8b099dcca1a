// Loading a contract (by name, by id, within a user's reach, from a list
// row or from request input), its field rules and setters, its JSON views,
// edits and moves, and the feature tests and permits.

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/ContractStatus.h"

#include "common/Crypt.h"
#include "server/Objects/Backup/BackupPlanSelection.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Plans/Template.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/Objects/Web/WsStatsSettings.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Stats/Rrd.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/NestedSet.h"
#include "libtessel/DB/db_driver.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace Objects {

namespace {

// The first character is a letter or underscore, followed by up to 31 more, so a name has 1 to 32
// characters. Case is ignored: "Web12" matches, "12web" does not.
const char* const kAccountNamePattern = "(?is)^[a-z_][a-z0-9_-]{0,31}$";
// Digits may lead here, but at least one letter, underscore or hyphen must follow them: "123abc"
// matches and "123" does not. The lookahead keeps the limit of 32 characters, which the open-ended
// repeats after it would not.
const char* const kNameLeadingDigitsPattern = "(?is)(?=^.{1,32}$)^[0-9]*[a-z_-][a-z0-9_-]*$";
// Length is counted in characters, not bytes, because of the UTF8 switch, and empty text matches.
// A combining mark is accepted only after a letter, digit, punctuation mark or symbol, and tabs
// match none of the classes.
const char* const kCommentPattern = "(*UTF8)(?s)^(?=.{0,100}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// Used for the names of web servers, templates and reseller accounts. It lets the empty string
// through, unlike the host pattern below, which needs at least one character.
const char* const kServerNamePattern = "(?s)^(?=.{0,255}$)[[:print:]]*$";
const char* const kHostPattern = "^[\\w\\d\\.\\-\\_]{1,128}$";
// The two lookaheads limit the whole name to 250 characters and each label to 63; the rest checks
// the form of the labels. A label may start with an underscore but may not end in a hyphen or
// underscore, and "*" is accepted only as the entire first label: "*.example.org" matches,
// "a-.example.org" does not. The empty string matches too.
const char* const kDomainPattern =
    "(*UTF8)(?s)(?=^.{0,250}$)(?=^(.{1,63}(\\..{1,63})*)?$)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?$";
const char* const kStatsSoftwarePattern = "^(AWStats|Webalizer)$";
const char* const kStatsUserPattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kStatsPasswordPattern = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kStatsLangPattern = "(?s)^(?=.{0,2}$)[[:print:]]*$";
// These are the same three words that load() uses for the state codes 0, 1 and 2, so a word that
// was read from the database also passes as input.
const char* const kStatusPattern = "^(active|locked|suspended)$";
// Everything load() reads about one contract, counters included: one
// statement per contract, so that lists need no query per row beyond the
// backup plans. A counter whose limit is 0 (the contract's own value, else
// its plan's) is shown nowhere and limits nothing: its sub-select is
// skipped there (IF evaluates only the branch it takes), which is most of
// the statement's cost for a contract without mail, databases or dynamic
// DNS. The conditions follow. Lists select these DISTINCT (their
// rights joins may repeat a contract); a load of one takes the first row,
// and DISTINCT would copy its few hundred columns into a temporary index
// on every read.
#define MAIL_LIMIT "COALESCE(HOSTINGCONTRACTS.HC_MAILADDRS, HOSTINGPLANS.HP_MAILADDRS, 0)"
// load() reads these columns by their aliases, so an alias changes in both places or in neither. A
// counter skipped by its IF comes back as NULL, which load() keeps apart from 0. In the ASSIGNED
// sums one contract below with -1 makes the whole sum -1: limits of 10, -1 and 5 give -1, not 14,
// while 10 and 5 give 15. The text ends in a space because the callers put FROM directly behind
// it.
const char* const kColumns =
    "HOSTINGCONTRACTS.*, HOSTINGPLANS.*, AC_ID, AC_LOGIN, RRA_LASTTS, RRA_VALUE1, RRA_VALUE2, "
    "WS_HTDOCSPATH, LAC.*, HCEXTCFG.EC_NAME AS HC_EXTCFG_NAME, HPEXTCFG.EC_NAME AS HP_EXTCFG_NAME, "
    "RES_DBPREFIX, RES_FTPPREFIX, PRI_D.D_NAME AS PRI_D_NAME, PRI_SD.SD_ID AS PRI_SD_ID, PRI_SD.SD_HOST AS "
    "PRI_SD_HOST, PRI_SD.SD_WEBCONFIG AS PRI_SD_WEBCONFIG, PRI_SD.SD_SSL_WEBCONFIG AS PRI_SD_SSL_WEBCONFIG, "
    "(SELECT RHC.HC_NAME FROM HOSTINGCONTRACTS RHC WHERE RHC.HC_ID=HOSTINGCONTRACTS.HC_RCID) AS RHC_NAME, "
    // The mail addresses of the contract and of the contracts below it,
    // counted as two sums (the two sets are apart: no contract lies within
    // its own bounds) so that no per-row list of the contracts below is
    // built into a temporary table.
    "IF(" MAIL_LIMIT " <> 0, (SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID) + "
    "(SELECT COUNT(MB_ID) FROM HOSTINGCONTRACTS HC2, MAILBOXES WHERE HC2.HC_RCIDROOT=HOSTINGCONTRACTS.HC_RCIDROOT AND "
    "HC2.HC_RCIDLEFT > HOSTINGCONTRACTS.HC_RCIDLEFT AND HC2.HC_RCIDRIGHT < HOSTINGCONTRACTS.HC_RCIDRIGHT AND "
    "MB_CONTRACTID=HC2.HC_ID), NULL) AS MAILADDRCOUNT, "
    "IF(" MAIL_LIMIT " <> 0, (SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_TYPE=1 AND "
    "MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID) + (SELECT COUNT(MB_ID) FROM HOSTINGCONTRACTS HC2, MAILBOXES WHERE "
    "HC2.HC_RCIDROOT=HOSTINGCONTRACTS.HC_RCIDROOT AND HC2.HC_RCIDLEFT > HOSTINGCONTRACTS.HC_RCIDLEFT AND "
    "HC2.HC_RCIDRIGHT < HOSTINGCONTRACTS.HC_RCIDRIGHT AND MB_TYPE=1 AND MB_CONTRACTID=HC2.HC_ID), NULL) AS "
    "MAILBOXCOUNT, "
    "IF(" MAIL_LIMIT " <> 0, (SELECT SUM(MB_STATSIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND "
    "MB_TYPE=1), NULL) AS MAILQUOTA, "
    "IF(" MAIL_LIMIT " <> 0, (SELECT IF(MIN(COALESCE(HC2.HC_MAILADDRS, HP2.HP_MAILADDRS)) = -1, -1, "
    "SUM(COALESCE(HC2.HC_MAILADDRS, HP2.HP_MAILADDRS))) FROM HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON "
    "(HC2.HC_PLANID=HP2.HP_ID) WHERE HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID), NULL) AS MAILADDRS_ASSIGNED, "
    "IF(" MAIL_LIMIT " <> 0, (SELECT IF(MIN(COALESCE(HC2.HC_MAILBOXES, HP2.HP_MAILBOXES)) = -1, -1, "
    "SUM(COALESCE(HC2.HC_MAILBOXES, HP2.HP_MAILBOXES))) FROM HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON "
    "(HC2.HC_PLANID=HP2.HP_ID) WHERE HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID), NULL) AS MAILBOXES_ASSIGNED, "
    "(SELECT SUM(MB_QUOTASIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND MB_TYPE=1) AS "
    "MAILQUOTA_ASSIGNED, "
    "IF(COALESCE(HOSTINGCONTRACTS.HC_MAXCUSTOMERS, HOSTINGPLANS.HP_MAXCUSTOMERS, 0) <> 0, (SELECT COUNT(DISTINCT "
    "HC2.HC_CUSTOMERID) FROM HOSTINGCONTRACTS HC2 WHERE HC2.HC_RCID=HOSTINGCONTRACTS.HC_ID), NULL) AS CUSTOMERCOUNT, "
    "(SELECT RHC2.HC_NAME FROM HOSTINGCONTRACTS RHC2 WHERE RHC2.HC_ID=HOSTINGCONTRACTS.HC_RCID AND "
    "HOSTINGCONTRACTS.HC_RCID<>HOSTINGCONTRACTS.HC_RCIDROOT) AS RESELLERACCOUNT, "
    "IF(COALESCE(HOSTINGCONTRACTS.HC_DATABASES, HOSTINGPLANS.HP_DATABASES, 0) <> 0, (SELECT COUNT(*) FROM DBS WHERE "
    "DB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND DB_INTERNAL=0), NULL) AS DBCOUNT, "
    "(SELECT IF(SDS.SD_HOST IS NULL OR SDS.SD_HOST='', DS.D_NAME, SDS.SD_HOST || '.' || DS.D_NAME) FROM SUBDOMAINS "
    "SDS, DOMAINS DS WHERE SDS.SD_ID=HOSTINGCONTRACTS.HC_STATSSUBDOMAINID AND SDS.SD_DOMAINID=DS.D_ID) AS STATDOMAIN, "
    "STAT_SD.SD_WEBCONFIG AS STAT_SD_WEBCONFIG, STAT_SD.SD_SSL_WEBCONFIG AS STAT_SD_SSL_WEBCONFIG, "
    "IF(COALESCE(HOSTINGCONTRACTS.HC_DYNDNS, HOSTINGPLANS.HP_DYNDNS, 0) <> 0, (SELECT COUNT(DD_SUBDOMAINID) FROM "
    "DYNAMICDNS, SUBDOMAINS SDD, DOMAINS DDD WHERE DD_SUBDOMAINID=SDD.SD_ID AND SDD.SD_DOMAINID=DDD.D_ID AND "
    "DDD.D_CONTRACTID=HOSTINGCONTRACTS.HC_ID), NULL) AS DYNDNSCOUNT, "
    // The backup plans in force: the plan's that the contract did not
    // switch off, and the contract's own switched on that its plan lacks
    // (both pairs are unique, so the two counts never share a plan). One
    // join of both lists with an OR over three columns cost a third of the
    // statement, and it counted none of the contract's own where each of
    // its plan's was switched off.
    "(SELECT COUNT(*) FROM HOSTINGPLANSBACKUP LEFT JOIN HOSTINGCONTRACTSBACKUP HCBP ON "
    "(HCBP.HCB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND HCBP.HCB_BACKUPPLANID=HPB_BACKUPPLANID), BACKUPPLANS WHERE "
    "HPB_HOSTINGPLANID=HOSTINGCONTRACTS.HC_PLANID AND BP_ID=HPB_BACKUPPLANID AND (HCBP.HCB_DISABLED IS NULL OR "
    "HCBP.HCB_DISABLED=0)) + (SELECT COUNT(*) FROM HOSTINGCONTRACTSBACKUP HCBO LEFT JOIN HOSTINGPLANSBACKUP HPBO ON "
    "(HPBO.HPB_HOSTINGPLANID=HOSTINGCONTRACTS.HC_PLANID AND HPBO.HPB_BACKUPPLANID=HCBO.HCB_BACKUPPLANID), BACKUPPLANS "
    "WHERE HCBO.HCB_CONTRACTID=HOSTINGCONTRACTS.HC_ID AND HCBO.HCB_DISABLED=0 AND BP_ID=HCBO.HCB_BACKUPPLANID AND "
    "HPBO.HPB_BACKUPPLANID IS NULL) AS BACKUPPLAN_COUNT, "
    "(SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=HOSTINGCONTRACTS.HC_SERVERID) AS WEB_SRV_HOSTID, "
    "(SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=HOSTINGCONTRACTS.HC_MAILSERVERID) AS MAIL_SRV_HOSTID, "
    "(SELECT SRV_HOSTID FROM SERVERS WHERE SRV_ID=HOSTINGCONTRACTS.HC_DBSERVERID) AS DB_SRV_HOSTID ";
#undef MAIL_LIMIT
// The joins after HOSTINGCONTRACTS; the customer-number form brings its own
// CUSTOMERS and RESELLERS.
const char* const kCustomerJoins =
    " LEFT JOIN CUSTOMERS ON (CUST_ID=HC_CUSTOMERID) LEFT JOIN RESELLERS ON (RES_CUSTOMERID=CUST_OWNER)";
const char* const kPlanJoin = " LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID)";
// Left joins keep a contract in the result when it has no system user, no main domain or no usage
// figures. Conditions such as AC_TYPE=0 stand in the ON clause for the same reason: in a WHERE
// clause they would drop those contracts.
const char* const kOtherJoins =
    " LEFT JOIN ACCOUNTS ON (HC_ID=AC_CONTRACTID AND AC_TYPE=0 AND AC_DELETED=0) LEFT JOIN LAC ON "
    "(HC_ID=LAC_CONTRACTID) LEFT JOIN SUBDOMAINS PRI_SD ON (HC_MAINDOMAIN=PRI_SD.SD_ID) LEFT JOIN DOMAINS PRI_D ON "
    "(PRI_SD.SD_DOMAINID=PRI_D.D_ID) LEFT JOIN SUBDOMAINS STAT_SD ON (HC_STATSSUBDOMAINID=STAT_SD.SD_ID) LEFT JOIN "
    "RRA_WEBSPACE ON (HC_ID=RRA_CONTRACTID AND RRA_LEVEL=0) LEFT JOIN WEBSERVERS ON (HC_SERVERID=WS_SERVERID AND "
    "WS_MANAGED=1 AND WS_FOUND=1) LEFT JOIN EXTENSIONCONFIGS HCEXTCFG ON (HC_SITEBUILDER_CFGID=HCEXTCFG.EC_ID) LEFT "
    "JOIN EXTENSIONCONFIGS HPEXTCFG ON (HP_SITEBUILDER_CFGID=HPEXTCFG.EC_ID)";
// The plan join must come before the other joins, since the last of them refers to
// HP_SITEBUILDER_CFGID from HOSTINGPLANS.
const std::string kJoins = std::string("HOSTINGCONTRACTS") + kPlanJoin + kCustomerJoins + kOtherJoins;

} // namespace

// A field inside a group is listed as group and field joined by an underscore, as in "stats_user".
// The bare field name would not match the keys used for modified and overwritten values.
const std::vector<std::string> Account::_userEditWhitelist = {
    "phpSettings", "comment", "primaryDomain", "stats_software", "stats_subdomain", "stats_user", "stats_password",
    "stats_lang"};

// The rule table is built once, by the first contract that is constructed, and shared by the later
// ones. The initialisation of a local static runs once even when several threads arrive together.
// The rules point at members of the prototype, which is why sharedTable receives the prototype
// along with them.
void Account::declare()
{
    static const std::vector<FormRules> table = [] {
        const Account prototype{Prototype{}};
        return sharedTable(prototype, prototype._rules);
    }();
    useSharedRules(table);
}

// Calls declareOwn() and not declare(): declare() builds this very prototype while it initialises
// its static table, and would enter that initialisation again.
Account::Account(Prototype) : AccountProperties(_rules, "en")
{
    declareOwn();
}

// The assignment replaces whatever rules were there with those for the contract's general
// properties, and the contract's own fields are appended. A rule with a column name is noted as
// the contract's own value by setValues_rec() when that column is filled; where the column is
// nullptr, load() has to fill the member by hand if it is to be shown.
void Account::declareOwn()
{
    _rules = propertyRules(Owner::Contract);
    const char* bad = "Invalid input";
    _rules.push_back({"name", TYPE_STRING, "HC_NAME", FLAG_REQUIRED | FLAG_CREATE_ONLY, bad, &_name, &Account::name,
                      FormCheck::regex(kAccountNamePattern), {}});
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
    // Only user and lang map straight to a column. The software is stored as a number, the
    // subdomain as an id and the password encrypted, so load() converts those three itself.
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
    // None of the three has a column of its own: load() takes them all out of the one status word
    // in HC_LOCKED_V3.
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

// The given list replaces the old one as a whole and counts as modified even when both are equal;
// there is no comparison as in name().
bool Account::phpSettings_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _phpSettings = v;
    setModified("phpSettings");
    return true;
}

// The key is "backup_plans", group and field joined, because the rule sits inside the backup group
// under the name "plans".
bool Account::backup_plans_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _backupPlans = v;
    setModified("backup_plans");
    return true;
}

// The public constructors below delegate to this one, so the rules are in place before a row or
// any input is read. Once it has finished, the object counts as constructed, and its destructor
// runs even if a later load throws.
Account::Account(const std::string& language) : AccountProperties(_rules, language)
{
    declare();
}

Account::~Account() = default;

// A contract marked deleted is not found by its name; only the constructor by id can be told to
// include it.
Account::Account(DB::Connection& db, const std::string& name, const std::string& language) : Account(language)
{
    loadOne(db, std::string("FROM ") + kJoins + " WHERE HC_NAME=:1 AND HC_DELETED=0",
            [&name](DB::Statement& s) { s.bindString(name.c_str()); }, language, name);
}

Account::Account(DB::Connection& db, unsigned long id, const std::string& language, bool includeDeleted)
    : Account(language)
{
    // The id is copied into a 64-bit variable because the bind call wants the address of a
    // uint64_t, and the variable has to outlive loadOne(), which calls the lambda.
    uint64_t key = id;
    try {
        loadOne(db, std::string("FROM ") + kJoins + " WHERE HC_ID=:1" + (includeDeleted ? "" : " AND HC_DELETED=0"),
                [&key](DB::Statement& s) { s.bindUInt64(&key); }, language, "");
    } catch (const basic_Object::NotFoundException&) {
        // loadOne() only knows a text to name the missing contract by and was given an empty one,
        // so the exception is replaced by one that carries the id.
        throw basic_Object::NotFoundException(language, "Account", id);
    }
}

// Finds a contract within the user's reach in one of two ways. With a customer number it looks
// among the direct customers of the user's customer; without one it applies the permission
// condition to the name and then trims the result to the rights the user holds.
Account::Account(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber)
    : Account(user.getLanguage())
{
    uint32_t customer = user.getCustomerId();
    uint32_t userId = user.getUserId();
    uint32_t module = Rights::HOSTING_CONTRACT.module(), type = Permissions::OBJ_HOSTINGCONTRACT,
             permission = Rights::HOSTING_CONTRACT.permission();
    if (!customerNumber.empty()) {
        // The nested-set bounds select customers below the user's own, and the level test keeps
        // only the next level: a customer at level 2 finds contracts of level 3, not of level 4.
        // HOSTINGCONTRACTS stands last in the comma list because a join binds tighter than a
        // comma, so the ON clauses behind it can see only that table and the ones joined to it.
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
        // This way ends without filterUserPermissions(), so the values stay as loaded.
        return;
    }
    // Found by its name first, then its rights checked for it alone.
    static const std::string where = std::string("FROM ") + kJoins + " WHERE HC_NAME=:6 AND HC_DELETED=0 AND " +
                                     SqlParts::contractPermitted("HOSTINGCONTRACTS.HC_ID");
    // Values are bound by placeholder number, not by place in the text: the name is :6 and appears
    // first in the WHERE clause, yet it is bound last. The five before it belong to the condition
    // from contractPermitted, so their order must follow that condition.
    loadOne(db, where,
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

// The row must come from contractQuery(), because load() reads its aliases. The caller moves
// through the rows; load() runs a statement of its own for the backup plans while the caller's is
// still open.
Account::Account(DB::Connection& db, DB::Row* row, const std::string& language) : Account(language)
{
    load(db, row);
}

// Ends after the joins, so the caller appends its own WHERE, with a leading space.
std::string Account::contractQuery()
{
    return std::string("SELECT DISTINCT ") + kColumns + "FROM " + kJoins;
}

// Both additions are pasted in as they are: further columns must begin with a comma and further
// tables with a comma or a join, each with the space it needs. Empty strings give the same query
// as the form without arguments.
std::string Account::contractQuery(const std::string& moreColumns, const std::string& moreTables)
{
    return std::string("SELECT DISTINCT ") + kColumns + moreColumns + " FROM " + kJoins + moreTables;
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
        // An id takes precedence over a name when the input gives both. Afterwards both fields are
        // set from the plan that was found, so they cannot name two different plans.
        try {
            if (_templateId)
                _plan = std::make_unique<Template>(db, user, _templateId, true);
            else
                _plan = std::make_unique<Template>(db, user, _templateName);
            _templateId = _plan->getId();
            _templateName = _plan->getName();
            fromTemplate(*_plan, &_overwritten);
        } catch (const basic_Object::NotFoundException&) {
            // The error is recorded and not thrown, so that the check at the end can raise it
            // together with errors in other fields.
            setError("templateId", std::vector<const char*>{}, I18n::gettext(language, "Invalid template or not permitted"));
        }
    }
    // Fields given as null are left out: null means that the contract has no value of its own
    // there, so the value is not marked as overwritten.
    for (const auto& key : modified)
        if (!isNull(key))
            _overwritten.push_back(key);
    throwOnError();
}

// Builds the prefix for the names of a contract's databases or FTP users from the reseller's
// setting. Contracts of customer 1 have no prefix, whatever the setting says.
std::string Account::namePrefix(uint64_t customerId, const char* setting, const std::string& contractName,
                                NameKind kind)
{
    if (customerId == 1)
        return "";
    // Without a setting, contract "web12" gets "web12db" for databases and "web12-" for FTP. A
    // setting of "x_" has no %c, so the default form is appended first and gives "x_web12db";
    // "%c_" is used as it stands and gives "web12_". The default must be appended before %c is
    // replaced, or its own %c would remain in the result.
    std::string form = setting ? setting : "";
    // The forms the provider's own settings row starts with.
    if (form.find("%c") == std::string::npos)
        form += kind == NameKind::Database ? "%cdb" : "%c-";
    // A setting may name the contract several times.
    StringUtil::replaceAll("%c", contractName, form);
    return form;
}

// The where text starts with FROM and carries the joins as well, since only the column list is
// added here. The text in what serves solely to name the contract in the exception when no row is
// found.
void Account::loadOne(DB::Connection& db, const std::string& where, const std::function<void(DB::Statement&)>& bind,
                      const std::string& language, const std::string& what)
{
    std::string sql = std::string("SELECT ") + kColumns + where;
    auto s = db.prepare(sql.c_str());
    bind(*s);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Account", what);
    // The row belongs to the statement, so it has to be read completely while the statement is
    // still in scope.
    load(db, row);
}

// Notes which values are the contract's own before the inherited method assigns them. A column
// that is not NULL counts as the contract's own; NULL means that the plan's value applies. With a
// groupPrefix of "stats_" the field user is noted as "stats_user". Groups have no column and are
// passed over.
void Account::setValues_rec(DB::Row* row, const std::string& prefix, const std::vector<FormRules>& level,
                            const std::string& groupPrefix)
{
    for (const auto& rule : level)
        if (rule.type != TYPE_GROUP && rule.column && !row->isNull((prefix + rule.column).c_str()))
            _overwritten.push_back(groupPrefix + rule.name);
    DbObject<Account>::setValues_rec(row, prefix, level, groupPrefix);
}

// Fills the object from one row of the contract query. The order matters: plan values first, then
// the contract's own, then the values derived from both, such as the prefixes, the log access and
// the usage counters.
void Account::load(DB::Connection& db, DB::Row* row)
{
    if (!row->isNull("HC_PLANID")) {
        // The contract refers to a plan but the row has no plan data, so the limits it inherits
        // would be missing. That is an error of the query or the data, not of the user, hence the
        // logic_error.
        if (row->isNull("HP_ID"))
            throw std::logic_error("Hosting plan data missing in SQL");
        _plan = std::make_unique<Template>(db, row, "en");
        _templateName = _plan->getName();
        // The plan's values go in before setValues() so that the contract's own can replace them.
        // In the opposite order a plan with 1000 of web space would hide the 500 set on the
        // contract.
        fromTemplate(*_plan, nullptr);
    }
    if (!row->isNull("RHC_NAME"))
        _resellerAccount = row->string("RHC_NAME");
    setValues(row, "");
    AccountProperties::load(row, "HC_", &_overwritten);
    // Without a row in LAC the left join yields NULL in all its columns, and the values from the
    // plan stay. Network and offset are read only when LAC_ENABLED is filled; the two limits
    // further down are independent of it, and each is noted as overwritten by itself.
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
    // The contract's place in the tree of reseller contracts: its parent, the tree it belongs to,
    // and its bounds. A contract lies below another in the same tree when its bounds are inside: 3
    // to 4 is below 2 to 7.
    _rcid = row->uint64("HC_RCID");
    _rcidRoot = row->uint64("HC_RCIDROOT");
    _rcidLeft = row->uint64("HC_RCIDLEFT");
    _rcidRight = row->uint64("HC_RCIDRIGHT");
    _ipGroupId = row->uint64("HC_IPGROUPID");
    // Turns a null pointer into an empty string, since constructing a std::string from a null
    // pointer is undefined.
    auto text = [row](const char* column) {
        const char* v = row->string(column);
        return std::string(v ? v : "");
    };
    auto present = [row](const char* column) { return !row->isNull(column); };
    if (present("HC_PATH"))
        _path = text("HC_PATH");
    // The servers the contract holds, named as its input names them: a
    // page that shows a contract asks for no server it already has, and a
    // change that looks its web server up again finds it.
    if (present("WEB_SRV_HOSTID"))
        _webserver = text("WEB_SRV_HOSTID");
    if (present("MAIL_SRV_HOSTID"))
        _mailserver = text("MAIL_SRV_HOSTID");
    if (present("DB_SRV_HOSTID"))
        _dbserver = text("DB_SRV_HOSTID");
    // Needs the customer id and the name, so both must have been read by this point.
    _dbPrefix = namePrefix(_customerId, present("RES_DBPREFIX") ? row->string("RES_DBPREFIX") : nullptr, _name,
                           NameKind::Database);
    _ftpPrefix = namePrefix(_customerId, present("RES_FTPPREFIX") ? row->string("RES_FTPPREFIX") : nullptr, _name,
                            NameKind::Ftp);
    if (present("AC_ID"))
        _systemUserId = row->uint64("AC_ID");
    if (present("AC_LOGIN"))
        _systemUserLogin = text("AC_LOGIN");
    _htdocsDir = present("WS_HTDOCSPATH") ? text("WS_HTDOCSPATH") : "htdocs";
    // Log access needs both a path and web space. filterUserPermissions() may take it away again
    // later for a single user.
    _logs = !_path.empty() && _webspace != 0;
    // The query skips this counter when the limit is 0, so the column is read under the same
    // condition.
    if (_customers != 0)
        _customerCount = row->uint64("CUSTOMERCOUNT");
    // The first value is divided by 1024 through the shift: 5120 becomes 5. The second is taken
    // unchanged. Without a usage record the flag stays false and the JSON view leaves the usage
    // out instead of showing 0.
    if (present("RRA_LASTTS")) {
        _usageLoaded = true;
        _webspaceUsed = row->uint64("RRA_VALUE1") >> 10;
        _webspaceFiles = row->uint64("RRA_VALUE2");
        _webspaceTs = Date(static_cast<time_t>(row->uint64("RRA_LASTTS")));
    }
    // NULL here means that the mail limit is 0 and nothing was counted. One flag covers the three
    // values because their sub-selects share the same condition.
    if (present("MAILADDRCOUNT")) {
        _mailCountsLoaded = true;
        _mailaddrCount = row->uint64("MAILADDRCOUNT");
        _mailboxCount = row->uint64("MAILBOXCOUNT");
        _mailUsed = row->uint64("MAILQUOTA");
    }
    // Also NULL when no contract lies directly below this one, as a sum over no rows is NULL. The
    // flag then stays false and the JSON view omits the assigned figures.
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
    // HTTPS wins when both configurations are set; with neither set the result is empty and the
    // name has no link.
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
    // 1 stands for Webalizer and 2 for AWStats. Other codes give an empty name, which the JSON
    // view treats as having no statistics at all.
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
    // One number holds the state and the pending mark of the three services. The state code is an
    // index into the list of names, so the order of the names is fixed; a code of 3 or more leaves
    // the text as it was.
    if (present("HC_LOCKED_V3")) {
        using Service = ContractStatus::Service;
        const ContractStatus word(row->uint64("HC_LOCKED_V3"));
        auto state = [&](Service service, std::string& out) {
            static const char* const names[] = {"active", "locked", "suspended"};
            if (const uint32_t code = word.stateCode(service); code < 3)
                out = names[code];
        };
        state(Service::Webspace, _statusWebspace);
        state(Service::Mail, _statusEmail);
        state(Service::Ftp, _statusFtp);
        _webPending = word.pending(Service::Webspace);
        _mailPending = word.pending(Service::Mail);
        _ftpPending = word.pending(Service::Ftp);
    }
    _backupPlanCount = row->uint64("BACKUPPLAN_COUNT");
    // The plan's configuration is read first and then replaced by the contract's own where there
    // is one, so these two steps must not change places.
    if (present("HP_SITEBUILDER_CFGID"))
        _sitebuilderCfgId = row->uint64("HP_SITEBUILDER_CFGID");
    if (present("HC_SITEBUILDER_CFGID"))
        _sitebuilderCfgId = row->uint64("HC_SITEBUILDER_CFGID");
    // The one additional query for each contract that is loaded; it uses _id, which was set above.
    // The entries go straight into the list and not through backup_plans_setter(), which would
    // mark a freshly loaded contract as modified.
    auto plans = db.prepare("SELECT * FROM HOSTINGCONTRACTSBACKUP WHERE HCB_CONTRACTID=:1");
    plans->bindUInt64(&_id);
    plans->execute();
    while (DB::Row* plan = plans->fetchRow())
        _backupPlans.push_back(
            std::make_shared<BackupPlanSelection>(plan->uint64("HCB_BACKUPPLANID"), plan->uint64("HCB_KEEP"), "en"));
}

// Tells a value of the contract's own from one that it takes from its plan. The name must be the
// full key, with the group in front for grouped fields, as in "lac_memMax".
bool Account::isOverwritten(const std::string& name) const
{
    return std::find(_overwritten.begin(), _overwritten.end(), name) != _overwritten.end();
}

// Throws for a contract without a plan. The reference points into this object and must not be kept
// beyond its lifetime.
const Template& Account::getTemplate() const
{
    if (!_plan)
        throw std::runtime_error("No template available!");
    return *_plan;
}

// Checks the name and stores it only if it is valid; after a refusal the old name remains and the
// error is recorded under "name".
bool Account::name(const std::string& v)
{
    // Compiled once per pattern: the setting is read on every call, but both
    // patterns are fixed.
    static const RegEx plain(kAccountNamePattern);
    static const RegEx leadingDigits(kNameLeadingDigitsPattern);
    const bool digits = QvDefaults::getUInt32("user.login.leadingNumbers", "0") == 1;
    if (!(digits ? leadingDigits : plain).match(v)) {
        setError("name", std::vector<const char*>{}, I18n::gettext(language, "Invalid input"));
        return false;
    }
    // Compared before the assignment, otherwise the names would always be equal. With
    // markAllModified set, an unchanged name counts as modified too.
    if (_name != v || markAllModified)
        setModified("name");
    _name = v;
    return true;
}

// ---- lookups, paths and feature tests ----

void Account::splitAccountName(std::string& text, unsigned long& number) const
{
    // Splits the name into the text before the first digit and the number that starts there:
    // "web12" gives "web" and 12, "web" gives "web" and 0, "12web" gives an empty text and 12.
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
        // The first other character after the digits ends the scan, so what follows is ignored:
        // "web12b3" gives "web" and 12.
        if (!digit)
            break;
        inDigits = true;
        const uint64_t d = static_cast<uint64_t>(ch - '0');
        // Tested before multiplying, because an unsigned value would wrap around unnoticed. A name
        // can hold more digits than 64 bits can represent; the number is then reported as
        // ULONG_MAX, whatever the remaining digits are.
        if (value > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            value = value * 10 + d;
    }
    number = overflow ? ULONG_MAX : static_cast<unsigned long>(value);
}

// The three server lookups treat an id of 0 as not configured and throw NotFoundException, so a
// caller that can do without the server has to test the id first.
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

// The state "locked" does not count as suspended. Mail and FTP have states of their own; any other
// service is judged by that of the web space.
bool Account::checkSuspended(ContractStatus::Service service) const
{
    const std::string& state = service == ContractStatus::Service::Mail  ? _statusEmail
                               : service == ContractStatus::Service::Ftp ? _statusFtp
                                                                         : _statusWebspace;
    return state == "suspended";
}

// Looks for CUST_LOCKED=2 on the contract's customer and on every customer above it. The
// comparisons include equality so that the customer itself is covered: if it has the bounds 3 to
// 4, a mark on the customer with 1 to 10 disables it, and so does its own.
bool Account::checkDisabled(DB::Connection& db) const
{
    auto s = db.prepare("SELECT COUNT(*) AS N FROM CUSTOMERS C1, CUSTOMERS C2 WHERE C1.CUST_ID=:1 AND "
                        "C2.CUST_IDLEFT <= C1.CUST_IDLEFT AND C2.CUST_IDRIGHT >= C1.CUST_IDRIGHT AND C2.CUST_LOCKED=2");
    uint64_t customer = _customerId;
    s->bindUInt64(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && row->int64("N") > 0;
}

// Counts what the contract holds at this moment, for the check of a limit before something is
// created. The query must use a plain ? for the contract id, because it is passed through to the
// driver. On MySQL the contract's row is locked first, so that two creations at once count one
// after the other; the lock ends with the transaction, so the count and the insert must share one.
int64_t Account::countHeld(DB::Connection& db, const char* sql) const
{
    uint64_t id = _id;
    const bool mysql = std::strcmp(db.handle()->drv->key, "mysql") == 0;
    if (mysql) {
        auto lock = db.prepare_passthrough("mysql", "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_ID=? FOR UPDATE", 1);
        lock->bindUInt64(&id);
        lock->execute();
        // The result is read to its end although the rows are not needed: the statement serves
        // only to take the lock.
        while (lock->fetchRow()) {
        }
    }
    // A plain select inside a MySQL transaction may read an older snapshot and miss a row that
    // another transaction has just committed. The locking read sees the latest committed rows.
    const std::string text = std::string(sql) + (mysql ? " LOCK IN SHARE MODE" : "");
    auto s = db.prepare_passthrough(mysql ? "mysql" : "sqlite", text.c_str(), 1);
    s->bindUInt64(&id);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row && !row->isNull(static_cast<unsigned short>(0)) ? row->int64(static_cast<unsigned short>(0)) : 0;
}

namespace {

// The refusal of a kind the contract limits: "available" as the mailbox's
// save words it.
bool refuseAtLimit(const std::string& language, int64_t limit, int64_t used, std::string* error)
{
    // True means that one more is permitted. -1 stands for no limit. With a limit of 5, 4 in use
    // pass and 5 are refused, because the new object would be the sixth.
    if (limit == -1 || used < limit)
        return true;
    if (error) {
        *error = I18n::gettext(language, "Limit exceeded (available: %s)");
        // The difference is kept from going below zero, for example when a limit was lowered to 5
        // while 7 objects exist: the message then says 0 and not -2.
        StringUtil::replaceAll("%s", std::to_string(std::max<int64_t>(0, limit - used)), *error);
    }
    return false;
}

} // namespace

// Checks the state of the contract before any limit is looked at. The first reason that applies is
// the one reported, and the test that needs a query comes last, so it is skipped when the loaded
// values already decide.
bool Account::mayCreateFor(DB::Connection& db, ContractStatus::Service service, std::string* error) const
{
    const char* reason = nullptr;
    if (_deleted)
        reason = "Account is being deleted";
    else if (checkSuspended(service))
        reason = "Account is suspended";
    else if (checkDisabled(db))
        reason = "Account is disabled";
    if (reason && error)
        *error = I18n::gettext(language, reason);
    return reason == nullptr;
}

// Here the limit decides once the contract is not being deleted: -1 permits without a query and 0
// refuses without one. With a limit of 3, two existing jobs permit another and three do not.
bool Account::allowCronjobCreation(DB::Connection& db, std::string* error) const
{
    if (_deleted) {
        if (error)
            *error = I18n::gettext(language, "Account is being deleted");
        return false;
    }
    if (_cronjobs == -1)
        return true;
    int64_t jobs = 0;
    if (_cronjobs > 0) {
        auto s = db.prepare("SELECT COUNT(*) AS JOBS FROM CRONJOBS WHERE CJ_CONTRACTID=:1");
        uint64_t id = _id;
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            jobs = row->int64("JOBS");
        if (jobs < _cronjobs)
            return true;
    }
    if (error)
        *error = I18n::gettext(language, "No more cron jobs available for this account");
    return false;
}

// The state of the contract applies to everybody, so it is tested first. The limit does not apply
// to the customer that owns the contract, so an owner may go beyond it. Deleted and internal
// accounts are not counted.
bool Account::allowFtpAccountCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const
{
    if (!mayCreateFor(db, ContractStatus::Service::Ftp, error))
        return false;
    if (_ftpAccounts == -1 || actingCustomer == _ownerId)
        return true;
    return refuseAtLimit(language, _ftpAccounts,
                         countHeld(db, "SELECT COUNT(*) FROM ACCOUNTS WHERE AC_CONTRACTID=? AND AC_TYPE=1 AND "
                                       "AC_DELETED=0 AND AC_INTERNAL=0"),
                         error);
}

// Looks only at the state of the contract and its mail service; the limits for addresses and
// mailboxes play no part in this answer.
bool Account::allowMailboxCreation(DB::Connection& db, std::string* error) const
{
    return mayCreateFor(db, ContractStatus::Service::Mail, error);
}

// Follows the same order as the FTP check: state, then the exemption of the owner, then the count.
// Every domain row of the contract counts towards the limit.
bool Account::allowDomainCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const
{
    if (!mayCreateFor(db, ContractStatus::Service::Webspace, error))
        return false;
    if (_extDomains == -1 || actingCustomer == _ownerId)
        return true;
    return refuseAtLimit(language, _extDomains,
                         countHeld(db, "SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=?"), error);
}

bool Account::allowSubdomainCreation(DB::Connection& db, uint64_t actingCustomer, std::string* error) const
{
    if (!mayCreateFor(db, ContractStatus::Service::Webspace, error))
        return false;
    if (_subdomains == -1 || actingCustomer == _ownerId)
        return true;
    // A row with an empty host stands for the domain itself and is not counted, nor are internal
    // subdomains. A domain with "www" and "shop" therefore uses two.
    return refuseAtLimit(language, _subdomains,
                         countHeld(db, "SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND "
                                       "D_CONTRACTID=? AND SD_HOST<>'' AND SD_INTERNAL=0"),
                         error);
}

bool Account::allowAppInstallation(DB::Connection& db, std::string* error) const
{
    if (_deleted) {
        if (error)
            *error = I18n::gettext(language, "Account is being deleted");
        return false;
    }
    if (_apps == -1)
        return true;
    // An installation that is being removed still holds its database and
    // its files until the agent has taken them away, so it counts.
    if (_apps > 0) {
        auto s = db.prepare("SELECT COUNT(*) AS APPCOUNT FROM APPS WHERE APP_CONTRACTID=:1");
        uint64_t id = _id;
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (row && row->int64("APPCOUNT") < _apps)
            return true;
    }
    if (error)
        *error = I18n::gettext(language, "No more applications available for this account");
    return false;
}

// Says whether site-builder sites are possible at all, which needs a configuration from the
// contract or its plan. The number of sites is a separate question, answered by the next method.
bool Account::allowSiteBuilderSiteCreation(std::string* error) const
{
    if (_sitebuilderCfgId != 0)
        return true;
    if (error)
        *error = I18n::gettext(language, "Account not configured for sitebuilder sites!");
    return false;
}

bool Account::allowAnotherSiteBuilderSite(DB::Connection& db, std::string* error) const
{
    if (_sbSites == -1)
        return true;
    return refuseAtLimit(language, _sbSites, countHeld(db, "SELECT COUNT(*) FROM SBSITES WHERE SBS_CONTRACTID=?"),
                         error);
}

// The count is loaded only when the limit is not 0, so a missing count is answered like a limit of
// 0. The number dates from the loading of the contract; nothing is queried here.
bool Account::allowAddDynDns() const
{
    if (!_dynDnsLoaded)
        return false;
    if (_dynDns == -1)
        return true;
    return static_cast<int64_t>(_dynDnsCount) < _dynDns;
}

// Applies two independent conditions to backups of one object that do not stem from a backup plan:
// the number of jobs and the time since the last one. Both must be met.
bool Account::allowBackupCreation(DB::Connection& db, unsigned int type, unsigned long objectId) const
{
    // The wait runs from the last backup that was made: one that failed or
    // was cancelled left nothing to wait for, and its user tries again.
    auto s = db.prepare("SELECT COUNT(*) AS BACKUP_COUNT, (SELECT MAX(BJ_FINISHED) FROM BACKUPJOBS WHERE "
                        "BJ_CONTRACTID=:4 AND BJ_TYPE=:5 AND BJ_PLANID IS NULL AND BJ_OBJECTID=:6 AND "
                        "BJ_STATUS<>8 AND BJ_STATUS<>10) AS BACKUP_TS FROM BACKUPJOBS WHERE BJ_CONTRACTID=:1 AND "
                        "BJ_TYPE=:2 AND BJ_PLANID IS NULL AND BJ_OBJECTID=:3");
    uint64_t id = _id, object = objectId;
    uint32_t kind = type;
    // The same three values are bound twice, as :1 to :3 for the count and as :4 to :6 for the
    // sub-select, although the sub-select comes first in the text.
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
    // With a wait of 30 minutes and a backup finished at 10:00, the next one is allowed once 10:30
    // has passed; at exactly 10:30 it is still refused. If no finished backup is found the time is
    // NULL and there is no wait.
    if (_backupWait != 0 && !row->isNull("BACKUP_TS")) {
        Date next(row->datetime("BACKUP_TS"));
        next.addHMS(0, static_cast<unsigned long>(_backupWait), 0);
        if (!(next < Date()))
            allowed = false;
    }
    return allowed;
}

// Compares with the count taken when the contract was loaded, so an object kept across several
// creations does not notice the new databases. A limit of 0 is always refused, since 0 is never
// greater than the count.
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
        *error = _dbCountLoaded || _databases == 0
                     ? I18n::gettext(language, "No more databases available for this account")
                     : std::string("internal error: no database count available");
    return false;
}

// Removes from the loaded object what the user has no right to, by setting the limit concerned to
// 0. The JSON view then drops the matching flags and usage figures, and the checks for creation
// that go by these limits see 0. The object no longer holds the contract's real limits afterwards.
void Account::filterUserPermissions(DB::Connection& db, const UserInfo& user)
{
    const auto held = user.objectPermissions(db, Permissions::OBJ_HOSTINGCONTRACT, _id);
    auto has = [&held](uint32_t permission) {
        for (const auto& pair : held)
            if (pair.first == 2 && pair.second == permission)
                return true;
        return false;
    };
    // Each number is a permission, and its case removes the one feature that depends on it. A
    // permission added to this list needs a case of its own in the switch, or it has no effect.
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
        // Only the web shell is withdrawn, by going down to the plain shell; any other shell
        // setting stays.
        case 17:
            if (_shell == "webShell")
                _shell = "shell";
            break;
        }
    }
}


// The view that works without a database. It starts from the general properties and then adds,
// replaces or removes what depends on the state of this contract.
Account::operator nlohmann::json() const
{
    nlohmann::json j = AccountProperties::operator nlohmann::json();
    if (_id)
        j["id"] = _id;
    if (_deleted)
        j["deleted"] = true;
    if (!_path.empty())
        j["path"] = _path;
    // 0 means that the contract has no plan, so the key is removed and no plan with the number 0
    // is shown.
    if (_templateId == 0)
        j.erase("templateId");
    if (!_ftpPrefix.empty())
        j["ftpPrefix"] = _ftpPrefix;
    if (_lacEnabled && !_lacNetwork.empty() && j.contains("lac") && j["lac"].is_object())
        j["lac"]["network"] = _lacNetwork;

    // A figure appears only if its limit is not 0 and it was really loaded, so a reader can tell
    // "not counted" from 0. If none is left, the whole usage object is omitted.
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

    // The properties supply the main domain as plain text, as it is given on input. The view
    // replaces it with an object holding the name and the link.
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
    // Either source is enough: a backup plan in force, or a limit that lets the user make backups
    // by hand. -1, for no limit, counts as well because it is not 0.
    if (_backupPlanCount != 0 || _backupCount != 0)
        flags.push_back("backup");
    j["flags"] = std::move(flags);
    return j;
}

// Adds to the plain view what needs queries: servers, screenshot, traffic, statistics path and,
// for a contract being deleted, the objects still left.
nlohmann::json Account::toJson(DB::Connection& db) const
{
    nlohmann::json j = static_cast<nlohmann::json>(*this);
    if (_serverId) {
        nlohmann::json web = getServerInfo(db, _serverId);
        j["webserver"] = web;
        // The resource limits are removed only if the server reports its flags and "lac" is not
        // among them. When the server information has no list of flags, they stay.
        if (web.is_object() && web.contains("flags") && web["flags"].is_array()) {
            const auto& f = web["flags"];
            if (std::find(f.begin(), f.end(), "lac") == f.end())
                j.erase("lac");
        }
        // The opposite default applies to the terminal: the flag survives only if the server
        // explicitly reports it as true, so missing server information removes it.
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
    nlohmann::json shot = Screenshot::latestOf(db, _id);
    if (!shot.is_null())
        j["screenshot"] = std::move(shot);
    {
        // Starts from the present time and sets it back to the first of the month at midnight. On
        // 15 March the current month runs from 1 March 00:00:00 until now, and the last one from 1
        // February 00:00:00 to the second before 1 March, so the two periods do not overlap.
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
        // Null, an empty object and an empty array all mean no traffic. A month without any is
        // left out, and with both months empty there is no traffic key at all.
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
        // Needs the web server, and getWebServer() throws when the contract has none. The path is
        // added only if the server has statistics software enabled.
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
    // Applies a partial change: fields that the input does not mention keep their values, and each
    // one it does mention counts as modified. It has to run first because the steps below depend
    // on the lists of modified and null fields that it fills.
    fromJson(input, JSON_PARTIAL | JSON_MARK_ALL | JSON_UPDATE);
    // Id and name refer to the same plan, so null for either one detaches the contract, and both
    // are cleared to keep them consistent.
    if (isNull("templateId") || isNull("templateName")) {
        _templateId = 0;
        _templateName.clear();
    }
    // A value makes the field the contract's own and null gives it back to the plan: {"webspace":
    // 500} adds "webspace" to the list, {"webspace": null} takes it out. The test before adding
    // keeps the list free of duplicates.
    for (const auto& key : modified) {
        if (isNull(key))
            _overwritten.erase(std::remove(_overwritten.begin(), _overwritten.end(), key), _overwritten.end());
        else if (!isOverwritten(key))
            _overwritten.push_back(key);
    }
}

// Gives a single field back to the plan. The key leaves the list of overwritten values and is
// marked as both null and modified; the member itself keeps its old value here. Calling it twice
// adds no second null entry.
void Account::reset(const std::string& key)
{
    auto it = std::find(_overwritten.begin(), _overwritten.end(), key);
    if (it != _overwritten.end())
        _overwritten.erase(it);
    if (!isNull(key))
        nullFields.push_back(key);
    setModified(key);
}

// Moves a contract to the user's own customer, to another customer or to the administrator. The
// tables for the trees and the permissions change at once, while the customer, the owner and the
// plan values are only set in this object and reach the database when it is saved. A later step
// may throw after the tree has changed, so the move and the save belong in one transaction.
void Account::move(DB::Connection& db, const UserInfo& user, const std::string& target,
                   const std::string& customerNumber, const std::string& resellerAccountName)
{
    // A reseller contract can have other contracts below it, while the tree is changed here by
    // detaching and attaching a single leaf.
    if (_customers != 0)
        throw basic_Object::InputException("moving reseller account is not possible");
    // Refused before the trees are touched.
    if (target != "own" && target != "customer" && target != "admin")
        throw basic_Object::InputException("unknown move target");
    if (target == "admin" && user.getRealCustomerId() != 1)
        throw basic_Object::InputException("not an admin account");
    // Both trees are locked and their numbers read afresh: the numbers
    // this object was loaded with may be another writer's past.
    NestedSet resellerTree("HOSTINGCONTRACTS", "HC_ID", "HC_RCIDLEFT", "HC_RCIDRIGHT", "", "HC_RCIDROOT");
    // A contract outside any tree has nothing to detach. For the others this happens whatever the
    // target is, and only a named reseller contract attaches them again.
    if (_rcidRoot && _rcid)
        resellerTree.detachLeaf(db, static_cast<unsigned long>(_id));
    uint64_t customer = 0, owner = 0;
    // Clears the place in this object only; the rows of the tree have been dealt with by
    // detachLeaf() before.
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
            // The reseller contract is looked up under the customer number of the target, so a
            // contract of some other customer with the same name is not taken.
            Account reseller(db, user, resellerAccountName, customerNumber);
            const NestedSet::Place at =
                resellerTree.attachLeaf(db, static_cast<unsigned long>(_id), static_cast<unsigned long>(reseller._id));
            // The save writes the same numbers again.
            _rcid = reseller._id;
            _rcidRoot = at.group;
            _rcidLeft = at.left;
            _rcidRight = at.right;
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
    // Loaded by the old id while that is still known, since the values have to be copied from it
    // below when the owner changes.
    if (_templateId)
        plan = std::make_unique<Template>(db, user, static_cast<unsigned long>(_templateId), true);
    // Both calls need the customer the contract is leaving, so they must run before _customerId
    // gets its new value at the end.
    Permissions::deleteGroupCustomer(db, 1, static_cast<uint32_t>(_id), static_cast<unsigned long>(_customerId));
    Permissions::deleteCustomerPermissions(db, 1, static_cast<uint32_t>(_id), static_cast<unsigned long>(_customerId));
    // The comparison is with the old owner, which is why _ownerId is assigned only afterwards.
    // Between two customers of the same owner the contract keeps its plan.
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
                // If the plan gives 1000 of web space and the contract has set 5 databases itself,
                // the 1000 is copied and marked as its own, and the 5 is skipped by the test
                // above. Without the mark as modified the copied value would not be among the
                // changes to be saved.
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



// An empty contract in English with the field rules in place, for use without a database or any
// input.
Account::Account(DescribeRules) : Account(std::string("en")) {}

} // namespace Objects
