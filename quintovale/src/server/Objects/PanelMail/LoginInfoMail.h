#pragma once
// The mail that tells a customer's user how to log in: login name, panel
// link, the customer's hosting contracts with their servers and domains,
// and the initial password while one is stored. Prepared from the
// "LOGININFORMATION" template of the calling reseller for the caller to
// review, or built from the caller's edited copy and sent. Never stored.
//
// The initial password is a stored credential: a prepared mail keeps the
// placeholder "###PASSWORD###", and the password takes its place only in
// the copy that is sent, so that no answer carries it. The copy that is
// sent goes from the caller's configured sender to the customer's owner
// contact, whatever the edited mail names: the password must not reach an
// address of the caller's choosing, and the caller's mail settings must
// not relay mail to one.

#include "libtessel/Util/Object/Object.h"

#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Customer;
class User;

class LoginInfoMail : public Object<LoginInfoMail> {
public:
    // Only the field rules, for the API document.
    explicit LoginInfoMail(DescribeRules);
    // Prepares the mail for the user login of the caller's direct
    // sub-customer customerNumber; baseUrl is the panel's address as the
    // client sees it. basic_Object::NotFoundException for another
    // customer's user, an unknown login or customer, or a missing template.
    LoginInfoMail(DB::Connection& conn, const std::string& customerNumber, const std::string& login,
                  const UserInfo& caller, const std::string& baseUrl);
    // The mail as a client sends it; InputException with the field errors.
    LoginInfoMail(const nlohmann::json& input, const std::string& language);
    ~LoginInfoMail() override = default;

    // Binds an edited mail to the user login of the caller's direct
    // sub-customer customerNumber before it is sent: the recipient, sender
    // address and sender name are the stored ones (an edited one is refused
    // with "Modification not allowed"), and the user's initial password, or
    // "(unknown)" when none is stored, takes the place of "###PASSWORD###".
    // basic_Object::NotFoundException as for preparing.
    void bindTo(DB::Connection& conn, const std::string& customerNumber, const std::string& login,
                const UserInfo& caller);
    // Sends the mail through the caller's mail settings; "###TS###" is the
    // time of sending in the caller's time zone.
    void send(DB::Connection& conn, const UserInfo& caller);

    const std::string& getMessage() const { return _message; }

    bool recipient(const std::string& v) { return set("recipient", {}, _recipient, v); }
    bool senderAddress(const std::string& v) { return set("senderAddress", {}, _senderAddress, v); }
    bool senderName(const std::string& v) { return set("senderName", {}, _senderName, v); }
    bool subject(const std::string& v) { return set("subject", {}, _subject, v); }
    bool message(const std::string& v) { return set("message", {}, _message, v); }

private:
    void declare();
    // The non-deleted user of that login of the customer;
    // basic_Object::NotFoundException otherwise.
    static std::unique_ptr<User> findUser(DB::Connection& conn, const Customer& customer, const std::string& login,
                                          const std::string& language);
    void fillSubscriptions(DB::Connection& conn, uint64_t customerId, uint64_t userId);

    std::string _recipient, _senderAddress, _senderName, _subject, _message;
    std::vector<FormRules> _rules;
};

} // namespace Objects
