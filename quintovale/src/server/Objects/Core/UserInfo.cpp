/*
 * Tells who a caller is and what it may do, and turns numeric ids into texts bound to a salt and
 * back. Global rights are looked up in a list held in memory, while rights on an object and main
 * user status come from the database. The object checks take their user id from getUserId, so a
 * mailbox login is refused there. Id conversion needs a non-empty _cryptosalt; fallbackSalt
 * separately reads or creates one salt for the installation and caches it for the process.
 */
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// Plaintext bytes 4-7 of a genuine legacy id text.
const unsigned char kLegacyMarker[4] = {'q', 'v', 'I', 'd'};

// Returns the object's id when the caller holds the right on it, else no row. The customer part
// must match even for a main user, whose (0, 0) row only replaces the comparison with the user
// part. The placeholders are numbered differently from those in SqlParts: permission is :3 and
// object type :4.
const char kObjectPermissionSql[] =
    "SELECT DISTINCT CP_OBJECTID FROM   ( SELECT GP_MODULEID AS CP_MODULEID, GP_PERMISSIONID AS CP_PERMISSIONID, "
    "GC_OBJECTTYPE AS CP_OBJECTTYPE, GC_OBJECTID AS CP_OBJECTID     FROM (GROUPCUSTOMERS, GROUPPERMISSIONS)      "
    "LEFT JOIN CUSTOMERPERMISSIONS ON (CP_CUSTOMERID=:1 AND CP_MODULEID=GP_MODULEID AND "
    "CP_PERMISSIONID=GP_PERMISSIONID AND CP_OBJECTTYPE=GC_OBJECTTYPE AND CP_OBJECTID=GC_OBJECTID)       WHERE "
    "GC_CUSTOMERID=:1 AND GC_GROUPID=GP_GROUPID AND GP_MODULEID=:2 AND GP_PERMISSIONID=:3 AND GC_OBJECTTYPE=:4 "
    "AND GC_OBJECTID=:5 AND (CP_NEG IS NULL OR CP_NEG=0)     UNION     SELECT CP_MODULEID, CP_PERMISSIONID, "
    "CP_OBJECTTYPE, CP_OBJECTID FROM CUSTOMERPERMISSIONS WHERE CP_CUSTOMERID=:1 AND CP_MODULEID=:2 AND "
    "CP_PERMISSIONID=:3 AND CP_OBJECTTYPE=:4 AND CP_OBJECTID=:5 AND CP_NEG=0   ) CP,   ( SELECT GP_MODULEID AS "
    "UP_MODULEID, GP_PERMISSIONID AS UP_PERMISSIONID, GU_OBJECTTYPE AS UP_OBJECTTYPE, GU_OBJECTID AS UP_OBJECTID  "
    "   FROM GROUPUSERS, GROUPPERMISSIONS WHERE GU_USERID=:6 AND GU_GROUPID=GP_GROUPID AND ((GP_MODULEID=0 AND "
    "GP_PERMISSIONID=0) OR (GP_MODULEID=:2 AND GP_PERMISSIONID=:3 AND GU_OBJECTTYPE=:4 AND GU_OBJECTID=:5))     "
    "UNION     SELECT UP_MODULEID, UP_PERMISSIONID, UP_OBJECTTYPE, UP_OBJECTID FROM USERPERMISSIONS WHERE "
    "UP_USERID=:6 AND ((UP_MODULEID=0 AND UP_PERMISSIONID=0) OR (UP_MODULEID=:2 AND UP_PERMISSIONID=:3 AND "
    "UP_OBJECTTYPE=:4 AND UP_OBJECTID=:5))   ) UP WHERE (CP_MODULEID = UP_MODULEID AND CP_PERMISSIONID = "
    "UP_PERMISSIONID AND CP_OBJECTTYPE = UP_OBJECTTYPE AND CP_OBJECTID=UP_OBJECTID)      OR (UP_MODULEID=0 AND "
    "UP_PERMISSIONID=0)";

// Guards gFallbackSalt, where empty means not loaded yet.
std::mutex gSaltMtx;
std::string gFallbackSalt;

// Follows the key path; null when a step is no object or lacks the key.
nlohmann::json* walk(nlohmann::json& document, const std::vector<std::string>& path)
{
    // The result points into the document, so callers can replace the value in place. An empty
    // path gives the document itself, and arrays are not stepped into.
    nlohmann::json* cur = &document;
    for (const auto& key : path) {
        if (!cur->is_object())
            return nullptr;
        auto it = cur->find(key);
        if (it == cur->end())
            return nullptr;
        cur = &*it;
    }
    return cur;
}

} // namespace

namespace {

[[noreturn]] void refuseIdentity(const std::string& language)
{
    throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(language, "Not authorised for this operation"));
}

} // namespace

