// A contract's site preview: asking for a new picture and fetching a
// picture by its name.

#include "server/Rest/Accounts.h"

#include "server/Objects/Accounts/Account.h"
#include "server/Objects/Core/Permissions.h"
#include "server/Objects/Web/Screenshot.h"
#include "server/Rest/RestApi1.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpError.h"
#include "libtessel/Socket/Http/HttpHandlers.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <optional>

namespace RestApi1 {

namespace {

// The names the fetch chain gives: six letters or digits and ".png"; the
// route takes what a name of that kind may grow to.
constexpr const char* kScreenshotName = "^[A-Za-z0-9.-_]{1,30}$";

} // namespace

unsigned Accounts::addScreenshotRoutes(HttpRouter& router, QvServerJobQueue* jobQueue)
{
    const std::string one = apiPrefix() + "/accounts/{account:" + Pattern::account + "}/screenshot";
    router.get(one, true, HttpRouter::Handler([jobQueue](HttpRequest& r) { requestScreenshot(jobQueue, r); }));
    router.get(one + "/{name:" + kScreenshotName + "}", true, HttpRouter::Handler(&Accounts::fetchScreenshot));
    return 2;
}

void Accounts::requestScreenshot(QvServerJobQueue* jobQueue, HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, {Rights::HOSTING_CONTRACT});
    const std::string language = session->getLanguage();
    DB::Connection conn = DbPool::getConnection();
    Objects::Screenshot::cleanupExpired(conn);
    std::optional<Objects::Account> found;
    try {
        found.emplace(conn, *session, request.uriVar("account"), "");
    } catch (const basic_Object::NotFoundException&) {
        // Not the caller's own: one who may act for the contract's
        // customer hears how, as on the web space's other routes.
        session->refuseUnlessActing();
        throw;
    }
    Objects::Account& account = *found;
    if (account.getPrimaryScheme().empty())
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(language, "Account does not have webspace enabled on primary domain"));
    uint64_t id = 0;
    {
        DB::Transaction tx(conn);
        Objects::Screenshot::checkRateLimit(conn, *session);
        Objects::Screenshot shot(account, *session);
        shot.save(conn, *session);
        id = shot.getId();
        tx.commit();
    }
    const std::string name = account.getName();
    answerNoContent(request);
    // After the answer: the page renders in the background, and the
    // client hears of the picture over its WebSocket.
    Objects::Screenshot::startDownload(jobQueue, name, id, language);
}

void Accounts::fetchScreenshot(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, {Rights::HOSTING_CONTRACT});
    DB::Connection conn = DbPool::getConnection();
    const Objects::Screenshot shot(conn, request.uriVar("name"), *session);
    if (!shot.hasFetched() || shot.getName().empty())
        throw basic_Object::NotFoundException(
            I18n::gettext(session->getLanguage(), "Object not found or not authorised for it"));
    const std::string path = shot.filename();
    HttpHandlers::fileHandler(request, path, true);
}

} // namespace RestApi1
