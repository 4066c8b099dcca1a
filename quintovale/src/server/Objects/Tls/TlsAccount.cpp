/*
 * Keeps a customer's accounts at TLS certificate providers: validates new ones, loads and stores
 * them in SSLACCOUNTS and turns them into JSON. A new account takes its provider by name, and that
 * provider's own description decides which params are accepted; stored accounts pass through
 * load(), which also takes over provider columns if the row has them. An _id of 0 marks an account
 * without a row, and saveInt() chooses between insert and update by it. The account object is
 * encrypted on its way to the database and decrypted in load(). migrateOld() fills that column
 * from the ACMEACCOUNTS table.
 */
#include "server/Objects/Tls/TlsAccount.h"

#include "server/Certwright.h"
#include "server/Objects/Tls/TlsProvider.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/CommittedLog.h"
#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace Objects {

namespace {

using nlohmann::json;

const char* const kAccountBad = "Invalid input";
// Length is counted in code points, 1 to 64, so a base letter with a separate combining mark
// counts as two. The comment pattern below works alike but also takes an empty text.
const char* const kTlsAccountNamePattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kCommentPattern = "(*UTF8)(?s)^(?=.{0,200}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kMailPattern =
    "(?is)(?=^.{0,128}$)^[a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?$";
// Known to the framework (no "Unexpected input"), handled by the class.
constexpr uint8_t kTypeOwn = 2;
// The error text in checkParams() spells this number out, so both have to change together.
constexpr size_t kMaxAddresses = 10;

// The account row with its provider and the number of its certificates
// that are not deleted.
const char* const kSelect =
    "SELECT SSLACCOUNTS.*, SSLPROVIDERS.*, (SELECT COUNT(SSL_ID) FROM SSLCERTS, SSLPRODUCTS WHERE "
    "SSL_PRODUCTID=SPR_ID AND SPR_ACCOUNTID=SA_ID AND SSL_STATUS<4) AS CERTCOUNT FROM SSLACCOUNTS, SSLPROVIDERS "
    "WHERE SA_PROVIDERID=SP_ID";

} // namespace

void TlsAccount::declare()
{
    // The provider has no column here because saveInt() writes its id as SA_PROVIDERID. The params
    // rule has neither column nor member: it makes the key known, and checkParams() does the
    // validation.
    _rules = {
        {"provider", TYPE_STRING, nullptr, FLAG_REQUIRED | FLAG_CREATE_ONLY, kAccountBad, &_providerName,
         &TlsAccount::provider, FormCheck::regex(kTlsAccountNamePattern), {}},
        {"comment", TYPE_STRING, "SA_COMMENT", FLAG_NULLABLE, kAccountBad, &_comment, &TlsAccount::comment,
         FormCheck::regex(kCommentPattern), {}},
        {"params", kTypeOwn, nullptr, FLAG_CREATE_ONLY, kAccountBad, nullptr, {}, FormCheck::none(), {}},
    };
}

TlsAccount::~TlsAccount() = default;

// The order matters: fromJson() fills _providerName, which the provider lookup needs, and
// checkParams() dereferences _provider. throwOnError() comes last so that problems found in the
// params still stop the construction.
TlsAccount::TlsAccount(DB::Connection& db, const json& input, const std::string& language)
    : DbObject(_rules, language)
{
    declare();
    fromJson(input);
    _provider = std::make_unique<TlsProvider>(db, _providerName, language);
    _providerId = _provider->getId();
    _logo = _provider->getLogo();
    _logoDark = _provider->getLogoDark();
    checkParams(input);
    throwOnError();
}

TlsAccount::TlsAccount(DB::Row* row, const std::string& language) : DbObject(_rules, language)
{
    declare();
    load(row);
}

