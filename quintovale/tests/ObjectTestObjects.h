/*
 * Defines test objects whose JSON keys, types, columns, flags, limits and setters sit in one rule
 * table per object. Each constructor hands its still unfilled table to the base class, fills it in
 * the constructor body, and only then reads any JSON input. The rules store the addresses of the
 * object's own fields, so a table belongs to exactly the object that built it. Most setters go
 * through the inherited set(), while those for sub-objects assign the field and record the change
 * themselves. The SQL texts at the end create tables with the columns that the rules name.
 */
#pragma once
// Data objects used by the framework's tests and benchmark: an API key as
// the panel declares it, and a form that covers every value type, a group,
// nullable and create-only fields and sub-objects.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace objtest {

// The lookahead limits the whole name to 16 code points, and combining marks count towards that:
// "e" plus a combining accent uses two. The repeated group then wants a letter, digit, punctuation
// mark or symbol with any marks after it, or a space separator. A name therefore can't be empty or
// begin with a bare combining mark, and a tab is refused because it isn't in \p{Zs}.
inline const char* const kApiKeyNamePattern = "(*UTF8)(?s)^(?=.{1,16}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
inline const char* const kApiKeyKeyPattern = "^[a-zA-Z0-9]{40}$";
inline const char* const kApiKeyIpPattern = "^[a-zA-Z0-9.:]{2,45}(/\\d{1,3})?$";

class ApiKey : public DbObject<ApiKey> {
public:
    // Makes an object with default values for callers that fill it through the setters or by other
    // means than JSON.
    explicit ApiKey(const std::string& language) : DbObject(_rules, language) { declare(); }
    ApiKey(const nlohmann::json& input, const std::string& language, JsonFlags flags = 0)
        : DbObject(_rules, language)
    {
        // The rules have to be in place before fromJson() runs, since they tell it which keys
        // exist and which setter takes each value.
        declare();
        fromJson(input, flags);
    }

    // The name passed to set() is the one under which the change is known. The empty list means
    // the key sits at the top level of the JSON; grouped fields give their path there instead.
    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool key(const std::string& v) { return set("key", {}, _key, v); }
    bool perms(uint64_t v) { return set("perms", {}, _perms, v); }
    bool ips(const std::vector<std::string>& v) { return set("ips", {}, _ips, v); }

    // The address list is stored in one text column, one address a line.
    ExtraValues extra(uint64_t userId) const
    {
        std::string joined;
        for (const auto& ip : _ips) {
            // The separator goes in front of every address but the first, so two addresses give
            // "a\nb" with no trailing line break.
            if (!joined.empty())
                joined += '\n';
            joined += ip;
        }
        // The cast fixes which value type the entry holds, whatever type uint64_t is on the
        // platform.
        ExtraValues values{{"AK_USERID", static_cast<unsigned long>(userId)}};
        // An empty list is stored as a null value, not as an empty text. The cast gives the null
        // pointer the type of a string value.
        if (joined.empty())
            values.emplace("AK_IPS", static_cast<const char*>(nullptr));
        else
            values.emplace("AK_IPS", joined);
        return values;
    }

    std::string _name;
    std::string _key;
    uint64_t _perms = 0;
    std::vector<std::string> _ips;

private:
    // Each row gives the JSON key, type, column, flags, error message, field address, setter,
    // check and nested rules, in that order. A new field needs its row here as well as its setter.
    void declare()
    {
        _rules = {
            {"name", TYPE_STRING, "AK_NAME", FLAG_REQUIRED, "Invalid name", &_name, &ApiKey::name,
             FormCheck::regex(kApiKeyNamePattern), {}},
            {"key", TYPE_STRING, "AK_KEY", FLAG_REQUIRED, "Invalid key", &_key, &ApiKey::key,
             FormCheck::regex(kApiKeyKeyPattern), {}},
            {"perms", TYPE_UINT, "AK_CRUD", FLAG_REQUIRED, "Invalid permissions", &_perms, &ApiKey::perms,
             FormCheck::urange(0, 15), {}},
            {"ips", TYPE_STRING, "AK_IPS", FLAG_ARRAY, "Invalid IP address", &_ips, &ApiKey::ips,
             FormCheck::regex(kApiKeyIpPattern), {}},
        };
    }

