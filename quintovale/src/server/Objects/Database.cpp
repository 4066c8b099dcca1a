#include "server/Objects/Database.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace Objects {

namespace {

struct InternalLogin {
    uint64_t databaseId;
    std::string login;
    std::string password;
    bool deleting = false;
};

std::mutex gMutex;
uint64_t gNextLoginId = 1;
std::map<uint64_t, InternalLogin> gLogins;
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

uint64_t Database::createInternalUser(DB::Connection&, const std::string& login, const std::string& password)
{
    std::lock_guard<std::mutex> lock(gMutex);
    uint64_t id = gNextLoginId++;
    gLogins[id] = {_id, login, password};
    return id;
}

uint64_t Database::deleteInternalUser(DB::Connection&, const std::string& login)
{
    std::lock_guard<std::mutex> lock(gMutex);
    for (auto& [id, row] : gLogins)
        if (row.databaseId == _id && row.login == login && !row.deleting) {
            row.deleting = true;
            return id;
        }
    throw std::runtime_error("Internal database login '" + login + "' not found");
}

void Database::checkPendingOperations(const std::shared_ptr<Server>&, DB::Connection&, const std::string&,
    uint64_t rowId, uint32_t taskId)
{
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gLogins.find(rowId);
    if (it == gLogins.end())
        return;
    const InternalLogin& row = it->second;
    gJobs.push_back({row.deleting ? "QV.db.user.delete" : "QV.db.user.create", row.databaseId, row.login,
        row.deleting ? std::string() : row.password, taskId});
    // Once its deletion is sent the login is the agent's business.
    if (row.deleting)
        gLogins.erase(it);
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