// With a user, the account must also belong to that user's customer; another customer's account
// gives the same NotFoundException as an id that does not exist. Without a user the id alone
// decides.
TlsAccount::TlsAccount(DB::Connection& db, uint64_t id, const std::string& language, const UserInfo* user)
    : DbObject(_rules, language)
{
    declare();
    // kSelect already has a WHERE that joins the provider, so further conditions are added with
    // AND. An account whose provider row is gone is not found by it.
    std::string sql = std::string(kSelect) + " AND SA_ID=:1";
    if (user)
        sql += " AND SA_CUSTOMERID=:2";
    uint64_t key = id;
    uint64_t customer = user ? user->getCustomerId() : 0;
    auto s = db.prepare(sql.c_str());
    s->bindUInt64(&key);
    if (user)
        s->bindUInt64(&customer);
    s->execute();
    DB::Row* row = s->fetchRow();
    if (!row)
        throw NotFoundException(language, "TlsAccount", key);
    load(row);
}

// Checks the params of a new account against the provider's description of them. Values that pass
// are gathered in accepted, complaints in problems under the parameter's name, so one call can
// report several bad inputs. A faulty description mostly throws instead, as the customer cannot
// correct it by other input.
void TlsAccount::checkParams(const json& input)
{
    const json& inputs = _provider->getNewAccount();
    if (!inputs.is_object() || !inputs.contains("params") || !inputs["params"].is_object())
        return;
    // Stays null if the input has no params object; each described parameter then counts as
    // absent, and the required ones are reported as missing.
    const json* given = nullptr;
    if (input.is_object() && input.contains("params") && input["params"].is_object())
        given = &input["params"];
    json accepted = json::object();
    json problems = json::object();
    // The loop follows the provider's description, not the input: a name the provider does not
    // describe is neither stored in _params nor reported here.
    for (auto it = inputs["params"].begin(); it != inputs["params"].end(); ++it) {
        const std::string& name = it.key();
        const json& description = it.value();
        if (!description.is_object()) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "TlsProvider param '%s' is not an object -- can't validate!",
                      name.c_str());
            problems[name] = "Validation failed";
            continue;
        }
        if (!description.contains("type") || !description["type"].is_string())
            throw std::runtime_error("TLS provider parameter '" + name + "' has no type");
        const std::string type = description["type"].get<std::string>();
        if (given && given->contains(name)) {
            const json& value = (*given)[name];
            if (type == "boolean") {
                if (value.is_boolean())
                    accepted[name] = value;
                else
                    problems[name] = "Type error (expected boolean)";
            } else if (type == "emailList") {
                if (!value.is_array()) {
                    problems[name] = "Type error (expected string array)";
                    continue;
                }
                // Static, so the pattern is compiled once, at the first list of addresses, and
                // reused for later accounts.
                static const RegEx mail(kMailPattern);
                // One bad element rejects the whole list, but the loop goes on, so the message of
                // the last bad element is the one that stays. An empty array has no bad element
                // and is accepted.
                bool ok = true;
                for (const json& element : value) {
                    if (!element.is_string()) {
                        problems[name] = "Type error (expected string array)";
                        ok = false;
                    } else if (!mail.match(element.get<std::string>())) {
                        problems[name] = I18n::gettext(language, kAccountBad);
                        ok = false;
                    }
                }
                // Checked after the elements, so this message replaces an earlier one: 11
                // addresses give "Too many addresses" whether or not each of them is valid, while
                // 10 pass.
                if (value.size() > kMaxAddresses) {
                    problems[name] = "Too many addresses (only up to 10 allowed)";
                    ok = false;
                }
                if (ok)
                    accepted[name] = value;
            } else if (type == "string") {
                if (!description.contains("pattern") || !description["pattern"].is_string())
                    throw std::runtime_error("TLS provider parameter '" + name + "' has no pattern");
                if (!value.is_string())
                    throw std::runtime_error("TLS provider parameter '" + name + "' is not a string");
                // The pattern comes from the provider's description, so it is compiled anew for
                // each value.
                if (RegEx(description["pattern"].get<std::string>()).match(value.get<std::string>()))
                    accepted[name] = value;
                else
                    problems[name] = I18n::gettext(language, kAccountBad);
            } else {
                problems[name] = "Unknown type";
            }
        } else if (description.contains("required")) {
            // Reached just for a parameter missing from the input. A description without
            // "required", or with false, makes it optional, and it is left out of _params without
            // a message.
            if (!description["required"].is_boolean())
                throw std::runtime_error("TLS provider parameter '" + name + "' has a 'required' that is no boolean");
            if (description["required"].get<bool>())
                problems[name] = I18n::gettext(language, "Missing input");
        }
    }
    if (!problems.empty())
        setErrorNS("params", {}, problems);
    // Accepted values are taken over even if others had problems; the constructor's throwOnError()
    // then discards the whole object.
    if (!accepted.empty())
        _params = std::move(accepted);
}

