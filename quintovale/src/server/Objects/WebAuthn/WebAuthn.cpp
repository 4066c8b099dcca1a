/*
 * Registers WebAuthn credentials in table FIDO and verifies the signed answers made with them,
 * either as a second factor for a known user or as a passkey login that finds the key itself.
 * Registration checks the answer against a row of FIDOCHALLENGES, stores key, handle and counter,
 * then removes that row. Both verifications run the same chain: challenge, client data and
 * authenticator data, signature over the raw bytes, and finally recordUse(), whose counter the
 * next assertion has to exceed. The second-factor challenge is recomputed from user data, while a
 * passkey challenge carries its own issue time and check value and is entered in PASSKEY on first
 * use. Origin and relying-party id are both derived from the panel URL passed as appId.
 */
#include "server/Objects/WebAuthn/WebAuthn.h"

#include "server/Objects/WebAuthn/AttestationObject.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace Objects::WebAuthn {

namespace {

constexpr unsigned char kAuthCategory = 5;
// The layout is 32 leading bytes, 8 bytes of issue time and 16 bytes of check value: 32 + 8 + 16 =
// 56. The offsets 32 and 40 in the passkey validate() and the 16 in passkeyCheckValue() depend on
// this sum.
constexpr size_t kPasskeyChallengeLength = 56;
// Counted in seconds and inclusive: an age of 86399 still passes, 86400 is expired.
constexpr uint64_t kPasskeyLifetime = 86399;

using Bytes = std::vector<unsigned char>;

Bytes sha256(const void* data, size_t length)
{
    Hash h(Hash::SHA256);
    h.update(data, length);
    return h.final();
}

// A NULL column reads as an empty string. The result is a copy, so it stays usable after the next
// fetch or after the statement is gone.
std::string text(DB::Row* row, const char* column)
{
    const char* v = row->string(column);
    return v ? v : "";
}

// A received challenge in the standard alphabet without padding.
std::string receivedChallenge(const nlohmann::json& clientData)
{
    std::string challenge;
    // A missing challenge gives an empty string, which callers must refuse themselves. A challenge
    // that is present but not a string makes get() throw.
    if (clientData.is_object() && clientData.contains("challenge"))
        challenge = clientData["challenge"].get<std::string>();
    while (!challenge.empty() && challenge.back() == '=')
        challenge.pop_back();
    Base64::fromUrlSafe(challenge);
    return challenge;
}

// Encoders differ in whether they pad, so both sides of a comparison are trimmed: "QUI=" and "QUI"
// then count as equal. Text made only of '=' becomes empty.
std::string withoutPadding(std::string text)
{
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

// A missing member, a member of another type or a client data value that is no object all count as
// a mismatch, so malformed input ends in false instead of a JSON exception.
bool stringMember(const nlohmann::json& object, const char* name, const std::string& expected)
{
    if (!object.is_object())
        return false;
    auto it = object.find(name);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

bool rpIdHashMatches(const AuthenticatorData& data, const std::string& appId)
{
    const std::string rpId = WebAuthn::rpIdOf(appId);
    const Bytes expected = sha256(rpId.data(), rpId.size());
    // This form of std::equal takes its length from the first range, so getRpIdHash() has to
    // provide at least the 32 bytes of a SHA-256 digest.
    return std::equal(expected.begin(), expected.end(), data.getRpIdHash().begin());
}

// The tests every assertion passes before its signature is looked at.
bool assertionAcceptable(const nlohmann::json& clientData, const std::string& appId, const AuthenticatorData& data,
                         uint32_t storedCounter)
{
    if (!stringMember(clientData, "type", "webauthn.get"))
        return false;
    if (!stringMember(clientData, "origin", WebAuthn::originOf(appId)))
        return false;
    if (!rpIdHashMatches(data, appId))
        return false;
    // UP is the user-presence flag. User verification is not asked for here, because the second
    // factor is content with a touch; the passkey validate() tests UV on its own.
    if (!(data.getFlags() & AuthenticatorData::UP))
        return false;
    // A counter that does not move on means a cloned authenticator or a
    // replayed answer; authenticators without a counter send 0 for ever.
    if ((data.getSignCount() != 0 || storedCounter != 0) && data.getSignCount() <= storedCounter)
        return false;
    return true;
}

// Lets unique_ptr release the OpenSSL context on every way out of verifyWithPoint(), including the
// throw.
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Builds a DER public key by putting the fixed P-256 prefix before the raw point, then verifies an
// ECDSA signature with SHA-256. The data is passed unhashed, since EVP_DigestVerify() does the
// hashing. Failing to set up the verification throws; a signature that does not fit returns false.
bool verifyWithPoint(const Bytes& point, const Bytes& signedData, const Bytes& signature)
{
    Bytes der(AuthenticatorData::kP256SpkiPrefix.begin(), AuthenticatorData::kP256SpkiPrefix.end());
    der.insert(der.end(), point.begin(), point.end());
    // The key constructor takes the address of a pointer, so it gets a separate variable and der
    // keeps its own start. The buffer has to live until the key is built.
    const unsigned char* p = der.data();
    TlsKeyEc key(&p, der.size());
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.pkey()) != 1)
        throw std::runtime_error("EVP_DigestVerifyInit() failed");
    // EVP_DigestVerify() returns 1 on success, 0 on a mismatch and possibly a negative value on
    // other errors. Comparing with 1 matters, because a plain truth test would accept the negative
    // values.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signedData.data(), signedData.size()) == 1;
}

// The stored key (URL-safe Base64 of the point) over authenticator data and
// the digest of the client data.
bool verifySignature(const std::string& storedKey, const Bytes& authenticatorData, const Bytes& clientDataJSON,
                     const Bytes& signature)
{
    Bytes point;
    if (!Base64::decode(storedKey, point, true))
        throw std::runtime_error("decoding of public key failed");
    // An uncompressed P-256 point is one format byte plus two coordinates of 32 bytes, 65 in all.
    // The prefix used by verifyWithPoint() describes a key of fixed length, so any other size is
    // refused before it is appended.
    if (point.size() != 65)
        throw std::runtime_error("invalid size of public key: " + std::to_string(point.size()));
    Bytes signedData = authenticatorData;
    // The digest must be taken over the bytes as received. Parsing the JSON and writing it out
    // again could change spacing or member order, and the signature would no longer fit.
    const Bytes digest = sha256(clientDataJSON.data(), clientDataJSON.size());
    signedData.insert(signedData.end(), digest.begin(), digest.end());
    return verifyWithPoint(point, signedData, signature);
}

// Call this only after the signature has verified: the counter stored here is the one
// assertionAcceptable() compares with next time, so an unverified answer must not be able to move
// it.
void recordUse(DB::Connection& conn, uint64_t keyId, uint32_t counter, const std::string& appId)
{
    Date now;
    auto st = conn.prepare("UPDATE FIDO SET F_LASTUSED=:1, F_COUNTER=:2, F_APPID=:3 WHERE F_ID=:4");
    // The bind calls carry no index, so their order has to follow the placeholders :1 to :4.
    st->bindDateTime(now);
    st->bindUInt32(&counter);
    st->bindString(appId.c_str());
    st->bindUInt64(&keyId);
    st->execute();
}

// "none" with an empty statement, or "packed" self attestation: the
// credential's own key signs authenticator data and client data digest.
// Attestation by certificate would need trust anchors the panel does not
// have, so it is refused.
bool attestationAcceptable(const AttestationObject& attestation, const Bytes& clientDataBytes)
{
    const cbor& statement = attestation.getAttStmt();
    if (attestation.getFormat() == "none")
        return statement.is_map() && statement.to_map().empty();
    if (attestation.getFormat() != "packed" || !statement.is_map())
        return false;
    // One named map serves all lookups, so the iterators from find() and the end() they are
    // compared with belong to the same object.
    const cbor::map members = statement.to_map();
    auto alg = members.find(cbor("alg"));
    auto sig = members.find(cbor("sig"));
    // The type tests stand before to_signed() and to_binary(), so neither conversion meets a value
    // of another kind. Algorithm -7 is ES256 in COSE, ECDSA with SHA-256, which is what
    // verifyWithPoint() computes.
    if (members.count(cbor("x5c")) || members.count(cbor("ecdaaKeyId")) || alg == members.end() ||
        sig == members.end() || !alg->second.is_number() || alg->second.to_signed() != -7 ||
        !sig->second.is_binary())
        return false;
    Bytes signedData = attestation.getAuthDataBytes();
    const Bytes digest = sha256(clientDataBytes.data(), clientDataBytes.size());
    signedData.insert(signedData.end(), digest.begin(), digest.end());
    return verifyWithPoint(attestation.getAuthData()->getPublicKey(), signedData, sig->second.to_binary());
}

} // namespace

