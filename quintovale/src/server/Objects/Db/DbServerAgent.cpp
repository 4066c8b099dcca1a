// The traffic with a managed server's agent about its database service:
// the "dbserver" member of the system report, the connect request with the
// administrative login, the agent's connect answer with the database
// server's variables, and its periodic per-database statistics. Every
// answer acts only on the rows of the server whose agent sent it.

#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Db/Database.h"
#include "server/Objects/Db/DbServer.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Objects {

namespace {

// What a column of DBCONFIG holds; a longer variable is not kept.
constexpr size_t kConfigKeyLimit = 64;
constexpr size_t kConfigValueLimit = 65535;
// More variables than any database server has: the rest of a report
// beyond it is not kept.
constexpr size_t kConfigEntryLimit = 4096;

bool agentHasControl(const std::string& value)
{
    return std::any_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

std::string agentColumn(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

// A reported text that fits its column and holds no control character; any
// other (or one of another type) counts as not reported.
std::string reported(const nlohmann::json& element, const char* key, size_t limit)
{
    auto it = element.find(key);
    if (it == element.end() || !it->is_string())
        return "";
    const std::string& text = it->get_ref<const std::string&>();
    if (text.size() <= limit && !agentHasControl(text))
        return text;
    Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(dbserver): '%s' of %zu bytes refused", key, text.size());
    return "";
}

// A systemd unit name as the agent's monitor request and the service view
// carry it; a name that is no unit name registers nothing.
bool isUnitName(const std::string& unit)
{
    if (unit.empty() || unit.size() > 255)
        return false;
    return std::all_of(unit.begin(), unit.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
            c == '.' || c == '-' || c == '@' || c == '\\';
    });
}

// The service codes a REST path can name; any other code from an agent
// names no row, and is not repeated into the log.
bool isServiceCode(const std::string& code)
{
    if (code.empty() || code.size() > 20)
        return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

std::string agentLowered(std::string text)
{
    StringUtil::toLower(text);
    return text;
}

// A statistics count: a JSON number (a type error otherwise), never
// negative.
int64_t statCount(const nlohmann::json& element, const char* key)
{
    // Read within range: the library's own cast of a float like 1e300 is
    // undefined.
    const nlohmann::json& value = element.at(key);
    if (!value.is_number())
        return value.get<int64_t>(); // a text: the library's type error
    if (auto count = JsonInput::integerWithin(value, 0, std::numeric_limits<int64_t>::max()))
        return *count;
    throw std::runtime_error(std::string("MYSQLSTATS: '") + key + "' is not a count");
}

} // namespace

void DbServer::parseSysinfo(Server& server, DB::Connection& db, const nlohmann::json& section)
{
    if (!section.is_array() && !section.is_null())
        throw std::runtime_error("SYSINFO(dbserver): array expected");
    const uint64_t serverId = server.getId();
    {
        auto st = db.prepare("UPDATE DBSERVERS SET DBS_FOUND=0 WHERE DBS_SERVERID=:1");
        st->bindUInt64(&serverId);
        st->execute();
    }
    if (section.is_null())
        return;
    for (const nlohmann::json& element : section) {
        const std::string& type = element.at("type").get_ref<const std::string&>();
        const std::string product = agentLowered(type);
        if (product != "mysql" && product != "mariadb")
            continue;
        const uint32_t typeNumber = 0;
        const std::string code = "mysql";
        const std::string version = reported(element, "binversion", 50);
        const std::string pkgVersion = reported(element, "pkgversion", 50);
        const std::string config = reported(element, "config", 255);

        bool exists = false, managed = false;
        uint64_t id = 0;
        std::string storedCode, host, login, password;
        {
            auto st = db.prepare("SELECT * FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_TYPE=:2");
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                exists = true;
                id = row->uint64("DBS_ID");
                managed = row->uint32("DBS_MANAGED") != 0;
                storedCode = agentColumn(row, "DBS_CODE");
                host = agentColumn(row, "DBS_HOST");
                login = agentColumn(row, "DBS_USER");
                if (!row->isNull("DBS_PASSWORD"))
                    password = Crypt::decrypt(row->string("DBS_PASSWORD"));
            }
        }
        if (exists) {
            auto st = db.prepare("UPDATE DBSERVERS SET DBS_NAME=:1, DBS_TYPE=:2, DBS_CODE=:3, DBS_CONFIGPATH=:4, "
                                 "DBS_VERSION=:5, DBS_PKGVERSION=:6, DBS_FOUND=1 WHERE DBS_ID=:7");
            st->bindString(type.c_str());
            st->bindUInt32(&typeNumber);
            st->bindString(code.c_str());
            st->bindString(config.c_str());
            st->bindString(version.c_str());
            st->bindString(pkgVersion.c_str());
            st->bindUInt64(&id);
            st->execute();
        } else {
            auto st = db.prepare("INSERT INTO DBSERVERS (DBS_SERVERID, DBS_TYPE, DBS_NAME, DBS_CODE, DBS_CONFIGPATH, "
                                 "DBS_VERSION, DBS_PKGVERSION, DBS_FOUND, DBS_MANAGED) VALUES (:1, :2, :3, :4, :5, "
                                 ":6, :7, 1, 0)");
            st->bindUInt64(&serverId);
            st->bindUInt32(&typeNumber);
            st->bindString(type.c_str());
            st->bindString(code.c_str());
            st->bindString(config.empty() ? nullptr : config.c_str());
            st->bindString(version.empty() ? nullptr : version.c_str());
            st->bindString(pkgVersion.empty() ? nullptr : pkgVersion.c_str());
            st->execute();
        }
        if (exists && managed)
            connectDb(server, storedCode, type, host, login, password);

        auto units = element.find("units");
        if (units == element.end() || !units->is_object())
            continue;
        struct Unit {
            const char* key;
            const char* name;
            const char* title;
        };
        for (const Unit& u : {Unit{"mysqld", "mysql", "MySQL"}, Unit{"mariadb", "mariadb", "MariaDB"}}) {
            auto it = units->find(u.key);
            if (it == units->end())
                continue;
            const std::string& unit = it->get_ref<const std::string&>();
            if (!isUnitName(unit)) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "SYSINFO(dbserver): unit name of %zu bytes refused",
                    unit.size());
                continue;
            }
            auto service = server.addService(Server::ServiceStatus::DATABASE, u.name, u.title, unit,
                "Relational database management system", "Dynamic data can't be retrieved, stored or modified",
                "database-outline");
            // The report's handler sends the watched units after the report.
            if (exists && managed)
                service->watch(nullptr);
        }
    }
}

