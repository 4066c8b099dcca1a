// register and the account commands, run as the panel runs them, against our
// own test server: what they return, what they send, and every way the
// authority or the input can let them down.

#include "CertwrightTest.h"

#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>

using cwtest::CannedTls;
using cwtest::json;
using cwtest::runCommand;

namespace {

// The class adds nothing to cwtest::PeerTest; it gives these tests a suite name of their own while
// set-up and tear-down stay with the base class.
class CertwrightCommands : public cwtest::PeerTest {};

// The request comes in by value, so a caller's json or a const table row stays as it was.
// operator[] creates "configuration" when it is absent and keeps members already in it, but
// replaces a "directory" set before. A "configuration" that is text would throw here, in the test
// itself, so cases with such input have to write their request out by hand.
json withConfig(const cwtest::Scenario& s, json request = json::object())
{
    request["configuration"]["directory"] = s.directory;
    return request;
}

// Three states of one flag give three forms: without contactRequired the contact field is offered
// but optional, false removes the field, true offers it and marks it required.
TEST_F(CertwrightCommands, RegisterDescribesTheAccountForm)
{
    auto s = cwtest::scenario();
    struct Case {
        const char* what;
        json contactRequired; // null: absent
        bool contactField;
        bool required;
    };
    const Case cases[] = {{"absent", json(), true, false}, {"false", false, false, false}, {"true", true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json request = withConfig(s);
        // A null in the table means the member is not sent. Assigning it regardless would send an
        // explicit null, which is a different input from a missing key.
        if (!c.contactRequired.is_null())
            request["configuration"]["contactRequired"] = c.contactRequired;
        auto r = runCommand("register", request);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.doc["success"], true) << r.out;
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["name"], "certwright.vevi");
        EXPECT_EQ(r.doc["description"], "VEVI protocol client for ordering TLS certificates");
        // Through this const reference operator[] cannot insert a missing key as it does on the
        // mutable document, so a key has to exist before it is read. That is why "contact" is read
        // further down under the contactField condition.
        const json& form = r.doc["inputs"]["newAccount"];
        EXPECT_EQ(form["tos"], s.base + "/terms");
        EXPECT_EQ(form["params"]["termsOfServiceAgreed"],
                  json::parse(R"({"name": "Terms of service", "description": "You need to accept the terms of service.",
                                  "type": "boolean", "default": true, "required": true})"));
        EXPECT_EQ(form["params"].contains("contact"), c.contactField);
        if (c.contactField) {
            EXPECT_EQ(form["params"]["contact"]["type"], "emailList");
            EXPECT_EQ(form["params"]["contact"]["default"], json::array());
            // An optional field is recognised by the absence of "required", not by a false value,
            // so the check is on the key.
            EXPECT_EQ(form["params"]["contact"].contains("required"), c.required);
        }
        EXPECT_FALSE(form["params"].contains("eab-hmac"));
    }

    // A mistyped flag is the JSON library's error.
    json bad = withConfig(s);
    bad["configuration"]["contactRequired"] = "yes";
    auto r = runCommand("register", bad);
    EXPECT_EQ(r.doc["detail"], "[json.exception.type_error.302] type must be boolean, but is string");
}

TEST_F(CertwrightCommands, RegisterWithBindingRequiredAndWithoutTerms)
{
    // The scenario is told to demand a binding and its directory is told to announce it; register
    // sees just the announcement. The meta object given here names no terms of service, and the
    // form then carries an empty "tos" instead of dropping the key.
    auto s = cwtest::scenario({{"externalAccountRequired", true}, {"directory", {{"meta", {{"externalAccountRequired", true}}}}}});
    auto r = runCommand("register", withConfig(s));
    ASSERT_EQ(r.doc["success"], true) << r.out;
    const json& params = r.doc["inputs"]["newAccount"]["params"];
    EXPECT_EQ(params["eab-hmac"]["required"], true);
    EXPECT_EQ(params["eab-kid"]["required"], true);
    // The two patterns differ on purpose of their fields: the MAC key takes letters, digits, '-'
    // and '_', so a value padded with '=' does not match, while the key id also takes URL
    // punctuation including '='. The doubled backslashes are C++ escapes for single ones in the
    // JSON value.
    EXPECT_EQ(params["eab-hmac"]["pattern"], "^[a-zA-Z0-9\\-_]+$");
    EXPECT_EQ(params["eab-kid"]["pattern"], "^[a-zA-Z0-9\\-_:\\/?#\\[\\]@!$%&'\\(\\)*+,;=._~]+$");
    EXPECT_EQ(r.doc["inputs"]["newAccount"]["tos"], "");
}

// Three runs share one scenario, so its GET count adds up across them: one after the first run,
// still one after the second, which was given the cache, and two after the third, whose cache is
// unreadable.
TEST_F(CertwrightCommands, CacheHandedBackSavesTheDirectoryRequest)
{
    auto s = cwtest::scenario();
    auto first = runCommand("register", withConfig(s));
    ASSERT_TRUE(first.doc.contains("cache")) << first.out;
    EXPECT_TRUE(first.doc["cache"]["directory"].contains(s.directory));

    json request = withConfig(s);
    request["cache"] = first.doc["cache"];
    request["contact"] = json::array({"a@example.org"});
    // The cache came from register and is used by createAccount, so it is not tied to one command.
    // The run gets -d because the proof looked for below is a debug line.
    auto second = runCommand("createAccount", request, {"-d"});
    EXPECT_EQ(second.doc["success"], true) << second.out;
    // A run that was served from the cache hands none back, so the caller has to keep the one it
    // already holds.
    EXPECT_FALSE(second.doc.contains("cache"));
    EXPECT_EQ(s.requests("GET").size(), 1u);
    bool usedCache = false;
    for (const auto& line : second.doc["log"])
        if (line.get<std::string>().find("[DEBUG] Using cached directory") != std::string::npos)
            usedCache = true;
    EXPECT_TRUE(usedCache);

    // A cache the program cannot read costs one directory request, not the
    // operation.
    json broken = withConfig(s);
    // The entry sits under the right directory URL, so it is found; what cannot be read is its
    // expiry, which is text. An unknown URL would test a plain cache miss instead.
    broken["cache"] = json{{"directory", {{s.directory, {{"tsExpire", "soon"}}}}}};
    auto third = runCommand("register", broken);
    EXPECT_EQ(third.doc["success"], true) << third.out;
    EXPECT_EQ(s.requests("GET").size(), 2u);
}