// Reads one FIDO row; NULL columns leave the member at its empty default, which the JSON
// conversion then leaves out. The language argument is not used.
WebAuthn::WebAuthn(DB::Row* row, const std::string&)
{
    _id = row->uint64("F_ID");
    if (!row->isNull("F_KEYHANDLE")) {
        Bytes handle;
        // The handle is stored URL-safe but shown in standard Base64, hence decoding and encoding
        // again. A handle that does not decode leaves _keyHandle empty and the key stays in the
        // list.
        if (Base64::decode(row->string("F_KEYHANDLE"), -1, handle, true))
            _keyHandle = Base64::encode(handle);
    }
    if (!row->isNull("F_LASTUSED"))
        _lastUsed.set(row->datetime("F_LASTUSED"));
    _name = text(row, "F_NAME");
    if (!row->isNull("F_REGISTERED"))
        _registered.set(row->datetime("F_REGISTERED"));
    // Bit 0 is set by registerNew() when the authenticator verified its user. A value of 5 (1 + 4)
    // gives "Passkey", 6 (2 + 4) gives "WebAuthn".
    _type = (row->uint32("F_TYPE") & 1) ? "Passkey" : "WebAuthn";
}

std::list<WebAuthn> WebAuthn::getList(DB::Connection& conn, unsigned long userId, const std::string& language)
{
    // bindUInt64() takes the address of a 64-bit value, and unsigned long has only 32 bits on some
    // platforms, so the id is copied into a variable of the right width.
    uint64_t user = userId;
    auto st = conn.prepare("SELECT * FROM FIDO WHERE F_USERID=:1 ORDER BY F_NAME");
    st->bindUInt64(&user);
    st->execute();
    std::list<WebAuthn> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row, language);
    return out;
}

