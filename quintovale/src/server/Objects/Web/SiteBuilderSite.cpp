#include "server/Objects/Web/SiteBuilderSite.h"

#include "common/Crypt.h"
#include "server/MessageBus/MessageBus.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/SqlParts.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/HostNames.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace Objects {

std::mutex SiteBuilderSite::_checkPendingMtx;

const char* const SiteBuilderSite::kDomainPattern =
    "(*UTF8)(?s)(?=^.{3,254}$)(?=^.{1,63}(\\..{1,63})+$)(?!^.*\\.\\d+$)^([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}"
    "\\p{N}\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?(\\.([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}"
    "\\p{S}]\\p{Mn}*|-)*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)+$";

namespace {

// Letters and digits; the deploy password is a secret, so the generator
// behind createRandomString is the system's secure one.
const char* const kPasswordAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXZYabcdefghijklmnopqrstuvwxzy1234567890";

const char* const kTaken = "Domain already used for sitebuilder site";

bool duplicateKey(const std::exception& e)
{
    const std::string what = e.what();
    return what.find("Duplicate entry") != std::string::npos ||
           what.find("UNIQUE constraint failed") != std::string::npos;
}

std::string encrypted(const nlohmann::json& document)
{
    return Crypt::encrypt(document.dump());
}


// The sites of a contract that the caller reaches through the site-builder
// right, narrowed by `narrow` (a site's host as :7 when `host` is given),
// run and ready to fetch from.
std::unique_ptr<DB::Statement> reachableSites(DB::Connection& db, const Account& account, const UserInfo& user,
                                              const char* narrow, const std::string* host)
{
    SqlParts::ContractRight right(user, Rights::HOSTING_SITEBUILDER.module(), Rights::HOSTING_SITEBUILDER.permission());
    uint64_t contract = account.getId();
    const std::string sql = std::string("SELECT SBSITES.*, HC_ID FROM ") + SqlParts::contractPermissionSet() +
                            ", HOSTINGCONTRACTS LEFT JOIN SBSITES ON SBS_CONTRACTID=HC_ID WHERE PERM.CP_OBJECTID=HC_ID "
                            "AND HC_DELETED=0 AND HC_ID=:6 AND " +
                            narrow;
    auto s = db.prepare(sql.c_str());
    right.bind(*s);
    s->bindUInt64(&contract);
    if (host)
        s->bindString(host->c_str());
    s->execute();
    return s;
}

} // namespace

void SiteBuilderSite::declare()
{
    _rules = {{"domain", TYPE_STRING, "SBS_DOMAIN", FLAG_REQUIRED, "Invalid input", &_domain,
               &SiteBuilderSite::domain, FormCheck::regex(kDomainPattern), {}}};
}

SiteBuilderSite::SiteBuilderSite(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

SiteBuilderSite::SiteBuilderSite(DB::Connection& db, const Account& account, const std::string& name,
                                 const UserInfo& user)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    auto s = reachableSites(db, account, user, "SBS_DOMAIN=:7", &name);
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("SBS_ID"))
        throw NotFoundException(language, "SiteBuilderSite", name);
    load(row);
}

SiteBuilderSite::SiteBuilderSite(DB::Connection& db, unsigned long id, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    uint64_t key = id;
    auto s = db.prepare("SELECT SBSITES.* FROM SBSITES WHERE SBS_ID=:1");
    s->bindUInt64(&key);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "SiteBuilderSite", key);
    load(row);
}

SiteBuilderSite::SiteBuilderSite(DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    load(row);
}

SiteBuilderSite::SiteBuilderSite(const nlohmann::json& input, const Account& account, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    _contractId = account.getId();
    _extensionCfgId = account.getSiteBuilderCfgId();
    fromJson(input);
}

void SiteBuilderSite::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("SBS_ID");
    _extensionCfgId = row->uint64("SBS_EXTENSIONCFGID");
    _ftpAccountId = row->isNull("SBS_FTPACCOUNTID") ? 0 : row->uint64("SBS_FTPACCOUNTID");
    _contractId = row->uint64("SBS_CONTRACTID");
    if (!row->isNull("SBS_SITECFG"))
        _siteConfig = nlohmann::json::parse(Crypt::decrypt(row->string("SBS_SITECFG")));
    if (!row->isNull("SBS_STATUS"))
        _status = static_cast<uint8_t>(row->uint32("SBS_STATUS"));
    if (!row->isNull("SBS_STATUSMSG"))
        _statusMsg = row->string("SBS_STATUSMSG");
    if (row->hasColumn("SBS_OPID") && !row->isNull("SBS_OPID"))
        _operation = row->uint32("SBS_OPID");
}

