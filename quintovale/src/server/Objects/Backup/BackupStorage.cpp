/*
 * Manages the places backups are written to, from form input or a database row to the JSON the
 * backup service receives. Constructors fill the rule table with declare before they read
 * anything. Saving derives the columns the form does not give, collects errors, writes the storage
 * row, then its key row, and sends "backup.init". The answer reaches handleInitStatus, which finds
 * the storage by task id and settles its status in a transaction. Open initialisations of global
 * storages are kept in a map shared between requests under a mutex. Running backups and restores
 * are weighed against the connection limit in hasRoom.
 */
#include "server/Objects/Backup/BackupStorage.h"

#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/ServiceRoles.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/SshPubKey.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Log.h"

#include <cctype>
#include <map>
#include <mutex>

namespace Objects {

namespace {

// One to 255 characters: letters, digits, punctuation and symbols, each with combining marks after
// it, and plain spaces. Control characters such as tabs fall outside these classes.
const char* const kStorageText255 = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
// Passwords may hold tabs and line breaks as well: they travel as JSON
// values to the backup service, never through a shell or a file of lines.
const char* const kStorageSecret200 =
    "(*UTF8)(?s)^(?=.{1,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|[\\t\\n\\r])*$";
// Dot-separated labels of 1 to 63 characters that begin and end with a letter or digit, 255 in
// all. A single label is enough, so "backup1" passes as well as "backup1.example.com", while
// "-a.com" does not.
const char* const kStorageHostPattern =
    "^(?=.{1,255}$)[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z]"
    "(?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*$";
// An OpenSSH public key line ("type base64", a comment allowed and dropped);
// SshPubKey checks the key itself.
const char* const kStorageHostKeyPattern = "^(?=.{1,8192}$)[a-z0-9@.-]+ [A-Za-z0-9+/]+={0,2}( [[:print:]]*)?$";

// The index is the number in BST_TYPE. Save writes the same 0, 1 and 2 as literals and hasRoom
// tests for 0, so the order must not change.
const char* const kStorageTypes[] = {"tar", "borg", "restic"};
// The index is the number in BST_PROTOCOL, which save writes and which handleInitStatus (1) and
// hasRoom (2) test directly.
const char* const kStorageProtocols[] = {"local", "ssh/sftp", "ftps"};

// The storage row with what BACKUPSTORAGEKEYS keeps for it and the usage
// figures of its backup jobs.
const char* const kStorageSelect =
    "SELECT BACKUPSTORAGE.*, BSK_PASSWORD, BSK_HOSTKEY, BSK_HOSTKEY_CONFIRMED, (SELECT COUNT(*) FROM BACKUPJOBS "
    "WHERE BJ_STORAGEID=BST_ID) AS BACKUPCOUNT, (SELECT SUM(BJ_DATASIZE) FROM BACKUPJOBS WHERE BJ_STORAGEID=BST_ID) "
    "AS BACKUPDATASIZE, (SELECT COUNT(DISTINCT BJ_CONTRACTID) FROM BACKUPJOBS WHERE BJ_STORAGEID=BST_ID) AS "
    "ACCOUNTCOUNT, (SELECT MAX(BJ_FINISHED) FROM BACKUPJOBS WHERE BJ_STORAGEID=BST_ID) AS LATESTBACKUP FROM ";

// Makes an absent column, NULL and an empty text all read as empty, so a query that does not
// select a column can still feed load.
std::string storageText(DB::Row* row, const char* column)
{
    if (!row->hasColumn(column) || row->isNull(column))
        return std::string();
    const char* v = row->string(column);
    return v ? v : "";
}

// The key line as stored and compared: type and key, without the comment.
// Empty for anything that is no public key.
std::string storageCanonicalHostKey(const std::string& line)
{
    try {
        const SshPubKey key(line);
        const std::string full = key;
        const size_t blank = full.find(' ');
        // The second blank ends the key: "ssh-ed25519 AAAA admin" becomes "ssh-ed25519 AAAA". If
        // there were no blank at all, npos + 1 wraps to 0, the second search finds nothing either,
        // and the full text is returned.
        const size_t end = full.find(' ', blank + 1);
        return end == std::string::npos ? full : full.substr(0, end);
    } catch (const std::exception&) {
        return std::string();
    }
}

// A path as the backup service resolves it: repeated slashes, "." and a
// trailing slash name the same directory.
std::string storageSamePath(const std::string& path)
{
    // Splits at the slashes and joins the parts that count: "/a//b/./" gives the parts "", "a",
    // "", "b" and ".", and becomes "/a/b". A relative path stays relative, since the first slash
    // is added only if the input began with one.
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        const std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!out.empty() || path[0] == '/')
                out += '/';
            out += part;
        }
        i = j + 1;
    }
    // "/" and "//" have no parts that count and would come out empty; they are the root directory,
    // which must not compare equal to an empty path.
    return out.empty() && !path.empty() && path[0] == '/' ? "/" : out;
}

// For comparing host names, whose case carries no meaning. The cast to unsigned char is needed
// because tolower is undefined for negative values, which a char above 127 can have.
std::string storageLower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives an empty text for a line that is no key instead of throwing, so the JSON output and the
// status messages can use it directly.
std::string storageFingerprint(const std::string& line)
{
    try {
        return "SHA256:" + SshPubKey(line).fingerprint();
    } catch (const std::exception&) {
        return std::string();
    }
}

// The servers "backup.init" went to for global storages, which belong to
// no server: only the answer of that server may settle them. Kept in
// memory; after a restart of the panel an open initialisation of a global
// storage is saved again.
std::mutex storagePendingMutex;
// From storage id to the id of the server asked last. Read and written only with the mutex held.
std::map<uint64_t, uint64_t> storagePendingGlobalInits;

} // namespace