// The members "id" and "type" are always present. The others are left out when empty, so a reader
// has to expect, for example, a key without "lastUsed" until its first use.
WebAuthn::operator nlohmann::json() const
{
    nlohmann::json out = nlohmann::json::object();
    out["id"] = _id;
    if (!_keyHandle.empty())
        out["keyHandle"] = _keyHandle;
    if (!_name.empty())
        out["name"] = _name;
    if (!_lastUsed.empty())
        out["lastUsed"] = _lastUsed.toIso8601();
    if (!_registered.empty())
        out["registered"] = _registered.toIso8601();
    out["type"] = _type;
    return out;
}

// The result depends on nothing but the four texts, so getAuthDetails() can hand it out without
// storing it and the second-factor validate() can compute it again. If one of the texts changes in
// between, such as the password hash, the pending answer no longer matches. The order of the
// updates is part of the result.
std::string WebAuthn::calcLoginChallenge(const std::string& login, const std::string& passwordHash,
                                         const std::string& customerSalt, const std::string& userRandom)
{
    Hash h(Hash::SHA256);
    h.update(login.data(), login.size());
    h.update(passwordHash.data(), passwordHash.size());
    h.update(customerSalt.data(), customerSalt.size());
    h.update(userRandom.data(), userRandom.size());
    return Base64::encode(h.final());
}

