#pragma once
// JSON Schemas of the data objects, made from their field rules, for the
// API document: the same types, patterns, ranges and required fields that
// fromJson enforces.

#include "libtessel/Util/Object/FormRules.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace App::ApiSchemas {

enum class Use {
    Create, // a new object: required fields required
    Change, // a partial change: nothing required, create-only fields absent
    Answer, // what the object answers: hidden fields absent
};

nlohmann::json fromRules(const std::vector<FormRules>& rules, Use use);

// The schema of a named data object ("FtpAccount"), or null for a name
// without one.
nlohmann::json object(const std::string& name, Use use);

} // namespace App::ApiSchemas
