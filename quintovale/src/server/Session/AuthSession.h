#pragma once
// The common base of the panel server's request sessions: the caller's
// identity (UserInfo) bound to one request, the factory that finds or makes
// the session of a request, the permission guards of the handlers, acting
// as a user of a sub-customer, the request storage, and the counting and
// blocking of failed authentications per peer.

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/Socket/Request.h"
#include "libtessel/Util/UUID.h"

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

class AuthSession : public Session, public UserInfo {
public:
    // What a failure counter counts; a block holds for one event only.
    enum IpEvent : uint32_t {
        IP_LOGIN_FAILED = 0,
        IP_PASSWORD_RESET = 1,
        // Anonymous OAuth client registrations: counted like failures, so
        // that one address cannot fill the database with them.
        IP_REGISTRATION = 2,
        // Unknown API keys and OAuth tokens: a block refuses only unknown
        // ones, so that a guesser beside a client cannot lock out that
        // client's key or its users' browser logins.
        IP_UNKNOWN_KEY = 3,
    };
    // How a peer is keyed: by user id on a local socket, by address for
    // IPv4, by /64 network for IPv6.
    enum PeerKind : uint32_t {
        PEER_LOCAL = 0,
        PEER_IPV4 = 4,
        PEER_IPV6 = 6,
    };

    explicit AuthSession(const Request& request);
    ~AuthSession() override;

protected:
    // Where the session number comes from: drawn from the process's count
    // (above every stored id), or (a session that loads a stored one, or
    // fails) left 0 until it is set.
    enum class SessionNumber : uint8_t {
        DRAWN,
        STORED,
    };
    AuthSession(const Request& request, SessionNumber number);

public:
    // The session of the request, made on first use (an API session for an
    // HTTP request with an Authorization header, a web session for one
    // without, a command-line session for a control-protocol request) and
    // kept in the request. Null when the request already holds a session of
    // another kind.
    static AuthSession* check(Request& request);
    // check, then every CRUD bit asked must be held (401 otherwise).
    static AuthSession* checkCrud(Request& request, uint8_t bits);
    // check, the CRUD bits, and at least one of the pairs (401 otherwise).
    static AuthSession* checkPerm(Request& request, uint8_t bits, const std::vector<Permissions::Pair>& rights);
    static AuthSession* checkPerm(Request& request, uint8_t bits, Permissions::Pair right);

    // The guards' tests on this session: Http::exception 401 when a CRUD
    // bit is missing, or (requirePerm) when no pair of the list is held.
    void requireCrud(uint8_t bits) const;
    void requirePerm(uint8_t bits, const std::vector<Permissions::Pair>& rights) const;

    // Acts as a user below the caller's customer when the HTTP request asks
    // for it with X-Customer-ID (the main user of a direct sub-customer) or
    // X-User-Name (a user of any customer below).
    void switchIntoUser(DB::Connection& db);

    // How this kind of caller acts for a customer, for a refusal that acting
    // would lift: a REST client sends a header, a person in the browser acts
    // as the customer's user.
    virtual const char* actForCustomerHint() const;
    // A contract the caller asked for is not among its own, and the caller
    // could reach it by acting for a customer (it may act for customers and
    // does not): the 401 that says how, the same for a contract that
    // exists and one that does not. Returns for any other caller, who gets
    // its own refusal.
    void refuseUnlessActing() const;

    const std::string& getLanguage() const override;
    // Kept between requests (RightsCache::objectRights).
    ObjectRights objectPermissions(DB::Connection& db, Permissions::ObjectType objectType,
                                   uint64_t objectId) const override;
    void setLanguage(const std::string& language) override;
    const std::string& getUserName() const override;

    uint32_t getSessionNumber() const { return _sessionNumber; }

