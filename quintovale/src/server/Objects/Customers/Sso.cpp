#include "server/Objects/Customers/Sso.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>

namespace Objects {

namespace {

const char* const kExitUrlPattern =
    "(*UTF8)(?is)(?=^.{0,255}$)^(https?://[0-9A-Za-z](?:(?:[0-9A-Za-z]|-){0,61}[0-9A-Za-z])?(?:\\.[0-9A-Za-z](?:(?:["
    "0-9A-Za-z]|-){0,61}[0-9A-Za-z])?)*(:([1-9]|[1-8][0-9]|9[0-9]|[1-8][0-9]{2}|9[0-8][0-9]|99[0-9]|[1-8][0-9]{3}|9["
    "0-8][0-9]{2}|99[0-8][0-9]|999[0-9]|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-5]))?"
    "(/[^\\p{Cc}]*)?"
    ")?$";
const char* const kTokenAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

} // namespace

Sso::Sso(const User& user, const nlohmann::json& body, const std::string& language) : Object(_rules, language)
{
    _rules = {{"exitUrl", TYPE_STRING, nullptr, 0, "Invalid input", &_exitUrl, &Sso::exitUrl,
               FormCheck::regex(kExitUrlPattern), {}}};
    fromJson(body, 0, false);
    _userId = user.getId();
    _token = StringUtil::createRandomString(64, kTokenAlphabet);
}

std::string Sso::digest(const std::string& token)
{
    return Base64::encode(Hash::hash(token, Hash::SHA384));
}

void Sso::save(DB::Connection& conn)
{
    {
        auto s = conn.prepare("DELETE FROM SSO WHERE SSO_TYPE=0 AND SSO_USERID=:1");
        s->bindUInt64(&_userId);
        s->execute();
    }
    const std::string stored = digest(_token);
    Date now;
    auto s = conn.prepare("INSERT INTO SSO (SSO_TYPE, SSO_TOKEN, SSO_TS, SSO_USERID, SSO_EXITURL) VALUES (0, :1, :2, "
                          ":3, :4)");
    s->bindString(stored.c_str());
    s->bindDateTime(now);
    s->bindUInt64(&_userId);
    s->bindString(_exitUrl.empty() ? nullptr : _exitUrl.c_str());
    s->execute();
}

std::optional<Sso::Redeemed> Sso::redeem(DB::Connection& conn, const std::string& token)
{
    const std::string stored = digest(token);
    Date oldest(Date().toEpoch() - kLifetime);
    uint64_t rowId;
    Redeemed out;
    {
        auto s = conn.prepare("SELECT SSO_ID, SSO_USERID, SSO_EXITURL FROM SSO, USERS WHERE SSO_TYPE=0 AND "
                              "SSO_TOKEN=:1 AND SSO_TS > :2 AND U_ID=SSO_USERID AND U_DELETED=0");
        s->bindString(stored.c_str());
        s->bindDateTime(oldest);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return std::nullopt;
        rowId = row->uint64("SSO_ID");
        out.userId = row->uint64("SSO_USERID");
        if (const char* url = row->string("SSO_EXITURL"))
            out.exitUrl = url;
    }
    auto s = conn.prepare("DELETE FROM SSO WHERE SSO_ID=:1");
    s->bindUInt64(&rowId);
    s->execute();
    if (s->affectedRows() != 1)
        return std::nullopt;
    return out;
}

} // namespace Objects
