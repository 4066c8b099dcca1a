#pragma once
// The agent's system information document: operating system and
// distribution, the configuration the Lua scripts keep, the web, DNS, mail,
// database, FTP and backup software the scripts find, and the host's name,
// network interfaces and CPU. Built once at the agent's start, on its main
// thread, with a state of its own that has the main script loaded.

#include <nlohmann/json_fwd.hpp>

namespace QvLua {
class State;
}

class LuaConfig {
public:
    // Throws (std::exception) when the scripts hand back a shape the panel
    // cannot read; single failing detections are logged and left out.
    // The loopback interface is left out of the interfaces unless
    // `withLoopback` (a development host offers its loopback addresses for
    // web and mail); down interfaces and link-local addresses always are.
    static nlohmann::json detect(QvLua::State& state, bool withLoopback = false);
};
