#include "server/Objects/Mail/Mailbox.h"

#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Mail/SmtpServer.h"

#include "common/Crypt.h"
#include "common/Lua/lua_qv_crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Objects {

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// Every comparison of a secret takes the same time for the same length.
bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string text(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

constexpr uint32_t kStatusEdit = 8;

uint64_t managedServerOf(DB::Connection& db, uint64_t mailServerId)
{
    Stmt st(db.prepare("SELECT MS_SERVERID FROM MAILSERVERS WHERE MS_ID=:1"));
    st->bindUInt64(&mailServerId);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row || row->isNull("MS_SERVERID"))
        throw std::runtime_error("Mailserver not found");
    return row->uint64("MS_SERVERID");
}


} // namespace

Mailbox::Mailbox(DB::Connection& db, const std::string& address, const std::string& language)
{
    const size_t at = address.rfind('@');
    if (at == std::string::npos)
        throw basic_Object::NotFoundException(language, "Mailbox", address);
    const std::string name = address.substr(0, at), domain = address.substr(at + 1);
    load(db, "MB_NAME=:1 AND MB_DOMAIN=:2", [&](DB::Statement& st) {
        st.bindString(name.c_str());
        st.bindString(domain.c_str());
    }, language, address);
}

Mailbox::Mailbox(DB::Connection& db, uint64_t id, const std::string& language)
{
    load(db, "MB_ID=:1", [&](DB::Statement& st) { st.bindUInt64(&id); }, language, "id=" + std::to_string(id));
}

void Mailbox::load(DB::Connection& db, const char* where, const std::function<void(DB::Statement&)>& bind,
                   const std::string& language, const std::string& key)
{
    const std::string sql = std::string("SELECT MB_ID, MB_CONTRACTID, MB_MAILSERVERID, MB_NAME, MB_DOMAIN, "
                                        "MB_PASSWORD, MB_AUTOCONFIG, MB_STATUS FROM MAILBOXES WHERE ") + where;
    Stmt st(db.prepare(sql.c_str()));
    bind(*st);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "Mailbox", key);
    _id = row->uint64("MB_ID");
    _contractId = row->uint64("MB_CONTRACTID");
    _mailServerId = row->uint64("MB_MAILSERVERID");
    _name = text(row, "MB_NAME");
    _domain = text(row, "MB_DOMAIN");
    _password = text(row, "MB_PASSWORD");
    _autoConfig = row->isNull("MB_AUTOCONFIG") ? 0 : row->uint32("MB_AUTOCONFIG");
    _status = row->uint32("MB_STATUS");
}

std::string Mailbox::getAutoConfig() const
{
    switch (_autoConfig) {
    case 1:
        return "imap-pop3";
    case 2:
        return "pop3-imap";
    case 3:
        return "imap-only";
    case 4:
        return "pop3-only";
    default:
        return "disabled";
    }
}

bool Mailbox::checkPassword(const std::string& password, const std::string& stored, bool decrypt)
{
    std::string value;
    if (decrypt) {
        try {
            value = Crypt::decrypt(stored);
        } catch (const std::exception&) {
            return false;
        }
    } else {
        value = stored;
    }
    if (value.rfind("ct:", 0) == 0)
        return sameText(password, value.substr(3));
    if (value.rfind("$1$", 0) == 0) {
        char out[40];
        crypt_md5(password.c_str(), value.c_str(), out);
        return out[0] != '\0' && sameText(out, value);
    }
    if (value.rfind("{CRAM-MD5}", 0) == 0) {
        std::unique_ptr<char, decltype(&std::free)> hex(crammd5_encode(password.c_str()), &std::free);
        return hex && sameText(hex.get(), value.substr(10));
    }
    return !value.empty() && sameText(password, value);
}

void Mailbox::savePassword(DB::Connection& db, const std::string& password)
{
    const std::string stored = Crypt::encrypt("ct:" + password);
    const uint32_t status = _status | kStatusEdit;
    Stmt st(db.prepare("UPDATE MAILBOXES SET MB_PASSWORD=:1, MB_STATUS=:2 WHERE MB_ID=:3"));
    st->bindString(stored.c_str());
    st->bindUInt32(&status);
    st->bindUInt64(&_id);
    st->execute();
    _password = stored;
    _status = status;
}

std::shared_ptr<Server> Mailbox::getServer(DB::Connection& db) const
{
    const uint64_t serverId = managedServerOf(db, _mailServerId);
    try {
        return Server::get(db, serverId, "en");
    } catch (const basic_Object::NotFoundException&) {
        throw std::runtime_error("Mailserver not found");
    }
}

SmtpServer Mailbox::getSmtpServer(DB::Connection& db) const
{
    return SmtpServer(db, managedServerOf(db, _mailServerId), "en");
}

ImapServer Mailbox::getImapServer(DB::Connection& db) const
{
    return ImapServer(db, managedServerOf(db, _mailServerId), "en");
}

nlohmann::json Mailbox::extractSelfServicePayload(nlohmann::json& body, int)
{
    nlohmann::json out = nlohmann::json::object();
    if (!body.is_object())
        return out;
    for (const char* key : {"password", "autoConfig", "greylisting", "spamfilter", "autoreply", "forward"}) {
        auto it = body.find(key);
        if (it == body.end())
            continue;
        out[key] = std::move(*it);
        body.erase(it);
    }
    return out;
}

nlohmann::json Mailbox::toJson() const
{
    notInBuild("Mailbox as JSON");
}

void Mailbox::edit(const nlohmann::json&)
{
    notInBuild("Mailbox::edit");
}

void Mailbox::save(DB::Connection&, const UserInfo&)
{
    notInBuild("Mailbox::save");
}

uint64_t Mailbox::countByAccount(DB::Connection& db, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(db.prepare("SELECT COUNT(*) AS MBCOUNT FROM MAILBOXES WHERE MB_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("MBCOUNT") : 0;
}

} // namespace Objects
