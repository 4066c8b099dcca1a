#include "agent/handlers/db/DatabaseServers.h"

#include "agent/handlers/support/HandlerUtils.h"
#include "common/MySqlText.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <map>
#include <strings.h>

using nlohmann::json;

namespace dbservers {

namespace {


std::mutex mapMtx;
std::map<std::string, std::unique_ptr<Entry>> connections;

std::mutex driverMtx;
std::unique_ptr<DB::Driver> loadedDriver;
thread_local bool driverThreadReady = false;

std::atomic<bool> mariaDb{false};
std::atomic<bool> alterUser{false};
std::atomic<unsigned> interval{900};
std::mutex pluginMtx;
std::string plugin = "mysql_native_password";

// The variables the connect answer reports.
const char* const kConfigVariables[] = {"have_ssl"};

void dbLog(const char* text)
{
    Log::logf(Log::ERR, kDb, nullptr, 0, "%s", text);
}

} // namespace

Entry::Entry() = default;
Entry::~Entry() = default;

Entry* find(const std::string& server)
{
    std::lock_guard<std::mutex> lock(mapMtx);
    auto it = connections.find(server);
    return it == connections.end() ? nullptr : it->second.get();
}

namespace {

// The targets, apart from the entries: a dump reads one while a command
// holds the entry's mutex.
std::mutex targetMtx;
std::map<std::string, Target> targets;

Target targetOf(const std::string& host, const std::string& options)
{
    Target t;
    t.host = host.empty() ? "localhost" : host;
    // The driver's options, comma-separated; the driver checked them when
    // it connected.
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string::npos)
            end = options.size();
        const std::string item = options.substr(pos, end - pos);
        pos = end + 1;
        if (item.rfind("socket=", 0) == 0)
            t.socket = item.substr(7);
        else if (item.rfind("port=", 0) == 0 && item.size() > 5 &&
            item.find_first_not_of("0123456789", 5) == std::string::npos && item.size() <= 10)
            t.port = static_cast<unsigned>(std::stoul(item.substr(5)));
    }
    return t;
}

} // namespace

Entry& store(const std::string& server, const std::string& type, const std::string& login,
    std::unique_ptr<DB::Connection> conn, const std::string& host, const std::string& options)
{
    {
        std::lock_guard<std::mutex> lock(targetMtx);
        targets[server] = targetOf(host, options);
    }
    Entry* entry;
    {
        std::lock_guard<std::mutex> lock(mapMtx);
        auto& slot = connections[server];
        if (!slot) {
            slot = std::make_unique<Entry>();
            slot->type = type;
            slot->login = login;
            slot->conn = std::move(conn);
            return *slot;
        }
        entry = slot.get();
    }
    std::unique_ptr<DB::Connection> old;
    {
        std::lock_guard<std::mutex> lock(entry->mtx);
        old = std::move(entry->conn);
        entry->conn = std::move(conn);
        entry->login = login;
        // Closed under the mutex: no command may still be using it.
        old.reset();
    }
    return *entry;
}

bool target(const std::string& server, Target& out)
{
    std::lock_guard<std::mutex> lock(targetMtx);
    auto it = targets.find(server);
    if (it == targets.end())
        return false;
    out = it->second;
    return true;
}

void clear()
{
    {
        std::lock_guard<std::mutex> lock(targetMtx);
        targets.clear();
    }
    std::lock_guard<std::mutex> lock(mapMtx);
    connections.clear();
}

void loadDriver()
{
    std::lock_guard<std::mutex> lock(driverMtx);
    if (loadedDriver)
        return;
    Log::log(Log::DEBUG, 0, nullptr, 0, "Loading MySQL driver");
    loadedDriver = std::make_unique<DB::Driver>("mysql", (*cfg)["library_path"].c_str());
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Loaded MySQL driver (%s)", loadedDriver->getVersion());
    loadedDriver->threadInit();
    driverThreadReady = true;
    loadedDriver->setLogFunction(dbLog);
}

DB::Driver& driver()
{
    std::lock_guard<std::mutex> lock(driverMtx);
    if (!loadedDriver)
        throw std::runtime_error("MySQL driver not loaded");
    return *loadedDriver;
}

