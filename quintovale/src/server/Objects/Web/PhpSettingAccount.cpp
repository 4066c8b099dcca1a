/*
 * Lists, checks and stores a contract's overrides of the variables in template 1. Database rows
 * enter through load(), which merges a variable's default with the contract's PHPSETTINGS columns;
 * client input enters through fromJson() and the rules from declare(). Input does not carry the
 * variable's type, so save() first looks up the type, permission and limits, and then deletes,
 * updates or inserts. An object built from input keeps _type, _differing and the defaults at their
 * initial values, so the JSON output describes a loaded row.
 */
#include "server/Objects/Web/PhpSettingAccount.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace Objects {

namespace {

const char* const kPhpNamePattern = "^[a-zA-Z0-9.\\-_]{2,100}$";
const char* const kPhpVersionPattern = "(?s)^(\\d{1,2}(\\.\\d{1,2}(\\.\\d{1,2})?)?)?$";
const char* const kPhpUnitPattern = "^(kilo|mega|giga|)$";
// A value reaches php.ini and the FPM pool: no control character at all,
// a final line feed included.
const char* const kPhpValuePattern = "(*UTF8)(?s)^(?=.{1,4096}\\z)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*\\z";

// Indexed by PV_TYPE, so the order must match the numbers stored in PHPVARS.
const char* const kPhpTypes[] = {"string", "boolean", "integer", "expression", "extension", "zend_extension"};

// Null, 0 and unknown numbers all give the empty text, which means no unit.
std::string phpUnitText(DB::Row* row, const char* column)
{
    if (row->isNull(column))
        return "";
    switch (row->uint32(column)) {
    case 1: return "kilo";
    case 2: return "mega";
    case 3: return "giga";
    default: return "";
    }
}

std::string phpColumnText(DB::Row* row, const char* column)
{
    const char* v = row->string(column);
    return v ? v : "";
}

// Extension types are switched on or off instead of given a value, so load(), save() and the JSON
// output treat them apart.
bool isPhpExtension(int32_t type)
{
    return type == 4 || type == 5;
}

// A decimal integer as the settings take it: leading blanks and a sign,
// digits up to the first other character. False for text without a
// number or beyond 64 bits.
bool readPhpInteger(const std::string& text, int64_t& out)
{
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // An end pointer still at the start means no digits were found, as with "abc". "128M" is
    // accepted as 128.
    if (end == text.c_str() || errno == ERANGE)
        return false;
    out = v;
    return true;
}

// Expands a number by its unit, which serves as the power of 1024: 128 with unit 2 (mega) gives
// 134217728. Values and limits have to pass through here before they can be compared across units.
int64_t phpScaled(int64_t value, uint32_t unit)
{
    const double v = static_cast<double>(value) * std::pow(1024.0, static_cast<double>(unit));
    // The constant is 2^63 as a double. Converting a double at or beyond it to int64_t is
    // undefined, so the result is clamped: 8589934592 with unit giga is exactly 2^63 and becomes
    // INT64_MAX.
    if (v >= 9.2233720368547758e18)
        return INT64_MAX;
    if (v <= -9.2233720368547758e18)
        return INT64_MIN;
    return static_cast<int64_t>(v);
}

} // namespace

// The enum numbers are at once the contents of PS_UNIT and the power used by phpScaled(). The keys
// have to match kPhpUnitPattern, because save() uses at(), which throws for text not in the map.
const std::map<std::string, PhpSettingAccount::Units> PhpSettingAccount::txt2Unit{
    {"", UNIT_NONE}, {"kilo", UNIT_KILO}, {"mega", UNIT_MEGA}, {"giga", UNIT_GIGA}};

// Packs a version into one number that sorts like the version itself: "7.4.33" becomes 70433 and
// "8.1" becomes 80100, a missing part counting as 0. Callers sort out empty text and "-"
// beforehand, since std::stol throws on text without a number.
int64_t PhpSettingAccount::str2version(const std::string& text)
{
    auto pieces = StringUtil::split<std::vector<std::string>>(text, ".", true, false);
    int64_t out = 0;
    const int64_t factors[] = {10000, 100, 1};
    for (size_t i = 0; i < pieces.size() && i < 3; ++i)
        out += std::stol(pieces[i]) * factors[i];
    return out;
}

// Writes all three parts, so 80100 gives "8.1.0" even if it was entered as "8.1". Packing that
// text again gives the same number.
std::string PhpSettingAccount::version2str(uint64_t v)
{
    return std::to_string(v / 10000) + "." + std::to_string((v % 10000) / 100) + "." + std::to_string(v % 100);
}