// Each step takes the account returned by an earlier one, so the returned object has to carry all
// that the later commands need. The order matters: the last edit fails because the deactivation
// came before it.
TEST_F(CertwrightCommands, AccountLifecycle)
{
    auto s = cwtest::scenario();
    // One contact comes without a scheme and one with it. The first gets "mailto:" put in front
    // and the second must not get it twice, as the expected list below shows.
    json create = withConfig(s, json{{"contact", {"ops@example.org", "mailto:admin@example.org"}},
                                     {"termsOfServiceAgreed", true}});
    create["configuration"]["products"] = json{{"dv", {{"name", "Domain validated"}}}};
    auto created = runCommand("createAccount", create);
    ASSERT_EQ(created.status, 0);
    ASSERT_EQ(created.doc["success"], true) << created.out;
    EXPECT_EQ(created.doc["products"], create["configuration"]["products"]);
    EXPECT_EQ(created.doc["createdAt"], "2026-03-01T09:30:00+0000");
    EXPECT_EQ(created.doc["id"], "4201");
    // This is a copy, so it still describes the account as created after the edit and the
    // deactivation have returned newer versions of it.
    json account = created.doc["account"];
    EXPECT_EQ(account["contact"], json({"mailto:ops@example.org", "mailto:admin@example.org"}));
    EXPECT_EQ(account["termsOfServiceAgreed"], true);
    EXPECT_EQ(account["url"], s.base + "/acct/1");
    EXPECT_EQ(account["agreement"], s.base + "/terms");
    EXPECT_EQ(account["initialIp"], "127.0.0.1");
    EXPECT_NE(account["privateKey"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
    // What the authority got: the contacts and the agreement, the key embedded.
    auto p = s.requests("POST");
    // Fatal, because p[0] is read next. A count of one also shows that creating the account took a
    // single signed request.
    ASSERT_EQ(p.size(), 1u);
    // The extra parentheses are for the preprocessor: commas inside braces would otherwise split
    // the json value into several macro arguments.
    EXPECT_EQ(p[0]["payload"], (json{{"contact", account["contact"]}, {"termsOfServiceAgreed", true}}));

    auto loaded = runCommand("loadAccount", withConfig(s, json{{"account", account}}));
    EXPECT_EQ(loaded.doc["success"], true) << loaded.out;
    EXPECT_EQ(loaded.doc["account"]["url"], account["url"]);
    EXPECT_FALSE(loaded.doc.contains("final"));

    // editAccount takes contacts as they are and ignores the agreement.
    auto edited = runCommand("editAccount", withConfig(s, json{{"account", account},
                                                               {"contact", {"new@example.org"}},
                                                               {"termsOfServiceAgreed", false}}));
    EXPECT_EQ(edited.doc["success"], true) << edited.out;
    EXPECT_EQ(edited.doc["account"]["contact"], json({"new@example.org"}));
    EXPECT_EQ(edited.doc["account"]["termsOfServiceAgreed"], true);
    EXPECT_EQ(s.requests("POST").back()["payload"], (json{{"contact", {"new@example.org"}}, {"termsOfServiceAgreed", true}}));

    // The edited account goes in here, not the created one, which shows that what editAccount
    // returns is complete enough to be used again.
    auto gone = runCommand("deactivateAccount", withConfig(s, json{{"account", edited.doc["account"]}}));
    EXPECT_EQ(gone.doc["success"], true) << gone.out;
    EXPECT_EQ(s.requests("POST").back()["payload"], (json{{"status", "deactivated"}}));

    // The authority refuses a deactivated account: a failure with its problem.
    auto after = runCommand("editAccount", withConfig(s, json{{"account", gone.doc["account"]}, {"contact", {"x@example.org"}}}));
    EXPECT_EQ(after.doc["success"], false);
    EXPECT_EQ(after.doc["final"], true);
    EXPECT_EQ(after.doc["veviError"]["type"], "urn:ietf:params:acme:error:unauthorized");
    EXPECT_EQ(after.doc["detail"], "Error on VEVI request '" + account["url"].get<std::string>() + "': account is deactivated");
}

TEST_F(CertwrightCommands, CreateAccountEdges)
{
    // No contact, or contact of the wrong type: an account without contacts.
    auto bare = cwtest::scenario({{"bareAccount", true}});
    // A string in place of the list is dropped quietly and the account is created without
    // contacts. That is different from a list with a bad entry, which fails in the table further
    // down.
    for (const json& contact : {json(), json("ops@example.org")}) {
        json request = withConfig(bare);
        if (!contact.is_null())
            request["contact"] = contact;
        auto r = runCommand("createAccount", request);
        ASSERT_EQ(r.doc["success"], true) << r.out;
        // Values the authority did not give are left out of the result as keys; a reader must test
        // for presence, not for null or empty text.
        EXPECT_FALSE(r.doc["account"].contains("contact"));
        EXPECT_FALSE(r.doc.contains("createdAt")) << "the authority gave no creation time";
        EXPECT_FALSE(r.doc.contains("id"));
        EXPECT_FALSE(r.doc.contains("products"));
    }
    // Products are handed back exactly as configured, with no check of their shape: a list and a
    // plain text both pass through.
    for (const json& products : {json::array({"a"}), json("text")}) {
        json request = withConfig(bare);
        request["configuration"]["products"] = products;
        EXPECT_EQ(runCommand("createAccount", request).doc["products"], products);
    }

    struct Case {
        const char* what;
        json extra;
        const char* detail;
    };
    // The two error numbers reflect two ways of reading JSON. 302 comes from converting a value to
    // another type, as for contact entries and the agreement; 303 comes from asking for a
    // reference to the stored string, as for the two binding fields. Changing how a field is read
    // therefore changes the text expected here.
    const Case cases[] = {
        {"contact entry no string", json{{"contact", {1}}}, "[json.exception.type_error.302] type must be string, but is number"},
        {"agreement no boolean", json{{"termsOfServiceAgreed", "yes"}},
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"mac key no string", json{{"eab-hmac", 5}},
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number"},
        {"key id no string", json{{"eab-kid", json::array()}},
         "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runCommand("createAccount", withConfig(bare, c.extra));
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], c.detail);
    }
}

TEST_F(CertwrightCommands, InputErrorsOfTheOtherCommands)
{
    auto s = cwtest::scenario();
    // A real account is needed so that the editAccount rows get past the reading of the account
    // and fail on the contact or the MAC key instead.
    auto created = runCommand("createAccount", withConfig(s));
    const json account = created.doc["account"];
    struct Case {
        const char* command;
        json request;
        std::string detail;
    };
    // The commands differ from createAccount on the same input: a contact given as text is an
    // error in editAccount, not ignored, and a numeric MAC key gives error 302 instead of 303. An
    // account without a private key gives the program's own message. The last two rows skip
    // withConfig, which would throw on the text configuration and overwrite the numeric directory.
    const Case cases[] = {
        {"loadAccount", withConfig(s), "[json.exception.out_of_range.403] key 'account' not found"},
        {"deactivateAccount", withConfig(s, json{{"account", json::array()}}), "input 'privateKey' required for Account"},
        {"editAccount", withConfig(s, json{{"account", account}, {"contact", "a@b"}}),
         "[json.exception.type_error.302] type must be array, but is string"},
        {"editAccount", withConfig(s, json{{"account", account}, {"eab-hmac", 1}}),
         "[json.exception.type_error.302] type must be string, but is number"},
        {"editAccount", json{{"configuration", "text"}}, "[json.exception.type_error.305] cannot use operator[] with a string argument with string"},
        {"loadAccount", json{{"configuration", {{"directory", 5}}}}, "[json.exception.type_error.302] type must be string, but is number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto r = runCommand(c.command, c.request);
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], c.detail);
    }

    // A missing directory logs the command's tag and the configuration.
    const std::pair<const char*, const char*> tags[] = {
        {"createAccount", "ca"}, {"loadAccount", "la"}, {"editAccount", "ea"}, {"deactivateAccount", "da"}};
    for (const auto& [command, tag] : tags) {
        auto r = runCommand(command, json{{"configuration", {{"products", 1}}}});
        EXPECT_EQ(r.doc["detail"], "[json.exception.out_of_range.403] key 'directory' not found");
        // Fatal, because the first line is read next. The comparison after it searches inside the
        // line, so what the logger puts before the level does not matter.
        ASSERT_EQ(r.doc["log"].size(), 1u) << r.out;
        EXPECT_NE(r.doc["log"][0].get<std::string>().find(std::string("[ERR] ") + tag
                                                           + "::r: key 'directory' not found: {\"products\":1}"),
                  std::string::npos)
            << r.doc["log"][0];
    }
}

// The same authority sees three attempts: no binding, the right key id with a wrong MAC key, and
// both right. The first two are told apart by their problem type, externalAccountRequired against
// unauthorized.
TEST_F(CertwrightCommands, ExternalAccountBinding)
{
    const std::string hmac = "dGhpcyBpcyBhIE1BQyBrZXkgb2YgdGhlIHRlc3Q";
    auto s = cwtest::scenario({{"externalAccountRequired", true}, {"eab", {{"kid", "kid-42"}, {"hmac", hmac}}}});

    auto without = runCommand("createAccount", withConfig(s, json{{"contact", {"a@example.org"}}}));
    EXPECT_EQ(without.doc["success"], false);
    EXPECT_EQ(without.doc["final"], true);
    EXPECT_EQ(without.doc["veviError"]["type"], "urn:ietf:params:acme:error:externalAccountRequired");
    EXPECT_EQ(without.doc["detail"], "Error on VEVI request '" + s.base + "/new-account': external account binding required");

    // The key id is the one the scenario knows, so the refusal can rest on the MAC key alone.
    auto wrong = runCommand("createAccount", withConfig(s, json{{"eab-kid", "kid-42"}, {"eab-hmac", "d3JvbmcgbWFjIGtleQ"}}));
    EXPECT_EQ(wrong.doc["success"], false);
    EXPECT_EQ(wrong.doc["veviError"]["type"], "urn:ietf:params:acme:error:unauthorized");

    // With -d the log holds the debug lines too, which makes the search for key material below
    // cover more than a normal run would.
    auto right = runCommand("createAccount", withConfig(s, json{{"eab-kid", "kid-42"}, {"eab-hmac", hmac}}), {"-d"});
    ASSERT_EQ(right.doc["success"], true) << right.out;
    // The binding is stored in the returned account. That makes the loadAccount step below
    // meaningful: the account it loads does hold the two values, and still none of it is sent.
    EXPECT_EQ(right.doc["account"]["eab-kid"], "kid-42");
    EXPECT_EQ(right.doc["account"]["eab-hmac"], hmac);
    // Neither the MAC key nor the private key reached the log.
    const std::string log = right.doc["log"].dump();
    EXPECT_EQ(log.find(hmac), std::string::npos);
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);

    // loadAccount sends no binding.
    auto loaded = runCommand("loadAccount", withConfig(s, json{{"account", right.doc["account"]}}));
    EXPECT_EQ(loaded.doc["success"], true) << loaded.out;
    EXPECT_FALSE(s.requests("POST").back()["payload"].contains("externalAccountBinding"));
}

