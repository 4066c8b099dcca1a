// Discovery of the extension programs and the commands that start them.
// Every program path is the extension directory followed by the file
// name that discovery stored (E_COMMAND): a name that discovery took from
// the directory listing itself, never one a client or a program sent.

#include "server/Objects/Extensions/Extension.h"
#include "server/Objects/Extensions/ExtensionRun.h"

#include "common/Version.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <glob.h>
#include <mutex>
#include <sys/stat.h>

namespace Objects {

namespace {

std::mutex g_dirMtx;
std::string g_directory;

// The last component of a path.
std::string programFileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A stored file name names a program of the directory only: no path.
void checkCommand(const std::string& command)
{
    if (command.empty() || command[0] == '.' || command.find('/') != std::string::npos)
        throw std::runtime_error("Invalid extension program name");
}

} // namespace

std::string Extension::directory()
{
    {
        std::lock_guard<std::mutex> lk(g_dirMtx);
        if (!g_directory.empty())
            return g_directory;
    }
    auto setting = [](const char* key) {
        const std::list<std::string> values = cfg->getStringList(key);
        return values.empty() ? std::string() : values.front();
    };
    const std::string base = setting("base_path");
    std::string libexec = setting("libexec_path");
    if (libexec.empty())
        libexec = "/usr/lib/quintovale";
    else if (libexec[0] != '/' && !base.empty())
        libexec = base + "/" + libexec;
    return libexec + "/extensions/";
}

void Extension::setDirectory(std::string directory)
{
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    std::lock_guard<std::mutex> lk(g_dirMtx);
    g_directory = std::move(directory);
}

void Extension::discover(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn)
{
    conn.prepare("UPDATE EXTENSIONS SET E_FOUND=0")->execute();
    const std::string pattern = directory() + "*";
    glob_t found{};
    const int rc = glob(pattern.c_str(), 0, nullptr, &found);
    if (rc == GLOB_NOSPACE || rc == GLOB_ABORTED) {
        Log::logf(Log::ERR, 0, nullptr, 0, "glob(%s) failed (list extensions)", pattern.c_str());
        globfree(&found);
        return;
    }
    std::vector<std::string> programs;
    for (size_t i = 0; rc == 0 && i < found.gl_pathc; ++i) {
        struct stat st {};
        if (stat(found.gl_pathv[i], &st) != 0) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to stat extension path: %s", strerror(errno));
            continue;
        }
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR))
            programs.emplace_back(found.gl_pathv[i]);
    }
    globfree(&found);
    if (programs.empty())
        return;
    try {
        discoverNextExtension(queue, loop, std::move(programs));
    } catch (const std::exception& e) {
        // The server starts without the extensions rather than not at all.
        Log::logf(Log::ERR, 0, nullptr, 0, "Extension discovery failed: %s", e.what());
    }
}

void Extension::discoverNextExtension(QvServerJobQueue& queue, EventLoop& loop, std::vector<std::string> paths)
{
    while (!paths.empty()) {
        const std::string path = paths.front();
        std::vector<std::string> rest(paths.begin() + 1, paths.end());
        Result step = [&queue, &loop, path, rest](DB::Connection& conn, bool ok, const nlohmann::json& answer) {
            if (ok) {
                try {
                    DB::Transaction tx(conn);
                    Extension extension(answer);
                    extension.intSave(conn, programFileName(path));
                    tx.commit();
                    g_found = true;
                } catch (const basic_Object::InputException& e) {
                    Log::logf(Log::ERR, 0, nullptr, 0, "Malformed Extension json found: %s", ExtensionProcess::logText(e.what()).c_str());
                }
            } else {
                Log::logf(Log::ERR, 0, nullptr, 0, "%s", ExtensionProcess::logText(answer.value("detail", "")).c_str());
                if (answer.contains("stdout"))
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "STDOUT: %s", ExtensionProcess::logText(answer["stdout"].get<std::string>()).c_str());
                if (answer.contains("stderr"))
                    Log::logf(Log::DEBUG, 0, nullptr, 0, "STDERR: %s", ExtensionProcess::logText(answer["stderr"].get<std::string>()).c_str());
            }
            if (!rest.empty())
                discoverNextExtension(queue, loop, rest);
        };
        try {
            ExtensionProcess::run(queue, loop, path, "discover", {{"quintovaleVersion", Version::kRelease}},
                                  std::move(step));
            return;
        } catch (const std::exception& e) {
            // A program that cannot be started is skipped like one that
            // failed: the others are still asked.
            Log::logf(Log::ERR, 0, nullptr, 0, "Extension %s not started: %s", ExtensionProcess::logText(path).c_str(), e.what());
            paths = std::move(rest);
        }
    }
}

void Extension::runByName(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, const std::string& name,
                          const std::string& command, const nlohmann::json& request, Result handler,
                          const std::string& language)
{
    const Extension program(conn, name, language);
    checkCommand(program.getCommand());
    ExtensionProcess::run(queue, loop, directory() + program.getCommand(), command, request, std::move(handler));
}

void Extension::runByConfigId(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                              const std::string& command, const nlohmann::json& request, Result handler,
                              const std::string& language)
{
    uint64_t extensionId = 0;
    {
        auto s = conn.prepare("SELECT EC_EXTENSIONID FROM EXTENSIONCONFIGS WHERE EC_ID=:1");
        s->bindUInt64(&configId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            throw basic_Object::NotFoundException(I18n::gettext(language, "Extension not found"));
        extensionId = row->uint64("EC_EXTENSIONID");
    }
    const Extension program(conn, extensionId, language);
    checkCommand(program.getCommand());
    ExtensionProcess::run(queue, loop, directory() + program.getCommand(), command, request, std::move(handler));
}

void Extension::addGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                const std::string& name, const nlohmann::json& request, Result handler,
                                const std::string& language)
{
    runByName(queue, loop, conn, name, "addGlobalConfig", request, std::move(handler), language);
}

void Extension::updateGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   const std::string& name, const nlohmann::json& request, Result handler,
                                   const std::string& language)
{
    runByName(queue, loop, conn, name, "updateGlobalConfig", request, std::move(handler), language);
}

void Extension::deleteGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   const std::string& name, const nlohmann::json& request, Result handler,
                                   const std::string& language)
{
    runByName(queue, loop, conn, name, "deleteGlobalConfig", request, std::move(handler), language);
}

void Extension::objectCommand(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                              const char* command, const nlohmann::json& object, Result handler,
                              const std::string& language)
{
    nlohmann::json document = getConfig(conn, configId, "en");
    if (!document.is_object())
        throw basic_Object::NotFoundException("Extension configuration not found");
    document["object"] = object;
    runByConfigId(queue, loop, conn, configId, command, document, std::move(handler), language);
}

void Extension::addObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                                const nlohmann::json& object, Result handler, const std::string& language)
{
    objectCommand(queue, loop, conn, configId, "addObjectConfig", object, std::move(handler), language);
}

void Extension::updateObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   uint64_t configId, const nlohmann::json& object, Result handler,
                                   const std::string& language)
{
    objectCommand(queue, loop, conn, configId, "updateObjectConfig", object, std::move(handler), language);
}

void Extension::deleteObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   uint64_t configId, const nlohmann::json& object, Result handler,
                                   const std::string& language)
{
    objectCommand(queue, loop, conn, configId, "deleteObjectConfig", object, std::move(handler), language);
}

void Extension::createObjectUrl(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                                const nlohmann::json& object, Result handler, const std::string& language)
{
    objectCommand(queue, loop, conn, configId, "createObjectUrl", object, std::move(handler), language);
}

} // namespace Objects