// Lowers ASCII letters by hand, independent of the locale, so "On" and "TRUE" count as true.
// Anything outside the four words, such as "2" or an empty text, is false.
bool PhpSettingAccount::str2bool(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text == "yes" || text == "on" || text == "1" || text == "true";
}

// No rule names a column here: load() assigns the fields by hand and save() writes its own
// statements. value and enabled are nullable because null is how a client asks for the default
// back.
void PhpSettingAccount::declare()
{
    _rules = {
        {"name", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_name, &PhpSettingAccount::name,
         FormCheck::regex(kPhpNamePattern), {}},
        {"minVersion", TYPE_STRING, nullptr, FLAG_NULLABLE, "Invalid input", &_minVersion,
         &PhpSettingAccount::minVersion, FormCheck::regex(kPhpVersionPattern), {}},
        {"maxVersion", TYPE_STRING, nullptr, FLAG_NULLABLE, "Invalid input", &_maxVersion,
         &PhpSettingAccount::maxVersion, FormCheck::regex(kPhpVersionPattern), {}},
        {"unit", TYPE_STRING, nullptr, 0, "Invalid input", &_unit, &PhpSettingAccount::unit,
         FormCheck::regex(kPhpUnitPattern), {}},
        {"value", TYPE_STRING, nullptr, FLAG_NULLABLE, "Invalid input", &_value, &PhpSettingAccount::value,
         FormCheck::regex(kPhpValuePattern), {}},
        {"enabled", TYPE_BOOL, nullptr, FLAG_NULLABLE, "Invalid input", &_enabled, &PhpSettingAccount::enabled,
         FormCheck::none(), {}},
    };
}

PhpSettingAccount::PhpSettingAccount(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    fromJson(input, JSON_UPDATE);
}

