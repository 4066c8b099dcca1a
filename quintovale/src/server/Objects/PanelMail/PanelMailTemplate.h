#pragma once
// A mail template of the panel as one customer sees it in one language: the
// built-in subject and text of one kind of mail (table MAILTEMPLATES,
// translated through the catalogues) and the customer's own version for
// that language (CUSTMAILTEMPLATES), which is in force while it is enabled.
// There is no inheritance between customers and no fallback between
// languages.
//
// An object lives for one request or one mail on one thread; save() opens
// no transaction of its own.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class PanelMailTemplate : public DbObject<PanelMailTemplate> {
public:
    struct templateInfo {
        std::string name;
        std::string title;
        std::string description;
    };

    // The built-in template of that name with the customer's own text for
    // templateLanguage; basic_Object::NotFoundException when there is no
    // template of that name.
    PanelMailTemplate(DB::Connection& conn, uint64_t customerId, const std::string& name,
                      const std::string& templateLanguage, const std::string& language);
    ~PanelMailTemplate() override = default;

    // Every built-in template, ordered by its stored (English) title.
    static std::vector<templateInfo> getList(DB::Connection& conn, const std::string& language);

    // A partial change of enabled, subject and message; InputException.
    void edit(const nlohmann::json& input);
    // Stores or switches the version of the caller's customer: enabled
    // writes both texts; disabled only switches an existing version off.
    void save(DB::Connection& conn, UserInfo& user);
    operator nlohmann::json() const override;

    // The customer's version when it is enabled, else the built-in one in
    // the template language.
    const std::string& getMailSubject() const;
    const std::string& getMailMessage() const;

    bool enabled(bool v) { return set("enabled", {}, _enabled, v); }
    bool subject(const std::string& v) { return set("subject", {}, _subject, v); }
    bool message(const std::string& v) { return set("message", {}, _message, v); }

private:
    bool _enabled = false;
    std::string _templateName;
    std::string _templateLanguage;
    std::string _message;
    std::string _subject;
    std::string _defaultMessage;
    std::string _defaultSubject;
    std::vector<FormRules> _rules;
};

} // namespace Objects
