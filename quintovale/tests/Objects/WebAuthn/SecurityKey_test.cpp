// Security keys and passkeys against an independent software authenticator
// (Python with cryptography and cbor2, doing the browser's part of the
// ceremonies), on SQLite and on the private MariaDB server; the forms run in
// the browser session of a real login.

#include "WebSessionFixture.h"
#include "server/Objects/WebAuthn/AttestationObject.h"
#include "server/Objects/WebAuthn/Registration.h"
#include "server/Objects/WebAuthn/WebAuthn.h"

#include "common/Util.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>

namespace securitykey_test {

using nlohmann::json;
using Objects::WebAuthn::Preferences;
using Objects::WebAuthn::Registration;
using Objects::WebAuthn::WebAuthn;
using Bytes = std::vector<unsigned char>;

namespace {

// The origin carries the port, while the relying party id below is the bare host name. An
// assertion is checked against both, so a change of host has to be made in both constants.
const std::string kAppId = "https://panel.example.net:8443";
const std::string kRpId = "panel.example.net";
// Goes into the challenges built by passkeyChallenge() and into the direct calls of validate(). A
// challenge sealed with another salt is refused as "Invalid challenge".
const std::string kSalt = "session-salt-of-this-panel";

// A decoding failure marks the test as failed but does not stop it. The caller then goes on with
// whatever is in out, so later failures in the same test may only be a consequence.
Bytes decode(const std::string& text)
{
    Bytes out;
    EXPECT_TRUE(Base64::decode(text, out, false)) << text;
    return out;
}

// Turns a call into the text of its exception, so that a refusal can be compared with EXPECT_EQ.
// The marker returned without an exception differs from the expected messages, so a call that
// wrongly succeeds shows up as a mismatch. The result of fn itself is lost.
std::string messageOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

// The keys of admin (user 1) and of c200 (user 4), whose password is
// "other" here.
class SecurityKey : public websessiontest::WebDb {
protected:
    static constexpr uint32_t kOther = 4;

    // The base class has to run first, because the UPDATE needs its database and the row of user
    // 4. The salt of the hash is fixed, so the stored value is the same in each run. Registration
    // asks for the password, hence the known "other".
    void SetUp() override
    {
        WebDb::SetUp();
        const std::string hash = "{PBKDF2}" + PasswordHash::pbkdf2("other", {8, 7, 6, 5, 4, 3, 2, 1}, 1000);
        exec("UPDATE USERS SET U_PASSWORD='" + hash + "', U_RANDOM='r2' WHERE U_ID=4");
    }

    // Runs fn in a request of the user's browser session.
    void asUser(uint32_t user, const std::function<void(WebSession&)>& fn)
    {
        // Only user 1 maps to admin; every other id ends up in the session of c200. A test with a
        // third user needs this line and the password choice in firstStep() extended.
        inSession(user == 1 ? "admin" : "c200", fn, user == 1 ? "secret" : "other");
    }

    // One run of the authenticator over a list of operations.
    json authenticator(const std::vector<json>& ops)
    {
        json request = json::object();
        // The keys live in this file between runs. Each call starts a new process, and a "get"
        // operation finds the key that an earlier "create" stored under the same "cred" name.
        request["state"] = _dir.file("keys.json");
        request["ops"] = json::array();
        for (const auto& op : ops)
            request["ops"].push_back(op);
        auto r = testsupport::run({"/usr/bin/python3", QV_TEST_SOURCE_DIR "/Objects/WebAuthn/webauthn_authenticator.py"}, request.dump());
        // A bad exit status is reported together with the output, but the test goes on. If the
        // output is no JSON, parse() throws and ends the test there.
        EXPECT_EQ(r.status, 0) << r.out;
        return json::parse(r.out);
    }

    json createOp(const std::string& cred, const std::string& challenge, const json& overrides = json::object())
    {
        // Defaults describe a correct registration. update() replaces members of the same name and
        // adds new ones, so {"origin", ...} overrides a default while {"fmt", "packed"} is an
        // extra instruction.
        json op{{"op", "create"}, {"cred", cred}, {"challenge", challenge}, {"origin", kAppId}, {"rpId", kRpId}};
        op.update(overrides);
        return op;
    }

    json getOp(const std::string& cred, const std::string& challenge, uint32_t counter,
               const json& overrides = json::object())
    {
        // The counter is a required argument because the server compares it with the stored one.
        // Each test has to choose it so that a refusal comes from the defect under test and not
        // from a counter that stands still.
        json op{{"op", "get"}, {"cred", cred}, {"challenge", challenge}, {"origin", kAppId}, {"rpId", kRpId},
                {"counter", counter}};
        op.update(overrides);
        return op;
    }

    json credentials(const json& answer)
    {
        // Takes over just the members the form expects from the browser. The authenticator's
        // answer also holds "credId", the same id in another encoding, which is left out here.
        return {{"type", "public-key"}, {"rawId", answer["rawId"]}, {"clientDataJSON", answer["clientDataJSON"]},
                {"attestationObject", answer["attestationObject"]}, {"attachment", "cross-platform"}};
    }

    // Leaves a pending row in FIDOCHALLENGES for the user and returns its challenge. A later first
    // step of the same user replaces that row, so the registration has to be finished before the
    // next one starts.
    std::string firstStep(uint32_t user, const std::string& name)
    {
        Registration form({{"name", name}, {"password", user == 1 ? "secret" : "other"}}, "en");
        std::string challenge;
        asUser(user, [&](WebSession& s) { challenge = form.createChallenge(*conn, s)["challenge"]; });
        return challenge;
    }

