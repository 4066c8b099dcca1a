#pragma once
// One extension program the panel found in its extension directory (an
// EXTENSIONS row), the named configurations administrators made for it
// (EXTENSIONCONFIGS, one encrypted document each) and the commands that
// start its program.
//
// A program is only ever started through ExtensionRun (ExtensionRun.h):
// an empty environment, no shell, 15 seconds, its own process group, and
// standard output and error each read up to a bound. The outcome reaches a
// Result handler later, as a job on the server job queue with that
// worker's connection; no caller waits for a program.
//
// Threads: an object lives for one request or one discovery step on one
// worker and opens no transaction itself. The static commands may be
// called on any worker; hasExtensions() on any thread.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
class Statement;
} // namespace DB
class EventLoop;
class QvServerJobQueue;
class UserInfo;

namespace Objects {

class Extension : public DbObject<Extension> {
public:
    // A run's outcome: success with the program's answer, or failure with
    // {"detail", and after a non-zero exit or a signal "stdout"/"stderr"
    // when not empty}. Called at most once per run, on a worker.
    using Result = std::function<void(DB::Connection&, bool success, const nlohmann::json& answer)>;

    // A new, unsaved extension from a program's "discover" answer: both rule
    // sets are checked first, then the record's fields. InputException.
    explicit Extension(const nlohmann::json& description);
    // The whole extension of that name, configuration names included.
    // NotFoundException "Extension not found".
    Extension(DB::Connection& conn, const std::string& name, UserInfo& user);
    // One row of the list query; columns carry prefix in front.
    Extension(DB::Connection& conn, DB::Row* row, const std::string& language, const std::string& prefix);
    // Only the program file name of that extension (by name or by E_ID).
    Extension(DB::Connection& conn, const std::string& name, const std::string& language);
    Extension(DB::Connection& conn, uint64_t id, const std::string& language);
    Extension(const Extension&) = delete;
    Extension& operator=(const Extension&) = delete;
    ~Extension() override;

    // Upsert by name: E_FOUND 1, E_COMMAND the program's file name.
    void intSave(DB::Connection& conn, const std::string& command);

    // Found, not hidden extensions of the type (all types when empty).
    static std::list<Extension> getList(DB::Connection& conn, UserInfo& user, const std::string& type);
    // Whether discovery stored a description since this process started.
    static bool hasExtensions() { return g_found.load(); }

    bool configExists(DB::Connection& conn, const std::string& configName) const;
    // The decrypted document ({"global", "storage"}); NotFoundException
    // "Extension configuration not found".
    nlohmann::json getConfig(DB::Connection& conn, const std::string& configName) const;
    // Its "global" member only: "storage" never leaves the registry so.
    nlohmann::json getConfigUser(DB::Connection& conn, const std::string& configName) const;
    static nlohmann::json getConfig(DB::Connection& conn, uint64_t configId, const std::string& language);
    static nlohmann::json getConfig(DB::Row* row);

    // "global" as users see it: the values of password fields (the
    // "password" of "ftpaccount" values, "text" fields whose rule says
    // "password": true) left out. They can be written, never read back.
    nlohmann::json maskedGlobal(const nlohmann::json& global) const;
    // An update's values with the stored password of each "ftpaccount"
    // value that the update gives without one, so that a client which
    // never saw the password can change the rest.
    nlohmann::json keepPasswords(const nlohmann::json& update, const nlohmann::json& stored) const;

    // Rule-set and value checks; InputException with the field errors.
    const nlohmann::json& validateConfigRules(const std::string& key, const nlohmann::json& rules);
    void validateConfig(DB::Connection& conn, const nlohmann::json& rules, const nlohmann::json& config,
                        UserInfo& user, bool partial);
    void validateGlobalConfig(DB::Connection& conn, const nlohmann::json& config, UserInfo& user, bool partial);
    void validateObjectConfig(DB::Connection& conn, const nlohmann::json& config, UserInfo& user, bool partial);

