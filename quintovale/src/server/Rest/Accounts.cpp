#include "server/Rest/Accounts.h"

#include "server/Lists/Accounts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Backup/Backup.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Servers/IpGroup.h"
#include "server/Objects/Web/PhpSettingAccount.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/Objects/Plans/Template.h"
#include "server/Rest/Confirmation.h"
#include "server/Rest/GenericList.h"
#include "server/Session/WebSession.h"
#include "server/Objects/Changes/ContractChange.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <optional>

namespace RestApi1 {

namespace {


std::vector<Permissions::Pair> ownPairs(const std::string& customerNumber)
{
    if (customerNumber.empty())
        return {Rights::HOSTING_CONTRACT};
    return {Rights::PANEL_CUSTOMERS};
}

// Moving and removing a contract, its limits and its mail lock are its
// owner's: the customer that sold it, or holds it as its own. Its holder
// below a seller (a reseller's customer, or the administrator acting as
// it) would otherwise move it to itself, out of the seller's hands and the
// limits the seller grants, or end what the seller sold; a save keeps a
// holder to the few members of its own (the comment, its statistics).
bool ownersAct(const AuthSession& session, const Objects::Account& account)
{
    const uint64_t caller = session.getCustomerId();
    if (account.getOwnerId() != 0)
        return account.getOwnerId() == caller;
    // No owner stored (its customer was removed, or the row is older than
    // owners): a caller above the holder sold it, and the provider holds
    // its own with none above it.
    return caller == 1 || account.getCustomerId() != caller;
}

void refuseUnlessOwner(const AuthSession& session, const Objects::Account& account)
{
    if (!ownersAct(session, account))
        throw Http::exception(Http::UNAUTHORIZED,
                              I18n::gettext(session.getLanguage(), "Not authorised for this operation"));
}

// What the caller, as it acts, may do with the contract it reads: the
// tests the routes below run (the right was checked for the read; each
// change needs its CRUD bit too), so that a page offers only what the
// panel then carries out, decided here and not again in the browser.
nlohmann::json contractActions(const AuthSession& session, const Objects::Account& account)
{
    const bool owner = ownersAct(session, account);
    const bool update = owner && session.hasCRUD(UserInfo::CRUD_UPDATE);
    return {{"change", update}, {"move", update && account.getCustomers() == 0},
        {"remove", owner && session.hasCRUD(UserInfo::CRUD_DELETE)}};
}

void decryptPlanIds(const AuthSession& session, nlohmann::json& body)
{
    if (!body.is_object())
        return;
    if (body.contains("templateId") && body["templateId"].is_string())
        session.decryptId(body["templateId"], {});
    if (body.contains("backup") && body["backup"].is_object() && body["backup"].contains("plans"))
        for (auto& plan : body["backup"]["plans"])
            if (plan.is_object() && plan.contains("id") && plan["id"].is_string())
                session.decryptId(plan, {"id"});
}

// An empty change: null, or an object or array without members.
bool emptyBody(const nlohmann::json& body)
{
    return body.is_null() || ((body.is_object() || body.is_array()) && body.empty());
}

std::string stringMember(const nlohmann::json& body, const char* name)
{
    if (!body.is_object() || !body.contains(name))
        return std::string();
    // A member that is no string is the client's type error (400).
    return body[name].get<std::string>();
}

} // namespace

unsigned Accounts::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/accounts";
    const std::string one = base + "/{account:" + Pattern::account + "}";
    router.get(base, true, HttpRouter::Handler(&Accounts::getList));
    router.post(base, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { post(r, b, ""); }));
    router.get(one, true, HttpRouter::Handler([](HttpRequest& r) { get(r, ""); }));
    router.patch(one, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { patch(r, b, ""); }));
    router.del(one, true, HttpRouter::Handler([](HttpRequest& r) { del(r, ""); }));
    router.patch(one + "/move", true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) { move(r, b, ""); }));
    const std::string webspace = apiPrefix() + "/webspace/{account:" + Pattern::account + "}";
    router.get(webspace + "/traffic", true, HttpRouter::Handler(&Accounts::webspaceTraffic));
    router.post(webspace + "/exec", true, HttpRouter::JsonHandler(&Accounts::webspaceExec));
    return 8;
}

