// Loading a mailbox, its outside views and the password check.

#include "server/Objects/Mail/Mailbox.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Mail/ImapServer.h"
#include "server/Objects/Mail/SmtpServer.h"
#include "server/Objects/Servers/AgentOutbox.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"
#include "common/Idn.h"
#include "common/Lua/lua_qv_crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <crypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Objects {

namespace {

std::string mailboxText(DB::Row* row, const char* column)
{
    const char* v = row->isNull(column) ? nullptr : row->string(column);
    return v ? v : "";
}

// Bytes to KiB, a remainder counting as one more.
uint64_t kibUp(int64_t bytes)
{
    if (bytes <= 0)
        return 0;
    return uint64_t(bytes) / 1024 + (uint64_t(bytes) % 1024 ? 1 : 0);
}

// The select list and joins of every loader; the mail traffic of the last
// day is bound at placeholder ioParam. The caller appends the key.
std::string mailboxSelect(int ioParam, const char* permission)
{
    std::string sql =
        "SELECT MAILBOXES.*, MA_NAME, MF_ADDRESS, MS_OUTBOUND_LIMIT, HC_ID, HC_NAME, HC_CUSTOMERID, HC_OWNERID, "
        "COALESCE(HC_MAILLIMIT_HOUR, HP_MAILLIMIT_HOUR) AS MAILLIMIT_HOUR, (SELECT SUM(RRD_VALUE1+RRD_VALUE3) FROM "
        "RRA_MAIL LEFT JOIN RRD_MAIL ON (RRA_ID=RRD_ARCHIVEID AND RRD_TIMESTAMP >= :" +
        std::to_string(ioParam) +
        ") WHERE RRA_MBID=MB_ID AND RRA_LEVEL=0) AS IO, COALESCE(HC_MAILQUOTA, HP_MAILQUOTA) AS MAILQUOTA, (SELECT "
        "SUM(MBQ.MB_QUOTASIZE) FROM MAILBOXES MBQ WHERE MBQ.MB_CONTRACTID=HC_ID AND MBQ.MB_TYPE=1) AS "
        "MAILQUOTA_ASSIGNED FROM ";
    if (permission) {
        sql += permission;
        sql += ", ";
    }
    sql += "HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID), MAILBOXES LEFT JOIN MAILSERVERS ON "
           "(MB_MAILSERVERID=MS_ID) LEFT JOIN MAILALIASES ON (MB_ID=MA_MAILBOXID AND MA_DELETE=0) LEFT JOIN "
           "MAILFORWARDS ON (MB_ID=MF_MAILBOXID AND MF_DELETE=0) WHERE ";
    if (permission)
        sql += "PERM.CP_OBJECTID=HC_ID AND ";
    sql += "HC_DELETED=0 AND HC_ID=MB_CONTRACTID AND ";
    return sql;
}

int64_t lastDayBound()
{
    Date since;
    since.subtractYMD(0, 0, 1);
    return static_cast<int64_t>(since.toEpoch());
}

// Local part in lower case, domain in its ASCII form.
std::pair<std::string, std::string> splitAddress(const std::string& address)
{
    const size_t at = address.find('@');
    if (at == std::string::npos)
        throw std::runtime_error("Invalid e-mail address");
    std::string local = address.substr(0, at);
    StringUtil::toLower(local);
    return {local, Idn::utf8DomainToPunycode(address.substr(at + 1), IDN2_ALLOW_UNASSIGNED)};
}

// Equal texts, in a time that tells nothing of where they differ or how
// long either is.
bool sameSecret(const std::string& a, const std::string& b)
{
    const std::vector<unsigned char> da = Hash::hash(a, Hash::SHA256), db = Hash::hash(b, Hash::SHA256);
    return da.size() == db.size() && CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

// SHA512-crypt and bcrypt are slow on purpose: on a hash thread (see
// HashedAhead).
bool cryptMatches(const std::string& clear, const std::string& hash)
{
    return HashedAhead::onHashThread([&] {
        auto data = std::make_unique<crypt_data>();
        std::memset(data.get(), 0, sizeof(crypt_data));
        const char* out = crypt_r(clear.c_str(), hash.c_str(), data.get());
        // A refused setting comes back as "*0" or "*1", never as the hash.
        if (!out || out[0] == '*')
            return false;
        return sameSecret(out, hash);
    });
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

} // namespace

Mailbox::Mailbox(DB::Connection& db, const std::string& address, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    const auto [local, domain] = splitAddress(address);
    const int64_t since = lastDayBound();
    auto st =
        db.prepare((mailboxSelect(1, nullptr) + "MB_NAME=:2 AND MB_DOMAIN=:3 ORDER BY MA_NAME, MF_ADDRESS").c_str());
    st->bindInt64(&since);
    st->bindString(local.c_str());
    st->bindString(domain.c_str());
    st->execute();
    loadFirst(db, *st, address, nullptr);
}

Mailbox::Mailbox(DB::Connection& db, uint64_t id, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    const int64_t since = lastDayBound();
    auto st = db.prepare((mailboxSelect(1, nullptr) + "MB_ID=:2 ORDER BY MA_NAME, MF_ADDRESS").c_str());
    st->bindInt64(&since);
    st->bindUInt64(&id);
    st->execute();
    loadFirst(db, *st, "id=" + std::to_string(id), nullptr);
}

namespace {

// The contracts on which the caller holds the mail right (module 2,
// permission 7 on object type 1, the hosting contract).
struct MailRight {
    uint64_t customer, user;
    uint32_t module = Rights::HOSTING_MAIL.module(), objectType = Permissions::OBJ_HOSTINGCONTRACT,
             permission = Rights::HOSTING_MAIL.permission();
    explicit MailRight(const UserInfo& caller) : customer(caller.getCustomerId()), user(caller.getUserId()) {}
    void bind(DB::Statement& st) const
    {
        st.bindUInt64(&customer);
        st.bindUInt32(&module);
        st.bindUInt32(&objectType);
        st.bindUInt32(&permission);
        st.bindUInt64(&user);
    }
};

} // namespace

Mailbox::Mailbox(DB::Connection& db, const UserInfo& user, unsigned long id) : DbObject(_rules, user.getLanguage())
{
    declare();
    const MailRight right(user);
    const int64_t since = lastDayBound();
    const uint64_t key = id;
    auto st = db.prepare(
        (mailboxSelect(6, SqlParts::contractPermissionSet()) + "MB_ID=:7 ORDER BY MA_NAME, MF_ADDRESS").c_str());
    right.bind(*st);
    st->bindInt64(&since);
    st->bindUInt64(&key);
    st->execute();
    loadFirst(db, *st, "id=" + std::to_string(id), &user);
}

Mailbox::Mailbox(DB::Connection& db, const UserInfo& user, const std::string& address)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    const auto [local, domain] = splitAddress(address);
    const MailRight right(user);
    const int64_t since = lastDayBound();
    auto st = db.prepare((mailboxSelect(6, SqlParts::contractPermissionSet())
                          + "MB_NAME=:7 AND MB_DOMAIN=:8 ORDER BY MA_NAME, MF_ADDRESS")
                             .c_str());
    right.bind(*st);
    st->bindInt64(&since);
    st->bindString(local.c_str());
    st->bindString(domain.c_str());
    st->execute();
    loadFirst(db, *st, address, &user);
}

Mailbox::~Mailbox() = default;

bool Mailbox::limitEditableBy(const UserInfo& user, uint64_t ownerId, uint64_t contractCustomerId)
{
    // The owner of a contract may change the hourly limits of its
    // addresses; the customer the contract is for may not. Under a switched
    // login that customer is the one that really logged in: a reseller that
    // acts as its customer is still the owner.
    return ownerId != 0 && (ownerId == user.getCustomerId() || contractCustomerId != user.getRealCustomerId());
}

void Mailbox::loadFirst(DB::Connection& db, DB::Statement& st, const std::string& key, const UserInfo* user)
{
    DB::Row* row = st.fetchRow();
    if (!row)
        throw NotFoundException(language, "Mailbox", key);
    if (user && !row->isNull("HC_OWNERID"))
        _limitEditable = limitEditableBy(*user, row->uint64("HC_OWNERID"), row->uint64("HC_CUSTOMERID"));
    load(db, &st, row);
}

void Mailbox::load(DB::Connection&, DB::Statement* stmt, DB::Row* row)
{
    setValues(row, "");
    _loadedName = _name;
    _forwardsLimit = static_cast<uint16_t>(QvDefaults::getUInt32("mail.forwards.limit", "25"));
    _id = row->uint64("MB_ID");
    _loadedDomain = _domain = mailboxText(row, "MB_DOMAIN");
    _mailServerId = row->uint64("MB_MAILSERVERID");
    _accountName = mailboxText(row, "HC_NAME");
    _accountId = row->uint64("HC_ID");
    _folder = mailboxText(row, "MB_FOLDER");
    _subdomainId = row->isNull("MB_SUBDOMAINID") ? 0 : row->uint64("MB_SUBDOMAINID");
    if (!row->isNull("MB_PASSWORD")) {
        _storedPassword = mailboxText(row, "MB_PASSWORD");
        _passwordForm = Crypt::decrypt(_storedPassword);
    }
    _status = row->int32("MB_STATUS");
    if (!row->isNull("MB_UPDATETS"))
        _lastConfigChange = Date(row->datetime("MB_UPDATETS"));
    _quotaSize = _loadedQuotaSize = row->isNull("MB_QUOTASIZE") ? 0 : kibUp(row->int64("MB_QUOTASIZE"));
    if (row->isNull("MAILQUOTA")) {
        _quotaMax = -1;
    } else {
        const int64_t quota = row->int64("MAILQUOTA");
        if (quota == -1) {
            _quotaMax = -1;
        } else {
            const int64_t assigned = row->isNull("MAILQUOTA_ASSIGNED") ? 0 : int64_t(kibUp(row->int64("MAILQUOTA_ASSIGNED")));
            int64_t left = quota - assigned + (_mailbox ? int64_t(_quotaSize) : 0);
            _quotaMax = left < 0 ? 0 : left;
        }
    }
    _outboundLimitEnabled = !row->isNull("MS_OUTBOUND_LIMIT") && row->int64("MS_OUTBOUND_LIMIT") == 1;
    if (!row->isNull("MAILLIMIT_HOUR"))
        _hourLimitDefault = row->int64("MAILLIMIT_HOUR");
    switch (row->isNull("MB_AUTOCONFIG") ? 0 : row->int32("MB_AUTOCONFIG")) {
    case 1:
        _autoConfig = "imap-pop3";
        break;
    case 2:
        _autoConfig = "pop3-imap";
        break;
    case 3:
        _autoConfig = "imap-only";
        break;
    case 4:
        _autoConfig = "pop3-only";
        break;
    default:
        _autoConfig = "disabled";
    }
    // Stored as hundredths; read through a float as the column was written.
    if (!row->isNull("MB_SA_WARN"))
        _spamWarn = double(float(row->int64("MB_SA_WARN"))) / 100.0;
    if (!row->isNull("MB_SA_REJECT"))
        _spamReject = double(float(row->int64("MB_SA_REJECT"))) / 100.0;
    if (!row->isNull("MB_SA_WHITELIST"))
        _spamAllow = StringUtil::split<std::vector<std::string>>(mailboxText(row, "MB_SA_WHITELIST"), " ,\n", true, false);
    if (!row->isNull("MB_SA_BLACKLIST"))
        _spamDeny = StringUtil::split<std::vector<std::string>>(mailboxText(row, "MB_SA_BLACKLIST"), " ,\n", true, false);
    _subjectPrefix = mailboxText(row, "MB_SA_SUBJPREFIX");
    if (!row->isNull("IO")) {
        _hasIo = true;
        _io = static_cast<uint32_t>(row->uint64("IO"));
    }
    if (!row->isNull("MB_STATTS")) {
        _statTs = Date(row->datetime("MB_STATTS"));
        _statCount = row->uint64("MB_STATCOUNT");
        _statSize = kibUp(row->int64("MB_STATSIZE"));
    }
    if (!row->isNull("MB_LIMIT_HOUR")) {
        _limitPerHour = row->uint64("MB_LIMIT_HOUR");
        _hasLimitPerHour = true;
    }
    _oldAddress = mailboxText(row, "MB_OLDADDR");
    _limitBlocked = row->int64("MB_LIMIT_STATUS") == 1;
    if (!row->isNull("MB_LIMIT_LASTBLOCKED"))
        _lastBlocked = Date(row->datetime("MB_LIMIT_LASTBLOCKED"));
    _blockedCount = row->uint64("MB_LIMIT_BLOCKCOUNT");

    // The rows are the cross product of the live aliases and the live
    // forward targets, sorted by alias and target: targets are taken while
    // the first alias passes, each list without repeats.
    const bool forwarding = row->int64("MB_FORWARD") == 1;
    for (; row; row = stmt->fetchRow()) {
        if (!row->isNull("MA_NAME")) {
            std::string alias = mailboxText(row, "MA_NAME");
            if (_aliases.empty() || _aliases.back() != alias)
                _aliases.push_back(std::move(alias));
        }
        if (forwarding && !row->isNull("MF_ADDRESS") && _aliases.size() <= 1) {
            std::string target = mailboxText(row, "MF_ADDRESS");
            if (_forwardAddresses.empty() || _forwardAddresses.back() != target)
                _forwardAddresses.push_back(std::move(target));
        }
    }
}

Mailbox::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::toJson(*rules, {});
    out.erase("password");
    out["id"] = _id;
    out["account"] = _accountName;
    if (_hasIo)
        out["io"] = _io;
    std::string status = "creating";
    if (_status == kStatusSynced)
        status = "ok";
    else if (_status & kStatusEdit)
        status = "updating";
    if (_status & kStatusError)
        status = "error";
    if (_status & kStatusDeleting)
        status = "deleting";
    out["status"] = status;
    out["lastConfigChange"] = _lastConfigChange.toIso8601();
    if (auto spam = out.find("spamfilter"); spam != out.end() && spam->is_object()) {
        if (spam->value("enabled", false)) {
            (*spam)["subjectPrefix"] = _subjectPrefix;
        } else {
            for (const char* key : {"rejectThreshold", "warnThreshold", "allowList", "denyList"})
                spam->erase(key);
        }
    }
    if (auto forward = out.find("forward"); forward != out.end() && forward->is_object())
        (*forward)["limit"] = uint64_t(_forwardsLimit);
    if (!_statTs.empty()) {
        out["count"] = _statCount;
        out["size"] = _statSize;
        out["statTs"] = _statTs.toIso8601();
    }
    if (_outboundLimitEnabled) {
        nlohmann::json& limit = out["limit"];
        if (!limit.is_object())
            limit = nlohmann::json::object();
        limit["blocked"] = _limitBlocked;
        if (_limitEditable)
            limit["editable"] = true;
        if (!_lastBlocked.empty())
            limit["lastBlocked"] = static_cast<std::string>(_lastBlocked);
        if (_blockedCount != 0)
            limit["blockedCount"] = _blockedCount;
        limit["default"] = _hourLimitDefault;
        if (limit.contains("perHour") && limit["perHour"].is_number() && limit["perHour"].get<uint64_t>() == 0)
            limit.erase("perHour");
    } else {
        out.erase("limit");
    }
    out["quotaMax"] = _quotaMax;
    return out;
}

