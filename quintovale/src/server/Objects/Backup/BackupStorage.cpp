#include "server/Objects/Backup/BackupStorage.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

std::string storageText(DB::Row* row, const char* column)
{
    return row->isNull(column) ? std::string() : std::string(row->string(column));
}

} // namespace

BackupStorage::BackupStorage(DB::Row* row, const std::string&)
{
    load(row);
}

BackupStorage::BackupStorage(DB::Connection& conn, unsigned long id, const std::string& language)
{
    std::unique_ptr<DB::Statement> s(conn.prepare("SELECT * FROM BACKUPSTORAGE WHERE BST_ID=:1"));
    uint64_t key = id;
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "BackupStorage", key);
    load(row);
}

void BackupStorage::load(DB::Row* row)
{
    _id = row->uint64("BST_ID");
    _serverId = row->isNull("BST_SERVERID") ? 0 : row->uint64("BST_SERVERID");
    _type = row->uint32("BST_TYPE");
    _protocol = row->uint32("BST_PROTOCOL");
    _host = storageText(row, "BST_HOST");
    _port = row->isNull("BST_PORT") ? 0 : row->uint64("BST_PORT");
    _path = storageText(row, "BST_PATH");
    _password = storageText(row, "BST_PASSWORD");
    _auth = row->isNull("BST_AUTH") ? 0 : row->uint32("BST_AUTH");
    _authUser = storageText(row, "BST_AUTH_USER");
    if (!row->isNull("BST_AUTH_DATA"))
        _authData = Crypt::decrypt(row->string("BST_AUTH_DATA"));
    _insecure = !row->isNull("BST_INSECURE") && row->uint32("BST_INSECURE") != 0;
}

nlohmann::json BackupStorage::getQvcpJson(const std::string& name, const std::string& user, int nice, int ionice) const
{
    static const char* const types[] = {"tar", "borg", "restic"};
    static const char* const protocols[] = {"local", "ssh/sftp", "ftps"};
    if (_type > 2 || _protocol > 2)
        throw std::out_of_range("backup storage " + std::to_string(_id) + ": unknown type or protocol");
    nlohmann::json j{{"type", types[_type]}, {"protocol", protocols[_protocol]}, {"name", name}};
    if (!_host.empty()) {
        j["host"] = _host;
        if (_port != 0)
            j["port"] = _port;
    }
    if (!user.empty())
        j["user"] = user;
    nlohmann::json auth = nlohmann::json::object();
    if (!_authUser.empty())
        auth["user"] = _authUser;
    if (!_authData.empty())
        auth[_auth == 2 ? "key" : "password"] = _authData;
    if (!auth.empty())
        j["auth"] = auth;
    j["insecure"] = _insecure;
    if (!_path.empty())
        j["path"] = _path;
    if (!_password.empty())
        j["password"] = _password;
    j["compress"] = true;
    j["nice"] = nice;
    j["ionice"] = ionice;
    return j;
}

uint64_t BackupStorage::currentRunningJobsById(DB::Connection& conn, unsigned long storageId)
{
    uint64_t id = storageId, running = 0;
    for (const char* sql :
         {"SELECT COUNT(*) AS RUNNING FROM BACKUPJOBS WHERE BJ_STORAGEID=:1 AND BJ_STATUS NOT IN (0, 2, 3, 6, 8, 10)",
          "SELECT COUNT(*) AS RUNNING FROM RESTOREJOBS, BACKUPJOBS WHERE RJ_BACKUPJOBID=BJ_ID AND BJ_STORAGEID=:1 "
          "AND RJ_STATUS IN (3, 4, 5)"}) {
        std::unique_ptr<DB::Statement> s(conn.prepare(sql));
        s->bindUInt64(&id);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("RUNNING"))
            throw std::runtime_error("No storage run count result -> trying again next time");
        running += row->uint64("RUNNING");
    }
    return running;
}

} // namespace Objects
