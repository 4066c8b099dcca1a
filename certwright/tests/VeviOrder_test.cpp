// Orders, authorizations and challenges on their own: their documents, the
// newOrder payload with its renewal identifier, the IP address rule, and the
// challenge records the panel publishes.

#include "Vevi/Account.h"
#include "Vevi/Authorization.h"
#include "Vevi/Challenge.h"
#include "Vevi/Directory.h"
#include "Vevi/Order.h"

#include "TestSupport.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>


using json = nlohmann::json;
using testsupport::errorOf;

namespace {

// The result holds just a newOrder URL and the profile list. "classic" is present either way, so
// the two variants differ in "shortlived" alone, the profile that orders with IP addresses depend
// on.
Vevi::Directory directoryWith(bool shortlived)
{
    json profiles = shortlived ? json{{"shortlived", "x"}, {"classic", "y"}} : json{{"classic", "y"}};
    return Vevi::Directory(json{{"newOrder", "https://ca.test/order"}, {"meta", {{"profiles", profiles}}}});
}

TEST(CertwrightOrder, NamesBecomeIdentifiers)
{
    struct Case {
        const char* name;
        const char* type;
    };
    const Case cases[] = {
        {"www.example.org", "dns"}, {"192.0.2.10", "ip"},  {"2001:db8::1", "ip"},  {"::ffff:192.0.2.1", "ip"},
        {"fe80::1%eth0", "ip"},     {"::", "ip"},          {"0.0.0.0", "ip"},      {"01.2.3.4", "ip"},
        {"192.0.2.256", "dns"},     {"1.2.3", "dns"},      {"1:2:3:4:5:6:7:8:9", "dns"}, {"01.2.3.4x", "dns"},
        {"*.Example.ORG", "dns"},
    };
    Vevi::Directory withProfile = directoryWith(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vevi::Order order(&withProfile, {c.name}, json());
        ASSERT_EQ(order.getIdentifiers().size(), 1u);
        EXPECT_EQ(order.getIdentifiers().front().at("type"), c.type);
        EXPECT_EQ(order.getIdentifiers().front().at("value"), c.name);
        // Offering "shortlived" is not enough to select it: with the same directory a DNS name
        // leaves the profile empty, and only an address sets it.
        EXPECT_EQ(order.getProfile(), std::string(c.type) == "ip" ? "shortlived" : "");
    }

    // One address among the names moves the whole order to "shortlived". The identifiers keep the
    // order of the input list, and the null third argument leaves "replaces" out of the payload.
    Vevi::Order both(&withProfile, {"host.example.org", "192.0.2.10"}, json());
    EXPECT_EQ(both.getRequestJson(),
              (json{{"identifiers", {{{"type", "dns"}, {"value", "host.example.org"}}, {{"type", "ip"}, {"value", "192.0.2.10"}}}},
                    {"profile", "shortlived"}}));

    Vevi::Directory without = directoryWith(false);
    try {
        // The refusal comes from the constructor, before any payload is built. If nothing is
        // thrown, FAIL() records the failure and returns from the test, so the checks in the
        // handler cannot be skipped unnoticed.
        Vevi::Order refused(&without, {"host.example.org", "192.0.2.10"}, json());
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_STREQ(e.what(), "IP address certificates are only available if provider supports the 'shortlived' profile.");
        EXPECT_FALSE(e.getFinal());
    }
    try {
        Vevi::Order empty(&without, {}, json());
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_STREQ(e.what(), "Empty identifier list not allowed");
        EXPECT_FALSE(e.getFinal());
    }
    // A third argument that is not a string is treated like none: 5 leads to no "replaces" and no
    // error.
    Vevi::Order plain(&without, {"a.example"}, json(5));
    EXPECT_EQ(plain.getRequestJson(), (json{{"identifiers", {{{"type", "dns"}, {"value", "a.example"}}}}}));
}

// A certificate made by the openssl command line with chosen key id and
// serial.
std::string certWith(const testsupport::TempDir& dir, const std::string& keyId, const std::string& serial)
{
    // The serial is part of the file name, so cases that share a directory need different serials
    // to keep their key and certificate apart.
    const std::string base = dir.file("c" + serial);
    // The certificate is self-signed, so its authority key identifier is taken from its own
    // subject key identifier. That is how the chosen key id reaches the extension which names the
    // issuer's key.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base
                      + ".key -out " + base + ".pem -subj /CN=t -days 1 -set_serial " + serial
                      + " -addext subjectKeyIdentifier=" + keyId + " -addext authorityKeyIdentifier=keyid:always 2>/dev/null";
    // ASSERT macros need a function returning void, so a failing openssl run is recorded here but
    // does not stop the case.
    EXPECT_EQ(system(cmd.c_str()), 0);
    return testsupport::readFile(base + ".pem");
}

TEST(CertwrightOrder, RenewalIdentifier)
{
    testsupport::TempDir dir;
    struct Case {
        const char* keyId;
        const char* serial;
        const char* id;
    };
    // The expected id is the key id and the serial, each in unpadded base64url, joined by a dot.
    // The serial uses its DER integer bytes: 0x0405 is 04 05 and gives "BAU", but 0x8501 has its
    // top bit set, needs a leading zero byte to stay positive, and so becomes 00 85 01, "AIUB".
    const Case cases[] = {
        {"01:02:03", "0x0405", "AQID.BAU"},
        {"01:02:03", "0x8501", "AQID.AIUB"},
        {"01:02:03:04", "0x87654321", "AQIDBA.AIdlQyE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string pem = certWith(dir, c.keyId, c.serial);
        EXPECT_EQ(Vevi::Order::certId(pem), c.id);
        Vevi::Directory d = directoryWith(false);
        Vevi::Order renewal(&d, {"a.example"}, json(pem));
        EXPECT_EQ(renewal.getRequestJson()["replaces"], c.id);
    }
    Vevi::Directory d = directoryWith(false);
    // The constructor takes the text without parsing it; it runs outside errorOf, so a throw there
    // would fail the test. The error is expected only when the payload is built.
    Vevi::Order broken(&d, {"a.example"}, json("not a certificate"));
    EXPECT_NE(errorOf([&] { broken.getRequestJson(); }), "(no exception)");
}

TEST(CertwrightOrder, DocumentRoundTripAndUpdates)
{
    json doc{{"status", "pending"},
             {"expires", "2026-01-02T03:04:05.5+01:00"},
             {"identifiers", {{{"type", "dns"}, {"value", "a.example"}}}},
             {"notBefore", "2026-01-01T00:00:00Z"},
             {"notAfter", "2026-04-01T00:00:00Z"},
             {"authorizations", {"https://ca.test/authz/1"}},
             {"finalize", "https://ca.test/finalize/1"},
             {"url", "https://ca.test/order/1"},
             {"authObjs", {{{"identifier", {{"type", "dns"}, {"value", "a.example"}}}, {"status", "pending"}}}}};
    Vevi::Order order(doc);
    json out = order;
    json expected = doc;
    // Times are written in UTC with whole seconds: 03:04:05.5 at +01:00 becomes 02:04:05Z. The
    // other two times already have that form and come back unchanged.
    expected["expires"] = "2026-01-02T02:04:05Z";
    EXPECT_EQ(out, expected);
    // Reading the written form and writing it again must change nothing, otherwise a stored order
    // would drift with each load and save.
    EXPECT_EQ(static_cast<json>(Vevi::Order(out)), out);
    EXPECT_FALSE(order.hasError());

    // The authority's order object has no url and no authObjs: both stay.
    order.update(json{{"status", "valid"}, {"certificate", "https://ca.test/cert/1"}, {"error", nullptr}});
    out = order;
    EXPECT_EQ(out["url"], "https://ca.test/order/1");
    EXPECT_EQ(out["authObjs"].size(), 1u);
    EXPECT_EQ(out["status"], "valid");
    EXPECT_FALSE(out.contains("error"));
    // A null "error" in an update counts as an error being present, yet getError() gives null and
    // the written document has no "error" member. Callers that need the content have to look at
    // getError() as well.
    ASSERT_TRUE(order.hasError());
    EXPECT_TRUE(static_cast<json>(order.getError()).is_null());
    order.update(json{{"error", {{"detail", "boom"}}}});
    EXPECT_EQ(order.getError().getDetail(), "boom");
    // An update replaces only the members it carries, so the earlier error outlives a change of
    // status.
    order.update(json{{"status", "invalid"}});
    EXPECT_EQ(order.getError().getDetail(), "boom");

    EXPECT_EQ(static_cast<json>(Vevi::Order(json::array())), json::object());
    // "none" stands for having no status and is not written back, which leaves an empty object.
    EXPECT_EQ(static_cast<json>(Vevi::Order(json{{"status", "none"}})), json::object());
    // The expected text is what libstdc++ puts into the out_of_range of std::map::at, so this
    // check is tied to that library.
    EXPECT_EQ(errorOf([] { Vevi::Order::status2text(static_cast<Vevi::Order::stati>(9)); }), "map::at");
}

TEST(CertwrightOrder, BadStatusAndMembers)
{
    testsupport::CaptureChannel log;
    // "deactivated" is a status for accounts and authorizations in RFC 8555, not for orders. An
    // unknown word falls back to INVALID with one log entry, whereas a status of the wrong JSON
    // type, as in the next case, throws.
    Vevi::Order odd(json{{"status", "deactivated"}});
    EXPECT_EQ(odd.getStatus(), Vevi::Order::INVALID);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].second, "Failed to find the order status 'deactivated' in status list. fallback to invalid");

