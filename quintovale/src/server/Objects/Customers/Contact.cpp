/*
 * Loads, validates, stores and deletes contact records. A table of field rules, rebuilt in every
 * constructor, ties each input field to a member, a setter and, where there is one, a database
 * column. Loading by id goes through one query that also decides what the session may see, and it
 * is the only way to get an object that may be edited or removed. Changes stay in memory until
 * save has checked them as a whole, and removal first counts the customers and users that still
 * refer to the contact.
 */
#include "server/Objects/Customers/Contact.h"

#include "server/Objects/Core/DbLog.h"
#include "server/Objects/Users/User.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <memory>

namespace Objects {

namespace {

// The lookahead limits the length in code points, not bytes, and the rest limits the characters. A
// combining mark must follow a letter, digit, punctuation or symbol and counts towards the limit,
// so an e with a separate accent uses 2 of the 10. Control characters such as line breaks inside
// the text fail, and the empty text passes.
const char* const kText10 = "(*UTF8)(?s)^(?=.{0,10}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText30 = "(*UTF8)(?s)^(?=.{0,30}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText50 = "(*UTF8)(?s)^(?=.{0,50}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText64 = "(*UTF8)(?s)^(?=.{0,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kText128 = "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kType = "^(person|org)$";
// Checks only the shape, one or two printable characters; whether such a country exists is decided
// by the lookup in save.
const char* const kCountryCode = "(?s)^(?=.{1,2}$)[[:print:]]*$";
// The whole address is optional, so an empty text passes and clears the field. The part before the
// @ has at most 1 + 62 + 1 = 64 characters and neither starts nor ends with a dot; the domain
// needs at least one dot.
const char* const kEmail = "(?is)(?=^.{0,128}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9]"
                           "(?:[a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";

// Placeholders: :1 acting customer, :2 acting user, :3 language, :4 contact. USERS is joined for
// the acting user alone, so U_ID is non-null exactly when this is that user's own contact, which
// makes it visible even if another customer owns it.
const char* const kLoadById =
    "SELECT CONTACTS.*, COUNTRIES.*, COUNTRYTRANS.*, (SELECT COUNT(DISTINCT CUST_ID) FROM CUSTOMERS WHERE "
    "CON_ID=CUST_OWNER_C) AS CUSTCOUNT,(SELECT COUNT(U_ID) FROM USERS WHERE CON_ID=U_CONTACTID AND U_CUSTOMERID <> "
    ":1) AS CUSTUSERCOUNT, (SELECT COUNT(U_ID) FROM USERS WHERE CON_ID=U_CONTACTID AND U_CUSTOMERID = :1) AS "
    "OWNUSERCOUNT FROM CONTACTS LEFT JOIN USERS ON (CON_ID=U_CONTACTID AND U_ID=:2) LEFT JOIN COUNTRIES ON "
    "(CON_COUNTRYID=CNT_ID) LEFT JOIN COUNTRYTRANS ON (CTT_COUNTRYCODE=CNT_COUNTRYCODE AND CTT_LANG=:3) WHERE "
    "CON_ID=:4 AND (CON_CUSTOMERID=:1 OR U_ID IS NOT NULL)";

// Turns a NULL column into an empty text, since a std::string must not be built from a null
// pointer.
std::string column(DB::Row* row, const std::string& name)
{
    const char* v = row->string(name.c_str());
    return v ? v : "";
}

} // namespace

// The rules point at members of this very object, so each object needs its own table. The two
// rules without a column, type and countryCode, are filled by hand in the constructors and written
// by save through its extra values.
void Contact::declare()
{
    _rules = {
        {"type", TYPE_STRING, nullptr, 0, "Invalid input", &_type, &Contact::type, FormCheck::regex(kType), {}},
        {"title", TYPE_STRING, "CON_TITLE", 0, "Invalid input", &_title, &Contact::title, FormCheck::regex(kText50),
         {}},
        {"firstName", TYPE_STRING, "CON_FIRSTNAME", 0, "Invalid input", &_firstName, &Contact::firstName,
         FormCheck::regex(kText128), {}},
        {"lastName", TYPE_STRING, "CON_LASTNAME", 0, "Invalid input", &_lastName, &Contact::lastName,
         FormCheck::regex(kText128), {}},
        {"company", TYPE_STRING, "CON_COMPANY", 0, "Invalid input", &_company, &Contact::company,
         FormCheck::regex(kText128), {}},
        {"address1", TYPE_STRING, "CON_ADDRESS1", 0, "Invalid input", &_address1, &Contact::address1,
         FormCheck::regex(kText128), {}},
        {"address2", TYPE_STRING, "CON_ADDRESS2", 0, "Invalid input", &_address2, &Contact::address2,
         FormCheck::regex(kText128), {}},
        {"zipCode", TYPE_STRING, "CON_ZIPCODE", 0, "Invalid input", &_zipCode, &Contact::zipCode,
         FormCheck::regex(kText10), {}},
        {"city", TYPE_STRING, "CON_CITY", 0, "Invalid input", &_city, &Contact::city, FormCheck::regex(kText64), {}},
        {"countryCode", TYPE_STRING, nullptr, 0, "Invalid input", &_countryCode, &Contact::countryCode,
         FormCheck::regex(kCountryCode), {}},
        {"phone", TYPE_STRING, "CON_PHONE", 0, "Invalid input", &_phone, &Contact::phone, FormCheck::regex(kText30),
         {}},
        {"fax", TYPE_STRING, "CON_FAX", 0, "Invalid input", &_fax, &Contact::fax, FormCheck::regex(kText30), {}},
        {"mobile", TYPE_STRING, "CON_MOBILE", 0, "Invalid input", &_mobile, &Contact::mobile,
         FormCheck::regex(kText30), {}},
        {"email", TYPE_STRING, "CON_EMAIL", 0, "Invalid input", &_email, &Contact::email, FormCheck::regex(kEmail), {}},
        {"website", TYPE_STRING, "CON_WEBSITE", 0, "Invalid input", &_website, &Contact::website,
         FormCheck::regex(kText128), {}},
    };
}

Contact::Contact(DB::Connection& conn, const UserInfo& session, unsigned long id)
    : DbObject(_rules, session.getLanguage())
{
    declare();
    // A mailbox login has no user id, so getUserId refuses the request here, before any query
    // runs.
    uint32_t customer = session.getCustomerId(), user = session.getUserId();
    uint64_t wanted = id;
    auto s = conn.prepare(kLoadById);
    s->bindUInt32(&customer);
    s->bindUInt32(&user);
    s->bindString(language.c_str());
    s->bindUInt64(&wanted);
    s->execute();
    DB::Row* row = s->fetchRow();
    // A contact that does not exist and one the session may not see get the same answer.
    if (!row)
        throw basic_Object::NotFoundException(session.getLanguage(), "Contact", static_cast<uint64_t>(id));
    _id = row->uint64("CON_ID");
    // Being visible is not enough: a user's own contact that belongs to another customer loads but
    // stays read-only.
    _editable = session.hasPermission(Rights::PANEL_USERS) && row->uint64("CON_CUSTOMERID") == customer;
    _type = row->uint32("CON_TYPE") != 0 ? "org" : "person";
    _countryCode = column(row, "CNT_COUNTRYCODE");
    // The name in the session's language, or the general one from COUNTRIES when there is no
    // translation.
    _countryName = row->isNull("CTT_COUNTRY") ? column(row, "CNT_COUNTRY") : column(row, "CTT_COUNTRY");
    // The two user counts do not overlap: 1 customer, 2 users of other customers and 1 of the
    // acting one give 4.
    _useCount = row->uint64("CUSTCOUNT") + row->uint64("CUSTUSERCOUNT") + row->uint64("OWNUSERCOUNT");
    _useCountKnown = true;
    setValues(row, "");
}

// The id stays 0, which makes save insert a new row.
Contact::Contact(const nlohmann::json& input, const std::string& language) : DbObject(_rules, language)
{
    declare();
    fromJson(input, 0, false);
}

// Leaves the contact not editable, as no session is checked here; to change or remove it, load it
// by id first, as Customer::removeRows does.
Contact::Contact(DB::Row* row, const std::string& language, const std::string& prefix) : DbObject(_rules, language)
{
    declare();
    _id = row->uint64((prefix + "CON_ID").c_str());
    setValues(row, prefix);
    _type = row->uint32((prefix + "CON_TYPE").c_str()) != 0 ? "org" : "person";
    _countryName = row->isNull((prefix + "CTT_COUNTRY").c_str()) ? column(row, prefix + "CNT_COUNTRY")
                                                                  : column(row, prefix + "CTT_COUNTRY");
    _countryCode = column(row, prefix + "CNT_COUNTRYCODE");
}

// The rule table is rebuilt, not copied, because the other object's rules point at the other
// object's members. Saving a copy inserts a new contact.
Contact::Contact(const Contact& other)
    : DbObject(_rules, other.language), _type(other._type), _title(other._title), _firstName(other._firstName),
      _lastName(other._lastName), _company(other._company), _address1(other._address1),
      _address2(other._address2), _zipCode(other._zipCode), _city(other._city), _countryCode(other._countryCode),
      _phone(other._phone), _fax(other._fax), _mobile(other._mobile), _email(other._email),
      _website(other._website)
{
    declare();
}

Contact::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out["id"] = _id;
    if (!_countryName.empty())
        out["country"] = _countryName;
    // Left out unless the contact was loaded by id, so that an unknown count is not reported as 0.
    if (_useCountKnown)
        out["useCount"] = _useCount;
    return out;
}

// Works on a raw row, so lists need not build a Contact. An organisation gives its company;
// without one, or for a person, the result is "Last, First", or whichever of the two is present.
std::string Contact::getCompactName(DB::Row* row)
{
    std::string out;
    if (row->uint32("CON_TYPE") == 1 && !row->isNull("CON_COMPANY"))
        out = row->string("CON_COMPANY");
    if (out.empty()) {
        if (!row->isNull("CON_LASTNAME"))
            out = row->string("CON_LASTNAME");
        const char* first = row->string("CON_FIRSTNAME");
        if (first && *first) {
            if (!out.empty())
                out += ", ";
            out += first;
        }
    }
    return out;
}

// Empty parts are skipped without leaving double spaces: title "Dr.", no first name and last name
// "Lee" give "Dr. Lee".
std::string Contact::getFullName() const
{
    if (_type == "org")
        return _company;
    std::string out;
    for (const std::string* part : {&_title, &_firstName, &_lastName}) {
        if (part->empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += *part;
    }
    return out;
}

// Asks the database anew and, unlike useCount, includes customers that have the contact only as
// administrative contact. A customer using it in both roles counts once.
uint64_t Contact::getRefCount(DB::Connection& conn) const
{
    uint64_t id = _id, total = 0;
    for (const char* sql : {"SELECT COUNT(DISTINCT CUST_ID) AS REFCOUNT FROM CUSTOMERS WHERE (CUST_OWNER_C=:1 OR "
                            "CUST_ADMIN_C=:1)",
                            "SELECT COUNT(DISTINCT U_ID) AS REFCOUNT FROM USERS WHERE (U_CONTACTID=:1)"}) {
        auto s = conn.prepare(sql);
        s->bindUInt64(&id);
        s->execute();
        if (DB::Row* row = s->fetchRow())
            total += row->uint64("REFCOUNT");
    }
    return total;
}

void Contact::edit(const nlohmann::json& changes)
{
    fromJson(changes, 0, false);
}

// All checks come before the first write, so a refused contact leaves the table as it was. The
// rules judge one field at a time; what depends on the type is checked here.
void Contact::save(DB::Connection& conn, UserInfo& session)
{
    const std::string& lang = session.getLanguage();
    // A new contact passes without the flag. The flag is not set by the insert, so a second save
    // of the same object is refused until it is loaded again.
    if (_id != 0 && !_editable)
        throw basic_Object::InputException(std::string(I18n::gettext(lang, "Not authorized to edit this object")));
    if (_type == "org" && _company.empty())
        throw basic_Object::InputException(
            std::string(I18n::gettext(lang, "Contact type set to 'org' but company is missing")));
    if (_type == "person" && (_firstName.empty() || _lastName.empty()))
        throw basic_Object::InputException(std::string(
            I18n::gettext(lang, "Contact type set to 'person' but 'firstName' or 'lastName' is missing")));
    // A stored contact without a country (the administrator's of a fresh
    // installation) keeps it so while a change leaves the country alone:
    // the first-run dialog sets names and address only.
    const bool keepCountry = _id != 0 && _countryCode.empty() && !isModified("countryCode");
    uint32_t countryId = 0;
    if (!keepCountry) {
        auto s = conn.prepare("SELECT CNT_ID FROM COUNTRIES WHERE CNT_COUNTRYCODE=:1");
        s->bindString(_countryCode.c_str());
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row || row->isNull("CNT_ID"))
            throw basic_Object::InputException(nlohmann::json{{"countryCode", "Invalid countyCode supplied"}});
        countryId = row->uint32("CNT_ID");
    }
    ExtraValues extra{{"CON_TYPE", _type == "org" ? 1 : 0}, {"CON_SALUTATION", 2}};
    // Without a lookup countryId is still 0, and passing it on would overwrite the stored value.
    if (!keepCountry)
        extra.emplace("CON_COUNTRYID", static_cast<unsigned int>(countryId));
    if (_id == 0) {
        // Set only on insert, so an edit never moves a contact to another customer.
        extra.emplace("CON_CUSTOMERID", static_cast<unsigned int>(session.getCustomerId()));
        _id = addRecord(conn, "CONTACTS", extra, true, false);
        DB::logfCommitted(conn, Log::INFO, "Contact '%lu' successfully added.", static_cast<unsigned long>(_id));
        DbLog::log(conn, session, LogEvents::CONTACT_ADDED, DbLog::LEVEL_INFO, "Contact added", getFullName());
    } else {
        updateRecord(conn, "CONTACTS", "CON_ID", _id, extra, false);
        DB::logfCommitted(conn, Log::INFO, "Contact '%lu' successfully edited.", static_cast<unsigned long>(_id));
        DbLog::log(conn, session, LogEvents::CONTACT_EDITED, DbLog::LEVEL_INFO, "Contact edited", getFullName());
    }
}

void Contact::remove(DB::Connection& conn, UserInfo& session)
{
    if (!_editable)
        throw basic_Object::InputException(
            std::string(I18n::gettext(session.getLanguage(), "Not authorized to delete this object")));
    // Counted now, not taken from the count at loading, as references may have come or gone since.
    // A caller deleting a customer must therefore delete its rows first.
    if (getRefCount(conn) != 0)
        throw basic_Object::NotAvailableException(tr("Contact still in use"));
    {
        auto s = conn.prepare("DELETE FROM CONTACTS WHERE CON_ID=:1");
        s->bindUInt64(&_id);
        s->execute();
    }
    DB::logfCommitted(conn, Log::INFO, "Contact '%lu' successfully removed.", static_cast<unsigned long>(_id));
    // The name comes from the members, which outlive the deleted row.
    DbLog::log(conn, session, LogEvents::CONTACT_DELETED, DbLog::LEVEL_INFO, "Contact deleted", getFullName());
}

// Needs neither session nor database, hence the fixed language.
Contact::Contact(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
