#pragma once
// One VEVI authorization: the identifier whose control must be proven, the
// state of the proof, its expiry and the challenges this module can answer.
// Read from the authority's document or from the form written into a stored
// order; not changed afterwards.

#include "Vevi/Challenge.h"

#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vevi {

class Authorization {
public:
    enum stati : int {
        NONE = 0,
        PENDING = 1,
        VALID = 2,
        INVALID = 3,
        DEACTIVATED = 4,
        EXPIRED = 5,
        REVOKED = 6,
    };
    static const std::map<stati, std::string> _stati2txt;
    static const std::map<std::string, stati> _txt2stati;

    explicit Authorization(const nlohmann::json& data);
    Authorization(Authorization&&) = default;
    Authorization& operator=(Authorization&&) = default;

    // Null for an authorization with nothing set.
    operator nlohmann::json() const;

    const std::map<std::string, std::string>& getIdentifier() const { return identifier; }
    stati getStatus() const { return status; }
    const Date& getExpires() const { return expires; }
    const std::vector<std::unique_ptr<Challenge>>& getChallenges() const { return challenges; }
    const std::optional<bool>& getWildcard() const { return wildcard; }

private:
    void addChallenge(const nlohmann::json& element);

    std::map<std::string, std::string> identifier;
    stati status = NONE;
    Date expires{static_cast<time_t*>(nullptr)};
    std::vector<std::unique_ptr<Challenge>> challenges;
    std::optional<bool> wildcard;
};

} // namespace Vevi