void SiteBuilderSite::edit(const nlohmann::json& changes)
{
    fromJson(changes);
}

bool SiteBuilderSite::domain(const std::string& value)
{
    return set("domain", {}, _domain, value);
}

const char* SiteBuilderSite::statusText(uint8_t status)
{
    if (status & ERROR)
        return "Error";
    if (status & CREATING)
        return "Creating";
    if (status & UPDATING)
        return "Updating";
    if (status & DELETING)
        return "Deleting";
    return "Ok";
}

SiteBuilderSite::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    if (!out.is_object())
        out = nlohmann::json::object();
    out["status"] = statusText(_status);
    if (!_statusMsg.empty())
        out["statusMsg"] = _statusMsg;
    return out;
}

void SiteBuilderSite::save(DB::Connection& db, const Account& account, UserInfo& user)
{
    if (!_siteConfig.is_object() || !_siteConfig.contains("config")) {
        if (!_siteConfig.is_object())
            _siteConfig = nlohmann::json::object();
        _siteConfig["config"] = {{"deployType", "external"}};
    }
    bool configChanged = false;
    if (isModified("domain")) {
        // NotFoundException: the host is not one of the contract's.
        (void)HostNames::getIdsByName(db, user.getCustomerId(), _domain, user.getLanguage(), false, account.getId());
        const std::string sql =
            std::string("SELECT SBS_ID FROM SBSITES WHERE SBS_DOMAIN=:1") + (_id ? " AND SBS_ID<>:2" : "");
        auto s = db.prepare(sql.c_str());
        s->bindString(_domain.c_str());
        uint64_t self = _id;
        if (_id)
            s->bindUInt64(&self);
        s->execute();
        if (s->fetchRow())
            throw ObjectExistsException(kTaken);
        _siteConfig["config"]["domain"] = _domain;
        configChanged = true;
    }
    try {
        if (_id) {
            ExtraValues extra{{"SBS_STATUS", static_cast<unsigned int>(UPDATING)}};
            if (configChanged)
                extra["SBS_SITECFG"] = encrypted(_siteConfig);
            updateRecord(db, "SBSITES", "SBS_ID", _id, extra, false);
            _status = UPDATING;
            newOperation(db);
            return;
        }
        ExtraValues extra{{"SBS_CONTRACTID", static_cast<unsigned long>(_contractId)},
                          {"SBS_STATUS", static_cast<unsigned int>((_status & FTP_READY) | CREATING)},
                          {"SBS_EXTENSIONCFGID", static_cast<unsigned long>(_extensionCfgId)},
                          {"SBS_OPID", 1u}};
        if (_ftpAccountId)
            extra["SBS_FTPACCOUNTID"] = static_cast<unsigned long>(_ftpAccountId);
        throwOnError();
        _id = addRecord(db, "SBSITES", extra, true, false);
        _status = static_cast<uint8_t>((_status & FTP_READY) | CREATING);
        _operation = 1;
    } catch (const DB::DBException& e) {
        // A save of the same host that ran at the same time committed
        // first: the unique index, not the look-up above, had the last word.
        if (duplicateKey(e))
            throw ObjectExistsException(kTaken);
        throw;
    }
    if (!_ftpAccountId)
        createDeployAccount(db, account, user);
}