// The join yields one row for each key of the user, with the user's columns repeated. A user
// without keys therefore yields no row and ends in the same exception as an unknown user.
nlohmann::json WebAuthn::getAuthDetails(DB::Connection& conn, const std::string& appId, unsigned long userId)
{
    nlohmann::json out = nlohmann::json::object();
    out["appId"] = appId;
    uint64_t user = userId;
    auto st =
        conn.prepare("SELECT U_LOGIN, U_PASSWORD, U_RANDOM, CUST_CRYPTOSALT, F_ID, F_KEYHANDLE FROM USERS, CUSTOMERS, "
                     "FIDO WHERE U_ID=:1 AND U_CUSTOMERID=CUST_ID AND U_ID=F_USERID");
    st->bindUInt64(&user);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw std::runtime_error("getAuthDetails(): user not found");
    out["challenge"] =
        calcLoginChallenge(text(row, "U_LOGIN"), text(row, "U_PASSWORD"), text(row, "CUST_CRYPTOSALT"), text(row, "U_RANDOM"));
    // The first row was already fetched for the challenge and holds a key as well, so the loop
    // starts with it and fetches at the end of each pass.
    for (; row; row = st->fetchRow()) {
        if (row->isNull("F_KEYHANDLE"))
            continue;
        Bytes handle;
        if (!Base64::decode(row->string("F_KEYHANDLE"), -1, handle, true)) {
            Log::logf(Log::WARNING, kAuthCategory, nullptr, 0, "Base64-URL-decode of FIDO key %d failed, ignoring...",
                      static_cast<int>(row->uint32("F_ID")));
            continue;
        }
        // push_back() turns the missing member into an array on first use. When no handle is
        // usable, "keyHandles" is absent rather than an empty array.
        out["keyHandles"].push_back(Base64::encode(handle));
    }
    return out;
}

// Checks run from the pending challenge through client data and authenticator flags to the
// attestation, and nothing is written before the last one passes. A refused answer thus leaves the
// row in FIDOCHALLENGES. The function returns true or throws, never false.
bool WebAuthn::registerNew(DB::Connection& conn, unsigned long userId, const std::string& name,
                           const AttestationObject& attestation, const nlohmann::json& clientData,
                           const std::vector<unsigned char>& clientDataBytes, const std::string& appId)
{
    const AuthenticatorData* data = attestation.getAuthData();
    if (!data)
        throw std::runtime_error("Missing AuthenticatorData");

    uint64_t user = userId;
    std::string expected, userHandle;
    {
        auto st = conn.prepare("SELECT * FROM FIDOCHALLENGES WHERE FC_USERID=:1");
        st->bindUInt64(&user);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw std::runtime_error("No challenge found.");
        // Both texts are copied out of the row because the statement ends with this block, while
        // the user handle is needed again for the insert.
        expected = withoutPadding(text(row, "FC_CHALLENGE"));
        userHandle = text(row, "FC_USERHANDLE");
    }
    const std::string received = receivedChallenge(clientData);
    // Without the test for empty, an empty stored challenge would equal the empty string
    // receivedChallenge() returns when the answer has none.
    if (expected.empty() || received != expected)
        throw std::runtime_error("Challenge doesn't match");
    if (!stringMember(clientData, "type", "webauthn.create"))
        throw std::runtime_error("Unknown/unsupported response type");
    if (!stringMember(clientData, "origin", originOf(appId)))
        throw std::runtime_error("Origin doesn't match");
    if (!rpIdHashMatches(*data, appId))
        throw std::runtime_error("Relying party id doesn't match");
    if (!(data->getFlags() & AuthenticatorData::UP))
        throw std::runtime_error("User not present");
    // AT announces attested credential data. Handle and public key are tested too, since a
    // credential lacking either could not be found or verified later.
    if (!(data->getFlags() & AuthenticatorData::AT) || data->getCredentialId().empty() || data->getPublicKey().empty())
        throw std::runtime_error("Missing attested credential data");
    if (!attestationAcceptable(attestation, clientDataBytes))
        throw std::runtime_error("Attestation statement not acceptable");

    // F_TYPE collects three flags: 1 for user verified, 2 for backup eligible, 4 for backed up. A
    // verified key that is eligible but not backed up gets 1 + 2 = 3.
    uint32_t type = 0;
    if (data->getFlags() & AuthenticatorData::UV)
        type |= 1;
    if (data->getFlags() & AuthenticatorData::BE)
        type |= 2;
    if (data->getFlags() & AuthenticatorData::BS)
        type |= 4;
    uint32_t counter = data->getSignCount();
    // Both values are written in the URL-safe alphabet. verifySignature() decodes the key with the
    // same setting, and validate() looks up the handle in the form normaliseHandle() produces.
    const std::string publicKey = Base64::encode(data->getPublicKey(), true);
    const std::string keyHandle = Base64::encode(data->getCredentialId(), true);
    Date now;
    {
        auto st = conn.prepare("INSERT INTO FIDO (F_USERID, F_USERHANDLE, F_NAME, F_REGISTERED, F_COUNTER, F_PUBKEY, "
                               "F_KEYHANDLE, F_TYPE) VALUES (:1, :2, :3, :4, :5, :6, :7, :8)");
        st->bindUInt64(&user);
        st->bindString(userHandle.c_str());
        st->bindString(name.c_str());
        st->bindDateTime(now);
        st->bindUInt32(&counter);
        st->bindString(publicKey.c_str());
        st->bindString(keyHandle.c_str());
        st->bindUInt32(&type);
        st->execute();
    }
    // Removing the challenge after the insert makes it good for one registration; a second answer
    // to it ends in "No challenge found."
    auto del = conn.prepare("DELETE FROM FIDOCHALLENGES WHERE FC_USERID=:1");
    del->bindUInt64(&user);
    del->execute();
    return true;
}

