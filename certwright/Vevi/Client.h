#pragma once
// The connection to one VEVI certificate authority: keeps the replay nonce,
// signs every request as a JWS with the account key, retries requests the
// authority rejects for a bad nonce, turns problem documents into
// Vevi::Exception and remembers the latest Retry-After. Every call blocks;
// one thread, one call at a time. The HTTP side is the run's one Transfer:
// signed requests follow no redirect and every answer is bounded.

#include "Vevi/Transfer.h"

#include "libtessel/Socket/Http/HttpResult.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json_fwd.hpp>

#include <list>
#include <map>
#include <string>
#include <vector>

class TlsCert;
class TlsKey;

namespace Vevi {

class Account;
class Authorization;
class Directory;
class Order;

class Client {
public:
    static const char* const userAgent;
    static constexpr size_t nonceAttempts = 10;
    static constexpr long noncePauseMs = 50;
    // One request per authorization: an order that lists more is refused
    // rather than paid for.
    static constexpr size_t maxAuthorizations = 100;

    explicit Client(Directory* directory);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const std::string& getReplayNonce();
    // extra: protected-header members besides "nonce" and "url"; with "kid"
    // the public key is not embedded.
    HttpResult doRequest(const TlsKey& key, const std::string& url, const std::map<std::string, std::string>& extra,
                         const nlohmann::json& payload, size_t limit = Transfer::answerLimit);
    const Date& getRetryAfter() const { return retryAfter; }

    void newAccount(Account& account);
    void loadAccount(Account& account);
    void editAccount(Account& account);
    void deactivateAccount(Account& account);

    void newOrder(const Account& account, Order& order);
    void finalizeOrder(const Account& account, Order& order, const std::string& csr);
    void updateOrder(const Account& account, Order& order);
    Authorization loadAuthorization(const Account& account, const std::string& url);
    // Authorizations that fail to load are logged and left out.
    std::list<Authorization> loadAuthorizations(const Account& account, const std::vector<std::string>& urls);
    // The same for the order's URLs; an order with more than
    // maxAuthorizations, or an authorization for a name the order does not
    // hold, is refused.
    std::list<Authorization> loadAuthorizations(const Account& account, const Order& order);
    // The retry time this client holds after the answer.
    Date respondChallenge(const Account& account, const std::string& url);
    std::list<TlsCert> fetchCertificate(const Account& account, Order& order);

private:
    // doRequest, and an error status without problem document is a failure.
    HttpResult signedRequest(const TlsKey& key, const std::string& url, const std::map<std::string, std::string>& extra,
                             const nlohmann::json& payload, size_t limit = Transfer::answerLimit);
    HttpResult accountRequest(Account& account, const std::string& url,
                              const std::map<std::string, std::string>& extra, const nlohmann::json& payload);
    HttpResult orderRequest(const Account& account, Order& order, const std::string& url, const nlohmann::json& payload);
    void takeAccountHeaders(Account& account, HttpResult& result, const std::string& url);

    Directory* directory;
    std::string nonce;
    Transfer& transfer;
    Date retryAfter{static_cast<time_t*>(nullptr)};
};

} // namespace Vevi
