/*
 * Serves the cron jobs below one web space. The handlers for single jobs check the general cron
 * right, load the account named in the path with the caller's session, and then load or build the
 * job against that account. Changes are committed before the answer is given. Creation has further
 * conditions of its own, which the other handlers do not check.
 */
#include "server/Rest/Cron.h"

#include "server/Lists/Cron.h"
#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Web/Cron.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

namespace RestApi1 {

namespace {


// The encrypted id replaces whatever the conversion gave, and is what a client puts in the path to
// reach this job again.
nlohmann::json view(const AuthSession& session, const Objects::Cron& job)
{
    nlohmann::json j = job;
    j["id"] = session.encryptId(static_cast<uint32_t>(job.getId()));
    return j;
}

} // namespace

unsigned Cron::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/webspace/{account:" + Pattern::account + "}/cron";
    const std::string one = base + "/{id:" + Pattern::id + "}";
    router.get(base, true, HttpRouter::Handler(&Cron::getList));
    router.post(base, true, HttpRouter::JsonHandler(&Cron::post));
    router.get(one, true, HttpRouter::Handler(&Cron::get));
    router.patch(one, true, HttpRouter::JsonHandler(&Cron::patch));
    router.del(one, true, HttpRouter::Handler(&Cron::del));
    return 5;
}

void Cron::getList(HttpRequest& request)
{
    // The list gets the account by its name from the path; no account object is loaded here.
    const std::map<std::string, std::string> vars{{"account", request.uriVar("account")}};
    GenericList::get<Lists::Cron>(request, Rights::HOSTING_CRON, vars);
}

void Cron::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::HOSTING_CRON);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    Objects::Cron job(conn, *session, account, session->decryptId(request.uriVar("id")));
    answerData(request, view(*session, job));
}

void Cron::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::HOSTING_CRON);
    const std::string& lang = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    // The check above covers the right in general, this one the right on this very contract. It
    // has to follow the loading of the account, which supplies the contract's id.
    if (!session->hasObjectPermission(conn, Rights::HOSTING_CRON, Permissions::OBJ_HOSTINGCONTRACT,
                                      static_cast<uint32_t>(account.getId())))
        throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(lang, "Not authorised for this operation"));
    // A separate question from the caller's rights, hence 409 and not 401: the account itself may
    // not take a new job.
    if (!account.allowCronjobCreation(conn, nullptr))
        throw Http::exception(Http::CONFLICT, I18n::gettext(lang, "Creation of cron jobs not permitted"));
    // Needs the account as well as the body, and comes after both refusals, so a caller without
    // the right gets 401 even when the body is faulty.
    Objects::Cron job(body, account, lang);
    DB::Transaction tx(conn);
    // An account without a web server keeps no job it could never run.
    (void)account.getWebServer(conn);
    job.save(conn, *session);
    tx.commit();
    answerCreated(request, "accounts/" + account.getName() + "/cron/" +
                               session->encryptId(static_cast<uint32_t>(job.getId())));
}

void Cron::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::HOSTING_CRON);
    // Refuses null, {} and [] before a connection is taken; a scalar such as 0 or "" passes this
    // test and is left to edit().
    if (body.is_null() || ((body.is_object() || body.is_array()) && body.empty()))
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    // Loaded inside the transaction, so that reading, editing and saving the job belong to one
    // unit.
    Objects::Cron job(conn, *session, account, id);
    job.edit(body);
    job.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void Cron::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::HOSTING_CRON);
    DB::Connection conn = DbPool::getConnection();
    Objects::Account account(conn, *session, request.uriVar("account"), "");
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    // Looked up with the account from the path and not by id alone, as in get and patch.
    Objects::Cron job(conn, *session, account, id);
    job.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

} // namespace RestApi1
