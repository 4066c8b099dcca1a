#include "server/Objects/Ftp/FtpAccount.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

using Stmt = std::unique_ptr<DB::Statement>;

FtpAccount::FtpAccount(DB::Connection&, const Server& server, const Account& contract, std::string login,
                       const std::string&)
    : _contractId(contract.getId()), _serverId(server.getId()), _login(std::move(login)), _status(kStatusCreate)
{
}

FtpAccount::FtpAccount(DB::Connection& db, unsigned long id, const std::string& language)
{
    uint64_t key = id;
    Stmt s(db.prepare("SELECT AC_ID, AC_CONTRACTID, AC_SERVERID, AC_LOGIN, AC_SHELL, AC_STATUS FROM ACCOUNTS WHERE "
                      "AC_ID=:1"));
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "FtpAccount", key);
    _id = row->uint64("AC_ID");
    _contractId = row->uint64("AC_CONTRACTID");
    _serverId = row->uint64("AC_SERVERID");
    _login = row->string("AC_LOGIN") ? row->string("AC_LOGIN") : "";
    _shell = static_cast<shellType>(row->uint32("AC_SHELL"));
    _status = row->uint32("AC_STATUS");
}

void FtpAccount::save(DB::Connection& db, const UserInfo&)
{
    SqlFactory f;
    f.add("AC_SHELL", static_cast<unsigned int>(_shell));
    if (_id == 0) {
        f.add("AC_CONTRACTID", static_cast<unsigned long>(_contractId));
        if (_serverId)
            f.add("AC_SERVERID", static_cast<unsigned long>(_serverId));
        f.add("AC_LOGIN", _login);
        f.add("AC_TYPE", static_cast<unsigned int>(TYPE_SYSTEM));
        f.add("AC_STATUS", static_cast<unsigned int>(_status));
        Stmt s(f.getInsertStmt(db, "ACCOUNTS"));
        s->execute();
        _id = db.lastInsertId();
        return;
    }
    // A changed shell is a job for the web server like any other change.
    f.add("AC_STATUS", static_cast<unsigned int>(_status | kStatusUpdate));
    std::string where = "AC_ID=:" + std::to_string(f.size() + 1);
    Stmt s(f.getUpdateStmt(db, "ACCOUNTS", where.c_str(), 0));
    s->bindUInt64(&_id);
    s->execute();
}

uint64_t FtpAccount::countByAccount(DB::Connection& db, uint64_t contractId, accountType type)
{
    uint32_t t = type;
    Stmt s(db.prepare("SELECT COUNT(*) AS ACCOUNTCOUNT FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND AC_TYPE=:2"));
    s->bindUInt64(&contractId);
    s->bindUInt32(&t);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("ACCOUNTCOUNT") : 0;
}

bool FtpAccount::deleteByAccount(DB::Connection& db, uint64_t contractId, accountType type)
{
    const uint64_t left = countByAccount(db, contractId, type);
    if (left == 0)
        return true;
    Log::logf(Log::DEBUG, 0, nullptr, 0, "%lu FTP accounts of account %lu wait: deleting them is not part of this build",
              static_cast<unsigned long>(left), static_cast<unsigned long>(contractId));
    return false;
}

void FtpAccount::checkPendingOperations(Server& server, DB::Connection&, uint64_t accountId, uint32_t)
{
    Log::logf(Log::DEBUG, 0, nullptr, 0, "Jobs of account %lu for server %lu wait: FTP accounts are not part of this build",
              static_cast<unsigned long>(accountId), static_cast<unsigned long>(server.getId()));
}

} // namespace Objects
