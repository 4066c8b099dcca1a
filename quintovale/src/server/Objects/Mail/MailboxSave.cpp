// Saving a mailbox: the checks that need the whole record, the database or
// the mail server, then the row with its aliases and forward targets.

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Mail/Mailbox.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Hosts/Domain.h"
#include "server/Objects/Hosts/Subdomain.h"
#include "server/Objects/Core/HostNames.h"
#include "server/Objects/Core/QvDefaults.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <crypt.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>

namespace Objects {

namespace {

using SavePath = std::vector<const char*>;

const SavePath kTopLevel;

// How far the loop check follows forward targets through the panel's own
// addresses before it gives up; each step is a few indexed look-ups.
constexpr size_t kLoopCheckLimit = 2000;

std::string lowered(std::string text)
{
    StringUtil::toLower(text);
    return text;
}

int32_t autoConfigCode(const std::string& mode)
{
    if (mode == "imap-pop3")
        return 1;
    if (mode == "pop3-imap")
        return 2;
    if (mode == "imap-only")
        return 3;
    if (mode == "pop3-only")
        return 4;
    return 0;
}

std::string joined(const std::vector<std::string>& list, const char* separator)
{
    return StringUtil::join(list.begin(), list.end(), separator);
}

} // namespace

std::string Mailbox::hashPassword(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
        throw std::runtime_error("No SHA512-CRYPT salt could be made");
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof(crypt_data));
    const char* out = crypt_r(password.c_str(), salt, data.get());
    if (!out || std::strncmp(out, "$6$", 3) != 0)
        throw std::runtime_error("The password could not be hashed");
    return std::string("{SHA512-CRYPT}") + out;
}

int32_t Mailbox::getNextMbFolder(DB::Connection& db, unsigned long contractId)
{
    const uint64_t contract = contractId;
    int32_t next = -1;
    {
        auto st =
            db.prepare("SELECT MAX(MB_FOLDER) AS MBMAX, COUNT(MB_ID) AS MBCOUNT FROM MAILBOXES WHERE MB_CONTRACTID=:1");
        st->bindUInt64(&contract);
        st->execute();
        if (DB::Row* row = st->fetchRow()) {
            long v = -1;
            const char* max = row->isNull("MBMAX") ? nullptr : row->string("MBMAX");
            if (max && *max) {
                char* end = nullptr;
                v = std::strtol(max, &end, 10);
                if (end && *end == '\0' && v >= 0 && v < INT32_MAX)
                    next = int32_t(v + 1);
            }
            const int64_t count = row->int64("MBCOUNT");
            if (count > 0 && count > v && count < INT32_MAX)
                next = int32_t(count + 1);
        }
    }
    if (next < 0)
        next = 1;
    for (;;) {
        auto st = db.prepare("SELECT MB_ID FROM MAILBOXES WHERE MB_CONTRACTID=:1 AND MB_FOLDER=:2");
        st->bindUInt64(&contract);
        st->bindInt32(&next);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row || row->isNull("MB_ID"))
            return next;
        ++next;
    }
}

