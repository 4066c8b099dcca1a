// Customer databases between the panel and the agent of their database
// server: the pending jobs recorded in DB_STATUS go out as QV.db.*
// commands, and the ".status" answers bring the rows back in sync, remove
// them, and tell the message bus.
//
// An answer names its row by service code and database name, which the
// agent of any server could send; the row is looked up only among the
// services of the server whose connection carried the answer, so one
// managed server cannot change another's databases.

#include "server/Objects/Db/Database.h"

#include "server/MessageBus/MessageBus.h"
#include "server/MessageBus/MsgBusDatabase.h"
#include "server/Objects/Core/AnsweredWork.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/UUID.h"

#include <nlohmann/json.hpp>

namespace Objects {

namespace {

using json = nlohmann::json;

constexpr int kJobLogDb = 2;
// DB_STATUSMSG holds what the agent says, cut to the column.
constexpr size_t kJobStatusMsgMax = 255;

std::string jobText(DB::Row& row, const char* column)
{
    return row.isNull(column) ? std::string() : std::string(row.string(column));
}

// At most max bytes of text, never ending inside a UTF-8 sequence.
std::string cutMessage(const std::string& text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The command a row's status asks for; empty for none.
std::string jobCommandOf(int32_t s, bool internal)
{
    std::string cmd;
    if (s == 0 || ((s & Database::kStatusError) && !(s & Database::kStatusUpdating)))
        cmd = internal ? "QV.db.user.create" : "QV.db.add";
    else if (s & Database::kStatusUpdating)
        cmd = "QV.db.update";
    if (s & Database::kStatusDeleting)
        cmd = internal ? "QV.db.user.delete" : "QV.db.delete";
    return cmd;
}

struct PendingJob {
    uint64_t id = 0;
    int32_t status = 0;
    bool internal = false;
    bool hasName = false;
    std::string code, name, login, sealed;
    bool hasPassword = false;
    int32_t external = 0;
    uint64_t serviceId = 0;
};

// The service's external-access list as the agent takes it.
json jobAccessList(DB::Connection& conn, uint64_t serviceId)
{
    json list = json::array();
    auto st = conn.prepare("SELECT * FROM DBSERVERACCESS WHERE DBA_DBSID=:1 ORDER BY DBA_ADDRESS");
    st->bindUInt64(&serviceId);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        if (row->isNull("DBA_ADDRESS"))
            continue;
        list.push_back(jobText(*row, "DBA_ADDRESS") + "/" + std::to_string(row->uint32("DBA_NETMASK")));
    }
    return list;
}

// The answer's common part: ok and the message, bounded.
struct JobAnswer {
    bool ok = false;
    std::string msg;
    Date now;
};

JobAnswer readJobAnswer(const json& data)
{
    JobAnswer a;
    a.ok = data.at("status").get<bool>();
    if (data.contains("msg"))
        a.msg = cutMessage(data["msg"].get<std::string>(), kJobStatusMsgMax);
    return a;
}

void jobRowNotFound(const std::string& code, const std::string& cmd)
{
    Log::logf(Log::ERR, kJobLogDb, nullptr, 0, "Can't find DBSERVER for id: %.64s -> Ignoring: %.64s", code.c_str(),
        cmd.c_str());
}

void writeJobStatus(DB::Connection& conn, uint64_t id, int32_t status, const JobAnswer& a, bool clearPassword)
{
    const std::string sql = std::string("UPDATE DBS SET DB_STATUS=:1, DB_STATUSMSG=:2, DB_STATUSTS=:3") +
        (clearPassword ? ", DB_PASSWORD=NULL" : "") + " WHERE DB_ID=:4";
    auto st = conn.prepare(sql.c_str());
    st->bindInt32(&status);
    st->bindString(a.msg.c_str());
    st->bindDateTime(a.now);
    st->bindUInt64(&id);
    st->execute();
}

void deleteJobRow(DB::Connection& conn, uint64_t id)
{
    auto st = conn.prepare("DELETE FROM DBS WHERE DB_ID=:1");
    st->bindUInt64(&id);
    st->execute();
}

// The row's status of now, under the row's lock: the snapshot's may predate
// a change committed meanwhile (a removal asked for), which the status
// written from it would undo. Only the DBS row is locked, not its service's.
// False when the row is gone meanwhile.
bool lockStatus(DB::Connection& conn, uint64_t id, int32_t& status)
{
    auto st = conn.prepare("SELECT DB_STATUS FROM DBS WHERE DB_ID=:1 FOR UPDATE");
    st->bindUInt64(&id);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return false;
    status = row->int32("DB_STATUS");
    return true;
}

enum class CustomerAnswer { Create, Update, Delete };

void customerJobAnswer(QvcpRequest& request, json& data, CustomerAnswer kind)
{
    const bool isDelete = kind == CustomerAnswer::Delete;
    if (!data.is_object() || !data.contains("name") || !data.contains("status") ||
        (!isDelete && !data.contains("server"))) {
        if (isDelete)
            Log::log(Log::WARNING, 0, nullptr, 0, "QV.db.delete.status: missing important information");
        return;
    }
    const JobAnswer a = readJobAnswer(data);
    const std::string code = data.contains("server") ? data["server"].get<std::string>() : std::string("mysql");
    const std::string dbName = data["name"].get<std::string>();
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection conn = DbPool::getConnection();
    // The status written is worked out from the stored one (lockStatus).
    DB::Transaction tx(conn);
    uint64_t id = 0, contractId = 0;
    int32_t status = 0;
    bool sso = false;
    {
        auto st =
            conn.prepare("SELECT DB_SSO, DB_ID, DB_STATUS, DB_CONTRACTID FROM DBS, DBSERVERS WHERE "
                         "DB_SERVERID=DBS_ID AND DBS_CODE=:1 AND DBS_SERVERID=:2 AND DB_NAME=:3 AND DB_INTERNAL=0");
        st->bindString(code.c_str());
        st->bindUInt64(&serverId);
        st->bindString(dbName.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            jobRowNotFound(code, request.getCmd());
            return;
        }
        id = row->uint64("DB_ID");
        contractId = row->uint64("DB_CONTRACTID");
        sso = row->uint32("DB_SSO") == 1;
    }
    if (!lockStatus(conn, id, status))
        return;
    if (isDelete) {
        if (a.ok)
            deleteJobRow(conn, id);
        else
            writeJobStatus(conn, id, status | Database::kStatusError, a, false);
        AnsweredWork::booked(conn, contractId);
        tx.commit();
        if (a.ok)
            msgBus.send(MessageBusTypes::DatabaseDeleted, UUID(), json{{"database", id}, {"account", contractId}});
        return;
    }
    // A removal asked for while the creation or change was on its way
    // stays asked for: the answer settles the earlier job, not the
    // deletion, which would otherwise be lost and, after a failed
    // creation, turned into a new creation.
    const bool deleting = status & Database::kStatusDeleting;
    int32_t next;
    if (a.ok)
        next = deleting ? Database::kStatusDeleting : Database::kStatusOk;
    else if (kind == CustomerAnswer::Create && !deleting)
        next = Database::kStatusError;
    else
        next = status | Database::kStatusError;
    // The password stays only while the agent may still need it or single
    // sign-on uses it.
    writeJobStatus(conn, id, next, a, next == Database::kStatusOk && !sso);
    AnsweredWork::booked(conn, contractId);
    tx.commit();
    if (kind == CustomerAnswer::Create) {
        json notice{{"status", a.ok}, {"database", id}};
        if (!a.ok)
            notice["msg"] = a.msg;
        msgBus.send(MessageBusTypes::DatabaseCreated, UUID(), std::move(notice));
    }
}

void loginJobAnswer(QvcpRequest& request, json& data, bool create)
{
    if (!data.is_object() || !data.contains("name") || !data.contains("server") || !data.contains("status") ||
        !data.contains("login"))
        return;
    const JobAnswer a = readJobAnswer(data);
    const std::string code = data["server"].get<std::string>();
    const std::string dbName = data["name"].get<std::string>();
    const std::string loginName = data["login"].get<std::string>();
    uint64_t serverId = Server::get(request)->getId();
    DB::Connection conn = DbPool::getConnection();
    // Locking: a refusal keeps the stored status, which must be the row's
    // of now (see lockStatus).
    DB::Transaction tx(conn);
    uint64_t id = 0, serviceId = 0;
    int32_t status = 0;
    std::string sealed;
    {
        auto st = conn.prepare("SELECT DB_SSO, DB_ID, DB_STATUS, DB_PASSWORD, DB_LOGIN, DBS_ID FROM DBSERVERS, DBS "
                               "WHERE DBS_CODE=:1 AND DBS_SERVERID=:2 AND DB_SERVERID=DBS_ID AND DB_NAME=:3 AND "
                               "DB_LOGIN=:4 AND DB_INTERNAL=1");
        st->bindString(code.c_str());
        st->bindUInt64(&serverId);
        st->bindString(dbName.c_str());
        st->bindString(loginName.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            jobRowNotFound(code, request.getCmd());
            return;
        }
        id = row->uint64("DB_ID");
        serviceId = row->uint64("DBS_ID");
        sealed = jobText(*row, "DB_PASSWORD");
    }
    if (!lockStatus(conn, id, status))
        return;
    if (!create && a.ok)
        deleteJobRow(conn, id);
    else
        writeJobStatus(conn, id, a.ok ? Database::kStatusOk : status | Database::kStatusError, a, false);
    tx.commit();

    const unsigned taskId = request.getTaskId();
    if (!QvcpTask::hasTask(taskId))
        return;
    auto* task = dynamic_cast<QvcpMsgBusTask*>(QvcpTask::getTask(taskId));
    if (!task)
        return;
    uint64_t databaseId = 0;
    {
        auto st = conn.prepare("SELECT DB_ID FROM DBS, DBSERVERS WHERE DB_SERVERID=DBS_ID AND DBS_ID=:1 AND "
                               "DB_NAME=:2 AND DB_INTERNAL=0");
        st->bindUInt64(&serviceId);
        st->bindString(dbName.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            Log::log(Log::ERR, 0, nullptr, 0, "Failed to load dbId from database. unable to notify messagebus consumers!");
            return;
        }
        databaseId = row->uint64("DB_ID");
    }
    json notice{{"status", a.ok}, {"server", code}, {"database", databaseId}, {"username", loginName},
        {"host", "localhost"}};
    if (!a.ok)
        notice["msg"] = a.msg;
    if (create)
        notice["password"] = sealed.empty() ? std::string() : Crypt::decrypt(sealed);
    const UUID requester = task->requester;
    QvcpTask::removeTask(taskId);
    msgBus.send(create ? MessageBusTypes::DbUserCreated : MessageBusTypes::DbUserDeleted, requester,
        std::move(notice));
}

} // namespace

void Database::checkPendingOperations(Server& server, DB::Connection& conn, const std::string& serviceCode,
    uint64_t dbId, uint32_t taskId)
{
    uint64_t serverId = server.getId();
    if (dbId == 0) {
        auto st = conn.prepare("SELECT DBS_ID FROM DBSERVERS WHERE DBS_SERVERID=:1 AND DBS_FOUND=1 AND DBS_MANAGED=1 "
                               "AND DBS_CODE=:2");
        st->bindUInt64(&serverId);
        st->bindString(serviceCode.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        if (row && !row->isNull("DBS_ID")) {
            uint64_t serviceId = row->uint64("DBS_ID");
            // A new connection of the agent to its database server starts
            // without temporary logins: whoever waited for one has given up.
            auto mark = conn.prepare("UPDATE DBS SET DB_STATUS=:1 WHERE DB_INTERNAL=1 AND DB_SERVERID=:2");
            int32_t deleting = kStatusDeleting;
            mark->bindInt32(&deleting);
            mark->bindUInt64(&serviceId);
            mark->execute();
        } else {
            Log::logf(Log::ERR, 0, nullptr, 0, "Failed to load dbserver id from database (srv=%lu, code=%.20s)",
                static_cast<unsigned long>(serverId), serviceCode.c_str());
        }
    }

    // Read whole before anything is sent: the statement is not kept open
    // while packets are written to the agent.
    std::vector<PendingJob> rows;
    {
        std::string sql = "SELECT DBS.*, DBS_CODE, DBS_ID, DBS_NAME FROM DBS, DBSERVERS WHERE DBS_ID=DB_SERVERID";
        // A single row goes only to the server that holds it: the job may
        // carry the login's password.
        sql += dbId != 0 ? " AND DB_ID=:1 AND DBS_SERVERID=:2" : " AND DBS_SERVERID=:1 AND DBS_CODE=:2 AND DB_STATUS<>1";
        auto st = conn.prepare(sql.c_str());
        if (dbId != 0) {
            st->bindUInt64(&dbId);
            st->bindUInt64(&serverId);
        } else {
            st->bindUInt64(&serverId);
            st->bindString(serviceCode.c_str());
        }
        st->execute();
        Log::logf(Log::DEBUG, 0, nullptr, 0, "Database service: loading pending operations (srvId=%lu, code=%.20s)",
            static_cast<unsigned long>(serverId), serviceCode.c_str());
        while (DB::Row* row = st->fetchRow()) {
            PendingJob p;
            p.id = row->uint64("DB_ID");
            p.status = row->int32("DB_STATUS");
            p.internal = row->uint32("DB_INTERNAL") == 1;
            p.hasName = !row->isNull("DB_NAME") && !row->isNull("DB_LOGIN");
            p.code = jobText(*row, "DBS_CODE");
            p.name = jobText(*row, "DB_NAME");
            p.login = jobText(*row, "DB_LOGIN");
            p.hasPassword = !row->isNull("DB_PASSWORD");
            p.sealed = jobText(*row, "DB_PASSWORD");
            p.external = row->int32("DB_EXTERNAL");
            p.serviceId = row->uint64("DBS_ID");
            rows.push_back(std::move(p));
        }
    }

    for (const PendingJob& p : rows) {
        const std::string cmd = jobCommandOf(p.status, p.internal);
        if (cmd.empty()) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "- empty topic (DB_ID=%lu, status=%i)", static_cast<unsigned long>(p.id),
                p.status);
            continue;
        }
        if (!p.hasName) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "- empty name/login (DB_ID=%lu)", static_cast<unsigned long>(p.id));
            continue;
        }
        json body{{"server", p.code}, {"type", "mysql"}, {"name", p.name}, {"login", p.login}};
        // A removal names what goes and nothing more: its password would
        // cross the wire for nothing, and a database's removal finds every
        // host of its login on the server itself.
        const bool removal = (p.status & kStatusDeleting) != 0;
        if (!removal && p.hasPassword) {
            body["hashed"] = false;
            body["passwd"] = Crypt::decrypt(p.sealed);
        } else if (p.status == 0) {
            Log::logf(Log::ERR, kJobLogDb, nullptr, 0, "Can't create database '%s': no password set.", p.name.c_str());
            continue;
        }
        if (p.internal) {
            body["connectfrom"] = json::array({"localhost"});
        } else if (!removal) {
            body["external"] = p.external;
            json access = jobAccessList(conn, p.serviceId);
            if (!access.empty())
                body["connectfrom"] = std::move(access);
        }
        QvcpPacket packet(cmd, body, 1);
        if (taskId != 0)
            packet.setTaskId(taskId);
        Log::logf(Log::DEBUG, 0, nullptr, 0, "- sending database job for %s", p.name.c_str());
        AgentOutbox::send(server, packet);
    }
}

