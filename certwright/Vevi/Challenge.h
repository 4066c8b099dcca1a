#pragma once
// One challenge of a VEVI authorization and the record the panel publishes
// for it: a TXT record for dns-01, a file under the web root for http-01.
// Made only by create(), from the authority's challenge object or from the
// form this module wrote earlier.

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

namespace Vevi {

class Account;

class Challenge {
public:
    enum stati : int {
        NONE = 0,
        PENDING = 1,
        PROCESSING = 2,
        VALID = 3,
        INVALID = 4,
    };
    static const std::map<stati, std::string> _stati2txt;
    static const std::map<std::string, stati> _txt2stati;

    // Empty for a type this module does not answer.
    static std::unique_ptr<Challenge> create(const nlohmann::json& data);

    virtual ~Challenge();
    virtual operator nlohmann::json() const;
    virtual nlohmann::json getQvChallenge(const Account& account) const = 0;

    const std::string& getType() const { return type; }
    const std::string& getUrl() const { return url; }
    stati getStatus() const { return status; }
    const std::string& getStatusTxt() const { return _stati2txt.at(status); }
    const nlohmann::json& getError() const { return error; }
    const Date& getValidated() const { return validated; }

protected:
    Challenge(std::string type, const nlohmann::json& data);
    // The key authorization: token "." thumbprint of the account key. A
    // token that is not base64url (RFC 8555, section 8.1) is refused: it
    // becomes a file name and file contents on the panel's side.
    std::string keyAuthorization(const std::string& token, const Account& account) const;

private:
    std::string type;
    std::string url;
    Date validated{static_cast<time_t*>(nullptr)};
    stati status = NONE;
    nlohmann::json error;
};

namespace ChallengeTypes {

class Dns01 : public Challenge {
public:
    explicit Dns01(const nlohmann::json& data);
    ~Dns01() override;
    operator nlohmann::json() const override;
    nlohmann::json getQvChallenge(const Account& account) const override;
    const std::string& getToken() const { return token; }

private:
    std::string token;
};

class Http01 : public Challenge {
public:
    explicit Http01(const nlohmann::json& data);
    ~Http01() override;
    operator nlohmann::json() const override;
    nlohmann::json getQvChallenge(const Account& account) const override;
    const std::string& getToken() const { return token; }

private:
    std::string token;
};

} // namespace ChallengeTypes
} // namespace Vevi