void Mailbox::resolveDomain(DB::Connection& db, const UserInfo& user, ExtraValues& columns)
{
    std::pair<uint64_t, uint64_t> ids;
    try {
        ids = HostNames::getIdsByName(db, user.getCustomerId(), _domain, language, false, 0);
    } catch (const DB::DBException&) {
        throw;
    } catch (const std::runtime_error&) {
        // An unknown host, or one the caller may not see, is not found, not
        // a fault of the panel: said as every missing object is.
        throw NotFoundException(language, "Subdomain", _domain);
    }
    const auto [zoneId, hostId] = ids;
    {
        // Held to the COMMIT, as the host's removal holds it: a removal
        // that went first leaves nothing to put the address on, and one
        // that comes later finds the address and takes it along.
        uint64_t id = hostId;
        auto st = db.prepare("SELECT SD_ID FROM SUBDOMAINS WHERE SD_ID=:1 FOR UPDATE");
        st->bindUInt64(&id);
        st->execute();
        if (!st->fetchRow())
            throw NotFoundException(language, "Subdomain", _domain);
    }
    const Domain zone(db, zoneId, language);
    // Through the caller's rights on the zone's contract.
    const Subdomain host(db, zone, hostId, user);
    // The zone's row names its contract: loading the whole contract for
    // its id cost a mailbox's save as much as the contract load that save
    // needs anyway for its limit rules.
    const uint64_t zoneContract = zone.getContractId() != 0 ? zone.getContractId() : zone.getAccount(db).getId();
    const bool hadAccount = _accountId != 0;
    if (!hadAccount)
        _accountId = zoneContract;
    if (_mailServerId == 0)
        _mailServerId = host.getMailServerId();
    if (hadAccount && _accountId != zoneContract)
        throw InputException("Selected domain does not belong to the same account");
    if (host.getMailServerId() != _mailServerId)
        throw InputException("Selected domain is configured on a different mailserver");
    _subdomainId = host.getId();
    _domain = host.fullName();
    columns["MB_SUBDOMAINID"] = static_cast<unsigned long>(_subdomainId);
    columns["MB_DOMAIN"] = _domain;
}

void Mailbox::checkAddressFree(DB::Connection& db)
{
    bool nameUsed = false;
    std::vector<std::string> usedAliases;
    // The aliases go in slices, so that a long list never makes a statement
    // with more placeholders than a database takes.
    constexpr size_t kSlice = 100;
    size_t from = 0;
    do {
        const size_t to = std::min(_aliases.size(), from + kSlice);
        std::string sql = "SELECT DISTINCT MB_NAME, MA_NAME FROM MAILBOXES LEFT JOIN MAILALIASES ON (MA_MAILBOXID=MB_ID "
                          "AND MA_DELETE=0) WHERE MB_SUBDOMAINID=:1 AND MB_ID <> :2 AND (MB_NAME = :3 OR MA_NAME = :3";
        for (size_t i = from; i < to; ++i) {
            const std::string n = std::to_string(i - from + 4);
            sql += " OR MB_NAME=:" + n + " OR MA_NAME=:" + n;
        }
        sql += ") ORDER BY MB_NAME, MA_NAME";
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(&_subdomainId);
        st->bindUInt64(&_id);
        st->bindString(_name.c_str());
        for (size_t i = from; i < to; ++i)
            st->bindString(_aliases[i].c_str());
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            for (const char* column : {"MB_NAME", "MA_NAME"}) {
                if (row->isNull(column))
                    continue;
                const std::string value = row->string(column);
                if (value == _name)
                    nameUsed = true;
                if (std::find(_aliases.begin() + from, _aliases.begin() + to, value) != _aliases.begin() + to &&
                    std::find(usedAliases.begin(), usedAliases.end(), value) == usedAliases.end())
                    usedAliases.push_back(value);
            }
        }
        from = to;
    } while (from < _aliases.size());
    if (nameUsed)
        setError("name", kTopLevel, tr("Name already in use"));
    if (!usedAliases.empty())
        setError("aliases", kTopLevel, "Already in use: " + joined(usedAliases, ","));
}

void Mailbox::checkForwards()
{
    const auto blacklist =
        StringUtil::split<std::vector<std::string>>(QvDefaults::get("mail.forwards.blacklist", ""), ",; ", true, false);
    std::vector<std::string> kept, keptLower;
    for (const auto& address : _forwardAddresses) {
        const std::string lower = lowered(address);
        if (std::find(keptLower.begin(), keptLower.end(), lower) != keptLower.end())
            continue;
        kept.push_back(address);
        keptLower.push_back(lower);
        const size_t at = lower.find('@');
        const std::string domainPart = at == std::string::npos ? std::string() : lower.substr(at + 1);
        for (const auto& entry : blacklist) {
            if (domainPart == entry) {
                setError("forward_addresses", SavePath{"forward", "addresses"},
                         StringUtil::sprintf(tr("Forwarding e-mails to domain '%s' is not allowed."), entry.c_str()));
                break;
            }
        }
    }
    _forwardAddresses = std::move(kept);
}