// Serves rows of different queries: the provider's columns and CERTCOUNT are looked for with
// hasColumn(), whereas the SA_ columns read here are expected in each row.
void TlsAccount::load(DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("SA_ID");
    if (!row->isNull("SA_ACCOUNTID"))
        _accountId = row->string("SA_ACCOUNTID");
    if (!row->isNull("SA_ACCOUNTOBJ")) {
        // Counterpart of the encryption in saveInt(). NULL or an empty text leaves _accountObject
        // as it was; a text that does not decrypt to valid JSON makes the load fail with an
        // exception.
        const std::string stored = row->string("SA_ACCOUNTOBJ");
        if (!stored.empty())
            _accountObject = json::parse(Crypt::decrypt(stored));
    }
    if (row->hasColumn("CERTCOUNT") && !row->isNull("CERTCOUNT")) {
        _certificates = row->uint64("CERTCOUNT");
        // Tells a count of 0 from a count that was not queried; the JSON form leaves
        // "certificates" out in the second case.
        _certificatesLoaded = true;
    }
    if (!row->isNull("SA_CREATED"))
        _created = Date(row->datetime("SA_CREATED"));
    if (row->hasColumn("SP_LOGO") && !row->isNull("SP_LOGO"))
        _logo = row->string("SP_LOGO");
    if (row->hasColumn("SP_LOGO_DARK") && !row->isNull("SP_LOGO_DARK"))
        _logoDark = row->string("SP_LOGO_DARK");
    if (row->hasColumn("SP_NAME") && !row->isNull("SP_NAME"))
        _providerName = row->string("SP_NAME");
    // With joined provider columns the provider object is built from the same row, without another
    // query. Otherwise just its id is known and _provider stays unset.
    if (row->hasColumn("SP_ID") && !row->isNull("SP_ID")) {
        _providerId = row->uint64("SP_ID");
        _provider = std::make_unique<TlsProvider>(row, "en");
    } else if (!row->isNull("SA_PROVIDERID")) {
        _providerId = row->uint64("SA_PROVIDERID");
    }
}

// Accounts whose provider has no SP_CONFIG_TS are left out here, although the constructor with an
// id still finds them.
std::list<TlsAccount> TlsAccount::getList(DB::Connection& db, UserInfo& user)
{
    uint64_t customer = user.getCustomerId();
    auto s = db.prepare(
        (std::string(kSelect) + " AND SA_CUSTOMERID=:1 AND SP_CONFIG_TS IS NOT NULL ORDER BY SA_ID").c_str());
    s->bindUInt64(&customer);
    s->execute();
    std::list<TlsAccount> out;
    while (DB::Row* row = s->fetchRow())
        out.emplace_back(row, user.getLanguage());
    return out;
}

// Changes the object in memory; save() has to follow to store it. Of the declared fields, comment
// is the one not marked create-only.
void TlsAccount::edit(const json& input)
{
    fromJson(input, JSON_PARTIAL);
}

void TlsAccount::save(DB::Connection& db, const UserInfo& user)
{
    saveInt(db, user.getCustomerId());
}