void prepareThread()
{
    if (driverThreadReady)
        return;
    driver().threadInit();
    driverThreadReady = true;
}

void ensureBackslashEscapes(DB::Connection& conn)
{
    run(conn, "SET SESSION sql_mode=REPLACE(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES', '')");
}

void run(DB::Connection& conn, const std::string& sql)
{
    auto st = conn.prepare_passthrough("mysql", sql.c_str(), -1);
    st->execute();
    // Only a statement with a result has rows to read.
    if (st->colCount() > 0)
        while (st->fetchRow()) {
        }
}

json readServerProperties(DB::Connection& conn)
{
    json config = json::object();
    std::string typeName = "MySQL";
    {
        auto st = conn.prepare_passthrough("mysql", "SHOW VARIABLES", -1);
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const char* name = row->string(static_cast<unsigned short>(0));
            const char* value = row->string(static_cast<unsigned short>(1));
            if (!name)
                continue;
            const std::string variable = name;
            if (variable == "version" && value) {
                const std::string version = value;
                const size_t dash = version.find('-');
                bool isMaria = false;
                if (dash != std::string::npos && strncasecmp(version.c_str() + dash + 1, "MariaDB", 7) == 0) {
                    isMaria = true;
                    mariaDb = true;
                    typeName = "MariaDB";
                }
                unsigned major = 0, minor = 0, patch = 0;
                if (sscanf(version.c_str(), "%u.%u.%u", &major, &minor, &patch) == 3) {
                    const bool alter = isMaria || mariaDb
                        ? major > 10 || (major == 10 && minor > 1)
                        : major > 5 || (major == 5 && (minor > 7 || (minor == 7 && patch > 5)));
                    if (alter)
                        alterUser = true;
                }
            }
            for (const char* wanted : kConfigVariables)
                if (variable == wanted)
                    config[variable] = value ? json(value) : json();
        }
    }
    {
        auto st = conn.prepare(
            "SELECT PLUGIN_NAME, PLUGIN_STATUS, PLUGIN_TYPE, PLUGIN_TYPE_VERSION FROM information_schema.plugins WHERE "
            "PLUGIN_TYPE='AUTHENTICATION' AND PLUGIN_STATUS='ACTIVE'");
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const char* name = row->string(static_cast<unsigned short>(0));
            if (name && std::string(name) == "caching_sha2_password") {
                std::lock_guard<std::mutex> lock(pluginMtx);
                plugin = "caching_sha2_password";
                break;
            }
        }
    }
    config["name"] = typeName;
    return config;
}

void repairAccountHosts(DB::Connection& conn)
{
    // An older release wrote the host of network accounts with a stray "%s"
    // before the netmask; such accounts never matched a client. Where the
    // table does not exist (MySQL) the first statement fails, which is fine.
    try {
        run(conn, "UPDATE mysql.global_priv SET host=REPLACE(host, '%s/', '/') WHERE host LIKE "
                  "'%\\%s/255.255.255.0'");
        run(conn, "FLUSH PRIVILEGES");
    } catch (const std::exception&) {
    }
}

bool isMariaDB()
{
    return mariaDb;
}

bool hasAlterUser()
{
    return alterUser;
}

std::string authPlugin()
{
    std::lock_guard<std::mutex> lock(pluginMtx);
    return plugin;
}

unsigned statsInterval()
{
    return interval;
}

void setStatsInterval(unsigned seconds)
{
    interval = seconds;
}

void retireTimer(Entry& entry, EventLoop& loop)
{
    if (!entry.statsTimer)
        return;
    entry.statsTimer->stop();
    EventWatcherTimer* old = entry.statsTimer.release();
    loop.watchAsync([old] { delete old; }, true)->trigger();
}

void checkLogin(const Entry& entry, const std::string& login)
{
    mysqltext::checkName("login", login);
    if (mysqltext::isSystemLogin(login) || login == entry.login)
        throw std::runtime_error("Login '" + HandlerUtils::shownName(login) + "' is reserved");
}

void checkDatabaseName(const std::string& name)
{
    mysqltext::checkName("database name", name);
    if (mysqltext::isSystemSchema(name))
        throw std::runtime_error("Database '" + HandlerUtils::shownName(name) + "' is reserved");
}

} // namespace dbservers
