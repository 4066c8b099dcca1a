#pragma once
// One account at a VEVI certificate authority: the key pair, the contacts,
// the terms-of-service agreement, the external account binding credentials
// and what the authority reported. The panel keeps the account as the JSON
// document this class reads and writes; it holds the private key, so only
// maskForLog()'d copies of it may be logged.

#include "libtessel/Util/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <list>
#include <memory>
#include <string>

class TlsKey;

namespace Vevi {

class Client;

class Account {
public:
    // New EC P-256 key; "mailto:" put in front of entries without it.
    explicit Account(std::list<std::string> contacts);
    explicit Account(const nlohmann::json& document);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    void setContact(const std::list<std::string>& contacts);
    void addContactMailto(const std::string& address);
    void setTermsOfServiceAgreed(bool agreed);
    void setEABHmac(const std::string& hmac);
    void setEABKid(const std::string& kid);

    const TlsKey& getPrivateKey() const { return *privateKey; }
    const std::string& getUrl() const { return url; }
    std::string getId() const { return id; }
    Date getCreatedAt() const { return createdAt; }
    const std::list<std::string>& getContact() const { return contact; }
    // RFC 7638, base64url without padding.
    std::string getThumbprint() const;

    operator nlohmann::json() const;
    // The newAccount object; with binding and both credentials set it carries
    // the externalAccountBinding JWS over the account's public key for url.
    nlohmann::json getRequestJson(bool binding, const std::string& bindingUrl) const;
    // From the authority's account object; a non-object changes nothing.
    void update(const nlohmann::json& response);

    // Replaces the secrets of an account document (a copy meant for the log).
    static void maskForLog(nlohmann::json& account);
    static const char* const masked;

private:
    friend class Client;

    std::list<std::string> contact;
    bool termsOfServiceAgreed = false;
    bool termsOfServiceAgreedGiven = false;
    std::string eabHmac;
    std::string eabKid;
    std::unique_ptr<TlsKey> privateKey;
    std::string id;
    Date createdAt{static_cast<time_t*>(nullptr)};
    std::string url;
    std::string agreement;
    std::string initialIp;
};

} // namespace Vevi