TEST_F(CertwrightCommands, EveryProblemTypeBecomesAFailedResult)
{
    // badNonce is not in this list because it is answered by trying again instead of failing at
    // once; it has its own scenario after the loop.
    const char* const types[] = {"accountDoesNotExist", "alreadyRevoked", "badCSR", "badPublicKey",
                                 "badRevocationReason", "badSignatureAlgorithm", "caa", "compound", "connection",
                                 "dns", "externalAccountRequired", "incorrectResponse", "invalidContact", "malformed",
                                 "orderNotReady", "rateLimited", "rejectedIdentifier", "serverInternal", "tls",
                                 "unauthorized", "unsupportedContact", "unsupportedIdentifier", "userActionRequired",
                                 "badRevocationReason"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        const std::string full = std::string("urn:ietf:params:acme:error:") + type;
        // The canned answer replaces just the new-account resource. The directory still works as
        // usual, so the failure arrives after a successful fetch and the result can carry a cache.
        auto s = cwtest::scenario({{"answers",
                                    {{"new-account",
                                      {{"status", 400},
                                       {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
                                       {"body", {{"type", full}, {"detail", std::string("because ") + type}, {"status", 400}}}}}}}});
        auto r = runCommand("createAccount", withConfig(s));
        // A refusal by the authority is told in the document; the exit status stays 0. Callers
        // have to read "success" and not the status.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], "Error on VEVI request '" + s.base + "/new-account': because " + type);
        // The comparison is of the whole object, so it also shows that the problem's "status"
        // member is not passed on.
        EXPECT_EQ(r.doc["veviError"], (json{{"type", full}, {"detail", std::string("because ") + type}}));
        // The header's HTTP date is turned into ISO 8601 form in UTC.
        EXPECT_EQ(r.doc["retryAfter"], "2026-10-21T07:28:00Z");
        EXPECT_TRUE(r.doc.contains("cache")) << "the directory was fetched before the failure";
        EXPECT_FALSE(r.doc.contains("account"));
    }
    // Ten bad nonces in a row: the retry loop gives up.
    auto nonces = cwtest::scenario({{"badNonce", 10}});
    auto r = runCommand("createAccount", withConfig(nonces));
    EXPECT_EQ(r.doc["success"], false);
    EXPECT_EQ(r.doc["detail"], "Invalid nonce, tried 10 times, abort '" + nonces.base + "/new-account': nonce rejected on purpose");
    EXPECT_EQ(r.doc["veviError"]["type"], "urn:ietf:params:acme:error:badNonce");
    EXPECT_FALSE(r.doc.contains("retryAfter"));
}

TEST_F(CertwrightCommands, BrokenAnswersAreFailedResults)
{
    struct Case {
        const char* what;
        json switches;
        // The start of the message is compared because several messages go on with a URL or a
        // parser position that the table does not know.
        std::string detailStart;
        bool final;
    };
    // The rows follow the run from the directory to the account answer. A null newAccount or
    // newNonce does not stop the directory from being read; the failure shows up as a transport
    // error once the URL is needed. For pages without a problem document the HTTP status decides
    // on "final": 500 leaves it false, so trying later may help, while 403 sets it.
    const Case cases[] = {
        {"directory is an HTML error page", json{{"directoryMode", "html"}}, "Failed to query VEVI directory at URL ", true},
        {"directory is not JSON", json{{"directoryMode", "notjson"}}, "[json.exception.parse_error.101] parse error", true},
        {"directory is empty", json{{"directoryMode", "empty"}}, "Empty directory result from URL ", true},
        {"directory of 10 MB", json{{"directoryMode", "huge"}}, "The answer from 'https://", true},
        {"directory redirected to another host", json{{"directoryMode", "redirect"}},
         "Refusing the redirect from 'https://127.0.0.1:", true},
        {"directory member of the wrong type", json{{"directory", {{"newAccount", 7}}}},
         "[json.exception.type_error.302] type must be string, but is number", true},
        {"directory without newAccount", json{{"directory", {{"newAccount", nullptr}}}}, "Curl easy perform failed: ", true},
        {"directory without newNonce", json{{"directory", {{"newNonce", nullptr}}}}, "Curl easy perform failed: ", true},
        {"account answer is an HTML error page",
         json{{"answers", {{"new-account", {{"status", 500}, {"contentType", "text/html"}, {"body", "<html>Internal error</html>"}}}}}},
         "Error on VEVI request '", false},
        {"account answer is a 403 page without problem document",
         json{{"answers", {{"new-account", {{"status", 403}, {"contentType", "text/plain"}, {"body", "go away"}}}}}},
         "Error on VEVI request '", true},
        {"account answer of 10 MB",
         json{{"answers", {{"new-account", {{"status", 201}, {"contentType", "application/json"}, {"repeat", 10 * 1024 * 1024}}}}}},
         "The answer from 'https://", true},
        {"account answer that is no object",
         json{{"answers", {{"new-account", {{"status", 201}, {"contentType", "application/json"}, {"body", {{"createdAt", 5}}}}}}}},
         "[json.exception.type_error.302] type must be string, but is number", true},
        {"problem document that is not JSON",
         json{{"answers", {{"new-account", {{"status", 400}, {"body", "{\"type\": "}}}}}},
         "[json.exception.parse_error.101] parse error", true},
        {"problem document with a numeric type",
         json{{"answers", {{"new-account", {{"status", 400}, {"body", {{"type", 5}}}}}}}},
         "[json.exception.type_error.303] incompatible ReferenceType", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = cwtest::scenario(c.switches);
        auto r = runCommand("createAccount", withConfig(s, json{{"contact", {"a@example.org"}}}));
        EXPECT_EQ(r.status, 0) << r.err;
        // Fatal, because the checks below index into the document. The output is shortened since
        // some of these answers are megabytes long and would flood the report if they leaked into
        // it.
        ASSERT_TRUE(r.doc.is_object()) << r.out.substr(0, 300);
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], c.final);
        // The conversion to std::string throws when the detail is missing or no string, which
        // fails the test as well.
        const std::string detail = r.doc["detail"];
        EXPECT_EQ(detail.substr(0, c.detailStart.size()), c.detailStart) << detail;
        EXPECT_LT(r.out.size(), 100000u) << "the answer does not travel into the result";
    }
}