// A forward that comes back to this address, directly or through other
// addresses of the panel, would send every mail round until the mail
// server gives up: the targets are followed through the panel's addresses
// (names, aliases, catch-alls) and a way back is refused.
void Mailbox::checkForwardLoop(DB::Connection& db)
{
    std::set<std::string> own;
    own.insert(_name + "@" + _domain);
    for (const auto& alias : _aliases)
        own.insert(alias + "@" + _domain);

    // The address that a target reaches: 0 when none of the panel's, this
    // record's own id when it comes back here.
    const auto resolve = [&](const std::string& target, bool& forwards) -> uint64_t {
        forwards = false;
        if (own.count(target))
            return _id == 0 ? UINT64_MAX : _id;
        const size_t at = target.find('@');
        if (at == std::string::npos)
            return 0;
        const std::string local = target.substr(0, at), host = target.substr(at + 1);
        const char* const queries[] = {
            "SELECT MB_ID, MB_FORWARD FROM MAILBOXES WHERE MB_NAME=:1 AND MB_DOMAIN=:2",
            "SELECT MB_ID, MB_FORWARD FROM MAILBOXES, MAILALIASES WHERE MA_MAILBOXID=MB_ID AND MA_DELETE=0 AND "
            "MA_NAME=:1 AND MB_DOMAIN=:2",
        };
        for (const char* sql : queries) {
            auto st = db.prepare(sql);
            st->bindString(local.c_str());
            st->bindString(host.c_str());
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const uint64_t id = row->uint64("MB_ID");
                // This record's stored names and aliases are being replaced
                // by the ones checked above.
                if (_id != 0 && id == _id)
                    continue;
                forwards = row->int64("MB_FORWARD") == 1;
                return id;
            }
        }
        // Nothing by that name: the domain's catch-all takes it.
        if (_name == "*" && host == _domain)
            return _id == 0 ? UINT64_MAX : _id;
        auto st = db.prepare("SELECT MB_ID, MB_FORWARD FROM MAILBOXES WHERE MB_NAME='*' AND MB_DOMAIN=:1");
        st->bindString(host.c_str());
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const uint64_t id = row->uint64("MB_ID");
            if (_id != 0 && id == _id)
                continue;
            forwards = row->int64("MB_FORWARD") == 1;
            return id;
        }
        return 0;
    };

    const uint64_t self = _id == 0 ? UINT64_MAX : _id;
    for (const auto& first : _forwardAddresses) {
        std::set<uint64_t> seen;
        std::deque<std::string> queue{lowered(first)};
        size_t steps = 0;
        while (!queue.empty() && steps++ < kLoopCheckLimit) {
            const std::string target = queue.front();
            queue.pop_front();
            bool forwards = false;
            const uint64_t id = resolve(target, forwards);
            if (id == self) {
                setError("forward_addresses", SavePath{"forward", "addresses"},
                         StringUtil::sprintf(tr("Forwarding loop: '%s' leads back to this address"), first.c_str()));
                return;
            }
            if (id == 0 || !forwards || !seen.insert(id).second)
                continue;
            auto st = db.prepare("SELECT MF_ADDRESS FROM MAILFORWARDS WHERE MF_MAILBOXID=:1 AND MF_DELETE=0");
            st->bindUInt64(&id);
            st->execute();
            while (DB::Row* row = st->fetchRow())
                if (!row->isNull("MF_ADDRESS"))
                    queue.push_back(lowered(row->string("MF_ADDRESS")));
        }
    }
}

