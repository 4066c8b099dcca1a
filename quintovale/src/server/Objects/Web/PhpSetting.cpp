/*
 * Reads, checks, writes and deletes rows of PHPVARS and converts them to and from JSON. Each
 * constructor first runs declare() to fill the table of field rules; after that the fields come
 * from a row through load() or from a request body through fromJson(). save() translates the text
 * fields for type, unit, modification level and version bounds into the numbers the columns hold,
 * then inserts or updates depending on whether _id is 0. load() makes the reverse translation, so
 * the two have to change together. Both save() and remove() also stamp the owning template through
 * markTemplateChanged().
 */
#include "server/Objects/Web/PhpSetting.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

const char* const kVarNamePattern = "^[a-zA-Z0-9.\\-_]{2,100}$";
const char* const kVarTypePattern = "^(string|boolean|integer|expression|extension|zend_extension)$";
// The empty alternative stands for no unit, which is 0 in PV_UNIT.
const char* const kVarUnitPattern = "^(kilo|mega|giga|)$";
// The value ends up on a line of php.ini and of the FPM pool: no control
// character at all, a final line feed included.
const char* const kVarValuePattern = "(*UTF8)(?s)^(?=.{1,4096}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";
const char* const kVarModifyPattern = "^(none|account|user)$";
// One to three parts of one or two digits, or empty for no bound. Two digits at most keep a part
// below 100, which the packing in str2version() depends on.
const char* const kVarVersionPattern = "(?s)^(\\d{1,2}(\\.\\d{1,2}(\\.\\d{1,2})?)?)?$";

// The position in this array is the number stored in PV_TYPE: "integer" is 2, "zend_extension" is
// 5. Reordering entries would change the meaning of stored rows and of the switches in load() and
// save().
const char* const kVarTypes[] = {"string", "boolean", "integer", "expression", "extension", "zend_extension"};

// Turns a null column into an empty string, since a std::string must not be built from a null
// pointer.
std::string varColumnText(DB::Row* row, const std::string& column)
{
    const char* v = row->string(column.c_str());
    return v ? v : "";
}

bool hasVersionBound(const std::string& text)
{
    return !text.empty() && text != "-";
}

// Inverse of indexing kVarTypes. Text that matches no entry gives 0, the number of "string".
int varTypeNumber(const std::string& type)
{
    for (int i = 0; i < 6; ++i)
        if (type == kVarTypes[i])
            return i;
    return 0;
}

} // namespace

std::string PhpSetting::version2str(uint64_t v)
{
    return PhpSettingAccount::version2str(v);
}

// Templates and contract overrides have to share one encoding, because an override finds its
// variable by comparing the packed bounds for equality.
int64_t PhpSetting::str2version(const std::string& text)
{
    return PhpSettingAccount::str2version(text);
}

bool PhpSetting::str2bool(std::string text)
{
    return PhpSettingAccount::str2bool(std::move(text));
}