TEST_F(CertwrightCommands, LogLineCutInsideACharacterStillGivesADocument)
{
    // Log lines are cut at 1023 bytes, which may split a UTF-8 character;
    // the result must stay a readable document all the same.
    std::string accents;
    // Each round adds one two-byte character, so the text has 1200 bytes and is longer than a log
    // line can be.
    for (int i = 0; i < 600; ++i)
        accents += "\xc3\xa9";
    bool replaced = false;
    // The second text is shifted by one byte. If 1023 less the bytes in front of the detail is
    // even, the first text is cut between two characters and the second inside one; if it is odd,
    // it is the other way round. This holds as long as what stands in front has the same length in
    // both runs.
    for (const std::string& detail : {accents, "x" + accents}) {
        auto s = cwtest::scenario({{"answers", {{"new-account", {{"status", 400}, {"body", {{"type", "urn:ietf:params:acme:error:malformed"}, {"detail", detail}}}}}}}});
        auto r = runCommand("createAccount", withConfig(s));
        EXPECT_EQ(r.status, 0);
        ASSERT_TRUE(r.doc.is_object()) << r.out.substr(0, 200);
        // The cut concerns log lines; the detail and the problem come back with all their bytes.
        EXPECT_EQ(r.doc["detail"], "Error on VEVI request '" + s.base + "/new-account': " + detail);
        EXPECT_EQ(r.doc["veviError"]["detail"], detail);
        // These bytes are U+FFFD in UTF-8, the replacement character. They are looked for in the
        // raw output, and one hit in either round is enough.
        replaced = replaced || r.out.find("\xef\xbf\xbd") != std::string::npos;
    }
    EXPECT_TRUE(replaced) << "one of the two lines should have been cut inside a character";
}