void Mailbox::checkQuota(const Account& account)
{
    if (_id == 0) {
        const int64_t quota = account.getMailquota();
        _quotaMax = quota == -1 ? -1 : quota - account.getMailquotaAssigned() / 1024;
    }
    if (_mailbox && _quotaMax != -1 && (_quotaMax < 0 || uint64_t(_quotaMax) < _quotaSize) &&
        (_id == 0 || _quotaSize > _loadedQuotaSize))
        setError("quotaSize", kTopLevel, tr("Not enough space available"));
}

// The contract's numbers of addresses and of mailboxes are limits (-1: no
// limit): an address new to the contract takes one of each it needs, and a
// forward made a mailbox one mailbox.
void Mailbox::checkCounts(DB::Connection& db, const Account& account, uint64_t contractBefore)
{
    const bool arrives = _id == 0 || contractBefore != _accountId;
    bool boxNeeded = _mailbox && (arrives || isModified("mailbox"));
    if (boxNeeded && !arrives) {
        // Already a mailbox in its row: it takes no second one.
        auto was = db.prepare("SELECT MB_TYPE FROM MAILBOXES WHERE MB_ID=:1");
        const uint64_t id = _id;
        was->bindUInt64(&id);
        was->execute();
        DB::Row* row = was->fetchRow();
        boxNeeded = !(row && row->int64("MB_TYPE") == 1);
    }
    if (!arrives && !boxNeeded)
        return;
    // The contract's other addresses, and of them its mailboxes.
    // This address is not among them: a new one has no row, a moved one's
    // row still names its old contract, and one made a mailbox is none in
    // its row. Counted under the contract's lock, so that saves racing on
    // one contract take its places one after another.
    if (std::string reason; arrives && !account.allowMailboxCreation(db, &reason)) {
        setError("domain", kTopLevel, reason);
        return;
    }
    const int64_t addresses = account.countHeld(db, "SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_CONTRACTID=?");
    const int64_t boxes =
        account.countHeld(db, "SELECT COUNT(MB_ID) FROM MAILBOXES WHERE MB_CONTRACTID=? AND MB_TYPE=1");
    auto refuse = [this](const char* field, int64_t limit, int64_t used) {
        std::string text = tr("Limit exceeded (available: %s)");
        StringUtil::replaceAll("%s", std::to_string(std::max<int64_t>(0, limit - used)), text);
        setError(field, kTopLevel, text);
    };
    const int64_t addressLimit = account.getMailaddrs(), boxLimit = account.getMailboxes();
    if (arrives && addressLimit != -1 && addresses >= addressLimit)
        refuse("name", addressLimit, addresses);
    else if (boxNeeded && boxLimit != -1 && boxes >= boxLimit)
        refuse("mailbox", boxLimit, boxes);
}

void Mailbox::applyServerFeatures(DB::Connection& db, ExtraValues& columns)
{
    bool greylistingOffered = false, spamOffered = false;
    {
        auto st = db.prepare("SELECT MS_CFG_USE_GL, MS_CFG_USE_SA FROM MAILSERVERS WHERE MS_ID=:1");
        st->bindUInt64(&_mailServerId);
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row)
            throw NotFoundException(language, "Mailserver", _mailServerId);
        greylistingOffered = row->int64("MS_CFG_USE_GL") == 1;
        spamOffered = row->int64("MS_CFG_USE_SA") == 1;
    }
    // A feature the server does not offer is stored off, not refused.
    if (_greylisting && !greylistingOffered)
        greylisting(false);
    if (_spamEnabled && !spamOffered) {
        spamfilter_enabled(false);
        _spamAllow.clear();
        _spamDeny.clear();
        _spamWarn = _spamReject = 0.0;
    }
    if (_spamEnabled) {
        columns["MB_SA_WARN"] = static_cast<int>(std::nearbyint(_spamWarn * 100.0));
        columns["MB_SA_REJECT"] = static_cast<int>(std::nearbyint(_spamReject * 100.0));
        columns["MB_SA_WHITELIST"] = joined(_spamAllow, "\n");
        columns["MB_SA_BLACKLIST"] = joined(_spamDeny, "\n");
    }
    // Postfix rewrites the sender of every forwarded mail or of none, as the
    // mail server's SRS switch says: one address cannot ask for it.
    if (isModified("forward_srs") && _forwardSrs)
        setError("forward_srs", SavePath{"forward", "srs"},
            tr("Sender rewriting is switched on or off for the whole mail server"));
}

