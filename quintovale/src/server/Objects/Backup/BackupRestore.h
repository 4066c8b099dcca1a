#pragma once
// Restore jobs: one finished backup written back into the object it came
// from or into another mailbox or database the user may use (table
// RESTOREJOBS).
//
// BackupRestore.cpp holds the record and the queuing of a restore;
// BackupRestoreDispatch.cpp hands queued restores to the backup daemon,
// obtains the temporary database login of a database restore over the
// message bus and gives it back when the restore ends, and takes the
// daemon's answers.
//
// Threads: an object lives for one request on one thread. Dispatch passes
// are serialised by a process-wide lock of their own; the message-bus
// callbacks take their own pooled connection.

#include "server/Objects/Backup/Backup.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class BackupRestore : public DbObject<BackupRestore> {
public:
    // Only the field rules, for the API document.
    explicit BackupRestore(DescribeRules);
    enum states : uint16_t {
        STATE_NEW = 0,
        STATE_CREATING_USER = 1,
        STATE_USER_CREATED = 2,
        STATE_SUBMITTED = 3,
        STATE_STARTED = 4,
        STATE_RUNNING = 5,
        STATE_FINISHED = 6,
        STATE_ERROR = 8,
    };
    static const std::map<states, std::string> states2txt;

    // A restore from its RESTOREJOBS row.
    explicit BackupRestore(DB::Row* row);
    // The restore when the user holds the restore right on its backup's
    // contract; NotFoundException.
    BackupRestore(DB::Connection& conn, const UserInfo& user, unsigned long id);
    // A new restore of the backup; input holds at most "destination".
    BackupRestore(DB::Connection& conn, const Backup& backup, const UserInfo& user, const nlohmann::json& input);
    ~BackupRestore() override = default;
    BackupRestore(const BackupRestore&) = delete;
    BackupRestore& operator=(const BackupRestore&) = delete;

    void load(DB::Row* row);
    // Queues the new restore (in the caller's transaction).
    void restore(DB::Connection& conn, const UserInfo& user, const nlohmann::json& input);

    operator nlohmann::json() const override;

    bool destination(const std::string& value) { return set("destination", {}, _destination, value); }

    uint64_t getId() const { return _id; }
    const std::string& getDestination() const { return _destination; }
    states getStatus() const { return _status; }

    static std::list<BackupRestore> getList(DB::Connection& conn, const Backup& backup, const std::string& lang);

    // ---- dispatch and answers (BackupRestoreDispatch.cpp)
    // One pass: the one restore (server 0), or the due restores of the
    // server; std::runtime_error when neither is given.
    static void checkPendingRestores(DB::Connection& conn, unsigned long serverId, unsigned long restoreId,
                                     unsigned int, const std::string& lang);
    // "backup.restore.status", job queue.
    static void handleRestoreStatus(QvcpRequest& request, nlohmann::json& data);
    // Ends the database restores that have waited for their temporary login
    // longer than the setting "backup.restore.dbUserTimeout" (minutes).
    static void expireLoginWaits(DB::Connection& conn);
    // Fails the restores handed to a daemon longer ago than the setting
    // "backup.noAnswerTimeout" (minutes) that never got a final answer,
    // giving back their slots and temporary logins.
    static void expireSilentRestores(DB::Connection& conn);

private:
    uint64_t _id = 0;
    std::string _destination;
    Backup::types _type = Backup::TYPE_WEB;
    uint64_t _backupJobId = 0;
    states _status = STATE_NEW;
    Date _created{static_cast<time_t*>(nullptr)};
    Date _started{static_cast<time_t*>(nullptr)};
    Date _finished{static_cast<time_t*>(nullptr)};
    std::string _message;
    std::vector<FormRules> _rules;

    void buildRules();
};

} // namespace Objects
