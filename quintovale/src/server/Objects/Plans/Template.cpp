/*
 * Keeps hosting plans in HOSTINGPLANS: reads them from a row, an id, a name or JSON, checks
 * changes and writes them back with their backup plans and permission group. A change goes through
 * edit, which sets values in memory, and then save, which compares them with the copies taken at
 * load time before it writes. The zero or non-zero customer limit splits plans into ordinary and
 * reseller ones, and the permission, limit and removal code branches on it. An _id of 0 means a
 * plan not stored yet. Contracts hold NULL in a column they take from their plan, so the SQL here
 * tests for that throughout.
 */
#include "server/Objects/Plans/Template.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupPlanSelection.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Plans/PermissionGroup.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace Objects {

namespace {
// The lookahead limits the length to 1 to 50 code points, and the rest limits what they may be:
// letters, digits, punctuation and symbols, each with optional combining marks, or space
// separators. A tab is refused, and so is a combining mark with no base character before it. A
// letter written as base plus accent counts as two of the 50.
const char* const kTemplateNamePattern = "(*UTF8)(?s)^(?=.{1,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// Ends without a WHERE so that the constructors can add their own. The LEFT JOIN keeps plans that
// have no site builder configuration. STAT_ACCOUNTS counts contracts regardless of HC_DELETED, so
// it can be higher than the number of ids getAccountIds returns.
const char* const kTemplateSelect =
    "SELECT HOSTINGPLANS.*, EC_NAME AS HP_EXTCFG_NAME, (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE HC_PLANID=HP_ID) "
    "AS STAT_ACCOUNTS FROM HOSTINGPLANS LEFT JOIN EXTENSIONCONFIGS ON (HP_SITEBUILDER_CFGID=EC_ID)";

// Runs a query with one id placeholder that must select HC_ID. The ids are collected before
// returning, so the callers can run other statements, even ones that change the same contracts,
// without a cursor open over them.
std::vector<uint64_t> ids(DB::Connection& db, const char* sql, uint64_t id)
{
    auto s = db.prepare(sql);
    s->bindUInt64(&id);
    s->execute();
    std::vector<uint64_t> out;
    while (DB::Row* row = s->fetchRow())
        out.push_back(row->uint64("HC_ID"));
    return out;
}

} // namespace

// Gives the object its form rules from a table shared by the instances. The constructors other
// than the prototype one call it first, because loading and parsing work from these rules.
void Template::declare()
{
    // Built at the first call and kept for the life of the process; the language lets one thread
    // run the initialiser while others wait for it.
    static const std::vector<FormRules> table = [] {
        const Template prototype{Prototype{}};
        return sharedTable(prototype, prototype._rules);
    }();
    useSharedRules(table);
}

// Calls declareOwn and not declare: declare builds a prototype while it initialises its static
// table, so calling it from here would enter that initialisation again.
Template::Template(Prototype) : AccountProperties(_rules, "en")
{
    declareOwn();
}

void Template::declareOwn()
{
    // The loop below inserts into a rule's subRules and leaves _rules itself alone, so its
    // iteration stays valid. Inserting at begin() + 1 needs the backup group to hold at least one
    // rule already.
    _rules = propertyRules(Owner::Plan);
    // The backup plans sit in the shared backup group between its count
    // and its wait, in a table of their own.
    for (auto& rule : _rules)
        if (rule.type == TYPE_GROUP && std::string(rule.name) == "backup")
            rule.subRules.insert(rule.subRules.begin() + 1,
                                 {"plans", TYPE_OBJECT, nullptr, FLAG_ARRAY, "Invalid input", &_backupPlans,
                                  &Template::backup_plans_setter,
                                  FormCheck::make(&Object<BackupPlanSelection>::sharedFromJson), {}});
    // Added after the loop, since growing _rules inside it could move the elements being walked.
    _rules.push_back({"name", TYPE_STRING, "HP_NAME", FLAG_REQUIRED, "Invalid input", &_name, &Template::name,
                      FormCheck::regex(kTemplateNamePattern), {}});
}

Template::~Template() = default;

// For a caller that has already run a query and walks several plans. The row has to carry HP_ID
// and HP_PERMISSIONGROUPID, or load throws.
Template::Template(DB::Connection& conn, DB::Row* row, std::string language) : AccountProperties(_rules, language)
{
    declare();
    load(conn, row);
}

// With ownCustomerOnly a plan of another customer is reported as not found, the same as an id that
// does not exist. The customer is then :1 and the id :2; without it the id is :1, which matches
// the order in which loadBy binds.
Template::Template(DB::Connection& conn, const UserInfo& user, unsigned long id, bool ownCustomerOnly)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    loadBy(conn, std::string(kTemplateSelect) + (ownCustomerOnly ? " WHERE HP_CUSTOMERID=:1 AND HP_ID=:2" : " WHERE HP_ID=:1"),
           user, false, "", id, ownCustomerOnly);
}

