/*
 * Serves the contact routes on top of Objects::Contact and the generic list. Each handler checks
 * the caller's right first, then takes a pooled connection, and works on ids that the session
 * encrypts on the way out and decrypts on the way in. Changes run in a transaction that is
 * committed before the answer, so an exception before the commit produces no success answer.
 * Changing an e-mail address also sends a notice, after the commit.
 */
#include "server/Rest/Contacts.h"

#include "server/Lists/Contacts.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Rest/GenericList.h"

#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/Http/HttpRouter.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

namespace RestApi1 {

namespace {

// Shared by the list and the four single-contact handlers, so a change here alters the access to
// all five routes.
const std::vector<Permissions::Pair> kPairs{Rights::PANEL_CUSTOMERS, Rights::PANEL_USERS};

// Sets "id" after the conversion, so the client holds the encrypted form that get, patch and del
// decrypt from the path.
nlohmann::json view(const AuthSession& session, const Objects::Contact& contact)
{
    nlohmann::json j = contact;
    j["id"] = session.encryptId(static_cast<uint32_t>(contact.getId()));
    return j;
}

} // namespace

unsigned Contacts::addRoutes(HttpRouter& router)
{
    const std::string base = apiPrefix() + "/contacts";
    const std::string one = base + "/{id:" + Pattern::id + "}";
    router.get(base, true, HttpRouter::Handler(&Contacts::getList));
    router.get(one, true, HttpRouter::Handler(&Contacts::get));
    router.post(base, true, HttpRouter::JsonHandler(&Contacts::post));
    router.patch(one, true, HttpRouter::JsonHandler(&Contacts::patch));
    router.del(one, true, HttpRouter::Handler(&Contacts::del));
    return 5;
}

void Contacts::getList(HttpRequest& request)
{
    GenericList::get2<Lists::Contacts>(request, kPairs);
}

void Contacts::get(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_READ, kPairs);
    DB::Connection conn = DbPool::getConnection();
    Objects::Contact contact(conn, *session, session->decryptId(request.uriVar("id")));
    answerData(request, view(*session, contact));
}

void Contacts::post(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_CREATE, kPairs);
    DB::Connection conn = DbPool::getConnection();
    // Built from the body before the transaction begins, so an exception here leaves nothing to
    // roll back.
    Objects::Contact contact(body, session->getLanguage());
    DB::Transaction tx(conn);
    contact.save(conn, *session);
    tx.commit();
    const std::string id = session->encryptId(static_cast<uint32_t>(contact.getId()));
    nlohmann::json data{{"id", id}};
    answerCreated(request, "contacts/" + id, &data);
}

void Contacts::patch(HttpRequest& request, nlohmann::json& body)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_UPDATE, kPairs);
    // Holds for null, {} and []; the JSON library never calls a number, a string or a boolean
    // empty, so those go on to edit().
    if (body.empty())
        throw Http::exception(Http::BAD_REQUEST,
                              I18n::gettext(session->getLanguage(), "At least one value needs to be modified"));
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::Contact contact(conn, *session, id);
    // A copy taken before edit(), because the object holds only the new address afterwards.
    const std::string oldEmail = contact.getEmail();
    contact.edit(body);
    contact.save(conn, *session);
    tx.commit();

    // Runs after the commit, so no notice goes out for a change that was not stored. Replacing or
    // clearing an address gets here; setting a first one does not.
    if (contact.getEmail() != oldEmail && !oldEmail.empty()) {
        auto st =
            conn.prepare("SELECT U_ID FROM USERS WHERE U_CONTACTID=:1 AND U_ACTIVITYALERT=1 AND U_DELETED=0 LIMIT 1");
        st->bindUInt32(&id);
        st->execute();
        DB::Row* row = st->fetchRow();
        // Copied out before the statement is released; 0 means that no undeleted user with alerts
        // switched on has this contact, and then no mail is sent.
        const uint32_t user = row ? row->uint32("U_ID") : 0;
        st.reset();
        if (user) {
            const std::string& lang = session->getLanguage();
            std::string text = I18n::gettext(lang, "The e-mail address for your account at **[link](###URL###){raw}** "
                                                   "has been changed:\n\n**old address: ###OLD###**\n**new address: "
                                                   "###NEW###**\n");
            // Only the two addresses are filled in here; ###URL### is still in the text when it
            // goes to compose().
            StringUtil::replaceAll("###OLD###", oldEmail, text);
            StringUtil::replaceAll("###NEW###", contact.getEmail(), text);
            HtmlMail::Composed mail = HtmlMail::compose(conn, request, static_cast<uint64_t>(user),
                                                        I18n::gettext(lang, "Account e-mail address modified"), text);
            // Sent with the connection given back, as every panel mail.
            conn = DB::Connection();
            mail.deliver();
        }
    }
    answerNoContent(request);
}

void Contacts::del(HttpRequest& request)
{
    AuthSession* session = AuthSession::checkPerm(request, UserInfo::CRUD_DELETE, kPairs);
    DB::Connection conn = DbPool::getConnection();
    const uint32_t id = session->decryptId(request.uriVar("id"));
    DB::Transaction tx(conn);
    Objects::Contact contact(conn, *session, id);
    contact.remove(conn, *session);
    tx.commit();
    answerSuccess(request);
}

} // namespace RestApi1
