#include "Vevi/Authorization.h"

#include "libtessel/Util/Log.h"

using json = nlohmann::json;

namespace Vevi {

const std::map<Authorization::stati, std::string> Authorization::_stati2txt = {
    {NONE, "none"},       {PENDING, "pending"}, {VALID, "valid"},     {INVALID, "invalid"},
    {DEACTIVATED, "deactivated"}, {EXPIRED, "expired"}, {REVOKED, "revoked"},
};

const std::map<std::string, Authorization::stati> Authorization::_txt2stati = [] {
    std::map<std::string, stati> reverse;
    for (const auto& [value, text] : _stati2txt)
        reverse[text] = value;
    return reverse;
}();

Authorization::Authorization(const json& data)
{
    if (!data.is_object())
        return;
    if (auto it = data.find("identifier"); it != data.end())
        identifier = it->get<std::map<std::string, std::string>>();
    if (auto it = data.find("status"); it != data.end()) {
        const std::string& text = it->get_ref<const std::string&>();
        auto known = _txt2stati.find(text);
        if (known == _txt2stati.end()) {
            Log::logf(Log::ERR, 0, nullptr, 0,
                      "Failed to find the Authorization status '%s' in status list. fallback to invalid", text.c_str());
            status = INVALID;
        } else {
            status = known->second;
        }
    }
    if (auto it = data.find("expires"); it != data.end())
        expires.setRfc3339(it->get<std::string>().c_str());
    if (auto it = data.find("challenges"); it != data.end()) {
        if (it->is_array() || it->is_object()) {
            for (const auto& element : *it)
                addChallenge(element);
        } else if (!it->is_null()) {
            addChallenge(*it);
        }
    }
    if (auto it = data.find("wildcard"); it != data.end())
        wildcard = it->get<bool>();
}

void Authorization::addChallenge(const json& element)
{
    if (auto challenge = Challenge::create(element))
        challenges.push_back(std::move(challenge));
}

Authorization::operator json() const
{
    json out;
    if (!identifier.empty())
        out["identifier"] = identifier;
    if (status != NONE)
        out["status"] = _stati2txt.at(status);
    if (!expires.empty())
        out["expires"] = expires.toIso8601();
    if (!challenges.empty()) {
        json list = json::array();
        for (const auto& c : challenges)
            list.push_back(static_cast<json>(*c));
        out["challenges"] = std::move(list);
    }
    if (wildcard)
        out["wildcard"] = *wildcard;
    return out;
}

} // namespace Vevi
