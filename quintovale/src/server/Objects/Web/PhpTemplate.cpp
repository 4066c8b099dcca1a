/*
 * Loads, merges, stores and applies named sets of php.ini variables that belong to a customer. A
 * lookup by name or id checks the owner, reads the template's row into the fields and then merges
 * the variables of template 1 with the template's own into _settings, which the JSON output lists.
 * save() inserts while _id is 0 and updates otherwise, stamping PT_CHANGED; apply() stamps
 * PT_APPLIED, and loadValues() compares the two dates to tell whether the latest change has been
 * applied. Constructors call declare() first, because the rules tie JSON names and columns to the
 * fields that are then filled.
 */
#include "server/Objects/Web/PhpTemplate.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Web/PhpSetting.h"
#include "server/Objects/Web/WebServerDocument.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/TableQuery.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

namespace Objects {

namespace {

const char* const kTemplateNamePattern = "^[a-zA-Z0-9.\\-_]{1,100}$";

// A variable's identity within a template: its name and both bounds (a
// missing bound as -1, so that it only equals a missing one).
using VariableKey = std::tuple<std::string, int64_t, int64_t>;

// The key serves both for pairing and for sorting. With no minimum and a maximum of 80 it is
// {name, -1, 80}, and a missing bound sorts ahead of a bound of 0 or more, so an unbounded entry
// comes before the ranged ones of its name.
VariableKey variableKey(DB::Row* row)
{
    return {row->string("PV_VARIABLE"), row->isNull("PV_VERSION_MIN") ? -1 : row->int64("PV_VERSION_MIN"),
            row->isNull("PV_VERSION_MAX") ? -1 : row->int64("PV_VERSION_MAX")};
}

// A NULL column becomes an empty Date, which loadValues() and the JSON output test with empty().
// The cast names the pointer constructor meant, since a bare nullptr does not say which one to
// take.
Date rowDate(DB::Row* row, const char* column)
{
    return row->isNull(column) ? Date(static_cast<time_t*>(nullptr)) : Date(row->datetime(column));
}

// Changes only the bytes A to Z, so 'M' becomes 'M' - 'A' + 'a' = 'm' whatever the locale. The
// bytes of a multibyte UTF-8 character lie outside that range and stay intact, which also means
// that accented letters are still compared by case.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

PhpTemplate::~PhpTemplate() = default;

void PhpTemplate::declare()
{
    // The rule holds the address of this object's _name, so the rules are built per object and not
    // shared between instances.
    _rules = {
        {"name", TYPE_STRING, "PT_NAME", FLAG_REQUIRED, "Invalid input", &_name, &PhpTemplate::name,
         FormCheck::regex(kTemplateNamePattern), {}},
    };
}

uint64_t PhpTemplate::getId(DB::Connection& db, const UserInfo& caller, const std::string& name)
{
    // "default" is resolved by id and not by name. A customer who does not own template 1 gets
    // NotFoundException for it, even if one of its own templates is stored under the name
    // "default".
    const bool isDefault = name == "default";
    uint64_t customer = caller.getCustomerId();
    auto s = db.prepare(isDefault ? "SELECT PT_ID FROM PHPTEMPLATES WHERE PT_ID=1 AND PT_CUSTOMERID=:1"
                                  : "SELECT PT_ID FROM PHPTEMPLATES WHERE PT_CUSTOMERID=:1 AND PT_NAME=:2");
    s->bindUInt64(&customer);
    // The statement for "default" has a single placeholder, so the name is bound only for the
    // other one, as its :2.
    if (!isDefault)
        s->bindString(name.c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(caller.getLanguage(), "PhpTemplate", name);
    return row->uint64("PT_ID");
}

PhpTemplate::PhpTemplate(DB::Connection& db, const UserInfo& caller, const std::string& name, const TableQuery* query)
    : DbObject(_rules, caller.getLanguage())
{
    declare();
    // getId() has already checked the owner, so the next query can select by id alone. It still
    // handles a missing row, as the template may be deleted between the two queries.
    uint64_t id = getId(db, caller, name);
    {
        auto s = db.prepare("SELECT * FROM PHPTEMPLATES WHERE PT_ID=:1");
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw NotFoundException(language, "PhpTemplate", id);
        loadValues(row);
    }
    loadSettings(db, query);
}

PhpTemplate::PhpTemplate(DB::Connection& db, const UserInfo& caller, uint64_t id)
    : DbObject(_rules, caller.getLanguage())
{
    declare();
    // The id comes from the caller, so the customer is part of the condition. Another customer's
    // template then gives the same NotFoundException as an id that does not exist.
    uint64_t customer = caller.getCustomerId();
    {
        auto s = db.prepare("SELECT * FROM PHPTEMPLATES WHERE PT_ID=:1 AND PT_CUSTOMERID=:2");
        s->bindUInt64(&id);
        s->bindUInt64(&customer);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw NotFoundException(language, "PhpTemplate", id);
        loadValues(row);
    }
    loadSettings(db, nullptr);
}

PhpTemplate::PhpTemplate(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    // No variables are read here, so _settings stays empty and the JSON output has no "settings"
    // entry.
    loadValues(row);
}

PhpTemplate::PhpTemplate(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    // _id keeps its initial 0, which is what makes save() insert a new row.
    fromJson(input, 0);
}

void PhpTemplate::loadValues(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("PT_ID");
    _changed = rowDate(row, "PT_CHANGED");
    _applied = rowDate(row, "PT_APPLIED");
    // Applied means applied at least once and not changed since. Changed at 10:00 and applied at
    // 10:00 counts as applied, changed at 10:01 and applied at 10:00 does not; a template with an
    // apply date but no change date counts as applied.
    _isApplied = !_applied.empty() && (_changed.empty() || _changed <= _applied);
}

// The default variables, each replaced by the template's own of the same
// name and the same bounds, then the template's own others; in the order
// of name and bounds. Pairing by the bounds keeps a variable held for
// several version ranges listed once per range.
void PhpTemplate::loadSettings(DB::Connection& db, const TableQuery* query)
{
    struct Entry {
        VariableKey key;
        std::shared_ptr<PhpSetting> setting;
    };
    std::vector<Entry> defaults, own;
    // Reads one template's rows into the given list. The setting is built while its row is
    // current, and isDefault marks it as coming from template 1.
    auto read = [&](uint64_t templateId, std::vector<Entry>& into, bool isDefault) {
        auto s = db.prepare("SELECT * FROM PHPVARS WHERE PV_TEMPLATEID=:1 ORDER BY PV_VARIABLE, PV_VERSION_MIN, "
                            "PV_VERSION_MAX");
        s->bindUInt64(&templateId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            into.push_back({variableKey(row), std::make_shared<PhpSetting>(row, language, "", isDefault)});
    };
    read(1, defaults, true);
    // For template 1 itself the defaults are the whole content. Reading them a second time as its
    // own would replace each entry with one no longer marked as a default.
    if (_id != 1)
        read(_id, own, false);
    std::vector<Entry> merged;
    // Marks the own entries that have already replaced a default. Each is used once, and those
    // left unmarked are appended afterwards, so none is lost or listed twice.
    std::vector<bool> ownUsed(own.size(), false);
    // Suppose the defaults hold memory_limit without bounds and the template holds memory_limit
    // both without bounds and with a minimum of 80. The first own entry replaces the default,
    // while the second pairs with nothing and is appended as an entry of its own.
    for (Entry& d : defaults) {
        Entry chosen = d;
        for (size_t i = 0; i < own.size(); ++i)
            if (!ownUsed[i] && own[i].key == d.key) {
                chosen = own[i];
                ownUsed[i] = true;
                break;
            }
        merged.push_back(std::move(chosen));
    }
    for (size_t i = 0; i < own.size(); ++i)
        if (!ownUsed[i])
            merged.push_back(own[i]);
    // Both sides of the comparison go through lowerAscii(), so "MEM" finds memory_limit. Without a
    // query, or with an empty search text, the list stays whole.
    const std::string search = query ? lowerAscii(query->search()) : std::string();
    if (!search.empty()) {
        std::vector<Entry> kept;
        for (Entry& e : merged)
            if (lowerAscii(e.setting->getName()).find(search) != std::string::npos ||
                lowerAscii(e.setting->getValue()).find(search) != std::string::npos)
                kept.push_back(e);
        // A search that keeps nothing throws before anything is put into _settings. The same
        // happens when there were no variables to search in.
        if (kept.empty())
            throw NotFoundException(language, "PhpTemplate", _name);
        merged.swap(kept);
    }
    const std::string sortKey = query ? query->sort() : std::string();
    const bool descending = query && query->sortDesc();
    // Ranks the levels, as their names would not sort by how much they allow: "user" gives 2,
    // "account" 1 and anything else 0. Ascending order therefore lists the most restricted
    // variables first.
    auto modifyLevel = [](const Entry& e) {
        const std::string& m = e.setting->getModifiableBy();
        return m == "user" ? 2 : m == "account" ? 1 : 0;
    };
    // Every branch ends in the name and bounds, so entries with equal values or levels still come
    // out in a fixed order. A sort key not named here, an empty one included, falls through to the
    // plain key order.
    auto less = [&](const Entry& a, const Entry& b) {
        const auto& [an, amin, amax] = a.key;
        const auto& [bn, bmin, bmax] = b.key;
        if (sortKey == "value")
            return std::tie(a.setting->getValue(), a.key) < std::tie(b.setting->getValue(), b.key);
        // make_pair and not tie, because modifyLevel() returns a temporary and tie needs something
        // it can refer to.
        if (sortKey == "modifiableBy")
            return std::make_pair(modifyLevel(a), a.key) < std::make_pair(modifyLevel(b), b.key);
        if (sortKey == "maxVersion")
            return std::tie(amin, amax, an) < std::tie(bmin, bmax, bn);
        return a.key < b.key;
    };
    // Descending order swaps the arguments instead of negating the result. A negated less() would
    // be true for two equal entries, which breaks the strict ordering std::stable_sort relies on.
    std::stable_sort(merged.begin(), merged.end(),
                     [&](const Entry& a, const Entry& b) { return descending ? less(b, a) : less(a, b); });
    for (Entry& e : merged)
        _settings.push_back(e.setting);
}

void PhpTemplate::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

void PhpTemplate::save(DB::Connection& db, const UserInfo& caller)
{
    uint64_t customer = caller.getCustomerId();
    // Names are unique per customer only, so two customers may use the same one. The check is
    // skipped when the name was not set, or an edit would find the template's own row and be
    // refused.
    if (isModified("name")) {
        auto s = db.prepare("SELECT PT_ID FROM PHPTEMPLATES WHERE PT_NAME=:1 AND PT_CUSTOMERID=:2");
        s->bindString(_name.c_str());
        s->bindUInt64(&customer);
        s->execute();
        if (s->fetchRow())
            throw ObjectExistsException(I18n::gettext(caller.getLanguage(), "Template with this name already exists"));
    }
    ExtraValues extra;
    extra["PT_CHANGED"] = Date();
    if (_id != 0) {
        throwOnError();
        updateRecord(db, "PHPTEMPLATES", "PT_ID", _id, extra, false);
        if (!isModified("name")) {
            // Nothing else changed: the template still reads as changed.
            SqlFactory f;
            // PT_CHANGED is the only value added and takes the first placeholder, so the id in the
            // condition is :2.
            f.add("PT_CHANGED", Date());
            auto s = f.getUpdateStmt(db, "PHPTEMPLATES", "PT_ID=:2", 0);
            s->bindUInt64(&_id);
            s->execute();
        }
        DB::logfCommitted(db, Log::INFO, "PHP template '%s' (%lu) successfully edited.", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, caller, LogEvents::PHP_TEMPLATE_EDITED, DbLog::LEVEL_INFO, "PHP template edited", _name);
    } else {
        extra["PT_CUSTOMERID"] = static_cast<unsigned long>(customer);
        // The new id is kept in _id, so the log line names it and a later save() of this object
        // updates the row instead of adding another.
        _id = addRecord(db, "PHPTEMPLATES", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "PHP template '%s' (%lu) successfully added.", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, caller, LogEvents::PHP_TEMPLATE_ADDED, DbLog::LEVEL_INFO, "PHP template created", _name);
    }
    _changed = Date();
}

void PhpTemplate::remove(DB::Connection& db, const UserInfo& caller)
{
    {
        // Selects by _id alone and relies on the object having been loaded for its owner. _id and
        // _name stay in the object, as the log entries below still need them.
        auto s = db.prepare("DELETE FROM PHPTEMPLATES WHERE PT_ID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    DB::logfCommitted(db, Log::INFO, "PHP template '%s' (%lu) successfully removed.", _name.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(db, caller, LogEvents::PHP_TEMPLATE_DELETED, DbLog::LEVEL_INFO, "PHP template deleted", _name);
}

namespace {

// The contracts whose php.ini the default template feeds.
const char kPhpContracts[] =
    " FROM HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON HC_PLANID=HP_ID WHERE HC_PATH IS NOT NULL AND HC_DELETED=0 AND "
    "(HC_PHP > 0 OR (HC_PHP IS NULL AND HP_PHP > 0))";

} // namespace

uint64_t PhpTemplate::contractsWaiting(DB::Connection& db, uint64_t id)
{
    if (id != 1)
        return 0;
    // The shared condition puts its OR in parentheses, so the status test added here applies to
    // both halves. A contract's own HC_PHP decides first: 0 leaves it out even if the plan has
    // PHP, and NULL falls back to the plan's HP_PHP. With neither a value nor a plan the
    // comparison yields NULL and the contract is not counted.
    auto s =
        db.prepare((std::string("SELECT COUNT(*) AS WAITING") + kPhpContracts + " AND HC_UPDATESTATUS > 0").c_str());
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("WAITING") : 0;
}

void PhpTemplate::apply(DB::Connection& db, const UserInfo& caller, uint64_t id)
{
    uint64_t customer = caller.getCustomerId();
    {
        // The method is static and has only an id to go by, so the owner is checked before any row
        // is touched.
        auto s = db.prepare("SELECT PT_ID FROM PHPTEMPLATES WHERE PT_ID=:1 AND PT_CUSTOMERID=:2");
        s->bindUInt64(&id);
        s->bindUInt64(&customer);
        s->execute();
        if (!s->fetchRow())
            throw NotFoundException(caller.getLanguage(), "PhpTemplate", id);
    }
    Log::log(Log::INFO, 0, nullptr, 0, "Applying new php.ini template to all related hosting subscriptions");
    {
        SqlFactory f;
        f.add("PT_APPLIED", Date());
        auto s = f.getUpdateStmt(db, "PHPTEMPLATES", "PT_ID=:2", 0);
        s->bindUInt64(&id);
        s->execute();
    }
    {
        // From here on none of the template's variables is marked as waiting to be applied. This
        // and the date above happen for each template, before the return for those other than 1.
        auto s = db.prepare("UPDATE PHPVARS SET PV_PENDING=0 WHERE PV_TEMPLATEID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    // No contract takes its php.ini from another template: rebuilding all
    // contracts for it would only let one customer push work onto everyone's
    // web servers.
    if (id != 1)
        return;
    // The contracts are collected first and sent once the statement is gone, because send() uses
    // the same connection. A contract without a server is kept with server 0.
    std::vector<std::pair<uint64_t, uint64_t>> contracts;
    {
        auto s = db.prepare((std::string("SELECT HC_ID, HC_SERVERID") + kPhpContracts + " ORDER BY HC_ID").c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow())
            contracts.emplace_back(row->uint64("HC_ID"), row->isNull("HC_SERVERID") ? 0 : row->uint64("HC_SERVERID"));
    }
    for (const auto& [contract, server] : contracts)
        WebServerDocument::send(server, db, contract, 0);
}

PhpTemplate::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["name"] = _name;
    out["isApplied"] = _isApplied;
    // Empty dates are left out instead of written as null, so a template that was never applied
    // has no "lastApplied" entry.
    if (!_changed.empty())
        out["lastModified"] = _changed.toIso8601();
    if (!_applied.empty())
        out["lastApplied"] = _applied.toIso8601();
    if (!_settings.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : _settings)
            list.push_back(nlohmann::json(*s));
        out["settings"] = list;
    }
    return out;
}

PhpTemplate::PhpTemplate(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
