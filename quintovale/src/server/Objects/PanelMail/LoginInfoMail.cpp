/*
 * Builds the login mail from a template and the stored customer, user and hosting contract data,
 * or takes an edited copy back from JSON, then sends it. Both ways fill the same five text fields,
 * which one rule table describes. A prepared mail still carries the placeholders for password and
 * time. An edited one has to pass through bindTo(), which checks the addresses and puts the
 * password in, before send() hands it to HtmlMail, because send() itself checks nothing. The
 * database constructor relies on a fixed order: general placeholders first, then the repeated
 * contract block.
 */
#include "server/Objects/PanelMail/LoginInfoMail.h"

#include "server/Lists/List.h"
#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/PanelMail/HtmlMail.h"
#include "server/Objects/PanelMail/PanelMailSettings.h"
#include "server/Objects/PanelMail/PanelMailTemplate.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/DateTimeZone.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>

namespace Objects {

namespace {

// The lookahead caps the whole address at 255 characters. The local part has at most 64 (1 + 62 +
// 1) and neither starts nor ends with a dot. The domain needs at least one dot, so a bare host
// name is refused.
const char* const kLoginInfoAddress = "(?is)(?=^.{0,255}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                             "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
// The limit counts characters, not bytes, because of the UTF8 mode. A combining mark is accepted
// only after a base character. kMessage below also takes \s, which lets a mail text have tabs and
// line breaks.
const char* const kShortText = "(*UTF8)(?s)^(?=.{1,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kMessage = "(*UTF8)(?s)^(?=.{1,16384}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs}|\\s)*$";

const char* const kStart = "###START:SUBSCRIPTION###";
const char* const kEnd = "###END:SUBSCRIPTION###";

// Turns NULL into an empty text. Callers for which NULL and empty differ have to ask isNull()
// themselves, as is done below for the plan and the mail server.
std::string column(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

// An organisation is named by its company alone. For a person the non-empty parts are joined by
// single spaces: title "Dr.", no first name and last name "Lee" give "Dr. Lee", without a double
// space.
std::string contactName(const Contact& contact)
{
    const nlohmann::json j = contact;
    if (j.value("type", "") == "org")
        return j.value("company", "");
    std::string name;
    for (const char* part : {"title", "firstName", "lastName"}) {
        const std::string piece = j.value(part, "");
        if (piece.empty())
            continue;
        if (!name.empty())
            name += " ";
        name += piece;
    }
    return name;
}

} // namespace

void LoginInfoMail::declare()
{
    // Each entry ties a JSON field to its pattern, its member and its setter. The entries point to
    // members of this very object, so every constructor fills its own table.
    _rules = {
        {"recipient", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_recipient, &LoginInfoMail::recipient,
         FormCheck::regex(kLoginInfoAddress), {}},
        {"senderAddress", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_senderAddress,
         &LoginInfoMail::senderAddress, FormCheck::regex(kLoginInfoAddress), {}},
        {"senderName", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_senderName, &LoginInfoMail::senderName,
         FormCheck::regex(kShortText), {}},
        {"subject", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_subject, &LoginInfoMail::subject,
         FormCheck::regex(kShortText), {}},
        {"message", TYPE_STRING, nullptr, FLAG_REQUIRED, "Invalid input", &_message, &LoginInfoMail::message,
         FormCheck::regex(kMessage), {}},
    };
}

LoginInfoMail::LoginInfoMail(const nlohmann::json& input, const std::string& language) : Object(_rules, language)
{
    // The base class is initialised before the member _rules, so the table can only be filled here
    // in the body, and it must be complete before fromJson() reads the input.
    declare();
    fromJson(input, 0, false);
}

std::unique_ptr<User> LoginInfoMail::findUser(DB::Connection& conn, const Customer& customer, const std::string& login,
                                              const std::string& language)
{
    // The user is loaded by login alone, so the customer check has to follow before the object is
    // handed out.
    auto user = std::make_unique<User>(conn, login, language);
    // A user of another customer is answered like one that does not exist.
    if (user->getCustomerId() != customer.getId())
        throw basic_Object::NotFoundException(language, "User", login);
    return user;
}

LoginInfoMail::LoginInfoMail(DB::Connection& conn, const std::string& customerNumber, const std::string& login,
                             const UserInfo& caller, const std::string& baseUrl)
    : Object(_rules, caller.getLanguage())
{
    declare();
    const Customer customer(conn, caller, customerNumber);
    std::unique_ptr<User> user = findUser(conn, customer, login, language);
    const PanelMailTemplate mailTemplate(conn, caller.getCustomerId(), "LOGININFORMATION", user->getLanguage(),
                                         language);
    const PanelMailSettings settings(conn, caller.getCustomerId(), language);

    _senderAddress = settings.getSenderAddress();
    _senderName = settings.getSenderName();
    // Without a contact the recipient stays empty.
    if (customer.getContact())
        _recipient = customer.getContact()->getEmail();
    _subject = mailTemplate.getMailSubject();
    _message = mailTemplate.getMailMessage();

    // These replacements run over the whole text, including the still uncopied contract block, so
    // a placeholder used inside that block is filled in every copy.
    StringUtil::replaceAll("###CUSTOMERID###", customerNumber, _message);
    StringUtil::replaceAll("###LINK###", baseUrl + (*cfg)["http_url_prefix"], _message);
    StringUtil::replaceAll("###LOGIN###", user->getLogin(), _message);
    if (_message.find("###NAME###") != std::string::npos)
        StringUtil::replaceAll("###NAME###", customer.getContact() ? contactName(*customer.getContact()) : "",
                               _message);
    fillSubscriptions(conn, customer.getId(), user->getId());
}

// Cuts the text between the two markers out of the message, fills one copy of it per contract and
// puts the copies back in the same place. If either marker is missing, the message stays as it is.
void LoginInfoMail::fillSubscriptions(DB::Connection& conn, uint64_t customerId, uint64_t userId)
{
    const size_t start = _message.find(kStart);
    if (start == std::string::npos)
        return;
    const size_t end = _message.find(kEnd, start);
    if (end == std::string::npos)
        return;
    // The start marker has 24 characters, the end marker 22. With start 3 and a one-character
    // block, end is 28: the block is 1 character long from position 27, and 47 characters are
    // erased.
    const std::string block = _message.substr(start + strlen(kStart), end - start - strlen(kStart));
    _message.erase(start, end + strlen(kEnd) - start);

    // The plan's mail text comes with the plan objects; until then the
    // placeholder of the plan information stays empty, as for a plan
    // without one.
    auto s = conn.prepare(
        (std::string("SELECT HC_ID, HC_NAME, HC_CREATED, HP_NAME, NULL AS HP_MAILTEXT, WSRV.SRV_HOSTNAME AS "
                     "WSRV_HOSTNAME, MSRV.SRV_HOSTNAME AS MSRV_HOSTNAME, MS_HOSTNAME, D_NAME, D_NAME_IDN, AC_LOGIN "
                     "FROM ")
         + Lists::List::permissionScopeSql()
         + ", HOSTINGCONTRACTS LEFT JOIN HOSTINGPLANS ON (HC_PLANID=HP_ID) LEFT JOIN SERVERS WSRV ON "
           "(HC_SERVERID=WSRV.SRV_ID) LEFT JOIN SERVERS MSRV ON (HC_MAILSERVERID=MSRV.SRV_ID) LEFT JOIN MAILSERVERS ON "
           "(MSRV.SRV_ID=MS_SERVERID AND MS_MANAGED=1) LEFT JOIN DOMAINS ON (HC_ID=D_CONTRACTID) LEFT JOIN ACCOUNTS ON "
           "(HC_ID=AC_CONTRACTID AND AC_TYPE=0) WHERE PERM.CP_OBJECTID = HC_ID AND HC_DELETED=0 ORDER BY HC_ID, D_NAME")
            .c_str());
    const uint32_t params[5] = {static_cast<uint32_t>(customerId), Rights::HOSTING_CONTRACT.module(),
                                Permissions::OBJ_HOSTINGCONTRACT, Rights::HOSTING_CONTRACT.permission(),
                                static_cast<uint32_t>(userId)};
    // The loop goes by reference so that the bound addresses are those of the array, which
    // outlives execute(), and not of a loop copy. The order of the array is the order of the
    // placeholders.
    for (const uint32_t& p : params)
        s->bindUInt32(&p);
    s->execute();

    std::string copies, copy, domains;
    uint64_t current = 0;
    bool open = false;
    // Completes the copy in progress. The domain list can only go in here, since its names are
    // gathered over several rows.
    auto finish = [&]() {
        if (!open)
            return;
        StringUtil::replaceAll("###DOMAINLIST###", domains, copy);
        copies += copy;
        open = false;
    };
    while (DB::Row* row = s->fetchRow()) {
        const uint64_t id = row->uint64("HC_ID");
        // The join yields one row per domain, sorted by contract. Rows (7, a), (7, b), (9, NULL)
        // make two copies: one listing a and b, one with an empty list. Sorting by anything else
        // first would split a contract into several copies.
        if (!open || id != current) {
            finish();
            current = id;
            open = true;
            domains.clear();
            copy = block;
            StringUtil::replaceAll("###SUBSCRIPTION###", column(row, "HC_NAME"), copy);
            const std::string plan = column(row, "HP_NAME");
            StringUtil::replaceAll("###PLAN###", row->isNull("HP_NAME") ? "-" : plan, copy);
            std::string created;
            // Stored in UTC.
            if (!row->isNull("HC_CREATED")) {
                const DB_TIME t = row->datetime("HC_CREATED");
                char text[32];
                snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour,
                         t.minute, t.second);
                created = text;
            }
            StringUtil::replaceAll("###DATE###", created, copy);
            StringUtil::replaceAll("###HOSTINGPLANINFO###", column(row, "HP_MAILTEXT"), copy);
            const std::string web = column(row, "WSRV_HOSTNAME");
            StringUtil::replaceAll("###FTPSERVER###", web.empty() ? "-" : web, copy);
            const std::string ftp = column(row, "AC_LOGIN");
            StringUtil::replaceAll("###FTPLOGIN###", ftp.empty() ? "-" : ftp, copy);
            std::string mail = column(row, "MS_HOSTNAME");
            // The managed mail server's own name comes first, then the host name of the contract's
            // mail server, then "-". NULL decides here, not an empty text.
            if (row->isNull("MS_HOSTNAME"))
                mail = row->isNull("MSRV_HOSTNAME") ? "-" : column(row, "MSRV_HOSTNAME");
            StringUtil::replaceAll("###MAILSERVER###", mail, copy);
        }
        // The IDN form is preferred where one is stored. A contract without domains gives an empty
        // name, which adds no line.
        const std::string domain = row->isNull("D_NAME_IDN") ? column(row, "D_NAME") : column(row, "D_NAME_IDN");
        if (!domain.empty())
            domains += (domains.empty() ? "" : "\n") + domain;
    }
    // No further row closes the last contract, so it is done here. Without any contract this does
    // nothing and the block simply vanishes from the mail.
    finish();
    _message.insert(start, copies);
}

