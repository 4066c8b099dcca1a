#pragma once
// The approval of an OAuth client's authorization request by a logged-in
// panel user, and the grant it leaves: a code valid for five minutes, bound
// to the client, the redirect URI, the protected resource and the PKCE
// challenge, which the token endpoint later exchanges for tokens.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>

class HttpRequest;
class UserInfo;

namespace OAuth {

class Authorize : public DbObject<Authorize> {
public:
    // basic_Object::InputException with the field errors.
    explicit Authorize(const nlohmann::json& request);
    ~Authorize() override = default;

    // Binds the grant to the client and the approving user, or throws.
    // baseUrl: the server URL of the request followed by the URL prefix.
    void check(DB::Connection& db, const UserInfo& session, const std::string& baseUrl);
    // Stores the grant; the plain code stays in the object.
    void save(DB::Connection& db);

    // What the login does with an approved request: check against the user
    // who just signed in, record the event, store the grant. The plain code.
    std::string approve(DB::Connection& db, const HttpRequest& request, const UserInfo& session);

    bool client_id(const std::string& v) { return set("client_id", {}, _clientId, v); }
    bool code_challenge(const std::string& v) { return set("code_challenge", {}, _codeChallenge, v); }
    bool code_challenge_method(const std::string& v) { return set("code_challenge_method", {}, _method, v); }
    bool redirect_uri(const std::string& v);
    bool resource(const std::string& v);
    bool response_type(const std::string& v) { return set("response_type", {}, _responseType, v); }

    const std::string& getCode() const { return _code; }
    const std::string& getKeyName() const { return _keyName; }
    uint64_t getKeyId() const { return _keyId; }

    // The key name for a client name when the names before it are taken
    // (0: the name itself, n: the name, a blank and n), at most 16 bytes
    // and never a character cut in half.
    static std::string keyName(const std::string& clientName, unsigned n);

private:
    std::string _clientId;
    std::string _codeChallenge;
    std::string _method;
    std::string _redirectUri;
    std::string _resource;
    std::string _responseType;

    uint64_t _clientRow = 0;
    std::string _clientName;
    uint32_t _userId = 0;
    std::string _keyName;
    std::string _code;
    uint64_t _keyId = 0;
    std::vector<FormRules> _rules;
};

} // namespace OAuth
