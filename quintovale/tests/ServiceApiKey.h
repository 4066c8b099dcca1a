#pragma once
// API keys in the panel database of a service under test, stored encrypted
// as the panel stores keys: the administrator's (user 1), whose rights are
// those a new installation gives, or another user's; by the database's
// path, SQLite only.

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

namespace servicetest {

// An API key of a user of the panel, as the user makes one in the web app:
// stored encrypted, with the CRUD bits of the key; the user's own rights
// decide the rest. Returns the key as stored. On an open connection of the
// panel's database, whichever its driver, or by the SQLite file's path.
inline std::string addUserApiKey(DB::Connection& c, uint64_t userId, const std::string& key, const std::string& name,
                                 uint32_t crud)
{
    Crypt::init(c);
    const std::string stored = Crypt::encrypt(key);
    auto s =
        c.prepare("INSERT INTO APIKEYS (AK_USERID, AK_TYPE, AK_NAME, AK_KEY, AK_CRUD) VALUES (:1, 0, :2, :3, :4)");
    s->bindUInt64(&userId);
    s->bindString(name.c_str());
    s->bindString(stored.c_str());
    s->bindUInt32(&crud);
    s->execute();
    return stored;
}

inline std::string addUserApiKey(const std::filesystem::path& db, uint64_t userId, const std::string& key,
                                 const std::string& name, uint32_t crud)
{
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> c(driver.connect("", db.c_str(), "", "", ""));
    return addUserApiKey(*c, userId, key, name, crud);
}

// rights: further "module, permission" pairs given to customer 1, beyond
// those of a new installation (the global contract marker (2, 0) of the
// provider's own accounts). Returns the key as stored, for tests that look
// for it in answers.
inline std::string addAdminApiKey(const std::filesystem::path& db, const std::string& key, const std::string& name,
                                  uint32_t crud, std::initializer_list<const char*> rights = {})
{
    const std::string stored = addUserApiKey(db, 1, key, name, crud);
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> c(driver.connect("", db.c_str(), "", "", ""));
    for (const char* pair : rights)
        c->exec((std::string("INSERT INTO CUSTOMERPERMISSIONS (CP_CUSTOMERID, CP_MODULEID, CP_PERMISSIONID, CP_NEG) "
                             "VALUES (1, ") +
                 pair + ", 0)")
                    .c_str());
    return stored;
}

} // namespace servicetest
