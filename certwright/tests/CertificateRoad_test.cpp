// requestCertificate, checkValidation, fetchCertificate and checkAri run as
// the panel runs them, against our own test server: the whole road, every
// state, and the ways an authority can refuse or misbehave.

#include "CertwrightTest.h"

#include "libtessel/Util/TlsCert.h"

#include <gtest/gtest.h>

using cwtest::json;
using cwtest::runCommand;

namespace {

// Drives the program through whole certificate runs: each command is a fresh child process, so the
// state of an order lives only in the JSON document that one answer returns and the next request
// carries back. A test calls start first, which opens a scenario on the test server and stores its
// account; placeOrder and check then build on both. Calling start again swaps in a new scenario,
// so later looks at the server's log see only requests of that new one. Order documents from an
// earlier scenario are not carried across.
class CertwrightRoad : public cwtest::PeerTest {
protected:
    // A scenario with an account in it.
    void start(const json& switches = json::object())
    {
        s = cwtest::scenario(switches);
        auto created = runCommand("createAccount", base());
        // ASSERT leaves only this helper, not the test that called it. After a failure here the
        // test runs on with the account it had before, or null the first time, so the first
        // failure reported is the one to read.
        ASSERT_EQ(created.doc["success"], true) << created.out;
        account = created.doc["account"];
    }
    json base() const { return json{{"configuration", {{"directory", s.directory}}}}; }
    // Keys in extra replace whole top-level members and are not merged into them: an extra
    // "configuration" would drop the directory that base() put there.
    json request(json extra = json::object()) const
    {
        json r = base();
        r["account"] = account;
        r["uniqueId"] = 17;
        for (auto& [k, v] : extra.items())
            r[k] = v;
        return r;
    }
    // The default repeats the member names because a default argument cannot use a non-static
    // member. Keep the two lists equal: the tests make their CSR from the member, and it has to
    // fit the order placed here. EXPECT is used since ASSERT cannot leave a function that returns
    // a value.
    json placeOrder(const std::vector<std::string>& names = {"a.road.test", "b.road.test"})
    {
        auto r = runCommand("requestCertificate", request(json{{"domains", names}}));
        EXPECT_EQ(r.doc["success"], true) << r.out;
        return r.doc;
    }
    // Nothing is asserted about success, so callers can also look at refusals. The order passed in
    // decides which step the program takes; tests hand in the previous answer's order, or one put
    // together by hand to reach a given state.
    json check(const json& order, json extra = json::object())
    {
        extra["order"] = order;
        return runCommand("checkValidation", request(extra)).doc;
    }