void Accounts::getList(HttpRequest& request)
{
    {
        DB::Connection conn = DbPool::getConnection();
        Objects::Screenshot::cleanupExpired(conn);
    }
    // The whole value names a form; anything else is the list's own flag.
    if (request.hasParam("show")) {
        const std::string& show = request["show"];
        if (show == "new")
            return showNew(request);
        if (show == "new-db")
            return showNewDb(request);
        if (show == "new-domain")
            return showNewDomain(request, nullptr);
    }
    GenericList::get2<Lists::Accounts>(request, {Rights::HOSTING_CONTRACT, Rights::SERVER_USE}, std::string());
}

// The extra members of one account's read, defined at the end of this file.
namespace {
void encryptPlanBackupIds(const AuthSession& session, nlohmann::json& owner);
void addIpGroups(DB::Connection& conn, const Objects::Account& account, nlohmann::json& data);
void addTemplateList(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                     nlohmann::json& data);
void addPhpSettings(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                    const std::string& customerNumber, nlohmann::json& data);
void addBackups(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                nlohmann::json& data);
void addQuotaNote(DB::Connection& conn, uint64_t contractId, nlohmann::json& data);
nlohmann::json overrideNames(const std::vector<std::string>& overwritten);
} // namespace

void Accounts::get(HttpRequest& request, const std::string& customerNumber)
{
    // On SQLite's read-only connections (WAL) the session's check and the
    // answer's dozen reads share one read transaction: starting one is the
    // largest single cost of a small statement, and a GET paid two. What
    // the check writes (the touch of the last access, a refusal's record)
    // goes to the writer beside it and lands whether or not this view is
    // committed. Where the writer is the only connection, a check's write
    // inside a deferred read would have to upgrade its lock (and be undone
    // with the view by a refusal): there the check reads on its own first.
    DB::Connection conn = DbPool::getReadConnection();
    std::optional<DB::Transaction> view;
    if (conn.readOnly())
        view.emplace(conn, DB::Transaction::Kind::Reads);
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    bool showOverride = false, showTemplate = false, showPhp = false, showBackup = false;
    if (request.hasParam("show")) {
        for (const auto& flag : StringUtil::split<std::vector<std::string>>(request["show"], ",", true, false)) {
            if (flag == "override")
                showOverride = true;
            else if (flag == "template")
                showTemplate = true;
            else if (flag == "phpSettings")
                showPhp = true;
            else if (flag == "backup")
                showBackup = true;
            else
                throw Http::exception(Http::BAD_REQUEST, std::string(I18n::gettext(lang, "Invalid search flag:")) + " " + flag);
        }
    }
    // One view for the dozen reads of the answer: SQLite then takes and
    // drops its file lock once instead of around each statement. The sweep
    // of expired screenshots asks within it; when a row is due, its write
    // comes before the reads, as the answer must not show what it removes.
    if (!view)
        view.emplace(conn, DB::Transaction::Kind::Reads);
    if (Objects::Screenshot::expiredDue(conn)) {
        view->commit();
        {
            DB::Connection writer = DbPool::writerFor(conn);
            Objects::Screenshot::cleanupExpired(writer);
        }
        view.emplace(conn, DB::Transaction::Kind::Reads);
    }
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    const bool owner = account.getOwnerId() == session->getCustomerId();
    nlohmann::json data = account;
    nlohmann::json shot = Objects::Screenshot::latestOf(conn, account.getId());
    if (!shot.is_null())
        data["screenshot"] = std::move(shot);
    Lists::Accounts::addState(conn, account.getId(), data, session->getLanguage());
    addQuotaNote(conn, account.getId(), data);
    if (owner && showOverride && account.getTemplateId() != 0) {
        data["override"] = overrideNames(account.getOverwritten());
    }
    if (owner && showTemplate && account.getTemplateId() != 0) {
        nlohmann::json plan = static_cast<nlohmann::json>(account.getTemplate());
        if (plan.is_object()) {
            plan["id"] = account.getTemplateId();
            session->encryptId(plan, {"id"});
        }
        encryptPlanBackupIds(*session, plan);
        data["template"] = plan;
    }
    // The plan's id leaves only together with the plan, and only for the
    // account's owner.
    Lists::Accounts::toCallersView(*session, data, owner && showTemplate);
    // Another customer's contract names that customer and its main user,
    // whom a view acts as for what the customer's rights decide (a new
    // domain on the contract).
    if (account.getCustomerId() != session->getCustomerId())
        data["customer"] = Objects::Customer::mark(conn, account.getCustomerId());
    addIpGroups(conn, account, data);
    data["may"] = contractActions(*session, account);
    if (owner && showTemplate)
        addTemplateList(conn, *session, account, data);
    if (showPhp)
        addPhpSettings(conn, *session, account, customerNumber, data);
    if (showBackup)
        addBackups(conn, *session, account, data);
    view->commit();
    answerData(request, std::move(data));
}

