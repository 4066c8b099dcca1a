#pragma once
// The members the agent's Lua modules declare for each document the panel
// sends (their M.members, gathered by documents.lua), and the comparison of
// documents the panel's own builders made with them: a member written that
// no reader declares, or declared and never written in any of them, fails.
// Needs QVLUA_BIN and QV_LUA_SOURCE_DIR.

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace documentmembers {

using json = nlohmann::json;

// The declared members of every document, as the agent's scripts hold them.
inline json declaredMembers()
{
    testsupport::TempDir dir;
    const std::string root = dir / "root";
    std::filesystem::create_directories(root);
    const std::string script = dir / "members.lua";
    // A root of its own: the main script's start touches nothing of the host.
    std::ofstream(script) << "QV.quintovale.root = '" << root << "'\n"
                          << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                          << "print('MEMBERS ' .. QV.quintovale.json(require('documents').all()))\n";
    auto r = testsupport::run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                               "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
    const size_t at = r.out.rfind("MEMBERS ");
    if (at == std::string::npos)
        throw std::runtime_error("no members: " + r.out);
    return json::parse(r.out.substr(at + 8, r.out.find('\n', at) - at - 8));
}

// What one document's members say against a reader's declaration: a
// declared true takes the value whole; an object's keys are the declared
// ones or "*" (a map of names); a list's items are "[]".
class Comparison {
public:
    std::vector<std::string> unread;
    std::set<std::string> seen;

    void walk(const json& value, const json& declared, const std::string& path)
    {
        seen.insert(path);
        if (declared.is_boolean())
            return;
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                if (declared.contains(key))
                    walk(member, declared.at(key), path + "." + key);
                else if (declared.contains("*"))
                    walk(member, declared.at("*"), path + ".*");
                else
                    unread.push_back(path + "." + key);
            }
        } else if (value.is_array()) {
            if (!declared.contains("[]")) {
                if (!value.empty())
                    unread.push_back(path + "[]");
                return;
            }
            for (const auto& item : value)
                walk(item, declared.at("[]"), path + "[]");
        }
    }

    // The declared members no document of the run held.
    std::vector<std::string> neverWritten(const json& declared, const std::string& path) const
    {
        std::vector<std::string> out;
        if (!seen.count(path)) {
            out.push_back(path);
            return out;
        }
        if (!declared.is_object())
            return out;
        for (const auto& [key, member] : declared.items()) {
            const std::string below = path + (key == "[]" ? "[]" : "." + key);
            for (auto& p : neverWritten(member, below))
                out.push_back(std::move(p));
        }
        return out;
    }
};

// Each document of `command` against its declaration.
inline void holdToDeclaration(const json& declared, const std::string& command, const std::vector<json>& docs)
{
    SCOPED_TRACE(command);
    ASSERT_TRUE(declared.contains(command)) << "no reader declares the members of " << command;
    ASSERT_FALSE(docs.empty()) << "the panel wrote no " << command;
    Comparison c;
    for (const json& doc : docs)
        c.walk(doc, declared.at(command), command);
    EXPECT_EQ(c.unread, std::vector<std::string>{}) << "written, and read by no reader";
    EXPECT_EQ(c.neverWritten(declared.at(command), command), std::vector<std::string>{})
        << "declared by a reader, and never written";
}

} // namespace documentmembers