    cwtest::Scenario s;
    json account;
    const std::vector<std::string> names{"a.road.test", "b.road.test"};
};

TEST_F(CertwrightRoad, WholeRoad)
{
    start();
    json placed = placeOrder();
    EXPECT_EQ(placed["uniqueId"], 17);
    // A successful requestCertificate leaves "final" out altogether, while its failures carry it
    // as true or false, as RequestCertificateStates shows.
    EXPECT_FALSE(placed.contains("final"));
    // Two states travel together: order.status is the program's own step, and order.vevi.status is
    // what the authority last said. They move independently, so both are checked along the way.
    EXPECT_EQ(placed["order"]["status"], "validationsLoaded");
    const json& vevi = placed["order"]["vevi"];
    EXPECT_EQ(vevi["status"], "pending");
    EXPECT_EQ(vevi["url"], s.base + "/order/0");
    EXPECT_EQ(vevi["authObjs"].size(), 2u);
    ASSERT_EQ(placed["validations"].size(), 2u);
    const json& first = placed["validations"][0];
    EXPECT_EQ(first["domain"], "a.road.test");
    // A UTC time such as 2030-01-01T00:00:00Z has 20 characters: 10 for the date, the T, 8 for the
    // time and the Z. The length is checked because the value itself is up to the server.
    EXPECT_EQ(first["expires"].get<std::string>().size(), 20u);
    ASSERT_EQ(first["challenges"].size(), 2u) << "tls-alpn-01 is not offered to the panel";
    EXPECT_EQ(first["challenges"][0]["method"], "file");
    EXPECT_EQ(first["challenges"][1]["method"], "dns");

    // Nested pairs that each begin with a string become a JSON object, so this maps each name to
    // its method. Different methods are chosen on purpose, to show that each name gets its own
    // choice.
    json checked = check(placed["order"], json{{"validations", {{"a.road.test", "file"}, {"b.road.test", "dns"}}}});
    EXPECT_EQ(checked["success"], true);
    EXPECT_EQ(checked["final"], false);
    EXPECT_EQ(checked["order"]["status"], "check");
    // One empty-object POST per answered challenge, of the chosen types.
    std::vector<std::string> answered;
    for (const auto& r : s.requests("POST"))
        if (r["path"].get<std::string>().find("/chall/") != std::string::npos) {
            EXPECT_EQ(r["payload"], json::object());
            answered.push_back(r["path"]);
        }
    // Number 1 is the file challenge of a.road.test and 5 the dns challenge of b.road.test.
    // Comparing the whole list also proves that no other challenge was answered.
    EXPECT_EQ(answered, (std::vector<std::string>{"/" + s.id + "/chall/1", "/" + s.id + "/chall/5"}));

    // All valid and no retry time: finalized in the same run.
    json finalized = check(checked["order"], json{{"csr", cwtest::csrFor(names)}});
    EXPECT_EQ(finalized["success"], true) << finalized.dump();
    EXPECT_EQ(finalized["final"], true);
    EXPECT_EQ(finalized["order"]["status"], "finalized");
    EXPECT_EQ(finalized["order"]["vevi"]["status"], "valid");

    // runCommand puts options before the command word, so the program is called with -d first and
    // fetchCertificate after it.
    auto fetched = runCommand("fetchCertificate", request(json{{"order", finalized["order"]}}), {"-d"});
    ASSERT_EQ(fetched.doc["success"], true) << fetched.out;
    EXPECT_EQ(fetched.doc["final"], true);
    EXPECT_EQ(fetched.doc["order"].size(), 1u);
    ASSERT_EQ(fetched.doc["certs"].size(), 2u);
    // The first entry has to be the certificate for the names, with the rest of the chain behind
    // it. The list comparison covers the order of the names as well.
    TlsCert leaf(fetched.doc["certs"][0].get<std::string>().c_str(), nullptr);
    EXPECT_EQ(leaf.getSan(), (std::list<std::string>{"a.road.test", "b.road.test"}));
    EXPECT_NE(fetched.doc["log"].dump().find("Certificate ready -> fetching!"), std::string::npos);

    // The renewal information of that certificate, asked by its identifier.
    json ari = base();
    ari["cert"] = fetched.doc["certs"][0];
    auto info = runCommand("checkAri", ari);
    ASSERT_EQ(info.doc["success"], true) << info.out;
    EXPECT_TRUE(info.doc["result"].contains("suggestedWindow"));
    // The path is copied into a string because the vector that requests() returns is gone at the
    // end of this statement.
    const std::string path = s.requests("GET").back()["path"];
    EXPECT_EQ(path.substr(0, path.find_last_of('/') + 1), "/" + s.id + "/renewal-info/");
    // ACME names a certificate for renewal information by its issuer's key identifier and its
    // serial number, joined with a dot. The check above cuts that last path segment off, so its
    // form is looked at here.
    EXPECT_NE(path.find('.'), std::string::npos);
}

TEST_F(CertwrightRoad, RequestCertificateStates)
{
    // The statuses go to the authorizations by position: a.road.test is already valid and needs no
    // proof, so only b.road.test is listed. A list of plain strings like this one stays a JSON
    // array, unlike a list of pairs.
    start({{"authzStatus", {"valid", "pending"}}});
    json placed = placeOrder();
    ASSERT_EQ(placed["validations"].size(), 1u);
    EXPECT_EQ(placed["validations"][0]["domain"], "b.road.test");

    start({{"orderStatus", "ready"}});
    placed = placeOrder();
    // An order that is ready from the start skips the authorizations: they are neither loaded into
    // vevi nor offered to the panel, and the next check can go straight to the CSR.
    EXPECT_EQ(placed["order"]["status"], "validated");
    EXPECT_FALSE(placed.contains("validations"));
    EXPECT_FALSE(placed["order"]["vevi"].contains("authObjs"));

    // An authorization that cannot be loaded: nothing stored, state none,
    // and the next checkValidation loads them again.
    start({{"authzBroken", {1}}});
    placed = placeOrder();
    EXPECT_EQ(placed["order"]["status"], "none");
    EXPECT_FALSE(placed.contains("validations"));
    EXPECT_NE(placed["log"].dump().find("Failed to download authorizations -> trying again next call!"), std::string::npos);
    // The scenario still breaks the second authorization, so the retry ends in the same state. It
    // stays neither failed nor final, which lets the caller go on asking.
    json again = check(placed["order"]);
    EXPECT_EQ(again["order"]["status"], "none");
    EXPECT_EQ(again["final"], false);

    // Every authorization already valid: nothing to publish, and state
    // "none" moves on with "validations" null.
    start({{"authzStatus", {"valid", "valid"}}});
    placed = placeOrder();
    EXPECT_EQ(placed["order"]["status"], "none");
    EXPECT_FALSE(placed.contains("validations"));
    json loaded = check(placed["order"]);
    EXPECT_EQ(loaded["order"]["status"], "validationsLoaded");
    // This check has to come before the next one: operator[] on a non-const json adds a missing
    // key as null, so is_null() alone would also pass when the answer had no "validations".
    EXPECT_TRUE(loaded.contains("validations"));
    EXPECT_TRUE(loaded["validations"].is_null());

    struct Case {
        const char* what;
        json extra;
        std::string detail;
        bool final;
    };
    start();
    // A missing key and a key holding null take different ways. The first is reported as missing
    // input and is not final; the second reaches the JSON library, whose type error becomes the
    // detail and is final.
    const Case cases[] = {
        {"no domains", json::object(), "Missing input 'domains'", false},
        {"domains null", json{{"domains", nullptr}}, "[json.exception.type_error.302] type must be array, but is null", true},
        {"no names", json{{"domains", json::array()}}, "Empty identifier list not allowed", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = runCommand("requestCertificate", request(c.extra));
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], c.final);
        EXPECT_EQ(r.doc["detail"], c.detail);
    }
    // uniqueId of any type comes back unchanged.
    json r = request(json{{"domains", {"c.road.test"}}});
    r["uniqueId"] = json{{"job", "x"}};
    EXPECT_EQ(runCommand("requestCertificate", r).doc["uniqueId"], (json{{"job", "x"}}));
}

