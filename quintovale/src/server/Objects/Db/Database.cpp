#include "server/Objects/Db/Database.h"

#include "server/Objects/Customers/Sso.h"
#include "server/Session/UserInfo.h"

#include "common/Crypt.h"
#include "common/Util.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <algorithm>
#include <ctime>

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

std::string Database::createSsoToken(DB::Connection& conn, const UserInfo& caller)
{
    {
        std::unique_ptr<DB::Statement> st(conn.prepare("SELECT DB_PASSWORD FROM DBS WHERE DB_ID=:1"));
        st->bindUInt64(&_id);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row || row->isNull("DB_PASSWORD") || Crypt::decrypt(row->string("DB_PASSWORD")).empty())
            throw basic_Object::InputException(I18n::gettext(caller.getLanguage(), "No password available for single sign-on"));
    }
    uint32_t user = caller.getUserId();
    {
        std::unique_ptr<DB::Statement> st(conn.prepare("DELETE FROM SSO WHERE SSO_TYPE=1 AND SSO_USERID=:1"));
        st->bindUInt32(&user);
        st->execute();
    }
    std::vector<unsigned char> plain(64);
    common::Util::fillRandom(plain);
    const size_t n = 8 + plain[0] % 32;
    plain[0] = static_cast<unsigned char>(n);
    std::copy(std::begin(kSsoMarker), std::end(kSsoMarker), plain.begin() + static_cast<long>(n) + 1);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    for (int i = 0; i < 4; ++i)
        plain[n + 11 + static_cast<size_t>(i)] = static_cast<unsigned char>(now >> (8 * i));
    plain[63] = 0;
    const std::string token = Crypt::encrypt(reinterpret_cast<const char*>(plain.data()), plain.size());
    const std::string stored = Sso::digest(token);
    Date issued(static_cast<time_t>(now));
    uint32_t status = 1;
    std::unique_ptr<DB::Statement> st(conn.prepare("INSERT INTO SSO (SSO_TYPE, SSO_TS, SSO_USERID, SSO_OBJECTID, "
                                                   "SSO_TOKEN, SSO_STATUS) VALUES (1, :1, :2, :3, :4, :5)"));
    st->bindDateTime(issued);
    st->bindUInt32(&user);
    st->bindUInt64(&_id);
    st->bindString(stored.c_str());
    st->bindUInt32(&status);
    st->execute();
    return token;
}

} // namespace Objects