// Names are looked up among the caller's own plans, and a name carried by two or more of them is
// refused because it does not say which one is meant.
Template::Template(DB::Connection& conn, const UserInfo& user, const std::string& name)
    : AccountProperties(_rules, user.getLanguage())
{
    declare();
    // A local copy, because the bind calls take the address of the value.
    uint32_t customer = user.getCustomerId();
    {
        auto s =
            conn.prepare("SELECT COUNT(HP_ID) AS ROWCOUNT FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_NAME=:2");
        s->bindUInt32(&customer);
        s->bindString(name.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        // Counted before loading, since loadBy takes the first row it gets and would pick one of
        // several plans without notice: 0 is not found, 1 goes on, 2 or more asks for the id.
        const uint64_t n = row ? row->uint64("ROWCOUNT") : 0;
        if (n == 0)
            throw basic_Object::NotFoundException(language, "Template", name);
        if (n > 1)
            throw basic_Object::InputException(
                I18n::gettext(language, "Template name not unique. Please use template ID."));
    }
    loadBy(conn, std::string(kTemplateSelect) + " WHERE HP_CUSTOMERID=:1 AND HP_NAME=:2", user, true, name, 0, true);
}

// Takes a complete input, unlike edit, which passes the flags for a partial update. Nothing is
// stored until save.
Template::Template(const nlohmann::json& input, std::string language) : AccountProperties(_rules, language)
{
    declare();
    fromJson(input, 0, false);
}

void Template::loadBy(DB::Connection& conn, const std::string& sql, const UserInfo& user, bool byName,
                      const std::string& name, uint64_t id, bool ownCustomerOnly)
{
    // The placeholders in sql must follow the flags: the customer first if ownCustomerOnly is set,
    // then the name or the id.
    auto s = conn.prepare(sql.c_str());
    uint32_t customer = user.getCustomerId();
    if (ownCustomerOnly)
        s->bindUInt32(&customer);
    if (byName)
        s->bindString(name.c_str());
    else
        s->bindUInt64(&id);
    s->execute();
    // The row belongs to s, so load has to finish before this function returns and the statement
    // goes away.
    DB::Row* row = s->fetchRow();
    if (!row) {
        if (byName)
            throw basic_Object::NotFoundException(language, "Template", name);
        throw basic_Object::NotFoundException(language, "Template", id);
    }
    load(conn, row);
}

void Template::load(DB::Connection& conn, DB::Row* row)
{
    // A NULL group id is an error here, while 0 is accepted and means a plan without a permission
    // group; save and remove skip the group then.
    if (row->isNull("HP_ID") || row->isNull("HP_PERMISSIONGROUPID"))
        throw std::logic_error("Incomplete data in load() method");
    setValues(row, "");
    AccountProperties::load(row, "HP_", nullptr);
    _id = row->uint64("HP_ID");
    _permissionGroupId = row->uint64("HP_PERMISSIONGROUPID");
    // A NULL code is "no" as well.
    _php = props::phpName(row->isNull("HP_PHP") ? 0 : row->int64("HP_PHP"));
    _shell = props::shellName(row->isNull("HP_SHELLACCESS") ? 0 : row->int64("HP_SHELLACCESS"));
    // The count is kept apart from its presence, so that the JSON can leave it out for a plan
    // loaded without one and still show a real 0.
    if (!row->isNull("STAT_ACCOUNTS")) {
        _statsPresent = true;
        _accounts = row->uint64("STAT_ACCOUNTS");
    }
    // Has to come after the limits, PHP and shell are set and before an edit can change them,
    // because save, checkFeatures and updatePermissionGroup tell a change from these copies. The
    // backup plans are read afterwards and have no such copy.
    keepLoadedCopies();
    // The row belongs to the caller's statement, which a new one on the
    // same connection leaves as it is.
    uint64_t id = _id;
    auto s = conn.prepare("SELECT * FROM HOSTINGPLANSBACKUP WHERE HPB_HOSTINGPLANID=:1");
    s->bindUInt64(&id);
    s->execute();
    // Appended to the list directly and not through backup_plans_setter, so that plans read from
    // the database do not count as modified.
    while (DB::Row* plan = s->fetchRow())
        _backupPlans.push_back(
            std::make_shared<BackupPlanSelection>(plan->uint64("HPB_BACKUPPLANID"), plan->uint64("HPB_KEEP"), "en"));
}

// Changes the object in memory; save then checks and writes it. Values missing from the JSON stay
// as they are.
void Template::edit(const nlohmann::json& change)
{
    fromJson(change, JSON_PARTIAL | JSON_UPDATE, false);
}

// Replaces the whole list, so an empty one takes all schedules away. The key set here is the one
// checkFeatures and save ask for.
bool Template::backup_plans_setter(const std::list<std::shared_ptr<basic_Object>>& v)
{
    _backupPlans = v;
    setModified("backup_plans");
    return true;
}

Template::operator nlohmann::json() const
{
    // The base class turns the rule-driven properties into JSON; the id and the account count are
    // not among the rules and are added by hand.
    nlohmann::json j = AccountProperties<Template>::operator nlohmann::json();
    j["id"] = _id;
    if (_statsPresent)
        j["stats"] = {{"accounts", _accounts}};
    return j;
}

// Contracts marked as deleted are left out. remove walks this list to move or detach the
// contracts.
std::list<unsigned long> Template::getAccountIds(DB::Connection& conn) const
{
    std::list<unsigned long> out;
    for (uint64_t id : ids(conn, "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0 ORDER BY HC_NAME",
                           _id))
        out.push_back(static_cast<unsigned long>(id));
    return out;
}

// Records an error for each changed property that needs a feature the user cannot give. It does
// not throw: save collects further errors and throws them together.
void Template::checkFeatures(DB::Connection& db, const UserInfo& user)
{
    const TemplateFeatures features(db, user);
    // A stored plan is checked only for what a change gives it beyond what
    // it held: a feature it already has may be lowered or taken away (as
    // the reseller side does when it loses one) by a caller who could no
    // longer grant it. A new plan holds nothing yet.
    const bool stored = _id != 0;
    // A stored plan going from 5 databases to 10 gains nothing, since it had databases before;
    // going from 0 to 1 does. For a new plan the first argument is ignored, so any value other
    // than off counts, with -1 for unlimited among them.
    auto gains = [stored](bool had, bool has) { return has && !(stored && had); };
    // One row per property: the key to ask isModified for, whether the user has the feature,
    // whether the new value needs it, and where the error belongs in the JSON. Switching a
    // property off gives uses as false and passes without the feature.
    const struct {
        const char* modified;
        // Fixed to false in the shell row, because a shell is a matter of rank and not of yes or
        // no. There uses alone decides: the new shell must rank above the user's highest and, on a
        // stored plan, also above the one it had.
        bool available;
        bool uses;
        // The last element names the property. A path of one element is passed on as an empty
        // list, while {"backup", "plans"} is passed whole, so that the error lands inside the
        // nested object.
        std::vector<const char*> path;
    } rows[] = {
        {"api", features.hasApi(), gains(_loadedApi, _api), {"api"}},
        {"apps", features.hasApps(), gains(_loadedApps != 0, _apps != 0), {"apps"}},
        {"backup_plans", features.hasBackupPlans(), !_backupPlans.empty(), {"backup", "plans"}},
        {"cgi", features.hasCgi(), _cgi, {"cgi"}},
        {"cronjobs", features.hasCron(), gains(_loadedCronjobs != 0, _cronjobs != 0), {"cronjobs"}},
        {"databases", features.hasDatabases(), gains(_loadedDatabases != 0, _databases != 0), {"databases"}},
        {"dns", features.hasDns(), _dns, {"dns"}},
        {"dynDns", features.hasDynDns(), gains(_loadedDynDns != 0, _dynDns != 0), {"dynDns"}},
        {"extDomains", features.hasExtDomains(), gains(_loadedExtDomains != 0, _extDomains != 0), {"extDomains"}},
        {"mailaddrs", features.hasMail(), gains(_loadedMailaddrs != 0, _mailaddrs != 0), {"mailaddrs"}},
        {"mailboxes", features.hasMail(), gains(_loadedMailboxes != 0, _mailboxes != 0), {"mailboxes"}},
        {"backup_count", features.hasManualBackup(), gains(_loadedBackupCount != 0, _backupCount != 0),
         {"backup", "manual"}},
        {"minisites", features.hasMinisites(), _minisites, {"minisites"}},
        {"php", features.hasPhp(), _php != "no", {"php"}},
        {"phpRestricted", features.hasPhpRestricted(), _phpRestricted, {"phpRestricted"}},
        {"customers", features.hasResale(), gains(_loadedCustomers != 0, _customers != 0), {"customers"}},
        {"resaleable", features.hasResale(), _resaleable, {"resaleable"}},
        {"shell", false,
         props::shellRank(_shell) > props::shellRank(features.maxShell()) &&
             !(stored && props::shellRank(_shell) <= props::shellRank(_loadedShell)),
         {"shell"}},
        {"sitebuilder_sites", features.hasSitebuilder(), gains(_loadedSbSites != 0, _sbSites != 0),
         {"sitebuilder", "sites"}},
        {"ssi", features.hasSsi(), _ssi, {"ssi"}},
        {"tls", features.hasTls(), gains(_loadedTls, _tls), {"tls"}},
        {"tlsManagement", features.hasTlsManagement(), gains(_loadedTlsManagement, _tlsManagement), {"tlsManagement"}},
        {"subdomains", features.hasSubdomains(), gains(_loadedSubdomains != 0, _subdomains != 0), {"subdomains"}},
        {"webspace", features.hasWebspace(), gains(_loadedWebspace != 0, _webspace != 0), {"webspace"}},
    };
    // The isModified test comes from the change itself, so a value that was not sent is not held
    // against the caller.
    for (const auto& r : rows)
        if (isModified(r.modified) && !r.available && r.uses)
            setError(r.path.back(), r.path.size() > 1 ? r.path : std::vector<const char*>{},
                     I18n::gettext(language, "Feature not available"));
}

void Template::writeBackupPlans(DB::Connection& db)
{
    // Inserts without looking for existing rows. save therefore empties the table for a stored
    // plan first, and for a new plan calls this after addRecord has supplied _id.
    BackupPlanSelection::insertEach(
        db, "INSERT INTO HOSTINGPLANSBACKUP (HPB_HOSTINGPLANID, HPB_BACKUPPLANID, HPB_KEEP) VALUES (:1, :2, :3)", _id,
        _backupPlans);
}

// Runs the checks first, then fills in the columns that need conversion, then inserts or updates
// the plan and brings its permission group and contracts in line. Errors found along the way are
// gathered and thrown at throwOnError. The work is done on the caller's connection without a
// commit here, so the caller decides whether it stands.
void Template::save(DB::Connection& db, const UserInfo& user)
{
    const std::vector<const char*> none;
    const uint32_t customer = user.getCustomerId();
    const bool isNew = _id == 0;
    if (isNew || isModified("name")) {
        // The id is compared as well, so that a stored plan whose name is sent again unchanged
        // does not collide with itself. For a new plan _id is still 0.
        auto s = db.prepare("SELECT HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_NAME=:2 AND HP_ID <> :3");
        uint32_t c = customer;
        s->bindUInt32(&c);
        s->bindString(_name.c_str());
        s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow()) {
            // Thrown at once, before the other checks run, so a name in use is reported alone.
            setError("name", none, I18n::gettext(language, "Name already in use"));
            throwOnError();
        }
    }
    checkFeatures(db, user);
    // These keys are refused for a plan whatever their value; the error is filed under lac.
    for (const char* key : {"enabled", "cpuMax", "cpuWeight", "memMax", "tasksMax"})
        if (isModified(std::string("lac_") + key))
            setError(key, std::vector<const char*>{"lac", key}, "LAC not yet available with templates");
    // A stored plan cannot turn from ordinary to reseller or back: 0 to 5 is refused, while 5 to
    // 10 or 5 to -1 is allowed. The group update below relies on this, as it compares old and new
    // rights for the current kind of plan.
    if (!isNew && (_loadedCustomers == 0) != (_customers == 0))
        setError("customers", none, I18n::gettext(language, "Invalid value"));
    // Column values that need more than a plain copy of a property; addRecord and updateRecord
    // receive them along with the object's own.
    ExtraValues extra;
    // With no sites allowed the software name has no effect, so it is not looked up. Otherwise the
    // name is turned into the id of its configuration, and the extension must be found on the
    // system and not hidden.
    if (isModified("sitebuilder_software") && _sbSites != 0) {
        auto s =
            db.prepare("SELECT EC_ID FROM EXTENSIONCONFIGS, EXTENSIONS WHERE EC_NAME=:1 AND EC_EXTENSIONID=E_ID AND "
                       "E_FOUND=1 AND E_HIDDEN=0 AND E_TYPE='sitebuilder'");
        s->bindString(_sbSoftware.c_str());
        s->execute();
        if (DB::Row* row = s->fetchRow())
            extra["HP_SITEBUILDER_CFGID"] = static_cast<unsigned long>(row->uint64("EC_ID"));
        else
            setError("software", std::vector<const char*>{"sitebuilder", "software"},
                     I18n::gettext(language, "Invalid or unknown software selected"));
    }
    // Backup schedules are the provider's own.
    if (isModified("backup_plans") && customer != 1)
        setError("plans", std::vector<const char*>{"backup", "plans"}, I18n::gettext(language, "Not permitted"));
    else if (isModified("backup_plans"))
        for (const auto& element : _backupPlans) {
            // A schedule that does not exist is the caller's mistake, not
            // the database's.
            auto* plan = dynamic_cast<const BackupPlanSelection*>(element.get());
            // An element of another type is looked up as id 0. The list stops at the first id
            // without a row, since one error on "plans" covers the property.
            uint64_t planId = plan ? plan->getId() : 0;
            auto s = db.prepare("SELECT BP_ID FROM BACKUPPLANS WHERE BP_ID=:1");
            s->bindUInt64(&planId);
            s->execute();
            if (!s->fetchRow()) {
                setError("plans", std::vector<const char*>{"backup", "plans"}, I18n::gettext(language, "Invalid value"));
                break;
            }
        }
    // Everything recorded since the name check is thrown here together. The checks below compare
    // limits and need values that have passed.
    throwOnError();
    // Customer 1 is exempt. Another customer can store a plan only within what its own reseller
    // contracts allow together.
    if (customer != 1 && matchingResellerAccounts(db, user).empty())
        throw basic_Object::InputException(
            I18n::gettext(language, "No reseller account available which would support this template."));
    // A new plan has no contracts yet, so there is nothing to compare. The accounts found go into
    // the error itself, which lets the caller show who stands in the way.
    if (!isNew && checkExceeding) {
        nlohmann::json exceeded = exceedingAccounts(db);
        if (!exceeded.empty()) {
            errors["exceeded"] = exceeded;
            throwOnError();
        }
    }
    // NULL in HP_MAXCUSTOMERS is what marks an ordinary plan: getTemplateNameList and
    // matchingResellerAccounts test for it. A stored 0 would make the plan look like a reseller
    // one to them.
    if (_customers == 0) {
        _resaleable = false;
        extra["HP_MAXCUSTOMERS"] = static_cast<const char*>(nullptr);
    }
    // Rotation is stored as a kind and one value: by size gives 1 and the size, otherwise 0 and
    // the code of the interval. A rotateSize of 20 in size mode is written as 1 and 20.
    const bool bySize = _rotateMode == "size";
    extra["HP_LR_CONDTYPE"] = bySize ? 1 : 0;
    extra["HP_LR_CONDVALUE"] = bySize ? static_cast<int>(_rotateSize) : props::intervalCode(_rotateInterval);
    // The kinds run the other way round from rotation: by count is 0 here and by days is 1.
    const bool byCount = _keepMode == "count";
    extra["HP_LR_DELTYPE"] = byCount ? 0 : 1;
    extra["HP_LR_DELVALUE"] = static_cast<int>(byCount ? _keepCount : _keepDays);
    // Reverses the phpName and shellName conversions made in load.
    extra["HP_PHP"] = static_cast<unsigned int>(props::phpCode(_php));
    extra["HP_SHELLACCESS"] = static_cast<unsigned int>(props::shellCode(_shell));
    // Two properties share one column: 0 without TLS, 1 with TLS, 2 with TLS and its management.
    extra["HP_SSL"] = _tls ? (_tlsManagement ? 2 : 1) : 0;

    if (isNew) {
        // The group is created before the plan because the plan's row stores the group's id.
        PermissionGroup group(_name, language);
        if (_customers == 0) {
            const struct {
                bool on;
                Permissions::Pair right;
            } grants[] = {{_apps != 0, Rights::HOSTING_APPS},         {_cronjobs != 0, Rights::HOSTING_CRON},
                          {_databases != 0, Rights::HOSTING_DATABASES}, {_extDomains != 0, Rights::HOSTING_DOMAINS},
                          {_mailaddrs != 0, Rights::HOSTING_MAIL},     {_shell == "webShell", Rights::HOSTING_WEBSHELL},
                          {_sbSites != 0, Rights::HOSTING_SITEBUILDER}, {_webspace != 0, Rights::HOSTING_WEBSPACE},
                          {_ftpAccounts != 0, Rights::HOSTING_FTP},    {_ftpAccounts != 0, Rights::HOSTING_FTP_FILES}};
            // An ordinary plan grants a right for each limit that is not 0, so that its users do
            // not see areas where they may create nothing. The web shell right depends on that
            // exact shell.
            for (const auto& g : grants)
                if (g.on)
                    group.addPermission(g.right);
        } else {
            // A reseller plan gets this fixed set, whatever its limits are, because its users
            // manage customers, contracts and plans of their own.
            for (Permissions::Pair right : {Rights::HOSTING_CUSTOMER_CONTRACTS, Rights::HOSTING_PLANS,
                                            Rights::HOSTING_RESELLING, Rights::PANEL_CUSTOMERS, Rights::PANEL_SETTINGS,
                                            Rights::PANEL_REPORTS})
                group.addPermission(right);
        }
        if (_api)
            group.addPermission(Rights::PANEL_API);
        if (_tlsManagement)
            group.addPermission(Rights::HOSTING_TLS);
        // A limit of 1 leaves no room for a further user, so the right to manage users would be
        // empty. A limit of 3 or -1 grants it.
        if (_users != 1)
            group.addPermission(Rights::PANEL_USERS);
        for (Permissions::Pair right : {Rights::PANEL_LOGIN, Rights::PANEL_OWN_PASSWORD, Rights::PANEL_OWN_LANGUAGE,
                                        Rights::PANEL_EVENT_LOG})
            group.addPermission(right);
        // Called while _id is still 0, which makes updatePermissionGroup add rights without
        // removing any. It contributes the backup right, which is missing from the list above.
        updatePermissionGroup(db, group);
        group.save(db, user);
        // Read after the group's save and stored with the plan below.
        _permissionGroupId = group.id();
        extra["HP_TRAFFIC"] = -1;
        extra["HP_CUSTOMERID"] = static_cast<unsigned int>(customer);
        extra["HP_PERMISSIONGROUPID"] = static_cast<unsigned long>(_permissionGroupId);
        // From here on the plan has its id, which the log lines and writeBackupPlans need.
        _id = addRecord(db, "HOSTINGPLANS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "Template '%.64s' added (id=%lu).", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::PLAN_ADDED, DbLog::LEVEL_INFO, "New hosting template added", _name);
    } else {
        {
            // The rows are deleted even if the schedules did not change; writeBackupPlans puts the
            // list in memory back at the end. That works because load has read the stored
            // schedules into it.
            auto s = db.prepare("DELETE FROM HOSTINGPLANSBACKUP WHERE HPB_HOSTINGPLANID=:1");
            s->bindUInt64(&_id);
            s->execute();
        }
        updateRecord(db, "HOSTINGPLANS", "HP_ID", _id, extra, false);
        // A plan stored without a group (id 0) has no rights to follow.
        if (_permissionGroupId != 0) {
            PermissionGroup group(db, _permissionGroupId, language);
            // The API right applies to both kinds of plan. It is touched only if the value has
            // switched, so a group changed by other means keeps what it has.
            if (!_loadedApi && _api)
                group.addPermission(Rights::PANEL_API);
            else if (_loadedApi && !_api) {
                group.removePermission(Rights::PANEL_API);
                // Taking the right from the group is not enough, as users may hold it for single
                // contracts. Contracts with a value of their own in HC_API keep theirs.
                clearUserPermissions(db, Rights::PANEL_API.module(), Rights::PANEL_API.permission(), "HC_API");
            }
            // Changes the group in memory, so it has to come before the group's save.
            updatePermissionGroup(db, group);
            group.save(db, user);
        }
        {
            // The contracts on the plan take their values from it: each
            // one's configuration is due on its servers again, sent once the
            // caller has committed (ContractChange::templateChanged) or at the
            // agent's next report.
            auto mark = db.prepare("UPDATE HOSTINGCONTRACTS SET HC_UPDATESTATUS=COALESCE(HC_UPDATESTATUS, 0)+1 WHERE "
                                   "HC_PLANID=:1 AND HC_DELETED=0");
            // COALESCE is needed because NULL + 1 stays NULL in SQL: a contract with no pending
            // update goes to 1, one at 1 goes to 2. Contracts marked as deleted are left alone.
            mark->bindUInt64(&_id);
            mark->execute();
        }
        Log::logf(Log::INFO, 0, nullptr, 0, "Template '%.64s' modified (id=%lu).", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, user, LogEvents::PLAN_EDITED, DbLog::LEVEL_INFO, "Hosting template edited", _name);
        // Contracts below a reseller contract can depend on its limits, so they are adjusted too.
        // This follows updateRecord, when the plan's row holds the new values.
        if (_customers != 0)
            for (uint64_t contract : ids(db, "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1", _id))
                updateDerivedAccounts(db, user, static_cast<unsigned long>(contract), static_cast<unsigned long>(_id),
                                      checkExceeding);
        if (isModified("limitPerHour")) {
            // Remembers that the mail limit changed in this save, beside the update made for each
            // contract that is not deleted.
            _mailLimitChanged = true;
            for (uint64_t contract :
                 ids(db, "SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0", _id))
                Mailbox::accountPolicyLimitUpdated(db, contract);
        }
    }
    // Shared by both branches: a new plan has its id by now, and a stored plan's old rows are
    // gone.
    writeBackupPlans(db);
}

// Brings the rights of the group in line with the plan's limits. It changes the group object and,
// where a right is withdrawn, the users' own rows; saving the group is left to save.
void Template::updatePermissionGroup(DB::Connection& db, PermissionGroup& group)
{
    const bool isNew = _id == 0;
    // Acts on the switch between off and on, not on the amount. Databases from 5 to 0 removes the
    // right from the group and from users whose contract takes the limit from the plan; 0 to 5
    // adds it to the group; 5 to 10 does nothing. The column is the contract's own value for the
    // same limit.
    auto follow = [&](bool storedOn, bool newOn, Permissions::Pair right, const char* column) {
        if (isNew) {
            if (newOn)
                group.addPermission(right);
            return;
        }
        if (storedOn && !newOn) {
            group.removePermission(right);
            clearUserPermissions(db, right.module(), right.permission(), column);
        } else if (!storedOn && newOn) {
            group.addPermission(right);
        }
    };
    // A reseller plan's group has a fixed set of rights, so these limits do not steer it.
    if (_customers == 0) {
        follow(_loadedApps != 0, _apps != 0, Rights::HOSTING_APPS, "HC_APPS");
        // Backups: a plan with either manual backups or schedules.
        const bool backupOn = _backupCount != 0 || !_backupPlans.empty();
        if (isNew) {
            if (backupOn)
                group.addPermission(Rights::HOSTING_BACKUP);
        } else if (!backupOn) {
            // Done on every save of a plan without backups, as there is no loaded copy of the
            // schedules to show whether it had the right before.
            group.removePermission(Rights::HOSTING_BACKUP);
            clearUserPermissions(db, Rights::HOSTING_BACKUP.module(), Rights::HOSTING_BACKUP.permission(),
                                 "HC_BACKUP_MANUAL");
        } else if (!(_loadedBackupCount != 0 && _backupCount != 0 && _backupPlans.empty())) {
            // Reached unless manual backups were on, stay on and no schedule exists. A change from
            // 3 to 5 manual backups without schedules is skipped; 0 to 5, or any plan with a
            // schedule, gets the right, which the group may already have.
            group.addPermission(Rights::HOSTING_BACKUP);
        }
        follow(_loadedCronjobs != 0, _cronjobs != 0, Rights::HOSTING_CRON, "HC_CRONJOBS");
        follow(_loadedDatabases != 0, _databases != 0, Rights::HOSTING_DATABASES, "HC_DATABASES");
        follow(_loadedFtpAccounts != 0, _ftpAccounts != 0, Rights::HOSTING_FTP, "HC_FTPACCOUNTS");
        follow(_loadedExtDomains != 0, _extDomains != 0, Rights::HOSTING_DOMAINS, "HC_EXTDOMAINS");
        follow(_loadedMailaddrs != 0, _mailaddrs != 0, Rights::HOSTING_MAIL, "HC_MAILADDRS");
        // Compares with this one shell and not by rank, so moving to any other shell, even a
        // higher one, takes the web shell right away.
        follow(_loadedShell == "webShell", _shell == "webShell", Rights::HOSTING_WEBSHELL, "HC_SHELLACCESS");
        follow(_loadedSbSites != 0, _sbSites != 0, Rights::HOSTING_SITEBUILDER, "HC_SITEBUILDER_LIMIT");
        follow(_loadedWebspace != 0, _webspace != 0, Rights::HOSTING_WEBSPACE, "HC_WEBSPACE");
    }
    // These two apply to both kinds of plan and so stand outside the branch.
    follow(_loadedTlsManagement, _tlsManagement, Rights::HOSTING_TLS, "HC_SSL");
    // Off is 1 here and not 0, matching the test save makes for a new plan.
    follow(_loadedUsers != 1, _users != 1, Rights::PANEL_USERS, "HC_MAXUSERS");
}

// Deletes a right that users hold on contracts of this plan. The IS NULL test limits it to
// contracts that take the value from the plan: with the plan's databases at 0, a contract with its
// own HC_DATABASES of 3 keeps its users' rights.
void Template::clearUserPermissions(DB::Connection& db, Permissions::ModulePermission module,
                                    Permissions::Permission permission, const char* column)
{
    // A column name cannot be bound as a parameter, so it is joined into the text; the callers in
    // this class pass fixed names.
    const std::string sql = std::string("DELETE FROM USERPERMISSIONS WHERE UP_MODULEID=:1 AND UP_PERMISSIONID=:2 AND "
                                        "UP_OBJECTTYPE=1 AND UP_OBJECTID IN (SELECT HC_ID FROM HOSTINGCONTRACTS WHERE "
                                        "HC_PLANID=:3 AND ") +
                            column + " IS NULL)";
    auto s = db.prepare(sql.c_str());
    // Plain integer copies, because the bind calls need the address of a uint32_t.
    uint32_t m = module, p = permission;
    s->bindUInt32(&m);
    s->bindUInt32(&p);
    s->bindUInt64(&_id);
    s->execute();
}

// Returns a list with one name if the caller's reseller contracts, taken as a pool, cover every
// limit of this plan, and an empty list if not. save looks only at whether it is empty.
std::list<std::string> Template::matchingResellerAccounts(DB::Connection& db, const UserInfo& user) const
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
    // Must keep the order of limits above: the loop at the end reads both with the same index, and
    // a swapped pair would compare the wrong values without an error.
    const int64_t mine[] = {_apps,        _customers, _cronjobs,    _databases, _dynDns, _extDomains, _ftpAccounts,
                            _mailaddrs,   _mailboxes, _backupCount, _subdomains, _users, _sbSites,    _webspace};
    std::string sql = "SELECT COUNT(*) AS N, MAX(HC_NAME) AS NAME";
    for (const auto& l : limits) {
        // A contract's own value goes before the one from its plan.
        std::string c = std::string("COALESCE(HC_") + l.column + ", HP_" + l.column + ")";
        // Limits of 10 and 20 give 30; 10 and -1 give -1, because one unlimited contract makes the
        // pool unlimited. A plain sum would give 9.
        sql += std::string(", IF(MIN(") + c + ") = -1, -1, SUM(" + c + ")) AS " + l.alias;
    }
    sql += std::string(" FROM ") + SqlParts::contractPermissionSet() +
           ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) WHERE PERM.CP_OBJECTID=HC_ID AND "
           "(HC_MAXCUSTOMERS IS NOT NULL OR HP_MAXCUSTOMERS IS NOT NULL)";
    auto s = db.prepare(sql.c_str());
    uint32_t customer = user.getCustomerId(), module = Rights::HOSTING_CONTRACT.module(),
             type = Permissions::OBJ_HOSTINGCONTRACT, permission = Rights::HOSTING_CONTRACT.permission(),
             userId = user.getUserId();
    // The order of these five follows the placeholders in the text from
    // SqlParts::contractPermissionSet.
    s->bindUInt32(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&type);
    s->bindUInt32(&permission);
    s->bindUInt32(&userId);
    s->execute();
    DB::Row* row = s->fetchRow();
    // An aggregate without GROUP BY yields a row even if nothing matched, so the count has to be
    // tested as well.
    if (!row || row->uint64("N") == 0)
        return {};
    for (size_t i = 0; i < std::size(limits); ++i) {
        // A NULL total is read as 0, so the plan may ask for nothing of that kind. With a total of
        // 30, a plan value of 30 passes, 31 fails and -1 fails too, because unlimited needs an
        // unlimited pool.
        const int64_t total = row->isNull(limits[i].alias) ? 0 : row->int64(limits[i].alias);
        if (total != -1 && (mine[i] < 0 || mine[i] > total))
            return {};
    }
    const char* name = row->isNull("NAME") ? nullptr : row->string("NAME");
    // A missing name still gives one element, since an empty list would mean that there is no
    // match.
    return {name ? name : ""};
}