TEST_F(CertwrightRoad, CheckValidationStatesAndRetryAfter)
{
    start({{"challengeResult", "processing"}});
    json placed = placeOrder();
    // The order is real but its state is set by hand: "finalized" belongs to fetchCertificate, and
    // checkValidation turns it down.
    EXPECT_EQ(check(json{{"vevi", placed["order"]["vevi"]}, {"status", "finalized"}})["detail"], "Invalid order state detected");

    // A wrong method word stops after the names before it were answered.
    json bad = check(placed["order"], json{{"validations", {{"a.road.test", "file"}, {"b.road.test", "carrier pigeon"}}}});
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(bad["final"], false);
    EXPECT_EQ(bad["detail"], "Invalid authentication type submitted");
    // The answer for a.road.test has already gone out although the run failed; nothing takes it
    // back. The failure is not final, and the same placed order is used again below.
    EXPECT_EQ(s.requests("POST").back()["path"], "/" + s.id + "/chall/1");

    // Names the order does not hold are passed over.
    json none = check(placed["order"], json{{"validations", {{"elsewhere.test", "file"}}}});
    EXPECT_EQ(none["order"]["status"], "check");
    EXPECT_EQ(s.requests("POST").back()["path"], "/" + s.id + "/chall/1");

    // Challenges still processing: the order stays in "check".
    json checked = check(placed["order"], json{{"validations", {{"a.road.test", "file"}, {"b.road.test", "file"}}}});
    json polled = check(checked["order"]);
    EXPECT_EQ(polled["order"]["status"], "check");
    EXPECT_EQ(polled["final"], false);

    // With a Retry-After from the authority, all valid gives "validated"
    // with the time, and the order is not touched in that run.
    start({{"retryAfter", "Wed, 21 Oct 2026 07:28:00 GMT"}});
    placed = placeOrder();
    checked = check(placed["order"], json{{"validations", {{"a.road.test", "dns"}, {"b.road.test", "dns"}}}});
    // The HTTP date comes back in ISO form; it is in GMT, so 07:28:00 stays as it is and only
    // gains the Z.
    EXPECT_EQ(checked["retryAfter"], "2026-10-21T07:28:00Z");
    // The CSR is supplied yet must not be used in this run, since the authority asked for time.
    // The next call starts from "validated" and finalizes without waiting for that time to come.
    json validated = check(checked["order"], json{{"csr", cwtest::csrFor(names)}});
    EXPECT_EQ(validated["order"]["status"], "validated");
    EXPECT_EQ(validated["retryAfter"], "2026-10-21T07:28:00Z");
    EXPECT_EQ(s.requests("POST").back()["path"].get<std::string>().find("/finalize/"), std::string::npos);
    json finalized = check(validated["order"], json{{"csr", cwtest::csrFor(names)}});
    EXPECT_EQ(finalized["order"]["status"], "finalized");
    EXPECT_EQ(finalized["final"], true);
    // Already valid: finalized again without a second CSR.
    const size_t posts = s.requests("POST").size();
    // No CSR is in this request. It works only because the order is read first and found valid;
    // one still ready would need the key. The read counts as a POST since ACME fetches resources
    // with signed requests, hence posts + 1.
    json again = check(json{{"vevi", finalized["order"]["vevi"]}, {"status", "validated"}});
    EXPECT_EQ(again["order"]["status"], "finalized");
    EXPECT_EQ(s.requests("POST").size(), posts + 1) << "only the order was fetched";
}