void Mailbox::save(DB::Connection& db, const UserInfo& user)
{
    throwOnError();
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    ExtraValues columns;
    StringUtil::toLower(_name);

    // An address without a domain cannot exist on the mail server (and the
    // column holds none).
    if (isModified("domain") && isNull("domain")) {
        setError("domain", kTopLevel, tr("Missing input"));
        throwOnError();
    }
    const bool addressChanged = isModified("name") || (isModified("domain") && !_domain.empty());
    const uint64_t contractBefore = _id == 0 ? 0 : _accountId;
    if (_id == 0 || (isModified("domain") && !_domain.empty()))
        resolveDomain(db, user, columns);
    // The contract, loaded once for the limit rules and the quota. A new
    // address takes the limit rules of where it goes, as a loaded one has
    // them from its row: the server's enforcement, and whether the caller
    // owns the contract.
    const Account contract(db, static_cast<unsigned long>(_accountId), language, false);
    if (_id == 0) {
        auto st = db.prepare("SELECT MS_OUTBOUND_LIMIT FROM MAILSERVERS WHERE MS_ID=:1");
        st->bindUInt64(&_mailServerId);
        st->execute();
        DB::Row* row = st->fetchRow();
        _outboundLimitEnabled = row && !row->isNull("MS_OUTBOUND_LIMIT") && row->int64("MS_OUTBOUND_LIMIT") == 1;
        _limitEditable = limitEditableBy(user, contract.getOwnerId(), contract.getCustomerId());
    }
    // A second rename before the mail server confirmed the first still
    // renames from the address the server knows.
    if (_id != 0 && addressChanged)
        columns["MB_OLDADDR"] = _oldAddress.empty() ? _loadedName + "@" + _loadedDomain : _oldAddress;

    if (isModified("autoreply_end") && !isNull("autoreply_end") && !_autoreplyEnd.empty()) {
        Date today;
        today.setHour(0);
        today.setMinute(0);
        today.setSecond(0);
        if (_autoreplyEnd < today)
            autoreply_enabled(false);
    }

    for (auto& alias : _aliases)
        StringUtil::toLower(alias);
    std::sort(_aliases.begin(), _aliases.end());
    _aliases.erase(std::unique(_aliases.begin(), _aliases.end()), _aliases.end());
    _aliases.erase(std::remove(_aliases.begin(), _aliases.end(), _name), _aliases.end());

    // An alias taken from another address would give the mail server two
    // entries for one address, so a change of the aliases alone is checked
    // too.
    if (addressChanged || isModified("aliases"))
        checkAddressFree(db);
    checkForwards();
    // The catch-all only forwards, whether it is named so or made a mailbox
    // later: the mail server has no maildir for "*".
    if ((isModified("name") || isModified("mailbox")) && _name == "*" && _mailbox)
        setError("name", kTopLevel, tr("Wildcard e-mail address only available for forwarding"));
    if (isModified("limit_perHour")) {
        if (!_outboundLimitEnabled)
            setError("limit_perHour", SavePath{"limit", "perHour"}, tr("Limit not enabled on server"));
        else if (!_limitEditable)
            setError("limit_perHour", SavePath{"limit", "perHour"}, tr("Not permitted to change this setting"));
    }
    checkQuota(contract);
    checkCounts(db, contract, contractBefore);
    if (isModified("mailbox") && _mailbox && _password.empty() && _passwordForm.empty())
        setError("password", kTopLevel, tr("Missing input"));
    // A forward-only address needs forwarding on and somewhere to forward
    // to: the refusal names the one of the two that is missing.
    if (!_mailbox && !_forwardEnabled && !_forwardAddresses.empty())
        setError("forward_enabled", SavePath{"forward", "enabled"}, tr("Missing input"));
    else if (!_mailbox && !_forwardEnabled)
        setError("forward_addresses", SavePath{"forward", "addresses"}, tr("Missing input"));
    else if (_forwardEnabled && _forwardAddresses.empty())
        setError("forward_addresses", SavePath{"forward", "addresses"}, tr("Missing input"));
    else if (_forwardAddresses.size() > _forwardsLimit)
        setError("forward_addresses", SavePath{"forward", "addresses"}, tr("Too many destination addresses"));
    if (_forwardEnabled && !_forwardAddresses.empty() && _forwardAddresses.size() <= _forwardsLimit &&
        (_id == 0 || addressChanged || isModified("aliases") || isModified("forward_enabled") ||
         isModified("forward_addresses")))
        checkForwardLoop(db);

    if (_mailbox)
        columns["MB_QUOTASIZE"] = static_cast<unsigned long>(_quotaSize * 1024);
    else
        columns["MB_QUOTASIZE"] = static_cast<const char*>(nullptr);
    applyServerFeatures(db, columns);
    throwOnError();

    columns["MB_AUTOCONFIG"] = autoConfigCode(_autoConfig);
    if (isModified("password") && !_password.empty()) {
        _passwordForm = HashedAhead::take(&Mailbox::hashPassword, _password);
        _storedPassword = Crypt::encrypt(_passwordForm);
        columns["MB_PASSWORD"] = _storedPassword;
    }
    if (isModified("limit_perHour")) {
        if (isNull("limit_perHour")) {
            columns["MB_LIMIT_HOUR"] = static_cast<const char*>(nullptr);
            _hasLimitPerHour = false;
            _limitPerHour = 0;
        } else {
            columns["MB_LIMIT_HOUR"] = static_cast<unsigned long>(_limitPerHour);
        }
    }
    if (_id == 0)
        writeNew(db, user, columns);
    else
        writeChange(db, user, columns);
    sendAfterCommit(tx, db);
    tx.commit();
}

