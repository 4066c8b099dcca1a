/*
 * Builds the OpenAPI document of the REST API from the router's routes and hand-written
 * description tables, and decides which of its operations a caller may use. loadDescriptions()
 * reads the tables into one object keyed "METHOD /path"; build() forms the same key for each route
 * and has operationOf() turn the matching entry into an operation, with schemaOf() resolving the
 * bodies and answers. Mistakes in an entry are mostly collected in problems while the work goes
 * on, whereas an unusable table file throws. mayCall() reads the "x-rights" and "x-rights-also"
 * that operationOf() writes, so the two must change together.
 */
#include "server/WebApp/ApiDocument.h"

#include "server/Objects/Core/Permissions.h"
#include "server/Rest/RestApi1.h"
#include "server/WebApp/ApiSchemas.h"

#include "libtessel/Util/JsonInput.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

using nlohmann::json;

namespace App::ApiDocument {

namespace {

// Joins the spelling of a right in the tables to the pair of numbers that the permission check
// uses.
struct NamedRight {
    const char* name;
    Permissions::Pair pair;
};

// The names the tables may use: those of Rights, so that a table reads like
// the handler's checkPerm.
const std::vector<NamedRight>& namedRights()
{
// The name is made from the constant itself, so the two cannot differ: QV_RIGHT(PANEL_API) becomes
// {"PANEL_API", Rights::PANEL_API}.
#define QV_RIGHT(n) {#n, Rights::n}
    // A right that is not listed here cannot be used in a table; documentedRights() reports it as
    // unknown.
    static const std::vector<NamedRight> rights = {
        QV_RIGHT(MAIN_USER), QV_RIGHT(PANEL_LOGIN), QV_RIGHT(PANEL_API), QV_RIGHT(PANEL_EVENT_LOG),
        QV_RIGHT(PANEL_OWN_PASSWORD), QV_RIGHT(PANEL_OWN_LANGUAGE), QV_RIGHT(PANEL_USERS), QV_RIGHT(PANEL_CUSTOMERS),
        QV_RIGHT(PANEL_ADMIN), QV_RIGHT(PANEL_SETTINGS), QV_RIGHT(PANEL_REPORTS), QV_RIGHT(PANEL_TLS_EXPIRY),
        QV_RIGHT(HOSTING_CONTRACT), QV_RIGHT(HOSTING_CUSTOMER_CONTRACTS), QV_RIGHT(HOSTING_PLANS),
        QV_RIGHT(HOSTING_WEBSPACE), QV_RIGHT(HOSTING_FTP_FILES), QV_RIGHT(HOSTING_FTP), QV_RIGHT(HOSTING_DATABASES),
        QV_RIGHT(HOSTING_MAIL), QV_RIGHT(HOSTING_DOMAINS), QV_RIGHT(HOSTING_APPS), QV_RIGHT(HOSTING_RESELLING),
        QV_RIGHT(HOSTING_CRON), QV_RIGHT(HOSTING_TLS), QV_RIGHT(HOSTING_PHP), QV_RIGHT(HOSTING_MAILBOX_LOGIN),
        QV_RIGHT(HOSTING_BACKUP), QV_RIGHT(HOSTING_SITEBUILDER), QV_RIGHT(HOSTING_WEBSHELL), QV_RIGHT(SERVER_OBJECT),
        QV_RIGHT(SERVER_SERVERS), QV_RIGHT(SERVER_TERMINAL), QV_RIGHT(SERVER_USE), QV_RIGHT(SERVER_USE_4),
        QV_RIGHT(SERVER_USE_5), QV_RIGHT(SERVER_RESELLERS), QV_RIGHT(SERVER_DNS), QV_RIGHT(LINKS_CUSTOM),
    };
#undef QV_RIGHT
    return rights;
}

// The match is exact, including case. The pointer leads into the static list and stays valid; null
// means there is no such right.
const NamedRight* findRight(const std::string& name)
{
    for (const NamedRight& r : namedRights())
        if (name == r.name)
            return &r;
    return nullptr;
}

// The rights a description's list names, as the document gives them to its
// readers (name, module, permission); a name no right has is a problem of
// the route's and is left out.
json documentedRights(const json& names, const std::string& key, std::vector<std::string>& problems)
{
    json rights = json::array();
    for (const json& r : names) {
        // An entry that is not a string is treated like an unknown name, and r.dump() shows it in
        // the message whatever its type.
        const NamedRight* right = r.is_string() ? findRight(r.get<std::string>()) : nullptr;
        if (!right) {
            problems.push_back(key + ": unknown right " + r.dump());
            continue;
        }
        // mayCall() reads module and permission back from the document and treats an entry lacking
        // either number as not held.
        rights.push_back({{"name", right->name}, {"module", right->pair.module()},
            {"permission", right->pair.permission()}});
    }
    return rights;
}

// Maps the router's method names to the lower-case member names OpenAPI wants in a path item.
// build() looks them up with at(), so a described route with a method not listed here throws
// std::out_of_range.
const std::map<std::string, std::string>& methodWords()
{
    static const std::map<std::string, std::string> words = {
        {"GET", "get"}, {"POST", "post"}, {"PATCH", "patch"}, {"DELETE", "delete"}, {"PUT", "put"}};
    return words;
}

// The router's variables are PCRE2; a JSON Schema pattern is ECMA-262,
// which has no inline flags or POSIX classes. Such a pattern is given as
// the router's text only, and its length bound, when it states one.
json pathVariableSchema(const std::string& regex)
{
    // "^[0-9]{1,19}$" has no inline group or POSIX class, so it is also given as "pattern", with
    // lengths 1 and 19. "(?s)^(?=.{1,50}$)[[:print:]]*$" has both and gets no "pattern", but the
    // "{1,50}$" in it still yields minLength 1 and maxLength 50.
    json schema = {{"type", "string"}, {"x-pcre2-pattern", regex}};
    if (regex.find("(?") == std::string::npos && regex.find("[[:") == std::string::npos)
        schema["pattern"] = regex;
    std::smatch m;
    // Looks for a counted repetition directly before a "$", such as "{1,50}$"; a repetition
    // elsewhere in the text sets no length.
    static const std::regex bound(R"(\{(\d+),(\d+)\}\$)");
    if (std::regex_search(regex, m, bound)) {
        schema["minLength"] = std::stoul(m[1].str());
        schema["maxLength"] = std::stoul(m[2].str());
    }
    return schema;
}

// The query parameters that operationOf() adds to each route marked "list": true. The upper bound
// of count comes from RestApi1, so the document follows that constant when it changes.
json listParameters()
{
    return json::array({
        {{"name", "page"}, {"in", "query"}, {"schema", {{"type", "integer"}, {"minimum", 1}, {"maximum", 999999999}}}},
        {{"name", "count"}, {"in", "query"},
         {"schema", {{"type", "integer"}, {"minimum", 0}, {"maximum", RestApi1::maxPageSize}}}},
        {{"name", "sort"}, {"in", "query"}, {"description", "Comma-separated columns, each optionally \":asc\" or \":desc\""},
         {"schema", {{"type", "string"}}}},
        {{"name", "show"}, {"in", "query"}, {"description", "Comma-separated show flags of the list"},
         {"schema", {{"type", "string"}}}},
        {{"name", "search"}, {"in", "query"}, {"schema", {{"type", "string"}}}},
    });
}

// The content of a refusal. The reference only resolves while build() defines a schema called
// Problem under components.
json problemRef()
{
    return {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Problem"}}}}}};
}

// One part's member joins a schema of several: an object that both parts
// describe holds the members of both (a zone's "dns" facts beside its apex
// host's records), anything else is the later part's.
void mergeMember(json& into, const json& member)
{
    // Only "properties" are joined. With {a, b} in into and {b, c} in member the result has a, the
    // merge of both b, and c; the other keys of into, such as its "required", stay as they are.
    if (into.is_object() && member.is_object() && into.contains("properties") && member.contains("properties") &&
        into["properties"].is_object() && member["properties"].is_object()) {
        for (const auto& [name, inner] : member["properties"].items()) {
            if (into["properties"].contains(name))
                mergeMember(into["properties"][name], inner);
            else
                into["properties"][name] = inner;
        }
        return;
    }
    into = member;
}

// Declared ahead because withObjects() and schemaOf() call each other.
json schemaOf(const json& spec, ApiSchemas::Use use, const std::string& where, std::vector<std::string>& problems);

// An inline schema whose parts are objects of their own ({"$object":
// "WebServer"} where a member holds one), each described from its field
// rules as a whole one is; {"$object": ..., "properties": {...}} adds the
// members the answer gives beside them.
json withObjects(const json& spec, ApiSchemas::Use use, const std::string& where, std::vector<std::string>& problems,
    int depth = 0)
{
    // The depth counts nested values, arrays and objects alike, from 0 at the top. At 17 the value
    // is reported and returned as written, so an "$object" deeper than that is not replaced.
    if (depth > 16) {
        problems.push_back(where + ": a schema nested too deep");
        return spec;
    }
    if (spec.is_array()) {
        json out = json::array();
        for (const json& part : spec)
            out.push_back(withObjects(part, use, where, problems, depth + 1));
        return out;
    }
    if (!spec.is_object())
        return spec;
    json out = json::object();
    // Expanded before the loop so that the named object is the base and the keys written beside it
    // are laid over it, whatever their order in the table. The name is a string, and schemaOf()
    // looks a string up without coming back here.
    if (spec.contains("$object")) {
        if (!spec["$object"].is_string()) {
            problems.push_back(where + ": \"$object\" is an object name");
            return spec;
        }
        out = schemaOf(spec["$object"], use, where, problems);
    }
    for (const auto& [key, value] : spec.items()) {
        if (key == "$object")
            continue;
        json part = withObjects(value, use, where, problems, depth + 1);
        // These two keys add to what the named object brought: a property of the same name is
        // replaced, and a required name is added only if it is not there yet. Any other key
        // replaces the base's value as a whole.
        if ((key == "properties" && out.contains("properties") && part.is_object()) ||
            (key == "required" && out.contains("required") && part.is_array())) {
            // part is an object for "properties" and an array for "required". key() throws on an
            // array's iterator, so the test on key has to come before its use.
            for (auto it = part.begin(); it != part.end(); ++it)
                if (key == "properties")
                    out[key][it.key()] = *it;
                else if (std::find(out[key].begin(), out[key].end(), *it) == out[key].end())
                    out[key].push_back(*it);
            continue;
        }
        out[key] = std::move(part);
    }
    return out;
}

// A body or answer schema: an object name (its field rules) or a schema.
json schemaOf(const json& spec, ApiSchemas::Use use, const std::string& where, std::vector<std::string>& problems)
{
    // A list: one body with the members of each (a zone's keys and its
    // apex host's in one request).
    if (spec.is_array()) {
        // The parts are applied in the order written, and later ones build on the result so far,
        // so their order in the table matters.
        json out = {{"type", "object"}, {"properties", json::object()}};
        for (const json& part : spec) {
            // {"omit": [...]}: members of the parts before that this body
            // does not take.
            if (part.is_object() && part.contains("omit") && part["omit"].is_array()) {
                // In ["A", {"omit": ["x"]}, "B"] the x of A is dropped, while an x that B brings
                // stays. The name leaves "required" too, as the body would otherwise demand a
                // member it does not describe.
                for (const json& name : part["omit"]) {
                    out["properties"].erase(name.get<std::string>());
                    if (out.contains("required"))
                        out["required"].erase(std::remove(out["required"].begin(), out["required"].end(), name),
                            out["required"].end());
                }
                continue;
            }
            const json s = schemaOf(part, use, where, problems);
            if (s.contains("properties") && s["properties"].is_object())
                for (const auto& [name, member] : s["properties"].items()) {
                    if (out["properties"].contains(name))
                        mergeMember(out["properties"][name], member);
                    else
                        out["properties"][name] = member;
                }
            // Joins the lists without duplicates. out has no "required" at first; push_back() on
            // the null value that the access creates turns it into an array.
            if (s.contains("required") && s["required"].is_array())
                for (const json& name : s["required"])
                    if (!out.contains("required") ||
                        std::find(out["required"].begin(), out["required"].end(), name) == out["required"].end())
                        out["required"].push_back(name);
        }
        // "omit" may have removed the last name; an empty list says nothing and is left out.
        if (out.contains("required") && out["required"].empty())
            out.erase("required");
        return out;
    }
    if (spec.is_string()) {
        json schema = ApiSchemas::object(spec.get<std::string>(), use);
        // An unknown name gives a plain object schema in its place, so the rest of the document is
        // still built and further problems show up in the same run.
        if (schema.is_null()) {
            problems.push_back(where + ": no field rules for \"" + spec.get<std::string>() + "\"");
            return json{{"type", "object"}};
        }
        return schema;
    }
    if (!spec.is_object()) {
        problems.push_back(where + ": a schema is an object name or an object");
        return json{{"type", "object"}};
    }
    // {"listOf": <object name or schema>}: a whole list in one answer.
    if (spec.contains("listOf") && spec.size() == 1)
        return json{{"type", "array"}, {"items", schemaOf(spec["listOf"], use, where, problems)}};
    // Any other object is an inline schema, which may hold "$object" parts at any level.
    return withObjects(spec, use, where, problems);
}

// The words of a path without its variables: "/webspace/{account}/ftp"
// gives "webspace ftp".
std::string pathWords(const std::string& key)
{
    // The method is cut off at the first space. The leading "/" produces an empty segment, which
    // the loop skips along with the variables.
    std::string out;
    std::stringstream path(key.substr(key.find(' ') + 1));
    for (std::string segment; std::getline(path, segment, '/');)
        if (!segment.empty() && segment.front() != '{')
            out += (out.empty() ? "" : " ") + segment;
    return out;
}

// A summary made from the path ("Post: webspace ftp", "Reads domains")
// tells a reader nothing the path does not.
bool machineSummary(const std::string& summary, const std::string& key)
{
    // Compared in lower case, so that "Reads domains" and "reads domains" count alike. The cast to
    // unsigned char is needed because std::tolower() is undefined for negative values.
    std::string lower = summary;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string words = pathWords(key);
    if (lower == words)
        return true;
    for (const char* lead : {": ", "creates in ", "reads ", "changes ", "deletes "}) {
        // For "GET /domains" the words are "domains", and "Reads domains" ends with "reads
        // domains", so it is rejected. What precedes the tail must be a space, so "Threads
        // domains" passes. The lead ": " is exempt, because it follows a word directly, as in
        // "Post: webspace ftp". The size test comes first and keeps the subtraction from wrapping
        // around.
        const std::string tail = lead + words;
        if (lower.size() >= tail.size() && lower.compare(lower.size() - tail.size(), tail.size(), tail) == 0 &&
            (lower.size() == tail.size() || std::string(lead) == ": " || lower[lower.size() - tail.size() - 1] == ' '))
            return true;
    }
    return false;
}

// Whether a body schema says what it holds: members, items, or a choice
// of schemas that do.
bool hasMembers(const json& schema)
{
    if (!schema.is_object())
        return false;
    if (schema.contains("properties") && schema["properties"].is_object() && !schema["properties"].empty())
        return true;
    // A list is judged by its items alone; a list of bare objects therefore counts as saying
    // nothing.
    if (schema.contains("items"))
        return hasMembers(schema["items"]);
    // One choice that names members is enough.
    for (const char* choice : {"oneOf", "anyOf", "allOf"})
        if (schema.contains(choice) && schema[choice].is_array())
            for (const json& s : schema[choice])
                if (hasMembers(s))
                    return true;
    // A reference, or a type such as "string", needs no members to be complete. A bare {"type":
    // "object"} fails, and that is also what schemaOf() returns for an unknown name.
    return schema.contains("$ref") || (schema.contains("type") && schema["type"] != "object");
}

// Turns one table entry into an operation. Each check that fails adds a text starting with the key
// to problems and carries on with a default, so a table's author sees many mistakes in one run.
json operationOf(const std::string& key, const json& d, const std::vector<std::string>& pathNames,
    const json& pathSchemas, std::vector<std::string>& problems)
{
    json op = json::object();
    const std::string method = key.substr(0, key.find(' '));
    if (!d.contains("summary") || !d["summary"].is_string() || d["summary"].get<std::string>().empty())
        problems.push_back(key + ": no summary");
    else if (machineSummary(d["summary"].get<std::string>(), key))
        problems.push_back(key + ": the summary repeats the path instead of saying what the route does");
    op["summary"] = d.value("summary", std::string());
    // OpenAPI demands a unique id; method and path together name exactly one operation.
    op["operationId"] = key;
    if (d.contains("tag"))
        op["tags"] = json::array({d["tag"]});
    // Begins with the table's own text; the rights, the rights note and the contract features are
    // appended below as separate paragraphs and written to "description" at the end.
    std::string notes = d.value("description", std::string());

    json rights = json::array();
    if (!d.contains("rights") || !d["rights"].is_array())
        problems.push_back(key + ": no \"rights\" list");
    else
        rights = documentedRights(d["rights"], key, problems);
    // Written even when empty, and mayCall() takes an empty list as open to every caller. The
    // check for a "rightsNote" further down keeps such a route from passing unnoticed.
    op["x-rights"] = rights;
    // Rights every caller needs besides one of the list (the reports' own
    // right beside the right on what a report shows).
    json also = json::array();
    if (d.contains("alsoRights")) {
        if (!d["alsoRights"].is_array())
            problems.push_back(key + ": \"alsoRights\" is a list of rights");
        else
            also = documentedRights(d["alsoRights"], key, problems);
        op["x-rights-also"] = also;
    }
    // A route that checks no right of the caller's (a public one, or one
    // that takes its own credentials) says why; a condition beyond the
    // list (the right on the object itself) is said the same way.
    const std::string rightsNote = d.value("rightsNote", std::string());
    // rights holds only the names that were recognised, so a list made up entirely of unknown
    // names is reported here as well.
    if (rights.empty() && rightsNote.empty())
        problems.push_back(key + ": no rights and no \"rightsNote\" saying why none are needed");
    if (!rightsNote.empty())
        op["x-rights-note"] = rightsNote;
    if (!rights.empty()) {
        std::string text = "Needs ";
        // Three rights A, B, C and one further right D read "Needs A (1, 2), B (1, 3) or C (2, 1),
        // and also D (3, 1)." The first list is joined by "or" because one of its rights suffices,
        // the second by "and" because all of them are needed.
        for (size_t i = 0; i < rights.size(); i++)
            text += (i ? (i + 1 == rights.size() ? " or " : ", ") : "") + rights[i]["name"].get<std::string>() + " (" +
                    std::to_string(rights[i]["module"].get<unsigned>()) + ", " +
                    std::to_string(rights[i]["permission"].get<unsigned>()) + ")";
        for (size_t i = 0; i < also.size(); i++)
            text += std::string(i ? " and " : ", and also ") + also[i]["name"].get<std::string>() + " (" +
                    std::to_string(also[i]["module"].get<unsigned>()) + ", " +
                    std::to_string(also[i]["permission"].get<unsigned>()) + ")";
        notes += (notes.empty() ? "" : "\n\n") + text + ".";
    }
    if (!rightsNote.empty())
        notes += (notes.empty() ? "" : "\n\n") + rightsNote;
    if (d.contains("features")) {
        if (!d["features"].is_object())
            problems.push_back(key + ": \"features\" is an object of contract features");
        op["x-contract-features"] = d["features"];
        notes += (notes.empty() ? "" : "\n\n") + std::string("The contract needs the features ") +
                 d["features"].dump() + ".";
    }
    if (!notes.empty())
        op["description"] = notes;

    json parameters = json::array();
    // pathNames and pathSchemas run in parallel: build() fills both in one pass, so index i is the
    // same variable in each. OpenAPI requires "required": true for a path parameter.
    for (size_t i = 0; i < pathNames.size(); i++)
        parameters.push_back(
            {{"name", pathNames[i]}, {"in", "path"}, {"required", true}, {"schema", pathSchemas[i]}});
    const bool list = d.value("list", false);
    if (list)
        for (json& p : listParameters())
            parameters.push_back(p);
    if (d.contains("query")) {
        if (!d["query"].is_object())
            problems.push_back(key + ": \"query\" is an object of parameter schemas");
        else
            for (const auto& [name, given] : d["query"].items()) {
                // "required": true marks the parameter, not its value.
                json schema = given;
                // Compared with true rather than converted, because "required" may also be the
                // list of names of an object schema; that list is not equal to true and stays in
                // the schema.
                const bool required = schema.is_object() && schema.value("required", json()) == true;
                if (required)
                    schema.erase("required");
                json p = {{"name", name}, {"in", "query"}, {"schema", schema}};
                if (required)
                    p["required"] = true;
                parameters.push_back(p);
            }
    }
    if (!parameters.empty())
        op["parameters"] = parameters;

    // false: the route reads no JSON body (its input is the query, or the
    // body goes to the agent as it is).
    if (d.contains("body") && d["body"].is_boolean()) {
        // Only false has a meaning as a boolean; true is reported, and neither produces a
        // requestBody.
        if (d["body"].get<bool>())
            problems.push_back(key + ": \"body\" is false, an object name or a schema");
    } else if (d.contains("body")) {
        // A PATCH body is described by the rules for changing an object, the body of any other
        // method by those for creating one.
        const auto use = method == "PATCH" ? ApiSchemas::Use::Change : ApiSchemas::Use::Create;
        const json schema = schemaOf(d["body"], use, key, problems);
        if (!hasMembers(schema) && d.value("bodyNote", std::string()).empty())
            problems.push_back(key + ": the body names no members and no \"bodyNote\" says why");
        json body = {{"required", true}, {"content", {{"application/json", {{"schema", schema}}}}}};
        if (d.contains("bodyNote"))
            body["description"] = d["bodyNote"];
        op["requestBody"] = body;
    } else if (method == "POST" || method == "PATCH") {
        // Only POST and PATCH have to declare a body or say false; other methods may leave the key
        // out.
        problems.push_back(key + ": no \"body\"");
    }

    json responses = json::object();
    if (!d.contains("answers") || !d["answers"].is_object() || d["answers"].empty()) {
        problems.push_back(key + ": no \"answers\"");
    } else {
        for (const auto& [status, text] : d["answers"].items()) {
            json r = {{"description", text.is_string() ? text.get<std::string>() : text.dump()}};
            // A malformed status is reported but still entered in responses below, with its
            // description alone.
            if (status.size() != 3 || status.find_first_not_of("0123456789") != std::string::npos)
                problems.push_back(key + ": answer status " + status);
            // "answerBody": false: a success that answers no body at all.
            else if (status == "204" || (status[0] == '2' && d.value("answerBody", true) == false))
                ;
            else if (status[0] == '2') {
                // "location": false: a new object named by what the body gave.
                if (status == "201" && d.value("location", true) != false)
                    r["headers"] = {{"Location", {{"description", "The new object's address"},
                                                     {"schema", {{"type", "string"}}}}}};
                // Stays null when the table gives no "data", which the branches below tell apart
                // from a schema.
                json data = d.contains("data") ? schemaOf(d["data"], ApiSchemas::Use::Answer, key, problems) : json{};
                json body = {{"type", "object"}, {"required", json::array({"success"})},
                    {"properties", {{"success", {{"const", true}}}}}};
                // For a list, "data" describes one entry: it becomes the items of an array beside
                // "count", and entries without a description are plain objects. For a single
                // answer it is the schema of the "data" member itself, which is left out when not
                // given.
                if (list) {
                    body["properties"]["count"] = {{"type", "integer"}, {"minimum", 0}};
                    body["properties"]["data"] = {
                        {"type", "array"}, {"items", data.is_null() ? json{{"type", "object"}} : data}};
                } else if (!data.is_null()) {
                    body["properties"]["data"] = data;
                }
                // "answerSchema": an answer that is not the usual envelope.
                if (d.contains("answerSchema"))
                    body = withObjects(d["answerSchema"], ApiSchemas::Use::Answer, key, problems);
                r["content"] = {{"application/json", {{"schema", body}}}};
                // "answerType": a success that is a file or a text of that
                // media type, not JSON; "answerSchema" may say what the text
                // holds.
                if (d.contains("answerType")) {
                    if (!d["answerType"].is_string() || d["answerType"].get<std::string>().find('/') == std::string::npos)
                        problems.push_back(key + ": \"answerType\" is a media type");
                    else {
                        const std::string type = d["answerType"];
                        // The test is for a prefix: "text/csv" is described as a plain string,
                        // "application/zip" as a binary one.
                        const json plain = type.rfind("text/", 0) == 0 ? json{{"type", "string"}}
                                                                        : json{{"type", "string"}, {"format", "binary"}};
                        // Replaces the JSON content set above, so the answer is listed under its
                        // own media type only.
                        r["content"] = {{type, {{"schema", d.value("answerSchema", plain)}}}};
                    }
                }
            } else if (status == "409" && d.value("confirmation", false)) {
                // A removal that asks first answers 409 with the question in its own form; a 409
                // on a route without "confirmation" is an ordinary refusal.
                r["content"] = {{"application/json", {{"schema", {{"$ref", "#/components/schemas/Confirmation"}}}}}};
            } else {
                r["content"] = problemRef();
            }
            responses[status] = r;
        }
        if (d.value("confirmation", false) && !responses.contains("409"))
            problems.push_back(key + ": \"confirmation\" without a 409 answer");
        // Every route checks the caller first.
        if (!responses.contains("401"))
            responses["401"] = {{"description", "No valid API key or token, or the right is missing"},
                {"content", problemRef()}};
        // This and the other common refusals fill gaps only, so an answer written in the table
        // keeps its own text. 404 is added only where the path has a variable, as only then does
        // the request name an object.
        if (!pathNames.empty() && !responses.contains("404"))
            responses["404"] = {{"description", "No such object, or not one the caller may see"},
                {"content", problemRef()}};
        // A deadlock that stays, a lock that times out, a server whose
        // agent is away: any route may have to be tried again later.
        if (!responses.contains("503"))
            responses["503"] = {{"description", "Busy or the server's agent is away; try again later"},
                {"content", problemRef()}};
        // Added only for a route that reads a JSON body; with "body": false there are no fields
        // for "detail" to report on.
        if (d.contains("body") && !d["body"].is_boolean() && !responses.contains("400"))
            responses["400"] = {{"description", "Invalid input; \"detail\" holds the text per field"},
                {"content", problemRef()}};
    }
    op["responses"] = responses;
    return op;
}

} // namespace

// Reads the "*.api.json" files of dir into one object from "METHOD /path" to description. It
// throws at the first file that is unreadable or has no "routes" object, and at a key that is
// already taken, because no sound document can be built from such tables.
json loadDescriptions(const std::string& dir)
{
    json out = json::object();
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The ending has 9 characters, and the name must be longer, so a file called just
        // ".api.json" is passed over: it would give an empty tag.
        if (name.size() > 9 && name.compare(name.size() - 9, 9, ".api.json") == 0)
            files.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting makes the file that is blamed for a duplicate the
    // same on each run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        // A file that could not be opened leaves the stream in a failed state, so testing after
        // the read covers that case too.
        if (!in)
            throw std::runtime_error("cannot read " + file.string());
        json table = JsonInput::parse(text.str());
        const std::string fileName = file.filename().string();
        // "mail.api.json" has 13 characters and gives the tag "mail". operationOf() puts it into
        // "tags", which groups the operations by table.
        const std::string tag = fileName.substr(0, fileName.size() - 9);
        if (!table.is_object() || !table.contains("routes") || !table["routes"].is_object())
            throw std::runtime_error(file.string() + ": no \"routes\" object");
        for (auto& [key, d] : table["routes"].items()) {
            // out collects all files, so this finds a route described in two different tables; the
            // later one must not silently replace the earlier.
            if (out.contains(key))
                throw std::runtime_error(file.string() + ": " + key + " is described twice");
            json entry = d;
            if (entry.is_object())
                entry["tag"] = tag;
            out[key] = std::move(entry);
        }
    }
    return out;
}

// True when the caller holds every right of "x-rights-also" and at least one of "x-rights". holds
// answers for a single right; mayAct says that the caller may act for customers, which widens the
// rights that count.
bool mayCall(const json& operation, const std::function<bool(Permissions::Pair)>& holds, bool mayAct)
{
    // Something that is not an object is no operation and has no rights to check, so it is not
    // refused.
    if (!operation.is_object())
        return true;
    auto allows = [&](const json& r) {
        // A malformed entry counts as a right the caller lacks: it refuses the operation in the
        // "also" list and is passed over in the main one. The range is tested before the casts, so
        // only numbers from 0 to 255 reach them.
        if (!r.is_object() || !r.contains("module") || !r.contains("permission") ||
            !r["module"].is_number_unsigned() || !r["permission"].is_number_unsigned() ||
            r["module"].get<uint64_t>() > 255 || r["permission"].get<uint64_t>() > 255)
            return false;
        const Permissions::Pair right = Permissions::Pair::fromRow(
            static_cast<Permissions::ModulePermission>(r["module"].get<uint64_t>()),
            static_cast<Permissions::Permission>(r["permission"].get<uint64_t>()));
        // Someone who acts for customers also sees the operations whose right is given per
        // contract, even without holding that right himself.
        return holds(right) || (mayAct && Rights::perContract(right));
    };
    if (operation.contains("x-rights-also") && operation["x-rights-also"].is_array())
        for (const json& r : operation["x-rights-also"])
            if (!allows(r))
                return false;
    // A route without a list checks no right from it. The rights needed besides have been tested
    // by now, so they still apply.
    if (!operation.contains("x-rights") || !operation["x-rights"].is_array() || operation["x-rights"].empty())
        return true;
    for (const json& r : operation["x-rights"])
        if (allows(r))
            return true;
    return false;
}

// Turns a router pattern into the path shown in the document: with the prefix "/api/v1",
// "/api/v1/domains/{id:[0-9]+}" becomes "/domains/{id}". A pattern outside the prefix gives an
// empty string, which build() skips, and the prefix itself gives "/".
std::string documentPath(const std::string& pattern, const std::string& apiPrefix)
{
    // The prefix has to end where a segment ends; otherwise "/api/v10/domains" would be taken for
    // a route under "/api/v1".
    if (pattern.compare(0, apiPrefix.size(), apiPrefix) != 0 ||
        (pattern.size() > apiPrefix.size() && pattern[apiPrefix.size()] != '/'))
        return "";
    std::string out;
    size_t pos = apiPrefix.size();
    // pos stands on the "/" before a segment at the start of each round. Segments are cut at every
    // "/", so a variable's own pattern must not contain one.
    while (pos < pattern.size()) {
        size_t next = pattern.find('/', pos + 1);
        std::string segment = pattern.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        // For "{id:[0-9]+}" the colon is at index 3, so 2 characters from index 1 are kept, "id".
        // Without a colon everything between the braces is the name.
        if (segment.size() > 1 && segment.front() == '{' && segment.back() == '}')
            segment = "{" + segment.substr(1, segment.find(':') == std::string::npos ? segment.size() - 2
                                                                                     : segment.find(':') - 1) + "}";
        out += "/" + segment;
        if (next == std::string::npos)
            break;
        pos = next;
    }
    return out.empty() ? "/" : out;
}

// Compares routes and descriptions in both directions: a route without a description and a
// description without a route are both reported. A route with no description is missing from the
// paths, but the document is still returned, so the caller has to look at problems.
json build(const RouteList& routes, const std::string& apiPrefix, const json& descriptions,
    std::vector<std::string>& problems)
{
    json paths = json::object();
    std::set<std::string> routed;
    for (const auto& [method, pattern] : routes) {
        const std::string path = documentPath(pattern, apiPrefix);
        if (path.empty())
            continue;
        const std::string methodName = Http::methodNames.at(method);
        const std::string key = methodName + " " + path;
        // Remembered for the check after the loop, which finds descriptions whose route is gone or
        // misspelt.
        routed.insert(key);
        // The variables in order, each with the router's own pattern.
        std::vector<std::string> names;
        json schemas = json::array();
        for (size_t open = pattern.find("/{"); open != std::string::npos; open = pattern.find("/{", open + 1)) {
            size_t end = pattern.find('/', open + 1);
            // In "/a/{id:x}/b" open is 2 and end is 9, so 4 characters from index 4 give "id:x",
            // without the braces. For a variable at the end of the pattern its length takes the
            // place of end.
            std::string segment = pattern.substr(open + 2, (end == std::string::npos ? pattern.size() : end) - open - 3);
            size_t colon = segment.find(':');
            // Without a colon the count is npos and the whole segment is the name; the schema is
            // then any string.
            names.push_back(segment.substr(0, colon));
            schemas.push_back(colon == std::string::npos ? json{{"type", "string"}}
                                                         : pathVariableSchema(segment.substr(colon + 1)));
        }
        if (!descriptions.contains(key)) {
            problems.push_back(key + ": routed but not described");
            continue;
        }
        // Methods on the same path share one path item, each under its lower-case name.
        paths[path][methodWords().at(methodName)] = operationOf(key, descriptions[key], names, schemas, problems);
    }
    for (const auto& [key, d] : descriptions.items())
        if (!routed.count(key))
            problems.push_back(key + ": described but not routed");

    // The names Problem and Confirmation are referred to by problemRef() and by the 409 answer in
    // operationOf(), so renaming one here breaks those references. The top-level "security"
    // applies to each operation, as operationOf() sets none of its own.
    json document = {
        {"openapi", "3.1.0"},
        {"info", {{"title", "Quintovale REST API"}, {"version", "1"},
                     {"description", "Every route of this panel's REST API. Requests and answers are JSON; a list "
                                     "answers {\"success\", \"count\", \"data\"}, a refusal a problem document."}}},
        // Relative to where the panel serves this document ("<prefix>/app/apidoc").
        {"servers", json::array({{{"url", "../api/v1"}}})},
        {"security", json::array({{{"apiKey", json::array()}}})},
        {"paths", paths},
        {"components",
            {{"securitySchemes",
                 {{"apiKey", {{"type", "http"}, {"scheme", "bearer"},
                                 {"description", "An API key or an OAuth access token"}}}}},
                {"schemas",
                    {{"Problem",
                        {{"type", "object"}, {"required", json::array({"success", "status", "title"})},
                            {"properties", {{"success", {{"const", false}}}, {"status", {{"type", "integer"}}},
                                               {"title", {{"type", "string"}}}, {"detail", json::object()}}}}},
                        // A removal that takes more with it asks first; the
                        // same request with "confirm=true" does it.
                        {"Confirmation",
                            {{"type", "object"}, {"required", json::array({"success", "title", "detail", "resolve"})},
                                {"properties", {{"success", {{"const", false}}}, {"title", {{"type", "string"}}},
                                                   {"detail", {{"type", "string"}}}, {"resolve", {{"const", "confirm"}}},
                                                   {"data", {{"description", "What the removal would take with it"}}}}}}}}}}},
    };
    return document;
}

} // namespace App::ApiDocument