void TlsAccount::saveInt(DB::Connection& db, uint64_t customerId)
{
    // No row exists yet, so this is an insert, and the new row needs an owner: customer 0 is
    // refused before anything is written.
    if (_id == 0) {
        if (customerId == 0)
            throw std::runtime_error("invalid save() call (custId not set for tls account create!");
        throwOnError();
        // Columns that no rule describes have to be passed along by hand. The account object may
        // hold the private key, so it goes in encrypted.
        ExtraValues extra;
        extra["SA_ACCOUNTOBJ"] = Crypt::encrypt(Certwright::compactJson(_accountObject));
        extra["SA_ACCOUNTID"] = _accountId;
        // Without a creation time the column is left out of the insert instead of being given an
        // empty date.
        if (!_created.empty())
            extra["SA_CREATED"] = _created;
        extra["SA_CUSTOMERID"] = static_cast<unsigned long>(customerId);
        extra["SA_PROVIDERID"] = static_cast<unsigned long>(_providerId);
        extra["SA_AUTHTYPE"] = 0;
        extra["SA_STATUS"] = 1;
        // Taking over the new id turns the next save() of this object into an update instead of a
        // second insert.
        _id = addRecord(db, "SSLACCOUNTS", extra, true, false);
        Log::logf(Log::INFO, 0, nullptr, 0, "registered new TLS account: %s (dbId: %lu)", _accountId.c_str(), _id);
        return;
    }
    throwOnError();
    updateRecord(db, "SSLACCOUNTS", "SA_ID", _id, {}, false);
    DB::logfCommitted(db, Log::INFO, "updated TLS account: %s (dbId: %lu)", _accountId.c_str(), _id);
}

void TlsAccount::remove(DB::Connection& db, const UserInfo& user)
{
    removeInt(db, user.getCustomerId());
}

void TlsAccount::removeInt(DB::Connection& db, uint64_t customerId)
{
    if (customerId == 0)
        throw std::runtime_error("invalid remove() call (custId not set for tls account remove!");
    uint64_t id = _id;
    // Both ids have to match, so a call with the wrong customer deletes nothing.
    auto s = db.prepare("DELETE FROM SSLACCOUNTS WHERE SA_ID=:1 AND SA_CUSTOMERID=:2");
    s->bindUInt64(&id);
    s->bindUInt64(&customerId);
    s->execute();
    DB::logfCommitted(db, Log::INFO, "removed TLS account: %s (dbId: %lu)", _accountId.c_str(), _id);
    // The object counts as new again: a later save() would insert it under a new id.
    _id = 0;
}

// The account object, which can hold the private key, is not added here. The dark logo is given
// just beside a normal one, and the provider appears by name, not by id.
TlsAccount::operator json() const
{
    json out = toJson(_rules, {});
    out["id"] = _id;
    if (!_accountId.empty())
        out["accountId"] = _accountId;
    if (_certificatesLoaded)
        out["certificates"] = _certificates;
    if (!_created.empty())
        out["created"] = _created.toIso8601();
    if (!_logo.empty()) {
        out["logo"] = _logo;
        if (!_logoDark.empty())
            out["logoDark"] = _logoDark;
    }
    out["provider"] = _providerName;
    return out;
}

namespace {

// The former client kept the account key as encrypted DER.
std::string pemOfDerKey(const std::vector<unsigned char>& der)
{
    // d2i_PrivateKey advances the pointer it is given, so it gets a copy of the buffer's address.
    // It returns null for anything that is not an RSA key; migrateOld() catches the exception
    // thrown for that and skips the account.
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())), EVP_PKEY_free);
    if (!key)
        throw std::runtime_error("not an RSA key");
    return TlsKeyRsa(key.get()).pem();
}

// Date's own SQL reader takes whatever strptime managed to read.
std::optional<Date> sqlDate(const std::string& text)
{
    tm t{};
    // strptime returns where it stopped reading. Text left over after the format means that it was
    // not a plain SQL date, and nullopt lets migrateOld() try other formats.
    const char* end = strptime(text.c_str(), Date::FMT_SQL, &t);
    if (!end || *end != '\0')
        return std::nullopt;
    return Date(t);
}

} // namespace