// Returns an array of accounts with the names of the limits in conflict, empty if the change fits.
// The first half looks at the contracts on the plan, the second at the reseller contracts above
// them. It reads the plan's new values from memory and has to run before save writes the row.
nlohmann::json Template::exceedingAccounts(DB::Connection& db) const
{
    // Only the limits this change sets are compared: a contract already
    // above a limit the change leaves alone does not stop it.
    nlohmann::json out = nlohmann::json::array();
    // Ties the SQL column to the name shown in the result and to the key isModified knows. The
    // last two can differ, as with sitebuilder and sitebuilder_sites.
    struct Limit {
        const char* column;
        const char* name;
        const char* modified;
        int64_t value;
    };
    auto changed = [this](const Limit& l) { return isModified(l.modified); };
    // Adds up limits in which -1 means unlimited: one -1 makes the result -1.
    auto aggregate = [](const std::string& c) { return "IF(MIN(" + c + ") = -1, -1, SUM(" + c + "))"; };
    if (_customers != 0) {
        // The contracts on this reseller plan that take a limit from it,
        // against what their own derived contracts hold together.
        std::vector<Limit> limits;
        // Limits that are now unlimited are dropped as well, since nothing can exceed them.
        for (const Limit& l : {Limit{"MAXCUSTOMERS", "customers", "customers", _customers},
                               Limit{"MAXUSERS", "users", "users", _users},
                               Limit{"WEBSPACE", "webspace", "webspace", _webspace},
                               Limit{"FTPACCOUNTS", "ftpAccounts", "ftpAccounts", _ftpAccounts},
                               Limit{"CRONJOBS", "cronjobs", "cronjobs", _cronjobs},
                               Limit{"DATABASES", "databases", "databases", _databases},
                               Limit{"MAILBOXES", "mailboxes", "mailboxes", _mailboxes},
                               Limit{"MAILADDRS", "mailaddrs", "mailaddrs", _mailaddrs},
                               Limit{"SITEBUILDER_LIMIT", "sitebuilder", "sitebuilder_sites", _sbSites}})
            if (changed(l) && l.value >= 0)
                limits.push_back(l);
        if (!limits.empty()) {
            std::string sql = "SELECT HC1.HC_NAME AS NAME";
            for (const auto& l : limits) {
                std::string c = std::string("COALESCE(HC2.HC_") + l.column + ", HP2.HP_" + l.column + ")";
                // The rows are grouped by HC1, so MAX here just picks that contract's single
                // value, as grouping demands an aggregate. MIN shows whether a derived contract is
                // unlimited, which SUM would hide.
                sql += std::string(", MAX(HC1.HC_") + l.column + ") AS OWN_" + l.column + ", MIN(" + c + ") AS MIN_" +
                       l.column + ", SUM(" + c + ") AS SUM_" + l.column;
            }
            sql += " FROM HOSTINGCONTRACTS HC1, HOSTINGCONTRACTS HC2 LEFT JOIN HOSTINGPLANS HP2 ON "
                   "(HC2.HC_PLANID=HP2.HP_ID) WHERE HC1.HC_PLANID=:1 AND HC2.HC_RCID=HC1.HC_ID GROUP BY HC1.HC_ID, "
                   "HC1.HC_NAME ORDER BY HC1.HC_NAME";
            auto s = db.prepare(sql.c_str());
            s->bindUInt64(&_id);
            s->execute();
            while (DB::Row* row = s->fetchRow()) {
                nlohmann::json names = nlohmann::json::array();
                for (const auto& l : limits) {
                    const std::string c = l.column;
                    // A contract with its own limit is not affected by the plan, and a NULL
                    // minimum means that no derived contract has a value to compare.
                    if (!row->isNull(("OWN_" + c).c_str()) || row->isNull(("MIN_" + c).c_str()))
                        continue;
                    // With a new limit of 10, derived contracts of 4 and 7 make 11 and are
                    // reported, while 4 and 6 pass. A derived contract without limit exceeds any
                    // finite one.
                    if (row->int64(("MIN_" + c).c_str()) == -1 || row->int64(("SUM_" + c).c_str()) > l.value)
                        names.push_back(l.name);
                }
                if (!names.empty())
                    out.push_back({{"account", row->string("NAME")}, {"properties", names}});
            }
        }
    } else {
        // The contracts on this plan that take a limit from it, against
        // what they use. The web space's own system user is no FTP
        // account; the measured web space is in KiB, the limit in MiB.
        // Subdomains and outside domains are counted as the contract's own
        // creation checks count them (Account::allowSubdomainCreation,
        // Account::allowDomainCreation), so that a plan lowered below them is
        // refused rather than leaving contracts past their limit.
        struct Use {
            // The column part stays empty in this branch, as own and count carry the SQL instead.
            Limit limit;
            // Names the contract's own column; NULL there means that the plan's limit applies.
            const char* own;
            // A subquery on HC_ID that yields the present use of the contract in the outer row.
            const char* count;
        };
        std::vector<Use> uses;
        for (const Use& u :
             {Use{{"", "users", "users", _users}, "HC_MAXUSERS",
                  "(SELECT COUNT(DISTINCT UP_USERID) FROM USERPERMISSIONS WHERE UP_OBJECTTYPE=1 AND UP_OBJECTID=HC_ID)"},
              Use{{"", "webspace", "webspace", _webspace}, "HC_WEBSPACE",
                  "(SELECT MAX(RRA_VALUE1) FROM RRA_WEBSPACE WHERE RRA_CONTRACTID=HC_ID AND RRA_LEVEL=0)"},
              Use{{"", "ftpAccounts", "ftpAccounts", _ftpAccounts}, "HC_FTPACCOUNTS",
                  "(SELECT COUNT(*) FROM ACCOUNTS WHERE AC_CONTRACTID=HC_ID AND AC_TYPE<>0)"},
              Use{{"", "apps", "apps", _apps}, "HC_APPS", "(SELECT COUNT(*) FROM APPS WHERE APP_CONTRACTID=HC_ID)"},
              Use{{"", "cronjobs", "cronjobs", _cronjobs}, "HC_CRONJOBS",
                  "(SELECT COUNT(*) FROM CRONJOBS WHERE CJ_CONTRACTID=HC_ID)"},
              Use{{"", "databases", "databases", _databases}, "HC_DATABASES",
                  "(SELECT COUNT(*) FROM DBS WHERE DB_CONTRACTID=HC_ID)"},
              Use{{"", "mailboxes", "mailboxes", _mailboxes}, "HC_MAILBOXES",
                  "(SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1)"},
              Use{{"", "mailaddrs", "mailaddrs", _mailaddrs}, "HC_MAILADDRS",
                  "(SELECT COUNT(*) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID)"},
              Use{{"", "sitebuilder", "sitebuilder_sites", _sbSites}, "HC_SITEBUILDER_LIMIT",
                  "(SELECT COUNT(*) FROM SBSITES WHERE SBS_CONTRACTID=HC_ID)"},
              Use{{"", "dynDns", "dynDns", _dynDns}, "HC_DYNDNS",
                  "(SELECT COUNT(*) FROM DYNAMICDNS, SUBDOMAINS, DOMAINS WHERE DD_SUBDOMAINID=SD_ID AND "
                  "SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID)"},
              Use{{"", "mailquota", "mailquota", _mailquota}, "HC_MAILQUOTA",
                  "(SELECT SUM(MB_QUOTASIZE) FROM MAILBOXES WHERE MB_CONTRACTID=HC_ID AND MB_TYPE=1)"},
              Use{{"", "extDomains", "extDomains", _extDomains}, "HC_EXTDOMAINS",
                  "(SELECT COUNT(*) FROM DOMAINS WHERE D_CONTRACTID=HC_ID)"},
              Use{{"", "subdomains", "subdomains", _subdomains}, "HC_SUBDOMAINS",
                  "(SELECT COUNT(*) FROM SUBDOMAINS, DOMAINS WHERE SD_DOMAINID=D_ID AND D_CONTRACTID=HC_ID AND "
                  "SD_HOST<>'' AND SD_INTERNAL=0)"}})
            if (changed(u.limit) && u.limit.value >= 0)
                uses.push_back(u);
        if (!uses.empty()) {
            // Only the contracts that take a compared limit from the plan.
            std::string sql = "SELECT HC_NAME";
            std::string follows;
            // The use counts are named N0, N1 and so on by position, and the loop over the rows
            // builds the same names from the same index.
            for (size_t k = 0; k < uses.size(); ++k) {
                sql += std::string(", ") + uses[k].own + ", " + uses[k].count + " AS N" + std::to_string(k);
                // For apps and cron jobs this gives "HC_APPS IS NULL OR HC_CRONJOBS IS NULL".
                follows += std::string(follows.empty() ? "" : " OR ") + uses[k].own + " IS NULL";
            }
            sql += " FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND (" + follows + ") ORDER BY HC_NAME";
            auto s = db.prepare(sql.c_str());
            s->bindUInt64(&_id);
            s->execute();
            while (DB::Row* row = s->fetchRow()) {
                nlohmann::json names = nlohmann::json::array();
                for (size_t k = 0; k < uses.size(); ++k) {
                    const Use& u = uses[k];
                    const std::string n = "N" + std::to_string(k);
                    // The row may be here because of another limit, so each one is tested again
                    // for a value of the contract's own.
                    if (!row->isNull(u.own))
                        continue;
                    // SUM and MAX over no rows are NULL, which means no use at all.
                    int64_t used = row->isNull(n.c_str()) ? 0 : static_cast<int64_t>(row->uint64(n.c_str()));
                    const bool webspace = std::string(u.limit.name) == "webspace";
                    // The quota given to mailboxes is in KiB, the limit in
                    // MiB, as the mailboxes' own check reads them.
                    if (webspace || std::string(u.limit.name) == "mailquota")
                        used >>= 10;
                    // Use equal to the limit is allowed.
                    if (used <= u.limit.value)
                        continue;
                    // Web space already short of its use before this change
                    // is not this change's doing.
                    if (webspace && (_loadedWebspace == -1 || _loadedWebspace < used))
                        continue;
                    names.push_back(u.limit.name);
                }
                if (!names.empty())
                    out.push_back({{"account", row->string("HC_NAME")}, {"properties", names}});
            }
        }
    }

    // The reseller contracts above contracts of this plan: their own
    // limits against what the plan's contracts below each would hold.
    std::vector<Limit> limits;
    // Unlike the lists above, this one keeps a changed limit of -1, because an unlimited contract
    // can break the finite limit of the reseller above it.
    for (const Limit& l : {Limit{"APPS", "apps", "apps", _apps},
                           Limit{"MAXCUSTOMERS", "customers", "customers", _customers},
                           Limit{"CRONJOBS", "cronjobs", "cronjobs", _cronjobs},
                           Limit{"DATABASES", "databases", "databases", _databases},
                           Limit{"DYNDNS", "dynDns", "dynDns", _dynDns},
                           Limit{"EXTDOMAINS", "extDomains", "extDomains", _extDomains},
                           Limit{"FTPACCOUNTS", "ftpAccounts", "ftpAccounts", _ftpAccounts},
                           Limit{"MAILADDRS", "mailaddrs", "mailaddrs", _mailaddrs},
                           Limit{"MAILBOXES", "mailboxes", "mailboxes", _mailboxes},
                           Limit{"BACKUP_MANUAL", "backup_count", "backup_count", _backupCount},
                           Limit{"SUBDOMAINS", "subdomains", "subdomains", _subdomains},
                           Limit{"MAXUSERS", "users", "users", _users},
                           Limit{"SITEBUILDER_LIMIT", "sitebuilder", "sitebuilder_sites", _sbSites},
                           Limit{"WEBSPACE", "webspace", "webspace", _webspace}})
        if (changed(l))
            limits.push_back(l);
    if (limits.empty())
        return out;
    std::string sql = "SELECT MAX(RHC.HC_NAME) AS NAME";
    // Placeholder :1 is the plan's id, so the limits are numbered from :2.
    int n = 2;
    for (const auto& l : limits) {
        const std::string c = l.column;
        // The plan's row still holds the old limits at this point. The new value is therefore
        // bound in and used for contracts with no value of their own, while the reseller's side is
        // read from its contract or, failing that, its plan.
        sql += ", MAX(COALESCE(RHC.HC_" + c + ", RHP.HP_" + c + ")) AS R_" + c + ", " +
               aggregate("COALESCE(HC.HC_" + c + ", :" + std::to_string(n++) + ")") + " AS S_" + c;
    }
    sql += " FROM HOSTINGCONTRACTS HC, HOSTINGCONTRACTS RHC LEFT JOIN HOSTINGPLANS RHP ON (RHC.HC_PLANID=RHP.HP_ID) "
           "WHERE HC.HC_PLANID=:1 AND HC.HC_RCID=RHC.HC_ID GROUP BY HC.HC_RCID ORDER BY HC.HC_RCID";
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&_id);
    // Bound in the order in which the placeholders were numbered. The addresses point into limits,
    // which must not change before execute.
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
            // With a reseller limit of 50 and three contracts, one of them with its own 5, a plan
            // value of 20 gives 45 and passes; 25 gives 55 and is reported. An unlimited reseller,
            // -1, passes whatever the sum.
            if (r >= 0 && (sum == -1 || sum > r))
                names.push_back(l.name);
        }
        if (!names.empty())
            out.push_back({{"account", row->string("NAME")}, {"properties", names}});
    }
    return out;
}

