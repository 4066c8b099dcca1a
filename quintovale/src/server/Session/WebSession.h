#pragma once
// The session of a browser logged in to the panel. Its state lives in one
// row of SESSIONS (a slot, reused when freed); the object lives for one
// request. The browser holds the 24-character session id text (request
// parameter or JSON member "id") and the cookie "id" with its number.

#include "server/Session/AuthSession.h"
#include "server/Session/SessionEnds.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <map>
#include <set>
#include <string>

namespace DB {
class Row;
class Transaction;
}
class HttpRequest;

class WebSession : public AuthSession {
public:
    // The second step of a login: what the browser must send with its next
    // attempt.
    class AuthRequiredException {
    public:
        explicit AuthRequiredException(const nlohmann::json& request);
        AuthRequiredException(const AuthRequiredException& other);
        AuthRequiredException& operator=(const AuthRequiredException& other);
        ~AuthRequiredException();
        const nlohmann::json& getRequest() const { return *_request; }

    private:
        std::unique_ptr<nlohmann::json> _request;
    };

    // The session named by the request parameter "id".
    explicit WebSession(const HttpRequest& request);
    // The member "id" of a JSON object body, else the request parameter.
    WebSession(const HttpRequest& request, const nlohmann::json& body);
    // A session id text checked without cookie and browser binding.
    WebSession(DB::Connection& db, const HttpRequest& request, const std::string& idText);
    // A new session of the user `login` below the parent's customer, acting
    // for the parent's user.
    WebSession(const HttpRequest& request, const WebSession& parent, const std::string& login);
    // The onboarding session of a first start; the login token is returned
    // in tokenOut.
    WebSession(const HttpRequest& request, std::string& tokenOut, const std::string& language);
    // The login. Throws Http::exception for a refusal and
    // AuthRequiredException for a second step.
    WebSession(const HttpRequest& request, const std::string& login, const std::string& password,
               const nlohmann::json* extra, const std::string& language, bool authOnly);
    ~WebSession() override;

    const char* actForCustomerHint() const override;

    void load(const HttpRequest& request, const std::string& idText);
    void loadSessionId(DB::Connection& db, const std::string& idText, const std::string& userAgent, bool notouch);
    void create(DB::Connection& db, const HttpRequest& request, const std::string& loginToken);
    void loadPermissions(DB::Connection& db);
    void logout();
    void changeLanguage(DB::Connection& db, const std::string& language);
    // The open panel sessions of this session's user take the zone its
    // preferences now hold; a session keeps the zone of its login otherwise.
    void followUserTimeZone(DB::Connection& db);
    bool validatePassword(DB::Connection& db, const std::string& password) const;
    void resetPasswordExpiry(DB::Connection& db);
    unsigned getExpireSeconds() const;

    // What the next request of this session would find, asked without
    // touching the session (a push must not keep it alive). Any thread:
    // they read only what the load set.
    //
    // The seconds until its loaded row makes it too old for a request (idle
    // for the timeout, or logged in too long ago).
    unsigned secondsLeft() const;
    // The same as its row says now: 0 when the session ended (logged out,
    // expired, its slot taken by another) or its user was deleted or locked.
    // One read.
    unsigned secondsLeftNow(DB::Connection& db) const;
    // Whether it holds the right: a panel user's session through the kept
    // rights of its user (RightsCache, read and kept when none are valid),
    // any other the fixed rights it was loaded with.
    bool holdsNow(DB::Connection& db, Permissions::Pair right) const;
    // Whether what was opened with this session (a WebSocket, its
    // terminals and live streams) may go on: its row still holds
    // (secondsLeftNow), and a panel user's kept rights (RightsCache) still
    // hold every right the session was loaded with. One read, and the
    // rights join only when no kept rights are valid.
    bool stillHolds(DB::Connection& db) const;

    const std::string& sessionString() const { return _sessionIdText; }
    std::string cookieString() const;
    const std::string& getAuthCookie() const { return _authCookie; }
    const std::string& getDeviceCookie() const { return _deviceCookie; }
    const std::string& getExitUrl() const { return _exitUrl; }
    const std::string& getLoginIp() const { return _loginIp; }
    const Date& getLoginTime() const { return _loginTime; }
    // The stored one; drawn when first asked of a session that has none
    // (a new row, or an old row stored without one).
    const UUID& getUuid() const;
    bool passwordExpired() const { return _passwordExpired; }
    uint32_t getSessionId() const { return _sessionId; }