void DbServer::connectDb(Server& server, const std::string& code, const std::string& /*name*/,
    const std::string& host, const std::string& login, const std::string& password)
{
    nlohmann::json body = {{"server", code}, {"type", "mysql"}};
    if (!host.empty())
        body["host"] = host;
    if (!login.empty())
        body["login"] = login;
    if (!password.empty())
        body["passwd"] = password;
    const uint32_t interval = QvDefaults::getUInt32("db.stats.interval", "0");
    if (interval != 0)
        body["stats"] = interval;
    AgentOutbox::send(server, QvcpPacket("QV.db.connect", body, 1));
}

void DbServer::connectDb()
{
    connectDb(_server, _code, _name, _host, _username, _password);
    for (const auto& entry : _server.getServices(Server::ServiceStatus::DATABASE))
        _server.watchService(entry.first);
}

void DbServer::handleDbConnectStatus(QvcpRequest& request, nlohmann::json& answer)
{
    Server::Ptr server = Server::get(request);
    DB::Connection db = DbPool::getConnection();
    // An answer that is no object is refused as malformed, not read as a
    // failure of the service.
    (void)answer.get_ref<const nlohmann::json::object_t&>();

    auto serverIt = answer.find("server");
    const std::string code = serverIt != answer.end() && serverIt->is_string()
        ? serverIt->get<std::string>() : std::string("mysql");
    if (!isServiceCode(code))
        throw NotFoundException("en", "DbServer", "(invalid code)");
    DbServer service(*server, db, code, "en");

    auto statusIt = answer.find("status");
    const bool ok = statusIt != answer.end() && statusIt->get<bool>();
    const uint32_t status = ok ? STATUS_CONNECTED : STATUS_FAILED;
    auto msgIt = answer.find("msg");
    const std::string message =
        ServiceRoles::statusMessage(msgIt != answer.end() && msgIt->is_string() ? msgIt->get<std::string>() : "");

    // The variables are checked before anything is written: a report with
    // a value that is not text leaves no half of a variable set behind.
    std::vector<std::pair<const std::string*, const std::string*>> variables;
    auto configIt = answer.find("config");
    size_t skipped = 0;
    if (configIt != answer.end() && configIt->is_object()) {
        for (auto it = configIt->begin(); it != configIt->end(); ++it) {
            const std::string& value = it.value().get_ref<const std::string&>();
            if (variables.size() >= kConfigEntryLimit || it.key().size() > kConfigKeyLimit ||
                value.size() > kConfigValueLimit) {
                ++skipped;
                continue;
            }
            variables.emplace_back(&it.key(), &value);
        }
    }

    const uint64_t serverId = server->getId();
    const uint64_t serviceId = service.getId();
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database service: got connection update (SRV_ID=%lu, DBS_ID=%lu, status=%u)",
        static_cast<unsigned long>(serverId), static_cast<unsigned long>(serviceId), status);
    {
        const DB_TIME now = Date().toDbTime();
        auto st = db.prepare("UPDATE DBSERVERS SET DBS_STATUS=:1, DBS_STATUSMSG=:2, DBS_STATUSTS=:3 WHERE DBS_ID=:4");
        st->bindUInt32(&status);
        st->bindString(message.c_str());
        st->bindDateTime(&now);
        st->bindUInt64(&serviceId);
        st->execute();
    }
    {
        auto st = db.prepare("DELETE FROM DBCONFIG WHERE DBC_SERVERID=:1");
        st->bindUInt64(&serviceId);
        st->execute();
    }
    if (!variables.empty()) {
        // One transaction for the whole set: hundreds of single commits
        // would hold the panel's database for seconds.
        DB::Transaction tx(db);
        for (const auto& [key, value] : variables) {
            auto st = db.prepare("INSERT INTO DBCONFIG(DBC_SERVERID, DBC_KEY, DBC_VALUE) VALUES (:1, :2, :3)");
            st->bindUInt64(&serviceId);
            st->bindString(key->c_str());
            st->bindString(value->c_str());
            st->execute();
        }
        tx.commit();
    }
    if (skipped)
        Log::logf(Log::WARNING, 0, nullptr, 0, "Database service %lu: %zu reported variables not kept (too long or too many)",
            static_cast<unsigned long>(serviceId), skipped);

    if (status != STATUS_CONNECTED)
        return;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Database service: checking for pending operations (DBS_ID=%lu)",
        static_cast<unsigned long>(serviceId));
    Database::checkPendingOperations(server, db, code, 0, 0);
    Backup::checkPendingBackups(db, serverId, 0, 0);
}