// The rules hold addresses of this object's own fields and setters, so the table is built per
// object. Rules with a column name (PV_VARIABLE, PV_MIN, PV_MAX, PV_ORDER) leave the column to the
// base class; those with nullptr need a translation and are handled by hand in load() and save().
void PhpSetting::declare()
{
    const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
    _rules = {
        {"name", TYPE_STRING, "PV_VARIABLE", FLAG_REQUIRED, "Invalid input", &_name, &PhpSetting::name,
         FormCheck::regex(kVarNamePattern), {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_type, &PhpSetting::type,
         FormCheck::regex(kVarTypePattern), {}},
        {"unit", TYPE_STRING, nullptr, 0, "Invalid input", &_unit, &PhpSetting::unit, FormCheck::regex(kVarUnitPattern),
         {}},
        {"value", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_value, &PhpSetting::value,
         FormCheck::regex(kVarValuePattern), {}},
        {"modifiableBy", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_modifiableBy,
         &PhpSetting::modifiableBy, FormCheck::regex(kVarModifyPattern), {}},
        {"min", TYPE_INT, "PV_MIN", FLAG_NULLABLE, "Invalid input", &_min, &PhpSetting::min, FormCheck::range(lo, hi),
         {}},
        {"max", TYPE_INT, "PV_MAX", FLAG_NULLABLE, "Invalid input", &_max, &PhpSetting::max, FormCheck::range(lo, hi),
         {}},
        {"minVersion", TYPE_STRING, nullptr, 0, "Invalid input", &_minVersion, &PhpSetting::minVersion,
         FormCheck::regex(kVarVersionPattern), {}},
        {"maxVersion", TYPE_STRING, nullptr, 0, "Invalid input", &_maxVersion, &PhpSetting::maxVersion,
         FormCheck::regex(kVarVersionPattern), {}},
        {"order", TYPE_INT, "PV_ORDER", FLAG_NULLABLE, "Invalid input", &_order, &PhpSetting::order,
         FormCheck::range(0, hi), {}},
        {"enabled", TYPE_BOOL, nullptr, 0, "Invalid input", &_enabled, &PhpSetting::enabled, FormCheck::none(), {}},
    };
}

PhpSetting::PhpSetting(DB::Connection& db, const UserInfo& caller, const std::string& templateName,
                       const std::string& variable, const std::string& minV, const std::string& maxV)
    : DbObject(_rules, caller.getLanguage())
{
    // Must come before load() or fromJson(), as the rule table is still empty at this point.
    declare();
    const bool hasMin = hasVersionBound(minV), hasMax = hasVersionBound(maxV);
    uint64_t lower = hasMin ? static_cast<uint64_t>(str2version(minV)) : 0;
    uint64_t upper = hasMax ? static_cast<uint64_t>(str2version(maxV)) : 0;
    std::string sql = "SELECT PHPVARS.* FROM PHPVARS LEFT JOIN PHPTEMPLATES ON PT_ID=PV_TEMPLATEID WHERE PV_VARIABLE=:1 ";
    int next = 2;
    // Placeholders are numbered as conditions are added, so the binds below must follow the same
    // order. With only a maximum given, the text asks for PV_VERSION_MIN IS NULL,
    // PV_VERSION_MAX=:2 and, for the default template, PT_CUSTOMERID=:3.
    sql += hasMin ? " AND PV_VERSION_MIN=:" + std::to_string(next++) : std::string(" AND PV_VERSION_MIN IS NULL");
    sql += hasMax ? " AND PV_VERSION_MAX=:" + std::to_string(next++) : std::string(" AND PV_VERSION_MAX IS NULL");
    // The default template is matched by its id rather than by PT_NAME, so the name takes no
    // placeholder and is not bound.
    const bool isDefaultTemplate = templateName == "default";
    sql += isDefaultTemplate ? std::string(" AND PT_ID=1") : " AND PT_NAME=:" + std::to_string(next++);
    sql += " AND PT_CUSTOMERID=:" + std::to_string(next++);
    // Held in a variable because the bind call takes an address. The customer condition applies to
    // the default template as well.
    uint64_t customer = caller.getCustomerId();
    auto s = db.prepare(sql.c_str());
    s->bindString(variable.c_str());
    if (hasMin)
        s->bindUInt64(&lower);
    if (hasMax)
        s->bindUInt64(&upper);
    if (!isDefaultTemplate)
        s->bindString(templateName.c_str());
    s->bindUInt64(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "PhpSetting", templateName + "/" + variable);
    load(row, "");
}

PhpSetting::PhpSetting(DB::Row* row, const std::string& lang, const std::string& prefix, bool isDefault)
    : DbObject(_rules, lang)
{
    declare();
    load(row, prefix);
    _isDefault = isDefault;
    // Records that the flag was supplied, so the JSON can omit isDefault for objects built another
    // way instead of reporting false.
    _isDefaultKnown = true;
}

PhpSetting::PhpSetting(uint64_t templateId, const nlohmann::json& input, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    fromJson(input, 0);
    // Looks at the keys of the body because the fields cannot tell: _min and _max are 0 whether
    // sent as 0 or left out. An explicit null passes, so a client without limits has to say so.
    if (_type == "integer" && (!input.contains("min") || !input.contains("max")))
        throw InputException(std::string(tr("Type set to 'integer' but 'min/max' not given")));
    if ((_type == "extension" || _type == "zend_extension") && !input.contains("enabled"))
        throw InputException(std::string(tr("Type set to extension/zend_extension but 'enabled' not given")));
    // Supplied by the caller; no rule names it, so the request body cannot choose the template.
    _templateId = templateId;
}

// Marks the field under its rule name when the value differs, or regardless of that when
// markAllModified is set.
bool PhpSetting::enabled(bool v)
{
    if (v != _enabled || markAllModified)
        setModified("enabled");
    _enabled = v;
    return true;
}

// Assigns the translated fields directly instead of through the setters, so reading a row does not
// mark them as modified. The prefix goes in front of each column name, for queries that alias the
// PHPVARS columns.
void PhpSetting::load(DB::Row* row, const std::string& prefix)
{
    auto col = [&prefix](const char* c) { return prefix + c; };
    // Fills the fields whose rules name a column; name, min, max and order are not read anywhere
    // else in this method.
    setValues(row, prefix);
    _id = row->uint64(col("PV_ID").c_str());
    _templateId = row->uint64(col("PV_TEMPLATEID").c_str());
    const int32_t typeNumber = row->int32(col("PV_TYPE").c_str());
    // save() does not write PV_DEF_INT for string and expression, so null is expected here and
    // counts as 0.
    const bool numberNull = row->isNull(col("PV_DEF_INT").c_str());
    const int64_t number = numberNull ? 0 : row->int64(col("PV_DEF_INT").c_str());
    switch (typeNumber) {
    case 1:
        _type = "boolean";
        _value = number != 0 ? "true" : "false";
        break;
    case 2: {
        _type = "integer";
        _value = std::to_string(number);
        const uint32_t unitNumber = row->isNull(col("PV_UNIT").c_str()) ? 0 : row->uint32(col("PV_UNIT").c_str());
        _unit = unitNumber == 1 ? "kilo" : unitNumber == 2 ? "mega" : unitNumber == 3 ? "giga" : "";
        break;
    }
    case 3:
    case 4:
    case 5:
        // Types 3 to 5 are stored under their own index, so the array gives the name directly.
        _type = kVarTypes[typeNumber];
        _value = varColumnText(row, col("PV_DEF_TXT"));
        // Expressions have no on/off state; for the two extension types PV_DEF_INT holds it, with
        // null meaning off.
        _enabled = typeNumber != 3 && number != 0;
        break;
    default:
        _type = "string";
        _value = varColumnText(row, col("PV_DEF_TXT"));
        break;
    }
    // The levels are ordered: contract overrides select PV_MODIFY >= level, so "user" (2) is open
    // at both levels and "account" (1) only to the contract's owner.
    const uint32_t modify = row->uint32(col("PV_MODIFY").c_str());
    _modifiableBy = modify == 1 ? "account" : modify == 2 ? "user" : "none";
    // A null bound leaves the text empty, which is how save() recognises an open side. A bound
    // saved as "8.1" comes back as "8.1.0", the same number.
    if (!row->isNull(col("PV_VERSION_MIN").c_str()))
        _minVersion = version2str(row->uint64(col("PV_VERSION_MIN").c_str()));
    if (!row->isNull(col("PV_VERSION_MAX").c_str()))
        _maxVersion = version2str(row->uint64(col("PV_VERSION_MAX").c_str()));
}

void PhpSetting::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

void PhpSetting::markTemplateChanged(DB::Connection& db)
{
    SqlFactory f;
    f.add("PT_CHANGED", Date());
    // The one value added to the factory takes :1, so the condition starts at :2.
    auto s = f.getUpdateStmt(db, "PHPTEMPLATES", "PT_ID=:2", 0);
    s->bindUInt64(&_templateId);
    s->execute();
}

void PhpSetting::save(DB::Connection& db, const UserInfo& caller)
{
    const bool hasMin = !_minVersion.empty(), hasMax = !_maxVersion.empty();
    uint64_t lower = hasMin ? static_cast<uint64_t>(str2version(_minVersion)) : 0;
    uint64_t upper = hasMax ? static_cast<uint64_t>(str2version(_maxVersion)) : 0;

    // Two definitions of a name may not both cover a version: one that
    // reaches beyond the new one's bound on a side it limits overlaps it.
    std::string sql = "SELECT PV_ID FROM PHPVARS WHERE PV_TEMPLATEID=:1 AND PV_VARIABLE=:2";
    // Conditions are optional, so numbers and binds must stay in step: editing a definition with
    // only a maximum uses :3 for the maximum and :4 for the id.
    int next = 3;
    if (hasMin)
        sql += " AND (PV_VERSION_MIN IS NULL OR PV_VERSION_MIN < :" + std::to_string(next++) + ")";
    if (hasMax)
        sql += " AND (PV_VERSION_MAX IS NULL OR PV_VERSION_MAX > :" + std::to_string(next++) + ")";
    // Keeps a stored definition from being reported as a conflict with itself.
    if (_id != 0)
        sql += " AND PV_ID<>:" + std::to_string(next++);
    {
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&_templateId);
        s->bindString(_name.c_str());
        if (hasMin)
            s->bindUInt64(&lower);
        if (hasMax)
            s->bindUInt64(&upper);
        if (_id != 0)
            s->bindUInt64(&_id);
        s->execute();
        if (s->fetchRow())
            throw ObjectExistsException(I18n::gettext(caller.getLanguage(), "An option with this name already exists"));
    }

    const int typeNumber = varTypeNumber(_type);
    ExtraValues extra;
    // Set on inserts and edits alike, so a changed definition counts as pending again.
    extra["PV_PENDING"] = 1u;
    if (hasMin)
        extra["PV_VERSION_MIN"] = static_cast<unsigned long>(lower);
    if (hasMax)
        extra["PV_VERSION_MAX"] = static_cast<unsigned long>(upper);
    extra["PV_TYPE"] = static_cast<unsigned int>(typeNumber);
    switch (typeNumber) {
    case 1:
        extra["PV_DEF_INT"] = str2bool(_value) ? 1 : 0;
        break;
    case 2: {
        // Text without a number, or beyond 64 bits, is the client's error:
        // refused before anything is written.
        long long number = 0;
        // std::stoll signals missing digits with invalid_argument and overflow with out_of_range;
        // both derive from logic_error. It stops at the first other character, so "128M" is read
        // as 128 and the M is not taken as a unit.
        try {
            number = std::stoll(_value, nullptr, 10);
        } catch (const std::logic_error&) {
            setError("value", std::vector<const char*>{}, "Invalid input");
            throwOnError();
        }
        extra["PV_DEF_INT"] = std::to_string(number);
        extra["PV_UNIT"] = static_cast<unsigned int>(_unit == "kilo" ? 1 : _unit == "mega" ? 2 : _unit == "giga" ? 3 : 0);
        break;
    }
    case 4:
    case 5:
        extra["PV_DEF_TXT"] = _value;
        // For extensions the text names what to load and the integer column carries the on/off
        // state.
        extra["PV_DEF_INT"] = _enabled ? 1 : 0;
        break;
    default:
        extra["PV_DEF_TXT"] = _value;
        break;
    }
    extra["PV_MODIFY"] = static_cast<unsigned int>(_modifiableBy == "account" ? 1 : _modifiableBy == "user" ? 2 : 0);

    // An _id of 0 marks a definition that has no row yet. Keeping the new id makes a later save()
    // of the same object an update.
    if (_id == 0) {
        extra["PV_TEMPLATEID"] = static_cast<unsigned long>(_templateId);
        _id = addRecord(db, "PHPVARS", extra, true, false);
        DB::logfCommitted(db, Log::INFO, "PHP setting '%s' (%lu) successfully added.", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, caller, LogEvents::PHP_SETTING_ADDED, DbLog::LEVEL_INFO, "PHP setting added", _name);
    } else {
        updateRecord(db, "PHPVARS", "PV_ID", _id, extra, false);
        DB::logfCommitted(db, Log::INFO, "PHP setting '%s' (%lu) successfully edited.", _name.c_str(),
                  static_cast<unsigned long>(_id));
        DbLog::log(db, caller, LogEvents::PHP_SETTING_EDITED, DbLog::LEVEL_INFO, "PHP setting modified", _name);
    }
    markTemplateChanged(db);
}

// Works from the ids held in the object, so _templateId is still at hand to stamp the template
// after the row is gone.
void PhpSetting::remove(DB::Connection& db, const UserInfo& caller)
{
    {
        auto s = db.prepare("DELETE FROM PHPVARS WHERE PV_ID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    markTemplateChanged(db);
    DB::logfCommitted(db, Log::INFO, "PHP setting '%s' (%lu) successfully removed.", _name.c_str(),
              static_cast<unsigned long>(_id));
    DbLog::log(db, caller, LogEvents::PHP_SETTING_DELETED, DbLog::LEVEL_INFO, "PHP setting deleted", _name);
}

PhpSetting::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    // The base class emits the declared fields, and keys that mean nothing for the type are
    // removed. A "string" therefore shows no min, max, unit, enabled or order, and their initial
    // values cannot be mistaken for settings.
    if (_type != "extension" && _type != "zend_extension") {
        out.erase("enabled");
        out.erase("order");
    }
    if (_type != "integer") {
        out.erase("min");
        out.erase("max");
        out.erase("unit");
    }
    if (_isDefaultKnown)
        out["isDefault"] = _isDefault;
    return out;
}

PhpSetting::PhpSetting(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
