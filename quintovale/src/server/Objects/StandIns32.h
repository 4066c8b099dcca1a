#pragma once
// The least of the request sessions that API keys and security keys call,
// until the session layer provides them: the identity of the caller and the
// check of its current password.

#include <cstdint>
#include <functional>
#include <string>

namespace DB {
class Connection;
}

// In a namespace of their own: the real session classes of these names
// exist beside them until the objects move over to them.
namespace StandIns32 {

class UserInfo {
public:
    enum CRUD_t : uint8_t {
        CREATE = 1,
        READ = 2,
        UPDATE = 4,
        DELETE = 8,
    };

    UserInfo(uint32_t customerId, uint32_t userId, std::string language)
        : _customerId(customerId), _userId(userId), _language(std::move(language))
    {
    }
    virtual ~UserInfo() = default;

    uint32_t getCustomerId() const { return _customerId; }
    uint32_t getUserId() const { return _userId; }
    const std::string& getLanguage() const { return _language; }

private:
    uint32_t _customerId;
    uint32_t _userId;
    std::string _language;
};

class AuthSession : public UserInfo {
public:
    using UserInfo::UserInfo;
    ~AuthSession() override = default;
};

class WebSession : public AuthSession {
public:
    // Compares a given password with the stored form of USERS.U_PASSWORD;
    // stands in for the user object's password check.
    using PasswordCheck = std::function<bool(const std::string& stored, const std::string& given)>;

    WebSession(uint32_t customerId, uint32_t userId, std::string language, PasswordCheck check)
        : AuthSession(customerId, userId, std::move(language)), _check(std::move(check))
    {
    }
    ~WebSession() override = default;

    // False without a row or with a NULL password; an empty password matches
    // exactly an empty stored value; anything else goes to the check (none
    // given: refused).
    bool validatePassword(DB::Connection& connection, const std::string& password) const;

private:
    PasswordCheck _check;
};

} // namespace StandIns32
