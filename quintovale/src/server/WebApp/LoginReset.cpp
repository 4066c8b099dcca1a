/*
 * Changes a password without asking for the old one, either by a mailed code or because the
 * password of a logged-in user has expired. Login::reset finds or makes the session, checks the
 * limit for the visitor's address and then defers the work by a random delay. The continuation
 * runs one of three steps: mail a code, confirm a code, or replace the expired password. The last
 * two work in two rounds: a body without "password" just learns which second factor is needed, and
 * one with it goes through changePassword and is then saved.
 */
#include "server/WebApp/AccountSettings.h"
#include "server/WebApp/App.h"
#include "server/WebApp/Deferral.h"
#include "server/Objects/Core/HashedAhead.h"

#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/Users/PasswordHash.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/WebAuthn/WebAuthn.h"
#include "server/Session/AnonSession.h"
#include "server/Session/WebSession.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Http/Http.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Http/HttpResponse.h"
#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <random>

using nlohmann::json;

namespace App {

namespace {

// Must agree with the 60 minutes promised in the mail text of requestReset.
constexpr long kResetValidSeconds = 60 * 60;
// A real code has 10 + 1 + 36 = 47 characters, so the limit leaves some room.
constexpr size_t kMaxCodeLength = 64;

// 500 to 2499 ms, the same for every outcome of a reset request, so that
// its timing does not tell whether the login exists.
double randomDelaySeconds()
{
    // One generator per thread, so workers need no lock. A remainder of 0 gives 0.5 seconds, one
    // of 1999 gives 2.499.
    thread_local std::mt19937 generator{std::random_device{}()};
    return (500 + generator() % 2000) / 1000.0;
}

// A missing member and one that is no string both give an empty text instead of an exception. An
// empty code, for example, has no hyphen and is refused like any other bad one.
std::string resetStringMember(const json& body, const char* key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The output is written after the whole text has decoded; on failure it keeps its former content.
bool standardBase64(const json& object, const char* key, std::vector<unsigned char>* out)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return false;
    std::vector<unsigned char> bytes;
    if (!Base64::decode(it->get<std::string>(), bytes, false))
        return false;
    if (out)
        *out = std::move(bytes);
    return true;
}

// Used both when asking for a factor and when demanding it, so the two rounds of a change cannot
// disagree.
bool needsSecondFactor(const Objects::User& user)
{
    return user.getOtpEnabled() || user.getSecurityKeyCount() > 0;
}

// The "auth" member of an answer that only asks which second factor the
// change needs; null when the user has none.
json secondFactorRequest(DB::Connection& db, const Objects::User& user, const HttpRequest& request)
{
    if (!needsSecondFactor(user))
        return nullptr;
    json auth = json::object();
    if (user.getOtpEnabled())
        auth["otp"] = true;
    // WebAuthn binds a signature to its origin, so the server address given here has to be the one
    // that changePassword passes to validate. A user with both kinds of factor is offered both.
    if (user.getSecurityKeyCount() > 0)
        auth["webauthn"] =
            Objects::WebAuthn::WebAuthn::getAuthDetails(db, request.getServerUrl("http"), user.getId());
    return auth;
}

// With "auth" present, success means that the request was accepted and a second factor is awaited;
// no password has changed yet.
void answerSuccess(HttpRequest& request, const json& auth)
{
    json answer = {{"success", true}};
    if (!auth.is_null())
        answer["auth"] = auth;
    request.answer(HttpResponseJson(request, answer, Http::OK));
}

// The caller is null for a reset by mailed code, where nobody is logged in.
void saveAsPasswordChange(DB::Connection& db, Objects::User& user, const UserInfo* caller)
{
    inTransaction(db, [&] { user.save(db, caller); });
}

// A reset request: the mail goes out when the login exists; the answer is
// the same either way.
void requestReset(HttpRequest& request, AuthSession& session, const std::string& login, const std::string& language)
{
    try {
        // Made before the connection, and whether or not the login exists:
        // the hash is slow on purpose, and the answer takes as long either
        // way.
        const Objects::User::ResetToken made = Objects::User::newResetToken();
        // Declared outside the block, so that the finished mail outlives the connection it was
        // composed with.
        HtmlMail::Composed mail;
        {
            DB::Connection db = DbPool::getConnection();
            Objects::User user(db, login, language);
            time_t createdAt = 0;
            const std::string token = user.createResetToken(db, made, createdAt);
            // The creation time leads the code because confirmReset finds the stored rows by it;
            // "1234567890-" followed by the token is the form.
            const std::string code = std::to_string(static_cast<long long>(createdAt)) + "-" + token;
            const std::string& lang = user.getLanguage().empty() ? language : user.getLanguage();
            std::string text = I18n::gettext(
                lang,
                "We have received a request to reset your password for **###URL###**.\n\nIf you have requested "
                "to reset your password, please click the following link:\n\n[Reset password](###URL###/login/"
                "reset?code=###CODE###){button}\n\n**If you didn't request that reset,** just ignore this "
                "e-mail. The reset link will expire within 60 minutes after request.\n\nIP address: ###IP###\n"
                "Time: ###TS###\n");
            // The code alone is filled in here. The other ###...### marks are still in the text
            // when it goes to compose together with the request.
            StringUtil::replaceAll("###CODE###", code, text);
            mail = HtmlMail::compose(db, request, static_cast<uint64_t>(user.getId()),
                                     I18n::gettext(lang, "Password reset request"), text);
        }
        // Sent with the connection given back: the sendmail child or the
        // SMTP dialogue takes as long as its peer wants.
        mail.deliver();
    } catch (const std::exception& e) {
        // Whatever failed goes to the log and not into the answer, which would otherwise reveal
        // whether the login exists. The text is escaped because it may quote input, and a line
        // break in it could fake a log entry.
        Log::logf(Log::INFO, 0, nullptr, 0, "Exception: %s", StringUtil::hexEscapeNonPrintable(e.what()).c_str());
    } catch (...) {
        Log::log(Log::INFO, 0, nullptr, 0, "Unknown exception at passwort reset request");
    }
    (void)session;
    // Outside the try block, so success is reported whatever happened above.
    answerSuccess(request, nullptr);
}

// A confirmation with the mailed code.
void confirmReset(HttpRequest& request, AuthSession& session, const json& body, const std::string& language)
{
    // Given back while the stored codes are checked: each check is a
    // password hash.
    std::optional<DB::Connection> held(DbPool::getConnection());
    {
        // Old codes are deleted before the lookup, which therefore needs no age test of its own. A
        // row 3601 seconds old goes; one of exactly 3600 stays.
        Date limit(time(nullptr) - kResetValidSeconds);
        auto st = held->prepare("DELETE FROM PWRECOVER WHERE PW_TS<:1");
        st->bindDateTime(limit);
        st->execute();
    }
    const std::string code = resetStringMember(body, "code");
    const size_t hyphen = code.find('-');
    // Always throws, so the code after a call can rely on the tested condition. Each refusal
    // counts against the visitor's address, which needs a connection again if it was given back,
    // and one message for all reasons does not tell which part of the code was wrong.
    const auto refuse = [&] {
        if (!held)
            held.emplace(DbPool::getConnection());
        session.logIpAbuse(*held, AuthSession::IP_PASSWORD_RESET);
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(language, "Invalid or expired token"));
    };
    // A code has ten digits, a hyphen and 36 characters; a longer one is no
    // code and is not hashed.
    if (hyphen == std::string::npos || hyphen + 1 >= code.size() || code.size() > kMaxCodeLength)
        refuse();
    const std::string token = code.substr(hyphen + 1);
    size_t used = 0;
    long long seconds = 0;
    try {
        // Text without digits and a number out of range throw different types, both derived from
        // std::logic_error.
        seconds = std::stoll(code.substr(0, hyphen), &used, 10);
    } catch (const std::logic_error&) {
        refuse();
    }
    // The digits must reach right up to the hyphen: "12x-..." uses 2 characters while the hyphen
    // is at 3, and is refused.
    if (used != hyphen)
        refuse();
    uint64_t userId = 0;
    {
        Date when(static_cast<time_t>(seconds));
        // The time merely narrows the search. Several requests can fall into the same second, and
        // since the tokens are stored as hashes, each row has to be tried in turn.
        auto st = held->prepare("SELECT PW_USERID, PW_CODE FROM PWRECOVER WHERE PW_TS=:1");
        st->bindDateTime(when);
        st->execute();
        std::vector<std::pair<uint64_t, std::string>> rows;
        while (DB::Row* row = st->fetchRow())
            if (!row->isNull("PW_CODE"))
                rows.emplace_back(row->uint64("PW_USERID"), row->string("PW_CODE"));
        // The statement must end before its connection goes back to the pool; the rows were copied
        // for that reason.
        st.reset();
        held.reset();
        for (const auto& [user, stored] : rows) {
            // The mark is 8 characters long, so substr(8) leaves the bare hash. An entry with
            // another mark does not match.
            if (stored.rfind("{PBKDF2}", 0) == 0 && PasswordHash::pbkdf2Check(stored.substr(8), token)) {
                userId = user;
                break;
            }
        }
    }
    // Zero stands for no matching row.
    if (userId == 0)
        refuse();
    DB::Connection db = DbPool::getConnection();
    Objects::User user(db, static_cast<unsigned long>(userId), language);
    // First round: the code is accepted, nothing is changed, and the browser learns which factor
    // to send along with the password.
    if (!body.contains("password")) {
        answerSuccess(request, secondFactorRequest(db, user, request));
        return;
    }
    // Throws when the second factor fails, before anything is saved or mailed.
    Login::changePassword(db, body, user, session, request);
    Log::log(Log::INFO, 0, nullptr, 0, "Resetting password for user " + user.getLogin());
    saveAsPasswordChange(db, user, nullptr);
    const std::string& lang = user.getLanguage().empty() ? language : user.getLanguage();
    HtmlMail::Composed mail = HtmlMail::compose(
        db, request, static_cast<uint64_t>(user.getId()), I18n::gettext(lang, "Password changed"),
        I18n::gettext(lang,
                      "Your password for **[link](###URL###){raw}** has been changed successfully (using "
                      "password reset).\n\nIP address: ###IP###\nTime: ###TS###\n"));
    // Assigning an empty connection gives the held one back before the slow delivery; the mail was
    // composed while it was still there.
    db = DB::Connection();
    mail.deliver();
    answerSuccess(request, nullptr);
}

// The expired password of the logged-in user.
void changeExpired(HttpRequest& request, WebSession& session, const json& body)
{
    // Placed ahead of the connection, so that the slow hashing of a new password does not keep one
    // occupied.
    const Objects::HashedAhead ahead(&Objects::User::hashSecret, body, {"password"});
    DB::Connection db = DbPool::getConnection();
    // This path does not ask for the old password, so it is open just while a change is pending.
    // The test belongs here, after the delay, since the session may have changed in the meantime.
    if (!session.passwordExpired())
        throw Http::exception(Http::BAD_REQUEST, I18n::gettext(session.getLanguage(), "No pending password change"));
    Objects::User user(db, static_cast<unsigned long>(session.getUserId()), session.getLanguage());
    if (!body.contains("password")) {
        answerSuccess(request, secondFactorRequest(db, user, request));
        return;
    }
    Login::changePassword(db, body, user, session, request);
    Log::log(Log::INFO, 0, nullptr, 0, "Enforced password change for user " + user.getLogin());
    saveAsPasswordChange(db, user, &session);
    // After the save: if that throws, the expiry stays and the user still has to change the
    // password.
    session.resetPasswordExpiry(db);
    answerSuccess(request, nullptr);
}

} // namespace

