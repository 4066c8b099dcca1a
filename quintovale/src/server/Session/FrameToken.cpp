#include "server/Session/FrameToken.h"

#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <stdexcept>

namespace {

std::string reference(const std::string& salt, uint32_t slot, uint32_t loginTime, uint32_t random)
{
    // A label of its own, so that the salt's other uses never share a
    // value with this one.
    std::string data = "quintovale frame session";
    data.push_back('\0');
    for (uint32_t v : {slot, loginTime, random})
        for (int shift = 24; shift >= 0; shift -= 8)
            data.push_back(static_cast<char>((v >> shift) & 0xff));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (salt.empty() || !HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()),
                              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) ||
        len < 18)
        throw std::runtime_error("HMAC-SHA256 failed");
    return Base64::encode(mac, 18, true);
}

} // namespace

std::string FrameToken::of(DB::Connection& db, const WebSession& session)
{
    const std::string& salt = WebSession::loadSessionSalt(db);
    WebSession::IdRecord record;
    if (!WebSession::decodeId(session.sessionString(), salt, record))
        throw std::runtime_error("session id of another salt");
    return reference(salt, record.sessionId, record.loginTime, record.random);
}

std::string FrameToken::sessionIdText(DB::Connection& db, const std::string& ref)
{
    const std::string& salt = WebSession::loadSessionSalt(db);
    auto s = db.prepare("SELECT S_ID, S_RANDOM, S_LOGINTIME FROM SESSIONS WHERE S_FREE=0 AND S_USERTYPE=0");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        WebSession::IdRecord record;
        record.sessionId = row->uint32("S_ID");
        record.random = static_cast<uint16_t>(row->uint32("S_RANDOM"));
        record.loginTime = static_cast<uint32_t>(Date(row->datetime("S_LOGINTIME")).toEpoch());
        const std::string mine = reference(salt, record.sessionId, record.loginTime, record.random);
        if (mine.size() == ref.size() && CRYPTO_memcmp(mine.data(), ref.data(), ref.size()) == 0)
            return WebSession::encodeId(record, salt);
    }
    throw Http::exception(Http::UNAUTHORIZED, "Invalid session id");
}