    std::vector<FormRules> _rules;
};

// A contact as a sub-object: a required e-mail address.
class Contact : public Object<Contact> {
public:
    // The rules carry no column name, because a contact is only ever read from JSON as part of
    // another object.
    Contact(const nlohmann::json& input, const std::string& language) : Object(_rules, language)
    {
        _rules = {{"email", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid e-mail address", &_email, &Contact::email,
                   FormCheck::regex("^[^@\\s]+@[^@\\s]+$"), {}}};
        fromJson(input);
    }
    bool email(const std::string& v) { return set("email", {}, _email, v); }

    std::string _email;

private:
    std::vector<FormRules> _rules;
};

// The start rule keeps this object's address, so it has to outlive every form; at namespace scope
// it does.
inline const Date kEarliest(2000, 1, 1, 0, 0, 0);

// Every value type once, in table OBJTEST.
class Form : public DbObject<Form> {
public:
    explicit Form(const std::string& language) : DbObject(_rules, language) { declare(); }
    Form(const nlohmann::json& input, const std::string& language, JsonFlags flags = 0) : DbObject(_rules, language)
    {
        declare();
        fromJson(input, flags);
    }

    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool note(const std::string& v) { return set("note", {}, _note, v); }
    bool enabled(bool v) { return set("enabled", {}, _enabled, v); }
    bool offset(int64_t v) { return set("offset", {}, _offset, v); }
    bool count(uint64_t v) { return set("count", {}, _count, v); }
    bool ratio(double v) { return set("ratio", {}, _ratio, v); }
    bool start(const Date& v) { return set("start", {}, _start, v); }
    bool ports(const std::vector<unsigned long>& v) { return set("ports", {}, _ports, v); }
    // The path {"stats", "user"} matches the group and key in the rule table, and the flat name
    // joins the two with an underscore.
    bool stats_user(const std::string& v) { return set("stats_user", {"stats", "user"}, _statsUser, v); }
    bool stats_lang(const std::string& v) { return set("stats_lang", {"stats", "lang"}, _statsLang, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    // This setter doesn't go through set(), so it has to add "owner" to the modified list itself;
    // otherwise the change would go unrecorded.
    bool owner_setter(std::shared_ptr<basic_Object>& v)
    {
        _owner = v;
        modified.emplace_back("owner");
        return true;
    }
    // Replaces the whole list instead of appending to it, and records the change by hand as
    // owner_setter() does.
    bool contacts_setter(std::list<std::shared_ptr<basic_Object>>& v)
    {
        _contacts = v;
        modified.emplace_back("contacts");
        return true;
    }

    std::string _title;
    std::string _note;
    bool _enabled = false;
    int64_t _offset = 0;
    uint64_t _count = 0;
    double _ratio = 0;
    // The cast selects the constructor that takes a time pointer; a null pointer gives the "no
    // date" start value that the nullable column needs.
    Date _start{static_cast<time_t*>(nullptr)};
    std::vector<unsigned long> _ports;
    std::string _statsUser;
    std::string _statsLang;
    std::string _password;
    std::shared_ptr<basic_Object> _owner;
    std::list<std::shared_ptr<basic_Object>> _contacts;

private:
    // Fields without a column of their own pass nullptr: ports, the stats group, owner and
    // contacts. The group's two children do have columns. The limits are inclusive to read as
    // pairs: ports run from 1 to 65535, so 0 is refused, and start has a lower bound but no upper
    // one.
    void declare()
    {
        _rules = {
            {"title", TYPE_STRING, "OT_TITLE", FLAG_REQUIRED | FLAG_CREATE_ONLY, "Invalid title", &_title,
             &Form::title, FormCheck::regex("^[a-z ]{1,20}$"), {}},
            {"note", TYPE_STRING, "OT_NOTE", FLAG_NULLABLE, "Invalid note", &_note, &Form::note,
             FormCheck::regex("(*UTF8)(?s)^.{0,100}$"), {}},
            {"enabled", TYPE_BOOL, "OT_ENABLED", 0, "Invalid flag", &_enabled, &Form::enabled, FormCheck::none(), {}},
            {"offset", TYPE_INT, "OT_OFFSET", 0, "Invalid offset", &_offset, &Form::offset,
             FormCheck::range(-1000, 1000), {}},
            {"count", TYPE_UINT, "OT_COUNT", 0, "Invalid count", &_count, &Form::count,
             FormCheck::urange(0, UINT64_MAX), {}},
            {"ratio", TYPE_DOUBLE, "OT_RATIO", 0, "Invalid ratio", &_ratio, &Form::ratio, FormCheck::drange(0, 1),
             {}},
            {"start", TYPE_DATE, "OT_START", FLAG_NULLABLE, "Invalid start", &_start, &Form::start,
             FormCheck::dates(&kEarliest, nullptr), {}},
            {"ports", TYPE_UINT, nullptr, FLAG_ARRAY, "Invalid port", &_ports, &Form::ports,
             FormCheck::urange(1, 65535), {}},
            {"stats", TYPE_GROUP, nullptr, 0, "Invalid statistics", nullptr, {}, FormCheck::none(),
             {
                 {"user", TYPE_STRING, "OT_STATSUSER", FLAG_REQUIRED, "Invalid user", &_statsUser, &Form::stats_user,
                  FormCheck::regex("^[a-z]{1,8}$"), {}},
                 {"lang", TYPE_STRING, "OT_STATSLANG", 0, "Invalid language", &_statsLang, &Form::stats_lang,
                  FormCheck::regex("^[a-z]{2}$"), {}},
             }},
            {"password", TYPE_STRING, "OT_PASSWORD", FLAG_HIDDEN, "Invalid password", &_password, &Form::password,
             FormCheck::none(), {}},
            {"owner", TYPE_OBJECT, nullptr, 0, "Invalid owner", &_owner, &Form::owner_setter,
             FormCheck::make(&Contact::sharedFromJson), {}},
            {"contacts", TYPE_OBJECT, nullptr, FLAG_ARRAY, "Invalid contacts", &_contacts, &Form::contacts_setter,
             FormCheck::make(&Contact::sharedFromJson), {}},
        };
    }

    std::vector<FormRules> _rules;
};

// Table OBJTEST in the portable dialect.
inline const char* const kFormTable = "CREATE TABLE OBJTEST (OT_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT "
                                      "NULL, OT_TITLE VARCHAR(20) NOT NULL, OT_NOTE VARCHAR(100), OT_ENABLED "
                                      "TINYINT UNSIGNED DEFAULT 0 NOT NULL, OT_OFFSET BIGINT, OT_COUNT BIGINT "
                                      "UNSIGNED, OT_RATIO DOUBLE, OT_START DATETIME, OT_STATSUSER VARCHAR(8), "
                                      "OT_STATSLANG VARCHAR(2), OT_PASSWORD VARCHAR(64), OT_EXTRA VARCHAR(20))";

// The API-key table as the panel's schema defines it, without its user
// reference (the framework's tests have no users).
inline const char* const kApiKeyTable =
    "CREATE TABLE APIKEYS (AK_ID INTEGER UNSIGNED AUTO_INCREMENT PRIMARY KEY NOT NULL, AK_USERID INTEGER UNSIGNED "
    "NOT NULL, AK_TYPE TINYINT UNSIGNED DEFAULT 0 NOT NULL, AK_NAME VARCHAR(16) NOT NULL, AK_KEY VARCHAR(64), "
    "AK_KEY_EXPIRE DATETIME, AK_IPS TEXT, AK_CRUD TINYINT UNSIGNED DEFAULT 0 NOT NULL)";
// Names are unique per user, so two users may both have a key called "backup", but one user may
// not have it twice.
inline const char* const kApiKeyIndex = "CREATE UNIQUE INDEX AK_USERID_NAME_IDX ON APIKEYS (AK_USERID, AK_NAME)";

} // namespace objtest