    // Both steps of the form; the new key's id.
    uint64_t registerKey(uint32_t user, const std::string& name, const std::string& cred,
                         const json& overrides = json::object())
    {
        // The argument is evaluated from the inside out: the first step stores the challenge, the
        // authenticator then signs it, and index 0 picks the answer to the single operation.
        json answer = authenticator({createOp(cred, firstStep(user, name), overrides)})[0];
        Registration second({{"name", name}, {"credentials", credentials(answer)}}, "en");
        second.save(*conn, user, kAppId);
        // The lookup goes by name without the user, so names have to differ between users within
        // one test. Otherwise the id returned could be that of another user's key.
        return number(("SELECT F_ID FROM FIDO WHERE F_NAME='" + name + "'").c_str());
    }

    uint64_t number(const char* sql)
    {
        auto s = conn->prepare(sql);
        s->execute();
        DB::Row* row = s->fetchRow();
        // UINT64_MAX stands for "no row", which keeps a missing row apart from a counter or a
        // count of 0.
        return row ? row->uint64((unsigned short)0) : UINT64_MAX;
    }
    std::string text(const std::string& sql)
    {
        auto s = conn->prepare(sql.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        // Markers keep a missing row and a NULL column apart, and both apart from an empty string.
        // The value is copied into the returned string before the statement that owns the row goes
        // away.
        return !row ? "<no row>" : row->string((unsigned short)0) ? row->string((unsigned short)0) : "<null>";
    }

    bool secondFactor(uint32_t user, const std::string& handle, const json& a)
    {
        // A refused assertion can come back in two ways: false when signature, origin, flags or
        // counter do not fit, an exception when the challenge differs or the user has no such key.
        // Tests for the second kind wrap this in messageOf().
        return WebAuthn::validate(*conn, kAppId, user, handle, decode(a["authenticatorData"]),
                                  decode(a["clientDataJSON"]), decode(a["signature"]));
    }

    // A passkey challenge as the session login issues it.
    static std::string passkeyChallenge(int64_t age, const std::string& salt = kSalt, size_t length = 56)
    {
        // The layout is 32 random bytes, 8 bytes of issue time and then the check value, 56 bytes
        // by default. Random bytes make two challenges of the same second differ.
        Bytes c(32);
        common::Util::fillRandom(c);
        // A negative age gives a time in the future: passkeyChallenge(-10) claims to be issued ten
        // seconds from now.
        const uint64_t issued = static_cast<uint64_t>(time(nullptr) - age);
        // Writes the time with the most significant byte first, in eight steps from shift 56 down
        // to 0. The loop variable has to be signed, since it ends by reaching -8.
        for (int s = 56; s >= 0; s -= 8)
            c.push_back(static_cast<unsigned char>(issued >> s));
        // The function receives a pointer without a length, so random bytes and time must both be
        // in place before the call. The result is appended afterwards, because growing the vector
        // may move its data.
        Bytes check = WebAuthn::passkeyCheckValue(c.data(), salt);
        c.insert(c.end(), check.begin(), check.end());
        // Fixes the total size. With a length of 55 the last byte of the check value is cut off,
        // which gives a challenge that is nearly right but must be refused.
        c.resize(length);
        return Base64::encode(c);
    }

    uint64_t passkey(const json& a, const std::string& userHandle, std::string* challengeOut = nullptr)
    {
        // Returns the id of the key that signed, or 0 when the assertion does not hold. Problems
        // with the challenge and an unknown user handle arrive as exceptions instead. The handle
        // is passed in Base64, as the database stores it.
        return WebAuthn::validate(*conn, kAppId, a["rawId"], decode(a["authenticatorData"]),
                                  decode(a["clientDataJSON"]), decode(a["signature"]), decode(userHandle),
                                  challengeOut, kSalt);
    }

    // Belongs to the fixture object, which gtest creates anew for each test, so keys of one test
    // are not visible to another.
    testsupport::TempDir _dir{"qvwebauthn"};
};

TEST_P(SecurityKey, RegistrationStoresTheCredentialOfThePendingChallenge)
{
    const std::string challenge = firstStep(1, "Yubi");
    // Has to be read before save(), which deletes the pending row. The same handle must then
    // appear in the stored key, since a passkey login finds the user by it.
    const std::string userHandle = text("SELECT FC_USERHANDLE FROM FIDOCHALLENGES WHERE FC_USERID=1");
    json answer = authenticator({createOp("yubi", challenge)})[0];
    Registration second({{"name", "Yubi"}, {"credentials", credentials(answer)}}, "en");
    second.save(*conn, 1, kAppId);

    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDOCHALLENGES"), 0u);
    EXPECT_EQ(text("SELECT F_USERHANDLE FROM FIDO WHERE F_NAME='Yubi'"), userHandle);
    EXPECT_EQ(text("SELECT F_KEYHANDLE FROM FIDO WHERE F_NAME='Yubi'"), answer["rawId"]);
    // A P-256 public key as an uncompressed point has 65 bytes. In Base64 that is 21 groups of
    // three bytes giving 84 characters, plus 3 characters for the last two bytes, without padding:
    // 87.
    EXPECT_EQ(text("SELECT F_PUBKEY FROM FIDO WHERE F_NAME='Yubi'").size(), 87u);
    EXPECT_EQ(number("SELECT F_TYPE FROM FIDO WHERE F_NAME='Yubi'"), 1u);

    // The same answer again finds no pending registration.
    Registration again({{"name", "Yubi"}, {"credentials", credentials(answer)}}, "en");
    EXPECT_EQ(messageOf([&] { again.save(*conn, 1, kAppId); }), "No challenge found.");

    // Self attestation of the packed format is verified and accepted; flags
    // without user verification make a plain security key.
    registerKey(1, "Packed", "packed", {{"fmt", "packed"}, {"flags", 0x41}});
    auto list = WebAuthn::getList(*conn, 1, "en");
    ASSERT_EQ(list.size(), 2u);
    json packed = list.front(), yubi = list.back();
    EXPECT_EQ(packed["name"], "Packed");
    EXPECT_EQ(packed["type"], "WebAuthn");
    EXPECT_EQ(yubi["type"], "Passkey");
    // The list gives the id in the encoding of "credId", while the column F_KEYHANDLE checked
    // above holds the form of "rawId". Code that compares the two has to convert one of them.
    EXPECT_EQ(yubi["keyHandle"], answer["credId"]);
    EXPECT_TRUE(yubi.contains("registered"));
    EXPECT_FALSE(yubi.contains("lastUsed"));
}

TEST_P(SecurityKey, RegistrationAnswersThatDoNotFitAreRefusedAndTheChallengeStays)
{
    // Each case changes one thing in an otherwise correct answer, so the expected message names
    // the check that caught it. The origin with a longer host name begins like the right one and
    // would pass a comparison of prefixes. Flags 0x44 keep user verification and attested data but
    // drop user presence.
    struct Case {
        const char* what;
        json overrides;
        std::string expected;
    } cases[] = {
        {"other challenge", {{"challenge", Base64::encode(Bytes(32, 7))}}, "Challenge doesn't match"},
        {"assertion type", {{"type", "webauthn.get"}}, "Unknown/unsupported response type"},
        {"other origin", {{"origin", "https://panel.example.net.evil.test:8443"}}, "Origin doesn't match"},
        {"other port", {{"origin", "https://panel.example.net"}}, "Origin doesn't match"},
        {"other relying party", {{"rpId", "evil.test"}}, "Relying party id doesn't match"},
        {"user not present", {{"flags", 0x44}}, "User not present"},
        {"P-384 key", {{"curve", "P-384"}}, "Invalid/unsupported key"},
        {"RS256 algorithm", {{"coseAlg", -257}}, "Invalid/unsupported key"},
    };
    // One challenge serves all cases, which works only because a refused save() leaves it pending.
    // The check at the end of the test confirms that.
    const std::string challenge = firstStep(1, "Key");
    std::vector<json> ops;
    for (const auto& c : cases)
        ops.push_back(createOp(c.what, challenge, c.overrides));
    // Answers come back in the order of the operations, so index i belongs to cases[i]. The text
    // in "what" doubles as the credential name and gives each case its own key.
    json answers = authenticator(ops);
    for (size_t i = 0; i < std::size(cases); ++i) {
        Registration form({{"name", "Key"}, {"credentials", credentials(answers[i])}}, "en");
        EXPECT_EQ(messageOf([&] { form.save(*conn, 1, kAppId); }), cases[i].expected) << cases[i].what;
    }
    // A packed statement whose signature covers other client data.
    json packed = authenticator({createOp("packed", challenge, {{"fmt", "packed"}})})[0];
    Bytes cd = decode(packed["clientDataJSON"]);
    Objects::WebAuthn::AttestationObject att(decode(packed["attestationObject"]));
    Bytes otherBytes = cd;
    otherBytes.push_back(' ');
    EXPECT_EQ(messageOf([&] {
                  // Calls the lower layer directly to pass parsed client data and raw bytes that
                  // do not agree. The JSON is the original, so type, challenge and origin fit; the
                  // appended space changes only the bytes covered by the signature, and the
                  // attestation check is what fails.
                  WebAuthn::registerNew(*conn, 1, "Key", att, json::parse(cd), otherBytes, kAppId);
              }),
              "Attestation statement not acceptable");

    // Undecodable and malformed answers.
    auto saveWith = [&](const std::string& att, const std::string& cdj) {
        return messageOf([&] {
            json creds = json::object();
            // An empty argument leaves the member out altogether, which is how the two "Missing"
            // cases below are produced.
            if (!att.empty())
                creds["attestationObject"] = att;
            if (!cdj.empty())
                creds["clientDataJSON"] = cdj;
            Registration form({{"name", "Key"}, {"credentials", creds}}, "en");
            form.save(*conn, 1, kAppId);
        });
    };
    std::string urlSafe = answers[0]["attestationObject"];
    Base64::toUrlSafe(urlSafe);
    // An encoding may happen to contain neither of the two characters that differ between the
    // alphabets. Appending both makes sure that the strict decoder meets characters it does not
    // accept.
    urlSafe += "-_";
    EXPECT_EQ(saveWith(urlSafe, answers[0]["clientDataJSON"]), "Decoding of attestationObject failed");
    // The map breaks off inside its first key. The literal is split in two because "f" is a
    // hexadecimal digit and would otherwise become part of the escape before it.
    EXPECT_EQ(saveWith(Base64::encode(std::string("\xa1\x63" "fm")), answers[0]["clientDataJSON"]),
              "CBOR decode failed (expected map)");
    // Compares just the 16 characters of the prefix, since the rest of the text comes from the
    // JSON library and may change with it.
    EXPECT_EQ(saveWith(answers[0]["attestationObject"], Base64::encode(std::string("{not json"))).substr(0, 16),
              "[json.exception.");
    EXPECT_EQ(saveWith(answers[0]["attestationObject"], ""), "Missing clientDataJson");
    EXPECT_EQ(saveWith("", ""), "Missing attestationObject");

    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDO"), 0u);
    EXPECT_EQ(text("SELECT FC_CHALLENGE FROM FIDOCHALLENGES WHERE FC_USERID=1"), challenge);
}

TEST_P(SecurityKey, FirstStepChecksNameAndPasswordBeforeItWrites)
{
    registerKey(1, "Taken", "taken");
    const std::string pending = firstStep(1, "New");

    // The form is built inside the try block because bad input can already be refused there, while
    // a taken name or wrong password is found later by createChallenge(). Both arrive as the same
    // exception type with the errors as JSON.
    auto errorsOf = [&](const json& body) -> json {
        try {
            Registration form(body, "en");
            asUser(1, [&](WebSession& s) { form.createChallenge(*conn, s); });
        } catch (const basic_Object::InputException& e) {
            return e.errors;
        }
        return "<no failure>";
    };
    // Name and password are both wrong, and only the name is reported: the name is checked first
    // and ends the request.
    EXPECT_EQ(errorsOf({{"name", "Taken"}, {"password", "wrong"}}), json({{"name", "Name already in use"}}));
    EXPECT_EQ(errorsOf({{"name", "Other"}}), json({{"password", "Missing input"}}));
    EXPECT_EQ(errorsOf({{"name", "Other"}, {"password", "wrong"}}), json({{"password", "Wrong password"}}));
    EXPECT_EQ(errorsOf({{"name", "a\tb"}, {"password", "secret"}}), json({{"name", "Invalid input"}}));
    EXPECT_EQ(errorsOf({{"name", std::string(65, 'a')}}), json({{"name", "Invalid input"}}));
    // Errors of a nested object keep its structure, so the page can attach each message to its
    // field. Both wrong members are reported at once.
    EXPECT_EQ(errorsOf({{"credentials", {{"rawId", std::string(1025, 'a')}, {"extra", "x"}}}}),
              json({{"credentials", {{"rawId", "Invalid input"}, {"extra", "Unexpected input"}}}}));
    // None of the refused requests may touch the registration that was already pending.
    EXPECT_EQ(text("SELECT FC_CHALLENGE FROM FIDOCHALLENGES WHERE FC_USERID=1"), pending);

    Registration form({{"name", "New"}, {"password", "secret"}}, "en");
    json answer;
    asUser(1, [&](WebSession& s) { answer = form.createChallenge(*conn, s); });
    // A repeated first step replaces the pending challenge instead of adding a row, so an answer
    // to the older challenge no longer fits.
    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDOCHALLENGES WHERE FC_USERID=1"), 1u);
    EXPECT_EQ(text("SELECT FC_CHALLENGE FROM FIDOCHALLENGES WHERE FC_USERID=1"), answer["challenge"]);
    EXPECT_NE(answer["challenge"], pending);
    EXPECT_NE(answer["challenge"], answer["userId"]);
    for (const char* member : {"challenge", "userId"}) {
        std::string v = answer[member];
        // 32 bytes are 11 groups of up to three bytes, and each group takes four characters
        // including padding: 44.
        EXPECT_EQ(v.size(), 44u);
        EXPECT_EQ(decode(v).size(), 32u);
    }
    EXPECT_EQ(answer.size(), 2u);
}

TEST_P(SecurityKey, SecondFactorAcceptsOneFreshAssertionOfTheUsersKey)
{
    const uint64_t keyId = registerKey(1, "Yubi", "yubi", {{"flags", 0x41}});
    // The second key of the same user proves that both handles are offered, and it provides a
    // valid but wrong signing key for the "signWith" case.
    registerKey(1, "Spare", "spare");
    registerKey(kOther, "Theirs", "theirs");
    json details = WebAuthn::getAuthDetails(*conn, kAppId, 1);
    EXPECT_EQ(details["appId"], kAppId);
    ASSERT_EQ(details["keyHandles"].size(), 2u);
    const std::string challenge = details["challenge"];

    // Index 0 is correct with counter 1. Entries 1 to 6 have one defect each and counter 2, so the
    // counter cannot be the reason for their refusal. Entry 7 answers a foreign challenge, 8 is a
    // correct one kept for the end, and 9 comes from the key of the other user.
    json a = authenticator({
        getOp("yubi", challenge, 1),
        getOp("yubi", challenge, 2, {{"signOther", true}}),
        getOp("yubi", challenge, 2, {{"origin", "https://evil.test"}}),
        getOp("yubi", challenge, 2, {{"rpId", "evil.test"}}),
        getOp("yubi", challenge, 2, {{"type", "webauthn.create"}}),
        getOp("yubi", challenge, 2, {{"flags", 0x04}}),
        getOp("yubi", challenge, 2, {{"signWith", "spare"}}),
        getOp("yubi", Base64::encode(Bytes(32, 1)), 2),
        getOp("yubi", challenge, 2),
        getOp("theirs", challenge, 2),
    });
    const std::string handle = a[0]["rawId"];
    EXPECT_TRUE(secondFactor(1, handle, a[0]));
    EXPECT_EQ(number(("SELECT F_COUNTER FROM FIDO WHERE F_ID=" + std::to_string(keyId)).c_str()), 1u);
    EXPECT_EQ(text("SELECT F_APPID FROM FIDO WHERE F_ID=" + std::to_string(keyId)), kAppId);
    EXPECT_NE(text("SELECT F_LASTUSED FROM FIDO WHERE F_ID=" + std::to_string(keyId)), "<null>");

    // The same assertion again: its counter does not move on.
    EXPECT_FALSE(secondFactor(1, handle, a[0]));
    for (int i = 1; i <= 6; ++i)
        EXPECT_FALSE(secondFactor(1, handle, a[i])) << i;
    EXPECT_EQ(messageOf([&] { secondFactor(1, handle, a[7]); }), "challenge mismatch");
    // Refused assertions must not move the counter. If one of them had stored its 2, the correct
    // entry 8 with the same 2 would be refused below.
    EXPECT_EQ(number(("SELECT F_COUNTER FROM FIDO WHERE F_ID=" + std::to_string(keyId)).c_str()), 1u);

    // Another user's key is not this user's second factor.
    EXPECT_EQ(messageOf([&] { secondFactor(1, a[9]["rawId"], a[9]); }), "getAuthDetails(): user or key not found");
    // Only the exact handle names a key: no prefix, no wildcard character.
    std::string prefix = handle.substr(0, handle.size() - 3);
    std::string wildcard = handle;
    // In an SQL LIKE pattern "_" matches any one character, so a lookup by pattern would find the
    // key here. If the handle already has "_" at this place, "A" is used so that the text really
    // differs.
    wildcard[5] = wildcard[5] == '_' ? 'A' : '_';
    EXPECT_EQ(messageOf([&] { secondFactor(1, prefix, a[8]); }), "getAuthDetails(): user or key not found");
    EXPECT_EQ(messageOf([&] { secondFactor(1, wildcard, a[8]); }), "getAuthDetails(): user or key not found");
    EXPECT_EQ(messageOf([&] { secondFactor(1, "%", a[8]); }), "getAuthDetails(): user or key not found");
    // The browser's standard Base64 with padding names the same key.
    EXPECT_TRUE(secondFactor(1, a[8]["credId"], a[8]));
    EXPECT_EQ(number(("SELECT F_COUNTER FROM FIDO WHERE F_ID=" + std::to_string(keyId)).c_str()), 2u);
}

TEST_P(SecurityKey, LoginChallengeFollowsTheUsersSecrets)
{
    // A user without keys has nothing to offer as second factor, and this is reported as an
    // exception rather than as an empty answer.
    EXPECT_EQ(messageOf([&] { WebAuthn::getAuthDetails(*conn, kAppId, 1); }), "getAuthDetails(): user not found");
    registerKey(1, "Yubi", "yubi");
    const std::string before = WebAuthn::getAuthDetails(*conn, kAppId, 1)["challenge"];
    exec("UPDATE USERS SET U_RANDOM='renewed' WHERE U_ID=1");
    EXPECT_NE(WebAuthn::getAuthDetails(*conn, kAppId, 1)["challenge"], before);
    // NULL has to count as an empty string. The expected challenge is computed from the stored
    // hash, the customer's salt and "" and must equal the one handed out.
    exec("UPDATE USERS SET U_RANDOM=NULL WHERE U_ID=1");
    const std::string salt = text("SELECT CUST_CRYPTOSALT FROM CUSTOMERS WHERE CUST_ID=1");
    const std::string hash = text("SELECT U_PASSWORD FROM USERS WHERE U_ID=1");
    EXPECT_EQ(WebAuthn::getAuthDetails(*conn, kAppId, 1)["challenge"],
              WebAuthn::calcLoginChallenge("admin", hash, salt, ""));

    testsupport::CaptureChannel capture;
    Log::registerChannel(&capture, Log::DEBUG, {5});
    exec("UPDATE FIDO SET F_KEYHANDLE='*not*base64*'");
    json details = WebAuthn::getAuthDetails(*conn, kAppId, 1);
    // The channel is a local object, so it is unregistered before the ASSERT below, which may
    // leave the test early. The log must not keep a pointer to it.
    Log::unregisterChannel(&capture);
    EXPECT_FALSE(details.contains("keyHandles"));
    EXPECT_TRUE(details.contains("challenge"));
    ASSERT_FALSE(capture.got.empty());
    EXPECT_EQ(capture.got[0].first, Log::WARNING);
}

TEST_P(SecurityKey, PasskeyChallengeIsSealedFreshAndUsedOnce)
{
    const uint64_t keyId = registerKey(1, "Phone", "phone");
    registerKey(kOther, "Theirs", "theirs");
    const std::string userHandle = text("SELECT F_USERHANDLE FROM FIDO WHERE F_NAME='Phone'");

    // The clock runs on while the authenticator works: a challenge close to
    // the end of its day stands for the last accepted second.
    const std::string fresh = passkeyChallenge(0), old = passkeyChallenge(86390);
    // Entries 0 and 1 share a challenge. Entry 2 is ten seconds short of a day old, 3 a full day,
    // 4 lies in the future, 5 has a foreign seal and 6 is one byte short. Entry 7 is signed by the
    // other user's key, 8 repeats counter 3, 9 and 10 have a wrong signature and origin, and 11 is
    // correct.
    json a = authenticator({
        getOp("phone", fresh, 1),
        getOp("phone", fresh, 2),
        getOp("phone", old, 3),
        getOp("phone", passkeyChallenge(86400), 4),
        getOp("phone", passkeyChallenge(-10), 4),
        getOp("phone", passkeyChallenge(0, "other salt"), 4),
        getOp("phone", passkeyChallenge(0, kSalt, 55), 4),
        getOp("theirs", passkeyChallenge(0), 4),
        getOp("phone", passkeyChallenge(0), 3),
        getOp("phone", passkeyChallenge(0), 4, {{"signOther", true}}),
        getOp("phone", passkeyChallenge(0), 4, {{"origin", "https://evil.test"}}),
        getOp("phone", passkeyChallenge(0), 4),
    });
    std::string challengeOut;
    EXPECT_EQ(passkey(a[0], userHandle, &challengeOut), keyId);
    EXPECT_EQ(challengeOut, fresh);
    EXPECT_EQ(number("SELECT COUNT(*) FROM PASSKEY"), 1u);

    testsupport::CaptureChannel capture;
    Log::registerChannel(&capture, Log::DEBUG, {0});
    // The counter of this assertion is higher than the stored one, so only the challenge already
    // recorded in PASSKEY explains the refusal. The reuse is also logged, at the highest level.
    EXPECT_EQ(messageOf([&] { passkey(a[1], userHandle); }), "Invalid challenge");
    Log::unregisterChannel(&capture);
    ASSERT_FALSE(capture.got.empty());
    EXPECT_EQ(capture.got[0].first, Log::EMERG);

    // Raises the stored counter from 1 to 3. The later case with counter 3 depends on this call
    // having run first.
    EXPECT_EQ(passkey(a[2], userHandle), keyId);
    EXPECT_EQ(messageOf([&] { passkey(a[3], userHandle); }), "Challenge expired");
    EXPECT_EQ(messageOf([&] { passkey(a[4], userHandle); }), "Challenge expired");
    EXPECT_EQ(messageOf([&] { passkey(a[5], userHandle); }), "Invalid challenge");
    EXPECT_EQ(messageOf([&] { passkey(a[6], userHandle); }), "Invalid challenge");
    // A credential that is not the one the user handle names.
    EXPECT_EQ(passkey(a[7], userHandle), 0u);
    // The counter must move on.
    EXPECT_EQ(passkey(a[8], userHandle), 0u);
    EXPECT_EQ(passkey(a[9], userHandle), 0u);
    EXPECT_EQ(passkey(a[10], userHandle), 0u);
    EXPECT_EQ(number(("SELECT F_COUNTER FROM FIDO WHERE F_ID=" + std::to_string(keyId)).c_str()), 3u);
    EXPECT_EQ(messageOf([&] { passkey(a[11], Base64::encode(Bytes(32, 3))); }),
              "getAuthDetails(): userHandle not found");

    // Client data without a challenge.
    std::string noChallenge = R"({"type":"webauthn.get","origin":")" + kAppId + R"("})";
    EXPECT_EQ(messageOf([&] {
                  WebAuthn::validate(*conn, kAppId, a[11]["rawId"], decode(a[11]["authenticatorData"]),
                                     Bytes(noChallenge.begin(), noChallenge.end()), decode(a[11]["signature"]),
                                     decode(userHandle), nullptr, kSalt);
              }),
              "empty or invalid challenge");
}

TEST_P(SecurityKey, StoredKeyOfTheWrongSizeIsReported)
{
    const uint64_t keyId = registerKey(1, "Yubi", "yubi");
    const std::string challenge = WebAuthn::getAuthDetails(*conn, kAppId, 1)["challenge"];
    // The assertion is made while the stored key is still intact, so nothing but the changed
    // column can cause the two errors below.
    json a = authenticator({getOp("yubi", challenge, 1)})[0];
    const std::string shortKey = Base64::encode(Bytes(64, 4), true);
    exec("UPDATE FIDO SET F_PUBKEY='" + shortKey + "' WHERE F_ID=" + std::to_string(keyId));
    EXPECT_EQ(messageOf([&] { secondFactor(1, a["rawId"], a); }), "invalid size of public key: 64");
    exec("UPDATE FIDO SET F_PUBKEY='+++' WHERE F_ID=" + std::to_string(keyId));
    EXPECT_EQ(messageOf([&] { secondFactor(1, a["rawId"], a); }), "decoding of public key failed");
}

TEST_P(SecurityKey, PreferencesDeleteKeysAndSetTheSecondFactor)
{
    const uint64_t first = registerKey(1, "One", "one");
    const uint64_t second = registerKey(1, "Two", "two");
    const uint64_t theirs = registerKey(kOther, "Theirs", "theirs");
    // With a transaction of the caller's, opened once the session is loaded
    // and rolled back after the form, as an endpoint would.
    auto errorsOf = [&](const json& body, bool inTransaction = false) -> json {
        json out = "<no failure>";
        try {
            Preferences form(body, "en");
            asUser(1, [&](WebSession& s) {
                if (inTransaction)
                    conn->begin();
                // Catching here keeps the exception from leaving the callback, so the rollback
                // still runs. The outer handler is for errors raised while the form is built,
                // before there is a session.
                try {
                    form.save(*conn, s);
                } catch (const basic_Object::InputException& e) {
                    out = e.errors;
                }
                if (inTransaction)
                    conn->rollback();
            });
        } catch (const basic_Object::InputException& e) {
            out = e.errors;
        }
        return out;
    };
    EXPECT_EQ(errorsOf({{"required", true}}), json({{"password", "Missing input"}}));
    EXPECT_EQ(errorsOf({{"password", std::string(257, 'a')}}), json({{"password", "Invalid input"}}));
    EXPECT_EQ(errorsOf({{"password", "wrong"}, {"required", true}, {"del", {first}}}),
              json({{"password", "Wrong password"}}));
    EXPECT_EQ(errorsOf({{"password", "secret"}, {"del", 5}}), json({{"del", "Array expected"}}));
    // The password is checked before keys are deleted, so the request with a wrong one and a key
    // to delete has left all three rows.
    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDO"), 3u);

    EXPECT_EQ(errorsOf({{"password", "secret"}, {"required", true}}), "<no failure>");
    EXPECT_EQ(number("SELECT U_2FA FROM USERS WHERE U_ID=1"), 1u);
    // Only a password changes nothing for a user with keys; false is written
    // although it is the form's initial value.
    EXPECT_EQ(errorsOf({{"password", "secret"}, {"del", json::array()}}), "<no failure>");
    EXPECT_EQ(number("SELECT U_2FA FROM USERS WHERE U_ID=1"), 1u);
    EXPECT_EQ(errorsOf({{"password", "secret"}, {"required", false}}), "<no failure>");
    EXPECT_EQ(number("SELECT U_2FA FROM USERS WHERE U_ID=1"), 0u);

    // Another user's key is no key of this user; the caller's rollback brings
    // back what was deleted before it.
    EXPECT_EQ(errorsOf({{"password", "secret"}, {"del", {first, theirs}}}, true),
              json({{"del", "Invalid token id"}}));
    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDO"), 3u);

    // The last key goes: the second factor goes with it, whatever was asked.
    EXPECT_EQ(errorsOf({{"password", "secret"}, {"required", true}, {"del", {first, second}}}), "<no failure>");
    EXPECT_EQ(number("SELECT COUNT(*) FROM FIDO WHERE F_USERID=1"), 0u);
    EXPECT_EQ(number("SELECT U_2FA FROM USERS WHERE U_ID=1"), 0u);
}

TEST_P(SecurityKey, ChallengeRecordedByAConcurrentLoginCountsAsUsed)
{
    if (!backend->isMariaDb())
        GTEST_SKIP() << "needs a second reader with its own snapshot";
    registerKey(1, "Phone", "phone");
    const std::string userHandle = text("SELECT F_USERHANDLE FROM FIDO WHERE F_NAME='Phone'");
    const std::string challenge = passkeyChallenge(0);
    // The two assertions differ in their counter, so the second is not refused for a counter that
    // stands still.
    json a = authenticator({getOp("phone", challenge, 1), getOp("phone", challenge, 2)});

    // The other login has looked at the table before this one records the
    // challenge: its own look finds nothing, its insert meets the unique key.
    std::unique_ptr<DB::Connection> other(backend->connect(*driver));
    other->begin();
    {
        // A transaction in MariaDB's default isolation level takes its snapshot at the first
        // consistent read, not at its start. Without this query the other connection would already
        // see the recorded challenge, and the collision at the insert would not be reached.
        auto st = other->prepare("SELECT COUNT(*) FROM PASSKEY");
        st->execute();
        st->fetchRow();
    }
    EXPECT_NE(passkey(a[0], userHandle), 0u);
    EXPECT_EQ(messageOf([&] {
                  WebAuthn::validate(*other, kAppId, a[1]["rawId"], decode(a[1]["authenticatorData"]),
                                     decode(a[1]["clientDataJSON"]), decode(a[1]["signature"]), decode(userHandle),
                                     nullptr, kSalt);
              }),
              "Invalid challenge");
    other->rollback();
}

// The session login verifies passkeys and security keys with the stored
// credentials; what the browser gets wrong, or replays, is a refused login
// and never an error of the server.
TEST_P(SecurityKey, SessionLoginWithAPasskey)
{
    // The login is not handed an app id as the direct calls are. The origin signed by the
    // authenticator has to match the server's own URL, which is therefore set to the same value.
    HttpConnection::setProxyUrl(kAppId);
    registerKey(kOther, "Phone", "phone", {{"flags", 0x45}});
    const std::string userHandle = text("SELECT F_USERHANDLE FROM FIDO WHERE F_NAME='Phone'");
    websessiontest::Browser b;
    // The registration left a session of the user open: each login ends it.
    auto answer = [&](const json& a) {
        return json{{"passkey",
                     {{"rawId", a["rawId"]}, {"authenticatorData", a["authenticatorData"]},
                      {"clientDataJSON", a["clientDataJSON"]}, {"signature", a["signature"]},
                      {"userHandle", userHandle}}},
                    {"confirm", true}};
    };
    auto challenge = [&] {
        // A login with an empty passkey object is the request for a challenge: no user is named,
        // and the answer carries the sealed value.
        return login({"", "", json{{"passkey", json::object()}}}, b).body["auth"]["challenge"].get<std::string>();
    };
    auto failures = [&] { return count("SELECT COUNT(*) FROM IPLOG"); };

    const std::string first = challenge();
    // Entries 0 and 1 share the first challenge, and the others have one each. Entry 2 is correct
    // and stays unused until the end, while the refused cases borrow it with one member spoiled.
    json a = authenticator({getOp("phone", first, 1), getOp("phone", first, 2), getOp("phone", challenge(), 3),
                            getOp("phone", challenge(), 4, {{"signOther", true}}),
                            getOp("phone", challenge(), 5, {{"origin", "https://evil.test"}}),
                            getOp("phone", challenge(), 6, {{"flags", 0x01}})});
    sessiontest::Answer in = login({"", "", answer(a[0])}, b);
    ASSERT_EQ(in.status, 200) << in.detail;
    EXPECT_EQ(in.body["user"], kOther);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0 AND S_USERID=4"), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM PASSKEY"), 1u);