// A plain-HTTP server of one answer on loopback: the test authority that a
// configuration may name with http.
class PlainDirectory {
public:
    explicit PlainDirectory(const std::string& body)
    {
        // The body is captured by copy, because the thread goes on after the constructor has
        // returned and the caller's string may be gone by then. The thread starts in the
        // constructor's body, when the socket it uses already exists.
        worker = std::thread([this, body] {
            // Waiting at most 30 seconds lets the thread end by itself when no client comes.
            pollfd waiting{trap.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 30000) != 1)
                return;
            // SOCK_CLOEXEC is set in the same call, so a program started meanwhile from another
            // thread cannot inherit the connection and keep it open after the close below.
            int c = ::accept4(trap.fd, nullptr, nullptr, SOCK_CLOEXEC);
            // This is also the way out when the destructor shuts the listening socket down: the
            // poll wakes, but there is no connection to accept.
            if (c < 0)
                return;
            std::string head;
            char buf[4096];
            // The request is read up to its blank line before answering, since closing a socket
            // with unread data can reset the connection and lose the answer. The search runs over
            // all that was collected, as the blank line may be split between two reads.
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                       + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ssize_t ignored = ::write(c, answer.data(), answer.size());
            (void)ignored;
            ::close(c);
        });
    }
    // The shutdown wakes a worker that still waits for a client, and the join has to follow
    // because destroying a joinable std::thread ends the process.
    ~PlainDirectory()
    {
        ::shutdown(trap.fd, SHUT_RDWR);
        worker.join();
    }
    // The path is arbitrary: the worker does not look at the request and gives the same answer to
    // any path.
    std::string url() const { return "http://" + trap.hostPort() + "/dir"; }

private:
    cwtest::Tripwire trap;
    std::thread worker;
};