bool Database::deleteByAccount(DB::Connection& conn, uint64_t contractId)
{
    struct Row {
        uint64_t id, serverId;
        int32_t status;
        std::string name, login, code;
    };
    std::vector<Row> rows;
    {
        auto st =
            conn.prepare("SELECT DB_ID, DB_SERVERID, DB_NAME, DB_LOGIN, DB_STATUS, DBS_SERVERID, DBS_CODE FROM DBS, "
                         "DBSERVERS WHERE DB_CONTRACTID=:1 AND DB_SERVERID=DBS_ID");
        st->bindUInt64(&contractId);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            rows.push_back({row->uint64("DB_ID"), row->uint64("DBS_SERVERID"), row->int32("DB_STATUS"),
                jobText(*row, "DB_NAME"), jobText(*row, "DB_LOGIN"), jobText(*row, "DBS_CODE")});
    }
    if (rows.empty())
        return true;
    for (Row& r : rows) {
        if (!lockStatus(conn, r.id, r.status))
            continue;
        int32_t marked = r.status | kStatusDeleting;
        {
            auto st = conn.prepare("UPDATE DBS SET DB_STATUS=:1 WHERE DB_ID=:2");
            st->bindInt32(&marked);
            st->bindUInt64(&r.id);
            st->execute();
        }
        QvcpPacket packet("QV.db.delete",
            json{{"type", "mysql"}, {"name", r.name}, {"login", r.login}, {"server", r.code}}, 1);
        Server::Ptr server = Server::get(conn, static_cast<unsigned long>(r.serverId), "en");
        if (!AgentOutbox::offer(*server, packet))
            return false;
    }
    return false;
}

void Database::handleDbCreateStatus(QvcpRequest& request, nlohmann::json& data)
{
    customerJobAnswer(request, data, CustomerAnswer::Create);
}

void Database::handleDbUpdateStatus(QvcpRequest& request, nlohmann::json& data)
{
    customerJobAnswer(request, data, CustomerAnswer::Update);
}

void Database::handleDbDeleteStatus(QvcpRequest& request, nlohmann::json& data)
{
    customerJobAnswer(request, data, CustomerAnswer::Delete);
}

void Database::handleDbCreateUserStatus(QvcpRequest& request, nlohmann::json& data)
{
    loginJobAnswer(request, data, true);
}

void Database::handleDbDeleteUserStatus(QvcpRequest& request, nlohmann::json& data)
{
    loginJobAnswer(request, data, false);
}

} // namespace Objects
