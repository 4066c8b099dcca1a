/*
 * Serves the users of the caller's customer: list, the data for a new user's form, details,
 * create, change and delete. Each handler checks the users right for its operation before it takes
 * a connection, then leaves loading, editing and storing to the user object. Writes run in a
 * transaction; ending sessions, reloading permissions and sending mail wait for its commit.
 * Contact ids are encrypted on the way out and decrypted on the way in, by two helpers the
 * handlers share.
 */
#include "server/Rest/Users.h"

#include "server/Objects/Core/HashedAhead.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/Users/User.h"
#include "server/Rest/GenericList.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

namespace RestApi1 {

namespace {

// Both the list and the details go through here, so that a contact's id leaves encrypted in
// either. A user whose contact is missing, or has no id, passes unchanged.
nlohmann::json view(const AuthSession& session, const Objects::User& user)
{
    nlohmann::json j = user;
    if (j.contains("contact") && j["contact"].is_object() && j["contact"].contains("id"))
        session.encryptId(j["contact"], {"id"});
    return j;
}

// A client names the contact by its encrypted id as a plain string, which is replaced in place;
// the empty path means the value itself. Any other type stays as it is for the user object to
// judge. This has to run before the object reads the body.
void decryptUserContact(const AuthSession& session, nlohmann::json& body)
{
    if (body.contains("contact") && body["contact"].is_string())
        session.decryptId(body["contact"], {});
}

} // namespace

unsigned Users::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/users";
    const std::string one = base + "/{login:" + Pattern::printable50 + "}";
    router.get(base, true, HttpRouter::Handler(&Users::getList));
    router.get(one, true, HttpRouter::Handler(&Users::getDetails));
    router.post(base, true, HttpRouter::JsonHandler(&Users::create));
    router.patch(one, true, HttpRouter::JsonHandler(&Users::update));
    router.del(one, true, HttpRouter::Handler(&Users::del));
    return 5;
}

void Users::getList(HttpRequest& request)
{
    // Branches off before the permission check, because the data for a new user needs the create
    // right and not the read right.
    if (request.hasParam("show") && request["show"] == "new")
        return showNew(request);
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_USERS);
    DB::Connection conn = DbPool::getConnection();
    TableQuery query(request, {}, {"login", "firstname", "", "lastname", "lastLoginTime"}, {});
    // An empty key (a value that starts with ",") orders by login.
    const std::string sort = request.hasParam("sort") && !request["sort"].empty() ? query.sort() : "login";
    nlohmann::json data = nlohmann::json::array();
    for (const auto& user :
         Objects::User::getUserList(conn, session->getCustomerId(), sort, query.sortDesc(), session->getLanguage()))
        data.push_back(view(*session, user));
    // Counted before the array is moved into the answer; read after the move, the size would be 0.
    const size_t n = data.size();
    request.answer(
        HttpResponseJson(request, nlohmann::json{{"success", true}, {"data", std::move(data)}, {"count", n}}, Http::OK));
}

void Users::showNew(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_USERS);
    DB::Connection conn = DbPool::getConnection();
    // The new user does not exist yet, so the permission tree is taken from the caller's own user.
    Objects::User self(conn, static_cast<unsigned long>(session->getUserId()), session->getLanguage());
    nlohmann::json data{{"permissionTree", self.getPermissions(conn, *session).first}};
    const std::string prefix = Objects::User::getPrefix(conn, session->getCustomerId());
    if (!prefix.empty())
        data["prefix"] = prefix;
    answerData(request, data);
}

void Users::getDetails(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, Rights::PANEL_USERS);
    DB::Connection conn = DbPool::getConnection();
    Objects::User user(conn, *session, request.uriVar("login"));
    nlohmann::json data = view(*session, user);
    // The pair holds the tree first and the permissions second; here both are sent, while
    // showNew() uses the tree alone.
    auto permissions = user.getPermissions(conn, *session);
    data["permissionTree"] = std::move(permissions.first);
    data["permissions"] = std::move(permissions.second);
    answerData(request, data);
}