nlohmann::json Mailbox::extractSelfServicePayload(nlohmann::json& body, JsonFlags options)
{
    nlohmann::json result = nlohmann::json::object();
    nlohmann::json errors = nlohmann::json::object();
    for (const auto& [key, flags] : _selfServiceWhitelist) {
        if ((flags & FLAG_REQUIRED) && !(options & JSON_PARTIAL) && !(body.is_object() && body.contains(key))) {
            errors[key] = "Missing input";
            continue;
        }
        // Erasing from anything but an object is the JSON library's type
        // error, which the caller answers as bad input.
        if (!body.is_object()) {
            body.erase(key);
            continue;
        }
        auto it = body.find(key);
        if (it == body.end())
            continue;
        result[key] = *it;
        body.erase(it);
    }
    if (!errors.empty())
        throw InputException(errors);
    return result;
}

bool Mailbox::checkPassword(const std::string& clear, std::string stored, bool decrypt)
{
    if (clear.empty() || stored.empty())
        return false;
    // Older data kept a clear form in the column itself.
    if (startsWith(stored, "ct:") && sameSecret(stored.substr(3), clear))
        return true;
    if (decrypt)
        stored = Crypt::decrypt(stored);
    if (stored.empty())
        return false;
    // Earlier builds wrote the clear text with this mark, encrypted: the mark
    // is never part of a password.
    if (startsWith(stored, "ct:"))
        return sameSecret(stored.substr(3), clear);
    if (startsWith(stored, "{SHA512-CRYPT}"))
        return cryptMatches(clear, stored.substr(14));
    if (startsWith(stored, "{BLF-CRYPT}"))
        return cryptMatches(clear, stored.substr(11));
    if (startsWith(stored, "$1$")) {
        // The unsalted digest in lower-case hex, or MD5-crypt with its salt.
        const std::string rest = stored.substr(3);
        if (rest.size() == 32 && rest.find_first_not_of("0123456789abcdef") == std::string::npos) {
            const std::vector<unsigned char> digest = Hash::hash(clear, Hash::MD5);
            return sameSecret(rest, StringUtil::toHex(digest.data(), digest.size(), false));
        }
        return cryptMatches(clear, stored);
    }
    if (startsWith(stored, "{CRAM-MD5}")) {
        std::unique_ptr<char, decltype(&std::free)> hex(crammd5_encode(clear.c_str()), &std::free);
        return hex && sameSecret(stored.substr(10), hex.get());
    }
    return sameSecret(stored, clear);
}

