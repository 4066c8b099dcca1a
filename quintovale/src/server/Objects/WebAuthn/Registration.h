#pragma once
// The two request forms around a user's own security keys: the registration
// of a new key (a first step that returns a challenge, a second step with
// the authenticator's answer) and the key preferences (deleting keys,
// requiring a key as second factor).

#include "libtessel/Util/Object/DbObject.h"

#include <string>
#include <vector>

class UserInfo;

namespace Objects::WebAuthn {

class Registration : public DbObject<Registration> {
public:
    // Throws basic_Object::InputException with the field errors.
    Registration(const nlohmann::json& input, const std::string& language);
    ~Registration() override = default;

    // First step: checks the name and the current password, keeps a fresh
    // challenge and user handle for the user and returns them.
    nlohmann::json createChallenge(DB::Connection& conn, const ::UserInfo& session);
    // Second step: decodes the authenticator's answer and registers the key.
    void save(DB::Connection& conn, unsigned long userId, const std::string& appId);

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool credentials_type(const std::string& v) { return set("credentials_type", {"credentials", "type"}, _type, v); }
    bool credentials_rawId(const std::string& v) { return set("credentials_rawId", {"credentials", "rawId"}, _rawId, v); }
    bool credentials_clientDataJson(const std::string& v)
    {
        return set("credentials_clientDataJSON", {"credentials", "clientDataJSON"}, _clientDataJSON, v);
    }
    bool credentials_attestationObject(const std::string& v)
    {
        return set("credentials_attestationObject", {"credentials", "attestationObject"}, _attestationObject, v);
    }
    bool credentials_attachment(const std::string& v)
    {
        return set("credentials_attachment", {"credentials", "attachment"}, _attachment, v);
    }

private:
    std::string _name;
    std::string _password;
    std::string _type;
    std::string _rawId;
    std::string _clientDataJSON;
    std::string _attestationObject;
    std::string _attachment;
    std::vector<FormRules> _rules;
};

class Preferences : public Object<Preferences> {
public:
    // Every given field counts as changed, also when it repeats the initial
    // value. Throws basic_Object::InputException with the field errors.
    Preferences(const nlohmann::json& input, const std::string& language);
    ~Preferences() override = default;

    // After the password check: deletes the listed keys of the session's
    // user, then sets its second-factor flag.
    void save(DB::Connection& conn, const ::UserInfo& session);

    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool required(bool v) { return set("required", {}, _required, v); }
    bool del(const std::vector<unsigned long>& v) { return set("del", {}, _del, v); }

private:
    std::string _password;
    bool _required = false;
    std::vector<unsigned long> _del;
    std::vector<FormRules> _rules;
};

} // namespace Objects::WebAuthn