    try {
        Vevi::Order numeric(json{{"status", 4}, {"url", "u"}});
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_STREQ(e.what(), "Invalid VEVI response received. Trying again next time.");
        EXPECT_FALSE(e.getFinal());
    }
    EXPECT_EQ(log.got.back().second, "Invalid Order JSON received. Field 'status' is not a string: '{\"status\":4,\"url\":\"u\"}'");
    // For the other members the type errors of nlohmann::json come through unchanged, without the
    // Vevi::Exception that a bad status gets.
    EXPECT_EQ(errorOf([] { Vevi::Order(json{{"authorizations", "x"}}); }),
              "[json.exception.type_error.302] type must be array, but is string");
    EXPECT_EQ(errorOf([] { Vevi::Order(json{{"identifiers", {{{"type", 1}}}}}); }),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(errorOf([] { Vevi::Order(json{{"expires", 1}}); }),
              "[json.exception.type_error.302] type must be string, but is number");
}

TEST(CertwrightAuthorization, ReadsAndWritesItsForm)
{
    testsupport::CaptureChannel log;
    json doc{{"identifier", {{"type", "dns"}, {"value", "example.org"}}},
             {"status", "pending"},
             {"expires", "2026-05-06T07:08:09.123+02:00"},
             {"wildcard", false},
             {"challenges",
              {{{"type", "tls-alpn-01"}, {"url", "u0"}},
               {{"type", "dns-01"}, {"url", "u1"}, {"token", "t1"}, {"status", "pending"}},
               {{"type", "http-01"}, {"url", "u2"}, {"token", "t2"}, {"status", "processing"}}}}};
    Vevi::Authorization a(doc);
    // The tls-alpn-01 entry is dropped with a single warning and the two others keep their order,
    // so positions in getChallenges() need not match positions in the authority's list.
    ASSERT_EQ(a.getChallenges().size(), 2u);
    EXPECT_EQ(a.getChallenges()[0]->getType(), "dns-01");
    EXPECT_EQ(a.getChallenges()[1]->getStatus(), Vevi::Challenge::PROCESSING);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].first, Log::WARNING);
    json out = a;
    EXPECT_EQ(out["expires"], "2026-05-06T05:08:09Z");
    // A wildcard of false is written out, not mistaken for a missing member.
    EXPECT_EQ(out["wildcard"], false);
    EXPECT_EQ(out["challenges"].size(), 2u);
    Vevi::Authorization again(out);
    EXPECT_EQ(static_cast<json>(again), out);

    // Input that is not an object gives an empty authorization that writes itself as null, where
    // an empty order writes an empty object.
    for (const json& empty : {json::array(), json("x"), json()}) {
        Vevi::Authorization e(empty);
        EXPECT_TRUE(static_cast<json>(e).is_null());
    }
    // Status words are compared with their case: "Valid" is unknown and ends as INVALID.
    EXPECT_EQ(Vevi::Authorization(json{{"status", "Valid"}}).getStatus(), Vevi::Authorization::INVALID);
    EXPECT_EQ(Vevi::Authorization(json{{"status", "none"}, {"challenges", nullptr}}).getChallenges().size(), 0u);
    // Members that are present but empty add nothing, so the document is null here too.
    EXPECT_EQ(static_cast<json>(Vevi::Authorization(json{{"identifier", json::object()}, {"challenges", json::array()}})),
              json());
    // A string in place of the list gives the same message as a list entry without a type.
    EXPECT_EQ(errorOf([] { Vevi::Authorization(json{{"challenges", "x"}}); }), "Cant find type for challenge");
    EXPECT_EQ(errorOf([] { Vevi::Authorization(json{{"identifier", {{"value", 1}}}}); }),
              "[json.exception.type_error.302] type must be string, but is number");
    EXPECT_EQ(errorOf([] { Vevi::Authorization(json{{"wildcard", "true"}}); }),
              "[json.exception.type_error.302] type must be boolean, but is string");
    EXPECT_EQ(errorOf([] { Vevi::Authorization(json{{"challenges", {{{"url", "u"}}}}}); }), "Cant find type for challenge");
}