// For a mailbox login _userId holds the mailbox's id. Without this check mailbox 42 would pass for
// user 42 and pick up that user's rights.
uint32_t UserInfo::getUserId() const
{
    if (_userType == USER_MAILBOX)
        refuseIdentity(_userLanguage);
    return _userId;
}

uint32_t UserInfo::getRealUserId() const
{
    if (_userType == USER_MAILBOX)
        refuseIdentity(_userLanguage);
    return _realUserId;
}

// The reverse of getUserId: the same field, handed out only when it holds a mailbox id.
uint32_t UserInfo::getMailboxId() const
{
    if (_userType != USER_MAILBOX)
        refuseIdentity(_userLanguage);
    return _userId;
}

// Matches the exact pair only; holding (0, 0) does not imply other rights here.
bool UserInfo::hasPermission(Permissions::Pair right) const
{
    return std::find(_permissions.begin(), _permissions.end(), PermissionPair{right.module(), right.permission()}) !=
           _permissions.end();
}

UserInfo::ObjectRights UserInfo::objectPermissions(DB::Connection& db, Permissions::ObjectType objectType,
                                                   uint64_t objectId) const
{
    return Permissions::getUserObjectPermissions(db, objectType, objectId, _customerId, getUserId());
}

bool UserInfo::hasObjectPermission(DB::Connection& db, Permissions::Pair right, Permissions::ObjectType objectType,
                                   uint32_t objectId) const
{
    uint32_t customer = _customerId, user = getUserId();
    uint32_t module = right.module(), permission = right.permission();
    auto s = db.prepare(kObjectPermissionSql);
    // Bound in the order of :1 to :6, which must stay in step with the SQL text.
    s->bindUInt32(&customer);
    s->bindUInt32(&module);
    s->bindUInt32(&permission);
    s->bindUInt32(&objectType);
    s->bindUInt32(&objectId);
    s->bindUInt32(&user);
    s->execute();
    return s->fetchRow() != nullptr;
}

bool UserInfo::isMainUser(DB::Connection& db) const
{
    // One caller's identity serves the concurrent requests of its session:
    // the remembered answer is read and written atomically (the same answer
    // found twice does no harm).
    std::atomic_ref<uint8_t> remembered(_mainUser);
    // 0 means not asked yet, 1 no and 2 yes. Relaxed order is enough because no other data depends
    // on this byte. Once stored, the answer is not refreshed, so this identity does not notice a
    // later change of the row.
    if (const uint8_t known = remembered.load(std::memory_order_relaxed); known != 0)
        return known == 2;
    uint32_t user = getUserId();
    auto s = db.prepare("SELECT UP_ID FROM USERPERMISSIONS WHERE UP_USERID=:1 AND UP_MODULEID=0 AND UP_PERMISSIONID=0");
    s->bindUInt32(&user);
    s->execute();
    bool yes = s->fetchRow() != nullptr;
    remembered.store(yes ? 2 : 1, std::memory_order_relaxed);
    return yes;
}

std::string UserInfo::encryptId(uint32_t id) const
{
    // The assert stops debug builds; the throw keeps the same rule where NDEBUG removes asserts.
    assert(!this->_cryptosalt.empty());
    if (_cryptosalt.empty())
        throw std::logic_error("!this->_cryptosalt.empty()");
    return StringUtil::encrypt32(id, _cryptosalt);
}

uint32_t UserInfo::decryptId(const std::string& text) const
{
    assert(!this->_cryptosalt.empty());
    if (_cryptosalt.empty())
        throw std::logic_error("!this->_cryptosalt.empty()");
    // The length picks the format: 12 Base64 characters carry 12 * 6 / 8 = 9 bytes, the size of a
    // legacy id, and other lengths go to decrypt32.
    if (text.size() != 12)
        return StringUtil::decrypt32(text, _cryptosalt);

    std::vector<unsigned char> raw;
    if (!Base64::decode(text, raw, true) || raw.size() != 9)
        return 0;
    // Ids of earlier versions are Blowfish blocks. OpenSSL 3 keeps Blowfish
    // only in its legacy provider for EVP, which a panel does not load;
    // its own block functions still read them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BF_KEY key;
    BF_set_key(&key, static_cast<int>(_cryptosalt.size()), reinterpret_cast<const unsigned char*>(_cryptosalt.data()));
    unsigned char plain[8];
    // The block starts after the first byte, which leaves exactly the 8 bytes that Blowfish
    // decrypts.
    BF_ecb_encrypt(raw.data() + 1, plain, &key, BF_DECRYPT);
#pragma GCC diagnostic pop
    // The key schedule derives from the salt, so it is wiped before the stack is reused; unlike a
    // plain memset, this call is not optimised away.
    OPENSSL_cleanse(&key, sizeof key);
    // Decryption itself cannot fail: a wrong salt or a made-up text just gives other bytes. The
    // marker tells these apart, and they end as 0.
    if (CRYPTO_memcmp(plain + 4, kLegacyMarker, 4) != 0)
        return 0;
    // The id is stored lowest byte first, whatever the host's byte order: bytes 42, 1, 0, 0 give
    // 42 + 256 = 298.
    return static_cast<uint32_t>(plain[0]) | (static_cast<uint32_t>(plain[1]) << 8)
        | (static_cast<uint32_t>(plain[2]) << 16) | (static_cast<uint32_t>(plain[3]) << 24);
}

