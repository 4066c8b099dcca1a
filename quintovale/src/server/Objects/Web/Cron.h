#pragma once
// A cron job of a hosting contract (one row of CRONJOBS) and the delivery
// of a contract's whole crontab to the agent of its web server.
//
// Every save marks the row waiting (CJ_STATUS 4). A delivery stamps the
// waiting rows of its contract with its own number (CJ_DELIVERY, also the
// packet's task id) before it reads them, and the agent's answer, which
// carries that task id back, settles only the rows still holding that
// number: a row changed after the delivery was built waits for the next
// one, whatever order the answers arrive in.
//
// An object lives for one request or one row. A save or removal joins
// its caller's transaction (or runs in one of its own) and delivers the
// crontab after its COMMIT.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;
namespace DB {
class Connection;
class Row;
class Transaction;
}

namespace Objects {

class Account;
class Server;

class Cron : public DbObject<Cron> {
public:
    // Only the field rules, for the API document.
    explicit Cron(DescribeRules);
    // CJ_STATUS values.
    static constexpr uint32_t kDelivered = 0;
    static constexpr uint32_t kFailed = 1;
    static constexpr uint32_t kChanged = 4;

    // The job of this contract, under the session's right (2, 11) on it;
    // NotFoundException otherwise.
    Cron(DB::Connection& db, const UserInfo& session, const Account& account, unsigned long id);
    // A new job of the contract from a request body; InputException.
    Cron(const nlohmann::json& body, const Account& account, const std::string& language);
    // From a row holding the CRONJOBS columns (and HC_ID when joined).
    Cron(DB::Row* row, const std::string& language);
    ~Cron() override = default;

    // A change request: it carries the required keys again.
    void edit(const nlohmann::json& body);
    // Both send the contract's crontab to its web server's agent after the
    // COMMIT of the transaction they join.
    void save(DB::Connection& db, const UserInfo& user);
    void remove(DB::Connection& db, const UserInfo& user);
    operator nlohmann::json() const override;

    bool active(bool v) { return set("active", {}, _active, v); }
    bool min(const std::string& v) { return set("min", {}, _min, v); }
    bool hour(const std::string& v) { return set("hour", {}, _hour, v); }
    bool day(const std::string& v) { return set("day", {}, _day, v); }
    bool month(const std::string& v) { return set("month", {}, _month, v); }
    bool dow(const std::string& v) { return set("dow", {}, _dow, v); }
    bool cmd(const std::string& v) { return set("cmd", {}, _cmd, v); }
    bool email(const std::string& v) { return set("email", {}, _email, v); }
    bool description(const std::string& v) { return set("description", {}, _description, v); }

    uint64_t getId() const { return _id; }
    uint64_t getAccountId() const { return _accountId; }

    // Upgrade step: a contract's old cron mail address goes to its jobs
    // that have none.
    static void migrateCronjobEmail(DB::Connection& db);

    // The contract's whole crontab to its web server's agent. Throws the
    // server's not-available exception when no agent is connected; the
    // rows then stay waiting.
    static void checkPendingOperations(Server& server, DB::Connection& db, const Account& account);
    // The crontab of every contract of the server with waiting rows.
    static void checkPendingOperations(Server& server, DB::Connection& db);
    // The agent's answer "QV.cron.update.status".
    static void updateClientResponse(QvcpRequest& request, nlohmann::json& data);
    // The same on a given connection, for the server of that id and the
    // delivery the answer's task id names.
    static void clientResponse(DB::Connection& db, uint64_t serverId, uint32_t delivery, const nlohmann::json& data);

private:
    void declare();
    // Sends one contract's crontab; false when the contract has no system
    // login to write it for.
    static bool deliver(Server& server, DB::Connection& db, uint64_t contractId);
    void sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const;

    uint64_t _id = 0;
    uint64_t _accountId = 0;
    // The contract's web server, when built with its contract.
    uint64_t _serverId = 0;
    bool _active = false;
    std::string _min, _hour, _day, _month, _dow, _cmd, _email, _description;
    std::vector<FormRules> _rules;
};

} // namespace Objects