std::vector<std::string> Mailbox::getActiveNamesByAccountId(DB::Connection& db, unsigned long contractId)
{
    const uint64_t contract = contractId;
    auto st = db.prepare("SELECT MB_NAME, MB_DOMAIN FROM MAILBOXES WHERE MB_CONTRACTID=:1 AND MB_STATUS<>4 AND "
                         "MB_STATUS<>0 AND MB_STATUS<>2");
    st->bindUInt64(&contract);
    st->execute();
    std::vector<std::string> out;
    while (DB::Row* row = st->fetchRow())
        out.push_back(mailboxText(row, "MB_NAME") + "@" + mailboxText(row, "MB_DOMAIN"));
    return out;
}

namespace {

uint64_t managedServerOf(DB::Connection& db, uint64_t mailServerId)
{
    auto st = db.prepare("SELECT MS_SERVERID FROM MAILSERVERS WHERE MS_ID=:1");
    st->bindUInt64(&mailServerId);
    st->execute();
    DB::Row* row = mailServerId ? st->fetchRow() : nullptr;
    if (!row || row->isNull("MS_SERVERID"))
        throw basic_Object::NotFoundException("en", "Mailserver", mailServerId);
    return row->uint64("MS_SERVERID");
}

} // namespace

void Mailbox::sendAfterCommit(DB::Transaction& tx, DB::Connection& db) const
{
    const uint64_t id = _id;
    AgentOutbox::offer(tx, db, managedServerOf(db, _mailServerId),
                       [id](Server& server, DB::Connection& conn) { checkPendingOperations(server, conn, id, 0); });
}

std::shared_ptr<Server> Mailbox::getServer(DB::Connection& db) const
{
    return Server::get(db, managedServerOf(db, _mailServerId), "en");
}

SmtpServer Mailbox::getSmtpServer(DB::Connection& db) const
{
    return SmtpServer(db, managedServerOf(db, _mailServerId), "en");
}

ImapServer Mailbox::getImapServer(DB::Connection& db) const
{
    return ImapServer(db, managedServerOf(db, _mailServerId), "en");
}

uint64_t Mailbox::countByAccount(DB::Connection& db, uint64_t contractId)
{
    auto s = db.prepare("SELECT COUNT(*) AS MBCOUNT FROM MAILBOXES WHERE MB_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("MBCOUNT") : 0;
}

Mailbox::Mailbox(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
