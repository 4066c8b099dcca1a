/*
 * Handles the two forms for a user's security keys. Registration runs in two requests:
 * createChallenge checks name and password and stores a challenge, then save, on a new object,
 * decodes the authenticator's answer and passes it to WebAuthn::registerNew. Preferences deletes
 * keys and sets the second-factor flag after its own password check. Both fill their rules before
 * reading the input, and report field errors by setError followed by throwOnError.
 */
#include "server/Objects/WebAuthn/Registration.h"

#include "server/Objects/WebAuthn/AttestationObject.h"
#include "server/Objects/WebAuthn/WebAuthn.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/I18n.h"

#include <memory>

namespace Objects::WebAuthn {

namespace {

// The lookahead limits the length to 1 to 64 characters; the rest allows letters, digits,
// punctuation and symbols, each with combining marks, and spaces, but no control characters.
const char* const kSecurityKeyNamePattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kShortPrintable = "(?s)^(?=.{1,64}$)[[:print:]]*$";
// Used for the base64 fields: 1024 characters carry at most 768 bytes.
const char* const kLongPrintable = "(?s)^(?=.{1,1024}$)[[:print:]]*$";
const char* const kPasswordPattern = "(*UTF8)(?s)^(?=.{1,256}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";

std::string randomBase64()
{
    std::vector<unsigned char> bytes(32);
    common::Util::fillRandom(bytes);
    return Base64::encode(bytes);
}

} // namespace

Registration::Registration(const nlohmann::json& input, const std::string& language)
    : DbObject(_rules, language)
{
    // No field is marked as required, because the two steps send different ones. Each step tests
    // for itself what it needs, such as the password in createChallenge.
    _rules = {
        {"name", TYPE_STRING, "F_NAME", 0, "Invalid input", &_name, &Registration::name,
         FormCheck::regex(kSecurityKeyNamePattern), {}},
        {"password", TYPE_STRING, nullptr, 0, "Invalid input", &_password, &Registration::password,
         FormCheck::none(), {}},
        {"credentials", TYPE_GROUP, nullptr, 0, "Invalid input", nullptr, {}, FormCheck::none(),
         {
             {"type", TYPE_STRING, nullptr, 0, "Invalid input", &_type, &Registration::credentials_type,
              FormCheck::regex(kShortPrintable), {}},
             {"rawId", TYPE_STRING, nullptr, 0, "Invalid input", &_rawId, &Registration::credentials_rawId,
              FormCheck::regex(kLongPrintable), {}},
             {"clientDataJSON", TYPE_STRING, nullptr, 0, "Invalid input", &_clientDataJSON,
              &Registration::credentials_clientDataJson, FormCheck::regex(kLongPrintable), {}},
             {"attestationObject", TYPE_STRING, nullptr, 0, "Invalid input", &_attestationObject,
              &Registration::credentials_attestationObject, FormCheck::regex(kLongPrintable), {}},
             {"attachment", TYPE_STRING, nullptr, 0, "Invalid input", &_attachment,
              &Registration::credentials_attachment, FormCheck::regex(kShortPrintable), {}},
         }},
    };
    fromJson(input, 0);
}

nlohmann::json Registration::createChallenge(DB::Connection& conn, const ::UserInfo& session)
{
    uint64_t user = session.getUserId();
    const std::string& language = session.getLanguage();
    {
        // Names are unique per user only; two users may give their keys the same name.
        auto st = conn.prepare("SELECT F_ID FROM FIDO WHERE F_USERID=:1 AND F_NAME=:2");
        st->bindUInt64(&user);
        st->bindString(_name.c_str());
        st->execute();
        if (st->fetchRow()) {
            setError("name", std::vector<const char*>{}, I18n::gettext(language, "Name already in use"));
            throwOnError();
        }
    }
    if (_password.empty()) {
        setError("password", std::vector<const char*>{}, I18n::gettext(language, "Missing input"));
        throwOnError();
    }
    if (!Objects::User::passwordMatches(conn, session.getUserId(), _password)) {
        setError("password", std::vector<const char*>{}, I18n::gettext(language, "Wrong password"));
        throwOnError();
    }

    {
        // A user has one open registration at a time: starting another discards the challenge of
        // the previous one.
        auto st = conn.prepare("DELETE FROM FIDOCHALLENGES WHERE FC_USERID=:1");
        st->bindUInt64(&user);
        st->execute();
    }
    // Challenge and user handle are drawn separately, 32 random bytes each. The same base64 text
    // is stored and returned.
    const std::string challenge = randomBase64();
    const std::string userHandle = randomBase64();
    auto st = conn.prepare("INSERT INTO FIDOCHALLENGES (FC_USERID, FC_CHALLENGE, FC_USERHANDLE) VALUES (:1, :2, :3)");
    st->bindUInt64(&user);
    st->bindString(challenge.c_str());
    st->bindString(userHandle.c_str());
    st->execute();
    return {{"challenge", challenge}, {"userId", userHandle}};
}

void Registration::save(DB::Connection& conn, unsigned long userId, const std::string& appId)
{
    if (_attestationObject.empty())
        throw InputException("Missing attestationObject");
    std::vector<unsigned char> attestationBytes;
    if (!Base64::decode(_attestationObject, attestationBytes, false))
        throw InputException("Decoding of attestationObject failed");
    // Malformed attestation data surfaces as std::runtime_error from this constructor, not as the
    // InputException used for missing or undecodable base64.
    const AttestationObject attestation(attestationBytes);
    if (_clientDataJSON.empty())
        throw InputException("Missing clientDataJson");
    std::vector<unsigned char> clientDataBytes;
    if (!Base64::decode(_clientDataJSON, clientDataBytes, false))
        throw InputException("Decoding of clientDataJSON failed");
    const nlohmann::json clientData = nlohmann::json::parse(clientDataBytes.begin(), clientDataBytes.end());
    // The raw client data goes along with the parsed JSON, because WebAuthn signatures cover the
    // hash of the bytes as received; JSON written out again could differ in spacing or order.
    WebAuthn::registerNew(conn, userId, _name, attestation, clientData, clientDataBytes, appId);
}

Preferences::Preferences(const nlohmann::json& input, const std::string& language) : Object(_rules, language)
{
    _rules = {
        {"password", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_password, &Preferences::password,
         FormCheck::regex(kPasswordPattern), {}},
        {"required", TYPE_BOOL, nullptr, 0, "Invalid input", &_required, &Preferences::required, FormCheck::none(),
         {}},
        {"del", TYPE_UINT, nullptr, FLAG_ARRAY, "Invalid input", &_del, &Preferences::del,
         FormCheck::urange(0, UINT64_MAX), {}},
    };
    // Marking matters for required: false equals the initial value, and without the mark a request
    // to switch the second factor off would not count as a change.
    fromJson(input, JSON_MARK_ALL);
}

void Preferences::save(DB::Connection& conn, const ::UserInfo& session)
{
    // Comes before any change, so a wrong password leaves keys and flag untouched.
    if (!Objects::User::passwordMatches(conn, session.getUserId(), _password)) {
        setError("password", std::vector<const char*>{}, I18n::gettext(session.getLanguage(), "Wrong password"));
        throwOnError();
    }
    uint64_t user = session.getUserId();
    if (isModified("del")) {
        for (unsigned long id : _del) {
            uint64_t keyId = id;
            // The user id in the condition keeps a user from deleting someone else's key. Such an
            // id affects no row and is reported like an unknown one, as is an id listed twice, on
            // its second turn. No transaction is opened here, so deletions made before the error
            // stand or fall with the caller's.
            auto st = conn.prepare("DELETE FROM FIDO WHERE F_ID=:1 AND F_USERID=:2");
            st->bindUInt64(&keyId);
            st->bindUInt64(&user);
            st->execute();
            if (st->affectedRows() == 0) {
                setError("del", std::vector<const char*>{}, "Invalid token id");
                throwOnError();
            }
        }
    }
    {
        // Counted after the deletions, so that removing the last key is noticed. With no key left,
        // a request for required true is turned to false, since the user could not present a
        // second factor at login.
        auto st = conn.prepare("SELECT COUNT(*) AS CNT FROM FIDO WHERE F_USERID=:1");
        st->bindUInt64(&user);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (row && row->uint64("CNT") == 0)
            required(false);
    }
    // Without a change to the flag the USERS row is not written.
    if (isModified("required")) {
        uint32_t flag = _required ? 1 : 0;
        auto st = conn.prepare("UPDATE USERS SET U_2FA=:1 WHERE U_ID=:2");
        st->bindUInt32(&flag);
        st->bindUInt64(&user);
        st->execute();
    }
}

} // namespace Objects::WebAuthn