// Failures come in two kinds: malformed JSON, an unknown key or a wrong challenge throw, whereas a
// failed assertion check or signature returns false. Callers have to handle both.
bool WebAuthn::validate(DB::Connection& conn, const std::string& appId, unsigned long userId,
                        const std::string& keyHandle, const std::vector<unsigned char>& authenticatorData,
                        const std::vector<unsigned char>& clientDataJSON, const std::vector<unsigned char>& signature)
{
    const AuthenticatorData data(authenticatorData);
    const nlohmann::json clientData = nlohmann::json::parse(clientDataJSON.begin(), clientDataJSON.end());

    // The exact stored handle of one of this user's keys: no pattern, so a
    // prefix or a wildcard character of the client's text matches nothing.
    const std::string handle = normaliseHandle(keyHandle);
    uint64_t user = userId;
    auto st =
        conn.prepare("SELECT U_LOGIN, U_PASSWORD, U_RANDOM, CUST_CRYPTOSALT, F_ID, F_PUBKEY, F_COUNTER FROM USERS, "
                     "CUSTOMERS, FIDO WHERE U_ID=:1 AND U_CUSTOMERID=CUST_ID AND U_ID=F_USERID AND F_KEYHANDLE=:2");
    st->bindUInt64(&user);
    st->bindString(handle.c_str());
    st->execute();
    // An empty handle is treated like an unknown key and never fetches a row, so a row with an
    // empty F_KEYHANDLE cannot be selected by it.
    DB::Row* row = handle.empty() ? nullptr : st->fetchRow();
    if (!row)
        throw std::runtime_error("getAuthDetails(): user or key not found");
    const std::string expected = withoutPadding(
        calcLoginChallenge(text(row, "U_LOGIN"), text(row, "U_PASSWORD"), text(row, "CUST_CRYPTOSALT"), text(row, "U_RANDOM")));
    const uint64_t keyId = row->uint64("F_ID");
    const std::string publicKey = text(row, "F_PUBKEY");
    const uint32_t storedCounter = row->uint32("F_COUNTER");
    // All needed columns are copied by now, so the statement can be released before recordUse()
    // prepares another on the same connection. The row must not be touched after this.
    st.reset();

    const std::string received = receivedChallenge(clientData);
    if (received.empty() || received != expected)
        throw std::runtime_error("challenge mismatch");
    if (!assertionAcceptable(clientData, appId, data, storedCounter))
        return false;
    if (!verifySignature(publicKey, authenticatorData, clientDataJSON, signature))
        return false;
    recordUse(conn, keyId, data.getSignCount(), appId);
    return true;
}