void Mailbox::writeNew(DB::Connection& db, const UserInfo& user, ExtraValues& columns)
{
    columns["MB_STATUS"] = 0u;
    columns["MB_FOLDER"] = static_cast<int>(getNextMbFolder(db, static_cast<unsigned long>(_accountId)));
    columns["MB_CONTRACTID"] = static_cast<unsigned long>(_accountId);
    columns["MB_MAILSERVERID"] = static_cast<unsigned long>(_mailServerId);
    _id = addRecord(db, "MAILBOXES", columns, true, false);
    _status = 0;
    for (const auto& alias : _aliases) {
        auto st = db.prepare("INSERT INTO MAILALIASES (MA_MAILBOXID, MA_NAME) VALUES (:1, :2)");
        st->bindUInt64(&_id);
        st->bindString(alias.c_str());
        st->execute();
    }
    // Also with forwarding off: the targets are kept for when it is on.
    for (const auto& address : _forwardAddresses) {
        auto st = db.prepare("INSERT INTO MAILFORWARDS (MF_MAILBOXID, MF_ADDRESS) VALUES (:1, :2)");
        st->bindUInt64(&_id);
        st->bindString(address.c_str());
        st->execute();
    }
    DB::logfCommitted(db, Log::INFO, "Mailbox '%s' successfully added.", _name.c_str());
    DbLog::log(db, user, LogEvents::MAILBOX_ADDED, DbLog::LEVEL_INFO, "Mailbox added", getAddress());
}

