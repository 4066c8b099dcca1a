// A contract's save: the checks and rows are the contract's own
// (Objects/Accounts/AccountRows.cpp); this orders them, makes or changes
// its system user, tells the mailboxes of a new sending limit and offers
// what the agents get after the COMMIT. And what a saved plan means for
// its contracts; the hooks and bus subscriptions the records reach it by.

#include "server/Objects/Changes/ContractChange.h"

#include "server/Objects/Core/ContractHooks.h"
#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Mail/Mailbox.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Plans/Template.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Servers/Server.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Objects {

namespace {

bool hasUpper(const std::string& s)
{
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

void ContractChange::templateChanged(DB::Connection& db, const Template& plan)
{
    std::vector<uint64_t> ids;
    {
        auto s = db.prepare("SELECT HC_ID FROM HOSTINGCONTRACTS WHERE HC_PLANID=:1 AND HC_DELETED=0");
        uint64_t planId = plan.getId();
        s->bindUInt64(&planId);
        s->execute();
        while (DB::Row* row = s->fetchRow())
            ids.push_back(row->uint64("HC_ID"));
    }
    const bool mailLimitChanged = plan.isModified("limitPerHour");
    for (uint64_t id : ids) {
        // The plan's save marked the contract's configuration as due; it
        // goes to a connected agent now, else at the agent's next report.
        checkPendingOperations(db, 0, id, 0, 0);
        Account contract(db, static_cast<unsigned long>(id), "en", false);
        // A contract without a mail server has no mailboxes to configure;
        // it must not keep the contracts after it from theirs.
        if (!mailLimitChanged || contract._mailServerId == 0)
            continue;
        Mailbox::checkPendingOperationsByAccount(*contract.getMailServer(db), db, contract._id, 0);
    }
}

void ContractChange::save(DB::Connection& db, const UserInfo& user)
{
    DB::Transaction tx(db, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
    const bool isNew = _c._id == 0;
    const std::vector<const char*> none;
    if (isNew)
        _c._ownerId = user.getCustomerId();
    if (_c._ownerId != user.getCustomerId() && !_c._moving && !_c.modified.empty()) {
        for (const auto& key : _c.modified) {
            if (std::find(_c._userEditWhitelist.begin(), _c._userEditWhitelist.end(), key)
                != _c._userEditWhitelist.end())
                continue;
            auto parts = StringUtil::split<std::vector<std::string>>(key, "_", true, false);
            std::vector<const char*> path;
            for (const auto& p : parts)
                path.push_back(p.c_str());
            _c.setError(path.back(), path.size() > 1 ? path : none,
                        I18n::gettext(_c.language, "Value can't be modified"));
        }
    }
    if (isNew) {
        if (hasUpper(_c._name))
            _c.setError("name", none, I18n::gettext(_c.language, "Only lower-case letters allowed"));
        // A new name is lower case (an upper-case one is refused above),
        // but an older version stored names with capitals, which SQLite's
        // "=" tells apart: its LIKE compares without case and walks the
        // name's index without case. Its "_" matches any one character, so
        // each row it finds is compared here, without case too.
        std::string lower = _c._name;
        StringUtil::toLower(lower);
        auto s = db.prepare("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_NAME LIKE :1");
        s->bindString(lower.c_str());
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            std::string stored = row->isNull("HC_NAME") ? "" : row->string("HC_NAME");
            StringUtil::toLower(stored);
            if (stored == lower)
                throw basic_Object::ObjectExistsException("Account " + _c._name + " already exists");
        }
        auto b = db.prepare("SELECT BL_NAME FROM ACCOUNTBLACKLIST WHERE BL_NAME=:1");
        b->bindString(lower.c_str());
        b->execute();
        if (b->fetchRow())
            throw basic_Object::InputException("Invalid account name (forbidden)");
    } else if ((_c._loadedCustomers == 0) != (_c._customers == 0)) {
        _c.setError("customers", none, I18n::gettext(_c.language, "Invalid value"));
    }
    if (!isNew) {
        try {
            if (_c._templateId != _c._loadedTemplateId) {
                if (_c._templateId)
                    _c._plan = std::make_unique<Template>(db, user, _c._templateId, true);
                else
                    _c._plan.reset();
            } else if (_c._templateName != _c._loadedTemplateName) {
                if (!_c._templateName.empty())
                    _c._plan = std::make_unique<Template>(db, user, _c._templateName);
                else
                    _c._plan.reset();
            }
            if (_c._plan) {
                _c._templateId = _c._plan->getId();
                _c._templateName = _c._plan->getName();
                _c.fromTemplate(*_c._plan, &_c._overwritten);
            } else {
                _c._templateId = 0;
                _c._templateName.clear();
            }
        } catch (const basic_Object::NotFoundException&) {
            _c.setError("templateId", none, I18n::gettext(_c.language, "Invalid template or not permitted"));
        }
    }
    if (_c._customers == 0)
        _c._resaleable = false;
    if (_c._mailaddrs > 0 && (_c._mailboxes > _c._mailaddrs || _c._mailboxes == -1))
        _c.setError("mailboxes", none,
                    I18n::gettext(_c.language,
                                  "The number of mailboxes must not be greater than the number of mail addresses."));

    // The reseller's web server a new contract goes to (0: none).
    uint64_t resellerServer = 0;
    // The servers a new contract takes from its reseller contract: no
    // server of the input's needs checking for them.
    Account::ChosenServers inherited;
    if (_c._moving && !isNew) {
        // move placed the contract; the reseller it went to is checked by id,
        // since the acting user may see it only through its customer.
        if (_c._rcid) {
            try {
                Account reseller(db, static_cast<unsigned long>(_c._rcid), _c.language, false);
                _c.checkResellerAccountLimits(db, reseller);
            } catch (const basic_Object::NotFoundException&) {
                _c.setError("resellerAccount", none,
                            I18n::gettext(_c.language, "Invalid reseller account or not permitted"));
            }
        }
    } else if (!_c._resellerAccount.empty() && _c._ownerId == user.getCustomerId()) {
        try {
            Account reseller(db, user, _c._resellerAccount, "");
            if (reseller._customers == 0)
                _c.setError("resellerAccount", none, I18n::gettext(_c.language, "Not a reseller account"));
            _c._rcid = reseller._id;
            _c.checkResellerAccountLimits(db, reseller);
            if (isNew) {
                if (reseller._serverId) {
                    // The contract's web space goes where its reseller's is,
                    // so that server's agent must be there to take it.
                    if (!Server::get(db, static_cast<unsigned long>(reseller._serverId), user.getLanguage())
                             ->isConnected())
                        _c.setError("resellerAccount", none, I18n::gettext(_c.language, "Webserver offline"));
                    _c._serverId = reseller._serverId;
                    resellerServer = _c._serverId;
                    inherited.web = true;
                }
                if (reseller._mailServerId) {
                    _c._mailServerId = reseller._mailServerId;
                    inherited.mail = true;
                }
                if (reseller._dbServerId) {
                    _c._dbServerId = reseller._dbServerId;
                    inherited.db = true;
                }
            }
        } catch (const basic_Object::NotFoundException&) {
            _c.setError("resellerAccount", none,
                        I18n::gettext(_c.language, "Invalid reseller account or not permitted"));
        }
    }
    if (_c.isModified("lac_enabled") && _c._lacEnabled)
        _c.checkLacServer(db, isNew, resellerServer != 0, resellerServer);
    _c.checkLacValues();
    Account::ColumnValues values;
    _c.siteBuilderColumns(db, values);
    _c.throwOnError();

    // A contract that is no reseller contract keeps NULL there: a number,
    // even 0, makes the pending-work queries take it for one.
    if ((_c._plan ? _c._plan->getCustomers() : _c._customers) == 0)
        values["HC_MAXCUSTOMERS"] = static_cast<const char*>(nullptr);
    const Account::ChosenServers chosen = _c.chooseTopLevelServers(db, user);
    if (isNew)
        _c.checkNamedServers(db, user, chosen, inherited);
    _c.codedColumns(db, values);
    _c.logRotateColumns(values);
    _c.statusWordColumn(values);
    _c.throwOnError();

    _c.writeContractRow(db, isNew, values, chosen);
    writeSystemUserOrResellerData(db, user, isNew, chosen);
    _c.writeBackupPlans(db);
    _c.writePermissions(db, user, isNew);
    if (isNew || _c.isModified("lac_enabled") || _c.isModified("lac_memMax") || _c.isModified("lac_tasksMax"))
        _c.writeLac(db);
    if (!isNew && _c._customers != 0)
        _c.updateDerivedAccounts(db, user, static_cast<unsigned long>(_c._id), 0, !_c._overprovisioning);
    if (_c.isModified("phpSettings"))
        _c.savePhpSettings(db, user);
    _c._mailLimitChanged = !isNew && _c.isModified("limitPerHour") && _c._customers == 0;
    if (!isNew && _c.isModified("limitPerHour"))
        Mailbox::accountPolicyLimitUpdated(db, _c._id);
    // After the COMMIT the agents get what the rows now mark: the web work
    // (configuration, system user) and, after a new hourly mail limit, the
    // mailboxes. A contract that was moved, or carried down from its
    // reseller's, waits for its agents' next report.
    if (!_c._moving) {
        ContractSends& sends = ContractSends::of(tx, db);
        checkPendingAfterCommit(sends, _c._serverId, _c._id);
        if (_c._mailLimitChanged)
            Mailbox::checkPendingAfterCommit(sends, _c._mailServerId, _c._id);
        if (!isNew && _c.isModified("status_email"))
            sends.offer(
                ContractSends::Step::Mailboxes, "mail lock of contract " + std::to_string(_c._id), _c._mailServerId,
                [id = _c._id](Server& server, DB::Connection& conn) { Mailbox::sendMailLocks(server, conn, id, 0); });
    }
    DB::logfCommitted(db, Log::INFO,
                      isNew ? "Account '%.64s' successfully added." : "Account '%.64s' successfully edited.",
                      _c._name.c_str());
    DbLog::log(db, user, isNew ? LogEvents::ACCOUNT_ADDED : LogEvents::ACCOUNT_EDITED, DbLog::LEVEL_INFO,
               isNew ? "Account added" : "Account edited", _c._name);
    _c._loadedTemplateId = _c._templateId;
    _c._loadedTemplateName = _c._templateName;
    _c.keepLoadedCopies();
    _c.modified.clear();
    _c.nullFields.clear();
    _c._moving = false;
    tx.commit();
}

void ContractChange::writeSystemUserOrResellerData(DB::Connection& db, const UserInfo& user, bool isNew,
                                                   const Account::ChosenServers& chosen)
{
    static const auto shellOf = [](const std::string& shell) {
        return shell == "scponly"                       ? FtpAccount::SHELL_SCPONLY
            : (shell == "shell" || shell == "webShell") ? FtpAccount::SHELL_SHELL
                                                        : FtpAccount::SHELL_NONE;
    };
    if (_c._customers != 0) {
        if (isNew)
            ResellerSettings::createSettingsEntry(db, _c._customerId);
        else if (chosen.web || chosen.mail || chosen.db)
            _c.handDownServers(db, chosen);
        return;
    }
    if (_c._systemUserId == 0 && _c._serverId != 0) {
        auto server = Server::get(db, static_cast<unsigned long>(_c._serverId), _c.language);
        std::string login = _c._name;
        StringUtil::toLower(login);
        FtpAccount account(db, *server, _c, login, _c.language);
        account.shell(shellOf(_c._shell));
        account.store(db, user);
        _c._systemUserId = account.getId();
        _c._systemUserLogin = login;
    } else if (_c.isModified("shell") && _c._systemUserId != 0) {
        FtpAccount account(db, static_cast<unsigned long>(_c._systemUserId), _c.language);
        account.shell(shellOf(_c._shell));
        account.store(db, user);
    }
    // A contract that has no system user yet (no web server) has nothing
    // for the web server to update.
    if (!isNew && _c.isModified("webspace") && _c._systemUserId != 0) {
        uint64_t status = 0;
        {
            auto s = db.prepare("SELECT AC_STATUS FROM ACCOUNTS WHERE AC_ID=:1");
            s->bindUInt64(&_c._systemUserId);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                throw basic_Object::NotFoundException(_c.language, "Account.AC_ID", _c._systemUserId);
            status = row->uint64("AC_STATUS") | FtpAccount::kStatusUpdate;
        }
        auto s = db.prepare("UPDATE ACCOUNTS SET AC_STATUS=:1 WHERE AC_ID=:2");
        s->bindUInt64(&status);
        s->bindUInt64(&_c._systemUserId);
        s->execute();
    }
}

void ContractChange::install()
{
    ContractHooks hooks;
    hooks.save = [](DB::Connection& db, Account& contract, const UserInfo& user) {
        ContractChange(contract).save(db, user);
    };
    hooks.remove = [](DB::Connection& db, Account& contract, const UserInfo& user) {
        ContractChange(contract).remove(db, user);
    };
    hooks.pending = checkPendingOperations;
    ContractHooks::install(std::move(hooks));
}

void ContractChange::subscribe()
{
    msgBus.connect(MessageBusTypes::FtpAccountCreated, UUIDv4(), &handleFtpAccountCreated);
    for (MessageBusTypes topic :
         {MessageBusTypes::FtpAccountDeleted, MessageBusTypes::DatabaseDeleted, MessageBusTypes::MailboxDeleted,
          MessageBusTypes::TlsCertDeleted, MessageBusTypes::BackupDeleted, MessageBusTypes::SiteBuilderSiteDeleted})
        msgBus.connect(topic, UUIDv4(), &handleAccountObjectDeletion);
}

} // namespace Objects