// No user is known at the start: the user handle in the answer selects the key. The challenge is
// checked and used up before the key is even looked up, so a login that fails later needs a new
// challenge. As with the second factor, some refusals throw and others return 0.
uint64_t WebAuthn::validate(DB::Connection& conn, const std::string& appId, const std::string& rawId,
                            const std::vector<unsigned char>& authenticatorData,
                            const std::vector<unsigned char>& clientDataJSON,
                            const std::vector<unsigned char>& signature, const std::vector<unsigned char>& userHandle,
                            std::string* challengeOut, const std::string& sessionSalt)
{
    const AuthenticatorData data(authenticatorData);
    const nlohmann::json clientData = nlohmann::json::parse(clientDataJSON.begin(), clientDataJSON.end());

    std::string challengeText;
    uint64_t issued = 0;
    if (clientData.is_object() && clientData.contains("challenge")) {
        const std::string sent = clientData["challenge"].get<std::string>();
        Bytes challenge;
        // Text that does not decode is not refused here; challengeText stays empty and the test
        // after this block throws.
        if (Base64::decode(sent, challenge, true)) {
            if (challenge.size() != kPasskeyChallengeLength)
                throw std::runtime_error("Invalid challenge");
            // The issue time is read with the most significant byte first: bytes 0 0 0 0 0 0 1 2
            // give 1 * 256 + 2 = 258.
            for (size_t i = 32; i < 40; ++i)
                issued = (issued << 8) | challenge[i];
            // The subtraction is unsigned, so an issue time in the future wraps to a huge age and
            // is refused as expired. With the clock at 100 and issued at 101 the age is 2^64 - 1.
            const uint64_t age = static_cast<uint64_t>(time(nullptr)) - issued;
            if (age > kPasskeyLifetime)
                throw std::runtime_error("Challenge expired");
            // The check value ties the first 40 bytes, issue time included, to the session salt,
            // so a changed time no longer fits. CRYPTO_memcmp() takes the same time wherever the
            // first difference lies. As this precedes the database work, only challenges with a
            // fitting check value are entered in PASSKEY.
            const Bytes check = passkeyCheckValue(challenge.data(), sessionSalt);
            if (CRYPTO_memcmp(check.data(), challenge.data() + 40, check.size()) != 0)
                throw std::runtime_error("Invalid challenge");
            // Encoding the decoded bytes again gives one spelling per challenge, so the lookup in
            // PASSKEY does not depend on how the client wrote it.
            challengeText = Base64::encode(challenge);
            // The caller receives the challenge before key and signature are checked; a filled
            // challengeOut does not mean that the login succeeded.
            if (challengeOut)
                *challengeOut = challengeText;
        }
    }
    if (challengeText.empty())
        throw std::runtime_error("empty or invalid challenge");

    auto replay = [&challengeText]() {
        Log::log(Log::EMERG, 0, nullptr, 0, "Passkey replay attack - challenge already used! " + challengeText);
        return std::runtime_error("Invalid challenge");
    };
    {
        auto st = conn.prepare("SELECT * FROM PASSKEY WHERE PK_CHALLENGE=:1");
        st->bindString(challengeText.c_str());
        st->execute();
        if (st->fetchRow())
            throw replay();
    }
    {
        // The unique index decides between two logins presenting the same
        // challenge at once: the second insert fails and counts as a replay.
        Date issuedAt(static_cast<time_t>(issued));
        auto st = conn.prepare("INSERT INTO PASSKEY (PK_CHALLENGE, PK_TS) VALUES (:1, :2)");
        st->bindString(challengeText.c_str());
        st->bindDateTime(issuedAt);
        try {
            st->execute();
        } catch (const DB::DBException& e) {
            // Only the unique key tells of a second use; any other failure
            // is the database's, and no attack.
            const std::string what = e.what();
            // The two texts are the wording of SQLite and of MySQL for a violated unique key.
            // Another database would need its own text here, otherwise a second use surfaces as a
            // plain database error.
            if (what.find("UNIQUE constraint failed") != std::string::npos ||
                what.find("Duplicate entry") != std::string::npos)
                throw replay();
            throw;
        }
    }

    // The lookup compares text, so F_USERHANDLE has to hold the same standard Base64 form that is
    // built here from the raw bytes.
    const std::string handleText = Base64::encode(userHandle);
    auto st = conn.prepare("SELECT F_ID, F_PUBKEY, F_COUNTER, F_KEYHANDLE FROM FIDO WHERE F_USERHANDLE=:1");
    st->bindString(handleText.c_str());
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw std::runtime_error("getAuthDetails(): userHandle not found");
    const uint64_t keyId = row->uint64("F_ID");
    const std::string publicKey = text(row, "F_PUBKEY");
    const uint32_t storedCounter = row->uint32("F_COUNTER");
    const std::string storedHandle = text(row, "F_KEYHANDLE");
    st.reset();

    if (!assertionAcceptable(clientData, appId, data, storedCounter))
        return 0;
    // A passkey replaces the password and the second factor: the
    // authenticator must have verified its user (PIN, biometrics), not only
    // seen a touch.
    if (!(data.getFlags() & AuthenticatorData::UV))
        return 0;
    // The user handle alone selected the row, so the credential id of the answer must also name
    // that key. The test for empty keeps a missing id from equalling an empty stored handle.
    if (normaliseHandle(rawId).empty() || normaliseHandle(rawId) != storedHandle)
        return 0;
    if (!verifySignature(publicKey, authenticatorData, clientDataJSON, signature))
        return 0;
    recordUse(conn, keyId, data.getSignCount(), appId);
    return keyId;
}