PhpSettingAccount::PhpSettingAccount(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

bool PhpSettingAccount::enabled(bool v)
{
    if (v != _enabled || markAllModified)
        setModified("enabled");
    _enabled = v;
    return true;
}

// Expects a row of PHPVARS left-joined with PHPSETTINGS, both sets of columns present. It works
// out the default first and then the effective value, which is the override if there is one.
void PhpSettingAccount::load(DB::Row* row)
{
    _type = row->int32("PV_TYPE");
    _name = phpColumnText(row, "PV_VARIABLE");
    // The left join leaves PS_PVID null when the contract has no override, so this column tells
    // "no row" apart from a row holding 0 or an empty text.
    _differing = !row->isNull("PS_PVID");
    // An override brings its own unit; falling back to the variable's unit inside one would
    // rescale the contract's number.
    _unit = phpUnitText(row, _differing ? "PS_UNIT" : "PV_UNIT");
    _defaultUnit = phpUnitText(row, "PV_UNIT");
    switch (_type) {
    case 1:
        _defaultValue = row->int64("PV_DEF_INT") == 1 ? "true" : "false";
        _value = _differing ? (row->int64("PS_INT") == 1 ? "true" : "false") : _defaultValue;
        break;
    case 2:
        _defaultValue = std::to_string(row->int64("PV_DEF_INT"));
        _value = _differing ? std::to_string(row->int64("PS_INT")) : _defaultValue;
        break;
    case 4:
    case 5:
        _defaultEnabled = !row->isNull("PV_DEF_INT") && row->int64("PV_DEF_INT") == 1;
        _enabled = _differing ? (!row->isNull("PS_INT") && row->int64("PS_INT") == 1) : _defaultEnabled;
        // Overrides of an extension change just its on/off state, so the text comes from the
        // variable in either case.
        _value = phpColumnText(row, "PV_DEF_TXT");
        break;
    default:
        _defaultValue = phpColumnText(row, "PV_DEF_TXT");
        // An override with a null text shows as empty and does not fall back to the default.
        _value = _differing && !row->isNull("PS_TXT") ? phpColumnText(row, "PS_TXT") : (_differing ? "" : _defaultValue);
        break;
    }
    if (!row->isNull("PV_VERSION_MIN"))
        _minVersion = version2str(row->uint64("PV_VERSION_MIN"));
    if (!row->isNull("PV_VERSION_MAX"))
        _maxVersion = version2str(row->uint64("PV_VERSION_MAX"));
}

std::list<std::shared_ptr<PhpSettingAccount>> PhpSettingAccount::getList(DB::Connection& db, uint64_t contractId,
                                                                         modifyBy level, const std::string& language)
{
    std::list<std::shared_ptr<PhpSettingAccount>> out;
    // Widened from the one-byte enum because the bind call takes the address of a 32-bit value.
    uint32_t lvl = level;
    auto s =
        db.prepare("SELECT PHPVARS.*, PHPSETTINGS.* FROM PHPVARS INNER JOIN PHPTEMPLATES ON PV_TEMPLATEID=PT_ID "
                   "LEFT JOIN PHPSETTINGS ON (PS_PVID=PV_ID AND PS_CONTRACTID=:1) WHERE PT_ID=1 AND PV_MODIFY >= :2 "
                   "ORDER BY PV_VARIABLE, PV_MIN, PV_MAX");
    s->bindUInt64(&contractId);
    s->bindUInt32(&lvl);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        out.push_back(std::make_shared<PhpSettingAccount>(row, language));
    return out;
}

void PhpSettingAccount::save(DB::Connection& db, const UserInfo& actor, const Account& contract)
{
    uint64_t contractId = contract.getId();
    // Acting for the contract's owner gives level 1, which reaches variables with PV_MODIFY 1 or
    // 2; anyone else gets level 2 and reaches just those with 2.
    uint32_t level = actor.getCustomerId() == contract.getOwnerId() ? MODIFY_ACCOUNT : MODIFY_USER;
    const bool hasMin = !_minVersion.empty() && _minVersion != "-";
    const bool hasMax = !_maxVersion.empty() && _maxVersion != "-";
    std::string sql = "SELECT PHPVARS.*, PHPSETTINGS.* FROM PHPVARS LEFT JOIN PHPSETTINGS ON (PS_PVID=PV_ID AND "
                      "PS_CONTRACTID=:1) WHERE PV_TEMPLATEID=1 AND PV_VARIABLE=:2 AND PV_MODIFY >=:3";
    int next = 4;
    // The bounds must equal those of the variable, as several definitions can share a name.
    // Numbers follow the order of the binds: with both bounds they are :4 and :5, with only a
    // maximum it is :4.
    sql += hasMin ? " AND PV_VERSION_MIN=:" + std::to_string(next++) : std::string(" AND PV_VERSION_MIN IS NULL");
    sql += hasMax ? " AND PV_VERSION_MAX=:" + std::to_string(next++) : std::string(" AND PV_VERSION_MAX IS NULL");
    uint64_t lower = hasMin ? static_cast<uint64_t>(str2version(_minVersion)) : 0;
    uint64_t upper = hasMax ? static_cast<uint64_t>(str2version(_maxVersion)) : 0;
    int32_t type = 0;
    bool hasRow = false;
    uint64_t variable = 0;
    bool hasLow = false, hasHigh = false;
    int64_t low = 0, high = 0;
    {
        auto s = db.prepare(sql.c_str());
        s->bindUInt64(&contractId);
        s->bindString(_name.c_str());
        s->bindUInt32(&level);
        if (hasMin)
            s->bindUInt64(&lower);
        if (hasMax)
            s->bindUInt64(&upper);
        s->execute();
        DB::Row* row = s->fetchRow();
        // An unknown name, other bounds and a level too low all end here with the same error.
        if (!row) {
            setError("value", std::vector<const char*>{}, "Setting cannot be modified");
            throwOnError();
        }
        type = row->int32("PV_TYPE");
        hasRow = !row->isNull("PS_PVID");
        variable = row->uint64("PV_ID");
        // The limits are stored in the variable's own unit, while the override may use another, so
        // both sides are expanded first. A minimum of 16 mega is 16777216, and an override of 8192
        // kilo is 8388608, hence too low.
        const uint32_t unitNumber = row->isNull("PV_UNIT") ? 0 : row->uint32("PV_UNIT");
        if ((hasLow = !row->isNull("PV_MIN")))
            low = phpScaled(row->int64("PV_MIN"), unitNumber);
        if ((hasHigh = !row->isNull("PV_MAX")))
            high = phpScaled(row->int64("PV_MAX"), unitNumber);
    }
    // Which key requests the reset depends on the type, so this can be decided only after the
    // query.
    const bool reset = isPhpExtension(type) ? isNull("enabled") : isNull("value");
    int64_t number = 0;
    if (type == 2 && !reset) {
        // Text without a number is the client's error, not the server's.
        if (!readPhpInteger(_value, number)) {
            setError("value", std::vector<const char*>{}, "Invalid input");
            throwOnError();
        }
        const int64_t s = phpScaled(number, txt2Unit.at(_unit));
        if (hasLow && s < low)
            setError("value", std::vector<const char*>{}, "Value too low");
        if (hasHigh && s > high)
            setError("value", std::vector<const char*>{}, "Value too large");
    }
    // Stops on a limit error recorded above, before any statement that writes.
    throwOnError();

    // Builds the text for both logs, for example "memory_limit(vmin=7.4,vmax=8.0)=256mega".
    std::string logText = _name;
    if (hasMin || hasMax) {
        logText += "(";
        if (!_minVersion.empty())
            logText += "vmin=" + _minVersion;
        if (!_minVersion.empty() && !_maxVersion.empty())
            logText += ",";
        if (!_maxVersion.empty())
            logText += "vmax=" + _maxVersion;
        logText += ")";
    }
    logText += "=";
    if (reset) {
        // Without a row the contract already uses the default, so there is nothing to delete; the
        // request is still logged.
        if (hasRow) {
            auto s = db.prepare("DELETE FROM PHPSETTINGS WHERE PS_PVID=:1 AND PS_CONTRACTID=:2");
            s->bindUInt64(&variable);
            s->bindUInt64(&contractId);
            s->execute();
        }
        logText += "(default)";
    } else {
        SqlFactory f;
        switch (type) {
        case 1: {
            const bool on = str2bool(_value);
            f.add("PS_INT", on ? 1 : 0);
            logText += on ? "yes" : "no";
            break;
        }
        case 2:
            f.add("PS_INT", static_cast<long>(number));
            f.add("PS_UNIT", static_cast<unsigned int>(txt2Unit.at(_unit)));
            logText += _value + _unit;
            break;
        case 4:
        case 5:
            f.add("PS_INT", _enabled ? 1 : 0);
            logText += std::string("enabled=") + (_enabled ? "yes" : "no");
            break;
        default:
            f.add("PS_TXT", _value);
            logText += _value;
            break;
        }
        if (hasRow) {
            // The factory's values come first, so the key placeholders follow its size: an integer
            // sets PS_INT and PS_UNIT and puts the keys at :3 and :4, other types put them at :2
            // and :3.
            const std::string where = "PS_PVID=:" + std::to_string(f.size() + 1) +
                                      " AND PS_CONTRACTID=:" + std::to_string(f.size() + 2);
            auto s = f.getUpdateStmt(db, "PHPSETTINGS", where.c_str(), 0);
            s->bindUInt64(&variable);
            s->bindUInt64(&contractId);
            s->execute();
        } else {
            // On insert the keys are ordinary values, added only in this branch so that they do
            // not shift the numbering used for an update.
            f.add("PS_PVID", static_cast<unsigned long>(variable));
            f.add("PS_CONTRACTID", static_cast<unsigned long>(contractId));
            auto s = f.getInsertStmt(db, "PHPSETTINGS");
            s->execute();
        }
    }
    // The precisions cut the setting to 200 and the contract name to 64 bytes here; the database
    // log receives the full text.
    Log::logf(Log::INFO, 0, nullptr, 0, "Modified php.ini setting %.200s (%.64s)", logText.c_str(),
              contract.getName().c_str());
    DbLog::log(db, actor, LogEvents::PHP_SETTING_EDITED, DbLog::LEVEL_INFO, "Modified php.ini setting",
               logText + " (" + contract.getName() + ")");
}

PhpSettingAccount::operator nlohmann::json() const
{
    nlohmann::json out = nlohmann::json::object();
    out["name"] = _name;
    out["minVersion"] = _minVersion;
    out["maxVersion"] = _maxVersion;
    out["differing"] = _differing;
    // A number outside the array is reported as "string", in line with the default branch of
    // load().
    out["type"] = _type >= 0 && _type <= 5 ? kPhpTypes[_type] : "string";
    const bool textType = _type == 0 || _type == 3 || _type > 5;
    // For text types an empty value is a real setting and is sent; for the others an empty value
    // says nothing and is left out.
    if (textType || !_value.empty())
        out["value"] = _value;
    nlohmann::json def = nlohmann::json::object();
    if (_type == 2) {
        if (!_unit.empty())
            out["unit"] = _unit;
        def["unit"] = _defaultUnit;
    }
    // An extension's default is its on/off state, so "default" carries enabled in place of value.
    if (isPhpExtension(_type)) {
        out["enabled"] = _enabled;
        def["enabled"] = _defaultEnabled;
    } else {
        def["value"] = _defaultValue;
    }
    out["default"] = std::move(def);
    return out;
}

PhpSettingAccount::PhpSettingAccount(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