// Only https reaches the authority, and never through a URL that the
// authority itself hands out for another protocol (gopher and dict write
// chosen bytes to any local port). The tripwire must see no connection.
TEST_F(CertwrightCommands, OnlyHttpsReachesTheAuthority)
{
    cwtest::Tripwire trap;
    const std::string at = trap.hostPort();
    struct Case {
        const char* what;
        const char* member;
        std::string url;
    };
    // Each row replaces one directory member, so the directory itself is fetched normally and the
    // refusal falls on the URL it hands out. The file row has no port to watch; there the message
    // alone shows the refusal. The upper-case row shows that the scheme is judged without regard
    // to case and quoted as it was given.
    const Case cases[] = {
        {"gopher nonce URL", "newNonce", "gopher://" + at + "/_SET%20key%20owned%0d%0aQUIT%0d%0a"},
        {"dict account URL", "newAccount", "dict://" + at + "/info"},
        {"plain http nonce URL on loopback", "newNonce", "http://" + at + "/nonce"},
        {"plain http account URL on loopback", "newAccount", "http://" + at + "/new-account"},
        {"file URL", "newNonce", "file:///etc/passwd"},
        {"upper-case scheme", "newAccount", "HTTP://" + at + "/new-account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = cwtest::scenario({{"directory", {{c.member, c.url}}}});
        auto r = runCommand("createAccount", withConfig(s, json{{"contact", {"a@example.org"}}}));
        ASSERT_TRUE(r.doc.is_object()) << r.out;
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], "Refusing URL '" + c.url + "': only https is used with a certificate authority");
        EXPECT_FALSE(trap.reached());
    }

    // A directory the configuration names with http on loopback is read; what
    // it hands out must still be https (here the test server's).
    auto s = cwtest::scenario();
    // The real directory's text is fetched first and then served over http. Its members still
    // point to the https test server, so the account ends up there, which the account URL
    // confirms.
    auto served = cwtest::fetch(s.directory);
    {
        // The inner block ends the one-answer server, with its thread joined, before the next run
        // starts.
        PlainDirectory plain(served.getBody());
        json request{{"configuration", {{"directory", plain.url()}}}, {"contact", {"a@example.org"}}};
        auto r = runCommand("createAccount", request);
        EXPECT_EQ(r.doc["success"], true) << r.out;
        EXPECT_EQ(r.doc["account"]["url"], s.base + "/acct/1");
    }
    // Not on loopback (0.0.0.0 would reach this machine all the same).
    const std::string anyAddress = "http://0.0.0.0:" + std::to_string(trap.port) + "/dir";
    auto r = runCommand("register", json{{"configuration", {{"directory", anyAddress}}}});
    EXPECT_EQ(r.doc["detail"], "Refusing URL '" + anyAddress + "': only https is used with a certificate authority");
    EXPECT_FALSE(trap.reached());
}

// A signed request goes where it was signed for: a redirect in answer to it
// is the authority's failure, not a new destination. Unsigned GETs follow
// only to the same scheme, host and port.
TEST_F(CertwrightCommands, RedirectsStayWithTheAuthority)
{
    cwtest::Tripwire trap;
    // By the HTTP rules 307 and 308 ask the client to repeat the request with its body, while
    // clients commonly turn a POST into a GET after 302. All three must end in the same failure,
    // even towards the same host.
    for (int status : {307, 308, 302}) {
        for (bool sameHost : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (sameHost ? " to the same host" : " to another host"));
            std::string location = sameHost ? "/new-account" : "https://" + trap.hostPort() + "/steal";
            CannedTls ca("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location
                         + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // Just newAccount points to the canned server; directory and nonce come from the
            // scenario, so the one request the canned server gets is the signed one.
            auto s = cwtest::scenario({{"directory", {{"newAccount", ca.url("/new-account")}}}});
            auto r = runCommand("createAccount", withConfig(s, json{{"contact", {"a@example.org"}}}));
            EXPECT_EQ(r.doc["success"], false) << r.out;
            // The redirect carries no problem document, so the detail is put together from the
            // status line, as in "Status: 307: Moved".
            EXPECT_EQ(r.doc["detail"],
                      "Error on VEVI request '" + ca.url("/new-account") + "': Status: " + std::to_string(status) + ": Moved");
            // The tripwire cannot notice a repeat to the same host, so for those cases this count
            // is the proof.
            EXPECT_EQ(ca.requests(), 1) << "the signed request is sent once";
            EXPECT_FALSE(trap.reached());
        }
    }

    struct Case {
        const char* what;
        std::string to; // {base} and {origin} are filled in
        std::string refused;
    };
    const Case cases[] = {
        {"relative, same host", "/{id}/directory", ""},
        {"absolute, same host", "{base}/directory", ""},
        {"another port", "https://{trap}/dir", "https://{trap}/dir"},
        {"plain http, same host", "http://{hostport}/{id}/directory", "http://{hostport}/{id}/directory"},
        {"gopher", "gopher://{trap}/_x", "gopher://{trap}/_x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = cwtest::scenario();
        const std::string hostport = s.base.substr(8, s.base.find('/', 8) - 8);
        // Placeholders are replaced until none is left, so a value must not contain its own key,
        // or the inner loop would not end.
        auto fill = [&](std::string text) {
            for (const auto& [key, value] : std::map<std::string, std::string>{
                     {"{base}", s.base}, {"{id}", s.id}, {"{trap}", trap.hostPort()}, {"{hostport}", hostport}})
                for (auto at = text.find(key); at != std::string::npos; at = text.find(key))
                    text.replace(at, key.size(), value);
            return text;
        };
        // The target is filled in with the values of s, not of the new scenario. The rows for the
        // same host rely on both scenarios sharing one host and port and differing in their path.
        auto moved = cwtest::scenario({{"redirectTo", fill(c.to)}});
        // The redirect of one scenario leads to the directory of the other.
        const std::string start = moved.base + "/redirect";
        auto r = runCommand("register", json{{"configuration", {{"directory", start}}}});
        if (c.refused.empty()) {
            EXPECT_EQ(r.doc["success"], true) << r.out;
            // The terms URL belongs to s, which shows that the document came from the redirect's
            // target and not from the scenario the run started at.
            EXPECT_EQ(r.doc["inputs"]["newAccount"]["tos"], s.base + "/terms");
        } else {
            EXPECT_EQ(r.doc["success"], false);
            EXPECT_EQ(r.doc["detail"], "Refusing the redirect from '" + start + "' to '" + fill(c.refused)
                                           + "': only the same scheme and host are followed");
        }
        EXPECT_FALSE(trap.reached());
    }
}

TEST_F(CertwrightCommands, AccountAnswerWithoutLocationFails)
{
    for (const char* command : {"createAccount", "loadAccount"}) {
        SCOPED_TRACE(command);
        auto s = cwtest::scenario({{"answers",
                                    {{"new-account",
                                      {{"status", 201}, {"contentType", "application/json"}, {"body", {{"status", "valid"}}}}}}}});
        json request = withConfig(s, json{{"contact", {"a@example.org"}}});
        // loadAccount needs an account with a valid key, so one is made at a separate, working
        // authority. Removing its URL makes the command look the account up through new-account,
        // where the answer without Location waits.
        if (std::string(command) == "loadAccount") {
            auto made = runCommand("createAccount", withConfig(cwtest::scenario(), json{{"contact", {"a@example.org"}}}));
            request["account"] = made.doc["account"];
            request["account"].erase("url");
        }
        auto r = runCommand(command, request);
        EXPECT_EQ(r.doc["success"], false) << r.out;
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], "The answer from '" + s.base + "/new-account' carries no account URL (Location)");
        // Without its URL the account is not handed out in part, even though the authority
        // answered 201.
        EXPECT_FALSE(r.doc.contains("account"));
    }
}

