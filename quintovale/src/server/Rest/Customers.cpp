#include "server/Rest/Customers.h"

#include "server/Lists/Accounts.h"
#include "server/Lists/Customers.h"
#include "server/Rest/Accounts.h"
#include "server/Rest/Domains.h"
#include "server/Lists/EventLogs.h"
#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/LoginInfoMail.h"
#include "server/Objects/Panel/ResellerSettings.h"
#include "server/Objects/Users/User.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <ctime>
#include <optional>
#include <vector>

namespace RestApi1 {

namespace {

const char* const kEmail = "(?is)(?=^.{0,255}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                           "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";

void decryptContact(const AuthSession& session, nlohmann::json& holder)
{
    if (holder.is_object() && holder.contains("contact") && holder["contact"].is_string())
        session.decryptId(holder["contact"], {});
}

void encryptContact(const AuthSession& session, nlohmann::json& holder)
{
    if (holder.is_object() && holder.contains("contact") && holder["contact"].is_object() &&
        holder["contact"].contains("id"))
        session.encryptId(holder["contact"], {"id"});
}

} // namespace

unsigned Customers::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/customers";
    const std::string one = base + "/{cid:" + Pattern::printable50 + "}";
    router.get(base, true, HttpRouter::Handler(&Customers::getList));
    router.post(base, true, HttpRouter::JsonHandler(&Customers::create));
    router.get(one, true, HttpRouter::Handler(&Customers::getDetails));
    router.patch(one, true, HttpRouter::JsonHandler(&Customers::update));
    router.del(one, true, HttpRouter::Handler(&Customers::del));
    const std::string accounts = one + "/accounts";
    const std::string account = accounts + "/{account:" + Pattern::account + "}";
    router.get(accounts, true, HttpRouter::Handler(&Customers::getAccountList));
    router.post(accounts, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) {
                    Accounts::post(r, b, r.uriVar("cid"));
                }));
    router.get(account, true, HttpRouter::Handler([](HttpRequest& r) { Accounts::get(r, r.uriVar("cid")); }));
    router.patch(account, true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) {
                     Accounts::patch(r, b, r.uriVar("cid"));
                 }));
    router.del(account, true, HttpRouter::Handler([](HttpRequest& r) { Accounts::del(r, r.uriVar("cid")); }));
    router.patch(account + "/move", true, HttpRouter::JsonHandler([](HttpRequest& r, nlohmann::json& b) {
                     Accounts::move(r, b, r.uriVar("cid"));
                 }));
    router.get(one + "/log", true, HttpRouter::Handler(&Customers::getLogList));
    router.get(one + "/log/show", true, HttpRouter::Handler(&Customers::getLogList));
    const std::string user = one + "/users/{login:" + Pattern::printable50 + "}";
    router.patch(user, true, HttpRouter::JsonHandler(&Customers::updateUser));
    router.get(user + "/logininfo", true, HttpRouter::Handler(&Customers::getLoginInfoMail));
    router.post(user + "/logininfo", true, HttpRouter::JsonHandler(&Customers::sendLoginInfoMail));
    return 16 + Domains::addCustomerRoutes(router);
}

void Customers::getList(HttpRequest& request)
{
    if (request.hasParam("show") && request["show"] == "new")
        return showNew(request);
    GenericList::get<Lists::Customers>(request, Rights::PANEL_CUSTOMERS);
}

void Customers::create(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS);
    decryptContact(*session, body);
    if (body.contains("user"))
        decryptContact(*session, body["user"]);
    // Before the connection is taken: see HashedAhead.
    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"user", "password"});
    Objects::Customer customer(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    customer.save(conn, *session);
    tx.commit();
    answerCreated(request, "customers/" + customer.getCid());
}

void Customers::getDetails(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getReadConnection();
    Objects::Customer customer(conn, *session, request.uriVar("cid"));
    nlohmann::json data = customer;
    encryptContact(*session, data);
    if (data.contains("users"))
        for (auto& u : data["users"])
            encryptContact(*session, u);
    answerData(request, data);
}

void Customers::update(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Customer customer(conn, *session, request.uriVar("cid"));
    decryptContact(*session, body);
    customer.edit(body);
    customer.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Customers::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::Customer customer(conn, *session, request.uriVar("cid"));
    customer.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

void Customers::getAccountList(HttpRequest& request)
{
    if (request.hasParam("show") && request["show"] == "new-domain") {
        AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS);
        std::unique_ptr<Objects::Customer> customer;
        {
            DB::Connection conn = DbPool::getConnection();
            customer = std::make_unique<Objects::Customer>(conn, *session, request.uriVar("cid"));
        }
        return Accounts::showNewDomain(request, customer.get());
    }
    GenericList::get<Lists::Accounts>(request, Rights::PANEL_CUSTOMERS, std::string(request.uriVar("cid")));
}

void Customers::getLogList(HttpRequest& request)
{
    GenericList::get<Lists::EventLogs>(request, Rights::PANEL_CUSTOMERS, std::string(request.uriVar("cid")));
}

