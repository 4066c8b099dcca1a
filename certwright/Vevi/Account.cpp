#include "Vevi/Account.h"

#include "Vevi/Exception.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Jwk.h"
#include "libtessel/Util/Jws.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using json = nlohmann::json;

namespace Vevi {

const char* const Account::masked = "~~~REDACTED~~~";

namespace {
const char* const mailto = "mailto:";

void readDate(const json& value, Date& date)
{
    const auto& text = value.get_ref<const std::string&>();
    date.setRfc3339(text.c_str());
}

// Strings are read with get<std::string>() so that a wrong type gives the
// JSON library's "type must be string" error.
void readText(const json& document, const char* name, std::string& field)
{
    if (auto it = document.find(name); it != document.end())
        field = it->get<std::string>();
}
} // namespace

Account::Account(std::list<std::string> contacts)
    : privateKey(std::make_unique<TlsKeyEc>(TlsKeyEc::P256))
{
    for (auto& entry : contacts) {
        if (!StringUtil::startsWith(entry, mailto))
            entry.insert(0, mailto);
        contact.push_back(std::move(entry));
    }
}

Account::Account(const json& document)
{
    if (!document.is_object() || !document.contains("privateKey"))
        throw Exception("input 'privateKey' required for Account", true, "");
    const std::string pem = document.at("privateKey").get<std::string>();
    privateKey = TlsKey::loadString(pem.data(), pem.size(), nullptr);
    if (auto it = document.find("contact"); it != document.end())
        contact = it->get<std::list<std::string>>();
    if (auto it = document.find("termsOfServiceAgreed"); it != document.end()) {
        termsOfServiceAgreed = it->get<bool>();
        termsOfServiceAgreedGiven = true;
    }
    readText(document, "eab-hmac", eabHmac);
    readText(document, "eab-kid", eabKid);
    readText(document, "url", url);
    readText(document, "agreement", agreement);
    readText(document, "id", id);
    if (auto it = document.find("createdAt"); it != document.end()) {
        it->get<std::string>();
        readDate(*it, createdAt);
    }
    readText(document, "initialIp", initialIp);
}

Account::~Account() = default;

void Account::setContact(const std::list<std::string>& contacts)
{
    contact = contacts;
}

void Account::addContactMailto(const std::string& address)
{
    contact.push_back(mailto + address);
}

void Account::setTermsOfServiceAgreed(bool agreed)
{
    termsOfServiceAgreed = agreed;
    termsOfServiceAgreedGiven = true;
}

void Account::setEABHmac(const std::string& hmac)
{
    eabHmac = hmac;
}

void Account::setEABKid(const std::string& kid)
{
    eabKid = kid;
}

std::string Account::getThumbprint() const
{
    Jwk jwk(*privateKey);
    return Base64::encode(jwk.getFingerprint(), true, 0);
}

Account::operator json() const
{
    json out;
    out["privateKey"] = privateKey->pem();
    if (!contact.empty())
        out["contact"] = contact;
    if (termsOfServiceAgreedGiven)
        out["termsOfServiceAgreed"] = termsOfServiceAgreed;
    if (!eabHmac.empty())
        out["eab-hmac"] = eabHmac;
    if (!eabKid.empty())
        out["eab-kid"] = eabKid;
    if (!url.empty())
        out["url"] = url;
    if (!agreement.empty())
        out["agreement"] = agreement;
    if (!id.empty())
        out["id"] = id;
    if (!createdAt.empty())
        out["createdAt"] = createdAt.toIso8601();
    if (!initialIp.empty())
        out["initialIp"] = initialIp;
    return out;
}

json Account::getRequestJson(bool binding, const std::string& bindingUrl) const
{
    json payload;
    if (!contact.empty())
        payload["contact"] = contact;
    if (termsOfServiceAgreedGiven)
        payload["termsOfServiceAgreed"] = termsOfServiceAgreed;
    if (binding && !eabHmac.empty() && !eabKid.empty()) {
        if (bindingUrl.empty())
            throw std::runtime_error("adding External account binding requires URL");
        Jwk macKey(json{{"kty", "oct"}, {"k", eabHmac}});
        Jws jws(Jws::HS256);
        jws.addProtectedHeader("url", bindingUrl);
        jws.addProtectedHeader("kid", eabKid);
        Jwk accountKey(*privateKey);
        jws.setPayload(accountKey.getPublicKey());
        jws.sign(macKey, false);
        payload["externalAccountBinding"] = jws.dump();
    }
    return payload;
}

void Account::update(const json& response)
{
    if (!response.is_object())
        return;
    readText(response, "agreement", agreement);
    readText(response, "id", id);
    if (auto it = response.find("createdAt"); it != response.end()) {
        it->get<std::string>();
        readDate(*it, createdAt);
    }
    readText(response, "initialIp", initialIp);
    if (contact.empty())
        if (auto it = response.find("contact"); it != response.end())
            contact = it->get<std::list<std::string>>();
}

void Account::maskForLog(json& account)
{
    if (!account.is_object())
        return;
    for (const char* secret : {"eab-hmac", "eab-kid", "privateKey"})
        if (account.contains(secret))
            account[secret] = masked;
}

} // namespace Vevi