bool UserInfo::encryptId(nlohmann::json& document, const std::vector<std::string>& path) const
{
    assert(!this->_cryptosalt.empty());
    nlohmann::json* target = walk(document, path);
    if (!target)
        return false;
    uint32_t id;
    // The unsigned test comes first because is_number_integer is true for unsigned numbers as
    // well. Floats go through int64_t, since converting a negative double straight to an unsigned
    // type is undefined; -1.0 becomes 4294967295.
    if (target->is_number_unsigned())
        id = static_cast<uint32_t>(target->get<uint64_t>());
    else if (target->is_number_integer())
        id = static_cast<uint32_t>(target->get<int64_t>());
    else if (target->is_number_float())
        id = static_cast<uint32_t>(static_cast<int64_t>(target->get<double>()));
    else
        return false;
    *target = encryptId(id);
    return true;
}

// True means that a string was replaced, not that it decoded: a 12-character text without the
// marker leaves 0 in the document.
bool UserInfo::decryptId(nlohmann::json& document, const std::vector<std::string>& path) const
{
    assert(!this->_cryptosalt.empty());
    nlohmann::json* target = walk(document, path);
    if (!target || !target->is_string())
        return false;
    *target = decryptId(target->get<std::string>());
    return true;
}

const std::string& UserInfo::fallbackSalt(DB::Connection& db)
{
    if (db.readOnly()) {
        {
            // The inner block releases the mutex before the recursive call, which locks it again;
            // std::mutex is not recursive, so holding it would deadlock.
            std::lock_guard<std::mutex> lock(gSaltMtx);
            if (!gFallbackSalt.empty())
                return gFallbackSalt;
        }
        // The first use may have to store the salt, and read it back. The
        // writer before the lock, as its other holders take them.
        DB::Connection writer = DbPool::writerFor(db);
        // The reference outlives the local writer, because it refers to the process-wide or the
        // thread's own string.
        return fallbackSalt(writer);
    }
    // Held through reading and storing, so that threads of this process cannot each make a salt.
    std::lock_guard<std::mutex> lock(gSaltMtx);
    if (!gFallbackSalt.empty())
        return gFallbackSalt;
    static const char key[] = "idsalt";
    // A missing row and a NULL value both come back as empty text.
    auto read = [&]() -> std::string {
        auto s = db.prepare("SELECT QV_VALUE FROM QUINTOVALE WHERE QV_KEY=:1");
        s->bindString(key);
        s->execute();
        DB::Row* row = s->fetchRow();
        const char* v = row ? row->string("QV_VALUE") : nullptr;
        return v ? v : "";
    };
    std::string salt = read();
    if (salt.empty()) {
        std::string fresh = StringUtil::createRandomString(
            14, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
        try {
            auto s = db.prepare("INSERT INTO QUINTOVALE (QV_KEY, QV_VALUE) VALUES (:1, :2)");
            s->bindString(key);
            s->bindString(fresh.c_str());
            s->execute();
        } catch (const DB::DBException&) {
            // Another process made it first (or the row exists with NULL):
            // whatever is stored now wins.
            auto s = db.prepare("UPDATE QUINTOVALE SET QV_VALUE=:1 WHERE QV_KEY=:2 AND QV_VALUE IS NULL");
            s->bindString(fresh.c_str());
            s->bindString(key);
            s->execute();
        }
        // Read back instead of taking fresh, as another process's salt may be the one stored.
        salt = read();
        if (salt.empty())
            throw std::runtime_error("Can't store the installation's id salt");
        if (db.inTransaction()) {
            // Written inside the caller's transaction: kept for the process
            // only once that has committed (a later call reads it back), so
            // that a rollback cannot leave a salt nobody stored.
            thread_local std::string pending;
            pending = salt;
            return pending;
        }
    }
    gFallbackSalt = salt;
    return gFallbackSalt;
}

void UserInfo::resetFallbackSalt()
{
    std::lock_guard<std::mutex> lock(gSaltMtx);
    gFallbackSalt.clear();
}