TEST_F(CertwrightRoad, RefusalsAreFailedResults)
{
    // A challenge that fails with a problem document.
    start({{"challengeResult", "invalid"}});
    json placed = placeOrder();
    json checked = check(placed["order"], json{{"validations", {{"a.road.test", "file"}, {"b.road.test", "file"}}}});
    json failed = check(checked["order"], json{{"csr", cwtest::csrFor(names)}});
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["final"], true);
    // Failures are collected over all authorizations, one line for each name below the heading,
    // rather than stopping at the first.
    EXPECT_EQ(failed["detail"], "Authorization failed:\nwrong key authorization for a.road.test\nwrong key authorization for b.road.test");

    // An authorization that expired.
    start({{"authzStatus", {"expired", "pending"}}});
    placed = placeOrder();
    // Setting "check" by hand makes the run look at the authorizations again without answering a
    // challenge first.
    json expired = check(json{{"vevi", placed["order"]["vevi"]}, {"status", "check"}});
    EXPECT_EQ(expired["detail"], "Authorization expired");
    EXPECT_EQ(expired["final"], true);

    // A CSR the authority refuses.
    start({{"orderStatus", "ready"}});
    placed = placeOrder();
    json refused = check(placed["order"], json{{"csr", "bm90IGEgQ1NS"}});
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["veviError"]["type"], "urn:ietf:params:acme:error:badCSR");
    EXPECT_EQ(refused["detail"], "Error on VEVI request '" + s.base + "/finalize/0': CSR does not parse");
    // The refused CSR has left the order ready, so the same placed order gets as far as looking up
    // the key. The detail is the JSON library's own text, which ties this expectation to its
    // wording.
    json noCsr = check(placed["order"]);
    EXPECT_EQ(noCsr["detail"], "[json.exception.out_of_range.403] key 'csr' not found");

    // An order that turns invalid carries its problem document.
    start({{"orderStatus", "ready"},
           {"orderGetStatus", "invalid"},
           {"orderError", {{"type", "urn:ietf:params:acme:error:rejectedIdentifier"}, {"detail", "no such names"}}}});
    // Placing the order sees orderStatus, while later reads see orderGetStatus. That is how one
    // scenario can accept the order here and report it invalid in the check below.
    placed = placeOrder();
    json invalid = check(placed["order"], json{{"csr", cwtest::csrFor(names)}});
    EXPECT_EQ(invalid["success"], false);
    EXPECT_EQ(invalid["final"], true);
    EXPECT_EQ(invalid["detail"], "Order state 'invalid' received. Order will not be fullfilled!");
    EXPECT_EQ(invalid["veviError"]["detail"], "no such names");
}

