#pragma once
// Backup jobs: one backup run of a web space, a mailbox or a customer
// database into a storage, and afterwards the record of the archive it left
// there (table BACKUPJOBS).
//
// Backup.cpp holds the record, its creation and deletion request and the
// schedules' counts; BackupDispatch.cpp hands queued jobs to the backup
// daemon of the right server; BackupStatus.cpp takes the daemon's answers.
//
// Threads: an object lives for one request or timer run on one thread.
// Dispatch runs are serialised by one process-wide lock; the message-bus
// handlers run wherever the bus delivers and take their own pooled
// connection.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <map>
#include <optional>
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
class BackupServer;
class Server;

class Backup : public DbObject<Backup> {
public:
    enum types : uint8_t { TYPE_WEB = 1, TYPE_MAIL = 2, TYPE_DB = 3 };
    enum states : uint16_t {
        STATE_NONE = 0,
        STATE_SUBMITTED = 1,
        STATE_PREPARING = 2,
        STATE_PREPARED = 3,
        STATE_RUNNING = 5,
        STATE_FINISHED = 6,
        STATE_ERROR = 8,
        STATE_CANCELED = 10,
    };
    static const std::map<types, std::string> types2txt;
    static const std::map<states, std::string> states2txt;

    // A stored job from a row with the BACKUPJOBS columns (and SRV_ID when
    // the query names the server that holds the object).
    Backup(DB::Row* row, const std::string& language);
    // The job of that type when the user may see its object's contract;
    // queued jobs (state 0) are not found. NotFoundException.
    Backup(DB::Connection& conn, const UserInfo& user, types type, uint64_t id);
    // The same without a permission check.
    Backup(DB::Connection& conn, types type, uint64_t id, const std::string& language);
    // A new, unsaved job; every key of input is "Unexpected input".
    Backup(types type, std::string objectName, const nlohmann::json& input, const std::string& language);
    ~Backup() override = default;
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    void load(DB::Row* row);

    // The schedule that creates the job; set once.
    void planId(uint64_t id);
    uint64_t planId() const { return _planId.value_or(0); }

    // Any key is refused: a job's columns never change through input.
    void edit(const nlohmann::json& input);

    // Inserts the new job of the contract (checks in the order the callers
    // rely on: editing, object, default storage, duplicate, storage place).
    void saveInternal(DB::Connection& conn, const Account& account, const std::string& language);
    // The user's manual job, with its event-log entry; inside the caller's
    // transaction, after whose COMMIT the job goes out when its server's
    // agent and backup daemon are there (else at the daemon's login).
    void save(DB::Connection& conn, const Account& account, const UserInfo& user);
    // Marks the archive for deletion (purge: the row goes as soon as the
    // deletion is sent). NotAvailableException while a restore of the job
    // is queued or running.
    void remove(DB::Connection& conn, bool purge);
    // The user's deletion, with its event-log entry; sent as save sends.
    void remove(DB::Connection& conn, const UserInfo& user);

    operator nlohmann::json() const override;

    uint64_t getId() const { return _id; }
    types getType() const { return _type; }
    uint64_t getObjectId() const { return _objectId; }
    const std::string& getObjectName() const { return _objectName; }
    uint64_t getStorageId() const { return _storageId; }
    states getStatus() const { return _status; }
    bool isDeleting() const { return _deleting; }
    uint64_t getServerId() const { return _serverId; }
    const std::string& getArchiveName() const { return _archiveName; }

    // ---- counts and the schedules' keep rule (Backup.cpp)
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Every job of one object, newest first.
    static std::list<Backup> getListByObject(DB::Connection& conn, types type, uint64_t objectId);
    static void deleteByStorageId(DB::Connection& conn, uint64_t storageId, bool purge);
    static uint64_t getCount(DB::Connection& conn, const Account& account, types type, const std::string& name,
                             uint64_t planId);
    static void deleteOldest(DB::Connection& conn, const Account& account, types type, const std::string& name,
                             uint64_t planId);
    // Cancels the queued scheduled jobs on the server's storages (0: on
    // every storage), giving back the temporary logins they hold.
    static void cancelAutomated(DB::Connection& conn, uint64_t serverId, const std::string& message);

    // ---- dispatch (BackupDispatch.cpp)
    static void checkPendingBackups(DB::Connection& conn, uint64_t serverId, uint64_t jobId, uint32_t = 0);
    // Fails the backups handed to a daemon longer ago than the setting
    // "backup.noAnswerTimeout" (minutes; the daemon's own four-hour limit
    // and a margin) that never got a final answer, giving back their slots
    // and temporary logins. The schedules' minute tick runs it.
    static void expireSilentJobs(DB::Connection& conn);
    // The "backup.backup" body for one row of the dispatch query; null when
    // nothing is to be sent now.
    static nlohmann::json getQvcpJson(Server& server, DB::Connection& conn, const BackupServer& service,
                                      unsigned long serverId, DB::Row* row);
    // True once no job of the contract waits for its archive's deletion.
    static bool deleteByAccountId(DB::Connection& conn, uint64_t accountId);
    // The managed server a job is carried out by: the contract's web, mail
    // or database server by the job's type; std::nullopt without such a job.
    static std::optional<uint64_t> serverOf(DB::Connection& conn, uint64_t jobId);
    // The local user the daemon reads and writes a job's object as, for a
    // backup and its restores alike: the web space's own user, the mail
    // user, or root (empty) for a database, whose dump lies in a directory
    // of the daemon's own.
    static std::string storageUserOf(types type, const Account& account);
    // Asks for a temporary database login to be dropped again (topic 8);
    // BJ_OPTIONS of the job is cleared when the answer comes (topic 9).
    static void releaseDbUser(uint64_t jobId, nlohmann::json login, bool canceled = false);

    // ---- the backup daemon's answers (BackupStatus.cpp), job queue
    static void handleBackupStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleBackupStatus_int(DB::Connection& conn, Server& server, uint64_t jobId,
                                       const nlohmann::json& report, bool live);
    static void handleDeleteStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleInitialStatus(QvcpRequest& request, nlohmann::json& data);

private:
    void offerDue(DB::Transaction& tx, DB::Connection& conn) const;
    uint64_t _id = 0;
    types _type = TYPE_WEB;
    uint64_t _objectId = 0;
    std::string _objectName;
    std::optional<uint64_t> _planId;
    uint64_t _storageId = 0;
    states _status = STATE_NONE;
    Date _started{static_cast<time_t*>(nullptr)};
    Date _finished{static_cast<time_t*>(nullptr)};
    uint64_t _dataSize = 0;
    uint64_t _archiveSize = 0;
    std::string _message;
    bool _deleting = false;
    nlohmann::json _options;
    uint64_t _serverId = 0;
    std::string _archiveName;
    std::vector<FormRules> _rules;
};

} // namespace Objects