void DbServer::handleDbStats(QvcpRequest& request, nlohmann::json& report)
{
    if (report.is_null() || ((report.is_object() || report.is_array()) && report.empty()))
        return;
    // One object per database, in a list: anything else is malformed.
    const auto& elements = report.get_ref<const nlohmann::json::array_t&>();
    Server::Ptr server = Server::get(request);
    DB::Connection db = DbPool::getConnection();
    const uint64_t serverId = server->getId();
    int32_t serviceId = 0;
    {
        auto st = db.prepare("SELECT DBS_ID FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_TYPE=0 AND DBS_FOUND=1 AND "
                             "DBS_MANAGED=1");
        st->bindUInt64(&serverId);
        st->execute();
        if (DB::Row* row = st->fetchRow())
            serviceId = row->int32("DBS_ID");
    }
    if (serviceId < 1) {
        Log::log(Log::WARNING, 0, nullptr, 0, "Unable to get dbs id for stats result!");
        return;
    }
    const DB_TIME now = Date().toDbTime();
    for (const nlohmann::json& element : elements) {
        const std::string& name = element.at("db").get_ref<const std::string&>();
        const int64_t tables = statCount(element, "tables");
        const int64_t rows = statCount(element, "rows");
        const int64_t sizeKib = statCount(element, "size") / 1024;
        auto st = db.prepare("UPDATE DBS SET DB_STAT_TABLES=:1, DB_STAT_ROWS=:2, DB_STAT_SIZE=:3, DB_STAT_TS=:6 "
                             "WHERE DB_SERVERID=:4 AND DB_NAME=:5");
        st->bindInt64(&tables);
        st->bindInt64(&rows);
        st->bindInt64(&sizeKib);
        st->bindInt32(&serviceId);
        st->bindString(name.c_str());
        st->bindDateTime(&now);
        st->execute();
    }
}

} // namespace Objects
