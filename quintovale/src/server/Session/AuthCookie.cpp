#include "server/Session/AuthCookie.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <openssl/crypto.h>

#include <memory>
#include <vector>

namespace websession {

bool checkAuthCookie(DB::Connection& db, unsigned userId, const std::string& challenge, const std::string& proof,
                     unsigned type, CookieUse use)
{
    Date now;
    if (use == CookieUse::Use) {
        auto s = db.prepare("DELETE FROM AUTHCOOKIES WHERE AC_EXPIRE < :1");
        s->bindDateTime(now);
        s->execute();
    }
    uint32_t user = userId, kind = type;
    std::vector<std::string> stored;
    {
        auto s = db.prepare("SELECT * FROM AUTHCOOKIES WHERE AC_USERID=:1 AND AC_TYPE=:2 AND AC_EXPIRE >= :3");
        s->bindUInt32(&user);
        s->bindUInt32(&kind);
        s->bindDateTime(now);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("AC_COOKIE"))
                stored.emplace_back(row->string("AC_COOKIE"));
    }
    for (const std::string& value : stored) {
        const std::string plain = Crypt::decrypt(value);
        std::vector<unsigned char> digest = Hash::hash(challenge + "." + plain, Hash::SHA256);
        const std::string expected = StringUtil::toHex(digest.data(), digest.size());
        // The proof is a secret: compared in time that does not depend on
        // where it differs.
        if (expected.size() != proof.size() || CRYPTO_memcmp(expected.data(), proof.data(), proof.size()) != 0)
            continue;
        if (type == 1 && use == CookieUse::Use) {
            Date expire;
            expire.addYMD(1, 0, 0);
            auto s =
                db.prepare("UPDATE AUTHCOOKIES SET AC_EXPIRE=:1 WHERE AC_USERID=:2 AND AC_TYPE=:3 AND AC_COOKIE=:4");
            s->bindDateTime(expire);
            s->bindUInt32(&user);
            s->bindUInt32(&kind);
            s->bindString(value.c_str());
            s->execute();
        }
        return true;
    }
    return false;
}

} // namespace websession