TEST_F(CertwrightRoad, FetchCertificateAnswers)
{
    struct Case {
        const char* mode;
        bool success;
        std::string detail;
    };
    // Only "wrongtype" expects a warning, and it still succeeds: the content type is noted, but
    // the content decides. The details are fragments, since the full texts hold the scenario's
    // URL; 4194304 bytes are 4 × 1024 × 1024.
    const Case cases[] = {
        {"", true, ""},
        {"charset", true, ""},
        {"wrongtype", true, ""},
        {"notpem", false, "No certificate found in the answer from '"},
        {"othername", false, "Certificate received does not cover 'a.road.test' of the order"},
        {"huge", false, "/cert/0' is larger than 4194304 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start({{"orderStatus", "ready"}, {"certMode", c.mode}});
        json placed = placeOrder();
        json finalized = check(placed["order"], json{{"csr", cwtest::csrFor(names)}});
        // certMode shows only when the certificate is downloaded, so every mode must get this far.
        // ASSERT stands in the test body here and ends the remaining cases too.
        ASSERT_EQ(finalized["order"]["status"], "finalized") << finalized.dump();
        auto r = runCommand("fetchCertificate", request(json{{"order", finalized["order"]}}));
        EXPECT_EQ(r.doc["success"], c.success) << r.out.substr(0, 400);
        const bool warned = r.doc["log"].dump().find("Invalid content-type detected") != std::string::npos;
        // Compared in both directions, so a warning in any other mode fails as well. The
        // std::string is needed because == on two C strings would compare pointers.
        EXPECT_EQ(warned, std::string(c.mode) == "wrongtype");
        if (c.success) {
            EXPECT_EQ(r.doc["certs"].size(), 2u);
        } else {
            // Asking again gives the same document: both are final.
            EXPECT_EQ(r.doc["final"], true);
            EXPECT_NE(r.doc["detail"].get<std::string>().find(c.detail), std::string::npos) << r.doc["detail"];
        }
    }

    // Still processing: no certificate yet, the retry time when given; the
    // next fetch after the authority is done brings the chain.
    start({{"orderStatus", "ready"}, {"finalizeStatus", "processing"}, {"retryAfter", "120"}});
    json placed = placeOrder();
    json finalized = check(placed["order"], json{{"csr", cwtest::csrFor(names)}});
    // "finalized" means the CSR was handed in, not that a certificate exists: the authority is
    // still processing. fetchCertificate reads the order again, finds it done by then and brings
    // the chain.
    EXPECT_EQ(finalized["order"]["status"], "finalized");
    EXPECT_EQ(finalized["order"]["vevi"]["status"], "processing");
    auto later = runCommand("fetchCertificate", request(json{{"order", finalized["order"]}}));
    EXPECT_EQ(later.doc["success"], true);
    EXPECT_EQ(later.doc["final"], true);
    EXPECT_EQ(later.doc["certs"].size(), 2u);
    EXPECT_TRUE(later.doc.contains("retryAfter"));

    start({{"orderStatus", "ready"}, {"finalizeStatus", "processing"}, {"orderGetStatus", "processing"}, {"retryAfter", "120"}});
    placed = placeOrder();
    finalized = check(placed["order"], json{{"csr", cwtest::csrFor(names)}});
    auto pending = runCommand("fetchCertificate", request(json{{"order", finalized["order"]}}));
    EXPECT_EQ(pending.doc["success"], true);
    // Success without being final tells the caller to come back with the order returned here. The
    // 120 is a delay in seconds, so there is no fixed time to compare and only the key's presence
    // is checked.
    EXPECT_EQ(pending.doc["final"], false);
    EXPECT_FALSE(pending.doc.contains("certs"));
    EXPECT_EQ(pending.doc["order"]["vevi"]["status"], "processing");
    EXPECT_TRUE(pending.doc.contains("retryAfter"));

    auto missing = runCommand("fetchCertificate", request(json{{"order", {{"status", "finalized"}}}}));
    EXPECT_EQ(missing.doc["detail"], "[json.exception.out_of_range.403] key 'vevi' not found");
}

TEST_F(CertwrightRoad, CheckAriAnswers)
{
    // A missing fixture entry gives an empty string, which is kept from being opened as a file
    // name. The certificate only serves to name what is asked about; the server's answer is
    // scripted for each case.
    const std::string pem = cwtest::stateOf("CA_BUNDLE").empty() ? "" : testsupport::readFile(cwtest::stateOf("CA_BUNDLE"));
    struct Case {
        const char* what;
        json ari;
        bool success;
        std::string detail;
        // Rows that leave this out expect no retry time in the result.
        bool retryAfter = false;
    };
    const json past{{"suggestedWindow", {{"start", "2020-01-01T00:00:00Z"}, {"end", "2020-01-02T00:00:00Z"}}},
                    {"explanationURL", "https://ca.test/why"}};
    const Case cases[] = {
        {"window in the past, passed through", json{{"body", past}}, true, ""},
        {"retry after", json{{"body", past}, {"retryAfter", "Wed, 21 Oct 2026 07:28:00 GMT"}}, true, "", true},
        // Advice only: a value nobody can read does not cost the window.
        {"unreadable retry after", json{{"body", past}, {"retryAfter", "soon, maybe"}}, true, "", false},
        {"not found", json{{"status", 404}, {"body", "{}"}}, false, "Failed to query VEVI ARI at URL '"},
        {"empty", json{{"body", "{}"}}, false, "Empty VEVI ARI result from URL '"},
        {"not JSON", json{{"body", "<html>"}}, false, "[json.exception.parse_error.101]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // start is not needed, because checkAri runs without an account.
        s = cwtest::scenario({{"ari", c.ari}});
        json r = base();
        r["cert"] = pem;
        auto out = runCommand("checkAri", r);
        EXPECT_EQ(out.doc["success"], c.success) << out.out;
        if (c.success) {
            // The whole object is compared, so a window long past and the explanation URL must
            // both come through unjudged and unchanged.
            EXPECT_EQ(out.doc["result"], past);
        } else {
            EXPECT_EQ(out.doc["detail"].get<std::string>().substr(0, c.detail.size()), c.detail);
            EXPECT_EQ(out.doc["final"], true);
        }
        EXPECT_EQ(out.doc.contains("retryAfter"), c.retryAfter);
        // True just for the "unreadable retry after" row: the server sent a value, but none is
        // expected in the result. The value may be dropped, though not silently.
        if (c.ari.contains("retryAfter") && !c.retryAfter) {
            EXPECT_NE(out.doc["log"].dump().find("Ignoring the unreadable Retry-After of '" + s.base + "/renewal-info/"),
                      std::string::npos)
                << out.doc["log"];
        }
    }
    // The configuration is missing as well, and the answer names the certificate.
    auto noCert = runCommand("checkAri", json::object());
    EXPECT_EQ(noCert.doc["detail"], "Missing input 'cert'");
    EXPECT_EQ(noCert.doc["final"], false);
    auto notString = runCommand("checkAri", json{{"cert", 5}, {"configuration", {{"directory", s.directory}}}});
    EXPECT_EQ(notString.doc["detail"], "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number");
}

// The authority hands out what the panel publishes: tokens become file
// names and contents, identifiers become the names proof is published for.
// Each refusal says what was refused, and no record reaches the panel.
TEST_F(CertwrightRoad, HostileOrdersAndAuthorizationsAreRefused)
{
    // The line break matters for the expected text: it comes back as "?", so "x", newline, "*"
    // reads "x?*" and the detail stays on one line.
    const std::string cron = "../../../../etc/cron.d/x\n* * * * * root touch /tmp/owned";
    auto authz = [](const std::string& name, const std::string& token, bool wildcard = false) {
        json a{{"identifier", {{"type", "dns"}, {"value", name}}},
               {"status", "pending"},
               {"expires", "2030-01-01T00:00:00Z"},
               {"challenges", {{{"type", "http-01"}, {"url", "https://ca.test/chall/1"}, {"token", token}, {"status", "pending"}},
                               {{"type", "dns-01"}, {"url", "https://ca.test/chall/2"}, {"token", token}, {"status", "pending"}}}}};
        // The key is left out rather than set to false for ordinary names.
        if (wildcard)
            a["wildcard"] = true;
        return json{{"status", 200}, {"contentType", "application/json"}, {"body", a}};
    };
    struct Case {
        const char* what;
        std::vector<std::string> domains;
        json answer; // the scripted authorization
        std::string detail;
    };
    // "Tok-en_1" uses the two special characters of base64url and passes, while "=" is refused.
    // The wildcard flag does not widen a match: road.test is refused for an order of a.road.test,
    // but wild.test is right for *.wild.test, as the authorization carries the name without "*.".
    const Case cases[] = {
        {"token with a path and a cron line", {"a.road.test"}, authz("a.road.test", cron),
         "Refusing the http-01 challenge 'https://ca.test/chall/1': its token "
         "'../../../../etc/cron.d/x?* * * * * root touch /tmp/owned' is not base64url"},
        {"token with padding", {"a.road.test"}, authz("a.road.test", "abc="),
         "Refusing the http-01 challenge 'https://ca.test/chall/1': its token 'abc=' is not base64url"},
        {"authorization for a name never asked for", {"a.road.test"}, authz("evil.test", "Tok-en_1"),
         "Refusing the authorization '{base}/authz/0': it is for 'evil.test', which the order does not name"},
        {"authorization for the parent of an ordinary name", {"a.road.test"}, authz("road.test", "Tok-en_1", true),
         "Refusing the authorization '{base}/authz/0': it is for 'road.test', which the order does not name"},
        {"wildcard order: its base name is the one", {"*.wild.test"}, authz("wild.test", "Tok-en_1", true), ""},
        {"names compare without case", {"a.road.test"}, authz("A.Road.TEST", "Tok-en_1"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start({{"answers", {{"authz", c.answer}}}});
        auto r = runCommand("requestCertificate", request(json{{"domains", c.domains}}));
        ASSERT_TRUE(r.doc.is_object()) << r.out;
        std::string detail = c.detail;
        // The scenario's URL is known only after start, so the table holds a six-character
        // placeholder: "{base}/authz/0" becomes s.base followed by "/authz/0".
        if (auto at = detail.find("{base}"); at != std::string::npos)
            detail.replace(at, 6, s.base);
        if (detail.empty()) {
            EXPECT_EQ(r.doc["success"], true) << r.out;
            // The path the panel publishes under ends in the token itself, which is why its
            // characters are checked before any record is handed out.
            EXPECT_EQ(r.doc["validations"][0]["challenges"][0]["path"], "/.well-known/acme-challenge/Tok-en_1");
            continue;
        }
        EXPECT_EQ(r.doc["success"], false);
        EXPECT_EQ(r.doc["final"], true);
        EXPECT_EQ(r.doc["detail"], detail);
        EXPECT_FALSE(r.doc.contains("validations"));
    }
}

TEST_F(CertwrightRoad, OrderAnswersAreHeldToTheNamesAskedFor)
{
    // An order answer may not add names.
    start({{"answers",
            {{"new-order",
              {{"status", 201},
               {"contentType", "application/json"},
               {"body", {{"status", "pending"},
                         {"identifiers", {{{"type", "dns"}, {"value", "a.road.test"}}, {{"type", "dns"}, {"value", "evil.test"}}}},
                         {"authorizations", json::array()},
                         {"finalize", "https://ca.test/finalize/0"}}}}}}}});
    auto added = runCommand("requestCertificate", request(json{{"domains", {"a.road.test"}}}));
    EXPECT_EQ(added.doc["success"], false);
    EXPECT_EQ(added.doc["final"], true);
    EXPECT_EQ(added.doc["detail"],
              "Refusing the order from '" + s.base + "/new-order': it names 'evil.test', which was not asked for");

    // 300 authorizations would be 300 requests: refused before the first.
    json many = json::array();
    for (int i = 0; i < 300; ++i)
        many.push_back("https://127.0.0.1:1/authz/" + std::to_string(i));
    start({{"answers",
            {{"new-order",
              {{"status", 201},
               {"contentType", "application/json"},
               {"headers", {{"Location", "https://ca.test/order/0"}}},
               {"body", {{"status", "pending"}, {"authorizations", many}, {"finalize", "https://ca.test/finalize/0"}}}}}}}});
    auto r = runCommand("requestCertificate", request(json{{"domains", {"a.road.test"}}}));
    EXPECT_EQ(r.doc["success"], false);
    EXPECT_EQ(r.doc["final"], true);
    // The number is judged before the entries are: 300 against a limit of 100.
    EXPECT_EQ(r.doc["detail"], "Refusing the order: it lists 300 authorizations, more than 100");
    for (const auto& req : s.log())
        EXPECT_EQ(req["path"].get<std::string>().find("/authz/"), std::string::npos);
}

// A problem document nested 50,000 levels deep, as an order's "error": read
// a few levels, the rest left out, and the run ends with its document.
TEST_F(CertwrightRoad, DeepOrderErrorIsCut)
{
    start({{"orderStatus", "ready"},
           {"answers",
            {{"order",
              {{"status", 200},
               {"contentType", "application/json"},
               {"prefix", R"({"status":"invalid","error":)"},
               {"deepSubproblems", 50000},
               {"suffix", "}"}}}}}});
    // The scripted "order" answer applies when the order is read later, so placing it still
    // succeeds. The server puts the body together from prefix, nested problems and suffix, which
    // spares the test from building the deep document.
    json placed = placeOrder();
    ASSERT_EQ(placed["order"]["status"], "validated");
    auto r = runCommand("checkValidation", request(json{{"order", placed["order"]}}));
    // runProgram reports -1 for a child ended by a signal, such as one that ran out of stack, so 0
    // shows that the program finished by itself even though its result is a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.doc.is_object()) << r.out.substr(0, 300);
    EXPECT_EQ(r.doc["detail"], "Order state 'invalid' received. Order will not be fullfilled!");
    json level = r.doc["veviError"];
    int depth = 0;
    while (level.contains("subproblems")) {
        EXPECT_EQ(level["detail"], "level " + std::to_string(depth));
        // Assigning a child to its own parent works here because json's operator= takes its
        // argument by value: the copy is complete before the parent is replaced.
        level = level["subproblems"][0];
        ++depth;
    }
    // Levels 0, 1 and 2 each still hold a subproblem, which brings the count to 3; the object
    // below them has none and ends the loop. A missing veviError would end it at 0 and fail here.
    EXPECT_EQ(depth, 3);
}

} // namespace