// Binds each input name to its column, member, setter and check. Rules with nullptr for the column
// are not stored through the table: save puts those values into its extra columns or into
// BACKUPSTORAGEKEYS. The entries hold addresses of this object's own members, so a table belongs
// to exactly one object.
void BackupStorage::declare()
{
    const auto none = FormCheck::none();
    const char* const invalid = "Invalid input";
    _rules = {
        {"description", TYPE_STRING, "BST_DESCRIPTION", 0, invalid, &_description, &BackupStorage::description,
         FormCheck::regex(kStorageText255), {}},
        {"global", TYPE_BOOL, nullptr, 0, invalid, &_global, &BackupStorage::global, none, {}},
        {"host", TYPE_STRING, "BST_HOST", 0, invalid, &_host, &BackupStorage::host,
         FormCheck::regex(kStorageHostPattern), {}},
        {"insecure", TYPE_BOOL, "BST_INSECURE", 0, invalid, &_insecure, &BackupStorage::insecure, none, {}},
        {"port", TYPE_UINT, "BST_PORT", 0, invalid, &_port, &BackupStorage::port, FormCheck::urange(1, 65535), {}},
        {"path", TYPE_STRING, "BST_PATH", FLAG_REQUIRED, invalid, &_path, &BackupStorage::path,
         FormCheck::regex(kStorageText255), {}},
        // Stored encrypted by save, not from its column.
        {"password", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_password, &BackupStorage::password,
         FormCheck::regex(kStorageSecret200), {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, invalid, &_type, &BackupStorage::type,
         FormCheck::regex("^(tar|borg|restic)$"), {}},
        {"connections", TYPE_UINT, nullptr, FLAG_NULLABLE, invalid, &_connections, &BackupStorage::connections,
         FormCheck::urange(1, 100), {}},
        {"auth", TYPE_GROUP, nullptr, 0, invalid, nullptr, FormSetter(), none,
         {
             {"user", TYPE_STRING, "BST_AUTH_USER", 0, invalid, &_authUser, &BackupStorage::auth_user,
              FormCheck::regex("(?s)^(?=.{1,64}$)[[:print:]]*$"), {}},
             {"password", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_authPassword, &BackupStorage::auth_password,
              FormCheck::regex(kStorageSecret200), {}},
             {"key", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_authKey, &BackupStorage::auth_key,
              FormCheck::regex("(?s)^(?=.{1,4096}$)[[:print:]\\s]*$"), {}},
         }},
        // Given by the administrator: the SSH host key of the remote host,
        // confirmed by being given.
        {"hostKey", TYPE_STRING, nullptr, FLAG_HIDDEN, invalid, &_hostKey, &BackupStorage::hostKey,
         FormCheck::regex(kStorageHostKeyPattern), {}},
    };
}

// Builds a new storage from input. The id stays 0 until save has inserted the row, which is how
// save tells new from existing.
BackupStorage::BackupStorage(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(input, 0);
}

// Loads a storage on behalf of a user. A storage that does not exist and one on a server the user
// may not use end in the same NotFoundException, so the answer does not tell them apart.
BackupStorage::BackupStorage(DB::Connection& conn, const UserInfo& user, unsigned long id)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    // A global storage is joined with every permitted server: it is found
    // when there is at least one.
    const uint32_t customer = user.getCustomerId(), module = Rights::SERVER_USE.module(),
                   objectType = Permissions::OBJ_SERVER, permission = Rights::SERVER_USE.permission(),
                   userId = user.getUserId();
    const uint64_t storageId = id;
    auto st =
        conn.prepare((std::string(kStorageSelect) + SqlParts::contractPermissionSet()
                      + ", BACKUPSTORAGE LEFT JOIN BACKUPSTORAGEKEYS ON (BSK_STORAGEID=BST_ID) WHERE BST_ID=:6 AND "
                        "(BST_SERVERID=PERM.CP_OBJECTID OR BST_SERVERID IS NULL)")
                         .c_str());
    // The first five values belong to the permission subquery that contractPermissionSet puts into
    // the text; they must be bound in this order before the storage id, which is :6.
    st->bindUInt32(&customer);
    st->bindUInt32(&module);
    st->bindUInt32(&objectType);
    st->bindUInt32(&permission);
    st->bindUInt32(&userId);
    st->bindUInt64(&storageId);
    st->execute();
    // A global storage comes back once for each permitted server. The rows carry the same storage,
    // so the first is enough.
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "BackupStorage", storageId);
    load(row);
}

// Loads by id alone, with no look at permissions: the caller must have settled that the storage
// may be used.
BackupStorage::BackupStorage(DB::Connection& conn, unsigned long id, const std::string& language)
    : DbObject(_rules, language)
{
    declare();
    const uint64_t storageId = id;
    auto st = conn.prepare((std::string(kStorageSelect)
                            + "BACKUPSTORAGE LEFT JOIN BACKUPSTORAGEKEYS ON (BSK_STORAGEID=BST_ID) WHERE BST_ID=:1")
                               .c_str());
    st->bindUInt64(&storageId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "BackupStorage", storageId);
    load(row);
}