void Mailbox::writeChange(DB::Connection& db, const UserInfo& user, ExtraValues& columns)
{
    _status &= ~kStatusError;
    columns["MB_STATUS"] = static_cast<unsigned int>(_status | kStatusEdit);
    updateRecord(db, "MAILBOXES", "MB_ID", _id, columns, false);
    if (isModified("aliases"))
        syncChildRows(db, "MAILALIASES", "MA_MAILBOXID", "MA_NAME", "MA_DELETE", _aliases);
    if (isModified("forward_addresses"))
        syncChildRows(db, "MAILFORWARDS", "MF_MAILBOXID", "MF_ADDRESS", "MF_DELETE", _forwardAddresses);
    DB::logfCommitted(db, Log::INFO, "Mailbox '%s' successfully edited.", _name.c_str());
    DbLog::log(db, user, LogEvents::MAILBOX_EDITED, DbLog::LEVEL_INFO, "Mailbox edited", getAddress());
}

// Live rows stay when still wanted; the others are marked removed, each
// with a mark of its own, and wait for the mail server's confirmation.
// Table and column names come from this file, never from input.
void Mailbox::syncChildRows(DB::Connection& db, const char* table, const char* idColumn, const char* valueColumn,
                            const char* deleteColumn, const std::vector<std::string>& wanted)
{
    std::vector<std::pair<std::string, int64_t>> live;
    {
        const std::string sql = std::string("SELECT * FROM ") + table + " WHERE " + idColumn + "=:1 AND " +
                                deleteColumn + "=0";
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(&_id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            live.emplace_back(row->isNull(valueColumn) ? "" : row->string(valueColumn), row->int64(deleteColumn));
    }
    std::vector<std::string> toAdd = wanted;
    int64_t mark = 0;
    for (size_t i = 0; i < live.size(); ++i) {
        if (i == 0) {
            const std::string sql =
                std::string("SELECT MAX(") + deleteColumn + ") AS MARK FROM " + table + " WHERE " + idColumn + "=:1";
            auto st = db.prepare(sql.c_str());
            st->bindUInt64(&_id);
            st->execute();
            DB::Row* row = st->fetchRow();
            mark = (row && !row->isNull("MARK") ? row->int64("MARK") : 0) + 1;
        }
        const auto& [value, current] = live[i];
        auto kept = std::find(toAdd.begin(), toAdd.end(), value);
        if (kept != toAdd.end()) {
            toAdd.erase(kept);
            continue;
        }
        const std::string sql = std::string("UPDATE ") + table + " SET " + deleteColumn + "=:1 WHERE " + idColumn +
                                "=:2 AND " + valueColumn + "=:3 AND " + deleteColumn + "=:4";
        auto st = db.prepare(sql.c_str());
        st->bindInt64(&mark);
        st->bindUInt64(&_id);
        st->bindString(value.c_str());
        st->bindInt64(&current);
        st->execute();
        ++mark;
    }
    for (const auto& value : toAdd) {
        const std::string sql =
            std::string("INSERT INTO ") + table + " (" + idColumn + ", " + valueColumn + ") VALUES (:1, :2)";
        auto st = db.prepare(sql.c_str());
        st->bindUInt64(&_id);
        st->bindString(value.c_str());
        st->execute();
    }
}

void Mailbox::savePassword(DB::Connection& db, const std::string& fresh, const std::string& passwordForm)
{
    if (!password(fresh))
        throwOnError();
    // The same password again is still a change the owner asked for.
    setModified("password");
    ExtraValues columns;
    _passwordForm = passwordForm;
    _storedPassword = Crypt::encrypt(_passwordForm);
    columns["MB_PASSWORD"] = _storedPassword;
    _status &= ~kStatusError;
    columns["MB_STATUS"] = static_cast<unsigned int>(_status | kStatusEdit);
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    updateRecord(db, "MAILBOXES", "MB_ID", _id, columns, false);
    sendAfterCommit(tx, db);
    tx.commit();
}

} // namespace Objects
