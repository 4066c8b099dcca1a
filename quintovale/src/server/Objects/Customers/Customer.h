#pragma once
// One node of the customer tree: a customer number chosen by its owner, an
// owner contact, a status, its users and hosting contracts. Loaded among the
// session customer's direct sub-customers (or anywhere, by id), built from
// request JSON with its main user, saved below the acting customer as a
// nested-set child, removed when it has neither contracts nor
// sub-customers.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
} // namespace DB
class UserInfo;

namespace Objects {
class User;
}

namespace Objects {

class Contact;

class Customer : public DbObject<Customer> {
public:
    // Only the field rules, for the API document.
    explicit Customer(DescribeRules);
    Customer(DB::Connection& conn, const UserInfo& session, unsigned long id);
    Customer(DB::Connection& conn, const UserInfo& session, const std::string& cid);
    // Anywhere in the tree, without account counts.
    Customer(DB::Connection& conn, unsigned long id, const std::string& language);
    Customer(const nlohmann::json& input, const std::string& language);
    ~Customer() override;

    // {"cid", "contact", "user"} of a customer anywhere in the tree: its
    // number, its owner contact's short name and the login of its main
    // user, whom a view acts as to change that customer's objects; "user"
    // is missing for a customer without a main user.
    static nlohmann::json mark(DB::Connection& connection, uint64_t customer);

    void load(DB::Connection& conn, DB::Row* row);
    void edit(const nlohmann::json& changes);

    operator nlohmann::json() const override;
    nlohmann::json getAccountsInfo(DB::Connection& conn) const;
    std::shared_ptr<Contact> getContact() const { return _contact; }
    bool cidUsed(DB::Connection& conn, unsigned long owner);

    void save(DB::Connection& conn, UserInfo& session);
    // Runs in the caller's transaction, or in one of its own when none is
    // open: a failure anywhere leaves the customer with its users, accounts
    // and settings, and is thrown (never reported as a removal). While
    // contracts or sub-customers remain: ObjectExistsException with the
    // reason, which the caller answers 409.
    void remove(DB::Connection& conn, UserInfo& session);

    uint64_t getId() const { return _id; }
    uint64_t getOwnerId() const { return _ownerId; }
    const std::string& getCid() const { return _cid; }

    bool id(const std::string& v) { return set("id", {}, _cid, v); }
    bool status(const std::string& v) { return set("status", {}, _status, v); }
    bool contact(uint64_t v) { return set("contact", {}, _contactId, v); }
    bool user_setter(std::shared_ptr<basic_Object>& v);

private:
    void removeRows(DB::Connection& conn, UserInfo& session);

    void declare();
    void loadScoped(DB::Connection& conn, const UserInfo& session, const std::string* cid, uint64_t id);
    void loadRow(DB::Row* row);
    void loadUsers(DB::Connection& conn);

    uint64_t _id = 0;
    std::string _cid;
    uint64_t _ownerId = 0;
    uint64_t _contactId = 0;
    std::string _status;
    std::shared_ptr<Contact> _contact;
    std::list<User> _users;
    std::shared_ptr<basic_Object> _mainUser;
    uint64_t _accountCount = 0;
    bool _hasMail = false;
    bool _hasWebspace = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
