// The installer commands that act for a web space: the variable query,
// the installation and the removal, with the files they keep in the web
// space (the applications' directory and the installer's log).

#include "agent/handlers/AppInstaller.h"
#include "agent/handlers/AppInstallerSteps.h"
#include "common/ProcessManager.h"

#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;
using namespace appinstaller;

namespace {

const char* const kDataCacheEnv = "QV_SRC=";

std::string systemText(int err)
{
    return strerror(err);
}

// A directory of the web space opened by descriptor: the walk from the
// home on never follows a link the tenant may have put in its place.
UniqueFd openHome(const std::string& home)
{
    UniqueFd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        throw std::runtime_error("Failed to create apps directory: " + systemText(errno));
    return fd;
}

UniqueFd openBelow(int dir, const std::string& name)
{
    return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// dir/name as a directory of owner:group with mode, made with 0700 first
// when nothing is there; a link there is refused, not followed.
UniqueFd ensureDirectory(int dir, const std::string& name, uid_t owner, gid_t group, mode_t mode,
                         const std::function<gid_t()>& groupWhenMade)
{
    struct stat st { };
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            throw std::runtime_error("Failed to create apps directory: " + systemText(errno));
        if (groupWhenMade)
            group = groupWhenMade();
        if (::mkdirat(dir, name.c_str(), 0700) != 0)
            throw std::runtime_error("Failed to create apps directory: " + systemText(errno));
        UniqueFd made = openBelow(dir, name);
        if (!made)
            throw std::runtime_error("Failed to create apps directory: " + systemText(errno));
        if (::fchown(made.get(), owner, group) != 0)
            throw std::runtime_error("Failed to chown apps directory: " + systemText(errno));
        if (::fchmod(made.get(), mode) != 0)
            throw std::runtime_error("Failed to chmod apps directory: " + systemText(errno));
        return made;
    }
    if (S_ISLNK(st.st_mode))
        throw std::runtime_error("Failed to create apps directory: " + systemText(ELOOP));
    UniqueFd fd = openBelow(dir, name);
    if (!fd)
        throw std::runtime_error("Failed to create apps directory: " + systemText(errno));
    return fd;
}

// Something at home/apps/appname, looked at without following links.
bool installationThere(const std::string& home, const std::string& appname)
{
    UniqueFd h(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!h)
        return false;
    UniqueFd apps = openBelow(h.get(), "apps");
    struct stat st { };
    return apps && ::fstatat(apps.get(), appname.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Appends to home/logs/appinstall.log; skipped when the log cannot be
// opened as the web space's own regular file.
void appendLog(const std::string& home, const Account& account, const std::string& text)
{
    UniqueFd h(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd logs = h ? openBelow(h.get(), "logs") : UniqueFd();
    if (!logs)
        return;
    UniqueFd fd(::openat(logs.get(), "appinstall.log",
                         O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    struct stat st { };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // A second name of a file the web space does not own is someone
    // else's file brought in.
    if (st.st_nlink > 1 && st.st_uid != account.uid)
        return;
    if (st.st_uid != account.uid && ::fchown(fd.get(), account.uid, account.primary) != 0)
        return;
    if (::fchmod(fd.get(), 0644) != 0)
        return;
    size_t off = 0;
    while (off < text.size()) {
        ssize_t w = ::write(fd.get(), text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "appinstall.log of %s: %s", account.name.c_str(),
                      systemText(errno).c_str());
            return;
        }
        off += static_cast<size_t>(w);
    }
}

// At most the bound of each output goes into the web space's log.
std::string bounded(const std::string& text)
{
    return text.size() > AppInstaller::kMaxOutput ? text.substr(0, AppInstaller::kMaxOutput) + "\n[...]\n" : text;
}

std::string logHeader(const std::string& appname, const char* verb)
{
    char when[64];
    const time_t now = ::time(nullptr);
    struct tm tm { };
    ::gmtime_r(&now, &tm);
    ::strftime(when, sizeof when, "%a, %d %b %Y %T %z", &tm);
    return StringUtil::sprintf(" === %s - %s (%s) ===\n", when, appname.c_str(), verb);
}

json appidOf(const json& data)
{
    return data.is_object() && data.contains("appid") ? data["appid"] : json(nullptr);
}

// The installer variables as environment entries, in the order of their
// names; QV_PHP is the agent's own.
void addVars(std::vector<std::string>& env, const json& data, const std::string& installer)
{
    if (!data.contains("vars") || !data["vars"].is_object())
        return;
    const std::set<std::string> declared = declaredVars(installer);
    for (const auto& [name, value] : data["vars"].items()) {
        if (name == "QV_PHP")
            continue;
        checkVarName(name, declared);
        const std::string text = value.get<std::string>();
        if (text.find('\0') != std::string::npos || text.size() > 65536)
            throw std::runtime_error("Installer variable '" + name + "' has a value that is not accepted");
        env.push_back(name + "=" + text);
    }
}

bool ownMember(const std::string& name)
{
    for (const char* own : {"appid", "status", "detail", "stdout", "stderr"})
        if (name == own)
            return true;
    return false;
}

// The answer of an "install" run from its standard output.
json installAnswer(AppInstaller::Process& process, const json& appid)
{
    if (process.flooded())
        return {{"appid", appid}, {"detail", floodText()}, {"status", false}};
    const std::vector<std::string> out = lines(process.getReadBuff());
    if (out.empty())
        throw std::out_of_range("Installer printed nothing");
    json answer{{"appid", appid}};
    if (out[0] == "OK") {
        answer["status"] = true;
        for (size_t i = 1; i < out.size(); ++i) {
            std::vector<std::string> pieces;
            for (auto& p : tabPieces(out[i]))
                if (!p.empty())
                    pieces.push_back(std::move(p));
            if (pieces.size() < 2)
                throw std::out_of_range("Installer output line without a value: " + out[i].substr(0, 64));
            // The answer's own members say which installation this is and
            // how it went: an installer printing "appid" or "status" would
            // answer for another installation, or make its answer unreadable.
            if (ownMember(pieces[0])) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "Installer output line for the answer's own member '%s' ignored",
                          StringUtil::hexEscapeNonPrintable(pieces[0].substr(0, 64)).c_str());
                continue;
            }
            answer[pieces[0]] = pieces[1];
        }
        return answer;
    }
    answer["status"] = false;
    answer["detail"] = out[0].rfind("ERROR", 0) == 0 ? fromSeventh(out[0]) : out[0];
    answer["stdout"] = process.getReadBuff();
    answer["stderr"] = process.getErrBuff();
    return answer;
}

} // namespace

// -- "getvars"

void AppInstaller::getVars(QvcpRequest& request, json& data)
{
    const std::string repo = data.at("repo").get<std::string>();
    const std::string name = checkedName(data, "name");
    const std::string sha1 = data.at("sha1").get<std::string>();
    const std::string installer = installerPath(name);
    if (!exists(installer)) {
        std::string error;
        const bool fetched = doInstallerDownload(repo, name, sha1, installer, error);
        if (!fetched || !exists(installer)) {
            const unsigned task = request.getTaskId();
            send("wai.getvars.response", task,
                 {{"detail", fetched ? "Failed to download installer" : error}, {"reqid", task}, {"status", false}});
            return;
        }
    }
    const Account account = webAccount(data.at("user").get<std::string>());
    const std::string lang = data.at("lang").get<std::string>();
    unsigned task = request.getTaskId();
    if (data.is_object() && data.contains("reqid"))
        task = data["reqid"].is_boolean() ? (data["reqid"].get<bool>() ? 1u : 0u)
                                           : JsonInput::integer<unsigned>(data["reqid"]);

    auto& process = ProcessManager::newProcess<Process>(false, kGroup, task, "wai.getvars.response");
    process.setExitHandler([&process, task, name](int, int status) {
        try {
            if (process.flooded())
                throw std::runtime_error(floodText());
            if (status != 0)
                throw std::runtime_error(process.getErrBuff());
            if (!process.getErrBuff().empty())
                Log::logf(Log::WARNING, 0, nullptr, 0, "Appinstaller getvars stderr: %s",
                          process.getErrBuff().substr(0, 4096).c_str());
            const std::vector<std::string> out = lines(process.getReadBuff());
            json vars = json::array();
            std::vector<std::string> names;
            if (!out.empty()) {
                if (out[0] != "OK") {
                    const std::string text = fromSeventh(out[0]);
                    Log::logf(Log::ERR, 0, nullptr, 0, "Appinstaller getvars failed: %s", text.substr(0, 4096).c_str());
                    throw std::runtime_error(text);
                }
                static const char* const members[] = {"name", "type", "regex", "title", "description", "default"};
                for (size_t i = 1; i < out.size(); ++i) {
                    if (out[i].find('\t') == std::string::npos)
                        throw std::runtime_error("invalid output received: '\\t' missing");
                    const auto pieces = tabPieces(out[i]);
                    json var = json::object();
                    for (size_t p = 0; p < pieces.size() && p < 6; ++p)
                        if (!pieces[p].empty())
                            var[members[p]] = pieces[p];
                    if (!pieces.empty() && !pieces[0].empty())
                        names.push_back(pieces[0]);
                    vars.push_back(std::move(var));
                }
            }
            storeDeclaredVars(name, names);
            send("wai.getvars.response", task, {{"data", {{"name", name}, {"vars", vars}}}, {"status", true}});
        } catch (const std::exception& e) {
            json answer{{"detail", e.what()}, {"status", false}};
            Log::logf(Log::DEBUG, 0, nullptr, 0, "wai.getvars.response: %s", answer.dump().substr(0, 4096).c_str());
            send("wai.getvars.response", task, answer);
        }
    });
    try {
        start(process,
              {installer,
               "getvars",
               PhpSettings::Short,
               account.uid,
               account.gid,
               {"QV_LANG=" + lang},
               30,
               std::nullopt});
    } catch (...) {
        ProcessManager::close(process);
        throw;
    }
}

// -- "install"

void AppInstaller::install(QvcpRequest&, json& data)
{
    const json appid = appidOf(data);
    try {
        const Account account = webAccount(data.at("user").get<std::string>());
        const std::string home = data.at("home").get<std::string>();
        if (home.empty() || home[0] != '/')
            throw std::runtime_error("The home is not an absolute path");
        const std::string appname = checkedName(data, "appname");
        {
            UniqueFd h = openHome(home);
            UniqueFd apps = ensureDirectory(h.get(), "apps", account.uid, 0, 0750, [&h] {
                struct stat st { };
                if (::fstatat(h.get(), "tmp", &st, AT_SYMLINK_NOFOLLOW) != 0)
                    throw std::runtime_error("Failed to load www-user gid: " + systemText(errno));
                return st.st_gid;
            });
            ensureDirectory(apps.get(), appname, account.uid, account.primary, 0755, nullptr);
        }
        const std::string dir = home + "/apps/" + appname;
        const std::string name = checkedName(data, "name");
        const std::string lang = data.at("lang").get<std::string>();
        const std::string installer = installerPath(name);
        if (!exists(installer)) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Installer (%s) does not exist on disk", installer.c_str());
            send("wai.install.response", 0, {{"appid", appid}, {"detail", kMissing}, {"status", false}});
            return;
        }
        std::vector<std::string> env{"QV_LANG=" + lang, kDataCacheEnv + downloadCache(), "QV_DST=" + dir,
                                     "QV_RUN_AS_USER=1"};
        for (const auto& [key, var] : {std::pair<const char*, const char*>{"dbhost", "QV_MYSQL_HOST"},
                                       {"dbname", "QV_MYSQL_DB"},
                                       {"dblogin", "QV_MYSQL_USER"},
                                       {"dbpasswd", "QV_MYSQL_PW"}})
            if (data.contains(key))
                env.push_back(std::string(var) + "=" + data[key].get<std::string>());
        addVars(env, data, name);
        env.push_back("QV_PHP=" + phpBinary());

        auto& process =
            ProcessManager::newProcess<Process>(false, kGroup, 0u, "wai.install.response", json{{"appid", appid}});
        process.setExitHandler([&process, appid, home, appname, account](int, int) {
            appendLog(home, account,
                      logHeader(appname, "install") + "STDERR:\n" + bounded(process.getErrBuff()) + "STDOUT:\n"
                          + bounded(process.getReadBuff()));
            json answer;
            try {
                answer = installAnswer(process, appid);
            } catch (const std::exception& e) {
                answer = {{"appid", appid}, {"detail", e.what()}, {"status", false}};
            }
            send("wai.install.response", 0, answer);
        });
        try {
            start(process, {installer, "install", PhpSettings::Long, account.uid, account.gid, env, 60, 022u});
        } catch (...) {
            ProcessManager::close(process);
            throw;
        }
    } catch (const std::runtime_error& e) {
        send("wai.install.response", 0, {{"appid", appid}, {"detail", e.what()}, {"status", false}});
    }
}

// -- "uninstall"

void AppInstaller::uninstall(QvcpRequest&, json& data)
{
    const json appid = appidOf(data);
    try {
        if (!data.is_object() || !data.contains("user") || data["user"].is_null()
            || ((data["user"].is_array() || data["user"].is_object()) && data["user"].empty()))
            throw std::runtime_error("invalid (missing) user name");
        for (const char* key : {"repo", "name", "lang", "home", "appname"})
            if (!data.contains(key))
                throw std::runtime_error("invalid/missing parameters for uninstall");
        const Account account = webAccount(data["user"].get<std::string>());
        const std::string home = data["home"].get<std::string>();
        const std::string appname = checkedName(data, "appname");
        const std::string repo = data["repo"].get<std::string>();
        const std::string name = checkedName(data, "name");
        const std::string sha1 = data.at("sha1").get<std::string>();
        const std::string lang = data["lang"].get<std::string>();
        const std::string installer = installerPath(name);
        if (!exists(installer)) {
            std::string error;
            const bool fetched = doInstallerDownload(repo, name, sha1, installer, error);
            if (!fetched || !exists(installer)) {
                send("wai.uninstall.response", 0,
                     {{"appid", appid},
                      {"detail", fetched ? "Failed to download installer" : error},
                      {"status", false}});
                return;
            }
        }
        const std::string dir = home + "/apps/" + appname;
        if (!installationThere(home, appname))
            send("wai.uninstall.response", 0,
                 {{"appid", appid}, {"detail", "App seems to be already deleted!"}, {"status", true}});

        auto& process =
            ProcessManager::newProcess<Process>(false, kGroup, 0u, "wai.uninstall.response", json{{"appid", appid}});
        process.setExitHandler([&process, appid, home, appname, dir, account](int, int) {
            appendLog(home, account, logHeader(appname, "uninstall") + bounded(process.getErrBuff()));
            json answer{{"appid", appid}};
            try {
                const std::string& out = process.getReadBuff();
                if (process.flooded()) {
                    answer.update({{"detail", floodText()}, {"status", false}});
                } else if (out.rfind("OK", 0) == 0) {
                    answer["status"] = true;
                    UniqueFd h(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    UniqueFd apps = h ? openBelow(h.get(), "apps") : UniqueFd();
                    if (!apps || ::unlinkat(apps.get(), appname.c_str(), AT_REMOVEDIR) != 0)
                        Log::logf(Log::WARNING, 0, nullptr, 0, "rmdir(%s): Error: %s", dir.c_str(),
                                  systemText(errno).c_str());
                } else if (installationThere(home, appname)) {
                    answer.update({{"detail", fromSeventh(out)},
                                   {"status", false},
                                   {"stdout", out},
                                   {"stderr", process.getErrBuff()}});
                } else {
                    const std::string text = fromSeventh(out);
                    Log::logf(Log::WARNING, 0, nullptr, 0,
                              "Appinstaller failed but directory does not exist. Message of Appinstaller: %s",
                              text.substr(0, 4096).c_str());
                    answer["status"] = true;
                }
            } catch (const std::exception& e) {
                answer = {{"appid", appid}, {"detail", e.what()}, {"status", false}};
            }
            send("wai.uninstall.response", 0, answer);
        });
        try {
            start(process,
                  {installer,
                   "uninstall",
                   PhpSettings::Long,
                   account.uid,
                   account.gid,
                   {"QV_LANG=" + lang, kDataCacheEnv + downloadCache(), "QV_DST=" + dir, "QV_RUN_AS_USER=1",
                    "QV_PHP=" + phpBinary()},
                   60,
                   std::nullopt});
        } catch (...) {
            ProcessManager::close(process);
            throw;
        }
    } catch (const std::runtime_error& e) {
        send("wai.uninstall.response", 0, {{"appid", appid}, {"detail", e.what()}, {"status", false}});
    }
}