// The caller must supply at least 40 readable bytes; validate() ensures this with its length test.
// The same salt has to be used when the challenge is issued and when it is checked.
std::vector<unsigned char> WebAuthn::passkeyCheckValue(const unsigned char* first40, const std::string& sessionSalt)
{
    Hash h(Hash::SHA256);
    h.update(sessionSalt.data(), sessionSalt.size());
    h.update(first40, 40);
    h.update(sessionSalt.data(), sessionSalt.size());
    Bytes digest = h.final();
    // The digest is cut from 32 to 16 bytes, exactly what remains of the 56-byte challenge after
    // offset 40.
    digest.resize(16);
    return digest;
}

namespace {

struct UrlParts {
    std::string scheme, host, port;
};

// Splits a URL into lower-case scheme, lower-case host and port text, dropping user info, path,
// query and fragment. The port stays empty when none is given and is not checked for being a
// number. A missing scheme or an empty host throws.
UrlParts splitUrl(const std::string& url)
{
    const size_t sep = url.find("://");
    if (sep == std::string::npos || sep == 0)
        throw std::runtime_error("Invalid panel URL: " + url);
    UrlParts parts;
    parts.scheme = url.substr(0, sep);
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // When no path, query or fragment follows, find_first_of() returns npos; the difference is
    // still larger than the remaining text, so substr() takes everything to the end.
    std::string authority = url.substr(sep + 3, url.find_first_of("/?#", sep + 3) - (sep + 3));
    // Everything up to the last '@' is user info and no part of the host: "u@Host:8443" becomes
    // "Host:8443".
    if (auto at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    size_t portSep;
    // An IPv6 host contains colons itself, so the port is looked for only behind the closing
    // bracket. "[::1]:8443" has its bracket at index 4, giving host "[::1]" with the brackets kept
    // and port "8443".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            throw std::runtime_error("Invalid panel URL: " + url);
        parts.host = authority.substr(0, close + 1);
        portSep = close + 1 < authority.size() && authority[close + 1] == ':' ? close + 1 : std::string::npos;
    } else {
        portSep = authority.find(':');
        parts.host = authority.substr(0, portSep);
    }
    if (portSep != std::string::npos)
        parts.port = authority.substr(portSep + 1);
    std::transform(parts.host.begin(), parts.host.end(), parts.host.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (parts.host.empty())
        throw std::runtime_error("Invalid panel URL: " + url);
    return parts;
}

} // namespace

// The result is compared character by character with the origin the browser reports, so it must be
// written the way browsers do: lower case and without the default port. Scheme https with port 443
// yields no port, with port 8443 it yields ":8443", and http with 443 keeps ":443".
std::string WebAuthn::originOf(const std::string& appId)
{
    const UrlParts p = splitUrl(appId);
    std::string origin = p.scheme + "://" + p.host;
    const bool defaultPort = (p.scheme == "https" && p.port == "443") || (p.scheme == "http" && p.port == "80");
    if (!p.port.empty() && !defaultPort)
        origin += ":" + p.port;
    return origin;
}

std::string WebAuthn::rpIdOf(const std::string& appId)
{
    return splitUrl(appId).host;
}

// Brings a client's handle into the form compared with F_KEYHANDLE: "ab+/cQ==" loses its padding
// and becomes "ab-_cQ". Nothing is decoded, so text that is not Base64 passes through without an
// error.
std::string WebAuthn::normaliseHandle(const std::string& handle)
{
    std::string out = withoutPadding(handle);
    Base64::toUrlSafe(out);
    return out;
}

} // namespace Objects::WebAuthn