// A problem document nested 50,000 levels deep: a few levels are read, the
// rest is left out, and the run ends with its result.
TEST_F(CertwrightCommands, DeepSubproblemsAreCut)
{
    auto s = cwtest::scenario({{"answers", {{"new-account", {{"status", 400}, {"deepSubproblems", 50000}}}}}});
    auto r = runCommand("createAccount", withConfig(s));
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.doc.is_object()) << r.out.substr(0, 300);
    EXPECT_EQ(r.doc["detail"], "Error on VEVI request '" + s.base + "/new-account': level 0");
    json level = r.doc["veviError"];
    int depth = 0;
    while (level.contains("subproblems")) {
        EXPECT_EQ(level["detail"], "level " + std::to_string(depth));
        // The assignment takes its right side by value, so the child is copied before the object
        // that contains it is replaced.
        level = level["subproblems"][0];
        ++depth;
    }
    // Levels 0, 1 and 2 still have a subproblem and level 3 has none, so the loop takes three
    // steps and four levels are kept.
    EXPECT_EQ(depth, 3);
    EXPECT_EQ(level["detail"], "level 3");
}

// Answers are read up to a limit, whatever their size: the run stays small
// and says which answer was too large. Only the directory's own fields go
// into the cache.
TEST_F(CertwrightCommands, AnswersAreBounded)
{
    const size_t hundredMb = 100u * 1024 * 1024;
    struct Case {
        const char* what;
        json switches;
        const char* resource;
    };
    const Case cases[] = {
        {"directory of 100 MB", json{{"directoryMode", "huge"}, {"hugeBytes", hundredMb}}, "/directory"},
        {"account answer of 100 MB",
         json{{"answers", {{"new-account", {{"status", 201}, {"contentType", "application/json"}, {"repeat", hundredMb}}}}}},
         "/new-account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = cwtest::scenario(c.switches);
        auto r = runCommand("createAccount", withConfig(s, json{{"contact", {"a@example.org"}}}));
        ASSERT_TRUE(r.doc.is_object()) << r.out.substr(0, 300);
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], "The answer from '" + s.base + c.resource + "' is larger than 1048576 bytes");
        // With a factor of 1 the limit is 64 MiB, less than the 100 MiB offered, so a run that
        // collected the whole body before refusing it would not pass.
        EXPECT_LT(r.maxRssKb, 64 * 1024 * cwtest::kRssFactor) << "peak memory in KiB";
        EXPECT_LT(r.out.size(), 20000u);
    }

    // Members the directory does not keep stay out of the cache.
    auto s = cwtest::scenario({{"directory", {{"junk", std::string(500000, 'j')}}}});
    auto r = runCommand("register", withConfig(s));
    EXPECT_EQ(r.doc["success"], true) << r.out.substr(0, 300);
    EXPECT_TRUE(r.doc["cache"]["directory"].contains(s.directory));
    EXPECT_LT(r.out.size(), 20000u);
}

