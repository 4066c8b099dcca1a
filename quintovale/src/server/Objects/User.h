#pragma once
// A panel user (table USERS). So far only what the login needs: the row's
// identity and the stored password hash, with the check that picks the hash
// method by its prefix.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class User {
public:
    // Loads a user that is not deleted; basic_Object::NotFoundException
    // when there is none.
    User(DB::Connection& db, uint32_t userId, const std::string& language);

    // True when password matches the stored text in the "{PBKDF2}" form or
    // one of the older forms still read ("$1$", "MY4:", "ct:"). An empty
    // password, a null, empty, damaged or unknown stored text: false.
    static bool checkPassword(const std::string& password, const char* stored);
    // The same against this user's stored password.
    bool checkPassword(const std::string& password) const;

    uint32_t getId() const { return _id; }
    uint32_t getCustomerId() const { return _customerId; }
    const std::string& getLogin() const { return _login; }
    const std::string& getLanguage() const { return _language; }

private:
    uint32_t _id = 0;
    uint32_t _customerId = 0;
    std::string _login;
    std::string _password;
    std::string _language;
};

} // namespace Objects