// The parameter "id" selects the path of the logged-in user. Without it an anonymous session is
// enough, and the body decides between asking for a code and confirming one.
void Login::reset(HttpRequest& request, json& body)
{
    const bool withSession = request.hasParam("id");
    AuthSession* session = nullptr;
    std::string language;
    if (!withSession) {
        session = dynamic_cast<AuthSession*>(request.getSession());
        if (!session) {
            session = new AnonSession(request);
            request.setSession(session);
        }
        language = session->getLanguage();
        // A valid language in the body is also stored in the session, so later messages made from
        // the session agree with this one.
        if (const std::string lang = body.is_object() ? resetStringMember(body, "lang") : std::string();
            !lang.empty() && I18n::validLanguage(lang)) {
            session->setLanguage(lang);
            language = lang;
        }
    } else {
        auto* web = dynamic_cast<WebSession*>(request.getSession());
        if (!web) {
            web = new WebSession(request);
            request.setSession(web);
        }
        // The password to change belongs to a panel user's record, so a mailbox login is turned
        // away.
        if (web->getUserType() != UserInfo::USER_PANEL)
            throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(web->getLanguage(), "Not authorised for this operation"));
        session = web;
        language = web->getLanguage();
    }
    {
        // The block gives the connection back before the delay. Blocked addresses are stopped
        // first, so they do not start a deferred task.
        DB::Connection db = DbPool::getConnection();
        session->checkIpBlocking(db, AuthSession::IP_PASSWORD_RESET);
        // Requests for a code are counted here, each one; confirmations are counted in
        // confirmReset when they fail. A body that is no object contains no "code" and so ends at
        // the refusal below.
        if (!withSession && !body.contains("code")) {
            if (!body.is_object() || !body.contains("login"))
                throw Http::exception(Http::UNAUTHORIZED, "Missing 'login' field");
            // Counted whether or not the login exists.
            session->logIpAbuse(db, AuthSession::IP_PASSWORD_RESET);
        }
    }

    // The rest runs after the delay on a worker again; the request keeps
    // its session, and the body travels with the continuation.
    json kept = body;
    // Everything is captured by value or moved in, as this call and its locals are gone when the
    // continuation runs.
    Deferral::after(request, randomDelaySeconds(), [kept = std::move(kept), withSession, language](HttpRequest& r) {
        auto* s = dynamic_cast<AuthSession*>(r.getSession());
        if (!s)
            throw std::runtime_error("password reset without its session");
        // The "id" wins over a "code" in the body. The cast holds because the branch above stored
        // a WebSession whenever withSession is true.
        if (withSession)
            changeExpired(r, *dynamic_cast<WebSession*>(s), kept);
        else if (!kept.contains("code"))
            requestReset(r, *s, resetStringMember(kept, "login"), language);
        else
            confirmReset(r, *s, kept, language);
    });
}

