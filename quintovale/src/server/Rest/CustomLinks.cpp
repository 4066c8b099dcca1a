/*
 * Manages sections of custom links and the links inside them, and lets an outside application
 * check a session reference that it was handed. The management handlers share one permission
 * check, load the section before any link in it, and commit changes before answering. checkSession
 * stands apart: it accepts only an API key and deals with two sessions, the application's own and
 * that of the user whom the token names. It tells about the user only after the token, the
 * customer relation and the link's permission have all passed.
 */
#include "server/Rest/CustomLinks.h"

#include "server/Lists/Accounts.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/News/CustomLink.h"
#include "server/Objects/News/CustomSection.h"
#include "server/Objects/News/IFrameSession.h"
#include "server/Rest/RestApi1.h"
#include "server/Session/ApiSession.h"
#include "server/Session/AuthSession.h"
#include "server/Session/FrameToken.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <memory>

namespace RestApi1 {

namespace {

// Accepts 1 to 50 letters, digits, dots, hyphens and underscores: "my-tools_2.0" matches, "my
// tools" does not. A slash never matches, so section and link stay separate parts of the path.
const char* const kName = "^(?is)[\\w.\\-_]{1,50}$";

// Used by the nine management handlers; checkSession does its own check because it must know the
// kind of session.
AuthSession* caller(HttpRequest& request, uint8_t crud)
{
    return AuthSession::checkPerm(request, crud, Rights::LINKS_CUSTOM);
}

// Being noreturn, it works as a guard: code after "if (!api) notAuthorised(...)" may rely on api
// being set.
[[noreturn]] void notAuthorised(const std::string& language)
{
    throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(language, "Not authorised for this operation"));
}

} // namespace

unsigned CustomLinks::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/customlinks";
    const std::string section = base + "/{section:" + kName + "}";
    const std::string link = section + "/{link:" + kName + "}";
    router.get(base, true, HttpRouter::Handler(&CustomLinks::listSections));
    router.post(base, true, HttpRouter::JsonHandler(&CustomLinks::createSection));
    router.get(section, true, HttpRouter::Handler(&CustomLinks::getSection));
    router.patch(section, true, HttpRouter::JsonHandler(&CustomLinks::editSection));
    router.del(section, true, HttpRouter::Handler(&CustomLinks::deleteSection));
    router.post(section, true, HttpRouter::JsonHandler(&CustomLinks::createLink));
    router.get(link, true, HttpRouter::Handler(&CustomLinks::getLink));
    router.patch(link, true, HttpRouter::JsonHandler(&CustomLinks::editLink));
    router.del(link, true, HttpRouter::Handler(&CustomLinks::deleteLink));
    // A POST to a link's path checks a session and creates nothing; new links are posted to their
    // section's path.
    router.post(link, true, HttpRouter::JsonHandler(&CustomLinks::checkSession));
    return 10;
}