BackupStorage::BackupStorage(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

BackupStorage::~BackupStorage() = default;

// Fills the object from a storage row. The BST_ columns read directly must be in the query, while
// the key columns and usage figures are checked with hasColumn first and otherwise keep their
// defaults.
void BackupStorage::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("BST_ID");
    _message = storageText(row, "BST_MESSAGE");
    // NULL in the column means global. In memory that is server id 0, which save and
    // usesPathOfAnother rely on as well.
    _serverId = row->isNull("BST_SERVERID") ? 0 : row->uint64("BST_SERVERID");
    _global = _serverId == 0;
    _status = row->uint32("BST_STATUS");
    const uint32_t type = row->uint32("BST_TYPE"), protocol = row->uint32("BST_PROTOCOL");
    // A number outside the tables gives an empty name instead of reading past the end of the
    // array.
    _type = type < 3 ? kStorageTypes[type] : "";
    _protocol = protocol < 3 ? kStorageProtocols[protocol] : "";

    // The repository password: encrypted beside the row, or (a row stored
    // before that) plain in BST_PASSWORD, encrypted at the next save.
    const std::string encrypted = storageText(row, "BSK_PASSWORD");
    const std::string plain = storageText(row, "BST_PASSWORD");
    // The encrypted password has precedence. The flag set for a plain one makes the next save
    // write the key row and clear BST_PASSWORD even when no field was changed.
    if (!encrypted.empty())
        _password = Crypt::decrypt(encrypted);
    else if (!plain.empty()) {
        _password = plain;
        _plainPassword = true;
    }
    _hostKey = storageText(row, "BSK_HOSTKEY");
    _hostKeyConfirmed = !_hostKey.empty() && row->hasColumn("BSK_HOSTKEY_CONFIRMED") &&
                        row->uint32("BSK_HOSTKEY_CONFIRMED") != 0;

    // BST_AUTH_DATA is one column for both kinds of secret, so the method decides which member
    // gets it; with any other method both stay empty.
    _authMethod = row->int32("BST_AUTH");
    if (_authMethod == AUTH_PASSWORD)
        _authPassword = Crypt::decrypt(storageText(row, "BST_AUTH_DATA"));
    else if (_authMethod == AUTH_KEY)
        _authKey = Crypt::decrypt(storageText(row, "BST_AUTH_DATA"));

    if (!row->isNull("BST_AUTH_LASTMOD"))
        _authModified = Date(row->datetime("BST_AUTH_LASTMOD"));
    if (row->hasColumn("BACKUPCOUNT") && !row->isNull("BACKUPCOUNT"))
        _backupCount = row->uint64("BACKUPCOUNT");
    if (row->hasColumn("BACKUPDATASIZE") && !row->isNull("BACKUPDATASIZE"))
        _dataSize = row->uint64("BACKUPDATASIZE");
    if (row->hasColumn("ACCOUNTCOUNT") && !row->isNull("ACCOUNTCOUNT"))
        _accountCount = row->uint64("ACCOUNTCOUNT");
    if (row->hasColumn("LATESTBACKUP") && !row->isNull("LATESTBACKUP"))
        _latestBackup = Date(storageText(row, "LATESTBACKUP"), Date::SQL);
    // A NULL limit leaves the member at its default. The JSON output shows a limit only if it is
    // not 0, and hasRoom reads the NULL from its row as "no limit".
    if (!row->isNull("BST_CONNECTIONS"))
        _connections = row->uint64("BST_CONNECTIONS");
}

// Partial input: fields that are not given keep what load put there, and save later asks
// isModified which ones were changed.
void BackupStorage::edit(const nlohmann::json& input)
{
    fromJson(input, JSON_PARTIAL | JSON_UPDATE);
}

bool BackupStorage::description(const std::string& v) { return set("description", {}, _description, v); }
bool BackupStorage::global(bool v) { return set("global", {}, _global, v); }
bool BackupStorage::host(const std::string& v) { return set("host", {}, _host, v); }
bool BackupStorage::insecure(bool v) { return set("insecure", {}, _insecure, v); }
bool BackupStorage::port(uint64_t v) { return set("port", {}, _port, v); }
bool BackupStorage::path(const std::string& v) { return set("path", {}, _path, v); }
bool BackupStorage::password(const std::string& v) { return set("password", {}, _password, v); }
bool BackupStorage::type(const std::string& v) { return set("type", {}, _type, v); }
bool BackupStorage::connections(uint64_t v) { return set("connections", {}, _connections, v); }
bool BackupStorage::auth_user(const std::string& v) { return set("auth_user", {"auth", "user"}, _authUser, v); }
bool BackupStorage::auth_password(const std::string& v)
{
    return set("auth_password", {"auth", "password"}, _authPassword, v);
}
bool BackupStorage::auth_key(const std::string& v) { return set("auth_key", {"auth", "key"}, _authKey, v); }

// Accepts a key the administrator gives and marks it as confirmed. The rule's pattern checks only
// the shape of the line, so the key itself is parsed here and reduced to type and base64, the form
// that handleInitStatus compares with.
bool BackupStorage::hostKey(const std::string& v)
{
    // Kept because set has already overwritten the member by the time the key turns out not to
    // parse.
    std::string previous = _hostKey;
    if (!set("hostKey", {}, _hostKey, v))
        return false;
    const std::string canonical = storageCanonicalHostKey(v);
    if (canonical.empty()) {
        _hostKey = previous;
        setError("hostKey", std::vector<const char*>{}, tr("Invalid input"));
        return false;
    }
    _hostKey = canonical;
    _hostKeyConfirmed = true;
    // Giving exactly the key that was learned earlier changes only the confirmation. The mark
    // makes save write the key row in that case too.
    setModified("hostKey");
    return true;
}