void Users::create(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, Rights::PANEL_USERS);
    decryptUserContact(*session, body);
    // Before the connection is taken: see HashedAhead.
    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"password"});
    Objects::User user(body, session->getLanguage());
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    user.save(conn, session);
    tx.commit();
    // The address uses the login held by the saved object, not the one in the body.
    answerCreated(request, "users/" + user.getLogin());
}

void Users::update(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, Rights::PANEL_USERS);
    const std::string& lang = session->getLanguage();
    // For JSON, empty() is true for null, {} and [] alike, so all three are refused before any
    // work is done.
    if (body.empty())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "At least one value needs to be modified"));
    // Made ahead of the connection and the transaction, as in create(), so that hashing a new
    // password holds up neither.
    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"password"});
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::User user(conn, *session, request.uriVar("login"));
    decryptUserContact(*session, body);
    // Changes the object in memory only. The checks that follow look at the edited object, and
    // nothing is stored before save().
    user.edit(body);
    const bool own = user.getId() == session->getUserId();
    std::vector<std::string> allowed;
    // Another user can be changed unless it is a main user, and then only in the listed
    // properties. The caller's own user is refused here unless its id is 1, and then only login,
    // contact and language may change.
    if (!own) {
        if (user.mainUser()) {
            tx.rollback();
            throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Cannot edit main user"));
        }
        allowed = {"password", "forcePasswordChange", "otp_enabled", "webauthn_enabled", "status",
                   "permissions_add", "permissions_del", "login", "contact", "language"};
    } else {
        if (user.getId() != 1) {
            tx.rollback();
            throw Http::exception(Http::BAD_REQUEST, I18n::gettext(lang, "Cannot edit own user"));
        }
        allowed = {"login", "contact", "language"};
    }
    // Compares what edit() changed with the list for this case; the errors are then read from the
    // object and thrown together, after the rollback.
    user.checkModifyWhitelist(allowed);
    if (user.hasErrors()) {
        tx.rollback();
        throw basic_Object::InputException(user.errors);
    }
    user.save(conn, session);
    tx.commit();
    // Follows the commit, so a save that fails ends no session. The permissions are reloaded
    // whether or not sessions were ended.
    if (user.endsSessions())
        WebSession::endUserSessions(conn, static_cast<uint32_t>(user.getId()));
    WebSession::reloadUserPermissions(conn, static_cast<uint32_t>(user.getId()));

    if (user.getActivityAlert()) {
        const std::string& userLang = user.language();
        // Written in the language of the changed user, not the caller's. An empty result means
        // there is no change to report, and no mail is sent.
        const std::string settings = user.getModifiedProperties(userLang);
        if (!settings.empty()) {
            std::string text =
                own ? I18n::gettext(userLang,
                                    "Your account options at **[link](###URL###){raw}** have been modified:\n\n"
                                    "**###SETTING###**\n\nIP address: ###IP###\nTime: ###TS###\n\n**If this was not "
                                    "you**: your access data may have been compromised. In this case, you should log "
                                    "in immediately and change your password.\n")
                    : I18n::gettext(userLang, "Your account options at **[link](###URL###){raw}** have been modified "
                                              "by an administrator:\n\n**###SETTING###**\n");
            // Only the setting is filled in here; the other placeholders are still in the text
            // when it goes to compose(), which needs the connection, unlike deliver().
            StringUtil::replaceAll("###SETTING###", settings, text);
            HtmlMail::Composed mail = HtmlMail::compose(conn, request, static_cast<uint64_t>(user.getId()),
                                                        I18n::gettext(userLang, "Account options modified"), text);
            // Sent with the connection given back: the sendmail child takes
            // as long as the mail system wants.
            conn = DB::Connection();
            mail.deliver();
        }
    }
    answerNoContent(request);
}

void Users::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, Rights::PANEL_USERS);
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    Objects::User user(conn, *session, request.uriVar("login"));
    user.remove(conn, session);
    tx.commit();
    // Comes after the commit, so a removal that fails leaves the sessions alone; the id is still
    // read from the object in memory.
    if (user.endsSessions())
        WebSession::endUserSessions(conn, static_cast<uint32_t>(user.getId()));
    answerSuccess(request);
}

} // namespace RestApi1