void CustomLinks::listSections(HttpRequest& request)
{
    AuthSession* session = caller(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    // The pattern admits only an empty value or "all"; without "all" the flag stays false.
    const bool all = request.getParam("show", "(?s)^(all)?$") == "all";
    nlohmann::json data = nlohmann::json::array();
    for (const Objects::CustomSection& s : Objects::CustomSection::getList(conn, *session, all, true))
        data.push_back(nlohmann::json(s));
    answerData(request, std::move(data));
}

void CustomLinks::getSection(HttpRequest& request)
{
    AuthSession* session = caller(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::CustomSection section(conn, request.uriVar("section"), *session);
    answerData(request, nlohmann::json(section));
}

void CustomLinks::createSection(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = caller(request, UserInfo::CRUD_CREATE);
    Objects::CustomSection section(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    section.save(conn, *session);
    tx.commit();
    // The address comes from the section object, not from the body.
    answerCreated(request, "customlinks/" + section.getUri());
}

void CustomLinks::editSection(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = caller(request, UserInfo::CRUD_UPDATE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::CustomSection section(conn, request.uriVar("section"), *session);
    section.edit(body);
    section.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void CustomLinks::deleteSection(HttpRequest& request)
{
    AuthSession* session = caller(request, UserInfo::CRUD_DELETE);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::CustomSection section(conn, request.uriVar("section"), *session);
    section.remove(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void CustomLinks::createLink(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = caller(request, UserInfo::CRUD_CREATE);
    DB::Connection conn = DbPool::getConnection();
    // Read before the transaction begins, since the section is only the parent here and is not
    // changed; if it cannot be loaded, no transaction is opened.
    const Objects::CustomSection section(conn, request.uriVar("section"), *session);
    DB::Transaction tx(conn);
    Objects::CustomLink link(section, body, session->getLanguage());
    link.save(conn, *session);
    tx.commit();
    answerCreated(request, "customlinks/" + section.getUri() + "/" + link.getUri());
}

void CustomLinks::getLink(HttpRequest& request)
{
    AuthSession* session = caller(request, UserInfo::CRUD_READ);
    DB::Connection conn = DbPool::getConnection();
    const Objects::CustomSection section(conn, request.uriVar("section"), *session);
    // The name of a link is looked up within its section, so the section has to be loaded first.
    const Objects::CustomLink link(conn, section, request.uriVar("link"), *session);
    answerData(request, nlohmann::json(link));
}

void CustomLinks::editLink(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = caller(request, UserInfo::CRUD_UPDATE);
    DB::Connection conn = DbPool::getConnection();
    const Objects::CustomSection section(conn, request.uriVar("section"), *session);
    DB::Transaction tx(conn);
    Objects::CustomLink link(conn, section, request.uriVar("link"), *session);
    link.edit(body);
    link.save(conn, *session);
    tx.commit();
    answerNoContent(request);
}

void CustomLinks::deleteLink(HttpRequest& request)
{
    AuthSession* session = caller(request, UserInfo::CRUD_DELETE);
    DB::Connection conn = DbPool::getConnection();
    const Objects::CustomSection section(conn, request.uriVar("section"), *session);
    DB::Transaction tx(conn);
    Objects::CustomLink link(conn, section, request.uriVar("link"), *session);
    link.remove(conn, *session);
    tx.commit();
    answerNoContent(request);
}

// Gives an outside application the user behind a token: language, login, name, customer and
// accounts. The order matters. The caller's key is checked first, then the token's age, then its
// checksum with the link's password, and only then is the session id in the token used to open the
// user's session. The tests that follow concern that user, not the key's owner.
void CustomLinks::checkSession(HttpRequest& request, nlohmann::json& body)
{
    // Only an outside application's own API key: a browser's session (a
    // cookie, an OAuth token) must not learn another session's user.
    AuthSession* found = AuthSession::check(request);
    // The cast gives null both for no session and for another kind of session, so both end in 401;
    // only the language of the message differs.
    auto* api = dynamic_cast<ApiSession*>(found);
    if (!api)
        notAuthorised(found ? found->getLanguage() : request.getLanguage());
    const std::string& lang = api->getLanguage();
    if (!api->hasCRUD(UserInfo::CRUD_READ) || !api->hasPermission(Rights::LINKS_CUSTOM))
        notAuthorised(lang);

    DB::Connection conn = DbPool::getConnection();
    const Objects::CustomSection section(conn, request.uriVar("section"), *api);
    const Objects::IFrameSession token(body, lang);
    // A token from the future passes: the clocks of two hosts may differ.
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    // The first half keeps the unsigned subtraction from wrapping round to a huge number. With a
    // lifetime of 60 and a clock at 1000, a stamp of 939 is too old and 940 still passes.
    if (now > kTokenLifetime && token.getTs() < now - kTokenLifetime)
        throw Http::exception(Http::UNAUTHORIZED, "Token too old");

    DB::Transaction tx(conn);
    const Objects::CustomLink link(conn, section, request.uriVar("link"), *api);
    // The link has to be loaded before this, as its password is part of the check. Nothing from
    // the token may be used to find a session until it holds.
    if (!token.validateChecksum(link.getPassword()))
        throw Http::exception(Http::UNAUTHORIZED, "Invalid checksum");
    WebSession user(conn, request, FrameToken::sessionIdText(conn, token.getSid()));
    // The token must come from a menu that shows this section: a session
    // of the section's own customer or of one directly below it. Another
    // customer's session is not the caller's to learn about, whoever
    // handed its reference on.
    {
        // With a key of customer 7, a session of customer 7 passes, and so does one of customer 12
        // whose owner is 7. Customer 20, owned by 12, is two levels down and is refused.
        auto s = conn.prepare("SELECT CUST_ID FROM CUSTOMERS WHERE CUST_ID=:1 AND (CUST_ID=:2 OR CUST_OWNER=:2)");
        const uint32_t sessionCustomer = user.getCustomerId(), owner = api->getCustomerId();
        s->bindUInt32(&sessionCustomer);
        s->bindUInt32(&owner);
        s->execute();
        if (!s->fetchRow())
            notAuthorised(lang);
    }
    // A link with module 0 asks for no particular permission. Otherwise the user needs it,
    // whatever the API key itself may do.
    if (link.getModule() != 0 &&
        !user.hasPermission(Permissions::Pair::fromRow(link.getModule(), link.getPermission())))
        notAuthorised(lang);

    nlohmann::json accounts = nlohmann::json::array();
    {
        // Built on the user's session and not on the key's, so the answer names the accounts
        // listed for that user.
        Lists::Accounts list(&user);
        for (const auto& row : list.query(conn)) {
            nlohmann::json entry = {{"name", row.value("name", "")}};
            // The comment is left out when absent, null or empty, while "name" is present in each
            // entry.
            if (row.contains("comment") && row["comment"].is_string() && !row["comment"].get<std::string>().empty())
                entry["comment"] = row["comment"];
            accounts.push_back(std::move(entry));
        }
    }
    const Objects::Customer customer(conn, user.getCustomerId(), lang);
    nlohmann::json data = {{"language", user.getLanguage()}, {"login", user.getUserName()},
                           {"name", user.getFullUserName()}, {"cid", customer.getCid()},
                           {"accounts", std::move(accounts)}};
    // Reached only once the whole answer has been put together; an exception from any step above
    // leaves the transaction uncommitted and gives out no user data.
    tx.commit();
    answerData(request, std::move(data));
}

} // namespace RestApi1
