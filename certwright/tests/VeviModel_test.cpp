// The VEVI models on their own: problem documents and the exception, the
// retry time, the account document with its key, payload and binding, and
// the directory with its cache document.

#include "Vevi/Account.h"
#include "Vevi/Directory.h"
#include "Vevi/Exception.h"

#include "TestSupport.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/TlsKey.h"

#include <ctime>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <ctime>

using json = nlohmann::json;
using testsupport::errorOf;

namespace {

// Decodes the base64url parts of a signed object back to raw bytes. A failed decode is recorded as
// a non-fatal failure together with the offending text, and the caller still gets a string, so a
// later comparison may fail as well.
std::string unb64(const std::string& text)
{
    std::vector<unsigned char> out;
    EXPECT_TRUE(Base64::decode(text, out, true)) << text;
    return std::string(out.begin(), out.end());
}

TEST(CertwrightProblem, ReadsAndWritesProblemDocuments)
{
    // One row per input: what labels the row in failure output, in is handed to the Error
    // constructor and out is the document expected back.
    struct Case {
        const char* what;
        json in;
        json out;
    };
    // Three rules are covered. Input that is not an object gives an error that writes null.
    // Subproblems that are empty or not an array are left out instead of being refused. An
    // identifier is kept as its serialized JSON text, so the string plain comes back with its
    // quotes as part of the value. The first row also shows that status is not written back.
    const Case cases[] = {
        {"rate limit", json{{"type", "urn:ietf:params:acme:error:rateLimited"}, {"detail", "slow down"}, {"status", 429}},
         json{{"type", "urn:ietf:params:acme:error:rateLimited"}, {"detail", "slow down"}}},
        {"array", json::array({1, 2}), json()},
        {"number", json(5), json()},
        {"string", json("oops"), json()},
        {"null", json(), json()},
        {"subproblems not an array", json{{"detail", "x"}, {"subproblems", {{"a", 1}}}}, json{{"detail", "x"}}},
        {"empty subproblems", json{{"detail", "x"}, {"subproblems", json::array()}}, json{{"detail", "x"}}},
        {"identifier as text", json{{"identifier", "plain"}, {"instance", "/i/1"}},
         json{{"identifier", "\"plain\""}, {"instance", "/i/1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(static_cast<json>(Vevi::Error(c.in)), c.out);
    }
}

TEST(CertwrightProblem, NestedSubproblemsKeepTheirIdentifiers)
{
    // The extra pair of braces around a subproblem makes a one-element array. With one pair fewer,
    // nlohmann::json would build an object there, and an object is not accepted as a subproblem
    // list.
    json doc{{"type", "urn:ietf:params:acme:error:rejectedIdentifier"},
             {"detail", "some names are refused"},
             {"subproblems",
              {{{"type", "urn:ietf:params:acme:error:caa"},
                {"detail", "CAA forbids"},
                {"identifier", {{"type", "dns"}, {"value", "a.example"}}},
                {"subproblems", {{{"detail", "deeper"}}}}}}}};
    Vevi::Error e(doc);
    ASSERT_TRUE(e.hasSubproblems());
    const Vevi::Error& sub = *e.begin();
    // The identifier object is exposed as compact text, not as JSON. Its keys come out in
    // alphabetical order because nlohmann::json sorts object members by default.
    EXPECT_EQ(sub.getIdentifier(), R"({"type":"dns","value":"a.example"})");
    EXPECT_EQ(sub.getTypeWoUrn(), "caa");
    json back = e;
    EXPECT_EQ(back["subproblems"][0]["identifier"], R"({"type":"dns","value":"a.example"})");
    // Two levels down the detail is still there, so both reading and writing recurse.
    EXPECT_EQ(back["subproblems"][0]["subproblems"][0]["detail"], "deeper");
    // A copy owns its own subproblems.
    Vevi::Error copy(e);
    EXPECT_EQ(static_cast<json>(copy), back);
}

TEST(CertwrightProblem, MistypedMembersAreRefused)
{
    // The expected texts are the library's own messages and are compared whole, so a change in how
    // a member is read shows up here: type goes through get_ref (error 303), while detail and
    // instance go through a converting get (error 302).
    EXPECT_EQ(errorOf([] { Vevi::Error(json{{"type", 4}}); }),
              "[json.exception.type_error.303] incompatible ReferenceType for get_ref, actual type is number");
    EXPECT_EQ(errorOf([] { Vevi::Error(json{{"detail", true}}); }),
              "[json.exception.type_error.302] type must be string, but is boolean");
    EXPECT_EQ(errorOf([] { Vevi::Error(json{{"instance", json::array()}}); }),
              "[json.exception.type_error.302] type must be string, but is array");
}

TEST(CertwrightProblem, TypeWithoutUrn)
{
    // The ACME prefix is cut off when it is present. A type without it, such as about:blank, is
    // returned unchanged.
    EXPECT_EQ(Vevi::Error(json{{"type", "urn:ietf:params:acme:error:badNonce"}}).getTypeWoUrn(), "badNonce");
    EXPECT_EQ(Vevi::Error(json{{"type", "about:blank"}}).getTypeWoUrn(), "about:blank");
}

TEST(CertwrightRetryAfter, PositiveIntegersAndDates)
{
    struct Case {
        const char* text;
        bool posInt;
    };
    // Only plain digits count: no sign, surrounding space or decimal point, and not the empty
    // string. Leading zeros are accepted. The answer matters because parseRetryAfter reads digits
    // as a number of seconds and other text as a date.
    const Case cases[] = {{"", false}, {"+5", false}, {" 5", false}, {"5 ", false}, {"-1", false},
                          {"007", true}, {"120", true}, {"1.5", false}};
    for (const auto& c : cases)
        EXPECT_EQ(Vevi::isPosInt(c.text), c.posInt) << "'" << c.text << "'";

    // An empty header value means no retry time and is not an error.
    EXPECT_TRUE(Vevi::parseRetryAfter("").empty());
    // Bounded by the clock the parser reads: time() reads the kernel's
    // coarse clock, which can still name the last second for a few
    // milliseconds after CLOCK_REALTIME has passed into the next one.
    const auto realtimeSeconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // The clock is read on both sides of the call because the second may turn in between. With
    // before = 1000 and after = 1001, results of 1120 and 1121 both pass; a comparison with a
    // single reading would fail now and then.
    const time_t before = realtimeSeconds();
    Date in2min = Vevi::parseRetryAfter("120");
    const time_t after = realtimeSeconds();
    EXPECT_GE(in2min.toEpoch(), before + 120);
    EXPECT_LE(in2min.toEpoch(), after + 120);
    EXPECT_EQ(Vevi::parseRetryAfter("Wed, 21 Oct 2026 07:28:00 GMT").toIso8601(), "2026-10-21T07:28:00Z");
    // The offset is applied, not dropped: 07:28 at +0200 is 05:28 UTC.
    EXPECT_EQ(Vevi::parseRetryAfter("Wed, 21 Oct 2026 07:28:00 +0200").toIso8601(), "2026-10-21T05:28:00Z");
    EXPECT_EQ(errorOf([] { Vevi::parseRetryAfter("soon"); }), "Failed to parse RFC2822 timestring: 'soon'");
    // All digits, so this is taken as seconds, but the value does not fit in 64 bits and
    // std::stoll throws. The bare function name is the message libstdc++ gives its out_of_range
    // error, so this check depends on that standard library.
    EXPECT_EQ(errorOf([] { Vevi::parseRetryAfter("99999999999999999999999"); }), "stoll");
}

TEST(CertwrightException, CarriesProblemFinalFlagAndRetryTime)
{
    // Without a problem document getErr returns a null pointer, so callers must test hasErr or the
    // pointer before using it.
    Vevi::Exception plain("no problem", false, "");
    EXPECT_STREQ(plain.what(), "no problem");
    EXPECT_FALSE(plain.hasErr());
    EXPECT_EQ(plain.getErr(), nullptr);
    EXPECT_FALSE(plain.getFinal());
    EXPECT_TRUE(plain.getRetryAfter().empty());

    Vevi::Exception withDoc(std::string("with doc"), Vevi::Error(json{{"detail", "d"}}), true,
                            "Thu, 01 Jan 2026 00:00:10 GMT");
    ASSERT_TRUE(withDoc.hasErr());
    EXPECT_EQ(withDoc.getErr()->getDetail(), "d");
    EXPECT_TRUE(withDoc.getFinal());
    EXPECT_EQ(withDoc.getRetryAfter().toIso8601(), "2026-01-01T00:00:10Z");
    // Thrown and caught by value: the copy owns its own document.
    try {
        throw withDoc;
    } catch (const Vevi::Exception& e) {
        EXPECT_EQ(e.getErr()->getDetail(), "d");
    }
    // The retry text is parsed inside the constructor. With unreadable text the parser's error is
    // what leaves the throw site, and the intended Vevi::Exception never comes into being.
    EXPECT_EQ(errorOf([] { Vevi::Exception("x", true, "later"); }), "Failed to parse RFC2822 timestring: 'later'");
}

// ---- account

json docOf(const Vevi::Account& a)
{
    // Returns a fresh copy of the account's document. Tests that change the account have to call
    // it again, as an earlier copy does not follow.
    return static_cast<json>(a);
}

TEST(CertwrightAccount, NewAccountPrefixesContactsAndHasOnlyWhatWasSet)
{
    Vevi::Account a(std::list<std::string>{"ops@example.org", "mailto:admin@example.org", "MAILTO:x@example.org"});
    json doc = docOf(a);
    EXPECT_EQ(doc["contact"], json({"mailto:ops@example.org", "mailto:admin@example.org", "mailto:MAILTO:x@example.org"}));
    // The two members are contact and privateKey. Values that were never set are absent, not
    // written as null or empty.
    EXPECT_EQ(doc.size(), 2u) << doc.dump();
    EXPECT_EQ(a.getPrivateKey().getType(), TlsKey::EC);
    EXPECT_EQ(dynamic_cast<const TlsKeyEc&>(a.getPrivateKey()).getCurveName(), "prime256v1");

    // Agreement has three states: unset, true and false. An explicit false must still be written,
    // so this call adds a member to the document.
    a.setTermsOfServiceAgreed(false);
    a.setEABHmac("aGVsbG8");
    a.setEABKid("kid-7");
    doc = docOf(a);
    EXPECT_EQ(doc["termsOfServiceAgreed"], false);
    EXPECT_EQ(doc["eab-hmac"], "aGVsbG8");
    EXPECT_EQ(doc["eab-kid"], "kid-7");
    // The two members from before plus the agreement flag and the two binding credentials.
    EXPECT_EQ(doc.size(), 5u);
    // Two accounts never share a key.
    Vevi::Account b(std::list<std::string>{});
    EXPECT_NE(docOf(b)["privateKey"], docOf(a)["privateKey"]);
    // An empty contact list is left out entirely, not written as an empty array.
    EXPECT_FALSE(docOf(b).contains("contact"));
}

TEST(CertwrightAccount, DocumentRoundTrip)
{
    Vevi::Account seed(std::list<std::string>{});
    // A generated account supplies a real PEM key, since the document constructor imports the key
    // and would refuse a placeholder.
    const std::string pem = docOf(seed)["privateKey"];
    json in{{"privateKey", pem},
            {"contact", {"mailto:a@example.org"}},
            {"termsOfServiceAgreed", true},
            {"eab-hmac", "aGVsbG8"},
            {"eab-kid", "kid"},
            {"url", "https://ca.test/acct/1"},
            {"agreement", "https://ca.test/tos"},
            {"id", "42"},
            {"createdAt", "2025-03-01T10:30:00.250+01:00"},
            {"initialIp", "192.0.2.1"},
            {"ignored", "member"}};
    Vevi::Account a(in);
    json out = docOf(a);
    json expected = in;
    // Members the model does not know are dropped on reading.
    expected.erase("ignored");
    // Times are normalized to UTC whole seconds: 10:30:00.250 at +01:00 becomes 09:30:00Z.
    expected["createdAt"] = "2025-03-01T09:30:00Z";
    // Comparing the whole document also shows that the PEM text survives import and export
    // unchanged.
    EXPECT_EQ(out, expected);
    EXPECT_EQ(a.getUrl(), "https://ca.test/acct/1");
    EXPECT_EQ(a.getId(), "42");

    // RSA keys in both PEM structures come back.
    auto rsa = TlsKey::generate("rsa-2048");
    Vevi::Account r(json{{"privateKey", rsa->pem()}});
    EXPECT_EQ(r.getPrivateKey().getType(), TlsKey::RSA);
    EXPECT_EQ(docOf(r).size(), 1u);
}

TEST(CertwrightAccount, BadDocumentsAreRefused)
{
    Vevi::Account seed(std::list<std::string>{});
    const std::string pem = docOf(seed)["privateKey"];
    struct Case {
        const char* what;
        json doc;
        std::string error;
    };
    // Rows with a bad optional member carry the valid key, so that the member under test causes
    // the failure and not a missing key. A document that is not an object is reported like one
    // without a key. The two date rows differ: a readable time without a zone has its own message,
    // because it names no definite instant.
    const Case cases[] = {
        {"not an object", json::array(), "input 'privateKey' required for Account"},
        {"no key", json{{"url", "x"}}, "input 'privateKey' required for Account"},
        {"key not a string", json{{"privateKey", 5}}, "[json.exception.type_error.302] type must be string, but is number"},
        {"key not PEM", json{{"privateKey", "garbage"}}, "key import failed"},
        {"contact a string", json{{"privateKey", pem}, {"contact", "a@b"}},
         "[json.exception.type_error.302] type must be array, but is string"},
        {"contact of numbers", json{{"privateKey", pem}, {"contact", {1}}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {"flag not boolean", json{{"privateKey", pem}, {"termsOfServiceAgreed", "yes"}},
         "[json.exception.type_error.302] type must be boolean, but is string"},
        {"url not a string", json{{"privateKey", pem}, {"url", 1}},
         "[json.exception.type_error.302] type must be string, but is number"},
        {"date without zone", json{{"privateKey", pem}, {"createdAt", "2025-03-01T10:30:00"}},
         "Failed to parse RFC3339 datetime string (no offset or Z): '2025-03-01T10:30:00'"},
        {"no date", json{{"privateKey", pem}, {"createdAt", "yesterday"}},
         "Failed to parse RFC3339 datetime string: 'yesterday'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A substring search, so text around the expected message does not matter. When the check
        // fails, the constructor is run again to print the full message.
        EXPECT_NE(errorOf([&] { Vevi::Account a(c.doc); }).find(c.error), std::string::npos)
            << errorOf([&] { Vevi::Account a(c.doc); });
    }
    // Caught by type here because errorOf yields just the text. A missing key must be a final
    // Vevi::Exception, and it carries no problem document since no server was involved.
    try {
        Vevi::Account a(json::object());
        FAIL();
    } catch (const Vevi::Exception& e) {
        EXPECT_TRUE(e.getFinal());
        EXPECT_FALSE(e.hasErr());
    }
}

TEST(CertwrightAccount, PayloadAndExternalAccountBinding)
{
    Vevi::Account a(std::list<std::string>{"a@example.org"});
    a.setTermsOfServiceAgreed(true);
    // Neither flag nor contacts nor binding: no member at all.
    Vevi::Account bare(std::list<std::string>{});
    EXPECT_TRUE(bare.getRequestJson(true, "https://ca.test/new-account").is_null());

    // The flag asks for the external account binding, but without credentials it has no effect and
    // the plain payload comes back without error.
    json plain = a.getRequestJson(true, "https://ca.test/new-account");
    EXPECT_EQ(plain, (json{{"contact", {"mailto:a@example.org"}}, {"termsOfServiceAgreed", true}}));

    // Only one credential: no binding, no error.
    a.setEABKid("kid-1");
    // The URL is empty on purpose. It is not looked at while the HMAC key is missing, so a kid
    // alone does not throw.
    EXPECT_FALSE(a.getRequestJson(true, "").contains("externalAccountBinding"));

    // Exactly 32 bytes, the smallest key size RFC 7518 allows for HS256.
    const std::string secret = "a MAC key of 32 bytes, exactly!!";
    // The account takes the key as base64url text, while the HMAC call below needs the raw bytes,
    // so both forms are kept.
    const std::string hmacKey = Base64::encode(secret.data(), secret.size(), true, 0);
    a.setEABHmac(hmacKey);
    // With the flag off the binding is skipped even though both credentials are set, and the empty
    // URL does not matter. The same call with the flag on must throw, because the URL goes into
    // the signed header.
    EXPECT_FALSE(a.getRequestJson(false, "").contains("externalAccountBinding"));
    EXPECT_EQ(errorOf([&] { a.getRequestJson(true, ""); }), "adding External account binding requires URL");

    json eab = a.getRequestJson(true, "https://ca.test/new-account")["externalAccountBinding"];
    ASSERT_TRUE(eab.is_object());
    // The binding is a flattened JWS: protected, payload and signature, with no unprotected
    // header.
    EXPECT_EQ(eab.size(), 3u);
    json header = json::parse(unb64(eab["protected"]));
    EXPECT_EQ(header, (json{{"alg", "HS256"}, {"kid", "kid-1"}, {"url", "https://ca.test/new-account"}}));
    Jwk pub(a.getPrivateKey());
    // The signed payload is the account's public key. This is what ties the external account to
    // this ACME key.
    EXPECT_EQ(json::parse(unb64(eab["payload"])), pub.getPublicKey());
    // The signature covers the encoded texts joined by a dot, exactly as sent. Signing the decoded
    // JSON would give a different MAC.
    const std::string input = eab["protected"].get<std::string>() + "." + eab["payload"].get<std::string>();
    unsigned char mac[32];
    unsigned int macLength = 0;
    // The MAC is recomputed directly with OpenSSL, so the expected value does not come from the
    // signing code under test.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &macLength);
    EXPECT_EQ(unb64(eab["signature"]), std::string(reinterpret_cast<char*>(mac), macLength));

    // The setter accepts any text. A key that cannot be decoded shows up only when the binding is
    // built.
    a.setEABHmac("not*base64");
    EXPECT_EQ(errorOf([&] { a.getRequestJson(true, "https://x"); }), "JWK parse error: error while decoding k");
}

TEST(CertwrightAccount, ThumbprintIsTheRfc7638Digest)
{
    Vevi::Account a(std::list<std::string>{});
    const std::string thumb = a.getThumbprint();
    // A SHA-256 digest has 256 bits; at six bits per character that takes 43 characters, with no
    // padding.
    EXPECT_EQ(thumb.size(), 43u);
    EXPECT_EQ(thumb.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    Jwk jwk(a.getPrivateKey());
    json pub = jwk.getPublicKey();
    // The hashed text is assembled by hand because RFC 7638 fixes every byte: the required members
    // only, in alphabetical order (crv, kty, x, y), without spaces. One additional member or blank
    // would give another digest.
    const std::string compact = R"({"crv":"P-256","kty":"EC","x":")" + pub["x"].get<std::string>() + R"(","y":")"
                                + pub["y"].get<std::string>() + "\"}";
    EXPECT_EQ(thumb, Base64::encode(Hash::hash(compact, Hash::SHA256), true, 0));
}

TEST(CertwrightAccount, UpdateFromTheAuthority)
{
    Vevi::Account a(std::list<std::string>{});
    a.update(json::array()); // no object: nothing changes
    a.update(json{{"contact", {"mailto:new@example.org"}},
                  {"id", "7"},
                  {"createdAt", "2026-01-02T03:04:05Z"},
                  {"initialIp", "198.51.100.1"},
                  {"agreement", "https://ca.test/tos"},
                  {"url", "ignored"},
                  {"termsOfServiceAgreed", true}});
    json doc = docOf(a);
    EXPECT_EQ(doc["contact"], json({"mailto:new@example.org"}));
    EXPECT_EQ(doc["id"], "7");
    EXPECT_EQ(doc["createdAt"], "2026-01-02T03:04:05Z");
    EXPECT_EQ(doc["initialIp"], "198.51.100.1");
    EXPECT_EQ(doc["agreement"], "https://ca.test/tos");
    // The url and the agreement flag are not taken from the authority's document, although both
    // were in it.
    EXPECT_FALSE(doc.contains("url"));
    EXPECT_FALSE(doc.contains("termsOfServiceAgreed"));
    // Contacts of the account win over the authority's.
    a.update(json{{"contact", {"mailto:other@example.org"}}});
    // The authority's contact was accepted above because the account had none. Once there is one,
    // later updates leave it alone.
    EXPECT_EQ(docOf(a)["contact"], json({"mailto:new@example.org"}));
    // A bad date stops the update, fields read before it keep their values.
    EXPECT_NE(errorOf([&] { a.update(json{{"id", "8"}, {"createdAt", "never"}}); }).find("RFC3339"), std::string::npos);
    // This relies on id being read before createdAt. An update is not atomic: after an exception
    // the account may hold some of the new values.
    EXPECT_EQ(a.getId(), "8");
}

TEST(CertwrightAccount, MaskForLog)
{
    struct Case {
        const char* what;
        json in;
        json out;
    };
    // Masking goes by key at the top level and ignores the type of the value, so a nested object
    // is replaced as a whole. Keys that are absent are not added, and documents that are not
    // objects pass through untouched.
    const Case cases[] = {
        {"all secrets", json{{"privateKey", "k"}, {"eab-hmac", "h"}, {"eab-kid", "i"}, {"url", "u"}},
         json{{"privateKey", "~~~REDACTED~~~"}, {"eab-hmac", "~~~REDACTED~~~"}, {"eab-kid", "~~~REDACTED~~~"}, {"url", "u"}}},
        {"absent ones not added", json{{"privateKey", "k"}, {"url", "u"}}, json{{"privateKey", "~~~REDACTED~~~"}, {"url", "u"}}},
        {"non-string values too", json{{"privateKey", {{"nested", "k"}}}}, json{{"privateKey", "~~~REDACTED~~~"}}},
        {"array unchanged", json::array({"privateKey"}), json::array({"privateKey"})},
        {"string unchanged", json("privateKey"), json("privateKey")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // maskForLog works in place, so the constant row is copied first.
        json v = c.in;
        Vevi::Account::maskForLog(v);
        EXPECT_EQ(v, c.out);
    }
}

// ---- directory

json fullDirectory()
{
    // A document with every endpoint and meta member the directory tests look at. The cache tests
    // reuse it as the stored entry, so they can recognize it by its newNonce value.
    return json{{"newNonce", "https://ca.test/nonce"},
                {"newAccount", "https://ca.test/acct"},
                {"newOrder", "https://ca.test/order"},
                {"newAuthz", "https://ca.test/authz"},
                {"revokeCert", "https://ca.test/revoke"},
                {"keyChange", "https://ca.test/key"},
                {"renewalInfo", "https://ca.test/ari"},
                {"meta",
                 {{"termsOfService", "https://ca.test/tos"},
                  {"website", "https://ca.test"},
                  {"caaIdentities", {"ca.test", "ca.example"}},
                  {"externalAccountRequired", true},
                  {"profiles", {{"tlsserver", "x"}, {"classic", "y"}}}}}};
}

TEST(CertwrightDirectory, ReadsTheDocumentAndWritesItBack)
{
    Vevi::Directory d(fullDirectory());
    EXPECT_EQ(d.getRenewalInfo(), "https://ca.test/ari");
    EXPECT_EQ(d["newOrder"], "https://ca.test/order");
    EXPECT_EQ(d["keyChange"], "https://ca.test/key");
    // The index operator serves the request endpoints by name and throws for other names. The
    // renewalInfo address is present in the document but is reachable only through its getter.
    EXPECT_EQ(errorOf([&] { d["renewalInfo"]; }), "Vevi::Directory Invalid url requested!");
    EXPECT_TRUE(d.isExternalAccountRequired());
    EXPECT_TRUE(d.hasProfile("classic"));
    // Profile names are matched with exact case.
    EXPECT_FALSE(d.hasProfile("Classic"));
    EXPECT_EQ(d.getCaaIdentities(), (std::list<std::string>{"ca.test", "ca.example"}));

    // The written form must be readable again, since the cache stores directories as JSON. The two
    // written documents are compared, and the checks after them confirm that the meta values
    // survive the trip.
    Vevi::Directory again(static_cast<json>(d));
    EXPECT_EQ(static_cast<json>(again), static_cast<json>(d));
    EXPECT_TRUE(again.hasProfile("tlsserver"));
    EXPECT_EQ(again.getTermsOfService(), "https://ca.test/tos");

    // A document that is not an object gives an empty directory without throwing, so callers see
    // empty addresses. An object with a mistyped address is refused, as the check after the loop
    // shows.
    for (const json& odd : {json("text"), json(7), json(true), json::array({1})}) {
        Vevi::Directory empty(odd);
        EXPECT_EQ(empty.getNewNonce(), "");
        EXPECT_FALSE(empty.isExternalAccountRequired());
    }
    EXPECT_EQ(errorOf([] { Vevi::Directory(json{{"newNonce", 1}}); }),
              "[json.exception.type_error.302] type must be string, but is number");
    // A meta of the wrong type is ignored and the endpoints are still read.
    Vevi::Directory badMeta(json{{"newNonce", "n"}, {"meta", "not an object"}});
    EXPECT_EQ(badMeta.getNewNonce(), "n");
}

// The directory cache is static and shared by the whole process. Clearing it before and after each
// test keeps entries from leaking in either direction, whatever order the tests run in.
class CertwrightDirectoryCache : public ::testing::Test {
protected:
    void SetUp() override { Vevi::Directory::clearCache(); }
    void TearDown() override { Vevi::Directory::clearCache(); }
};

TEST_F(CertwrightDirectoryCache, LoadsValidEntriesWritesNothingUnlessFetched)
{
    const int64_t now = time(nullptr);
    // One entry has an hour left and the other ran out a second ago. Both hold the same directory,
    // so expiry alone decides between them.
    json cache{{"directory",
                {{"https://valid.test/dir", {{"tsExpire", now + 3600}, {"dir", fullDirectory()}}},
                 {"https://expired.test/dir", {{"tsExpire", now - 1}, {"dir", fullDirectory()}}}}}};
    Vevi::Directory::loadCache(cache);
    // The valid entry is used without any request (the host does not exist).
    Vevi::Directory* d = Vevi::Directory::get("https://valid.test/dir", json{{"newNonce", "override ignored"}});
    // The cached value wins: the document passed as second argument is not applied to an entry
    // that came from the cache.
    EXPECT_EQ(d->getNewNonce(), "https://ca.test/nonce");
    json out = json::object();
    // dumpCache leaves its argument untouched unless a directory was fetched, so a caller can tell
    // from it whether there is anything to save.
    Vevi::Directory::dumpCache(out);
    EXPECT_TRUE(out.empty()) << "nothing was fetched, nothing goes back";

    // The expired entry was dropped: getting it means fetching, which fails
    // here and leaves the cache as it was.
    EXPECT_NE(errorOf([] { Vevi::Directory::get("https://expired.test/dir", json()); }).find("Curl easy perform failed"),
              std::string::npos);
    // The failed fetch must not count as a change, nor leave an entry behind.
    Vevi::Directory::dumpCache(out);
    EXPECT_TRUE(out.empty());
}

TEST_F(CertwrightDirectoryCache, EntryExpiringNowIsLoadedButNotUsed)
{
    // An entry is usable only while the clock is below tsExpire. With tsExpire = 1000, a load at
    // second 1000 still keeps the entry, but get at 1000 must already treat it as expired.
    const int64_t now = time(nullptr);
    // The second may turn between loading and getting; either way the entry
    // must not be used.
    Vevi::Directory::loadCache(json{{"directory", {{"https://now.invalid/dir", {{"tsExpire", now}, {"dir", fullDirectory()}}}}}});
    // The curl error proves that get passed over the entry and tried the network. The .invalid
    // domain is reserved and never resolves, so the fetch cannot succeed by chance.
    EXPECT_NE(errorOf([] { Vevi::Directory::get("https://now.invalid/dir", json()); }).find("Curl easy perform failed"),
              std::string::npos);
}

TEST_F(CertwrightDirectoryCache, MalformedCacheDocuments)
{
    // A cache without usable content is the same as no cache. An exception from one of these calls
    // would fail the test.
    for (const json& ignored : {json(), json::array(), json{{"directory", nullptr}}, json{{"directory", json::object()}},
                                json{{"other", 1}}}) {
        Vevi::Directory::loadCache(ignored);
    }
    // Once there is an entry its shape is checked strictly, and the JSON library's errors reach
    // the caller: a missing expiry, an entry that is not an object, and an expiry that is not a
    // number.
    EXPECT_EQ(errorOf([] { Vevi::Directory::loadCache(json{{"directory", {{"u", {{"dir", json::object()}}}}}}); }),
              "[json.exception.out_of_range.403] key 'tsExpire' not found");
    EXPECT_EQ(errorOf([] { Vevi::Directory::loadCache(json{{"directory", {{"u", "x"}}}}); }),
              "[json.exception.type_error.304] cannot use at() with string");
    EXPECT_EQ(errorOf([] { Vevi::Directory::loadCache(json{{"directory", {{"u", {{"tsExpire", "soon"}, {"dir", {}}}}}}}); }),
              "[json.exception.type_error.302] type must be number, but is string");
}

} // namespace
