// The REST API document against the routes the panel installs: every
// routed method and path is documented, nothing else is, and the archive
// the panel serves carries that document.

#include "server/Rest/RestApi1.h"
#include "server/WebApp/ApiDocument.h"
#include "server/WebApp/ApiSchemas.h"

#include "ApiDocumentOperations.h"
#include "TestSupport.h"

#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

using nlohmann::json;

namespace {

class ApiDocumentRoutes : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string file = dir.file("panel.conf");
        std::ofstream(file) << "http_url_prefix = /quintovale\n";
        ASSERT_TRUE(Configuration::load(file, {{"http_url_prefix", "/panel", 1, false}}, false));
        RestApi1::addRoutes(router, qvcpRouter, nullptr, nullptr);
    }

    std::set<std::string> routed() const { return apidoctest::routedOperations(router); }
    static std::set<std::string> documented(const json& document)
    {
        return apidoctest::documentedOperations(document);
    }

    testsupport::TempDir dir;
    HttpRouter router{nullptr};
    QvcpRouter qvcpRouter{nullptr, nullptr};
};

TEST_F(ApiDocumentRoutes, TablesDescribeEveryRouteAndNoOther)
{
    std::vector<std::string> problems;
    const json document = App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(),
        App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR), problems);
    for (const std::string& p : problems)
        ADD_FAILURE() << p;
    EXPECT_EQ(documented(document), routed());
    EXPECT_GT(routed().size(), 0u);
}

TEST_F(ApiDocumentRoutes, ServedArchiveCarriesTheDocumentOfTheseRoutes)
{
    Cdb archive(std::string(PANEL_TEST_RESOURCES) + "/qv.res");
    auto [length, data] = archive.find("res/_ApiDocumentation.json");
    ASSERT_NE(data, nullptr);
    const json document = json::parse(std::string(data, length));
    EXPECT_EQ(document.at("openapi"), "3.1.0");
    EXPECT_EQ(documented(document), routed());
}

// A route the tables do not know, and a table entry no route takes, are
// both named; so is an entry that says nothing of rights or answers.
TEST_F(ApiDocumentRoutes, MismatchesAreNamed)
{
    json descriptions = App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR);
    const std::string some = *routed().begin();
    descriptions.erase(some);
    descriptions["GET /no-such-resource"] = {{"summary", "x"}, {"rights", json::array()}, {"answers", {{"200", "x"}}}};
    const std::string other = *std::next(routed().begin());
    descriptions[other].erase("answers");
    std::vector<std::string> problems;
    App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(), descriptions, problems);
    const std::set<std::string> got(problems.begin(), problems.end());
    EXPECT_TRUE(got.count(some + ": routed but not described")) << testing::PrintToString(problems);
    EXPECT_TRUE(got.count("GET /no-such-resource: described but not routed")) << testing::PrintToString(problems);
    EXPECT_TRUE(got.count(other + ": no \"answers\"")) << testing::PrintToString(problems);
    EXPECT_EQ(problems.size(), 3u) << testing::PrintToString(problems);
}

// An entry that says too little for a reader to call the route: no right
// and no word why, a body without members, a summary that only repeats
// the path. Each is named against the entry; the same entry saying why is
// accepted.
TEST_F(ApiDocumentRoutes, EntriesThatSayTooLittleAreNamed)
{
    const json good = App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR);
    const struct {
        const char* key;
        const char* member;
        json value;
        const char* problem; // null: accepted
    } cases[] = {
        {"GET /countries", "rightsNote", nullptr, "no rights and no \"rightsNote\" saying why none are needed"},
        {"GET /countries", "rightsNote", "Any logged-in caller", nullptr},
        {"POST /mailboxes", "body", {{"type", "object"}},
         "the body names no members and no \"bodyNote\" says why"},
        {"POST /mailboxes", "body", {{"type", "object"}, {"properties", json::object()}},
         "the body names no members and no \"bodyNote\" says why"},
        {"POST /mailboxes", "body", json::array({"Mailbox", {{"omit", json::array({"name", "domain", "mailbox"})}}}),
         nullptr},
        {"PATCH /webspace/{account}/ftp/{login}", "summary", "Patch: webspace ftp",
         "the summary repeats the path instead of saying what the route does"},
        {"POST /customers/{cid}/domains", "summary", "Creates in customers domains",
         "the summary repeats the path instead of saying what the route does"},
        {"GET /domains/{domain}", "summary", "Reads domains",
         "the summary repeats the path instead of saying what the route does"},
        {"GET /domains/{domain}", "summary", "Read a zone and its apex host", nullptr},
        {"GET /databases/{id}/dump", "answerType", "gzip", "\"answerType\" is a media type"},
        {"GET /databases/{id}/dump", "answerType", 7, "\"answerType\" is a media type"},
        {"GET /databases/{id}/dump", "answerType", "application/gzip", nullptr},
    };
    for (const auto& c : cases) {
        json descriptions = good;
        json& entry = descriptions.at(c.key);
        if (c.value.is_null())
            entry.erase(c.member);
        else
            entry[c.member] = c.value;
        if (std::string(c.key) == "GET /countries")
            entry["rights"] = json::array();
        std::vector<std::string> problems;
        App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(), descriptions, problems);
        const std::vector<std::string> expected =
            c.problem ? std::vector<std::string>{std::string(c.key) + ": " + c.problem} : std::vector<std::string>{};
        EXPECT_EQ(problems, expected) << c.key << " " << c.member << " " << c.value.dump();
    }
}

