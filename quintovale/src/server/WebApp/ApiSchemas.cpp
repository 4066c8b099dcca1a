/*
 * Turns the field rules of the server's objects into JSON Schemas for bodies that create, bodies
 * that change and answers. object() looks a name up in a table, builds a probe of that type to
 * reach its rules, and hands them to fromRules(), which recurses through valueSchema() for groups.
 * The result is then edited in place: id members become strings, members that hold another object
 * get that object's schema, and last either narrow() tightens a request or answered() adds what
 * answers hold beyond the rules. These steps build on one another, so their order matters. No
 * state is kept between calls except constant tables built on first use.
 */
#include "server/WebApp/ApiSchemas.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/BackupPlanSelection.h"
#include "server/Objects/Backup/BackupRestore.h"
#include "server/Objects/Backup/BackupSchedule.h"
#include "server/Objects/Backup/BackupServer.h"
#include "server/Objects/Backup/BackupStorage.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/Hosts/DnsRr.h"
#include "server/Objects/Dns/DnsServer.h"
#include "server/Objects/Dns/DnsTemplate.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/DynDns.h"
#include "server/Objects/Dns/ExtDnsServer.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Ftp/FtpServer.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/News/Newsfeed.h"
#include "server/Objects/Panel/Panel.h"
#include "server/Objects/PanelMail/LoginInfoMail.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Objects/Plans/Template.h"
#include "server/Objects/Servers/IpAddress.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Tls/TlsAccount.h"
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsProvider.h"
#include "server/Objects/Users/ApiKey.h"
#include "server/Objects/Users/SshKeyRequest.h"
#include "server/Objects/News/CustomLink.h"
#include "server/Objects/News/CustomSection.h"
#include "server/Objects/News/IFrameSession.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Web/Cron.h"
#include "server/Objects/Web/SiteBuilderSite.h"
#include "server/Objects/Web/PhpSetting.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/PhpTemplate.h"
#include "server/Objects/Web/PwDirectory.h"
#include "server/Objects/Web/PwUser.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Web/WebRuntime.h"
#include "server/Objects/Web/WebServer.h"
#include "server/Objects/Web/WsStatsSettings.h"

#include <functional>
#include <limits>
#include <map>
#include <regex>

using nlohmann::json;

