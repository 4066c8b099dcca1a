#pragma once
// Debug output of packet data must not put credentials into log files that
// are often shared for support: values of members whose names suggest a
// secret are replaced, at any depth.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace QvcpDebug {

extern const char* const maskText;

bool isSecretName(const std::string& name);

// Masks in place; arrays and objects are walked at any depth.
void maskSecrets(nlohmann::json& value);

} // namespace QvcpDebug