// Gathers the derived columns in extra and reports errors with setError, so that all of them come
// back together; throwOnError stands before the first write. Members have already changed when it
// throws, so the object then no longer shows the stored state.
void BackupStorage::save(DB::Connection& conn, UserInfo&, unsigned long serverId)
{
    ExtraValues extra;
    // Remembered now, because addRecord gives the object its id and the test would be false
    // afterwards.
    const bool isNew = _id == 0;

    // 1. The server.
    if (isNew || isModified("global")) {
        // Must come before the path check, which compares _serverId with the servers of the other
        // storages.
        if (_global) {
            _serverId = 0;
            extra["BST_SERVERID"] = static_cast<const char*>(nullptr);
        } else {
            _serverId = serverId;
            extra["BST_SERVERID"] = static_cast<unsigned long>(serverId);
        }
    }
    // 2, 3. Login data; the password wins over a key given with it.
    if (isModified("auth_password")) {
        // Method and secret are written as a pair, since load uses the method to decide what the
        // secret is. The other secret is cleared in memory so that later JSON does not carry both.
        _authMethod = AUTH_PASSWORD;
        extra["BST_AUTH"] = static_cast<int>(AUTH_PASSWORD);
        extra["BST_AUTH_DATA"] = Crypt::encrypt(_authPassword);
        _authKey.clear();
    } else if (isModified("auth_key")) {
        _authMethod = AUTH_KEY;
        extra["BST_AUTH"] = static_cast<int>(AUTH_KEY);
        extra["BST_AUTH_DATA"] = Crypt::encrypt(_authKey);
        _authPassword.clear();
    }
    // The date also moves when only the user name changes, as that is login data too.
    if (isModified("auth_user") || isModified("auth_password") || isModified("auth_key")) {
        _authModified = Date();
        extra["BST_AUTH_LASTMOD"] = _authModified;
    }
    // 4. The protocol follows from host and type; a local storage keeps no
    // login secret.
    if (!_host.empty()) {
        // With a host, tar goes over ftps (2) and borg or restic over ssh/sftp (1): type "restic"
        // and a host give "ssh/sftp" and 1. Without a host the protocol is local (0), which is
        // refused for a repository below.
        _protocol = _type == "tar" ? "ftps" : "ssh/sftp";
        extra["BST_PROTOCOL"] = _type == "tar" ? 2 : 1;
    } else {
        _protocol = "local";
        extra["BST_PROTOCOL"] = 0;
        _authMethod = AUTH_NONE;
        extra["BST_AUTH"] = 0;
        extra["BST_AUTH_DATA"] = static_cast<const char*>(nullptr);
    }
    // 5. The type.
    const bool repository = _type == "borg" || _type == "restic";
    // Only restic is refused without a password here; a borg storage may be saved with none. The
    // error is collected and takes effect at throwOnError.
    if (_type == "borg")
        extra["BST_TYPE"] = 1;
    else if (_type == "restic") {
        extra["BST_TYPE"] = 2;
        if (_password.empty())
            setError("password", std::vector<const char*>{}, tr("Missing input"));
    } else
        extra["BST_TYPE"] = 0;
    // 6. The connection limit.
    if (isModified("type") || isModified("connections")) {
        // A repository gets a limit of 1 whatever was entered, so only one job at a time uses it.
        // A local storage gets NULL, which hasRoom takes as unlimited; the entered number counts
        // for ftps alone.
        if (repository)
            extra["BST_CONNECTIONS"] = 1;
        else if (_protocol == "ftps")
            extra["BST_CONNECTIONS"] = static_cast<unsigned long>(_connections);
        else if (_protocol == "local")
            extra["BST_CONNECTIONS"] = static_cast<const char*>(nullptr);
        else
            extra["BST_CONNECTIONS"] = 1;
    }
    // 7.
    if (repository && _protocol == "local")
        setError("type", std::vector<const char*>{}, tr("selected backup type can't be used for local backups"));
    // Two storages in one place would write each other's archives and
    // delete each other's backups: a directory of the same disk (the same
    // server, or a global storage that every server writes to), or the same
    // directory of one remote host.
    if (!_path.empty() && usesPathOfAnother(conn))
        setError("path", std::vector<const char*>{}, tr("Path already used by another backup storage"));
    // 8.
    throwOnError();

    // Another host or port is another host key: the old one is forgotten
    // unless the change gives the new one.
    if (!isNew && (isModified("host") || isModified("port")) && !isModified("hostKey")) {
        // A key belongs to one remote host, so keeping it would make the next initialisation
        // compare the new host with the old host's key. This stands after throwOnError, so a
        // refused change does not lose the key.
        _hostKey.clear();
        _hostKeyConfirmed = false;
    }
    // A new storage always passes here, as does one whose password was still plain. BST_PASSWORD
    // is then set to NULL in the row, since saveKeys writes the password encrypted to its own
    // table.
    const bool keysChanged = isNew || _plainPassword || isModified("password") || isModified("hostKey") ||
                             isModified("host") || isModified("port");
    if (keysChanged)
        extra["BST_PASSWORD"] = static_cast<const char*>(nullptr);

    // 9, 10.
    if (isNew) {
        _id = addRecord(conn, "BACKUPSTORAGE", extra, true, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Created backup storage " + std::to_string(_id));
    } else {
        updateRecord(conn, "BACKUPSTORAGE", "BST_ID", _id, extra, false);
        Log::log(Log::INFO, 0, nullptr, 0, "Updated backup storage " + std::to_string(_id));
    }
    // Has to follow addRecord, because the key row refers to the storage by its id.
    if (keysChanged) {
        saveKeys(conn);
        _plainPassword = false;
    }

    // 11. A storage of a server is initialised on its own server.
    if (_status == STATUS_INIT || _status == STATUS_ERROR)
        init(conn, _global ? serverId : _serverId);
}

// Reads all other storages and compares in code, because the stored paths and hosts are not
// normalised. A new storage has id 0 and so excludes no row. The local path "/backup/" on server 3
// clashes with "/backup" on server 3 or on a global storage, but not with the one on server 4.
bool BackupStorage::usesPathOfAnother(DB::Connection& conn) const
{
    auto st = conn.prepare("SELECT BST_ID, BST_SERVERID, BST_HOST, BST_PORT, BST_PATH FROM BACKUPSTORAGE "
                           "WHERE BST_ID<>:1");
    const uint64_t id = _id;
    st->bindUInt64(&id);
    st->execute();
    const std::string path = storageSamePath(_path);
    const std::string host = storageLower(_host);
    while (DB::Row* row = st->fetchRow()) {
        if (storageSamePath(storageText(row, "BST_PATH")) != path || storageLower(storageText(row, "BST_HOST")) != host)
            continue;
        // On a remote host the server that writes to it makes no difference, only host, port and
        // path do. A missing port is compared as 0.
        if (!host.empty()) {
            const uint64_t port = row->isNull("BST_PORT") ? 0 : row->uint64("BST_PORT");
            if (port == _port)
                return true;
            continue;
        }
        const uint64_t server = row->isNull("BST_SERVERID") ? 0 : row->uint64("BST_SERVERID");
        // Both hosts are empty at this point, so these are local directories. If either side is
        // global, it also exists on the other's server and the two would meet there.
        if (server == 0 || _serverId == 0 || server == _serverId)
            return true;
    }
    return false;
}

// Replaces the whole key row from the members, so both the password and the host key must have
// been loaded even if only one has changed; one left empty would be lost. With neither set no row
// is kept.
void BackupStorage::saveKeys(DB::Connection& conn)
{
    {
        auto del = conn.prepare("DELETE FROM BACKUPSTORAGEKEYS WHERE BSK_STORAGEID=:1");
        del->bindUInt64(&_id);
        del->execute();
    }
    if (_password.empty() && _hostKey.empty())
        return;
    const std::string encrypted = _password.empty() ? std::string() : Crypt::encrypt(_password);
    const uint32_t confirmed = _hostKeyConfirmed ? 1 : 0;
    auto ins = conn.prepare("INSERT INTO BACKUPSTORAGEKEYS (BSK_STORAGEID, BSK_PASSWORD, BSK_HOSTKEY, "
                            "BSK_HOSTKEY_CONFIRMED) VALUES (:1, :2, :3, :4)");
    ins->bindUInt64(&_id);
    // Empty values are stored as NULL and not as empty text, because learning a host key in
    // handleInitStatus looks for BSK_HOSTKEY IS NULL.
    ins->bindString(encrypted.empty() ? nullptr : encrypted.c_str());
    ins->bindString(_hostKey.empty() ? nullptr : _hostKey.c_str());
    ins->bindUInt32(&confirmed);
    ins->execute();
}

// The backups are dealt with first, as they are found by the storage id and refer to the row
// deleted after them.
void BackupStorage::remove(DB::Connection& conn, UserInfo&)
{
    Backup::deleteByStorageId(conn, _id, false);
    auto st = conn.prepare("DELETE FROM BACKUPSTORAGE WHERE BST_ID=:1");
    st->bindUInt64(&_id);
    st->execute();
    DB::logfCommitted(conn, Log::INFO, "Backup storage '%lu' successfully removed.", static_cast<unsigned long>(_id));
}

// Lists what still refers to the storage: the object names of its backups that are not marked for
// deletion, and the servers whose backup service uses it. A key appears only if its list has
// entries, so an empty object means that nothing names the storage.
nlohmann::json BackupStorage::namedBy(DB::Connection& conn) const
{
    nlohmann::json out = nlohmann::json::object();
    const auto names = [&](const char* key, const char* sql, const char* column) {
        nlohmann::json list = nlohmann::json::array();
        auto st = conn.prepare(sql);
        uint64_t id = _id;
        st->bindUInt64(&id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            list.push_back(row->string(column) ? row->string(column) : "");
        if (!list.empty())
            out[key] = std::move(list);
    };
    names("backups",
          "SELECT DISTINCT BJ_OBJECTNAME FROM BACKUPJOBS WHERE BJ_STORAGEID=:1 AND BJ_DELETE=0 ORDER BY BJ_OBJECTNAME",
          "BJ_OBJECTNAME");
    names("servers",
          "SELECT SRV_HOSTID FROM BACKUPSVC, SERVERS WHERE BS_STORAGEID=:1 AND BS_SERVERID=SRV_ID ORDER BY SRV_HOSTID",
          "SRV_HOSTID");
    return out;
}

// The form shown to users. Passwords and the login key are never added; the host key, hidden by
// its rule as well, is put in by hand because it is public.
BackupStorage::operator nlohmann::json() const
{
    // The rules that carry secrets are hidden from toJson.
    nlohmann::json out = toJson(_rules, {});
    out["id"] = _id;
    out["protocol"] = _protocol;
    if (_connections != 0)
        out["connections"] = _connections;
    // A port says nothing without a host, and 0 stands for "none given".
    if (_port == 0 || _host.empty())
        out.erase("port");
    // The [] access creates a null member if toJson gave no "auth"; it becomes an object so that
    // the fields below can be added, and is taken out again if it stays empty.
    nlohmann::json& auth = out["auth"];
    if (!auth.is_object())
        auth = nlohmann::json::object();
    if (!_authModified.empty())
        auth["modified"] = _authModified.format(Date::FMT_RFC3339);
    if (_authMethod == AUTH_PASSWORD)
        auth["method"] = "password";
    else if (_authMethod == AUTH_KEY)
        auth["method"] = "key";
    if (auth.empty())
        out.erase("auth");
    if (_host.empty())
        out.erase("insecure");
    // Indexed by the status number. The test keeps an unknown number from reading past the array
    // and leaves "status" out.
    static const char* const statusTexts[] = {"init", "error", "ok"};
    if (_status < 3)
        out["status"] = statusTexts[_status];
    if (!_message.empty())
        out["statusMsg"] = _message;
    // An unconfirmed key is shown too, with its fingerprint and flag, so that the administrator
    // can compare it with the host and confirm it by giving it.
    if (!_hostKey.empty()) {
        out["hostKey"] = _hostKey;
        out["hostKeyFingerprint"] = storageFingerprint(_hostKey);
        out["hostKeyConfirmed"] = _hostKeyConfirmed;
    }
    // Figures of 0 are left out, and "usage" as a whole if nothing is left: a storage without
    // backups has no such member.
    nlohmann::json usage = nlohmann::json::object();
    if (_backupCount != 0)
        usage["backups"] = _backupCount;
    if (_dataSize != 0)
        usage["dataSize"] = _dataSize;
    if (_accountCount != 0)
        usage["accounts"] = _accountCount;
    if (!_latestBackup.empty())
        usage["latestBackup"] = _latestBackup.toIso8601();
    if (!usage.empty())
        out["usage"] = std::move(usage);
    return out;
}

// The storage as part of a job for the backup service. It holds the password and login secrets
// decrypted, so it must not be logged or returned to a user. The user argument goes to the top
// level and is separate from the login name inside "auth".
nlohmann::json BackupStorage::getQvcpJson(const std::string& name, const std::string& user, int nice,
                                          int ionice) const
{
    nlohmann::json out = {{"type", _type}, {"protocol", _protocol}, {"name", name}};
    if (!_host.empty()) {
        out["host"] = _host;
        if (_port != 0)
            out["port"] = _port;
    }
    if (!user.empty())
        out["user"] = user;
    nlohmann::json auth = nlohmann::json::object();
    if (!_authUser.empty())
        auth["user"] = _authUser;
    if (!_authPassword.empty())
        auth["password"] = _authPassword;
    if (!_authKey.empty())
        auth["key"] = _authKey;
    if (!auth.empty())
        out["auth"] = std::move(auth);
    out["insecure"] = _insecure;
    if (!_path.empty())
        out["path"] = _path;
    if (!_password.empty())
        out["password"] = _password;
    // A learned key that nobody has confirmed is held back, as in initBody.
    if (_protocol == "ssh/sftp" && _hostKeyConfirmed)
        out["hostkey"] = _hostKey;
    out["compress"] = true;
    out["nice"] = nice;
    out["ionice"] = ionice;
    return out;
}

// Returns the storages a server can use, its own and the global ones, ordered by id so that the
// list is stable between calls.
std::list<BackupStorage> BackupStorage::getList(DB::Connection& conn, const Server& server,
                                                const std::string& language)
{
    const uint64_t serverId = server.getId();
    auto st =
        conn.prepare((std::string(kStorageSelect)
                      + "BACKUPSTORAGE LEFT JOIN BACKUPSTORAGEKEYS ON (BSK_STORAGEID=BST_ID) WHERE BST_SERVERID=:1 OR "
                        "BST_SERVERID IS NULL ORDER BY BST_ID")
                         .c_str());
    st->bindUInt64(&serverId);
    st->execute();
    std::list<BackupStorage> out;
    // Built in place inside a std::list, whose elements do not move: each object's rule table
    // holds the addresses of its own members, so moving an element to another place would leave
    // them pointing at the old one.
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row, language);
    return out;
}

// ---- initialisation

nlohmann::json BackupStorage::initBody() const
{
    // Built from the members and not from the database, so it must be called after save has
    // settled type, protocol and login data.
    nlohmann::json storage = {{"type", _type}, {"protocol", _protocol}, {"path", _path}};
    if (!_password.empty())
        storage["password"] = _password;
    if (!_host.empty()) {
        storage["host"] = _host;
        if (_port != 0)
            storage["port"] = _port;
        if (_insecure)
            storage["insecure"] = true;
        // The user is sent even if empty, and then at most one secret, chosen by the method.
        nlohmann::json auth = {{"user", _authUser}};
        if (_authMethod == AUTH_PASSWORD)
            auth["password"] = _authPassword;
        else if (_authMethod == AUTH_KEY)
            auth["key"] = _authKey;
        storage["auth"] = std::move(auth);
        // Only a key the administrator confirmed is trusted; without one
        // the backup service reports the key it was offered.
        if (_protocol == "ssh/sftp" && _hostKeyConfirmed)
            storage["hostkey"] = _hostKey;
    }
    return {{"storage", std::move(storage)}, {"cacheBaseDir", "/var/cache/qvbackup/init"}};
}

// Sends the request and returns without waiting; the result comes later through handleInitStatus.
// Until then the status stays as it is.
void BackupStorage::init(DB::Connection& conn, unsigned long serverId)
{
    Server::Ptr server = Server::get(conn, serverId, language);
    QvcpPacket packet("backup.init", initBody(), 1);
    // The answer carries this number back, and handleInitStatus takes it as the storage id.
    packet.setTaskId(static_cast<uint32_t>(_id));
    // Noted before the packet is sent, so that even a quick answer finds the entry. A second
    // initialisation overwrites it, after which only an answer from the server asked last is
    // accepted.
    if (_global) {
        std::lock_guard<std::mutex> lock(storagePendingMutex);
        storagePendingGlobalInits[_id] = server->getId();
    }
    AgentOutbox::send(*server, packet);
}

// Settles an initialisation: reads the answer, locks the row, checks the sender, judges the host
// key, then writes status, message and a learned key together. Everything the answer must contain
// is read before the connection is taken, so an answer that throws changes nothing.
void BackupStorage::handleInitStatus(QvcpRequest& request, nlohmann::json& answer)
{
    // An interim answer; the final one is still to come and the row stays untouched.
    if (answer.is_object() && answer.contains("running") && answer["running"].get<bool>())
        return;
    std::string detail;
    if (answer.is_object() && answer.contains("detail"))
        detail = answer["detail"].get<std::string>();
    // Also rejects an answer that is no object or lacks the member, as at throws for both.
    bool success = answer.at("success").get<bool>();
    std::string offered;
    // No public key is longer; a longer text is not parsed at all.
    if (answer.contains("hostkey") && answer["hostkey"].is_string() &&
        answer["hostkey"].get_ref<const std::string&>().size() <= 16384)
        offered = answer["hostkey"].get<std::string>();

    const uint64_t storageId = request.getTaskId();
    // The identity comes from the connection's server and not from the answer, which could claim
    // anything.
    const uint64_t sender = Server::get(request)->getId();
    DB::Connection conn = DbPool::getConnection();

    // The answer can come before the request that saved the storage has
    // committed: the row is locked first, which waits for that commit, so
    // that the checks below read the row as it was sent and not as it was
    // before.
    DB::Transaction tx(conn);
    {
        // Setting the column to itself changes no value but takes the row lock, which is held
        // until commit or rollback.
        auto lock = conn.prepare("UPDATE BACKUPSTORAGE SET BST_STATUS=BST_STATUS WHERE BST_ID=:1");
        lock->bindUInt64(&storageId);
        lock->execute();
    }

    // Whose storage it is, and what is known of its host.
    bool found = false, global = false, confirmed = false;
    uint64_t owner = 0;
    std::string host, storedKey;
    uint32_t protocol = 0;
    {
        auto st = conn.prepare("SELECT BST_SERVERID, BST_HOST, BST_PROTOCOL, BSK_HOSTKEY, BSK_HOSTKEY_CONFIRMED "
                               "FROM BACKUPSTORAGE LEFT JOIN BACKUPSTORAGEKEYS ON (BSK_STORAGEID=BST_ID) WHERE "
                               "BST_ID=:1");
        st->bindUInt64(&storageId);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            found = true;
            global = row->isNull("BST_SERVERID");
            owner = global ? 0 : row->uint64("BST_SERVERID");
            host = storageText(row, "BST_HOST");
            protocol = row->uint32("BST_PROTOCOL");
            storedKey = storageText(row, "BSK_HOSTKEY");
            // The confirmation is read only if there is a key: without a key row the outer join
            // returns NULL for both columns.
            confirmed = !storedKey.empty() && row->uint32("BSK_HOSTKEY_CONFIRMED") != 0;
        }
    }
    if (found) {
        // A storage that belongs to a server may be settled by that server only. For a global one
        // the map decides, so its answer is refused if no entry is left, for example after a
        // restart.
        bool allowed = !global && owner == sender;
        if (global) {
            std::lock_guard<std::mutex> lock(storagePendingMutex);
            auto it = storagePendingGlobalInits.find(storageId);
            allowed = it != storagePendingGlobalInits.end() && it->second == sender;
            // Taken out at once, so each request accepts one final answer and a repeated one is
            // refused.
            if (allowed)
                storagePendingGlobalInits.erase(it);
        }
        if (!allowed) {
            // Gives the row lock back before returning; up to here nothing but the lock was taken.
            tx.rollback();
            Log::logf(Log::WARNING, 0, nullptr, 0,
                      "Initialisation answer for backup storage '%lu' from server %lu refused: not sent there",
                      static_cast<unsigned long>(storageId), static_cast<unsigned long>(sender));
            return;
        }
    }

    // The SSH host key: learned when none is stored, a changed key fails
    // the initialisation, and the storage is ok only with a confirmed key.
    bool learn = false;
    // Only for ssh/sftp. The offered key is brought to the stored form first, so a different
    // comment at the end of the line does not look like a changed key.
    if (found && protocol == 1) {
        const std::string key = offered.empty() ? std::string() : storageCanonicalHostKey(offered);
        if (!offered.empty() && key.empty())
            Log::logf(Log::WARNING, 0, nullptr, 0, "Initialisation of backup storage '%lu': no valid host key offered",
                      static_cast<unsigned long>(storageId));
        // A difference fails the initialisation even if the service reported success, and leaves
        // the stored key in place. Since success is then false, the block below does not replace
        // this message.
        if (!key.empty() && !storedKey.empty() && key != storedKey) {
            success = false;
            detail = "The SSH host key of " + host + " has changed (now " + storageFingerprint(key) + ", stored " +
                     storageFingerprint(storedKey) + "); give the new key to use the storage";
        } else if (!key.empty() && storedKey.empty()) {
            // The copy in storedKey lets the message below show the fingerprint of the key just
            // learned. It is still unconfirmed, so a first contact always ends in the error status
            // and asks for confirmation.
            learn = true;
            storedKey = key;
        }
        // Applies only to an answer that is good otherwise; a real failure such as a wrong login
        // keeps the service's own text.
        if (success && !confirmed) {
            success = false;
            detail = storedKey.empty() ? "No SSH host key known for " + host
                                       : "The SSH host key of " + host + " (" + storageFingerprint(storedKey) +
                                             ") is not confirmed yet";
        }
    }

    // From here on the service's result and the verdict on the key are one value, and both status
    // and message are written from it.
    const uint32_t status = success ? STATUS_OK : STATUS_ERROR;
    const std::string message = ServiceRoles::statusMessage(detail);
    {
        auto st = conn.prepare("UPDATE BACKUPSTORAGE SET BST_STATUS=:1, BST_MESSAGE=:2 WHERE BST_ID=:3");
        st->bindUInt32(&status);
        st->bindString(message.c_str());
        st->bindUInt64(&storageId);
        st->execute();
    }
    if (learn) {
        // Only where no key is stored yet: one the administrator gave in
        // the meantime stays.
        auto up = conn.prepare(
            "UPDATE BACKUPSTORAGEKEYS SET BSK_HOSTKEY=:1, BSK_HOSTKEY_CONFIRMED=0 WHERE BSK_STORAGEID=:2 AND "
            "BSK_HOSTKEY IS NULL");
        up->bindString(storedKey.c_str());
        up->bindUInt64(&storageId);
        up->execute();
        // Counts rows instead of asking whether the update matched, because no match has two
        // reasons: no row at all, or a row that already has a key. Only the first may lead to an
        // insert.
        auto has = conn.prepare("SELECT COUNT(*) AS N FROM BACKUPSTORAGEKEYS WHERE BSK_STORAGEID=:1");
        has->bindUInt64(&storageId);
        has->execute();
        DB::Row* row = has->fetchRow();
        if (row && row->uint64("N") == 0) {
            // Reached when the storage had neither password nor key, as saveKeys writes no row
            // then. The flag is 0, since only a key given by the administrator counts as
            // confirmed.
            auto ins = conn.prepare("INSERT INTO BACKUPSTORAGEKEYS (BSK_STORAGEID, BSK_HOSTKEY, "
                                    "BSK_HOSTKEY_CONFIRMED) VALUES (:1, :2, 0)");
            ins->bindUInt64(&storageId);
            ins->bindString(storedKey.c_str());
            ins->execute();
        }
    }
    tx.commit();
    // The text built for a failure is a temporary, but it lives until the whole call has ended, so
    // the pointer stays valid for logf.
    Log::logf(Log::INFO, 0, nullptr, 0, "Initialisation of backup storage '%lu' %s",
              static_cast<unsigned long>(storageId),
              success ? "was successful." : ("failed: " + message).c_str());

    if (status != STATUS_OK)
        return;
    uint64_t serviceId = 0;
    {
        // Looks for a managed backup service on the storage's own server that has no storage yet,
        // to give it this one. A global storage finds none, because its NULL server id equals
        // nothing in the join.
        auto st = conn.prepare("SELECT BS_ID FROM BACKUPSTORAGE JOIN BACKUPSVC ON (BST_SERVERID=BS_SERVERID) "
                               "WHERE BST_ID=:1 AND BS_MANAGED=1 AND BS_STORAGEID IS NULL");
        st->bindUInt64(&storageId);
        st->execute();
        if (DB::Row* row = st->fetchRow())
            serviceId = row->uint64("BS_ID");
    }
    if (serviceId != 0) {
        // The NULL test is repeated so that a storage assigned between the two statements is not
        // overwritten.
        auto st = conn.prepare("UPDATE BACKUPSVC SET BS_STORAGEID=:1 WHERE BS_ID=:2 AND BS_STORAGEID IS NULL");
        st->bindUInt64(&storageId);
        st->bindUInt64(&serviceId);
        st->execute();
    }
}

