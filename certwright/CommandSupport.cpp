#include "CommandSupport.h"

#include "Vevi/Account.h"
#include "Vevi/Authorization.h"
#include "Vevi/Directory.h"
#include "Vevi/Order.h"

#include "libtessel/Util/Log.h"

using json = nlohmann::json;

namespace CommandSupport {

Vevi::Directory* directoryOf(json& request, const std::string& logPrefix)
{
    json& configuration = request.at("configuration");
    if (!configuration.is_object() || !configuration.contains("directory"))
        Log::log(Log::ERR, 0, nullptr, 0, logPrefix + configuration.dump());
    json override = configuration["override"];
    const std::string url = configuration.at("directory").get<std::string>();
    return Vevi::Directory::get(url, override);
}

json collectValidations(const Vevi::Order& order, const Vevi::Account& account)
{
    json records = json::array();
    for (const auto& authorization : order.getAuthsObj()) {
        if (authorization.getStatus() != Vevi::Authorization::PENDING)
            continue;
        json challenges = json::array();
        for (const auto& challenge : authorization.getChallenges())
            if (challenge->getStatus() == Vevi::Challenge::PENDING)
                challenges.push_back(challenge->getQvChallenge(account));
        const Date& expires = authorization.getExpires();
        records.push_back(json{{"domain", authorization.getIdentifier().at("value")},
                               {"expires", expires.empty() ? std::string() : expires.toIso8601()},
                               {"challenges", std::move(challenges)}});
    }
    return records;
}

} // namespace CommandSupport
