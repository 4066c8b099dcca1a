// qvlua: runs one Lua script with the Lua environment of the agent's workers.

#include "common/Lua/QvLua.h"
#include "common/Lua/lua_qv.h"

#include "libtessel/Socket/Daemon.h"
#include "libtessel/Util/Log.h"

#include <lua.hpp>

#include <clocale>
#include <cstdio>
#include <libintl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// Checks arguments and identity, reduces the environment, then fills the global table arg and runs
// the script named first on the command line. It returns 0 when the script finishes and 1 for
// wrong usage, a borrowed identity or a Lua error. The checks and the reduced environment must
// come before any Lua code runs.
int main(int argc, char** argv)
{
    LogChannelConsole console(Log::DEBUG, {});

    setlocale(LC_ALL, "");
    bindtextdomain("qvlua", "/usr/share/locale");
    textdomain("qvlua");

    if (argc < 2) {
        fprintf(stderr, gettext("Usage: %s <filename> [ arguments... ]\n"), argv[0]);
        return 1;
    }
    if (getuid() != geteuid()) {
        fprintf(stderr, gettext("%s: running as setuid program (uid %i != euid %i)\n"), argv[0],
            static_cast<int>(getuid()), static_cast<int>(geteuid()));
        return 1;
    }
    // A set-group-id copy borrows the group's files just the same.
    if (getgid() != getegid()) {
        fprintf(stderr, gettext("%s: running as setgid program (gid %i != egid %i)\n"), argv[0],
            static_cast<int>(getgid()), static_cast<int>(getegid()));
        return 1;
    }

    Daemon::cleanEnv({"HOME", "LANG", "TZ", "QV_LUA_PATH"});
    // Files the script creates with the usual mode 0666 end up as 0600.
    umask(077);

    int status = 0;
    try {
        QvLua::State state;
        state.newTable();
        for (int i = 2; i < argc; ++i) {
            // argv[2] becomes arg[1]; the script's own name is not stored. Key and value lie above
            // the table, hence the index -3 below.
            lua_pushinteger(state.getLuaState(), i - 1);
            state.pushString(argv[i]);
            state.setTable(-3);
        }
        state.setGlobal("arg");
        // Lua levels 0, 3, 4 and 6 keep their meaning, every other one is
        // debug: the library's own mapping onto the console channel.
        lua_qv_log_callback(lua_qv_log_default_callback);

        // The inner try handles errors of the script, the outer one those of setting up the state.
        try {
            state.doFile(argv[1]);
        } catch (const QvLua::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "LUA Error: %s", e.what());
            if (!e.traceback.empty())
                Log::log(Log::ERR, 0, nullptr, 0, "Lua Stacktrace: " + e.traceback);
            status = 1;
        } catch (const std::runtime_error& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Error: %s", e.what());
            status = 1;
        }
    } catch (const QvLua::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "LUA Error: %s", e.what());
        status = 1;
    }
    // The state has left its scope here, after success and caught errors alike.
    lua_qv_qvs_lib_cleanup();
    return status;
}