// Counts backups and restores together, as both use connections of the storage. Backups count in
// every status that is not listed, so a new status is taken as running until it is added to the
// list.
int32_t BackupStorage::currentRunningJobsById(DB::Connection& conn, unsigned long storageId)
{
    const uint64_t id = storageId;
    // The id appears three times as :1 and is bound once. Selecting from BACKUPSTORAGE makes an
    // existing storage without jobs return 0 and an unknown one return no row.
    auto st = conn.prepare(
        "SELECT (SELECT COUNT(*) FROM BACKUPJOBS WHERE BJ_STORAGEID=:1 AND BJ_STATUS NOT IN (0, 2, 3, 6, 8, 10)) + "
        "(SELECT COUNT(*) FROM RESTOREJOBS, BACKUPJOBS WHERE RJ_BACKUPJOBID=BJ_ID AND BJ_STORAGEID=:1 AND RJ_STATUS "
        "IN (3, 4, 5)) AS STORRUNCOUNT FROM BACKUPSTORAGE WHERE BST_ID=:1");
    st->bindUInt64(&id);
    st->execute();
    DB::Row* row = st->fetchRow();
    // Throwing keeps a missing result from being read as 0 running jobs, which would let another
    // one start.
    if (!row)
        throw std::runtime_error("No storage run count result -> trying again next time");
    return row->int32("STORRUNCOUNT");
}

// Tells whether one more job may start on the storage. The row must contain BST_ID,
// BST_CONNECTIONS, BST_TYPE and BST_PROTOCOL.
bool BackupStorage::hasRoom(DB::Connection& conn, DB::Row* row)
{
    // Asked before the limit is looked at, so a storage that no longer exists throws even when its
    // row says unlimited.
    uint64_t running = currentRunningJobsById(conn, row->uint64("BST_ID"));
    if (row->isNull("BST_CONNECTIONS"))
        return true;
    uint64_t limit = row->uint64("BST_CONNECTIONS");
    // A tar job over ftps is counted as two connections, and an odd limit is rounded down to whole
    // pairs. With limit 5 two jobs make 4, which is not below 4, so the third waits; unrounded, 4
    // < 5 would admit it and need 6. A limit of 1 stays 1, so that one job can still run.
    if (row->uint32("BST_TYPE") == 0 && row->uint32("BST_PROTOCOL") == 2) {
        running *= 2;
        if (limit > 1)
            limit -= limit % 2;
    }
    return running < limit;
}

// Makes an object that has only its rule table and default values, with nothing read from input or
// database. Its id is 0, so save would treat it as a new storage.
BackupStorage::BackupStorage(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
