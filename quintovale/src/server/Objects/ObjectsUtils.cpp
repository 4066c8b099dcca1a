#include "server/Objects/ObjectsUtils.h"

#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Util/Date.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>

void ObjectsUtils::updateStatus(DB::Connection& connection, const char* table, const char* prefix, int status,
    const std::string& message, uint64_t id)
{
    const Date now;
    const std::string p = prefix;
    const std::string sql = std::string("UPDATE ") + table + " SET " + p + "_STATUS=:1, " + p + "_STATUSMSG=:2, " + p
        + "_STATUSTS=:3 WHERE " + p + "_ID=:4";
    std::unique_ptr<DB::Statement> stmt(connection.prepare(sql.c_str()));
    const int32_t code = status;
    const DB_TIME when = now.toDbTime();
    stmt->bindInt32(&code);
    stmt->bindString(message.c_str());
    stmt->bindDateTime(&when);
    stmt->bindUInt64(&id);
    stmt->execute();
}

void ObjectsUtils::handleConfigureStatus(const char* table, const char* prefix, int okStatus, int errorStatus,
    QvcpRequest& request, nlohmann::json& answer)
{
    DB::Connection connection = DbPool::getConnection();
    const Date now;
    const uint64_t serverId = Objects::Server::get(request)->getId();

    // Every read before anything is written: a malformed answer changes nothing.
    const std::string message = answer.contains("msg") ? answer["msg"].get<std::string>() : std::string();
    const int32_t code = answer["status"].get<bool>() ? okStatus : errorStatus;
    std::optional<int32_t> revision;
    if (answer.contains("revision")) {
        const auto& r = answer["revision"];
        if (r.is_boolean())
            revision = r.get<bool>() ? 1 : 0;
        else
            revision = r.get<int32_t>();
    }
    std::optional<std::string> service;
    if (answer.contains("server"))
        service = answer["server"].get<std::string>();

    const std::string p = prefix;
    std::string sql = std::string("UPDATE ") + table + " SET " + p + "_STATUS=:1, " + p + "_STATUSMSG=:2, " + p + "_STATUSTS=:3";
    int next = 4;
    if (revision)
        sql += ", " + p + "_CLIENTVERSION=:" + std::to_string(next++);
    sql += " WHERE " + p + "_SERVERID=:" + std::to_string(next++);
    if (service)
        sql += " AND " + p + "_NAME=:" + std::to_string(next++);

    std::unique_ptr<DB::Statement> stmt(connection.prepare(sql.c_str()));
    const DB_TIME when = now.toDbTime();
    stmt->bindInt32(&code);
    stmt->bindString(message.c_str());
    stmt->bindDateTime(&when);
    if (revision)
        stmt->bindInt32(&*revision);
    stmt->bindUInt64(&serverId);
    if (service)
        stmt->bindString(service->c_str());
    stmt->execute();
}