    struct Case {
        const char* what;
        json extra;
    } refused[] = {
        {"replayed challenge", answer(a[1])},
        {"wrong signature", answer(a[3])},
        {"foreign origin", answer(a[4])},
        // A passkey stands for password and second factor: a touch alone
        // (user present, not verified) is not enough.
        {"user not verified", answer(a[5])},
        {"unknown user handle", [&] {
             // The lambda changes its own copy and is called on the spot, so the entry for the
             // last login stays as it was.
             json e = answer(a[2]);
             e["passkey"]["userHandle"] = Base64::encode(Bytes(32, 3));
             return e;
         }()},
        {"no authenticator data", [&] {
             json e = answer(a[2]);
             // This decodes to a single byte, far less than the fixed part of authenticator data,
             // so the parser has to cope with input that ends at once.
             e["passkey"]["authenticatorData"] = "AA==";
             return e;
         }()},
        {"client data no JSON", [&] {
             json e = answer(a[2]);
             e["passkey"]["clientDataJSON"] = Base64::encode(std::string("{not json"));
             return e;
         }()},
    };
    int n = 0;
    for (const auto& c : refused) {
        websessiontest::Browser other; // one address each: no case blocks another
        other.ip = "198.51.100." + std::to_string(++n);
        const uint64_t before = failures();
        sessiontest::Answer r = login({"", "", c.extra}, other);
        EXPECT_EQ(r.status, 401) << c.what;
        // The cause differs from case to case, but status and text are the same, so the browser
        // does not learn which check failed.
        EXPECT_EQ(r.detail, "WebAuthn authentication failed") << c.what;
        // A refused passkey counts as a failed login exactly once, also where the verification
        // ends in an exception.
        EXPECT_EQ(failures(), before + 1) << c.what;
    }
    // A refused attempt leaves no used challenge behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM PASSKEY"), 1u);
    // The challenge of a refused attempt is still fresh.
    in = login({"", "", answer(a[2])}, b);
    ASSERT_EQ(in.status, 200) << in.detail;
    EXPECT_EQ(in.body["user"], kOther);
}

TEST_P(SecurityKey, SessionLoginWithASecurityKeyAsSecondFactor)
{
    HttpConnection::setProxyUrl(kAppId);
    registerKey(1, "Yubi", "yubi");
    registerKey(kOther, "Theirs", "theirs");
    exec("UPDATE USERS SET U_2FA=1 WHERE U_ID=1");
    websessiontest::Browser b;

    sessiontest::Answer ask = login({"admin", "secret"}, b);
    // The right password alone is answered with status 200 too, but the body holds what the key
    // has to sign and not yet a logged-in user.
    ASSERT_EQ(ask.status, 200) << ask.detail;
    const json details = ask.body["auth"]["webauthn"];
    // Equality holds because the challenge is calculated from the user's stored secrets. Two calls
    // give the same value as long as those secrets stay unchanged.
    EXPECT_EQ(details, WebAuthn::getAuthDetails(*conn, kAppId, 1));
    const std::string challenge = details["challenge"];
    // Entry 0 has a wrong signature, 1 comes from the other user's key, 2 answers a foreign
    // challenge and 3 is correct. All carry counter 1, so a refused attempt that stored its
    // counter would make the last login fail.
    json a = authenticator({getOp("yubi", challenge, 1, {{"signOther", true}}), getOp("theirs", challenge, 1),
                            getOp("yubi", Base64::encode(Bytes(32, 1)), 1), getOp("yubi", challenge, 1)});
    // The registration left a session of the user open: the login ends it.
    auto answer = [](const json& one) {
        return json{{"webauthn",
                     {{"rawId", one["rawId"]}, {"authenticatorData", one["authenticatorData"]},
                      {"clientDataJSON", one["clientDataJSON"]}, {"signature", one["signature"]}}},
                    {"confirm", true}};
    };
    const uint64_t sessions = count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0");
    for (int i = 0; i < 3; i++) {
        sessiontest::Answer r = login({"admin", "secret", answer(a[i])}, b);
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_EQ(r.detail, "WebAuthn authentication failed") << i;
    }
    // Failed attempts neither open a session nor end the one that registration left, although they
    // were sent with "confirm".
    EXPECT_EQ(count("SELECT COUNT(*) FROM SESSIONS WHERE S_FREE=0"), sessions);
    sessiontest::Answer in = login({"admin", "secret", answer(a[3])}, b);
    ASSERT_EQ(in.status, 200) << in.detail;
    EXPECT_EQ(in.body["user"], 1);
    EXPECT_EQ(count("SELECT F_COUNTER FROM FIDO WHERE F_NAME='Yubi'"), 1u);
}

// A TEST_P body runs only for the parameters its suite is instantiated with. The line covers the
// whole fixture, so a new test in it runs on the same backends without further registration.
QV_SESSION_BACKENDS(SecurityKey);

} // namespace

} // namespace securitykey_test
