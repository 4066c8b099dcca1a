#include "server/Objects/Db/Database.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>

namespace Objects {

namespace {

std::mutex gMutex;
std::vector<Database::AgentJob> gJobs;

} // namespace

Database::Database(DB::Connection& conn, uint64_t id, const std::string& language) : _id(id)
{
    std::unique_ptr<DB::Statement> st(conn.prepare("SELECT DB_ID FROM DBS WHERE DB_ID=:1"));
    st->bindUInt64(&id);
    st->execute();
    if (!st->fetchRow())
        throw basic_Object::NotFoundException(language, "database", id);
}

Database::Database(DB::Connection&, DB::Row* row, const std::string&) : _id(0)
{
    if (!row || !row->hasColumn("DBS_SERVERID"))
        throw std::runtime_error("Missing DBS_SERVERID in Database row constructor -- broken SQL?");
    if (row->isNull("DBS_SERVERID"))
        throw std::runtime_error("Empty DBS_SERVERID in Database row constructor -- broken SQL?");
    auto text = [row](const char* column) { return row->isNull(column) ? std::string() : row->string(column); };
    _id = row->uint64("DB_ID");
    _account = text("HC_NAME");
    _name = text("DB_NAME");
    _login = text("DB_LOGIN");
    _comment = text("DB_COMMENT");
    _sso = row->uint32("DB_SSO") != 0;
    _hasStats = !row->isNull("DB_STAT_TABLES");
    _tables = row->uint64("DB_STAT_TABLES");
    _size = row->uint64("DB_STAT_SIZE");
}

Database::operator nlohmann::json() const
{
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, value] :
         {std::pair{"account", &_account}, {"name", &_name}, {"login", &_login}, {"comment", &_comment}})
        if (!value->empty())
            out[key] = *value;
    out["sso"] = _sso;
    out["id"] = _id;
    if (_hasStats) {
        out["tables"] = _tables;
        out["size"] = _size;
    }
    return out;
}

void Database::checkPendingOperations(const std::shared_ptr<Server>&, DB::Connection& conn, const std::string&,
    uint64_t rowId, uint32_t taskId)
{
    // The login row as the internal-login members wrote it, and the
    // customer database it belongs to.
    std::unique_ptr<DB::Statement> st(conn.prepare(
        "SELECT L.DB_LOGIN AS LOGIN, L.DB_PASSWORD AS PASSWORD, L.DB_STATUS AS STATUS, D.DB_ID AS DATABASEID "
        "FROM DBS L "
        "LEFT JOIN DBS D ON (D.DB_NAME=L.DB_NAME AND D.DB_SERVERID=L.DB_SERVERID AND D.DB_INTERNAL=0) WHERE "
        "L.DB_ID=:1 AND L.DB_INTERNAL=1"));
    st->bindUInt64(&rowId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        return;
    const bool deleting = row->uint32("STATUS") == 4;
    AgentJob job{deleting ? "QV.db.user.delete" : "QV.db.user.create", row->uint64("DATABASEID"),
        row->string("LOGIN") ? row->string("LOGIN") : "",
        deleting || !row->string("PASSWORD") ? std::string() : Crypt::decrypt(row->string("PASSWORD")), taskId};
    std::lock_guard<std::mutex> lock(gMutex);
    gJobs.push_back(std::move(job));
}

std::vector<Database::AgentJob> Database::takeAgentJobs()
{
    std::lock_guard<std::mutex> lock(gMutex);
    std::vector<AgentJob> out;
    out.swap(gJobs);
    return out;
}

uint64_t Database::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT COUNT(*) AS DBCOUNT FROM DBS WHERE DB_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("DBCOUNT") : 0;
}

bool Database::deleteByAccount(DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "databases", contractId);
}

} // namespace Objects