// Changes the user object alone; saving is left to the caller. The caller's session serves for the
// language of the messages.
void Login::changePassword(DB::Connection& db, const json& body, Objects::User& user, const UserInfo& caller,
    const HttpRequest& request)
{
    // One factor is enough. If the body has "otp", that decides alone and "webauthn" is not looked
    // at; a user who has a factor but sends none is refused.
    if (needsSecondFactor(user)) {
        if (body.contains("otp")) {
            // Keyed by the field name, so that the form can show the message at its input.
            if (!user.checkOtp(resetStringMember(body, "otp")))
                throw basic_Object::InputException(json{{"otp", I18n::gettext(caller.getLanguage(), "Invalid OTP code")}});
        } else if (auto it = body.find("webauthn"); it != body.end()) {
            std::vector<unsigned char> authenticatorData, clientData, signature;
            // The object test must come first, as the lookups after it need an object. The chain
            // stops at the first missing or undecodable part.
            const bool valid = it->is_object() && (*it).contains("rawId") && (*it)["rawId"].is_string() &&
                               standardBase64(*it, "authenticatorData", &authenticatorData) &&
                               standardBase64(*it, "clientDataJSON", &clientData) &&
                               standardBase64(*it, "signature", &signature);
            if (!valid) {
                // Cut to 200 characters and escaped, because the content comes from the visitor
                // and could be long or hold control characters.
                Log::logf(Log::DEBUG, 0, nullptr, 0, "Invalid/incomplete WebAuthn data: %s",
                    StringUtil::hexEscapeNonPrintable(it->dump().substr(0, 200)).c_str());
                throw Http::exception(Http::BAD_REQUEST, "Invalid/incomplete WebAuthn data");
            }
            if (!Objects::WebAuthn::WebAuthn::validate(db, request.getServerUrl("http"), user.getId(),
                    (*it)["rawId"].get<std::string>(), authenticatorData, clientData, signature))
                throw Http::exception(Http::UNAUTHORIZED, "WebAuthn authentication failed");
        } else {
            throw Http::exception(Http::UNAUTHORIZED, I18n::gettext(caller.getLanguage(), "Multi factor authentication failed"));
        }
    }
    // Last, so that a failed second factor leaves the user object as it was.
    user.password(resetStringMember(body, "password"));
}

} // namespace App