void Accounts::post(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session =
        AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, {Rights::HOSTING_RESELLING, Rights::SERVER_USE});
    DB::Connection conn = DbPool::getConnection();
    uint64_t target = session->getCustomerId();
    if (!customerNumber.empty()) {
        if (!session->hasPermission(Rights::PANEL_CUSTOMERS))
            throw Http::exception(Http::UNAUTHORIZED,
                                  I18n::gettext(session->getLanguage(), "Not authorised for this operation"));
        target = Objects::Customer(conn, *session, customerNumber).getId();
    }
    decryptPlanIds(*session, body);
    Objects::props::refuseUnservedSettings(body, session->getLanguage(), Objects::props::kUnservedContractSettings);
    Objects::Account account(conn, *session, body, static_cast<unsigned long>(target));
    const uint32_t customer = static_cast<uint32_t>(account.getCustomerId());
    const WebSession::SessionRights rightsBefore = WebSession::customerSessionRights(conn, customer);
    DB::Transaction tx(conn);
    Objects::ContractChange(account).save(conn, *session);
    tx.commit();
    WebSession::reloadCustomerPermissions(conn, customer, rightsBefore);
    answerCreated(request, "accounts/" + account.getName());
}

void Accounts::del(HttpRequest& request, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    const bool confirmed = request.getParam("confirm", "^(true|false)?$") == "true";
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    refuseUnlessOwner(*session, account);
    if (!confirmed) {
        nlohmann::json named = account.getDeleteObjects(conn);
        tx.rollback();
        Rest::answerConfirmationRequired(request, lang, std::move(named));
        return;
    }
    Objects::ContractChange(account).remove(conn, *session);
    tx.commit();
    account.throwIfRemovalFailed();
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    answerSuccess(request);
}

void Accounts::patch(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    if (emptyBody(body))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    Objects::props::refuseUnservedSettings(body, lang, Objects::props::kUnservedContractSettings);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    decryptPlanIds(*session, body);
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    account.edit(body);
    Objects::ContractChange(account).save(conn, *session);
    tx.commit();
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    // A change answers 204 as every change of the interface does; only
    // warnings (a reseller account's new limits below what its accounts
    // use) need a body to reach the caller.
    if (account.getWarnings().empty()) {
        answerNoContent(request);
        return;
    }
    request.answer(HttpResponseJson(request, nlohmann::json{{"success", true}, {"warning", account.getWarnings()}},
                                    Http::OK));
}

void Accounts::move(HttpRequest& request, nlohmann::json& body, const std::string& customerNumber)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, ownPairs(customerNumber));
    const std::string& lang = session->getLanguage();
    if (emptyBody(body))
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Missing input"));
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Account account(conn, *session, request.uriVar("account"), customerNumber);
    refuseUnlessOwner(*session, account);
    const std::string target = stringMember(body, "target");
    auto refuse = [&lang](const char* field, const char* text) {
        return basic_Object::InputException(nlohmann::json{{field, I18n::gettext(lang, text)}});
    };
    if (target.empty())
        throw refuse("target", "Missing input");
    // Any other target would leave the account without a customer.
    if (target != "own" && target != "customer" && target != "admin")
        throw refuse("target", "Invalid input");
    std::string customer, resellerAccount;
    if (target == "customer") {
        customer = stringMember(body, "customer");
        if (customer.empty())
            throw refuse("customer", "Missing input");
        resellerAccount = stringMember(body, "resellerAccount");
    }
    account.move(conn, *session, target, customer, resellerAccount);
    Objects::ContractChange(account).save(conn, *session);
    tx.commit();
    WebSession::reloadCustomerPermissions(conn, static_cast<uint32_t>(account.getCustomerId()));
    answerSuccess(request);
}