void SiteBuilderSite::createDeployAccount(DB::Connection& db, const Account& account, UserInfo& user)
{
    // The encrypted id in lower-case hex, not in its usual URL-safe base64:
    // the deploy login becomes a system name on the agent, which takes no
    // upper-case letter, and a key that began with "-" would read as an
    // option in a command line.
    std::vector<unsigned char> raw;
    Base64::decode(user.encryptId(static_cast<uint32_t>(_id)), raw, true);
    const std::string key = StringUtil::toHex(raw.data(), raw.size());
    const std::string password = StringUtil::createRandomString(32, kPasswordAlphabet);
    const std::string path = "apps/builder/" + key;
    FtpAccount ftp(db, nlohmann::json{{"login", "sb-" + key}, {"password", password}, {"baseDir", path}}, account,
                   user.getLanguage(), FtpAccount::INTERNAL_DEPLOY);
    ftp.save(db, user);
    _ftpAccountId = ftp.getId();
    auto server = account.getWebServer(db);
    _siteConfig["config"]["ftpaccount"] = {
        {"login", ftp.getLogin()}, {"password", password}, {"baseDir", "/"}, {"host", server->hostname}};
    ExtraValues extra{{"SBS_FTPACCOUNTID", static_cast<unsigned long>(_ftpAccountId)},
                      {"SBS_SITECFG", encrypted(_siteConfig)},
                      {"SBS_PATH", path}};
    updateRecord(db, "SBSITES", "SBS_ID", _id, extra, false);
}

void SiteBuilderSite::remove(DB::Connection& db)
{
    uint32_t status = DELETING;
    uint64_t id = _id;
    auto s = db.prepare("UPDATE SBSITES SET SBS_STATUS=:1 WHERE SBS_ID=:2");
    s->bindUInt32(&status);
    s->bindUInt64(&id);
    s->execute();
    s.reset();
    _status = DELETING;
    newOperation(db);
}

void SiteBuilderSite::newOperation(DB::Connection& db)
{
    // Raised in the database, not from the number this object loaded: a
    // pass may have sent the row meanwhile under the next number, and an
    // answer to that must not match the new work either.
    uint64_t id = _id;
    {
        auto s = db.prepare("UPDATE SBSITES SET SBS_OPID=SBS_OPID+1 WHERE SBS_ID=:1");
        s->bindUInt64(&id);
        s->execute();
    }
    auto s = db.prepare("SELECT SBS_OPID FROM SBSITES WHERE SBS_ID=:1");
    s->bindUInt64(&id);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        _operation = row->uint32("SBS_OPID");
}

uint64_t SiteBuilderSite::countByAccount(DB::Connection& db, uint64_t contractId)
{
    auto s = db.prepare("SELECT COUNT(*) AS SITECOUNT FROM SBSITES WHERE SBS_CONTRACTID=:1");
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row || row->isNull("SITECOUNT"))
        throw std::runtime_error("No result for count sitebuilder sites by account");
    return row->uint64("SITECOUNT");
}

std::vector<SiteBuilderSite> SiteBuilderSite::getList(DB::Connection& db, const Account& account,
                                                      const UserInfo& user)
{
    auto s = reachableSites(db, account, user, "SBS_ID IS NOT NULL", nullptr);
    std::vector<SiteBuilderSite> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, user.getLanguage());
    return out;
}

bool SiteBuilderSite::deleteByAccountId(DB::Connection& db, uint64_t contractId)
{
    std::vector<SiteBuilderSite> sites;
    {
        auto s = db.prepare("SELECT SBSITES.* FROM SBSITES WHERE SBS_CONTRACTID=:1");
        s->bindUInt64(&contractId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            sites.emplace_back(row, "en");
    }
    for (auto& site : sites)
        if (!(site.getStatus() & DELETING))
            site.remove(db);
    msgBus.send(MessageBusTypes::SiteBuilderPending, UUID(), nlohmann::json());
    return sites.empty();
}

void SiteBuilderSite::updateConfigStorage(DB::Connection& db, uint64_t siteId, const nlohmann::json& storage)
{
    nlohmann::json document = nlohmann::json::object();
    {
        auto s = db.prepare("SELECT SBS_SITECFG FROM SBSITES WHERE SBS_ID=:1");
        s->bindUInt64(&siteId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return;
        if (!row->isNull("SBS_SITECFG"))
            document = nlohmann::json::parse(Crypt::decrypt(row->string("SBS_SITECFG")));
    }
    document["storage"] = storage;
    const std::string text = encrypted(document);
    auto s = db.prepare("UPDATE SBSITES SET SBS_SITECFG=:1 WHERE SBS_ID=:2");
    s->bindString(text.c_str());
    s->bindUInt64(&siteId);
    s->execute();
}

} // namespace Objects
