#pragma once
// A backup storage (BACKUPSTORAGE): where the backup service of a managed
// server keeps its archives, a directory on the server ("local") or on a
// remote host over SSH/SFTP ("ssh/sftp") or FTPS ("ftps"), written by tar,
// borg or restic. A storage belongs to one server or is global.
//
// Secrets: the login password or key is kept encrypted in BST_AUTH_DATA, the
// repository password encrypted in BACKUPSTORAGEKEYS (rows stored before
// that hold it plain in BST_PASSWORD and are encrypted at their next save).
// Secrets leave the object only inside the commands for the backup service,
// never in its JSON view or a log line.
//
// The SSH host key of a remote host ("type base64", the member "hostkey" of
// the "backup.init.status" answer) is learned from the initialisation answer
// (unconfirmed) or given by the administrator ("hostKey", confirmed). Only a
// confirmed key travels with the commands ("storage"/"hostkey" of
// "backup.init" and of every job); an answer that reports another key than
// the stored one fails the initialisation, and an SSH storage is ok only
// with a confirmed key.
//
// An object lives for one request or job on one worker; its rules point into
// the object itself, so it is neither copied nor moved.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;

namespace Objects {

class Server;

class BackupStorage : public DbObject<BackupStorage> {
public:
    // Only the field rules, for the API document.
    explicit BackupStorage(DescribeRules);
    enum Status : uint32_t { STATUS_INIT = 0, STATUS_ERROR = 1, STATUS_OK = 2 };
    enum Auth : int32_t { AUTH_NONE = 0, AUTH_PASSWORD = 1, AUTH_KEY = 2 };

    // A new storage from input; InputException with the field errors.
    BackupStorage(const nlohmann::json& input, const std::string& language);
    // The storage as the caller may see it: global, or on a server the
    // caller holds permission 3 of module 3 on. NotFoundException otherwise.
    BackupStorage(DB::Connection& conn, const UserInfo& user, unsigned long id);
    // By id alone (backup jobs). NotFoundException when there is none.
    BackupStorage(DB::Connection& conn, unsigned long id, const std::string& language);
    // From a row of the loading query.
    BackupStorage(DB::Row* row, const std::string& language);
    BackupStorage(const BackupStorage&) = delete;
    BackupStorage& operator=(const BackupStorage&) = delete;
    ~BackupStorage() override;

    void load(DB::Row* row);
    // A partial change; "type" may not be changed.
    void edit(const nlohmann::json& input);
    // Inside the caller's transaction; then initialises a storage that is
    // not ok yet on its server (a global one on serverId, the server of
    // the call).
    void save(DB::Connection& conn, UserInfo& user, unsigned long serverId);
    // Marks the storage's backups for deletion, then deletes the row.
    void remove(DB::Connection& conn, UserInfo& user);
    // What removing the storage takes along: the objects of its backups not
    // yet being removed ("backups") and the servers whose default storage
    // it is ("servers"), each key only when it names something.
    nlohmann::json namedBy(DB::Connection& conn) const;

    operator nlohmann::json() const override;
    // The storage under "storage" in the job commands for the backup
    // service: secrets in the clear, the confirmed host key as "hostkey".
    nlohmann::json getQvcpJson(const std::string& name, const std::string& user, int nice, int ionice) const;

    // The storages of the server and the global ones, with usage figures.
    static std::list<BackupStorage> getList(DB::Connection& conn, const Server& server, const std::string& language);

    // Sends "backup.init" for this storage to that server's agent.
    void init(DB::Connection& conn, unsigned long serverId);
    // The body of "backup.init".
    nlohmann::json initBody() const;
    // "backup.init.status": acts only on a storage of the answering server
    // (a global one only when the command went to that server).
    static void handleInitStatus(QvcpRequest& request, nlohmann::json& answer);
    // Backup jobs submitted or running on the storage plus restores
    // submitted, started or running from its backups.
    static int32_t currentRunningJobsById(DB::Connection& conn, unsigned long storageId);
    // Whether the storage of a job row (its BST_ columns) has a connection
    // left for one more job; an FTP tar storage takes two per job.
    static bool hasRoom(DB::Connection& conn, DB::Row* row);

    bool description(const std::string& value);
    bool global(bool value);
    bool host(const std::string& value);
    bool insecure(bool value);
    bool port(uint64_t value);
    bool path(const std::string& value);
    bool password(const std::string& value);
    bool type(const std::string& value);
    bool connections(uint64_t value);
    bool auth_user(const std::string& value);
    bool auth_password(const std::string& value);
    bool auth_key(const std::string& value);
    bool hostKey(const std::string& value);

    uint64_t getId() const { return _id; }
    uint64_t getServerId() const { return _serverId; }
    bool isGlobal() const { return _global; }
    uint32_t getStatus() const { return static_cast<uint32_t>(_status); }
    const std::string& getType() const { return _type; }
    const std::string& getProtocol() const { return _protocol; }
    uint64_t getConnections() const { return _connections; }
    const std::string& getHostKey() const { return _hostKey; }
    bool isHostKeyConfirmed() const { return _hostKeyConfirmed; }

private:
    void declare();
    void loadKeys(DB::Connection& conn);
    void saveKeys(DB::Connection& conn);
    // Whether another storage writes into the directory this one names.
    bool usesPathOfAnother(DB::Connection& conn) const;

    uint64_t _id = 0;
    std::string _description;
    bool _global = false;
    std::string _host;
    bool _insecure = false;
    std::string _message;
    uint64_t _port = 0;
    std::string _path;
    std::string _password;
    std::string _protocol;
    uint64_t _serverId = 0;
    uint64_t _status = STATUS_INIT;
    uint64_t _connections = 1;
    std::string _type;
    std::string _authUser;
    int32_t _authMethod = AUTH_NONE;
    std::string _authPassword;
    std::string _authKey;
    Date _authModified{static_cast<time_t*>(nullptr)};
    uint64_t _backupCount = 0;
    uint64_t _dataSize = 0;
    uint64_t _accountCount = 0;
    Date _latestBackup{static_cast<time_t*>(nullptr)};

    std::string _hostKey;
    bool _hostKeyConfirmed = false;
    // The repository password is still plain in BST_PASSWORD.
    bool _plainPassword = false;

    std::vector<FormRules> _rules;
};

} // namespace Objects
