#pragma once
// One API key of a panel user: a 40-character secret that outside clients
// present as a bearer token, with its name, CRUD mask and address
// whitelist. The key is chosen by the client and stored only in the
// deterministic encrypted form by which the API session finds it.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <functional>
#include <string>
#include <vector>

class AuthSession;
class EventLoop;

namespace Objects {

class ApiKey : public DbObject<ApiKey> {
public:
    // Only the field rules, for the API document.
    explicit ApiKey(DescribeRules);
    // The pause before a new or changed key is compared with the stored
    // ones: it slows down probing for keys that exist.
    static constexpr double kKeyCheckDelaySeconds = 1.0;

    // The user's key with that id; NotFoundException otherwise.
    ApiKey(DB::Connection& conn, unsigned int keyId, unsigned int userId, std::string language);
    ApiKey(DB::Row* row, std::string language);
    // A new key from request JSON; InputException with the field errors.
    ApiKey(const nlohmann::json& input, std::string language);
    ~ApiKey() override = default;

    // A partial change; InputException with the field errors.
    void edit(const nlohmann::json& input);
    void init(DB::Row* row);
    // Inserts or updates the key of the session's user. It never waits:
    // a caller whose save needsKeyCheck() lets delayKeyCheck() resume it.
    void save(DB::Connection& conn, AuthSession& session);
    void del(DB::Connection& conn, AuthSession& session);

    operator nlohmann::json() const override;

    // True for a new key and for a change of the key itself.
    bool needsKeyCheck() const { return _id == 0 || isModified("key"); }

    // Runs resume on the loop thread once the delay has passed, without
    // holding the calling worker: the request's handler returns, and resume
    // hands the save back to the job queue. Any thread may call it.
    static void delayKeyCheck(EventLoop& loop, std::function<void()> resume,
                              double seconds = kKeyCheckDelaySeconds);

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool key(const std::string& v) { return set("key", {}, _key, v); }
    bool perms(uint64_t v) { return set("perms", {}, _perms, v); }
    bool ips(const std::vector<std::string>& v);

    uint64_t getId() const { return _id; }
    const std::string& getKey() const { return _key; }

private:
    void declare();

    uint64_t _id = 0;
    Date _lastTs{static_cast<time_t*>(nullptr)};
    std::string _lastIp;
    std::string _name;
    std::string _key;
    std::vector<std::string> _ips;
    uint64_t _perms = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