namespace {

// The ids of the backup plans under "backup"."plans" of an account or plan.
void encryptPlanBackupIds(const AuthSession& session, nlohmann::json& owner)
{
    if (!owner.is_object() || !owner.contains("backup") || !owner["backup"].is_object() ||
        !owner["backup"].contains("plans"))
        return;
    for (auto& plan : owner["backup"]["plans"])
        if (plan.is_object() && plan.contains("id") && plan["id"].is_number())
            session.encryptId(plan, {"id"});
}

void addIpGroups(DB::Connection& conn, const Objects::Account& account, nlohmann::json& data)
{
    nlohmann::json groups = nlohmann::json::array();
    for (const auto& group : account.getIpGroups(conn))
        groups.push_back(group.compactJson());
    data["ipGroups"] = std::move(groups);
}

// The plans the account could take: the caller's reseller plans for a
// reseller account, else the caller's end-customer plans.
void addTemplateList(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                     nlohmann::json& data)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, name] :
         Objects::Template::getTemplateNameList(conn, session.getCustomerId(), account.getCustomers() != 0)) {
        nlohmann::json entry{{"name", name}, {"id", id}};
        session.encryptId(entry, {"id"});
        list.push_back(std::move(entry));
    }
    data["templateList"] = std::move(list);
}

// Why the web space's size limit is not enforced on its server (a file
// system without quotas), as the agent said when it set the limit.
void addQuotaNote(DB::Connection& conn, uint64_t contractId, nlohmann::json& data)
{
    auto s = conn.prepare("SELECT AC_STATUSMSG FROM ACCOUNTS WHERE AC_CONTRACTID=:1 AND "
                          "AC_TYPE=0 AND AC_STATUS=0 AND AC_STATUSMSG IS NOT NULL");
    s->bindUInt64(&contractId);
    s->execute();
    if (DB::Row* row = s->fetchRow())
        data["webspaceUnlimited"] = row->string("AC_STATUSMSG");
}

void addPhpSettings(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                    const std::string& customerNumber, nlohmann::json& data)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& setting : account.loadAvailablePhpSettings(conn, session, customerNumber))
        list.push_back(static_cast<nlohmann::json>(*setting));
    data["phpSettings"] = std::move(list);
}

// The account's web-space backups, newest first, and whether a manual one
// may be made now; they take the place of the plans under "backup".
void addBackups(DB::Connection& conn, const AuthSession& session, const Objects::Account& account,
                nlohmann::json& data)
{
    nlohmann::json list = nlohmann::json::array();
    for (const auto& job : Objects::Backup::getListByObject(conn, Objects::Backup::TYPE_WEB, account.getId())) {
        nlohmann::json entry = job;
        session.encryptId(entry, {"id"});
        list.push_back(std::move(entry));
    }
    data["backup"] = {{"list", std::move(list)},
                      {"manual", account.allowBackupCreation(conn, Objects::Backup::TYPE_WEB, account.getId())}};
}

// The properties an account sets instead of taking them from its plan, as
// the client names them: each once, the log rotation and the log keeping as
// one group each (the account names their modes and values, in either
// spelling), without the name, the plan and the comment.
nlohmann::json overrideNames(const std::vector<std::string>& overwritten)
{
    auto within = [](const std::string& n, std::initializer_list<const char*> group) {
        for (const char* g : group)
            if (n == g)
                return true;
        return false;
    };
    nlohmann::json names = nlohmann::json::array();
    bool rotate = false, keep = false;
    for (const auto& n : overwritten) {
        if (within(n, {"name", "templateId", "comment"}))
            continue;
        if (within(n, {"rotateInterval", "rotateSize", "logRotate", "logrotate_rotate", "logrotate_rotateInterval",
                       "logrotate_rotateSize"}))
            rotate = true;
        else if (within(n, {"keepCount", "keepDays", "logKeep", "logrotate_keep", "logrotate_keepCount",
                            "logrotate_keepDays"}))
            keep = true;
        else if (std::find(names.begin(), names.end(), n) == names.end())
            names.push_back(n);
    }
    if (rotate)
        names.push_back("logRotate");
    if (keep)
        names.push_back("logKeep");
    return names;
}

} // namespace

} // namespace RestApi1
