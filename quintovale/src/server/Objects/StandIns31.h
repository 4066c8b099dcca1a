#pragma once
// Least stand-ins for neighbours that the customer, contact, preference and
// single sign-on objects call before those neighbours exist: the request
// session's identity, the event-log writer, the reseller settings and the
// panel user. Each keeps only what these callers use and is replaced by the
// real class.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <utility>

namespace DB {
class Connection;
class Row;
} // namespace DB

// The identity of a request session: acting customer and user, language,
// the permission list.
class UserInfo {
public:
    UserInfo(uint32_t customerId, uint32_t userId, std::string language,
             std::set<std::pair<uint32_t, uint32_t>> permissions = {})
        : _customerId(customerId), _userId(userId), _language(std::move(language)),
          _permissions(std::move(permissions))
    {
    }
    virtual ~UserInfo() = default;

    uint32_t getCustomerId() const { return _customerId; }
    uint32_t getUserId() const { return _userId; }
    const std::string& getLanguage() const { return _language; }
    bool hasPermission(uint32_t module, uint32_t permission) const
    {
        return _permissions.count({module, permission}) != 0;
    }

private:
    uint32_t _customerId;
    uint32_t _userId;
    std::string _language;
    std::set<std::pair<uint32_t, uint32_t>> _permissions;
};

// The event log: one LOG row per event, for the session's customer and user.
class DbLog {
public:
    static void log(DB::Connection& conn, const UserInfo& session, int module, int level, int event,
                    const std::string& message, const std::string& data);
};

namespace Objects {

// A reseller's settings as far as customer creation and removal use them.
class ResellerSettings {
public:
    ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    ~ResellerSettings() = default;

    // Moves the next suggested customer number past number; a failing
    // update is ignored.
    void updateCid(DB::Connection& conn, uint64_t number);
    // Deletes the customer's reseller row.
    void remove(DB::Connection& conn, const UserInfo& session);

private:
    uint64_t _customerId;
    bool _exists = false;
    uint64_t _increment = 1;
    bool _random = false;
};

// A panel user: login, password and contact from JSON, the main-user flag
// and its customer; saved as a USERS row (the password is not stored by
// this stand-in, so the user cannot log in until the real user object sets
// one).
class User : public DbObject<User> {
public:
    User(const nlohmann::json& input, const std::string& language);
    User(DB::Connection& conn, uint64_t id, const std::string& language);
    User(DB::Connection& conn, DB::Row* row, const std::string& language);
    User(const User& other);
    ~User() override = default;

    operator nlohmann::json() const override;

    bool login(const std::string& v) { return set("login", {}, _login, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool contact(uint64_t v) { return set("contact", {}, _contact, v); }

    uint64_t getId() const { return _id; }
    const std::string& getLogin() const { return _login; }
    uint64_t customerId() const { return _customerId; }
    void customerId(uint64_t id) { _customerId = id; }
    bool mainUser() const { return _mainUser; }
    void mainUser(bool on)
    {
        if (_id == 0)
            _mainUser = on;
    }

    // Inserts a new user (login must be unused among live users: "Name
    // already in use" under "login"), giving a main user the main-user
    // right.
    void save(DB::Connection& conn, UserInfo& session);

    static std::list<User> getUserList(DB::Connection& conn, uint64_t customerId, const std::string& sort,
                                       bool descending, const std::string& language);
    // Deletes the customer's users that are not its main user.
    static void deleteAdditional(DB::Connection& conn, uint64_t customerId);

private:
    void declare();
    void load(DB::Row* row);

    uint64_t _id = 0;
    uint64_t _customerId = 0;
    bool _mainUser = false;
    std::string _login;
    std::string _password;
    uint64_t _contact = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
