/*
 * Loads one user row that is not marked deleted and checks login passwords against the text stored
 * in it. The constructor copies the columns into the object; the member checkPassword() hands the
 * stored text to the static one, which picks the method by prefix. Each method ends in a
 * PasswordHash comparison.
 */
#include "server/Objects/User.h"

#include "server/Objects/PasswordHash.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <cstring>
#include <memory>

namespace Objects {

User::User(DB::Connection& db, uint32_t userId, const std::string& language) : _language(language)
{
    std::unique_ptr<DB::Statement> s(
        db.prepare("SELECT U_ID, U_CUSTOMERID, U_LOGIN, U_PASSWORD FROM USERS WHERE U_ID=:1 AND U_DELETED=0"));
    s->bindUInt32(&userId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "user", userId);
    _id = row->uint32("U_ID");
    _customerId = row->uint32("U_CUSTOMERID");
    // A null column becomes an empty string, as std::string cannot be built from a null pointer.
    // An empty stored password then matches nothing.
    const char* login = row->string("U_LOGIN");
    _login = login ? login : "";
    const char* password = row->string("U_PASSWORD");
    _password = password ? password : "";
}

bool User::checkPassword(const std::string& password, const char* stored)
{
    if (password.empty() || !stored || !*stored)
        return false;
    const size_t len = std::strlen(stored);
    auto has = [&](const char* prefix) { return std::strncmp(stored, prefix, std::strlen(prefix)) == 0; };
    if (has("ct:"))
        return PasswordHash::equal(std::string(stored + 3, len - 3), password);
    if (has("$1$")) {
        // The salt ends at the next '$': "$1$ab$xyz" gives "ab". The whole stored text is
        // compared, so CryptMd5() has to return the prefix and salt along with the hash.
        const char* end = std::strchr(stored + 3, '$');
        if (!end)
            return false;
        std::string salt(stored + 3, static_cast<size_t>(end - (stored + 3)));
        return PasswordHash::equal(PasswordHash::CryptMd5(password, salt), std::string(stored, len));
    }
    if (has("MY4:"))
        return PasswordHash::equal(PasswordHash::MySql40(password), std::string(stored + 4, len - 4));
    if (has("{PBKDF2}"))
        return PasswordHash::pbkdf2Check(std::string(stored + 8, len - 8), password);
    return false;
}

bool User::checkPassword(const std::string& password) const
{
    return checkPassword(password, _password.c_str());
}

} // namespace Objects