// A read that answers a file (a download, a picture) is documented as that
// file, not as a JSON answer.
TEST_F(ApiDocumentRoutes, FileAnswersAreTheirMediaType)
{
    std::vector<std::string> problems;
    const json document = App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(),
        App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR), problems);
    const struct {
        const char* path;
        const char* type;
    } files[] = {
        {"/databases/{id}/dump", "application/octet-stream"},
        {"/accounts/{account}/screenshot/{name}", "image/png"},
    };
    for (const auto& f : files) {
        const json& content = document.at("paths").at(f.path).at("get").at("responses").at("200").at("content");
        EXPECT_EQ(content.size(), 1u) << f.path;
        EXPECT_TRUE(content.contains(f.type)) << f.path << " " << content.dump();
        EXPECT_FALSE(content.contains("application/json")) << f.path;
    }
}

// Every route states its rights or why it needs none, and every body its
// members or why it has none: what the tables of the tree say, through
// the document the build writes.
TEST_F(ApiDocumentRoutes, EveryRouteSaysItsRightsAndBodies)
{
    std::vector<std::string> problems;
    const json document = App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(),
        App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR), problems);
    for (const auto& [path, item] : document.at("paths").items())
        for (const auto& [method, op] : item.items()) {
            EXPECT_TRUE(!op.at("x-rights").empty() || op.contains("x-rights-note")) << method << " " << path;
            if (method == "post" || method == "patch") {
                if (!op.contains("requestBody"))
                    continue; // the route reads no JSON body
                const json& body = op["requestBody"];
                const json& schema = body.at("content").at("application/json").at("schema");
                EXPECT_TRUE(!schema.value("properties", json::object()).empty() || body.contains("description"))
                    << method << " " << path;
            }
        }
}

// An answer made of several objects holds the members of each, inside an
// object both describe too (a zone's DNS facts beside its apex host's
// records); an answer that is a line of text is described as text.
TEST_F(ApiDocumentRoutes, AnswersSayWhatTheyHold)
{
    std::vector<std::string> problems;
    const json document = App::ApiDocument::build(router.routeList(), RestApi1::apiPrefix(),
        App::ApiDocument::loadDescriptions(QV_REST_SOURCE_DIR), problems);
    const json& zone = document.at("paths").at("/domains/{domain}").at("get").at("responses").at("200");
    const json& data = zone.at("content").at("application/json").at("schema").at("properties").at("data");
    const json& dns = data.at("properties").at("dns").at("properties");
    EXPECT_TRUE(dns.contains("rr")) << "the host's records";
    EXPECT_TRUE(dns.contains("defaultRrTtl")) << "the zone's own";
    EXPECT_EQ(data.at("properties").at("account").at("type"), "object") << "the contract's summary, not its name";
    const json& update = document.at("paths").at("/dyndns/update").at("get").at("responses").at("200");
    ASSERT_TRUE(update.at("content").contains("text/plain")) << update.dump();
    EXPECT_FALSE(update.at("content").contains("application/json"));
    EXPECT_EQ(update.at("content").at("text/plain").at("schema").at("type"), "string");
}

TEST(ApiDocumentPath, VariablesLoseTheirPatternsAndForeignRoutesAreLeftOut)
{
    const struct {
        const char* pattern;
        const char* expected;
    } cases[] = {
        {"/p/api/v1/webspace/{account:(?is)^[a-z]{1,32}$}/ftp", "/webspace/{account}/ftp"},
        {"/p/api/v1/countries", "/countries"},
        {"/p/api/v1", "/"},
        {"/p/api/v10/x", ""},
        {"/p/hosting/dnsupdate", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(App::ApiDocument::documentPath(c.pattern, "/p/api/v1"), c.expected) << c.pattern;
}

// The body schemas come from the objects' own field rules: what fromJson
// requires is required on create and nothing is on a change; a hidden
// field (a password) is never part of an answer.
TEST(ApiDocumentSchemas, FieldRulesGiveRequiredAndHiddenFields)
{
    using App::ApiSchemas::Use;
    const json create = App::ApiSchemas::object("FtpAccount", Use::Create);
    ASSERT_TRUE(create.is_object());
    EXPECT_EQ(create.at("required"), json({"login", "password", "baseDir"}));
    EXPECT_TRUE(create.at("properties").at("password").value("writeOnly", false));
    const json change = App::ApiSchemas::object("FtpAccount", Use::Change);
    EXPECT_FALSE(change.contains("required"));
    EXPECT_FALSE(change.at("properties").contains("login")) << "the login is set when the account is made";
    const json answer = App::ApiSchemas::object("FtpAccount", Use::Answer);
    EXPECT_FALSE(answer.at("properties").contains("password"));
    EXPECT_TRUE(App::ApiSchemas::object("NoSuchObject", Use::Create).is_null());
}

// A member read through another object's rules carries that object's
// schema: a host's DNS records are records, not bare objects; a length
// bound the pattern states is the schema's own.
TEST(ApiDocumentSchemas, NestedObjectsAndLengthBounds)
{
    using App::ApiSchemas::Use;
    const json host = App::ApiSchemas::object("Subdomain", Use::Create);
    const json& rr = host.at("properties").at("dns").at("properties").at("rr");
    EXPECT_EQ(rr.at("type"), "array");
    EXPECT_EQ(rr.at("items").at("properties"), App::ApiSchemas::object("DnsRr", Use::Create).at("properties"));
    const json key = App::ApiSchemas::object("SshKeyRequest", Use::Create);
    EXPECT_EQ(key.at("required"), json({"key"}));
    EXPECT_TRUE(key.at("properties").at("options").at("properties").contains("from"));
    const json restore = App::ApiSchemas::object("BackupRestore", Use::Create);
    const json& destination = restore.at("properties").at("destination").at("oneOf").at(0);
    EXPECT_EQ(destination.at("minLength"), 1);
    EXPECT_EQ(destination.at("maxLength"), 255);
}

} // namespace
