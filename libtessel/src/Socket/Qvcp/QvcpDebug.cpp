#include "Socket/Qvcp/QvcpDebug.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace QvcpDebug {

const char* const maskText = "********";

bool isSecretName(const std::string& name)
{
    // Substrings, so that "db_password", "apiKey" and "privkey" are caught
    // too; masking a harmless member in a debug dump costs nothing.
    static const char* const parts[] = {"pass", "pwd", "secret", "key", "token", "credential", "cookie"};
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* part : parts)
        if (lower.find(part) != std::string::npos)
            return true;
    return false;
}

void maskSecrets(nlohmann::json& value)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key()))
                *it = maskText;
            else
                maskSecrets(*it);
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            maskSecrets(element);
    }
}

} // namespace QvcpDebug