// Builds the JSON that remove hands to a contract's edit when it leaves the plan: the plan's
// values minus those the contract has set for itself, which must not be overwritten.
nlohmann::json Template::detachedValues(const Account& contract) const
{
    nlohmann::json values = toJson(*rules, {});
    // The name belongs to the plan and not to the contract, and save refuses lac values on a plan.
    values.erase("name");
    values.erase("lac");
    // Keys are collected first and erased after the loop, because erasing from the object while
    // walking it would invalidate the iteration.
    std::vector<std::string> drop;
    for (auto& [key, value] : values.items()) {
        if (!value.is_object()) {
            // The contract answers for TLS and its management under the one key "tls", so its own
            // value protects both.
            if (contract.isOverwritten(key) || ((key == "tls" || key == "tlsManagement") && contract.isOverwritten("tls")))
                drop.push_back(key);
            continue;
        }
        std::vector<std::string> inner;
        // Nested properties are known to the contract by a joined key: sites inside sitebuilder is
        // asked for as sitebuilder_sites.
        for (auto& [sub, ignored] : value.items())
            if (contract.isOverwritten(key + "_" + sub))
                inner.push_back(sub);
        if (key == "logrotate") {
            // One value of each mode, the one in force: both would leave the
            // mode of the later rule.
            inner.push_back(_keepMode == "count" ? "keepDays" : "keepCount");
            // A plan that rotates by size loses rotateInterval here and keeps rotateSize.
            inner.push_back(_rotateMode == "size" ? "rotateInterval" : "rotateSize");
            // The contract has one key for the pair, so its own choice of either mode removes both
            // of the plan's values.
            if (contract.isOverwritten("logrotate_keep")) {
                inner.push_back("keepCount");
                inner.push_back("keepDays");
            }
            if (contract.isOverwritten("logrotate_rotate")) {
                inner.push_back("rotateInterval");
                inner.push_back("rotateSize");
            }
        }
        // Schedules have no entry under a joined key that matches them here; a contract with a
        // list of its own keeps that list.
        if (key == "backup" && !contract.getBackupPlans().empty())
            inner.push_back("plans");
        // value refers into values, so this changes the result itself. A group that loses its last
        // entry stays as an empty object.
        for (const std::string& sub : inner)
            value.erase(sub);
    }
    for (const std::string& key : drop)
        values.erase(key);
    return values;
}