void LoginInfoMail::bindTo(DB::Connection& conn, const std::string& customerNumber, const std::string& login,
                           const UserInfo& caller)
{
    // The user is looked up also when the text has no place for the
    // password: the path names whose mail this is.
    const Customer customer(conn, caller, customerNumber);
    std::unique_ptr<User> user = findUser(conn, customer, login, caller.getLanguage());
    const PanelMailSettings settings(conn, caller.getCustomerId(), language);
    const std::string recipientAddress = customer.getContact() ? customer.getContact()->getEmail() : "";

    // Addresses compare without case, as mail systems do; names exactly.
    auto same = [](std::string a, std::string b) {
        // The parameters are copies because toLower() changes its argument in place.
        StringUtil::toLower(a);
        StringUtil::toLower(b);
        return a == b;
    };
    if (!same(_recipient, recipientAddress))
        setError("recipient", std::vector<const char*>{}, I18n::gettext(language, "Modification not allowed"));
    if (!same(_senderAddress, settings.getSenderAddress()))
        setError("senderAddress", std::vector<const char*>{}, I18n::gettext(language, "Modification not allowed"));
    if (_senderName != settings.getSenderName())
        setError("senderName", std::vector<const char*>{}, I18n::gettext(language, "Modification not allowed"));
    // All three fields are compared before this throws, so the client learns of every refused one
    // at once. It has to stay ahead of the password replacement.
    throwOnError();
    // The comparison ignored case, so the stored spelling now replaces the client's. The sender
    // name needs no such step, as it matched exactly.
    _recipient = recipientAddress;
    _senderAddress = settings.getSenderAddress();

    const std::string& initial = user->getInitialPassword();
    // From here on the message contains the password itself, so getMessage() must not feed an
    // answer after this call.
    StringUtil::replaceAll("###PASSWORD###", initial.empty() ? I18n::gettext(language, "(unknown)") : initial,
                           _message);
}

void LoginInfoMail::send(DB::Connection& conn, const UserInfo& caller)
{
    HtmlMail mail(conn, caller.getCustomerId());
    mail.setFrom(_senderAddress, _senderName);
    mail.addTo(_recipient, "");
    mail.setSubject(_subject);
    const PanelMailSettings settings(conn, caller.getCustomerId(), language);
    mail.setFooter(settings.getFooter());
    // The time goes into a copy, so _message keeps its placeholder and a further send would get
    // its own time.
    std::string text = _message;
    if (text.find("###TS###") != std::string::npos) {
        const char* format = I18n::gettext(language, "%Y-%m-%d %H:%M:%S %Z");
        // The date format is itself translated text. A time zone name that is not valid falls back
        // to UTC.
        const std::string zone = DateTimeZone::isValidTzIdent(caller.getTimeZone()) ? caller.getTimeZone() : "UTC";
        StringUtil::replaceAll("###TS###", Date().format(format, DateTimeZone(zone)), text);
    }
    mail.render(text);
    mail.deliver(settings);
}

// Touches neither input nor database: the rules are filled and the five texts stay empty.
LoginInfoMail::LoginInfoMail(DescribeRules) : Object(_rules, "en")
{
    declare();
}

} // namespace Objects
