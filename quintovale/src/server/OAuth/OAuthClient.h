#pragma once
// OAuth clients: programs register themselves (dynamic client registration)
// and get a generated client id but never a secret; they prove themselves
// by PKCE alone. Registrations nobody uses are freed by later registrations
// and their rows reused, never deleted, so that grants and tokens keep a
// valid reference to their client row.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

class HttpRequest;
class HttpRouter;

namespace OAuth {

class Client : public DbObject<Client> {
public:
    // A registration in use; Http::exception 400 "Unknown 'client_id'"
    // otherwise.
    Client(DB::Connection& db, const std::string& clientId);
    // A new, unsaved client from a registration document;
    // basic_Object::InputException with the field errors.
    Client(const nlohmann::json& document, const std::string& createAddress);
    ~Client() override = default;

    // Stores a new client and gives it its client id; the caller holds the
    // transaction.
    void save(DB::Connection& db);

    operator nlohmann::json() const override;

    // Byte-for-byte comparisons with what was registered.
    bool isValidRedirectUri(const std::string& uri) const;
    bool isValidResponseType(const std::string& type) const;

    bool client_name(const std::string& v) { return set("client_name", {}, _clientName, v); }
    bool client_uri(const std::string& v);
    bool token_endpoint_auth_method(const std::string& v) { return set("token_endpoint_auth_method", {}, _auth, v); }
    bool redirect_uris(const std::vector<std::string>& v);
    bool grant_types(const std::vector<std::string>& v) { return set("grant_types", {}, _grantTypes, v); }
    bool response_types(const std::vector<std::string>& v) { return set("response_types", {}, _responseTypes, v); }

    uint64_t getId() const { return _id; }
    const std::string& getClientId() const { return _clientId; }
    const std::string& getClientName() const { return _clientName; }
    const std::string& getClientUri() const { return _clientUri; }

private:
    void declare();

    uint64_t _id = 0;
    std::string _clientId;
    std::string _clientName;
    std::string _clientUri;
    // No secret is ever issued, so "none" is the only method that works.
    std::string _auth = "none";
    std::vector<std::string> _redirectUris;
    std::vector<std::string> _grantTypes{"authorization_code"};
    std::vector<std::string> _responseTypes{"code"};
    std::string _createAddress;
    std::vector<FormRules> _rules;
};

// The registration endpoint and the authorization-server metadata.
class Register {
public:
    Register() = delete;

    static void addRoutes(HttpRouter& router);
    static void authServer(HttpRequest& request);
    static void post(HttpRequest& request, nlohmann::json& body);
};

// Every route of the authorization server and the MCP endpoint.
void addRoutes(HttpRouter& router);

} // namespace OAuth