namespace App::ApiSchemas {

namespace {

// The length bound a pattern states with a look-ahead ("(?=^.{1,255}$)",
// "(?=.{0,64}$)"), as the schema's own limits, which every reader checks.
void lengthOfPattern(const char* pattern, json& s)
{
    // Compiled once and reused. The caret is optional and both numbers must be there, so
    // "(?=^.{1,255}$)" and "(?=.{0,64}$)" match while an open bound such as "(?=.{1,}$)" does not.
    static const std::regex bound(R"(\(\?=\^?\.\{(\d+),(\d+)\}\$\))");
    std::cmatch m;
    // The search takes the first such look-ahead wherever it stands in the pattern. Without one
    // the schema is left as it was, so a missing minLength means that no bound was read, not that
    // the bound is zero.
    if (!std::regex_search(pattern, m, bound))
        return;
    // The groups are digits by the regex, so the conversion can fail only on a number too large
    // for the type. "(?=^.{1,255}$)" gives minLength 1 and maxLength 255.
    s["minLength"] = std::stoul(m[1].str());
    s["maxLength"] = std::stoul(m[2].str());
}

// Gives the schema of one field, or a null value for a type that has none here, which fromRules()
// takes as a sign to leave the field out. The bare value is built first and then wrapped for the
// array and nullable flags, in that order. object() relies on the shape this makes when it looks
// for the value inside a "oneOf".
json valueSchema(const FormRules& rule, Use use)
{
    json s = json::object();
    switch (rule.type) {
    case TYPE_STRING:
        s["type"] = "string";
        // The rules' patterns are PCRE2; ECMA-262 readers get them as text.
        if (rule.check.pattern) {
            s["x-pcre2-pattern"] = rule.check.pattern;
            lengthOfPattern(rule.check.pattern, s);
        }
        break;
    case TYPE_BOOL:
        s["type"] = "boolean";
        break;
    case TYPE_INT:
        s["type"] = "integer";
        // Limits count only when the minimum is below the maximum. A rule with both at 0 therefore
        // states no range, rather than a field that takes nothing but 0.
        if (rule.check.i.min < rule.check.i.max) {
            s["minimum"] = rule.check.i.min;
            s["maximum"] = rule.check.i.max;
        }
        break;
    case TYPE_UINT:
        s["type"] = "integer";
        // The lower limit is written whatever the upper one is, so that negative numbers are
        // refused even without a range. With 0 and 0 the schema says "minimum": 0 and no maximum;
        // with 1 and 10 it says both.
        s["minimum"] = rule.check.u.min;
        if (rule.check.u.min < rule.check.u.max)
            s["maximum"] = rule.check.u.max;
        break;
    case TYPE_DOUBLE:
        s["type"] = "number";
        // As for signed integers, equal limits mean that no range is stated.
        if (rule.check.d.min < rule.check.d.max) {
            s["minimum"] = rule.check.d.min;
            s["maximum"] = rule.check.d.max;
        }
        break;
    case TYPE_DATE:
        s["type"] = "string";
        s["format"] = "date-time";
        break;
    case TYPE_OBJECT:
        // The rule says nothing about what is inside, so this stays a bare object unless the
        // "nested" table in object() or answered() puts a fuller schema in its place.
        s["type"] = "object";
        break;
    case TYPE_GROUP:
        // The use goes down with the recursion, so hidden and create-only members of a group are
        // treated like those at the top, and a group carries its own "required" list.
        s = fromRules(rule.subRules, use);
        break;
    default:
        // Returns before the flags are looked at. Were it to fall through, an array or nullable
        // field of such a type would come out as a wrapper around null, and fromRules() could no
        // longer tell that it should be skipped.
        return json();
    }
    // The array goes on before the null, so null stands for the whole list and not for an entry. A
    // nullable string list becomes "oneOf" with the array at index 0 and the null type at index 1,
    // and object() counts on the value being at index 0.
    if (rule.flags & FLAG_ARRAY)
        s = {{"type", "array"}, {"items", s}};
    if (rule.flags & FLAG_NULLABLE)
        s = {{"oneOf", json::array({s, {{"type", "null"}}})}};
    // Set after the wrapping, so the message sits on the outermost schema and survives when
    // object() replaces the value inside a "oneOf". An empty message counts as none.
    if (rule.error && *rule.error)
        s["x-error"] = rule.error;
    return s;
}

// The member of an object's schema that the steps name through nested
// objects' properties, or none where one of them is not there.
json* memberAt(json& schema, const std::vector<std::string>& steps)
{
    // For the steps "dns" and "rr" this walks to properties.dns.properties.rr. No steps at all
    // give the schema itself.
    json* at = &schema;
    for (const std::string& step : steps) {
        // The test comes before the subscript because operator[] on a non-const json inserts a
        // missing key, and a mere lookup would then add a null member. A nullable group has
        // "oneOf" where "properties" would be, so the walk ends there with nullptr; only the last
        // step may name a nullable member.
        if (!at->contains("properties") || !(*at)["properties"].contains(step))
            return nullptr;
        at = &(*at)["properties"][step];
    }
    // Points into the caller's schema, so writing through it changes that schema. It must not be
    // used after the member or something above it has been replaced.
    return at;
}

// What the objects' saves refuse beyond their field rules, said where the
// schema can say it: a body the document takes is one the route takes.
void narrow(const std::string& name, Use use, json& schema)
{
    // Null and non-object schemas stop here too, as contains() is false for them. The subscripts
    // below would otherwise create an empty "properties".
    if (!schema.contains("properties"))
        return;
    json& properties = schema["properties"];
    if (name == "Newsfeed" && properties.contains("url")) {
        // The rule takes http:// too; the save refuses an address no fetch
        // would ask, and a fetch asks https:// only.
        json& url = properties["url"];
        // A rule without a pattern gives an empty string here, in which the search finds nothing,
        // and no PCRE2 pattern is then written.
        std::string pcre = url.value("x-pcre2-pattern", "");
        if (const size_t at = pcre.find("https?://"); at != std::string::npos)
            url["x-pcre2-pattern"] = pcre.replace(at, 9, "https://");
        url["pattern"] = "^(https://.*)?$";
        url["description"] = "An https:// address, or empty for none; a plain http:// address is refused, since "
                             "no fetch asks one";
    }
    if (name == "DnsTemplate" && properties.contains("secondaries")) {
        json& secondaries = properties["secondaries"];
        // Holds for a change as well: a body may leave the list out, but where it gives one, the
        // list cannot be empty.
        secondaries["minItems"] = 1;
        secondaries["description"] = "At least one secondary name server, two when the primary is hidden; "
                                     "the first four are kept";
        // The stricter rule depends on "primary" being in the same body. The "required" entries
        // inside "if" are needed because "properties" alone is also satisfied by a missing member,
        // so a body without "primary" would match and be asked for two servers. With
        // primary.hidden true, one secondary fails and two pass; with it false or absent, one is
        // enough.
        if (use == Use::Create) {
            schema["if"] = {{"required", json::array({"primary"})},
                {"properties", {{"primary", {{"required", json::array({"hidden"})},
                                                {"properties", {{"hidden", {{"const", true}}}}}}}}}};
            schema["then"] = {{"properties", {{"secondaries", {{"minItems", 2}}}}}};
        }
    }
    // Part of the request schema, so that a record taken from an answer and sent back is described
    // too. answered() sets the same member for answers with its own wording, and the two should be
    // kept in step.
    if (name == "DnsRr")
        properties["editable"] = {{"type", "boolean"},
            {"description", "As answered: false marks a record the panel makes from the host's settings, which "
                            "stays as they make it when sent back; true or left out, a record of the caller's"}};
    if (name == "TlsCert" && use == Use::Create) {
        // A new certificate is imported, requested or ordered: one of
        // these members at least.
        json choices = json::array();
        // Only members the rules gave are offered, since a choice that requires an undescribed
        // member would mislead the reader.
        for (const char* member : {"cert", "csr", "newCsr", "product"})
            if (properties.contains(member))
                choices.push_back({{"required", json::array({member})}});
        // JSON Schema does not allow an empty "anyOf", so it is left out when no choice was found.
        // "anyOf" rather than "oneOf" lets a body hold several of these members, for example both
        // "cert" and "csr".
        if (!choices.empty())
            schema["anyOf"] = choices;
    }
}

// The states of a backup or restore job as its answers name them.
json backupStates()
{
    return json::array({"none", "submitted", "preparing dependencies", "dependencies prepared", "running",
        "finished", "error", "canceled", "deleting"});
}

// The members the answers of contracts, customers, their contacts and
// users, backups, databases, sites and menu links hold beside their field
// rules', as the code that answers writes them.
void answeredOfContractsAndCustomers(const std::string& name, json& schema)
{
    // A reference into the schema, so what is assigned below lands there directly. Assigning a
    // member replaces whatever the field rules said of it; writing to a key inside a member adds
    // to it. answered() has already made sure that "properties" exists.
    json& p = schema["properties"];
    const json text = {{"type", "string"}};
    const json flag = {{"type", "boolean"}};
    const json time = {{"type", "string"}, {"format", "date-time"}};
    // A customer below the caller, as answers that hold another's object
    // name it: its number, its contact's short name and its main user.
    const json mark = {{"type", "object"},
        {"description", "The customer below the caller whose object this is; left out for the caller's own"},
        {"properties", {{"cid", text}, {"contact", text}, {"user", text}}}};
    if (name == "Account") {
        p["editable"] = {{"type", "boolean"}, {"description", "In a list: whether the caller may change the contract"}};
        p["customer"] = mark;
        p["screenshot"] = {{"type", "object"}, {"required", json::array({"fetched", "name"})},
            {"description", "The newest picture of the contract's site"},
            {"properties", {{"fetched", time}, {"name", text}}}};
        p["webspaceUnlimited"] = {{"type", "string"},
            {"description", "Why the web space's size limit is not enforced on its server, as its agent said"}};
        // Replaces the bare items that answered() wrote for "ipGroups" just before calling this
        // function. The enclosing array with its type comes from there, so without that earlier
        // step this would leave "items" with no "type" beside it.
        const json address = {{"type", "object"}, {"required", json::array({"address", "version"})},
            {"properties", {{"address", text}, {"version", {{"type", "integer"}}}}}};
        p["ipGroups"]["items"] = {{"type", "object"}, {"required", json::array({"name", "software", "ips"})},
            {"properties", {{"name", text}, {"software", text}, {"ips", {{"type", "array"}, {"items", address}}}}}};
        // show=override, show=template, show=backup
        p["override"] = {{"type", "array"}, {"items", text},
            {"description", "With show=override: the settings the contract sets instead of taking its plan's"}};
        // A full answer schema of the plan, made through object() and held by value, so the id and
        // description set on it here do not show up where Template is asked for by itself.
        json plan = object("Template", Use::Answer);
        if (plan.contains("properties"))
            plan["properties"]["id"] = text;
        plan["description"] = "With show=template: the contract's plan";
        p["template"] = plan;
        p["templateList"] = {{"type", "array"}, {"description", "With show=template: the plans it could take"},
            {"items", {{"type", "object"}, {"required", json::array({"name", "id"})},
                          {"properties", {{"name", text}, {"id", text}}}}}};
        // The plan's id is the caller's, as every id an answer gives, and
        // only its owner gets it.
        if (p.contains("templateId"))
            p["templateId"] = {{"oneOf", json::array({{{"type", "string"},
                                                          {"description", "The plan, as the answers name it: in a "
                                                                          "list the caller may change, or with "
                                                                          "show=template"}},
                                             {{"type", "null"}}})}};
        // The plan ids of an answer are the caller's, as everywhere.
        if (p.contains("backup") && p["backup"].contains("properties") &&
            p["backup"]["properties"].contains("plans"))
            if (json* id = memberAt(p["backup"]["properties"]["plans"]["items"], {"id"}))
                *id = {{"type", "string"}, {"description", "An id as the answers give it"}};
        // With show=backup the member is a list of jobs, otherwise the settings from the rules, so
        // both are offered. The right side is built from a copy of the old schema before the
        // assignment replaces it. The plan ids have to be rewritten before this step: afterwards
        // "properties" is no longer at the top of "backup" but inside the second alternative,
        // where the lookup above would not find it.
        p["backup"] = {{"oneOf", json::array({
                           {{"type", "object"}, {"required", json::array({"list", "manual"})},
                               {"description", "With show=backup: the web space's backups, newest first"},
                               {"properties", {{"list", {{"type", "array"}, {"items", object("BackupJob", Use::Answer)}}},
                                                  {"manual", {{"type", "boolean"},
                                                                 {"description", "Whether one may be made now"}}}}}},
                           p["backup"]})}};
    }
    if (name == "Contact") {
        p["id"] = {{"type", "string"}, {"description", "An id as the answers give it"}};
        p["country"] = {{"type", "string"}, {"description", "The country's name in the caller's language"}};
        p["useCount"] = {{"type", "integer"}, {"minimum", 0},
            {"description", "The customers and users that name the contact; in the list and a single read"}};
        // A plain assignment loses nothing: fromRules() writes "required" for creation only, so an
        // answer's schema arrives here without one.
        schema["required"] = json::array({"id", "type"});
    }
    if (name == "User") {
        // A member stated as the constant true is either true or absent. An answer that carried
        // false would not fit the schema, so readers should test for its presence.
        p["mainUser"] = {{"const", true}, {"description", "Only for the customer's main user"}};
        p["readOnly"] = {{"const", true}, {"description", "Only for a user whose API keys read only"}};
        p["prefix"] = {{"type", "string"}, {"description", "What the logins of the customer's users begin with"}};
        p["lastLoginTime"] = time;
        p["lastLoginIp"] = text;
        // The group from the rules is kept and adjusted instead of being replaced. The secret is
        // taken out of the answer's description and the "available" mark goes in; erasing a key
        // that is not there does nothing.
        if (p.contains("otp") && p["otp"].contains("properties")) {
            p["otp"]["properties"].erase("secret");
            p["otp"]["properties"]["available"] = {{"const", true}, {"description", "A second factor is set up"}};
        }
        // The same adjustment for security keys. The number of devices starts at 1 and is not
        // required, so a count of 0 does not fit; the member can only be left out.
        if (p.contains("webauthn") && p["webauthn"].contains("properties")) {
            p["webauthn"]["properties"]["available"] = {{"const", true}, {"description", "A security key is set up"}};
            p["webauthn"]["properties"]["devices"] = {{"type", "integer"}, {"minimum", 1}};
        }
        // A user without a contact answers the rule's bare number.
        if (p.contains("contact"))
            p["contact"] = {{"oneOf", json::array({p["contact"], {{"const", 0}, {"description", "No contact"}}})}};
        schema["required"] = json::array({"login", "language"});
    }
    if (name == "Customer") {
        // The User schema is itself built through object() and brings its Contact along. This
        // chain must not lead back to Customer, or building the schema would never end.
        p["users"] = {{"type", "array"}, {"items", object("User", Use::Answer)}};
        // The count and the two flags are required, while "list" is not, as it depends on what the
        // caller asked to be shown. Inside the list a contract's "deleted" is the constant true or
        // missing.
        p["accounts"] = {{"type", "object"}, {"required", json::array({"count", "hasMail", "hasWebspace"})},
            {"properties",
                {{"count", {{"type", "integer"}, {"minimum", 0}}}, {"hasMail", flag}, {"hasWebspace", flag},
                    {"list", {{"type", "array"}, {"description", "In the list with show=accounts: its contracts"},
                                 {"items", {{"type", "object"}, {"required", json::array({"name", "status"})},
                                               {"properties",
                                                   {{"name", text}, {"deleted", {{"const", true}}}, {"template", text},
                                                       {"status", {{"type", "object"},
                                                                      {"properties", {{"webspace", text}, {"ftp", text},
                                                                                         {"email", text}}}}}}}}}}}}}};
        schema["required"] = json::array({"id", "status", "users", "accounts"});
    }
    if (name == "BackupSchedule") {
        p["id"] = {{"type", "string"}, {"description", "An id as the answers give it"}};
        p["accounts"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The contracts that follow it"}};
        schema["required"] = json::array({"id", "name"});
    }
    if (name == "BackupRestore") {
        p["id"] = {{"type", "string"}, {"description", "An id as the answers give it"}};
        p["backupType"] = {{"type", "string"}, {"enum", json::array({"web", "mail", "db"})}};
        p["created"] = time;
        p["started"] = time;
        p["finished"] = time;
        // These states are spelled and cased unlike those of backupStates(): "Finished" here,
        // "finished" there. Enum values are compared exactly, so the two lists cannot stand in for
        // each other.
        p["status"] = {{"type", "string"},
            {"enum", json::array({"New", "Creating Temp Database User", "Temp Database User created", "Submitted",
                         "Started", "Running", "Finished", "Error"})}};
        p["statusMsg"] = text;
        schema["required"] = json::array({"id", "backupType", "status"});
    }
    if (name == "Database") {
        p["id"] = {{"type", "string"}, {"description", "An id as the answers give it"}};
        p["customer"] = mark;
        p["tables"] = {{"type", "integer"}, {"minimum", 0}};
        p["size"] = {{"type", "integer"}, {"minimum", 0}, {"description", "Bytes, as the server last counted"}};
        p["statsTs"] = time;
        p["server"] = {{"type", "object"}, {"required", json::array({"hostname", "extAccess"})},
            {"properties", {{"hostname", text}, {"adminUrl", text}, {"sso", flag},
                               {"extAccess", {{"type", "boolean"},
                                                 {"description", "Reachable from outside, and the contract allows it"}}},
                               {"local", {{"const", true}}}}}};
        p["statusTs"] = time;
        p["status"] = {{"type", "string"},
            {"enum", json::array({"notCreated", "ok", "error", "deleting", "updating"})}};
        p["statusMsg"] = text;
        // Takes the member over entirely, whereas the Account block keeps the schema from the
        // rules as a second alternative. The entries come from answerOnly(), which object() turns
        // to for BackupJob because that name has no field rules.
        p["backup"] = {{"type", "object"}, {"required", json::array({"list", "manual"})},
            {"description", "With show=backup: the database's backups, newest first"},
            {"properties", {{"list", {{"type", "array"}, {"items", object("BackupJob", Use::Answer)}}},
                               {"manual", {{"type", "boolean"}, {"description", "Whether one may be made now"}}}}}};
        schema["required"] = json::array({"id"});
    }
    if (name == "PhpSettingAccount") {
        p["differing"] = {{"type", "boolean"}, {"description", "The contract's value is not its plan's"}};
        p["type"] = {{"type", "string"},
            {"enum", json::array({"string", "boolean", "integer", "expression", "extension", "zend_extension"})}};
        // None of the three members is required, so an empty object is a valid default.
        p["default"] = {{"type", "object"}, {"description", "What the contract has without a value of its own"},
            {"properties", {{"value", text}, {"unit", text}, {"enabled", flag}}}};
        schema["required"] = json::array({"name", "minVersion", "maxVersion", "differing", "type", "default"});
    }
    if (name == "SiteBuilderSite") {
        p["status"] = {{"type", "string"}, {"enum", json::array({"Ok", "Creating", "Updating", "Deleting", "Error"})}};
        p["statusMsg"] = {{"type", "string"}, {"description", "Why the builder's last step failed"}};
        schema["required"] = json::array({"status"});
    }
    // The section's links are described by the link's own answer schema. They are not required,
    // since they come only when asked for.
    if (name == "CustomSection")
        p["links"] = {{"type", "array"}, {"description", "With show=all: the section's links"},
            {"items", object("CustomLink", Use::Answer)}};
}

// Members always there: the schema requires them of every answer.
void alwaysAnswered(json& schema, std::initializer_list<const char*> members)
{
    // Adds to the list instead of replacing it, and skips names already in it because the entries
    // of "required" must be unique: with "id" there, adding "id" and "name" gives "id", "name".
    // When there is no list yet, push_back turns the null that the subscript inserts into an
    // array. Call it after a plain assignment to "required", never before, or the assignment
    // throws these names away.
    for (const char* member : members)
        if (!schema.contains("required") ||
            std::find(schema["required"].begin(), schema["required"].end(), member) == schema["required"].end())
            schema["required"].push_back(member);
}

// The answers of the servers' services, their addresses and runtimes.
void answeredServers(const std::string& name, json& schema)
{
    // The blocks below go by the exact object name. Apart from SmtpServer, which passes through
    // the block it shares with ImapServer and then its own, a name meets one block at most.
    json& p = schema["properties"];
    const json text = {{"type", "string"}};
    const json count = {{"type", "integer"}, {"minimum", 0}};
    const json time = {{"type", "string"}, {"format", "date-time"}};
    // A service's systemd units as the server's agent last reported them.
    const json units = {{"type", "array"}, {"description", "The service's systemd units and their states"},
        {"items", {{"type", "object"}, {"required", json::array({"name", "title", "description", "unit", "status"})},
                      {"properties", {{"name", text}, {"title", text}, {"description", text}, {"unit", text},
                                         {"status", {{"type", "string"}, {"enum", json::array({"unknown", "invalid",
                                             "failed", "deactivating", "inactive", "activating", "active",
                                             "reloading"})}}},
                                         {"icon", {{"type", "string"},
                                                      {"description", "The service's icon, where it has one"}}}}}}}};
    // What the agent found installed.
    auto software = [&](json& at) {
        // Takes the "properties" object itself, unlike certificate() below, which takes the whole
        // schema. That lets it describe a server as well as a group inside one, as for the mail
        // filters.
        at["name"] = {{"type", "string"}, {"description", "The software the agent found"}};
        at["version"] = text;
        at["packageVersion"] = text;
    };
    // Each call returns a list schema with its own copy of the address schema, so a caller can add
    // a member to the items without changing the other address lists.
    auto addresses = [](const char* what) {
        return json{{"type", "array"}, {"items", object("IpAddress", Use::Answer)}, {"description", what}};
    };
    // The server's addresses a service does not use, each saying whether
    // it is free for the service.
    auto otherIps = [] {
        // Starts from the common address schema and adds to this copy only, so "available" does
        // not appear in the lists of addresses in use.
        json out = {{"type", "array"}, {"description", "The server's addresses the service does not use"},
            {"items", object("IpAddress", Use::Answer)}};
        out["items"]["properties"]["available"] = {{"type", "boolean"},
            {"description", "false where another service of its kind uses it"}};
        alwaysAnswered(out["items"], {"available"});
        return out;
    };
    // A certificate a service uses, as its compact form: without its key
    // and certificate texts.
    auto certificate = [](json& at) {
        // A service whose rules gave no "tls" member is left without one, as the subscripts
        // further down would otherwise create it.
        if (!at.contains("properties") || !at["properties"].contains("tls"))
            return;
        // Built as a full certificate answer and then cut down. The two members taken out are not
        // among those TlsCert requires, so its "required" list still holds for the compact form. A
        // new required member must not be one that is erased here.
        json cert = object("TlsCert", Use::Answer);
        for (const char* secret : {"key", "cert"})
            cert["properties"].erase(secret);
        cert["description"] = "The certificate the service uses, without its key and certificate texts";
        // Replaces the schema the rules gave for this member. In a request the same member is an
        // id string, which object() sets through its "ids" table; an answer holds the certificate
        // itself.
        at["properties"]["tls"]["properties"]["certificate"] = cert;
    };
    if (name == "Server") {
        p["accounts"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The contracts the server serves"}};
        p["connected"] = {{"type", "boolean"}, {"description", "Whether the server's agent is connected"}};
        // Not in the required list below, since it has a value only while the agent is connected;
        // "connected" is the member to test.
        p["connectTs"] = {{"type", "string"}, {"format", "date-time"}, {"description", "Since when, while it is"}};
        for (const char* member : {"osName", "osRelease", "distName", "distVersion", "distDescription", "hostname",
                 "qvVersion", "qvVersionExtra"})
            p[member] = {{"type", "string"}, {"description", "As the agent reported it"}};
        p["qvVersionInt"] = count;
        p["ipv4"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The server's IPv4 addresses"}};
        p["ipv6"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The server's IPv6 addresses"}};
        p["services"] = {{"type", "array"}, {"description", "The kinds of service the panel manages on the server"},
            {"items", {{"type", "string"}, {"enum", json::array({"web", "mail", "db", "dns"})}}}};
        // Present only where there is such a network, hence the constant true and no place for
        // this object in the required list.
        p["lac"] = {{"type", "object"}, {"description", "Where the server offers a carrier-grade NAT network"},
            {"required", json::array({"available"})},
            {"properties", {{"available", {{"const", true}}}, {"network", text}}}};
        p["cpu"] = {{"type", "object"},
            {"properties", {{"name", text}, {"vendor", text}, {"cores", count}, {"threads", count}, {"cache", count}}}};
        p["stats"] = {{"type", "object"}, {"description", "What the server holds, in the answer of one server"},
            {"required", json::array({"accounts", "databases", "mail", "dns"})},
            {"properties", {{"accounts", count}, {"databases", count}, {"mail", count}, {"dns", count}}}};
        p["terminal"] = {{"type", "string"}, {"enum", json::array({"no", "users", "root", "all"})},
            {"description", "Whose terminal the server's agent offers"}};
        // The list also names "id", which this block does not describe: "required" speaks of
        // presence only, and the member's form is left to the field rules.
        alwaysAnswered(schema, {"id", "accounts", "connected", "ipv4", "ipv6", "services", "terminal"});
    }
    if (name == "IpAddress") {
        p["version"] = {{"type", "integer"}, {"enum", json::array({4, 6})}};
        p["address"] = text;
        // An integer in spite of its name: a /24 network is 24, not 255.255.255.0.
        p["netmask"] = {{"type", "integer"}, {"description", "The prefix length"}};
        p["found"] = {{"type", "boolean"}, {"description", "Whether the agent last reported the address"}};
        p["interface"] = {{"type", "string"}, {"description", "The interface that holds it"}};
        alwaysAnswered(schema, {"version", "address", "netmask", "found"});
    }
    if (name == "IpGroup") {
        p["ips"] = addresses("The group's addresses");
        // What the group may take: the server's addresses, each saying
        // whether no other group uses it.
        p["availableIps"] = addresses("In the answer of one group with show=ips: the addresses it may take");
        // "exclusive" goes into this list's own copy of the address schema. The entries of "ips",
        // made by a separate call, do not have it.
        p["availableIps"]["items"]["properties"]["exclusive"] = {{"type", "boolean"},
            {"description", "No other group uses the address"}};
        alwaysAnswered(p["availableIps"]["items"], {"exclusive"});
        // The minimum of 1 on a member that is not required means that a count of 0 does not fit
        // the schema; it can only be left out. The same goes for the count of domains with a
        // certificate.
        p["domainCount"] = {{"type", "integer"}, {"minimum", 1}, {"description", "The domains in the group"}};
        p["tlsDomainCount"] = {{"type", "integer"}, {"minimum", 1},
            {"description", "The domains in the group with a certificate"}};
        alwaysAnswered(schema, {"name", "type", "tlsCiphers", "account", "ips"});
    }
    if (name == "WebServer") {
        // Its answer is its own: the rules' addresses are the answer's
        // address objects.
        p["name"] = {{"type", "string"}, {"enum", json::array({"apache", "nginx"})}};
        p["pkgVersion"] = text;
        p["version"] = text;
        p["modules"] = {{"type", "array"}, {"items", text}, {"description", "The modules the agent found"}};
        p["ips"] = addresses("The web server's addresses, in address order");
        p["otherIps"] = otherIps();
        // Writes over the description otherIps() set, because for a web server the member comes in
        // the answer of a single one and not in the list. For that reason it is not required
        // below.
        p["otherIps"]["description"] = "In the answer of one web server: the server's addresses it does not use";
        alwaysAnswered(schema, {"name", "managed", "pkgVersion", "version", "modules", "ips"});
    }
    if (name == "WebRuntime") {
        p["code"] = text;
        p["version"] = text;
        p["eolDate"] = {{"type", "string"}, {"format", "date"}};
        p["lang"] = {{"type", "string"}, {"enum", json::array({"PHP", "unknown"})}};
        p["prio"] = count;
        p["found"] = {{"type", "boolean"}, {"description", "Whether the agent last reported the runtime"}};
        p["api"] = {{"type", "array"}, {"items", {{"type", "string"}, {"enum", json::array({"FastCGI", "FPM"})}}}};
        p["usage"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The contracts that use it"}};
        // "restricted" is required without being described here, so its schema has to come from
        // the field rules. "eolDate" is left out of the list, and a runtime without one still
        // fits.
        alwaysAnswered(schema, {"code", "version", "restricted", "lang", "prio", "found", "api"});
    }
    if (name == "WsStatsSettings") {
        p["availableSoftware"] = {{"type", "array"}, {"items", {{"type", "string"}, {"enum",
            json::array({"Webalizer", "AWStats"})}}}};
        alwaysAnswered(schema, {"availableSoftware"});
    }
    if (name == "DbServer") {
        p["id"] = {{"type", "string"}, {"description", "The service's code"}};
        // Writes "name", "version" and "packageVersion", the members that are required below next
        // to "id". State, message and units stay optional, as the state is that of a managed
        // service.
        software(p);
        p["status"] = {{"type", "string"}, {"description", "A managed service's state"}};
        p["statusMsg"] = text;
        p["statusTs"] = time;
        p["services"] = units;
        alwaysAnswered(schema, {"id", "name", "version", "packageVersion"});
    }
    if (name == "DnsServer") {
        software(p);
        p["ips"] = addresses("A managed name server's addresses");
        p["services"] = units;
        p["otherIps"] = otherIps();
        alwaysAnswered(schema, {"name", "version", "packageVersion"});
    }
    if (name == "FtpServer") {
        software(p);
        p["services"] = units;
        certificate(schema);
        alwaysAnswered(schema, {"name", "version", "packageVersion"});
    }
    // The part both mail services share. An SmtpServer goes on to the next block, which counts on
    // "p" already holding these members.
    if (name == "ImapServer" || name == "SmtpServer") {
        software(p);
        p["config"] = {{"type", "string"}, {"description", "Where the service's configuration is"}};
        p["services"] = units;
        certificate(schema);
        alwaysAnswered(schema, {"managed"});
    }
    if (name == "SmtpServer") {
        p["pending"] = {{"type", "boolean"}, {"description", "The server has not yet taken the configuration"}};
        p["error"] = {{"type", "string"}, {"description", "Why the server refused the configuration"}};
        // The filters are programs of their own, so the software members are written into the
        // group's properties. A filter the rules do not give as a plain group is skipped.
        for (const char* filter : {"antivirus", "spamfilter"})
            if (p.contains(filter) && p[filter].contains("properties"))
                software(p[filter]["properties"]);
        // Every switched group of filters says whether it works.
        for (auto& [member, group] : p.items())
            if (group.is_object() && group.contains("properties") && group["properties"].contains("enabled"))
                group["properties"]["active"] = {{"type", "boolean"},
                    {"description", "Asked for, and the server runs the configuration that has it"}};
        // The pointer is null when the rules have no "ips", and the test for "properties" also
        // leaves out a schema that is no plain group, so what follows can subscript freely.
        if (json* ips = p.contains("ips") ? &p["ips"] : nullptr; ips && ips->contains("properties")) {
            json& in = (*ips)["properties"]["inbound"];
            if (in.contains("properties"))
                in["properties"]["addresses"] = addresses("The addresses mail is taken at, in mode \"selected\"");
            json& out = (*ips)["properties"]["outbound"];
            // For each address family the answer is either an address object or a string. The two
            // alternatives differ in type, so exactly one of them can match, as "oneOf" demands.
            if (out.contains("properties"))
                for (const char* v : {"v4", "v6"})
                    out["properties"][v] = {{"oneOf", json::array({object("IpAddress", Use::Answer),
                        {{"type", "string"}, {"description", "\"default\", or the address where it is not the "
                                                             "server's"}}})}};
            (*ips)["properties"]["available"] = addresses("With show=ips: the server's addresses");
        }
    }
    if (name == "BackupStorage") {
        p["id"] = {{"type", "string"}, {"description", "The storage's id as the answers give it"}};
        p["protocol"] = {{"type", "string"}, {"description", "How the storage is reached"}};
        // Extends the group from the rules instead of replacing it. Fields flagged hidden were
        // already dropped by fromRules(), so what is added here tells only the kind of credentials
        // and when they changed.
        if (p.contains("auth") && p["auth"].contains("properties")) {
            p["auth"]["properties"]["modified"] = time;
            p["auth"]["properties"]["method"] = {{"type", "string"}, {"enum", json::array({"password", "key"})},
                {"description", "What the storage's credentials are; never the secret itself"}};
        }
        p["status"] = {{"type", "string"}, {"enum", json::array({"init", "error", "ok"})}};
        p["statusMsg"] = text;
        p["hostKey"] = {{"type", "string"}, {"description", "The host key the storage's server showed"}};
        p["hostKeyFingerprint"] = text;
        p["hostKeyConfirmed"] = {{"type", "boolean"}};
        p["usage"] = {{"type", "object"}, {"description", "What the storage holds"},
            {"properties", {{"backups", count}, {"dataSize", {{"type", "integer"}, {"minimum", 0},
                                                               {"description", "Bytes"}}},
                               {"accounts", count}, {"latestBackup", time}}}};
        // State, host key and usage are not required, so a storage that has not been reached yet
        // still fits the schema.
        alwaysAnswered(schema, {"id", "protocol"});
    }
    // Nothing is made required here, so an answer without units or programs is valid.
    if (name == "BackupServer") {
        p["services"] = units;
        p["software"] = {{"type", "array"}, {"description", "The backup programs the agent found"},
            {"items", {{"type", "object"}, {"required", json::array({"name"})},
                          {"properties", {{"name", text}, {"packageVersion", text}, {"version", text}}}}}};
    }
}

// The answers of the plans, certificates and web space objects.
void answeredHosting(const std::string& name, json& schema)
{
    // Called by answered() for every object that has properties. A name without a block here
    // passes through unchanged.
    json& p = schema["properties"];
    const json text = {{"type", "string"}};
    const json flag = {{"type", "boolean"}};
    const json count = {{"type", "integer"}, {"minimum", 0}};
    const json time = {{"type", "string"}, {"format", "date-time"}};
    const json apiId = {{"type", "string"}, {"description", "The id as the answers give it"}};
    if (name == "Template") {
        p["id"] = apiId;
        p["stats"] = {{"type", "object"}, {"required", json::array({"accounts"})},
            {"properties", {{"accounts", {{"type", "integer"}, {"minimum", 0},
                                             {"description", "The contracts made from the plan"}}}}}};
        // Added to the group from the rules, so the plan list and the count can both be described.
        // The count starts at 1 and is optional, so 0 is not a value it can take.
        if (p.contains("backup") && p["backup"].contains("properties"))
            p["backup"]["properties"]["plansCount"] = {{"type", "integer"}, {"minimum", 1},
                {"description", "In a list: the backup plans the plan names"}};
        alwaysAnswered(schema, {"id", "name"});
    }
    if (name == "TlsCert") {
        p["id"] = apiId;
        // An integer in an answer, though a request that creates or changes a certificate gives
        // "account" as a string id through the "ids" table in object(). The two forms are not
        // interchangeable: a value read here does not fit the request's schema.
        p["account"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The contract's row the certificate "
                                                                             "belongs to, 0 for none"}};
        p["keyType"] = text;
        p["name"] = {{"type", "string"}, {"description", "The name the certificate is for"}};
        // Like the other constant marks, this and "disabled" are either true or left out.
        p["deleted"] = {{"const", true}};
        p["disabled"] = {{"const", true}, {"description", "No certificate is there yet"}};
        p["validFrom"] = time;
        p["validTo"] = time;
        p["issuer"] = text;
        p["chain"] = {{"type", "array"}, {"description", "The chain's certificates"},
            {"items", {{"type", "object"}, {"required", json::array({"validFrom", "validTo", "name", "issuer"})},
                          {"properties", {{"cert", {{"type", "string"}, {"description", "Its text, where the "
                                                                                         "answer gives texts"}}},
                                             {"validFrom", time}, {"validTo", time}, {"name", text},
                                             {"issuer", text}}}}}};
        p["hasOCSP"] = flag;
        p["san"] = {{"type", "array"}, {"items", text}, {"description", "The names the certificate holds"}};
        // The contact is the full Contact answer, whose "id" is then overwritten: Contact
        // describes a string, while here it is a number. The change touches this copy only.
        p["customer"] = {{"type", "object"}, {"required", json::array({"id"})},
            {"properties", {{"id", {{"type", "string"}, {"description", "The customer's number"}}},
                               {"contact", object("Contact", Use::Answer)}}}};
        // The customer's contact as the certificate holds it: by its row.
        p["customer"]["properties"]["contact"]["properties"]["id"] = count;
        // The one state described is "error", so an order that has not failed can only show by the
        // state being left out.
        p["order"] = {{"type", "object"}, {"properties", {{"status", {{"const", "error"}}}, {"message", text},
                                                             {"ts", time}}}};
        alwaysAnswered(schema, {"id", "account", "hasOCSP"});
    }
    if (name == "TlsAccount") {
        p["id"] = {{"type", "string"}, {"description", "In a list: the account's id as the answers give it"}};
        p["accountId"] = {{"type", "string"}, {"description", "The account's name at its provider"}};
        p["certificates"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The certificates it ordered"}};
        p["created"] = time;
        p["logo"] = text;
        p["logoDark"] = text;
        p["provider"] = {{"type", "string"}, {"description", "The provider's name"}};
        // The products are open objects because their members come from the provider and are not
        // fixed here.
        p["products"] = {{"type", "array"}, {"items", {{"type", "object"}}},
            {"description", "In a list with show=products: what the account may order, as its provider offers it"}};
        alwaysAnswered(schema, {"provider"});
    }
    if (name == "TlsProvider") {
        p["inputs"] = {{"type", "object"}, {"properties", {{"newAccount", {{"type", "object"},
            {"description", "What a new account asks of the caller, by name"}}}}}};
        // Has no "type", which in JSON Schema means that a value of whatever type is accepted:
        // string, list or object.
        p["authorization"] = {{"description", "How the provider authorizes a caller, as its configuration says"}};
    }
    if (name == "FtpAccount") {
        p["lastPasswordChange"] = time;
        p["userType"] = {{"type", "string"}, {"enum", json::array({"virtual", "system"})},
            {"description", "system: the contract's own system user"}};
        alwaysAnswered(schema, {"userType"});
    }
    if (name == "Cron") {
        p["id"] = apiId;
        // Required below along with the id. "pending" and "error" are not, so a job without an
        // outstanding change needs neither.
        p["active"] = flag;
        p["pending"] = {{"type", "boolean"}, {"description", "The server has not yet carried out a change"}};
        p["error"] = {{"type", "string"}, {"description", "Why the server failed a change"}};
        alwaysAnswered(schema, {"id", "active"});
    }
    if (name == "PwUser")
        p["lastPasswordChange"] = time;
    if (name == "PwDirectory")
        p["users"] = {{"type", "array"}, {"items", text}, {"description", "The users that may enter"}};
}


// The members an object's answer holds beside its field rules', as the
// code that answers it writes them.
void answered(const std::string& name, json& schema)
{
    // The functions called from here subscript "properties" without checking, so this test guards
    // them as well.
    if (!schema.contains("properties"))
        return;
    json& p = schema["properties"];
    const json text = {{"type", "string"}};
    const json flag = {{"type", "boolean"}};
    const json time = {{"type", "string"}, {"format", "date-time"}};
    if (name == "Account") {
        p["id"] = {{"type", "string"}, {"description", "The contract's id as the answers give it"}};
        p["deleted"] = flag;
        p["path"] = {{"type", "string"}, {"description", "The web space's home on its server"}};
        p["ftpPrefix"] = text;
        // No members are listed, so the schema promises an object and leaves its content open.
        p["usage"] = {{"type", "object"}, {"description", "What the contract uses of its limits"}};
        p["primaryDomain"] = {{"type", "object"}, {"properties", {{"name", text}, {"link", text}}}};
        p["stats"] = {{"type", "object"}, {"description", "Where the web statistics are read"}};
        p["flags"] = {{"type", "array"}, {"items", text}};
        // Only a placeholder for the items: answeredOfContractsAndCustomers() fills in their
        // members next.
        p["ipGroups"] = {{"type", "array"}, {"items", {{"type", "object"}}}};
        p["pending"] = {{"type", "boolean"}, {"description", "The server has not yet carried out a change"}};
        p["error"] = {{"type", "string"}, {"description", "Why the server failed a change, while one is pending"}};
        p["may"] = {{"type", "object"},
            {"description", "What the caller, as it acts, may do with the contract: change its limits and mail "
                            "lock, move it, remove it (the owner's, the customer that sold it)"},
            {"properties", {{"change", flag}, {"move", flag}, {"remove", flag}}}};
    }
    // Has to come after the Account block above, because it refines the "ipGroups" items written
    // there. Run the other way round, the bare version would overwrite the detailed one.
    answeredOfContractsAndCustomers(name, schema);
    if (name == "Domain") {
        p["punycode"] = {{"type", "string"}, {"description", "The zone's name in ASCII, where it differs"}};
        // An enum without a "type" is enough, since its values are all strings.
        p["flags"] = {{"type", "array"}, {"items", {{"enum", json::array({"disabled", "dnssec", "editable",
                                                                  "external", "dns", "web", "mail"})}}}};
        p["hasDnssec"] = {{"type", "boolean"}, {"description", "Its name servers can sign it; only when true"}};
        // The zone's own DNS facts beside a host's records (a zone's
        // answer merges them into its apex host's "dns").
        p["dns"] = {{"type", "object"},
            {"properties", {{"defaultRrTtl", {{"type", "integer"}, {"minimum", 0}}},
                               {"refused", {{"type", "string"}, {"description", "Why a name server refused the zone"}}},
                               {"secondariesWaiting", flag}}}};
        // Added inside the group from the rules, so the settings that can be sent stay described
        // next to the keys that are only read.
        if (p.contains("dnssec") && p["dnssec"].contains("properties"))
            p["dnssec"]["properties"]["ksk"] = {{"type", "array"}, {"items", {{"type", "object"}}},
                {"description", "The zone's key-signing keys, while it is signed"}};
        p["customer"] = {{"type", "object"},
            {"properties", {{"cid", text}, {"contact", text}, {"user", text}}},
            {"description", "In a list with show=customers: the customer below the caller's whose zone it is"}};
        p["subdomains"] = {{"type", "array"}, {"items", {{"type", "object"}}},
            {"description", "In a list with show=subdomains: the zone's hosts, each as a host's answer"}};
    }
    if (name == "Subdomain") {
        p["hostPunycode"] = {{"type", "string"}, {"description", "The host's name in ASCII, where it differs"}};
        p["flags"] = {{"type", "array"}, {"items", {{"enum", json::array({"web", "mail", "dns"})}}}};
        // The members below go into the group the rules gave for "web" and leave its other
        // settings alone. The web group is skipped if the rules have none.
        if (p.contains("web") && p["web"].contains("properties")) {
            json& web = p["web"]["properties"];
            web["app"] = {{"type", "object"}, {"properties", {{"id", text}, {"name", text}}},
                {"description", "The installed application the host serves"}};
            web["hasWww"] = {{"type", "boolean"}, {"description", "The zone's apex has a www host; only when true"}};
            // Either the runtime or null, with the description outside "oneOf" so that it covers
            // both. "tlsCertificate" below works alike with four types that exclude each other, so
            // that a value matches one alternative and no more.
            web["php"] = {{"oneOf", json::array({{{"type", "object"},
                                                     {"properties", {{"code", text}, {"version", text},
                                                                        {"restricted", flag}, {"eolDate", text},
                                                                        {"comment", text}}}},
                                        {{"type", "null"}}})},
                {"description", "The PHP runtime the host runs"}};
            // A number in the host's own view, the certificate itself in a
            // zone's or host's answer, its id in a list of hosts.
            web["tlsCertificate"] = {{"oneOf", json::array({{{"type", "integer"}}, {{"type", "string"}},
                                                   {{"type", "object"}}, {{"type", "null"}}})}};
        }
        if (p.contains("ipGroup") && p["ipGroup"].contains("properties"))
            p["ipGroup"]["properties"]["ips"] = {{"type", "array"},
                {"items",
                    {{"type", "object"}, {"properties", {{"address", text}, {"version", {{"type", "integer"}}}}}}}};
        // Adds the key's public part and its kind to the mail settings. Neither is required, so a
        // host without a key fits.
        if (p.contains("mail") && p["mail"].contains("properties")) {
            p["mail"]["properties"]["dkimKey"] = {{"type", "string"}, {"description", "The public key, base64 DER"}};
            p["mail"]["properties"]["dkimKeyType"] = {{"enum", json::array({"rsa", "ec"})}};
        }
    }
    // Reaches a host's answer too: the "rr" entries of Subdomain are built with object("DnsRr",
    // Use::Answer), which passes through here.
    if (name == "DnsRr")
        p["editable"] = {{"type", "boolean"},
            {"description", "false: a record the panel makes from the host's settings; true or absent: the caller's"}};
    if (name == "DnsTemplate")
        p["domainCount"] = {{"type", "integer"}, {"minimum", 0}, {"description", "The zones that use the template"}};
    const json count = {{"type", "integer"}, {"minimum", 0}};
    if (name == "ExtDnsServer")
        p["usage"] = {{"type", "object"}, {"properties", {{"templates", count}, {"zones", count}}},
            {"required", json::array({"templates", "zones"})},
            {"description", "The templates and zones that name the server as a secondary"}};
    if (name == "Mailbox") {
        p["id"] = {{"type", "string"}, {"description", "The mailbox's id as the answers give it"}};
        p["account"] = {{"type", "string"}, {"description", "The mailbox's contract"}};
        p["io"] = {{"type", "integer"}, {"description", "The last day's traffic, where the list reads it"}};
        p["status"] = {{"enum", json::array({"creating", "ok", "updating", "error", "deleting"})},
            {"description", "Where the mail server is with the mailbox's last change"}};
        // Stated as a plain string without the "date-time" format, because the all-zero value used
        // before the first change has month and day 00 and would not pass as a date.
        p["lastConfigChange"] = {{"type", "string"},
            {"description", "When the mail server last took a change, in ISO 8601; all zeros before the first"}};
        // No minimum is set, as -1 is a valid answer and means that there is no limit. Code that
        // compares a quota with it has to treat -1 apart.
        p["quotaMax"] = {{"type", "integer"}, {"description", "The most its quota may be; -1 without a limit"}};
        p["count"] = {{"type", "integer"}, {"description", "The messages it holds, once the server has counted"}};
        p["size"] = {{"type", "integer"}, {"description", "Their size, once the server has counted"}};
        p["statTs"] = time;
        if (p.contains("forward") && p["forward"].contains("properties"))
            p["forward"]["properties"]["limit"] = {{"type", "integer"}, {"minimum", 0},
                {"description", "The most forward addresses it may have"}};
        if (p.contains("spamfilter") && p["spamfilter"].contains("properties"))
            p["spamfilter"]["properties"]["subjectPrefix"] = {{"type", "string"},
                {"description", "While the filter is on: what a suspected message's subject starts with"}};
        // The limit group of the rules gains what the mail server knows: whether it blocked the
        // mailbox, when and how often, and its own default.
        if (p.contains("limit") && p["limit"].contains("properties")) {
            json& limit = p["limit"]["properties"];
            limit["blocked"] = flag;
            limit["editable"] = flag;
            limit["lastBlocked"] = time;
            limit["blockedCount"] = {{"type", "integer"}, {"minimum", 0}};
            limit["default"] = {{"type", "integer"}, {"description", "The hourly limit of the mail server"}};
        }
        schema["required"] = json::array({"id", "account", "status", "lastConfigChange", "quotaMax"});
    }
    if (name == "PhpTemplate") {
        p["isApplied"] = {{"type", "boolean"}, {"description", "Its contracts have its last change"}};
        p["lastModified"] = time;
        p["lastApplied"] = time;
        // The items are the answer schema of PhpSetting, which includes the "isDefault" member
        // added by the block below.
        json setting = object("PhpSetting", Use::Answer);
        p["settings"] = {{"type", "array"}, {"items", setting}};
        schema["required"] = json::array({"name", "isApplied"});
    }
    if (name == "PhpSetting")
        p["isDefault"] = {{"type", "boolean"},
            {"description", "The setting is the panel's own default, not one of the template's"}};
    if (name == "Newsfeed") {
        // Both are times; "lastErrorMsg" holds the reason as text. None of the three is required,
        // so a feed that was never fetched fits.
        p["lastUpdate"] = time;
        p["lastError"] = time;
        p["lastErrorMsg"] = text;
    }
    // These two calls act on different object names, and on none that a block above handles, so
    // they may stand in either order.
    answeredServers(name, schema);
    answeredHosting(name, schema);
}

// What reads answer that no field rules describe: the members the code
// that answers writes, those it always writes required.
json answerOnly(const std::string& name)
{
    // Reached from object() when a name has no field rules and an answer is asked for. answered()
    // is not run on the result, so everything a reader should know has to be written here,
    // including what is required.
    const json text = {{"type", "string"}};
    const json time = {{"type", "string"}, {"format", "date-time"}};
    const json count = {{"type", "integer"}, {"minimum", 0}};
    const json id = {{"type", "string"}, {"description", "An id as the answers give it"}};
    if (name == "BackupJob")
        return {{"type", "object"},
            {"required", json::array({"id", "type", "objectName", "status", "size", "archiveSize"})},
            {"properties",
                {{"id", id}, {"type", {{"type", "string"}, {"enum", json::array({"web", "mail", "db"})}}},
                    {"objectName", {{"type", "string"}, {"description", "The contract, mailbox or database"}}},
                    {"status", {{"type", "string"}, {"enum", backupStates()}}},
                    {"statusMsg", text}, {"size", count}, {"archiveSize", count}, {"started", time},
                    {"finished", time},
                    {"storage", {{"type", "string"}, {"description", "The storage it lies on, as the answers name it"}}}}}};
    // Names the kinds of backup differently from BackupJob: "webspace", "email" and "database"
    // here against "web", "mail" and "db" there. Its status has no enum, since a state without a
    // name is answered as its number in text.
    if (name == "BackupJobOverview")
        return {{"type", "object"}, {"required", json::array({"id", "status"})},
            {"properties",
                {{"id", id}, {"created", time}, {"started", time}, {"finished", time},
                    {"name", {{"type", "string"}, {"description", "The contract, mailbox or database"}}},
                    {"message", text}, {"delete", {{"const", true}, {"description", "To be removed"}}},
                    {"type", {{"type", "string"}, {"enum", json::array({"webspace", "email", "database"})}}},
                    {"status", {{"type", "string"},
                                   {"description", "queued, running, ok, error or aborted; the state's number else"}}},
                    {"dataSize", count}, {"archiveSize", count},
                    {"schedule", {{"type", "string"}, {"description", "The backup schedule that made it"}}},
                    {"customerId", {{"type", "string"},
                                       {"description", "The customer below the caller whose job it is; in "
                                                       "parentheses below a direct customer"}}}}}};
    if (name == "UserPermissions") {
        // The tree is a few levels deep: areas, their rights, the objects
        // a right is held on.
        json node = {{"type", "object"}, {"required", json::array({"name"})},
            {"properties", {{"name", text}, {"id", {{"type", "string"}, {"description", "The right's identifier"}}}}}};
        // Begins with the deepest level, whose nodes have no "children" described, and is wrapped
        // from the inside out.
        json tree = {{"type", "array"}, {"items", node}};
        // Each round makes the tree so far the "children" of a new parent, so four rounds give
        // five levels of nodes. Copying out a fixed depth avoids a schema that refers to itself.
        // Deeper nodes would still validate, as extra members are not forbidden, but their form
        // would go unstated.
        for (int level = 0; level < 4; ++level) {
            json parent = node;
            parent["properties"]["children"] = tree;
            tree = {{"type", "array"}, {"items", parent}};
        }
        return {{"type", "object"},
            {"properties",
                {{"permissionTree", tree},
                    {"permissions", {{"type", "array"}, {"items", text},
                                        {"description", "The identifiers of the rights the user holds"}}}}}};
    }
    // A null value tells the caller that the name is unknown.
    return json();
}

} // namespace

// Makes an object schema with one property for each rule that applies to the use. Take a field
// "password" that is both required and hidden: for creation it is there, write-only and required;
// for a change it is there and write-only but optional; in an answer it is missing. The same
// function serves whole objects and, through valueSchema(), the groups inside them.
json fromRules(const std::vector<FormRules>& rules, Use use)
{
    json properties = json::object();
    json required = json::array();
    for (const FormRules& rule : rules) {
        // Hidden fields are left out of answers altogether, so a schema never shows a reader a
        // member whose value is withheld.
        if (use == Use::Answer && (rule.flags & FLAG_HIDDEN))
            continue;
        // A field fixed at creation is no part of a change, so later steps in object() must be
        // ready not to find it.
        if (use == Use::Change && (rule.flags & FLAG_CREATE_ONLY))
            continue;
        // Null marks a type that cannot be described, and such a field is dropped without a trace.
        json s = valueSchema(rule, use);
        if (s.is_null())
            continue;
        // Seen on creation alone, since changes have already skipped these fields above.
        if (use != Use::Answer && (rule.flags & FLAG_CREATE_ONLY))
            s["description"] = "Set when the object is made; cannot be changed";
        // Tells the reader that the value can be sent but does not come back.
        if (use != Use::Answer && (rule.flags & FLAG_HIDDEN))
            s["writeOnly"] = true;
        properties[rule.name] = s;
        // A change may leave out whatever stays as it is, and an answer's required members are set
        // by the functions that describe answers, so the rule's flag matters for creation only.
        if (use == Use::Create && (rule.flags & FLAG_REQUIRED))
            required.push_back(rule.name);
    }
    json out = {{"type", "object"}, {"properties", properties}};
    // Left out when empty, as not every draft of JSON Schema accepts an empty "required" list.
    if (!required.empty())
        out["required"] = required;
    return out;
}

// The entry point for a named object. An unknown name gives null, so callers have to test for
// that. It calls itself for members that hold other objects, directly and through the functions
// that describe answers. Those links must stay free of loops, as in Customer to User to Contact;
// an entry leading back to an object further up would recurse without end.
json object(const std::string& name, Use use)
{
    using Rules = std::function<json(Use)>;
// The name in the table is the class name itself. The probe is built on each call just to read its
// rules and dies when the lambda returns. That is fine because the JSON holds copies of the names,
// patterns and messages and keeps no pointer into the rules.
#define QV_OBJECT(T) {#T, [](Use u) { Objects::T probe{DescribeRules{}}; return fromRules(*probe.rules, u); }}
    // Filled on the first call and constant from then on; the language makes that first
    // initialization thread-safe. A new object type has to be entered here before its schema can
    // be asked for.
    static const std::map<std::string, Rules> objects = {
        QV_OBJECT(Account), QV_OBJECT(ApiKey), QV_OBJECT(BackupPlanSelection), QV_OBJECT(BackupRestore),
        QV_OBJECT(BackupSchedule), QV_OBJECT(BackupServer), QV_OBJECT(BackupStorage), QV_OBJECT(Contact),
        QV_OBJECT(Cron), QV_OBJECT(CustomLink), QV_OBJECT(CustomSection), QV_OBJECT(Customer), QV_OBJECT(Database),
        QV_OBJECT(DbServer), QV_OBJECT(DnsRr),
        QV_OBJECT(DnsServer), QV_OBJECT(DnsTemplate), QV_OBJECT(Domain), QV_OBJECT(DynDns), QV_OBJECT(ExtDnsServer),
        QV_OBJECT(FtpAccount), QV_OBJECT(FtpServer), QV_OBJECT(IFrameSession), QV_OBJECT(ImapServer),
        QV_OBJECT(IpAddress), QV_OBJECT(IpGroup), QV_OBJECT(LoginInfoMail), QV_OBJECT(Mailbox), QV_OBJECT(Newsfeed),
        QV_OBJECT(Panel),
        QV_OBJECT(PanelMailSettings), QV_OBJECT(PhpSetting), QV_OBJECT(PhpSettingAccount), QV_OBJECT(PhpTemplate),
        QV_OBJECT(PwDirectory), QV_OBJECT(PwUser), QV_OBJECT(Server), QV_OBJECT(SiteBuilderSite), QV_OBJECT(SmtpServer),
        QV_OBJECT(SshKeyRequest), QV_OBJECT(Subdomain), QV_OBJECT(Template), QV_OBJECT(TlsAccount),
        QV_OBJECT(TlsCert), QV_OBJECT(User), QV_OBJECT(WebRuntime), QV_OBJECT(WebServer),
        QV_OBJECT(WsStatsSettings),
        QV_OBJECT(TlsProvider),
        // A template's secondary entry is read whole, on a change as on
        // creation.
        {"DnsTemplateSecondary",
            [](Use) {
                // Written out by hand since the class is nested and the use is ignored: creation's
                // rules apply, with their required list, whatever the caller asked for.
                Objects::DnsTemplate::SecondaryServer probe{DescribeRules{}};
                return fromRules(*probe.rules, Use::Create);
            }},
    };
#undef QV_OBJECT
    auto it = objects.find(name);
    // Only answers have schemas without field rules, so for a request an unlisted name ends in
    // null.
    if (it == objects.end())
        return use == Use::Answer ? answerOnly(name) : json();
    json schema = it->second(use);
    // A member the rules read through another object's rules ("rr": DNS
    // records) gets that object's schema instead of a bare object.
    static const std::multimap<std::string, std::pair<std::vector<std::string>, std::string>> nested = {
        {"Subdomain", {{"dns", "rr"}, "DnsRr"}},
        {"Subdomain", {{"dyndns"}, "DynDns"}},
        {"Account", {{"phpSettings"}, "PhpSettingAccount"}},
        {"Account", {{"backup", "plans"}, "BackupPlanSelection"}},
        {"Template", {{"backup", "plans"}, "BackupPlanSelection"}},
        {"Customer", {{"user"}, "User"}},
        {"DnsTemplate", {{"secondaries"}, "DnsTemplateSecondary"}},
    };
    // Members the rules read as numbers that callers send and get as the
    // API's own ids (strings made for the caller; the handler turns them
    // back into row numbers before the rules see them).
    static const std::multimap<std::string, std::vector<std::string>> ids = {
        {"Customer", {"contact"}}, {"User", {"contact"}}, {"TlsCert", {"account"}},
        {"BackupPlanSelection", {"id"}}, {"FtpServer", {"tls", "certificate"}},
        {"ImapServer", {"tls", "certificate"}}, {"SmtpServer", {"tls", "certificate"}},
    };
    // An answer gives the object an id names, not the id.
    const auto [idFrom, idTo] = use == Use::Answer ? std::make_pair(ids.end(), ids.end()) : ids.equal_range(name);
    // A name may have several entries in the table, hence the range. For an answer both ends are
    // the same and the loop does not run, which leaves the members to the answer steps further
    // down.
    for (auto n = idFrom; n != idTo; ++n) {
        json* at = memberAt(schema, n->second);
        // The member may be missing because the rules dropped it for this use, for example one
        // that can only be set on creation.
        if (!at)
            continue;
        // A nullable member keeps its value schema at index 0 of "oneOf" and the null type behind
        // it. Replacing only the first turns "number or null" into "string or null"; replacing the
        // member whole would make null invalid.
        json* leaf = at->contains("oneOf") ? &(*at)["oneOf"][0] : at;
        *leaf = {{"type", "string"}, {"description", "An id as the answers give it"}};
    }
    // An answer gives the contact an id names as the contact itself.
    if (use == Use::Answer && (name == "User" || name == "Customer") && schema.contains("properties") &&
        schema["properties"].contains("contact"))
        schema["properties"]["contact"] = object("Contact", Use::Answer);
    // Runs after the answer's contact was set and before answered(), which looks inside the
    // schemas put in here, such as the plan entries of an Account.
    const auto [from, to] = nested.equal_range(name);
    for (auto n = from; n != to; ++n) {
        json* at = memberAt(schema, n->second.first);
        if (!at)
            continue;
        // In a change, too, an inner object is described as for creation: entries of a list are
        // sent whole, so their required members must be there. Changing a Subdomain thus asks for
        // complete DnsRr records. The ids inside the inner object are handled by its own call.
        json inner = object(n->second.second, use == Use::Answer ? Use::Answer : Use::Create);
        json* leaf = at->contains("oneOf") ? &(*at)["oneOf"][0] : at;
        // A list keeps its array schema and only the entries are replaced. A single member is
        // replaced entirely, including an "x-error" on that leaf; for a nullable member the
        // message sits on the wrapper and stays.
        if (leaf->value("type", "") == "array")
            (*leaf)["items"] = inner;
        else
            *leaf = inner;
    }
    // Last, because both work on the finished members: answered() offers the number 0 beside a
    // User's contact, which must be the Contact object by then, and wraps an Account's "backup" in
    // a way that would hide "plans" from the lookup above.
    if (use != Use::Answer)
        narrow(name, use, schema);
    else
        answered(name, schema);
    return schema;
}

} // namespace App::ApiSchemas