    // Request storage of this session's number: entries per connection
    // (the nil UUID for the session as a whole) and name.
    template <class T, class... Args>
    std::shared_ptr<T> addStorage(const UUID& uuid, const std::string& name, Args&&... args) const
    {
        std::lock_guard<std::mutex> lock(_storageMtx);
        auto& entries = _storage[_sessionNumber][uuid];
        if (entries.count(name))
            throw std::runtime_error("element already exists");
        auto entry = std::make_shared<T>(std::forward<Args>(args)...);
        entries[name] = entry;
        return entry;
    }
    // std::out_of_range when there is no such entry.
    std::shared_ptr<RSStorage> getStorage(const UUID& uuid, const std::string& name) const;
    bool hasStorage(const UUID& uuid, const std::string& name) const;
    // The storage, or none: for lookups on a hot path, where a missing
    // storage is the common case and an exception costs a stack walk.
    std::shared_ptr<RSStorage> findStorage(const UUID& uuid, const std::string& name) const;
    void removeStorage(const UUID& uuid, const std::string& name) const;
    // Every entry of one connection.
    void cleanupStorage(const UUID& uuid) const;
    // Every entry of every session (at start of the server process).
    static void clearStorage();
    // Every entry of one session number (a session's end).
    static void eraseStorage(uint32_t sessionNumber);

    // Throws Http::exception 401 "Access blocked" when the peer is blocked
    // for the event. Removes expired blocks and counts first.
    void checkIpBlocking(DB::Connection& db, IpEvent event);
    // Records one failure of the peer; the fifth within the window blocks
    // it for ten minutes.
    void logIpAbuse(DB::Connection& db, IpEvent event);
    // Checks and counts in one step: an attempt that may end in a failure
    // holds its place among the peer's failures from here until the guard
    // is dropped (after logIpAbuse, when it failed), so that a parallel
    // burst gets no more attempts judged than a sequence would. With the
    // peer's failures and attempts in flight at the blocking threshold,
    // throws Http::exception 503 "Too many logins at once - please try
    // again" (not counted); call after checkIpBlocking.
    std::shared_ptr<void> holdAttempt(DB::Connection& db, IpEvent event);
    // The network an address belongs to, as text ("192.0.2.0/24"): an IPv4
    // address (also one mapped into IPv6) masked to v4Bits, an IPv6 one to
    // v6Bits. A text that is no address is returned as it is.
    static std::string networkOf(const std::string& address, unsigned v4Bits = 24, unsigned v6Bits = 64);
    // Whether the classified peer matches one of the whitelist entries
    // (addresses or CIDR networks; "socket:*" or "socket:<uid>" for local
    // peers).
    bool isAllowed(const std::list<std::string>& entries) const;
    // --ip-blocked: the block table on standard output; exit status.
    static int cliIpBlocked(DB::Connection& db);
    // --ip-unblock: lifts the blocks of an address (an IPv6 address: of
    // its /64); exit status 0, 1 not blocked, 64 invalid address.
    static int cliIpUnblock(DB::Connection& db, const std::string& address);
    // The next checkIpBlocking runs the housekeeping (process start, and
    // tests that move time by back-dating rows).
    static void resetIpHousekeeping();

    uint32_t getPeerKind() const { return _peerType; }
    uint32_t getPeerAddr1() const { return _peerAddr1; }
    uint32_t getPeerAddr2() const { return _peerAddr2; }

    // The log category of the authentication code.
    static constexpr unsigned char LOG_AUTH = 5;

    // The rights the customer and user both hold (all of the customer's for
    // its main user), as every request reads them: from the kept rights
    // (RightsCache), else read and kept.
    static void effectivePermissions(DB::Connection& db, uint32_t customerId, uint32_t userId,
                                     std::list<PermissionPair>& out);

protected:
    // Replaces the permission list by effectivePermissions of this session's
    // customer and user.
    void loadEffectivePermissions(DB::Connection& db);
    void classifyPeer();

    uint32_t _peerAddr1 = 0;
    uint32_t _peerAddr2 = 0;
    uint32_t _peerType = 0;
    bool _peerClassified = false;
    uint32_t _sessionNumber = 0;

private:
    using StorageMap = std::map<uint32_t, std::map<UUID, std::map<std::string, std::shared_ptr<RSStorage>>>>;
    static StorageMap _storage;
    static std::mutex _storageMtx;
};
