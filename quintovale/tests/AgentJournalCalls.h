#pragma once
// What an agent's journal says it asked its Lua script: one JSON line per
// call, {"fn": ..., "args": [...]}.

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The calls of script function `fn` for the object named `name` in the
// journal's text (their request objects), in order: the first object
// argument, after the name where the function takes that first.
inline std::vector<nlohmann::json> journalCalls(const std::string& journalText, const std::string& fn,
                                                const std::string& name)
{
    std::vector<nlohmann::json> out;
    std::istringstream lines(journalText);
    std::string line;
    while (std::getline(lines, line)) {
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_object() || j.value("fn", "") != fn || !j["args"].is_array())
            continue;
        for (const auto& arg : j["args"])
            if (arg.is_object()) {
                if (arg.value("name", "") == name)
                    out.push_back(arg);
                break;
            }
    }
    return out;
}

} // namespace testsupport
