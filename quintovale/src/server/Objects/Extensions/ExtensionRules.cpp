// The rule language in which a program declares its configuration fields,
// and the check of an administrator's values against it. The rule sets
// come from the programs: every member is type-checked before it is read,
// so that a rule set of the wrong shape is a finding or a refusal, never a
// JSON type error.

#include "server/Objects/Extensions/Extension.h"

#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Core/HostNames.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

namespace Objects {

namespace {

const char* const kHostName =
    "(*UTF8)(?s)(?=^.{3,254}$)(?=^.{1,63}(\\..{1,63})+$)(?!^.*\\.\\d+$)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}"
    "\\p{N}\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+$";

// Empty means null, {} or []. An empty string, 0 and false are values of their own here, which
// matters where a dependency's expected value is tested.
bool emptyRuleValue(const nlohmann::json& v)
{
    return v.is_null() || ((v.is_object() || v.is_array()) && v.empty());
}

// A member of an object, or null.
const nlohmann::json* ruleMember(const nlohmann::json& object, const char* key)
{
    // An entry such as 5 or "x" in place of an object has no members, so callers see it as one
    // with everything missing. A member that is present but null still gives a pointer.
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string ruleText(const nlohmann::json* v)
{
    // Missing and wrongly typed members both become "", so a caller that must tell them apart has
    // to test the pointer itself.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// JSON equality with integers and floating-point numbers compared by value
// (the library's own == already does that for numbers of either kind).
bool sameValue(const nlohmann::json& a, const nlohmann::json& b)
{
    // No conversion between kinds: 1 equals 1.0, but the text "1" does not equal the number 1.
    return a == b;
}

// A program's pattern: one that does not compile refuses the value instead
// of failing the request, and says why in the log.
bool textMatches(const nlohmann::json& rule, const std::string& value)
{
    const nlohmann::json* pattern = ruleMember(rule, "regex");
    if (!pattern || !pattern->is_string())
        return true; // a text rule without a pattern takes any text
    // The pattern is compiled at each check of a value, since validateConfigRules() tests only
    // that it is a string. The catch covers compiling and matching alike.
    try {
        return RegEx(pattern->get<std::string>()).match(value);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Extension rule of '%s' has an unusable pattern: %s",
                  StringUtil::hexEscapeNonPrintable(ruleText(ruleMember(rule, "name")).substr(0, 200)).c_str(), e.what());
        return false;
    }
}

} // namespace

// Findings are gathered over the whole set and raised together at the end, so that one answer
// names every faulty rule. On success the argument itself comes back, not a copy: the reference
// lives only as long as what was passed in.
const nlohmann::json& Extension::validateConfigRules(const std::string& key, const nlohmann::json& rules)
{
    if (emptyRuleValue(rules)) {
        // Nothing was recorded for an empty set, so this can raise only errors set on the object
        // before the call.
        throwOnError();
        return rules;
    }
    if (!rules.is_array()) {
        setErrorNS(key, {}, tr("Must be an array"));
        throwOnError();
        return rules;
    }
    const char* const missing = tr("Missing input");
    const char* const notString = tr("Invalid input (is not a string)");
    for (size_t i = 0; i < rules.size(); ++i) {
        const nlohmann::json& rule = rules[i];
        // The position of the rule: a fault in the second one is filed under the key and "1".
        const std::list<std::string> at = {key, std::to_string(i)};
        const nlohmann::json* type = ruleMember(rule, "type");
        if (!type)
            setErrorNS("type", at, missing);
        else if (!type->is_string())
            setErrorNS("type", at, notString);
        else if (*type != "text" && *type != "select" && *type != "subdomainselect" && *type != "ftpaccount")
            setErrorNS("type", at, tr("Invalid input (must be one of: text,select,subdomainselect,ftpaccount)"));
        for (const char* required : {"title", "name", "description"}) {
            const nlohmann::json* v = ruleMember(rule, required);
            if (!v)
                setErrorNS(required, at, missing);
            else if (!v->is_string())
                setErrorNS(required, at, notString);
        }
        // Optional members may be left out, but one that is present must have the right type:
        // "regex": null is refused, because null is not a string.
        if (const nlohmann::json* v = ruleMember(rule, "regex"); v && !v->is_string())
            setErrorNS("regex", at, notString);
        if (const nlohmann::json* v = ruleMember(rule, "auto"); v && !v->is_boolean())
            setErrorNS("auto", at, tr("Invalid input (is not a boolean)"));
        if (const nlohmann::json* depends = ruleMember(rule, "depends")) {
            std::list<std::string> dat = at;
            dat.push_back("depends");
            // A depends that is no object yields no type either and is reported as a missing one.
            const nlohmann::json* dtype = ruleMember(*depends, "type");
            if (!dtype) {
                setErrorNS("type", dat, missing);
            } else if (*dtype == "equal" || *dtype == "unequal") {
                // Only presence is asked of the expected value: it may be of any JSON type, as it
                // is later compared whole.
                for (const char* required : {"name", "value"})
                    if (!ruleMember(*depends, required))
                        setErrorNS(required, dat, missing);
            }
        }
        // Comparing a type that is not a string with a literal is just false, so the wrong type
        // reported above does no harm here.
        if (type && *type == "select") {
            const nlohmann::json* options = ruleMember(rule, "options");
            if (!options) {
                setErrorNS("options", at, missing);
            } else if (!options->is_array()) {
                setErrorNS("options", at, tr("Invalid input (is not an array)"));
            } else {
                for (size_t o = 0; o < options->size(); ++o) {
                    // The path goes down to the single option: the second option of the first rule
                    // is filed under the key, "0", "options", "1".
                    std::list<std::string> oat = at;
                    oat.push_back("options");
                    oat.push_back(std::to_string(o));
                    for (const char* required : {"name", "value"})
                        if (!ruleMember((*options)[o], required))
                            setErrorNS(required, oat, missing);
                }
            }
        }
    }
    throwOnError();
    return rules;
}

// Each rule is settled in a fixed order: auto, dependency, presence, then the value by its type.
// An earlier step that decides the field skips the later ones, so at most the last step looks at
// the value. With partial set, a field left out is no error, but those given are checked in full.
void Extension::validateConfig(DB::Connection& conn, const nlohmann::json& rules, const nlohmann::json& config,
                               UserInfo& user, bool partial)
{
    // A config that is no object counts as having no fields. This test must come before every
    // config[...] below: on a const object, indexing a key that is not there is undefined
    // behaviour.
    const auto present = [&config](const std::string& name) { return config.is_object() && config.contains(name); };
    // An empty rule set may be null, which declares no fields and leaves nothing to check.
    if (rules.is_array()) {
        for (const nlohmann::json& rule : rules) {
            // A rule without a usable name describes no value: the rule
            // check let it through only when its name was a string.
            const nlohmann::json* nameValue = ruleMember(rule, "name");
            if (!nameValue || !nameValue->is_string())
                continue;
            const std::string name = nameValue->get<std::string>();
            // Only a literal true marks the field as automatic; false is the same as no auto at
            // all. The administrator may not supply such a field, and its absence is never an
            // error.
            if (const nlohmann::json* a = ruleMember(rule, "auto"); a && *a == true) {
                if (present(name))
                    setErrorNS(name, {}, tr("Unexpected input"));
                continue;
            }
            if (const nlohmann::json* depends = ruleMember(rule, "depends")) {
                const nlohmann::json* dtype = ruleMember(*depends, "type");
                // A dependency counts as unmet until one of the two known comparisons proves it.
                bool holds = false;
                if (dtype && (*dtype == "equal" || *dtype == "unequal")) {
                    const std::string other = ruleText(ruleMember(*depends, "name"));
                    const nlohmann::json* wanted = ruleMember(*depends, "value");
                    const nlohmann::json expected = wanted ? *wanted : nlohmann::json();
                    // The condition is read from this config alone, also when it is partial: a
                    // dependent field has to be sent together with the field it depends on, unless
                    // the expected value is empty.
                    if (present(other)) {
                        const bool same = sameValue(config[other], expected);
                        holds = *dtype == "equal" ? same : !same;
                    } else {
                        // With the other field absent, equal and unequal act alike: both hold when
                        // the expected value is null, {} or [], and neither holds for, say, "on".
                        holds = emptyRuleValue(expected);
                    }
                } else if (dtype) {
                    const std::string shown = dtype->is_string() ? dtype->get<std::string>() : dtype->dump();
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "DEPENDS type '%s' not yet implemented!",
                              StringUtil::hexEscapeNonPrintable(shown.substr(0, 100)).c_str());
                }
                // An unmet dependency turns the field off: giving it is an error, leaving it out
                // is right even when the config is not partial.
                if (!holds) {
                    if (present(name))
                        setErrorNS(name, {}, tr("Unexpected input"));
                    continue;
                }
            }
            if (!present(name)) {
                if (!partial)
                    setErrorNS(name, {}, tr("Missing input"));
                continue;
            }
            const nlohmann::json& value = config[name];
            const std::string type = ruleText(ruleMember(rule, "type"));
            if (type == "text") {
                if (!value.is_string() || !textMatches(rule, value.get<std::string>()))
                    setErrorNS(name, {}, tr("Invalid input"));
            } else if (type == "select") {
                bool found = false;
                if (const nlohmann::json* options = ruleMember(rule, "options"); options && options->is_array())
                    for (const nlohmann::json& option : *options) {
                        const nlohmann::json* v = ruleMember(option, "value");
                        // Text is matched with text only, and the value must equal an option's
                        // value, not its displayed name.
                        found = found || (v && v->is_string() && value.is_string() && *v == value);
                    }
                if (!found)
                    setErrorNS(name, {}, tr("Invalid Input!"));
            } else if (type == "subdomainselect") {
                // The form is checked first, so that only a well-formed name reaches the database.
                if (!value.is_string() || !RegEx(kHostName).match(value.get<std::string>())) {
                    setErrorNS(name, {}, tr("Invalid input"));
                } else {
                    try {
                        // Called for its exception alone: the ids are dropped. The search is tied
                        // to the user's customer id.
                        HostNames::getIdsByName(conn, user.getCustomerId(), value.get<std::string>(),
                                                user.getLanguage(), false, 0);
                    } catch (const std::exception&) {
                        setErrorNS(name, {}, tr("Subdomain not found"));
                    }
                }
            } else if (type == "ftpaccount") {
                if (!value.is_object()) {
                    setErrorNS(name, {}, tr("Invalid input"));
                } else {
                    // Each part is reported by itself under the field's name: an object with only
                    // a username gives two errors, for password and host. Empty strings pass.
                    for (const char* part : {"username", "password", "host"}) {
                        const nlohmann::json* v = ruleMember(value, part);
                        if (!v || !v->is_string())
                            setErrorNS(part, {name}, tr("Invalid input"));
                    }
                }
            }
        }
    }
    throwOnError();
}

void Extension::validateGlobalConfig(DB::Connection& conn, const nlohmann::json& config, UserInfo& user,
                                     bool partial)
{
    // Differs from validateObjectConfig() only in the rule set handed on, so a change to the
    // checks themselves belongs in validateConfig().
    validateConfig(conn, _globalCfgRules, config, user, partial);
}

void Extension::validateObjectConfig(DB::Connection& conn, const nlohmann::json& config, UserInfo& user,
                                     bool partial)
{
    validateConfig(conn, _objectCfgRules, config, user, partial);
}

} // namespace Objects