// Builds the account object of rows that have none from their ACMEACCOUNTS entry. Rows already
// filled are not selected, so it can run again; those skipped for a missing entry or an unreadable
// key stay empty and are tried again next time.
void TlsAccount::migrateOld(DB::Connection& db)
{
    // The ids are collected first and the block closes the query before the loop reads and updates
    // the same database.
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    {
        auto s = db.prepare("SELECT SA_ID, SA_AUTHID FROM SSLACCOUNTS WHERE SA_ACCOUNTOBJ IS NULL OR SA_ACCOUNTOBJ=''");
        s->execute();
        while (DB::Row* row = s->fetchRow())
            if (!row->isNull("SA_AUTHID"))
                rows.emplace_back(row->uint64("SA_ID"), row->uint64("SA_AUTHID"));
    }
    for (auto [id, authId] : rows) {
        json account = json::object();
        {
            auto s = db.prepare("SELECT * FROM ACMEACCOUNTS WHERE AA_ID=:1");
            s->bindUInt64(&authId);
            s->execute();
            DB::Row* row = s->fetchRow();
            if (!row)
                continue;
            // Without its private key an account is of no use, so a failure here skips the row
            // instead of storing an incomplete object. One bad key does not stop the migration of
            // the others.
            try {
                account["privateKey"] = pemOfDerKey(Crypt::decryptBinary(row->isNull("AA_KEY") ? "" : row->string("AA_KEY")));
            } catch (const std::exception&) {
                Log::logf(Log::WARNING, 0, nullptr, 0, "- SA_AUTHID=%lu importing old key failed", authId);
                continue;
            }
            if (!row->isNull("AA_AGREEMENT")) {
                account["agreement"] = row->string("AA_AGREEMENT");
                account["termsOfServiceAgreed"] = true;
            }
            if (!row->isNull("AA_REGID"))
                account["id"] = row->string("AA_REGID");
            if (!row->isNull("AA_URL_REG"))
                account["url"] = row->string("AA_URL_REG");
            if (!row->isNull("AA_CREATE_TS")) {
                const std::string text = row->string("AA_CREATE_TS");
                std::optional<Date> when = sqlDate(text);
                // Tried in turn until one fits: the SQL format above, then RFC 3339, then RFC
                // 2822. If none does, createdAt is left out and the account is still migrated.
                for (Date::parseFormats form : {Date::RFC3339, Date::RFC2822}) {
                    if (when)
                        break;
                    try {
                        when = Date(text, form);
                    } catch (const std::exception&) {
                    }
                }
                if (when)
                    account["createdAt"] = when->format(Date::FMT_RFC3339);
                else
                    Log::logf(Log::INFO, 0, nullptr, 0, "Unable to parse date: '%.64s' -> ignoring (just informational)",
                              text.c_str());
            }
        }
        const std::string stored = Crypt::encrypt(Certwright::compactJson(account));
        auto u = db.prepare("UPDATE SSLACCOUNTS SET SA_ACCOUNTOBJ=:1 WHERE SA_ID=:2");
        u->bindString(stored.c_str());
        u->bindUInt64(&id);
        u->execute();
    }
}

// Empties the account object of each row linked to an existing ACMEACCOUNTS entry, so that
// migrateOld() selects it again. What the column held is lost, including changes made since the
// migration.
void TlsAccount::resetOldMigration(DB::Connection& db)
{
    db.exec("UPDATE SSLACCOUNTS SET SA_ACCOUNTOBJ=NULL WHERE SA_AUTHID IN (SELECT AA_ID FROM ACMEACCOUNTS)");
}

// Fills the rules and nothing else: no row is read, and _id stays unset by any load.
TlsAccount::TlsAccount(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

} // namespace Objects
