#pragma once
// One VEVI order: the identifiers to certify, its status and times, the
// URLs of its authorizations, finalisation and certificate, and the
// authorizations loaded for it. The panel keeps the order as the document
// this class writes and hands it back to the later commands, which refresh
// it from the authority's order objects through the same reader.

#include "Vevi/Authorization.h"
#include "Vevi/Exception.h"

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <list>
#include <map>
#include <memory>
#include <string>

namespace Vevi {

class Directory;

class Order {
public:
    enum stati : int {
        NONE = 0,
        PENDING = 1,
        READY = 2,
        PROCESSING = 3,
        VALID = 4,
        INVALID = 5,
    };
    static const std::map<stati, std::string> _stati2txt;
    static const std::map<std::string, stati> _txt2stati;

    // replaces: the PEM text of the certificate to renew when a string.
    Order(const Directory* directory, const std::list<std::string>& names, const nlohmann::json& replaces);
    explicit Order(const nlohmann::json& document);
    ~Order();
    Order(const Order&) = delete;
    Order& operator=(const Order&) = delete;

    void update(const nlohmann::json& response) { load(response); }
    void load(const nlohmann::json& document);
    operator nlohmann::json() const;
    nlohmann::json getRequestJson() const;

    void setUrl(const std::string& value) { url = value; }
    void setNotBefore(const Date& date) { notBefore = date; }
    void setNotAfter(const Date& date) { notAfter = date; }
    void setProfile(const std::string& value) { profile = value; }
    void setIdentifiers(const std::list<std::map<std::string, std::string>>& list) { identifiers = list; }
    void setAuthsObj(std::list<Authorization>&& list) { authsObj = std::move(list); }
    const std::list<Authorization>& getAuthsObj() const { return authsObj; }

    stati getStatus() const { return status; }
    std::string getStatusTxt() const { return _stati2txt.at(status); }
    static std::string status2text(stati value) { return _stati2txt.at(value); }
    bool hasError() const { return error != nullptr; }
    const Error& getError() const { return *error; }
    const Date& getExpires() const { return expires; }
    const Date& getNotBefore() const { return notBefore; }
    const Date& getNotAfter() const { return notAfter; }
    const std::list<std::map<std::string, std::string>>& getIdentifiers() const { return identifiers; }
    const std::list<std::string>& getAuthorizations() const { return authorizations; }
    const std::string& getFinalize() const { return finalize; }
    const std::string& getCertificate() const { return certificate; }
    const std::string& getUrl() const { return url; }
    const std::string& getProfile() const { return profile; }

    // The certificate identifier of the renewal-information extension:
    // base64url(authority key id) "." base64url(DER integer content of the
    // serial).
    static std::string certId(const std::string& pem);

private:
    stati status = NONE;
    Date expires{static_cast<time_t*>(nullptr)};
    std::list<std::map<std::string, std::string>> identifiers;
    Date notBefore{static_cast<time_t*>(nullptr)};
    Date notAfter{static_cast<time_t*>(nullptr)};
    std::unique_ptr<Error> error;
    std::string replacedCertificate;
    std::list<std::string> authorizations;
    std::string finalize;
    std::string certificate;
    std::string profile;
    std::string url;
    std::list<Authorization> authsObj;
};

} // namespace Vevi