    // Loaded once per process (under a lock) before the first id is made or
    // read; made and stored when the installation has none.
    static const std::string& loadSessionSalt(DB::Connection& db);
    // Forgets the process's copy (tests that make a new database).
    static void resetSessionSalt();
    // Ends the session in that slot, if it is open, and keeps why for the
    // page that still holds it (SessionEnds).
    static void terminate(DB::Connection& db, uint32_t sessionId, SessionEnd reason);
    // The login of a user that takes over from its other session in that
    // slot: the ended page is told the new login's address only when the
    // slot held that same user's own session (not one acting for it).
    struct Takeover {
        uint32_t userId = 0;
        uint32_t userType = 0;
        std::string address;
    };
    static void takeOver(DB::Connection& db, uint32_t sessionId, const Takeover& by);
    // Ends, as a logout would, every panel session of the user: its own and
    // those where it acts as a user below its customer. For a user locked
    // or removed; runs its own transaction when db has none.
    static void endUserSessions(DB::Connection& db, uint32_t userId);
    static void purgeExpired(DB::Connection& db);
    static bool checkPassword(const std::string& password, const char* storedHash);
    // How many password hashes run at once (Objects::HashedAhead::slotCount).
    static unsigned hashSlotCount();
    // Whether a password login of this name comes from a device (the "auth"
    // object's device-cookie proof) or a network the account logged in
    // from before; false for a name that does not exist. Reads only.
    static bool fromKnownPlace(DB::Connection& db, const std::string& login, const nlohmann::json* extra,
                               const std::string& peerAddress);
    static bool onboardingUpgrade(DB::Connection& db, WebSession& session);
    static void reloadUserPermissions(DB::Connection& db, uint32_t userId);
    static void reloadCustomerPermissions(DB::Connection& db, uint32_t customerId);
    // The rights of the users of a customer's open browser sessions, taken
    // before a change, so that the change reloads only the pages whose
    // rights it changed (a contract made for a customer gives it object
    // rights, seldom a new right).
    using SessionRights = std::map<uint32_t, std::set<std::pair<uint32_t, uint32_t>>>;
    static SessionRights customerSessionRights(DB::Connection& db, uint32_t customerId);
    static void reloadCustomerPermissions(DB::Connection& db, uint32_t customerId, const SessionRights& before);

    // The 24-character text of a record, and back (false for a text that is
    // no record of this salt).
    struct IdRecord {
        uint32_t sessionId = 0;
        uint32_t agentDigest = 0;
        uint32_t loginTime = 0;
        uint16_t random = 0;
    };
    static std::string encodeId(const IdRecord& record, const std::string& salt);
    static bool decodeId(const std::string& text, const std::string& salt, IdRecord& record);
    // Bytes 6 to 9 of the MD5 digest of the User-Agent text, big-endian.
    static uint32_t agentDigest(const std::string& userAgent);

private:
    // The display name of the contact whose columns the row carries with
    // that prefix.
    static std::string contactFullName(DB::Row* row, const std::string& prefix, const std::string& language);
    void clearOwn();
    static void endSession(DB::Connection& db, uint32_t sessionId, SessionEnd reason, const Takeover* by);
    // Why the session the refused id text names ended, as far as is known
    // (the kept reason, else a row that merely ran out).
    std::optional<EndedSession> whyEnded(DB::Connection& db, const IdRecord& record, bool tooOld) const;
    [[noreturn]] void refuseEnded(DB::Connection& db, const IdRecord& record, bool tooOld) const;
    void takeCookie(const HttpRequest& request);
    void setSessionId(uint32_t id);
    // The login: one step per way of logging in, each with its own
    // transaction, around the one finish every way shares. A refusal
    // throws; a step that ends its transaction does so before it throws.
    struct LoginAttempt;
    void login(const HttpRequest& request, const std::string& login, const std::string& password,
               const nlohmann::json* extra, const std::string& language, bool authOnly);
    void loginWithPassword(LoginAttempt& a);
    void loginWithMailbox(LoginAttempt& a);
    void loginWithSso(LoginAttempt& a);
    void loginWithPasskey(LoginAttempt& a);
    void spendSsoToken(LoginAttempt& a);
    void passSecondFactor(LoginAttempt& a, DB::Transaction& tx);
    void checkOtp(LoginAttempt& a, DB::Transaction& tx);
    void finishLogin(LoginAttempt& a, DB::Transaction& tx);
    void refuseLocked(LoginAttempt& a, DB::Transaction& tx);
    void endOtherSessions(LoginAttempt& a, DB::Transaction& tx);
    void rememberNewDevice(LoginAttempt& a);
    // Counted against the address; rolls tx (if any) back first.
    [[noreturn]] void refuseCounted(LoginAttempt& a, DB::Transaction* tx, const std::string& logLine,
                                    const std::string& text);
    void takeAccount(LoginAttempt& a, DB::Row& row, UserType type);
    void takeSecondFactor(LoginAttempt& a, DB::Row& row);
    void settleIdentity(LoginAttempt& a);

    std::string _authCookie;
    uint32_t _sessionCookie = 0;
    std::string _deviceCookie;
    std::string _exitUrl;
    std::string _loginIp;
    Date _loginTime;
    Date _lastAccess;
    bool _lastAccessSet = false;
    uint32_t _sessionId = 0;
    std::string _sessionIdText;
    // Nil until loaded or drawn: a loaded session would otherwise draw a
    // random value on every request only to overwrite it with the stored one.
    mutable UUID _uuid;
    bool _passwordExpired = false;
    uint16_t _random = 0;
    uint32_t _agentDigest = 0;
    std::string _loginToken;
};