    // Discovery: E_FOUND 0 everywhere, then every program of the directory
    // is asked "discover", one after another, while the server runs.
    static void discover(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn);
    static void discoverNextExtension(QvServerJobQueue& queue, EventLoop& loop, std::vector<std::string> paths);

    // The directory programs are taken from: "<libexec_path>/extensions/"
    // (/usr/lib/quintovale/extensions/ by default); setDirectory replaces
    // it for tests ("" gives it back to the configuration).
    static std::string directory();
    static void setDirectory(std::string directory);

    static void runByName(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, const std::string& name,
                          const std::string& command, const nlohmann::json& request, Result handler,
                          const std::string& language);
    static void runByConfigId(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                              const std::string& command, const nlohmann::json& request, Result handler,
                              const std::string& language);

    // Global configuration commands, by extension name; the request goes to
    // the program unchanged.
    static void addGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                const std::string& name, const nlohmann::json& request, Result handler,
                                const std::string& language);
    static void updateGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   const std::string& name, const nlohmann::json& request, Result handler,
                                   const std::string& language);
    static void deleteGlobalConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   const std::string& name, const nlohmann::json& request, Result handler,
                                   const std::string& language);
    // Object configuration commands, by EC_ID: the stored document with
    // "object" set to the object's own configuration.
    // NotFoundException "Extension configuration not found" (English)
    // before anything runs.
    static void addObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                                const nlohmann::json& object, Result handler, const std::string& language);
    static void updateObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   uint64_t configId, const nlohmann::json& object, Result handler,
                                   const std::string& language);
    static void deleteObjectConfig(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn,
                                   uint64_t configId, const nlohmann::json& object, Result handler,
                                   const std::string& language);
    static void createObjectUrl(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                                const nlohmann::json& object, Result handler, const std::string& language);

    operator nlohmann::json() const override;

    uint64_t getId() const { return _id; }
    const std::string& getName() const { return _name; }
    const std::string& getCommand() const { return _command; }
    bool isFound() const { return _found; }
    bool isHidden() const { return _hidden; }
    bool isMultiCfg() const { return _multiCfg; }
    uint32_t configCount() const { return _configCount; }
    const std::vector<std::string>& configNames() const { return _configNames; }
    const nlohmann::json& globalCfgRules() const { return _globalCfgRules; }
    const nlohmann::json& objectCfgRules() const { return _objectCfgRules; }

    bool name(const std::string& v) { return set("name", {}, _name, v); }
    bool type(const std::string& v) { return set("type", {}, _type, v); }
    bool version(const std::string& v) { return set("version", {}, _version, v); }
    bool description(const std::string& v) { return set("description", {}, _description, v); }
    bool logo(const std::string& v) { return set("logo", {}, _logo, v); }
    bool logoDark(const std::string& v) { return set("logoDark", {}, _logoDark, v); }
    bool vendorUrl(const std::string& v) { return set("vendorUrl", {}, _vendorUrl, v); }
    bool multiCfg(bool v);

private:
    void declareRules();
    void load(DB::Connection& conn, DB::Row* row, const std::string& prefix);
    void loadCommand(DB::Connection& conn, const char* sql, const std::function<void(DB::Statement&)>& bind);
    static void objectCommand(QvServerJobQueue& queue, EventLoop& loop, DB::Connection& conn, uint64_t configId,
                              const char* command, const nlohmann::json& object, Result handler,
                              const std::string& language);

    static std::atomic<bool> g_found;

    uint64_t _id = 0;
    std::string _name;
    std::string _type;
    std::string _version;
    std::string _description;
    std::string _logo;
    std::string _logoDark;
    std::string _vendorUrl;
    std::string _command;
    bool _found = false;
    bool _hidden = false;
    bool _multiCfg = false;
    bool _enabled = false;
    uint32_t _configCount = 0;
    nlohmann::json _globalCfgRules;
    nlohmann::json _objectCfgRules;
    std::vector<std::string> _configNames;
    std::vector<FormRules> _rules;
};

} // namespace Objects
