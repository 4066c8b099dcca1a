#pragma once
// A mail template of the panel: the built-in subject and text of one kind
// of mail, and a customer's own enabled version of it for one language.
// Least form until the template pages land here: a template can be read;
// editing and storing a customer's version are not part of this build.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class PanelMailTemplate {
public:
    // The built-in template of that name with the customer's own text for
    // templateLanguage; basic_Object::NotFoundException when there is no
    // template of that name.
    PanelMailTemplate(DB::Connection& conn, uint64_t customerId, const std::string& name,
                      const std::string& templateLanguage, const std::string& language);

    // The customer's version when it is enabled, else the built-in one in
    // the template language.
    const std::string& getMailSubject() const;
    const std::string& getMailMessage() const;

private:
    std::string _defaultSubject, _defaultMessage;
    std::string _subject, _message;
    bool _enabled = false;
};

} // namespace Objects
