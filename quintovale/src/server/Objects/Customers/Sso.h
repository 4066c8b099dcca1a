#pragma once
// One-time login tokens for panel users. Only a digest of the token is
// stored; the plain token exists in the object and in the caller's answer.
// A token logs in once, within a minute of its creation.

#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DB {
class Connection;
}

class UserInfo;

namespace Objects {
class User;
}

namespace Objects {

class Sso : public Object<Sso> {
public:
    // Seconds after its creation during which a token is accepted.
    static constexpr int kLifetime = 60;

    Sso(const User& user, const nlohmann::json& body, const std::string& language);
    ~Sso() override = default;

    // Replaces the user's earlier login token by this one.
    void save(DB::Connection& conn);

    const std::string& getToken() const { return _token; }
    bool exitUrl(const std::string& v) { return set("exitUrl", {}, _exitUrl, v); }

    // The stored form of a token.
    static std::string digest(const std::string& token);

    struct Redeemed {
        uint64_t userId;
        std::string exitUrl;
    };
    // Uses a presented token: its row (type 0, not expired, user not
    // deleted) is deleted, and only the caller whose DELETE removed it gets
    // the user; a second use, also one racing on another connection, gets
    // nothing.
    static std::optional<Redeemed> redeem(DB::Connection& conn, const std::string& token);

private:
    std::string _exitUrl;
    std::string _token;
    uint64_t _userId = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