TEST(CertwrightChallenge, RecordsForThePanel)
{
    Vevi::Account account(std::list<std::string>{});
    const std::string thumb = account.getThumbprint();
    auto dns = Vevi::Challenge::create(json{{"type", "dns-01"}, {"token", "tok"}});
    json record = dns->getQvChallenge(account);
    EXPECT_EQ(record.size(), 4u);
    EXPECT_EQ(record["method"], "dns");
    EXPECT_EQ(record["rrtype"], "txt");
    EXPECT_EQ(record["record"], "_acme-challenge.");
    // The TXT value is the SHA-256 digest of token, dot and account thumbprint in unpadded
    // base64url. 32 bytes are 256 bits, at 6 bits a character 43 characters, which the next check
    // confirms.
    EXPECT_EQ(record["contents"], Base64::encode(Hash::hash("tok." + thumb, Hash::SHA256), true, 0));
    EXPECT_EQ(record["contents"].get<std::string>().size(), 43u);

    auto http = Vevi::Challenge::create(json{{"type", "http-01"}, {"token", "Ab-_09"}});
    record = http->getQvChallenge(account);
    // For http-01 the same token and thumbprint text is published as it is, without hashing.
    EXPECT_EQ(record, (json{{"method", "file"}, {"path", "/.well-known/acme-challenge/Ab-_09"}, {"contents", "Ab-_09." + thumb}}));

    // A token becomes a file name and its contents on the panel's side: only
    // the base64url alphabet passes, and the refusal names the challenge.
    struct Bad {
        const char* what;
        std::string token;
        std::string shown; // control bytes appear as '?'
    };
    // The NUL case needs the explicit length 4, since a plain literal would end at "ab". The last
    // case shows that bytes above 0x7f are refused but printed unchanged, because only control
    // bytes turn into '?'.
    const Bad bad[] = {
        {"empty (the path would be the directory)", "", ""},
        {"path traversal with a cron line", "../../../../etc/cron.d/x\n* * * * * root touch /tmp/owned",
         "../../../../etc/cron.d/x?* * * * * root touch /tmp/owned"},
        {"slash", "a/b", "a/b"},
        {"dot", "a.b", "a.b"},
        {"padding", "abc=", "abc="},
        {"standard alphabet", "ab+c", "ab+c"},
        {"blank", "a b", "a b"},
        {"NUL byte", std::string("ab\0c", 4), "ab?c"},
        {"non-ASCII letter", "ab\xc3\xa9", "ab\xc3\xa9"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.what);
        for (const char* type : {"http-01", "dns-01"}) {
            // Creating the challenge succeeds even with a bad token; the refusal has to come from
            // getQvChallenge, for both types.
            auto ch = Vevi::Challenge::create(json{{"type", type}, {"url", "https://ca.test/chall/7"}, {"token", b.token}});
            EXPECT_EQ(errorOf([&] { ch->getQvChallenge(account); }),
                      std::string("Refusing the ") + type + " challenge 'https://ca.test/chall/7': its token '" + b.shown
                          + "' is not base64url");
        }
    }

    auto bare = Vevi::Challenge::create(json{{"type", "dns-01"}});
    EXPECT_EQ(static_cast<json>(*bare), (json{{"type", "dns-01"}}));
    EXPECT_TRUE(bare->getError().is_null());

    testsupport::CaptureChannel log;
    // An unsupported type gives a null pointer and one log entry, so callers must check the
    // result. A missing type throws instead.
    EXPECT_EQ(Vevi::Challenge::create(json{{"type", "DNS-01"}}), nullptr);
    EXPECT_EQ(log.got.size(), 1u);
    EXPECT_EQ(errorOf([] { Vevi::Challenge::create(json{{"url", "u"}}); }), "Cant find type for challenge");
    EXPECT_EQ(Vevi::Challenge::create(json{{"type", "http-01"}, {"status", "ready"}})->getStatus(), Vevi::Challenge::INVALID);

    struct Case {
        json error;
        bool written;
    };
    // An empty object, an empty array and null all count as no error and are not written. An empty
    // string is kept, so the rule is not simply falsiness.
    const Case cases[] = {{json::object(), false}, {json::array(), false}, {json(), false}, {json(""), true},
                          {json{{"detail", "x"}}, true}};
    for (const auto& c : cases) {
        auto ch = Vevi::Challenge::create(json{{"type", "http-01"}, {"error", c.error}});
        EXPECT_EQ(static_cast<json>(*ch).contains("error"), c.written) << c.error;
    }

    json full{{"type", "http-01"}, {"url", "https://ca.test/c/1"}, {"status", "valid"},
              {"validated", "2026-01-01T00:00:00.9Z"}, {"error", {{"detail", "old"}}}, {"token", "t"}};
    auto c = Vevi::Challenge::create(full);
    json back = *c;
    // Only the fraction of "validated" is lost on the way through; everything else, the old error
    // included, must return as given.
    full["validated"] = "2026-01-01T00:00:00Z";
    EXPECT_EQ(back, full);
    EXPECT_EQ(static_cast<json>(*Vevi::Challenge::create(back)), back);
}

} // namespace
