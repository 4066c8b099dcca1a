#pragma once
// The steps the installer commands share (AppInstaller.cpp and
// AppInstallerRuns.cpp): checked names, the account a run acts as, the
// command line and environment of a run, its start, and the answers.

#include "agent/handlers/AppInstaller.h"

#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace appinstaller {

// The process group of every installer run.
inline constexpr const char* kGroup = "AppInstaller";
inline constexpr const char* kTimedOut = "Installer process timed out";
inline constexpr const char* kMissing = "Installer file does not exist on disk";

// A name that becomes one component of a path the agent makes or runs as
// root: refused (std::runtime_error) when empty, ".", "..", starting with
// ".", holding "/", a control character, or longer than 128 bytes.
std::string checkedName(const nlohmann::json& data, const char* key);

// A web-space account as a run's identity: the user and the group of the
// same name. Root and a user without such a group are refused: no
// installer runs with the agent's rights in a tenant's tree.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;     // the group named like the user
    gid_t primary = 0; // the user's primary group
};
Account webAccount(const std::string& user);

// installer cache + "/" + name; name is checked.
std::string installerPath(const std::string& name);
bool exists(const std::string& path);

// The installer's variables as its last "getvars" run declared them; empty
// when it never ran. Written by that run's exit callback.
std::set<std::string> declaredVars(const std::string& name);
void storeDeclaredVars(const std::string& name, const std::vector<std::string>& vars);
// Refuses (std::runtime_error) a variable name the installer did not
// declare, one outside [A-Z][A-Z0-9_]*, and the names the agent sets or
// that change how programs run (PATH, LD_*, ...). QV_DOMAIN, which the
// panel adds, passes undeclared.
void checkVarName(const std::string& name, const std::set<std::string>& declared);

enum class PhpSettings { Short, Long };

// A run of the installer at `installer` with `verb`: created in the
// process manager's group, given its callback, started as `uid`/`gid`
// with exactly `env` (after PATH), its watchers on the loop.
struct Run {
    std::string installer;
    const char* verb;
    PhpSettings settings;
    uid_t uid;
    gid_t gid;
    std::vector<std::string> env;
    double timeoutSeconds;
    std::optional<unsigned> umask;
};
void start(AppInstaller::Process& process, const Run& run);

// A new packet (version 1, the task id when not 0) over the panel
// connection, queued while the agent is away.
void send(const std::string& command, unsigned taskId, const nlohmann::json& data);

// Text trimmed of " \t\n\f\r\v" at both ends.
std::string trimmed(const std::string& text);
// The lines of text, each trimmed, the empty ones left out.
std::vector<std::string> lines(const std::string& text);
// The pieces of a line between its tabs, each trimmed, the empty ones kept.
std::vector<std::string> tabPieces(const std::string& line);
// text from its seventh character on; std::out_of_range when it is shorter
// than six.
std::string fromSeventh(const std::string& text);
// What an answer or a log says of a run that wrote too much.
std::string floodText();

} // namespace appinstaller
