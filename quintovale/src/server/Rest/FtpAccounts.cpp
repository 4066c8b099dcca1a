/*
 * Serves the FTP logins below one web space over REST. Each handler checks the caller's right for
 * its kind of access first, then builds the account from the path with the caller's session, and
 * from that the login. The three changing handlers work in a transaction and answer only after its
 * commit, so a failed save or commit is never reported as done. The list alone is handed to the
 * shared paged handler.
 */
#include "server/Rest/FtpAccounts.h"

#include "server/Lists/FtpAccounts.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Ftp/FtpAccount.h"
#include "server/Objects/Servers/Server.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

namespace RestApi1 {

namespace {

// The lookahead caps the length at 64; the rest wants at least one letter, underscore or hyphen
// after any leading digits. So "12ab" matches (digits "12", then "a", then "b"), while "123" does
// not. Case is ignored.
const char* const kFtpLogin = "(?is)(?=^.{1,64}$)^[0-9]*[a-z_-][a-z0-9_-]*$";

} // namespace

// The returned number is the count of routes registered here and has to change along with them.
unsigned FtpAccounts::addRoutes(HttpRouter& router, QvcpRouter&)
{
    const std::string base = apiPrefix() + "/webspace/{account:" + Pattern::account + "}/ftp";
    const std::string one = base + "/{login:" + kFtpLogin + "}";
    router.get(base, true, HttpRouter::Handler(&FtpAccounts::getList));
    router.post(base, true, HttpRouter::JsonHandler(&FtpAccounts::post));
    router.get(one, true, HttpRouter::Handler(&FtpAccounts::get));
    router.patch(one, true, HttpRouter::JsonHandler(&FtpAccounts::patch));
    router.del(one, true, HttpRouter::Handler(&FtpAccounts::del));
    return 5;
}

void FtpAccounts::getList(HttpRequest& request)
{
    // Passed on through GenericList to the list view's constructor, which is how the list learns
    // the account from the path.
    const std::map<std::string, std::string> vars{{"account", request.uriVar("account")}};
    GenericList::get<Lists::FtpAccounts>(request, Rights::HOSTING_FTP, vars);
}

void FtpAccounts::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_FTP);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::FtpAccount ftp(conn, *session, account, request.uriVar("login"));
    answerData(request, ftp);
}

void FtpAccounts::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_FTP);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    // The check above covers the right in general; this one asks for it on the very contract the
    // login will belong to.
    if (!session->hasObjectPermission(conn, Rights::HOSTING_FTP, Permissions::OBJ_HOSTINGCONTRACT,
                                      static_cast<uint32_t>(account.getId())))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(lang, "Not authorised for this operation"));
    DB::Transaction tx(conn);
    Objects::FtpAccount ftp(conn, body, account, lang, Objects::FtpAccount::INTERNAL_NONE);
    // An account without a web server keeps no login it could never use.
    (void)account.getWebServer(conn);
    // A refusal is thrown before the save, and its reason is reported against the body's "login"
    // field.
    if (std::string reason; !account.allowFtpAccountCreation(conn, session->getCustomerId(), &reason))
        throw basic_Object::InputException(nlohmann::json{{"login", reason}});
    ftp.save(conn, *session);
    tx.commit();
    answerCreated(request, "webspace/" + account.getName() + "/ftp/" + ftp.getLogin());
}

void FtpAccounts::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_FTP);
    // Null, {} and [] all count as no change and give a 400, before this handler takes a
    // connection for itself.
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    // A login is never renamed: the change would be answered as done and
    // the account keep its name.
    if (body.is_object() && body.contains("login"))
        throw basic_Object::InputException(
            nlohmann::json{{"login", I18n::gettext(session->getLanguage(), "Modification not allowed")}});
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    // Loaded inside the transaction, so that reading, editing and saving the login form one unit.
    Objects::FtpAccount ftp(conn, *session, account, request.uriVar("login"));
    ftp.edit(body);
    ftp.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void FtpAccounts::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_FTP);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    DB::Transaction tx(conn);
    Objects::FtpAccount ftp(conn, *session, account, request.uriVar("login"));
    ftp.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

} // namespace RestApi1
