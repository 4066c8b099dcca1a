#pragma once
// The postal and personal record of a person or an organisation, which
// customers (owner and administrative contact) and users point to. Loaded
// within what the session may see, validated by its field rules, saved with
// its country, removed when nothing refers to it any more.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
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

class Contact : public DbObject<Contact> {
public:
    // Only the field rules, for the API document.
    explicit Contact(DescribeRules);
    // The contact if the session may see it: one its acting customer owns,
    // or the contact of its own user. basic_Object::NotFoundException
    // otherwise.
    Contact(DB::Connection& conn, const UserInfo& session, unsigned long id);
    // A new contact from request JSON; InputException with the field errors.
    Contact(const nlohmann::json& input, const std::string& language);
    // A contact from a joined row whose contact columns carry prefix.
    Contact(DB::Row* row, const std::string& language, const std::string& prefix);
    // The field values only: never editable, id 0.
    Contact(const Contact& other);
    ~Contact() override = default;

    operator nlohmann::json() const override;

    static std::string getCompactName(DB::Row* row);
    std::string getFullName() const;
    uint64_t getRefCount(DB::Connection& conn) const;

    void edit(const nlohmann::json& changes);
    void save(DB::Connection& conn, UserInfo& session);
    void remove(DB::Connection& conn, UserInfo& session);

    uint64_t getId() const { return _id; }
    bool isEditable() const { return _editable; }
    const std::string& getEmail() const { return _email; }
    const std::string& getCountryName() const { return _countryName; }

    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool title(const std::string& v) { return set("title", {}, _title, v); }
    bool firstName(const std::string& v) { return set("firstName", {}, _firstName, v); }
    bool lastName(const std::string& v) { return set("lastName", {}, _lastName, v); }
    bool company(const std::string& v) { return set("company", {}, _company, v); }
    bool address1(const std::string& v) { return set("address1", {}, _address1, v); }
    bool address2(const std::string& v) { return set("address2", {}, _address2, v); }
    bool zipCode(const std::string& v) { return set("zipCode", {}, _zipCode, v); }
    bool city(const std::string& v) { return set("city", {}, _city, v); }
    bool countryCode(const std::string& v) { return set("countryCode", {}, _countryCode, v); }
    bool phone(const std::string& v) { return set("phone", {}, _phone, v); }
    bool fax(const std::string& v) { return set("fax", {}, _fax, v); }
    bool mobile(const std::string& v) { return set("mobile", {}, _mobile, v); }
    bool email(const std::string& v) { return set("email", {}, _email, v); }
    bool website(const std::string& v) { return set("website", {}, _website, v); }

private:
    void declare();

    uint64_t _id = 0;
    bool _editable = false;
    std::string _type, _title, _firstName, _lastName, _company, _address1, _address2, _zipCode, _city,
        _countryCode, _phone, _fax, _mobile, _email, _website;
    std::string _countryName;
    uint64_t _useCount = 0;
    bool _useCountKnown = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
