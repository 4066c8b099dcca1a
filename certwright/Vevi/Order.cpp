#include "Vevi/Order.h"

#include "Vevi/Directory.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/TlsCert.h"

using json = nlohmann::json;

namespace Vevi {

const std::map<Order::stati, std::string> Order::_stati2txt = {
    {NONE, "none"}, {PENDING, "pending"}, {READY, "ready"}, {PROCESSING, "processing"}, {VALID, "valid"}, {INVALID, "invalid"},
};

const std::map<std::string, Order::stati> Order::_txt2stati = [] {
    std::map<std::string, stati> reverse;
    for (const auto& [value, text] : _stati2txt)
        reverse[text] = value;
    return reverse;
}();

namespace {

const char* const ipPattern =
    "^(((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|(([0-9a-fA-F]{1,4}:){7,7}"
    "[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,7}:|([0-9a-fA-F]{1,4}:){1,6}:[0-9a-fA-F]{1,4}|([0-9a-fA-F]{1,4}:){1,5}(:[0-9a-"
    "fA-F]{1,4}){1,2}|([0-9a-fA-F]{1,4}:){1,4}(:[0-9a-fA-F]{1,4}){1,3}|([0-9a-fA-F]{1,4}:){1,3}(:[0-9a-fA-F]{1,4}){1,4}|(["
    "0-9a-fA-F]{1,4}:){1,2}(:[0-9a-fA-F]{1,4}){1,5}|[0-9a-fA-F]{1,4}:((:[0-9a-fA-F]{1,4}){1,6})|:((:[0-9a-fA-F]{1,4}){1,7}|"
    ":)|fe80:(:[0-9a-fA-F]{0,4}){0,4}%[0-9a-zA-Z]{1,}|::(ffff(:0{1,4}){0,1}:){0,1}((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9]"
    ")\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])|([0-9a-fA-F]{1,4}:){1,4}:((25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])"
    "\\.){3,3}(25[0-5]|(2[0-4]|1{0,1}[0-9]){0,1}[0-9])))$";

void readDate(const json& document, const char* name, Date& date)
{
    if (auto it = document.find(name); it != document.end())
        date.setRfc3339(it->get<std::string>().c_str());
}

void orderReadText(const json& document, const char* name, std::string& field)
{
    if (auto it = document.find(name); it != document.end())
        field = it->get<std::string>();
}

} // namespace

std::string Order::certId(const std::string& pem)
{
    TlsCert cert(pem.c_str(), nullptr);
    std::vector<unsigned char> serial = cert.getSerialVec();
    if (!serial.empty() && serial.front() >= 0x80)
        serial.insert(serial.begin(), 0);
    return Base64::encode(cert.getAuthKeyId(), true, 0) + "." + Base64::encode(serial, true, 0);
}

Order::Order(const Directory* directory, const std::list<std::string>& names, const json& replaces)
{
    if (names.empty())
        throw Exception("Empty identifier list not allowed", false, "");
    const bool shortlived = directory->hasProfile("shortlived");
    static const RegEx ip(ipPattern, 0);
    for (const auto& name : names) {
        std::string type = "dns";
        if (ip.match(name, 0)) {
            if (profile.empty()) {
                if (!shortlived)
                    throw Exception("IP address certificates are only available if provider supports the 'shortlived' "
                                    "profile.",
                                    false, "");
                profile = "shortlived";
            }
            type = "ip";
        }
        identifiers.push_back({{"type", type}, {"value", name}});
    }
    if (replaces.is_string())
        replacedCertificate = replaces.get<std::string>();
}

Order::Order(const json& document)
{
    load(document);
}

Order::~Order() = default;

void Order::load(const json& document)
{
    if (!document.is_object())
        return;
    if (auto it = document.find("status"); it != document.end()) {
        if (!it->is_string()) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Invalid Order JSON received. Field 'status' is not a string: '%s'",
                      document.dump().c_str());
            throw Exception("Invalid VEVI response received. Trying again next time.", false, "");
        }
        const std::string& text = it->get_ref<const std::string&>();
        auto known = _txt2stati.find(text);
        if (known == _txt2stati.end()) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to find the order status '%s' in status list. fallback to invalid",
                      text.c_str());
            status = INVALID;
        } else {
            status = known->second;
        }
    }
    readDate(document, "expires", expires);
    if (auto it = document.find("identifiers"); it != document.end())
        identifiers = it->get<std::list<std::map<std::string, std::string>>>();
    readDate(document, "notBefore", notBefore);
    readDate(document, "notAfter", notAfter);
    if (auto it = document.find("authorizations"); it != document.end())
        authorizations = it->get<std::list<std::string>>();
    orderReadText(document, "finalize", finalize);
    orderReadText(document, "certificate", certificate);
    orderReadText(document, "url", url);
    if (auto it = document.find("authObjs"); it != document.end())
        for (const auto& element : *it)
            authsObj.emplace_back(element);
    if (auto it = document.find("error"); it != document.end())
        error = std::make_unique<Error>(*it);
}

Order::operator json() const
{
    json out = json::object();
    if (status != NONE)
        out["status"] = _stati2txt.at(status);
    if (!expires.empty())
        out["expires"] = expires.toIso8601();
    if (!identifiers.empty())
        out["identifiers"] = identifiers;
    if (!notBefore.empty())
        out["notBefore"] = notBefore.toIso8601();
    if (!notAfter.empty())
        out["notAfter"] = notAfter.toIso8601();
    if (!authorizations.empty())
        out["authorizations"] = authorizations;
    if (!finalize.empty())
        out["finalize"] = finalize;
    if (!certificate.empty())
        out["certificate"] = certificate;
    if (!url.empty())
        out["url"] = url;
    if (!authsObj.empty()) {
        json list = json::array();
        for (const auto& a : authsObj)
            list.push_back(static_cast<json>(a));
        out["authObjs"] = std::move(list);
    }
    return out;
}

json Order::getRequestJson() const
{
    json out{{"identifiers", json::array()}};
    for (const auto& id : identifiers)
        out["identifiers"].push_back(id);
    if (!notBefore.empty())
        out["notBefore"] = notBefore.toIso8601();
    if (!notAfter.empty())
        out["notAfter"] = notAfter.toIso8601();
    if (!replacedCertificate.empty())
        out["replaces"] = certId(replacedCertificate);
    if (!profile.empty())
        out["profile"] = profile;
    return out;
}

} // namespace Vevi