void Customers::updateUser(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_CUSTOMERS);
    const std::string& lang = session->getLanguage();
    const std::string cid = request.uriVar("cid");
    const std::string login = request.uriVar("login");
    if (body.empty())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    decryptContact(*session, body);
    for (const char* member : {"resetEmail", "customerEmail"}) {
        if (body.contains(member) && (!body[member].is_string() || !RegEx(kEmail).match(body[member].get<std::string>(), 0)))
            throw basic_Object::InputException(nlohmann::json{{member, I18n::gettext(lang, "Invalid input")}});
    }
    // The temporary password is mailed from the same request: without one
    // there is nothing to mail, and nothing is changed.
    if (body.contains("customerEmail") && !(body.contains("password") && body["password"].is_string() &&
                                            !body["password"].get<std::string>().empty()))
        throw basic_Object::InputException(nlohmann::json{{"password", I18n::gettext(lang, "Missing input")}});

    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"password"});
    std::optional<Objects::User::ResetToken> resetToken;
    if (body.contains("resetEmail"))
        resetToken = Objects::User::newResetToken();
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    uint64_t userId = 0;
    {
        auto st = conn.prepare(
            "SELECT U_ID FROM USERS, CUSTOMERS WHERE U_CUSTOMERID=CUST_ID AND CUST_CID=:1 AND CUST_OWNER=:2 AND "
            "CUST_ID<>:2 AND U_LOGIN=:3 AND U_DELETED=0");
        const uint32_t owner = session->getCustomerId();
        st->bindString(cid.c_str());
        st->bindUInt32(&owner);
        st->bindString(login.c_str());
        st->execute();
        if (DB::Row* row = st->fetchRow())
            userId = row->uint64("U_ID");
    }
    if (!userId) {
        tx.rollback();
        throw Http::exception(Http::NOT_FOUND, I18n::gettext(lang, "Object not found or not authorised for it"));
    }
    Objects::User user(conn, static_cast<unsigned long>(userId), lang);

    if (body.contains("resetEmail")) {
        // Only the reset link: nothing of the body is applied.
        tx.rollback();
        const std::string address = body["resetEmail"].get<std::string>();
        const std::string code = std::to_string(time(nullptr)) + "-" + user.createResetToken(conn, *resetToken);
        const std::string& userLang = user.getLanguage();
        std::string text = I18n::gettext(userLang, "You can use the following link to reset your password at "
                                                   "**###URL###**:\n\n[Reset password](###URL###/login/reset?code="
                                                   "###CODE###){button}\n\n**If you didn't request that reset,** "
                                                   "just ignore this e-mail. The reset link will expire within 60 "
                                                   "minutes after request.\n");
        StringUtil::replaceAll("###CODE###", code, text);
        Log::log(Log::INFO, 0, nullptr, 0,
                 "Sending password reset link for user '" + user.getLogin() + "' to '" + address + "'");
        const Objects::Contact recipient(nlohmann::json{{"email", address}}, userLang);
        HtmlMail::Composed mail =
            HtmlMail::compose(conn, request, user, I18n::gettext(userLang, "Password reset request"), text, &recipient);
        // Given back before the mail goes out: the sendmail child or the
        // SMTP dialogue takes as long as its peer wants.
        conn = DB::Connection();
        mail.deliver();
        return answerNoContent(request);
    }
    std::string customerEmail;
    if (body.contains("customerEmail")) {
        customerEmail = body["customerEmail"].get<std::string>();
        body.erase("customerEmail");
        body["forcePasswordChange"] = true;
    }
    const bool alertBefore = user.getActivityAlert();
    user.edit(body);
    user.save(conn, session);
    tx.commit();

    const std::string& userLang = user.getLanguage();
    // Composed with the connection, sent once it is given back.
    std::vector<HtmlMail::Composed> mails;
    if (alertBefore != user.getActivityAlert() || user.getActivityAlert()) {
        const std::string summary = user.getModifiedProperties(userLang);
        if (!summary.empty()) {
            std::string text = I18n::gettext(userLang, "Your account options at **[link](###URL###){raw}** have been "
                                                       "modified by an administrator:\n\n**###SETTING###**\n");
            StringUtil::replaceAll("###SETTING###", summary, text);
            mails.push_back(HtmlMail::compose(conn, request, static_cast<uint64_t>(user.getId()),
                                              I18n::gettext(userLang, "Account options modified"), text));
        }
    }
    if (!customerEmail.empty()) {
        // The address is logged, the password never.
        Log::log(Log::INFO, 0, nullptr, 0,
                 "Sending temporary password for user '" + user.getLogin() + "' to '" + customerEmail + "'");
        std::string text = I18n::gettext(userLang, "Your password for **###URL###** has been changed by an "
                                                   "administrator. The **temporary** new password is:\n\n"
                                                   "`###PASSWORD###`\n\nYou must change the password the next time "
                                                   "you log in.\n");
        StringUtil::replaceAll("###PASSWORD###", body["password"].get<std::string>(), text);
        const Objects::Contact recipient(nlohmann::json{{"email", customerEmail}}, userLang);
        mails.push_back(
            HtmlMail::compose(conn, request, user, I18n::gettext(userLang, "Password changed"), text, &recipient));
    }
    conn = DB::Connection();
    for (HtmlMail::Composed& mail : mails)
        mail.deliver();
    answerNoContent(request);
}

void Customers::showNew(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::ResellerSettings settings(conn, session->getCustomerId(), session->getLanguage());
    answerData(request, nlohmann::json{{"cid", settings.getCid(conn)}});
}

void Customers::getLoginInfoMail(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    const Objects::LoginInfoMail mail(conn, request.uriVar("cid"), request.uriVar("login"), *session,
                                      request.getServerUrl("http"));
    answerData(request, mail);
}

void Customers::sendLoginInfoMail(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_CUSTOMERS);
    DB::Connection conn = DbPool::getConnection();
    Objects::LoginInfoMail mail(body, "en");
    // The path names whose mail this is: it goes to that customer's stored
    // address from the caller's stored sender, with the user's initial
    // password filled in only now; a user outside the caller's direct
    // customers gets none (404).
    mail.bindTo(conn, request.uriVar("cid"), request.uriVar("login"), *session);
    mail.send(conn, *session);
    answerSuccess(request);
}

} // namespace RestApi1
