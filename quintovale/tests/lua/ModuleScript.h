#pragma once
// The service modules' tests run Lua as the agent's workers do: qvlua with
// the main script loaded after `settings` (the private root, the ports, the
// programs), then `body`, whose answer(ok, msg) prints the one "RESULT"
// line the tests compare. The environment is emptied but for a PATH, so
// what a module runs is found as on a host and nothing of the test's own
// environment leaks into it. Needs QVLUA_BIN and QV_LUA_SOURCE_DIR (the
// web tests' build gives both).

#include "RealService.h"
#include "TestSupport.h"

#include <fstream>
#include <string>

namespace moduletest {

inline std::string runModuleScript(const std::string& script, const std::string& settings, const std::string& body)
{
    std::ofstream(script) << settings << "dofile(QV.quintovale.lua_path .. '/quintovale.lua')\n"
                          << "local function answer(ok, msg) print('RESULT ' .. tostring(ok) .. ' ' .. "
                             "tostring(msg):gsub('\\n', ' ')) end\n"
                          << body << "\n";
    auto r = testsupport::run({"/usr/bin/env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        "QV_LUA_PATH=" QV_LUA_SOURCE_DIR, QVLUA_BIN, script});
    auto at = r.out.rfind("RESULT ");
    if (at == std::string::npos)
        return "no result: " + r.out;
    return r.out.substr(at + 7, r.out.find('\n', at) - at - 7);
}

} // namespace moduletest
