#include "libtessel/Util/Object/Object.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <unordered_map>

namespace {

const char* const kUnexpected = "Unexpected input";
const char* const kMissing = "Missing input";
const char* const kNotModifiable = "Modification not allowed";
const char* const kArrayExpected = "Array expected";
const char* const kInvalidInput = "Invalid input";
const char* const kCantModify = "Value can't be modified";

bool assigned(uint8_t type)
{
    switch (type) {
    case TYPE_OBJECT:
    case TYPE_STRING:
    case TYPE_BOOL:
    case TYPE_INT:
    case TYPE_UINT:
    case TYPE_DOUBLE:
    case TYPE_DATE:
    case TYPE_GROUP:
        return true;
    default:
        return false;
    }
}

// Rule patterns are compiled once per thread: objects are built for every
// request, and compiling a Unicode pattern costs far more than matching it.
// The key is the pattern's address, confirmed by its text, so a pattern
// built at run time in reused memory is never mistaken for another.
// A rule judges a whole value, so "$" is its very end: without
// DOLLAR_ENDONLY it also matches before a final line feed, and "#aabbcc\n"
// would pass for a colour.
bool patternMatches(const char* pattern, const std::string& value)
{
    struct Compiled {
        std::string text;
        RegEx regex;
    };
    thread_local std::unordered_map<const char*, std::unique_ptr<Compiled>> cache;
    auto it = cache.find(pattern);
    if (it == cache.end() || it->second->text != pattern) {
        auto compiled = std::unique_ptr<Compiled>(new Compiled{pattern, RegEx(pattern, RegEx::DOLLAR_ENDONLY)});
        it = cache.insert_or_assign(pattern, std::move(compiled)).first;
    }
    return it->second->regex.match(value);
}

// Range checks by the rule's type, exact across signed, unsigned and
// floating values.
bool inRange(const FormRules& rule, int64_t v)
{
    switch (rule.type) {
    case TYPE_INT:
        return v >= rule.check.i.min && v <= rule.check.i.max;
    case TYPE_UINT:
        return v >= 0 && uint64_t(v) >= rule.check.u.min && uint64_t(v) <= rule.check.u.max;
    case TYPE_DOUBLE:
        return double(v) >= rule.check.d.min && double(v) <= rule.check.d.max;
    case TYPE_STRING:
    case TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

bool inRange(const FormRules& rule, uint64_t v)
{
    switch (rule.type) {
    case TYPE_INT:
        return v <= uint64_t(std::numeric_limits<int64_t>::max()) && int64_t(v) >= rule.check.i.min &&
               int64_t(v) <= rule.check.i.max;
    case TYPE_UINT:
        return v >= rule.check.u.min && v <= rule.check.u.max;
    case TYPE_DOUBLE:
        return double(v) >= rule.check.d.min && double(v) <= rule.check.d.max;
    case TYPE_STRING:
    case TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

bool inRange(const FormRules& rule, double v)
{
    switch (rule.type) {
    case TYPE_INT:
        return v >= double(rule.check.i.min) && v <= double(rule.check.i.max);
    case TYPE_UINT:
        return v >= double(rule.check.u.min) && v <= double(rule.check.u.max);
    case TYPE_DOUBLE:
        return v >= rule.check.d.min && v <= rule.check.d.max;
    case TYPE_STRING:
    case TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

bool inRange(const FormRules& rule, const Date& v)
{
    switch (rule.type) {
    case TYPE_DATE:
        if (rule.check.date.earliest && v < *rule.check.date.earliest)
            return false;
        if (rule.check.date.latest && v > *rule.check.date.latest)
            return false;
        return true;
    case TYPE_STRING:
    case TYPE_BOOL:
        return true;
    default:
        return false;
    }
}

std::string joinedName(const std::list<std::string>& path, const char* name)
{
    std::string joined;
    for (const auto& p : path) {
        joined += p;
        joined += '_';
    }
    joined += name;
    return joined;
}

// The calendar check the date parser leaves out: "2024-02-30T..." would
// otherwise roll over into March.
bool calendarDateValid(const std::string& text)
{
    unsigned year = 0, month = 0, day = 0;
    if (text.size() < 10 || std::sscanf(text.c_str(), "%4u-%2u-%2u", &year, &month, &day) != 3)
        return false;
    if (month < 1 || month > 12 || day < 1)
        return false;
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    unsigned last = kDays[month - 1];
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0))
        last = 29;
    return day <= last;
}

// Walks (and makes) nested objects; a message already stored where an
// object is needed gives way to it.
nlohmann::json& child(nlohmann::json& node, const std::string& key)
{
    if (!node.is_object())
        node = nlohmann::json::object();
    return node[key];
}

} // namespace

ObjectBase::ObjectBase(std::vector<FormRules>& r, const std::string& lang) : language(lang), rules(&r) {}

ObjectBase::~ObjectBase() = default;

namespace {

void toOffsets(std::vector<FormRules>& level, uintptr_t base)
{
    for (FormRules& rule : level) {
        if (rule.member)
            rule.member = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rule.member) - base);
        toOffsets(rule.subRules, base);
    }
}

} // namespace

std::vector<FormRules> ObjectBase::sharedTable(const ObjectBase& prototype, const std::vector<FormRules>& rules)
{
    std::vector<FormRules> table = rules;
    toOffsets(table, reinterpret_cast<uintptr_t>(&prototype));
    return table;
}

void ObjectBase::useSharedRules(const std::vector<FormRules>& table)
{
    // The framework reads a table through this pointer and never writes.
    rules = const_cast<std::vector<FormRules>*>(&table);
    _memberBase = reinterpret_cast<uintptr_t>(this);
}

ObjectBase::operator nlohmann::json() const
{
    return toJson(*rules, {});
}

const char* ObjectBase::tr(const char* text) const
{
    return I18n::gettext(language, text);
}

bool ObjectBase::hasErrors() const
{
    if (errors.is_null())
        return false;
    if (errors.is_object() || errors.is_array())
        return !errors.empty();
    return true;
}

bool ObjectBase::isModified(const std::string& name) const
{
    return std::find(modified.begin(), modified.end(), name) != modified.end();
}

bool ObjectBase::isNull(const std::string& joined) const
{
    return std::find(nullFields.begin(), nullFields.end(), joined) != nullFields.end();
}

void ObjectBase::throwOnError() const
{
    if (hasErrors())
        throw InputException(errors);
}

void ObjectBase::setModified(const std::string& name)
{
    if (!isModified(name))
        modified.push_back(name);
}

void ObjectBase::setError(const char* name, const std::vector<const char*>& path, const std::string& text)
{
    if (path.empty()) {
        child(errors, name) = text;
        return;
    }
    nlohmann::json* node = &errors;
    for (const char* p : path)
        node = &child(*node, p);
    *node = text;
}

void ObjectBase::setError(const char* name, const std::list<std::string>& path, const std::string& text)
{
    if (path.empty()) {
        child(errors, name) = text;
        return;
    }
    nlohmann::json* node = &errors;
    for (const auto& p : path)
        node = &child(*node, p);
    *node = text;
}

void ObjectBase::setErrorNS(const std::string& name, const std::list<std::string>& path, const nlohmann::json& value)
{
    nlohmann::json* node = &errors;
    for (const auto& p : path)
        node = &child(*node, p);
    child(*node, name) = value;
}

void ObjectBase::checkModifyWhitelist(const std::vector<std::string>& allowed)
{
    for (const auto& name : modified) {
        if (std::find(allowed.begin(), allowed.end(), name) != allowed.end())
            continue;
        std::list<std::string> path;
        size_t start = 0;
        for (;;) {
            size_t pos = name.find('_', start);
            path.push_back(name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
            if (pos == std::string::npos)
                break;
            start = pos + 1;
        }
        setError(name.c_str(), path, tr(kCantModify));
    }
}

const FormRules* ObjectBase::findRule(const std::vector<FormRules>& level, const char* name,
                                      const std::vector<const char*>& path, size_t depth)
{
    const char* key = depth < path.size() ? path[depth] : (depth == 0 ? name : nullptr);
    if (!key)
        return nullptr;
    for (const auto& rule : level) {
        if (!rule.name || std::strcmp(rule.name, key) != 0)
            continue;
        if (rule.type == TYPE_GROUP)
            return findRule(rule.subRules, nullptr, path, depth + 1);
        return &rule;
    }
    return nullptr;
}

namespace {

template <class V>
bool sameValue(const V& a, const V& b)
{
    return a == b;
}

} // namespace

#define QV_OBJECT_RULE(name, path)                                                                                     \
    const FormRules* rule = findRule(*rules, name, path, 0);                                                           \
    if (!rule)                                                                                                         \
        throw std::logic_error(std::string("set(): rule not found: ") + (name ? name : "(null)"));

namespace {

// The common end of every set(): assign and record the change, or leave the
// member be when nothing changed.
template <class V>
bool assign(ObjectBase& object, const char* name, V& member, const V& value)
{
    if (sameValue(member, value) && !object.markAllModified)
        return true;
    object.modified.emplace_back(name);
    member = value;
    return true;
}

// The end of every set() whose value has a range: the rule's error when the
// value is outside it, else as assign().
template <class V>
bool assignInRange(ObjectBase& object, const char* name, const std::vector<const char*>& path, const FormRules& rule,
                   V& member, const V& value, bool valid)
{
    if (!valid) {
        object.setError(name, path, I18n::gettext(object.language, rule.error));
        return false;
    }
    return assign(object, name, member, value);
}

} // namespace

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, std::string& member,
                     const std::string& value)
{
    QV_OBJECT_RULE(name, path)
    if (rule->type == TYPE_STRING && rule->check.pattern && !patternMatches(rule->check.pattern, value)) {
        setError(name, path, tr(rule->error));
        return false;
    }
    return assign(*this, name, member, value);
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, bool& member, bool value)
{
    QV_OBJECT_RULE(name, path)
    return assign(*this, name, member, value);
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, int64_t& member, int64_t value)
{
    QV_OBJECT_RULE(name, path)
    return assignInRange(*this, name, path, *rule, member, value, inRange(*rule, value));
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, uint64_t& member, uint64_t value)
{
    QV_OBJECT_RULE(name, path)
    return assignInRange(*this, name, path, *rule, member, value, inRange(*rule, value));
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, double& member, double value)
{
    QV_OBJECT_RULE(name, path)
    return assignInRange(*this, name, path, *rule, member, value, !std::isnan(value) && inRange(*rule, value));
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, Date& member, const Date& value)
{
    QV_OBJECT_RULE(name, path)
    return assignInRange(*this, name, path, *rule, member, value, inRange(*rule, value));
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, std::vector<std::string>& member,
                     const std::vector<std::string>& value)
{
    QV_OBJECT_RULE(name, path)
    if (rule->type == TYPE_STRING && rule->check.pattern) {
        for (const auto& element : value) {
            if (!patternMatches(rule->check.pattern, element)) {
                setError(name, path, std::string(tr(rule->error)) + " (" + element + ")");
                return false;
            }
        }
    }
    return assign(*this, name, member, value);
}

bool ObjectBase::set(const char* name, const std::vector<const char*>& path, std::vector<unsigned long>& member,
                     const std::vector<unsigned long>& value)
{
    QV_OBJECT_RULE(name, path)
    for (unsigned long element : value) {
        if (!inRange(*rule, uint64_t(element))) {
            setError(name, path, std::string(tr(rule->error)) + " (" + std::to_string(element) + ")");
            return false;
        }
    }
    return assign(*this, name, member, value);
}

#undef QV_OBJECT_RULE

void ObjectBase::fromJson(const nlohmann::json& input)
{
    fromJson(input, 0, false);
}

void ObjectBase::fromJson(const nlohmann::json& input, JsonFlags flags)
{
    fromJson(input, flags, false);
}

void ObjectBase::fromJson(const nlohmann::json& input, JsonFlags flags, bool noThrow)
{
    if (flags & JSON_MARK_ALL)
        markAllModified = true;
    fromJson_rec(input, *rules, flags, {});
    if (!noThrow && hasErrors())
        throw InputException(errors);
}

void ObjectBase::recordRuleError(const FormRules& rule, const std::list<std::string>& path, const char* text)
{
    setErrorNS(rule.name, path, tr(text));
}

void ObjectBase::fromJson_rec(const nlohmann::json& input, const std::vector<FormRules>& level, JsonFlags flags,
                              const std::list<std::string>& path)
{
    if (!(flags & JSON_IGNORE_UNKNOWN)) {
        // Members of an object, elements of an array under their index, a
        // scalar under the empty key.
        for (const auto& item : input.items()) {
            const std::string& key = item.key();
            bool known = false;
            for (const auto& rule : level) {
                if (rule.name && key == rule.name) {
                    known = true;
                    break;
                }
            }
            if (!known)
                setErrorNS(key, path, tr(kUnexpected));
        }
    }

    for (const auto& rule : level) {
        if (!rule.name || !assigned(rule.type))
            continue;
        const nlohmann::json* value = nullptr;
        if (input.is_object()) {
            auto it = input.find(rule.name);
            if (it != input.end())
                value = &*it;
        }
        if (!value) {
            if ((flags & JSON_PARTIAL) || !(rule.flags & FLAG_REQUIRED))
                continue;
            recordRuleError(rule, path, kMissing);
            continue;
        }
        if ((rule.flags & FLAG_CREATE_ONLY) && (flags & JSON_UPDATE)) {
            recordRuleError(rule, path, kNotModifiable);
            continue;
        }
        if (value->is_null()) {
            if (rule.flags & FLAG_NULLABLE) {
                std::string joined = joinedName(path, rule.name);
                nullFields.push_back(joined);
                modified.push_back(std::move(joined));
            } else if ((rule.flags & FLAG_ARRAY) &&
                       (rule.type == TYPE_OBJECT || rule.type == TYPE_STRING || rule.type == TYPE_UINT)) {
                recordRuleError(rule, path, kArrayExpected);
            } else {
                recordRuleError(rule, path, rule.error);
            }
            continue;
        }
        readValue(*value, rule, flags, path);
    }
}

void ObjectBase::readValue(const nlohmann::json& value, const FormRules& rule, JsonFlags flags,
                           const std::list<std::string>& path)
{
    const bool array = rule.flags & FLAG_ARRAY;
    switch (rule.type) {
    case TYPE_STRING:
        if (array) {
            if (!value.is_array()) {
                recordRuleError(rule, path, kArrayExpected);
                return;
            }
            std::vector<std::string> strings;
            strings.reserve(value.size());
            for (const auto& element : value) {
                if (!element.is_string()) {
                    recordRuleError(rule, path, rule.error);
                    return;
                }
                strings.push_back(element.get_ref<const std::string&>());
            }
            rule.setter.call(*this, strings);
        } else if (value.is_string()) {
            std::string text = value.get<std::string>();
            rule.setter.call(*this, text);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_BOOL:
        if (value.is_boolean()) {
            bool b = value.get<bool>();
            rule.setter.call(*this, b);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_INT:
        if (value.is_number_unsigned()) {
            uint64_t u = value.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) {
                recordRuleError(rule, path, rule.error);
                return;
            }
            int64_t i = int64_t(u);
            rule.setter.call(*this, i);
        } else if (value.is_number_integer()) {
            int64_t i = value.get<int64_t>();
            rule.setter.call(*this, i);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_UINT:
        if (array) {
            if (!value.is_array()) {
                recordRuleError(rule, path, kArrayExpected);
                return;
            }
            std::vector<unsigned long> numbers;
            numbers.reserve(value.size());
            for (const auto& element : value) {
                // A negative or fractional element is refused rather than
                // wrapped or cut into some other number.
                if (element.is_number_unsigned())
                    numbers.push_back(element.get<uint64_t>());
                else if (element.is_number_integer() && element.get<int64_t>() >= 0)
                    numbers.push_back(uint64_t(element.get<int64_t>()));
                else {
                    recordRuleError(rule, path, rule.error);
                    return;
                }
            }
            rule.setter.call(*this, numbers);
        } else if (value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0)) {
            uint64_t u = value.is_number_unsigned() ? value.get<uint64_t>() : uint64_t(value.get<int64_t>());
            rule.setter.call(*this, u);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_DOUBLE:
        if (value.is_number()) {
            double d = value.get<double>();
            rule.setter.call(*this, d);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_DATE:
        if (!value.is_string()) {
            recordRuleError(rule, path, rule.error);
            return;
        }
        {
            const std::string& text = value.get_ref<const std::string&>();
            Date date;
            try {
                if (!calendarDateValid(text))
                    throw std::runtime_error("Failed to parse RFC3339 datetime string: " + text);
                date = Date(text, Date::RFC3339);
            } catch (const std::exception& e) {
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Error while parsing date '%s': %s", text.c_str(), e.what());
                recordRuleError(rule, path, kInvalidInput);
                return;
            }
            rule.setter.call(*this, date);
        }
        return;
    case TYPE_GROUP:
        if (value.is_object()) {
            std::list<std::string> sub = path;
            sub.emplace_back(rule.name);
            fromJson_rec(value, rule.subRules, flags, sub);
        } else {
            recordRuleError(rule, path, rule.error);
        }
        return;
    case TYPE_OBJECT:
        if (array) {
            if (!value.is_array()) {
                recordRuleError(rule, path, kArrayExpected);
                return;
            }
            std::list<std::shared_ptr<basic_Object>> list;
            size_t position = 0;
            for (const auto& element : value) {
                try {
                    list.push_back(rule.check.factory(element, language));
                } catch (const InputException& e) {
                    nlohmann::json* node = &errors;
                    for (const auto& p : path)
                        node = &child(*node, p);
                    nlohmann::json& slot = child(*node, rule.name);
                    if (!slot.is_array())
                        slot = nlohmann::json::array();
                    while (slot.size() <= position)
                        slot.push_back(nullptr);
                    slot[position] = e.errors.is_null() ? nlohmann::json(e.message) : e.errors;
                    return;
                }
                ++position;
            }
            rule.setter.call(*this, list);
            return;
        }
        if (!value.is_object()) {
            recordRuleError(rule, path, rule.error);
            return;
        }
        try {
            auto& current = *static_cast<std::shared_ptr<basic_Object>*>(memberOf(rule));
            auto* existing = dynamic_cast<ObjectBase*>(current.get());
            if (existing) {
                existing->fromJson(value, flags);
                if (!existing->modified.empty())
                    setModified(joinedName(path, rule.name));
            } else {
                std::shared_ptr<basic_Object> made = rule.check.factory(value, language);
                rule.setter.call(*this, made);
            }
        } catch (const InputException& e) {
            setErrorNS(rule.name, path, e.errors.is_null() ? nlohmann::json(e.message) : e.errors);
        }
        return;
    default:
        return;
    }
}

nlohmann::json ObjectBase::toJson(const std::vector<FormRules>& level, const std::vector<const char*>& path) const
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& rule : level) {
        if (!rule.name || (rule.flags & FLAG_HIDDEN))
            continue;
        if (rule.flags & FLAG_NULLABLE) {
            std::string joined;
            for (const char* p : path) {
                joined += p;
                joined += '_';
            }
            joined += rule.name;
            if (isNull(joined)) {
                out[rule.name] = nullptr;
                continue;
            }
        }
        const bool array = rule.flags & FLAG_ARRAY;
        switch (rule.type) {
        case TYPE_OBJECT:
            if (array) {
                const auto& list = *static_cast<const std::list<std::shared_ptr<basic_Object>>*>(memberOf(rule));
                if (list.empty())
                    break;
                nlohmann::json items = nlohmann::json::array();
                for (const auto& item : list)
                    items.push_back(item ? static_cast<nlohmann::json>(*item) : nlohmann::json());
                out[rule.name] = std::move(items);
            } else {
                const auto& sub = *static_cast<const std::shared_ptr<basic_Object>*>(memberOf(rule));
                if (sub)
                    out[rule.name] = static_cast<nlohmann::json>(*sub);
            }
            break;
        case TYPE_STRING:
            if (array) {
                const auto& strings = *static_cast<const std::vector<std::string>*>(memberOf(rule));
                if (!strings.empty())
                    out[rule.name] = strings;
            } else {
                const auto& text = *static_cast<const std::string*>(memberOf(rule));
                if (!text.empty())
                    out[rule.name] = text;
            }
            break;
        case TYPE_BOOL:
            out[rule.name] = *static_cast<const bool*>(memberOf(rule));
            break;
        case TYPE_INT:
            out[rule.name] = *static_cast<const int64_t*>(memberOf(rule));
            break;
        case TYPE_UINT:
            if (array) {
                const auto& numbers = *static_cast<const std::vector<unsigned long>*>(memberOf(rule));
                if (!numbers.empty())
                    out[rule.name] = numbers;
            } else {
                out[rule.name] = *static_cast<const uint64_t*>(memberOf(rule));
            }
            break;
        case TYPE_DOUBLE:
            out[rule.name] = *static_cast<const double*>(memberOf(rule));
            break;
        case TYPE_DATE: {
            const auto& date = *static_cast<const Date*>(memberOf(rule));
            if (!date.empty())
                out[rule.name] = date.format(Date::FMT_RFC3339);
            break;
        }
        case TYPE_GROUP: {
            std::vector<const char*> sub = path;
            sub.push_back(rule.name);
            out[rule.name] = toJson(rule.subRules, sub);
            break;
        }
        default:
            break;
        }
    }
    return out;
}

nlohmann::json ObjectBase::parseJson(const std::string& text, const std::string& language)
{
    using Event = nlohmann::json::parse_event_t;
    // One frame per open object or array: the names seen in an object, the
    // next index of an array, and the name of the element being read.
    struct Frame {
        bool array = false;
        size_t next = 0;
        std::string current;
        std::set<std::string> names;
    };
    std::vector<Frame> stack;
    nlohmann::json duplicates;
    // The error document is built from names alone: a name of digits is a
    // member like any other (a JSON pointer would take it for an array index
    // and grow an array to that size), and a duplicate below a member that
    // is itself already marked keeps the outer mark.
    auto markDuplicate = [&](const std::string& last) {
        nlohmann::json* node = &duplicates;
        for (size_t i = 0; i + 1 < stack.size(); ++i) {
            if (!node->is_null() && !node->is_object())
                return;
            node = &(*node)[stack[i].current];
        }
        if (!node->is_null() && !node->is_object())
            return;
        (*node)[last] = I18n::gettext(language, "Duplicate input");
    };
    auto elementStarts = [&]() {
        if (!stack.empty() && stack.back().array)
            stack.back().current = std::to_string(stack.back().next++);
    };
    auto callback = [&](int, Event event, nlohmann::json& parsed) -> bool {
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            elementStarts();
            stack.emplace_back();
            stack.back().array = event == Event::array_start;
            break;
        case Event::object_end:
        case Event::array_end:
            stack.pop_back();
            break;
        case Event::key: {
            Frame& frame = stack.back();
            const std::string& name = parsed.get_ref<const std::string&>();
            if (!frame.names.insert(name).second)
                markDuplicate(name);
            frame.current = name;
            break;
        }
        case Event::value:
            elementStarts();
            break;
        }
        return true;
    };
    nlohmann::json document;
    try {
        if (!JsonInput::nestingWithin(text.data(), text.data() + text.size()))
            throw JsonInput::Error("too deep");
        // The library would take a NUL for the end of the text (see
        // JsonInput::parse).
        if (text.find('\0') != std::string::npos)
            throw JsonInput::Error("a NUL byte in the document");
        document = nlohmann::json::parse(text, callback);
    } catch (const std::exception&) {
        // Syntax, a number out of range (the library's out_of_range) or
        // nesting past the bound: one answer.
        throw InputException(std::string(I18n::gettext(language, "Invalid JSON input")));
    }
    if (!duplicates.is_null())
        throw InputException(duplicates);
    return document;
}