// The whole run has one time budget: a nonce URL that never answers ends the
// run when it is spent, not after the request's own time-out.
TEST_F(CertwrightCommands, RunEndsWithItsTimeBudget)
{
    // The port takes connections but never answers, so the run hangs on the nonce request until
    // something ends it.
    cwtest::Tripwire silent;
    auto s = cwtest::scenario();
    json request = withConfig(s, json{{"contact", {"a@example.org"}}});
    request["configuration"]["timeBudget"] = 2;
    // The override exchanges the nonce URL from the configuration's side; the directory and the
    // other URLs stay those of the working scenario.
    request["configuration"]["override"] = json{{"newNonce", "https://" + silent.hostPort() + "/nonce"}};
    auto r = runCommand("createAccount", request);
    EXPECT_EQ(r.doc["success"], false) << r.out;
    // Not final: a later run may find the authority in time.
    EXPECT_EQ(r.doc["final"], false);
    EXPECT_EQ(r.doc["detail"],
              "The run's time budget of 2 s ran out while waiting for 'https://" + silent.hostPort() + "/nonce'");
    // One second on top of the budget of 2 allows for start, rounding and clean-up.
    EXPECT_LE(r.doc["duration"].get<int>(), 3);

    // A budget that is no number of seconds is not taken.
    request["configuration"]["timeBudget"] = "forever";
    // Without this the second run would wait on the silent port again, and the test could not tell
    // an ignored budget from a stuck request.
    request["configuration"].erase("override");
    auto fine = runCommand("createAccount", request);
    EXPECT_EQ(fine.doc["success"], true) << fine.out;
    EXPECT_NE(fine.doc["log"].dump().find("Ignoring 'timeBudget'"), std::string::npos);
}

// The answer as it comes over the wire, framed every way HTTP/1.1 allows
// and a few ways it does not; each malformed kind has its own failure.
TEST_F(CertwrightCommands, AnswersAreReadAsHttpFramesThem)
{
    // The register command needs little of a directory, so this short one is enough; its terms URL
    // is what shows later that the body was put together correctly.
    const std::string dir = R"({"newNonce":"https://ca.test/n","meta":{"termsOfService":"https://ca.test/tos"}})";
    const std::string typeJson = "Content-Type: application/json\r\n";
    auto length = [&](const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; };
    struct Case {
        const char* what;
        std::string answer;
        std::string detail; // empty: the directory is read
    };
    // Chunk sizes are hexadecimal: "10" announces the first 16 bytes of the 80-byte directory and
    // the remaining 64 follow as "40". The size 100000000 is 2^32, more than 32 bits can hold, and
    // is refused as a size before any data. The 2 MB row sends no body at all, so the limit has to
    // act on the announced length.
    const Case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\n" + typeJson + length(dir) + "\r\n" + dir, ""},
        {"chunked, with an extension and a trailer",
         "HTTP/1.1 200 OK\r\n" + typeJson + "Transfer-Encoding: chunked\r\n\r\n" + "10;x=y\r\n" + dir.substr(0, 16) + "\r\n"
             + StringUtil::sprintf("%zx", dir.size() - 16) + "\r\n" + dir.substr(16) + "\r\n0\r\nX-Trailer: 1\r\n\r\n",
         ""},
        {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + typeJson + length(dir) + "\r\n" + dir, ""},
        {"interim answers without end",
         [] {
             // One interim answer is skipped, as the row before shows; twenty in a row exceed what
             // the client puts up with, so such a stream cannot hold it for ever.
             std::string many;
             for (int i = 0; i < 20; ++i)
                 many += "HTTP/1.1 100 Continue\r\n\r\n";
             return many;
         }(),
         "Curl easy perform failed: Too many interim answers"},
        {"HTTP/1.0 read to the end", "HTTP/1.0 200 OK\r\n" + typeJson + "\r\n" + dir, ""},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\n" + typeJson + "Content-Length: 500\r\n\r\n" + dir,
         "Curl easy perform failed: Received an incomplete body"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello",
         "Curl easy perform failed: Invalid Content-Length: 5,6"},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "Curl easy perform failed: Invalid Content-Length: -1"},
        {"chunk size that is no number", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         "Curl easy perform failed: Bad chunk size"},
        {"chunk of 4 GB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
         "Curl easy perform failed: Bad chunk size"},
        {"unknown transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
         "Curl easy perform failed: Unsupported transfer encoding: gzip"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", "Curl easy perform failed: Unsupported HTTP version in response"},
        {"nothing at all", "", "Curl easy perform failed: Empty reply from server"},
        {"headers cut off", "HTTP/1.1 200 OK\r\nContent-", "Curl easy perform failed: Received an incomplete header block"},
        {"announced 2 MB", "HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n",
         "The answer from '{url}' is larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CannedTls ca(c.answer);
        const std::string url = ca.url("/dir");
        auto r = runCommand("register", json{{"configuration", {{"directory", url}}}});
        ASSERT_TRUE(r.doc.is_object()) << r.out;
        if (c.detail.empty()) {
            EXPECT_EQ(r.doc["success"], true) << r.out;
            EXPECT_EQ(r.doc["inputs"]["newAccount"]["tos"], "https://ca.test/tos");
            continue;
        }
        std::string detail = c.detail;
        // The table is built before the server exists, so its port is unknown there. The
        // placeholder is filled in here, 5 being the length of "{url}".
        if (auto at = detail.find("{url}"); at != std::string::npos)
            detail.replace(at, 5, url);
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["detail"], detail);
    }
}

// The certificate must name the host asked for: the test server's names only
// its address, so its host name is refused before anything is sent.
TEST_F(CertwrightCommands, ServerMustBeTheHostAskedFor)
{
    auto s = cwtest::scenario();
    const std::string byName = "https://localhost" + s.base.substr(s.base.rfind(':')) + "/directory";
    auto r = runCommand("register", json{{"configuration", {{"directory", byName}}}});
    EXPECT_EQ(r.doc["success"], false) << r.out;
    EXPECT_EQ(r.doc["detail"], "Curl easy perform failed: SSL certificate problem: hostname mismatch");
    // The handshake fails before a request is written, so the scenario's log stays empty; an entry
    // would mean that the name was checked too late.
    EXPECT_TRUE(s.log().empty()) << "nothing reached the server";
}

} // namespace
