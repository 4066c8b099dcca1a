#pragma once
// A system user or virtual FTP account of a hosting contract (ACCOUNTS).
// Least form until the FTP accounts land here: a contract's main system
// user is stored with its pending status, so that nothing of a contract
// save is lost; sending the account's jobs to the web server's agent is not
// part of this build, and its marks stay until it is.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
}
class UserInfo;

namespace Objects {

class Server;
class Account;

class FtpAccount {
public:
    enum shellType : uint8_t { SHELL_NONE = 0, SHELL_SCPONLY = 1, SHELL_SHELL = 2 };
    enum accountType : uint8_t { TYPE_SYSTEM = 0, TYPE_FTP = 1 };
    // AC_STATUS of an account that the web server has yet to create.
    static constexpr uint32_t kStatusCreate = 1;
    // AC_STATUS bit of an account whose change the web server has yet to take.
    static constexpr uint32_t kStatusUpdate = 64;

    // A new main system user of the contract on that server.
    FtpAccount(DB::Connection& db, const Server& server, const Account& contract, std::string login,
               const std::string& language);
    // basic_Object::NotFoundException for an id without a row.
    FtpAccount(DB::Connection& db, unsigned long id, const std::string& language);

    void shell(const shellType& type) { _shell = type; }
    shellType getShell() const { return _shell; }
    // Inserts or updates the row with its pending status and sets the id.
    void save(DB::Connection& db, const UserInfo& user);
    uint64_t getId() const { return _id; }

    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId, accountType type);
    // True when the contract has no account of that type; otherwise the
    // accounts stay (their deletion on the server is not part of this
    // build) and the answer is false.
    static bool deleteByAccount(DB::Connection& db, uint64_t contractId, accountType type);
    // The jobs of the accounts go to the web server's agent: not part of
    // this build. Logs once at debug level and leaves every mark.
    static void checkPendingOperations(Server& server, DB::Connection& db, uint64_t accountId, uint32_t taskId);
    // The agents' answers to the account jobs: not part of this build.
    static void handleAccountStatus(QvcpRequest&, nlohmann::json&) { notInBuild("FtpAccount::handleAccountStatus"); }
    static void handleAccountDeleteStatus(QvcpRequest&, nlohmann::json&)
    {
        notInBuild("FtpAccount::handleAccountDeleteStatus");
    }

private:
    uint64_t _id = 0;
    uint64_t _contractId = 0;
    uint64_t _serverId = 0;
    std::string _login;
    shellType _shell = SHELL_NONE;
    uint32_t _status = 0;
};

} // namespace Objects
