/*
 * Turns an authority's challenge object into a typed challenge and computes the proof to publish
 * for it. create() picks the subclass by "type"; the base constructor reads the shared members and
 * the subclass adds its token. getQvChallenge() then combines token and account thumbprint through
 * keyAuthorization(), which is where the token gets checked. The JSON operators write the same
 * keys the constructors read, so a stored challenge can be loaded again.
 */
#include "Vevi/Challenge.h"

#include "Vevi/Account.h"
#include "Vevi/Exception.h"
#include "Vevi/Transfer.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/Log.h"

#include <algorithm>

using json = nlohmann::json;

namespace Vevi {

const std::map<Challenge::stati, std::string> Challenge::_stati2txt = {
    {NONE, "none"}, {PENDING, "pending"}, {PROCESSING, "processing"}, {VALID, "valid"}, {INVALID, "invalid"},
};

// Built from _stati2txt, so it must stay defined below it: statics of one source file are
// initialized in order of definition.
const std::map<std::string, Challenge::stati> Challenge::_txt2stati = [] {
    std::map<std::string, stati> reverse;
    for (const auto& [value, text] : _stati2txt)
        reverse[text] = value;
    return reverse;
}();

namespace {
// The names RFC 8555 fixes (sections 8.3 and 8.4): a certificate authority
// looks for the proof exactly there.
const char* const dnsLabel = "_acme-challenge.";
const char* const httpPath = "/.well-known/acme-challenge/";

bool emptyValue(const json& value)
{
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty());
}

// An absent token leaves the string empty and is refused only once a proof is asked for; a token
// that is not a string throws here.
void readToken(const json& data, std::string& token)
{
    if (data.is_object())
        if (auto it = data.find("token"); it != data.end())
            token = it->get<std::string>();
}
} // namespace

std::unique_ptr<Challenge> Challenge::create(const json& data)
{
    if (!data.is_object() || !data.contains("type"))
        throw Exception("Cant find type for challenge", false, "");
    const std::string& type = data["type"].get_ref<const std::string&>();
    if (type == "dns-01")
        return std::make_unique<ChallengeTypes::Dns01>(data);
    if (type == "http-01")
        return std::make_unique<ChallengeTypes::Http01>(data);
    // An unknown type is no error: callers get a null pointer and must test for it.
    Log::logf(Log::WARNING, 0, nullptr, 0, "Unknown challenge type detected '%s'", type.c_str());
    return nullptr;
}

Challenge::Challenge(std::string type, const json& data) : type(std::move(type))
{
    if (!data.is_object())
        return;
    if (auto it = data.find("url"); it != data.end())
        url = it->get<std::string>();
    if (auto it = data.find("status"); it != data.end()) {
        const std::string& text = it->get_ref<const std::string&>();
        auto known = _txt2stati.find(text);
        if (known == _txt2stati.end()) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to find the Challenge status '%s' in status list. fallback to invalid",
                      text.c_str());
            // An unknown status counts as a failed challenge, while an absent one stays NONE and
            // is left out when written back.
            status = INVALID;
        } else {
            status = known->second;
        }
    }
    if (auto it = data.find("validated"); it != data.end())
        validated.setRfc3339(it->get<std::string>().c_str());
    if (auto it = data.find("error"); it != data.end())
        error = *it;
}

Challenge::~Challenge() = default;

Challenge::operator json() const
{
    json out{{"type", type}};
    if (!url.empty())
        out["url"] = url;
    if (status != NONE)
        out["status"] = _stati2txt.at(status);
    if (!validated.empty())
        out["validated"] = validated.toIso8601();
    if (!emptyValue(error))
        out["error"] = error;
    return out;
}

std::string Challenge::keyAuthorization(const std::string& token, const Account& account) const
{
    // The emptiness test is needed because all_of is true for an empty range. "ab-9_" passes;
    // "ab/c" and "ab=" are refused, so no slash or dot can reach the http-01 path.
    const bool base64url = !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!base64url)
        throw Exception("Refusing the " + type + " challenge '" + Transfer::shown(url) + "': its token '"
                            + Transfer::shown(token) + "' is not base64url",
                        true, "");
    return token + "." + account.getThumbprint();
}

namespace ChallengeTypes {

Dns01::Dns01(const json& data) : Challenge("dns-01", data)
{
    readToken(data, token);
}

Dns01::~Dns01() = default;

Dns01::operator json() const
{
    json out = Challenge::operator json();
    if (!token.empty())
        out["token"] = token;
    return out;
}

json Dns01::getQvChallenge(const Account& account) const
{
    const auto digest = Hash::hash(keyAuthorization(token, account), Hash::SHA256);
    // DNS carries the SHA-256 digest of the key authorization, not its text. "record" is only the
    // label with its trailing dot; the domain is not added here.
    return json{{"method", "dns"},
                {"rrtype", "txt"},
                {"record", dnsLabel},
                {"contents", Base64::encode(digest, true, 0)}};
}

Http01::Http01(const json& data) : Challenge("http-01", data)
{
    readToken(data, token);
}

Http01::~Http01() = default;

Http01::operator json() const
{
    json out = Challenge::operator json();
    if (!token.empty())
        out["token"] = token;
    return out;
}

json Http01::getQvChallenge(const Account& account) const
{
    // The token "abc" gives "/.well-known/acme-challenge/abc". A bad token makes
    // keyAuthorization() throw, so no path built from it is returned.
    return json{{"method", "file"},
                {"path", httpPath + token},
                {"contents", keyAuthorization(token, account)}};
}

} // namespace ChallengeTypes
} // namespace Vevi
