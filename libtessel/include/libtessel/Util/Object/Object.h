#pragma once
// Data objects declared by their field rules: JSON input with validation,
// per-field error messages in the caller's language, the list of changed
// fields, and JSON output. A class T derives from Object<T> (forms that only
// travel as JSON) or DbObject<T> (objects with a table row), keeps its rule
// vector as a member and fills it in every constructor before any input is
// read, or binds every object to one table made once (useSharedRules).
//
// All input problems are collected, never thrown one by one: the whole input
// is read, and one basic_Object::InputException carries every field error.

#include "libtessel/Util/Object/FormRules.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class Date;

// What every Object<T> shares; none of it depends on T.
class ObjectBase : public basic_Object {
public:
    ObjectBase(std::vector<FormRules>& rules, const std::string& language);
    ~ObjectBase() override;

    // The object's JSON view: toJson of its own rules.
    operator nlohmann::json() const override;

    // One level of input; path holds the group names above this level.
    virtual void fromJson_rec(const nlohmann::json& input, const std::vector<FormRules>& rules, JsonFlags flags,
                              const std::list<std::string>& path);
    virtual void fromJson(const nlohmann::json& input);
    virtual void fromJson(const nlohmann::json& input, JsonFlags flags);
    // Throws InputException with a copy of errors when any were recorded,
    // unless noThrow: then the caller may add checks of its own and call
    // throwOnError.
    virtual void fromJson(const nlohmann::json& input, JsonFlags flags, bool noThrow);

    nlohmann::json toJson(const std::vector<FormRules>& rules, const std::vector<const char*>& path) const;

    // Validates one field by its rule and assigns it. False after recording
    // the rule's error (the member keeps its value). A name without a rule
    // throws std::logic_error: that is a programming error, never input.
    bool set(const char* name, const std::vector<const char*>& path, std::string& member, const std::string& value);
    bool set(const char* name, const std::vector<const char*>& path, bool& member, bool value);
    bool set(const char* name, const std::vector<const char*>& path, int64_t& member, int64_t value);
    bool set(const char* name, const std::vector<const char*>& path, uint64_t& member, uint64_t value);
    bool set(const char* name, const std::vector<const char*>& path, double& member, double value);
    bool set(const char* name, const std::vector<const char*>& path, Date& member, const Date& value);
    bool set(const char* name, const std::vector<const char*>& path, std::vector<std::string>& member,
             const std::vector<std::string>& value);
    bool set(const char* name, const std::vector<const char*>& path, std::vector<unsigned long>& member,
             const std::vector<unsigned long>& value);

    // The rule of a field: name at the first level, or the path's elements
    // through groups. Never returns a group rule.
    static const FormRules* findRule(const std::vector<FormRules>& rules, const char* name,
                                     const std::vector<const char*>& path, size_t depth);

    // Records text under name (empty path) or at the end of path, which then
    // already ends with the field's own name.
    void setError(const char* name, const std::vector<const char*>& path, const std::string& text);
    void setError(const char* name, const std::list<std::string>& path, const std::string& text);
    // Records a message or a whole error object under name below the groups
    // of path.
    void setErrorNS(const std::string& name, const std::list<std::string>& path, const nlohmann::json& value);
    void setModified(const std::string& name);
    // "Value can't be modified" for every changed field not in allowed.
    void checkModifyWhitelist(const std::vector<std::string>& allowed);
    void throwOnError() const;

    // A request body as JSON for fromJson. A member name given twice in one
    // object would otherwise quietly keep its last value: every such name is
    // reported as "Duplicate input" under its place in the document. Text
    // that is no JSON gives an InputException "Invalid JSON input" without
    // field errors. Nesting depth is not limited here; the framework never
    // descends into values its rules do not describe.
    static nlohmann::json parseJson(const std::string& text, const std::string& language);

    bool hasErrors() const;
    bool isModified(const std::string& name) const;
    bool isNull(const std::string& joinedName) const;

    std::vector<std::string> modified;
    nlohmann::json errors;
    std::list<std::string> nullFields;
    std::string language;
    bool markAllModified = false;
    std::vector<FormRules>* rules;

    // Where the value of one of this object's rules lives.
    void* memberOf(const FormRules& rule) const
    {
        if (!rule.member)
            return nullptr;
        return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(rule.member) + _memberBase);
    }

protected:
    const char* tr(const char* text) const;

    // A class whose rules are the same for every object declares them once,
    // on a prototype, instead of building a table per object (a list page
    // built a hundred contracts' tables of nested vectors). sharedTable
    // turns the prototype's rules into a table of offsets from the object;
    // an object then takes that table (held for the life of the process)
    // with useSharedRules in its constructor, before any input is read.
    // Nothing may write to a shared table.
    static std::vector<FormRules> sharedTable(const ObjectBase& prototype, const std::vector<FormRules>& rules);
    void useSharedRules(const std::vector<FormRules>& table);

private:
    void readValue(const nlohmann::json& value, const FormRules& rule, JsonFlags flags,
                   const std::list<std::string>& path);
    void recordRuleError(const FormRules& rule, const std::list<std::string>& path, const char* text);

    // Added to a rule's member: 0 where the rules point into this object,
    // the object's address where they are offsets (a shared table).
    uintptr_t _memberBase = 0;
};

template <class T>
class Object : public ObjectBase {
public:
    Object(std::vector<FormRules>& rules, const std::string& language) : ObjectBase(rules, language) {}
    ~Object() override = default;

    // The factory that TYPE_OBJECT rules name: T(input, language) reads and
    // validates the input and throws on errors.
    static std::shared_ptr<basic_Object> sharedFromJson(const nlohmann::json& input, const std::string& language)
    {
        return std::make_shared<T>(input, language);
    }
};