// Moves the plan's contracts to target or, with a null target, detaches them, and then deletes the
// group, the schedules and the plan. The contracts go first, so that none is left pointing at a
// deleted row.
void Template::remove(DB::Connection& db, const UserInfo& user, Template* target)
{
    // Checked before anything is changed: an ordinary contract on a reseller plan, or the reverse,
    // would get limits and rights of the wrong kind.
    if (target && (_customers == 0) != (target->_customers == 0))
        throw basic_Object::InputException(
            I18n::gettext(user.getLanguage(), "Target template incompatible (reseller/non-reseller template)"));
    for (unsigned long id : getAccountIds(db)) {
        Account contract(db, id, language, false);
        if (target) {
            contract.templateId(static_cast<unsigned long>(target->getId()));
        } else {
            // The contract keeps the limits and features it had: what it took
            // from the plan becomes its own value, what it had of its own
            // stays.
            contract.edit(detachedValues(contract));
            // Comes after the values have been copied, when the contract no longer needs the plan;
            // 0 stands for no plan.
            contract.templateId(0);
        }
        contract.save(db, user);
    }
    // Follows the contracts' saves and is skipped for a plan stored without a group.
    if (_permissionGroupId != 0) {
        PermissionGroup group(db, _permissionGroupId, language);
        group.remove(db);
    }
    {
        // The schedules refer to the plan by its id and are removed before the plan's own row.
        auto s = db.prepare("DELETE FROM HOSTINGPLANSBACKUP WHERE HPB_HOSTINGPLANID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    auto s = db.prepare("DELETE FROM HOSTINGPLANS WHERE HP_ID=:1");
    s->bindUInt64(&_id);
    s->execute();
    DB::logfCommitted(db, Log::INFO, "Template '%.64s' deleted (id=%lu).", _name.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(db, user, LogEvents::PLAN_DELETED, DbLog::LEVEL_INFO, "Hosting template deleted", _name);
}

// Lists one kind of plan at a time, told apart by HP_MAXCUSTOMERS being NULL or not, in line with
// what save writes.
std::list<std::pair<unsigned long, std::string>> Template::getTemplateNameList(DB::Connection& conn,
                                                                              unsigned long customerId,
                                                                              bool reseller)
{
    auto s = conn.prepare(
        reseller ? "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NOT NULL "
                   "ORDER BY HP_NAME"
                 : "SELECT HP_NAME, HP_ID FROM HOSTINGPLANS WHERE HP_CUSTOMERID=:1 AND HP_MAXCUSTOMERS IS NULL ORDER "
                   "BY HP_NAME");
    // A copy of the exact type, since the bind call takes a pointer to uint64_t and unsigned long
    // can be narrower on some platforms.
    uint64_t customer = customerId;
    s->bindUInt64(&customer);
    s->execute();
    std::list<std::pair<unsigned long, std::string>> out;
    while (DB::Row* row = s->fetchRow()) {
        const char* name = row->string("HP_NAME");
        // A NULL name becomes an empty string, because building a std::string from a null pointer
        // is undefined.
        out.emplace_back(static_cast<unsigned long>(row->uint64("HP_ID")), name ? name : "");
    }
    return out;
}

// Makes an object that carries the rules and nothing else, without a database or input.
Template::Template(DescribeRules) : AccountProperties(_rules, "en")
{
    declare();
}

} // namespace Objects
