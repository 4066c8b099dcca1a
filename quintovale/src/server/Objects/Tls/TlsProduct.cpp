// The TLS product record: its rules, its row, and the lookups by code.

#include "server/Objects/Tls/TlsProduct.h"

#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <set>
#include <stdexcept>

namespace Objects {

namespace {

const char* const kProductBad = "Invalid input";
const char* const kProductCodePattern = "(?s)^(?=.{1,64}$)[[:print:]]*$";
const char* const kProductKeyPattern = "(?s)^(?=.{1,32}$)[[:print:]]*$";
const char* const kProductNamePattern = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kProductTypePattern = "^(smime|tls)$";
const char* const kProductValidationPattern = "^(DV|OV|EV)$";

uint32_t productValidationNumber(const std::string& v)
{
    return v == "OV" ? 1 : v == "EV" ? 2 : 0;
}

} // namespace

void TlsProduct::declare()
{
    _rules = {
        {"free", TYPE_BOOL, "SPR_FREE", 0, kProductBad, &free_, &TlsProduct::free, FormCheck::none(), {}},
        {"id", TYPE_STRING, "SPR_CODE", FLAG_REQUIRED, kProductBad, &_code, &TlsProduct::id, FormCheck::regex(kProductCodePattern),
         {}},
        {"keyDefault", TYPE_STRING, "SPR_KEY_DEFAULT", 0, kProductBad, &keyDefault_, &TlsProduct::keyDefault,
         FormCheck::regex(kProductKeyPattern), {}},
        {"name", TYPE_STRING, "SPR_NAME", FLAG_REQUIRED, kProductBad, &name_, &TlsProduct::name,
         FormCheck::regex(kProductNamePattern), {}},
        {"san", TYPE_INT, "SPR_SAN", 0, kProductBad, &san_, &TlsProduct::san, FormCheck::range(-1, 999999), {}},
        {"sanWww", TYPE_BOOL, nullptr, 0, kProductBad, &sanWww_, &TlsProduct::sanWww, FormCheck::none(), {}},
        {"type", TYPE_STRING, nullptr, FLAG_REQUIRED, kProductBad, &type_, &TlsProduct::type, FormCheck::regex(kProductTypePattern),
         {}},
        {"validation", TYPE_STRING, nullptr, FLAG_REQUIRED, kProductBad, &validation_, &TlsProduct::validation,
         FormCheck::regex(kProductValidationPattern), {}},
        {"wildcard", TYPE_BOOL, nullptr, 0, kProductBad, &wildcard_, &TlsProduct::wildcard, FormCheck::none(), {}},
    };
}

TlsProduct::TlsProduct(const nlohmann::json& product, unsigned long accountId, const std::string& language)
    : DbObject<TlsProduct>(_rules, language), tlsAccountId(accountId)
{
    declare();
    fromJson(product, 0);
}

TlsProduct::TlsProduct(DB::Row* row, const std::string& language) : DbObject<TlsProduct>(_rules, language)
{
    declare();
    load(row);
}

TlsProduct::TlsProduct(const TlsProduct& o)
    : DbObject<TlsProduct>(_rules, o.language), productId(o.productId), free_(o.free_), preferEc(o.preferEc),
      _code(o._code), keyDefault_(o.keyDefault_), name_(o.name_), type_(o.type_), san_(o.san_), sanWww_(o.sanWww_),
      tlsAccountId(o.tlsAccountId), validation_(o.validation_), wildcard_(o.wildcard_)
{
    declare();
    modified = o.modified;
    errors = o.errors;
}

TlsProduct::TlsProduct(DB::Connection& db, unsigned long id, const std::string& language)
    : DbObject<TlsProduct>(_rules, language)
{
    declare();
    const uint64_t pid = id;
    auto st = db.prepare("SELECT * FROM SSLPRODUCTS WHERE SPR_ID=:1");
    st->bindUInt64(&pid);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "TlsProduct", pid);
    load(row);
}

TlsProduct::TlsProduct(DB::Connection& db, const std::string& code, unsigned long accountId, const UserInfo& user,
                       const std::string& language)
    : DbObject<TlsProduct>(_rules, language)
{
    declare();
    std::string sql = "SELECT SSLPRODUCTS.* FROM SSLACCOUNTS, SSLPRODUCTS, SSLPROVIDERS WHERE SA_CUSTOMERID=:1 AND "
                      "SA_STATUS=1 AND SA_ID=SPR_ACCOUNTID AND SPR_ACTIVE=1 AND SPR_VALIDATION=0 AND SPR_CODE=:2 AND "
                      "SA_PROVIDERID=SP_ID AND SP_CONFIG_TS IS NOT NULL ";
    if (accountId != 0)
        sql += "AND SA_ID=:3 ";
    sql += "ORDER BY SPR_SORT, SPR_NAME";
    const uint64_t customer = user.getCustomerId();
    const uint64_t account = accountId;
    auto st = db.prepare(sql.c_str());
    st->bindUInt64(&customer);
    st->bindString(code.c_str());
    if (accountId != 0)
        st->bindUInt64(&account);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "TlsProduct", code);
    load(row);
    if (accountId == 0 && st->fetchRow())
        throw InputException(
            I18n::gettext(user.getLanguage(), "Ambiguous TLS product ID, you need to submit also the account ID"));
}

TlsProduct::TlsProduct(DB::Connection& db, const std::string& code, const UserInfo& user,
                       const std::string& language)
    : DbObject<TlsProduct>(_rules, language)
{
    declare();
    const uint64_t customer = user.getCustomerId();
    auto st = db.prepare("SELECT SSLPRODUCTS.* FROM CUSTOMERS C1, CUSTOMERS C2, SSLACCOUNTS, SSLPRODUCTS, SSLPROVIDERS "
                         "WHERE C1.CUST_ID=:1 AND C1.CUST_IDLEFT >= C2.CUST_IDLEFT AND C1.CUST_IDRIGHT <= "
                         "C2.CUST_IDRIGHT AND C2.CUST_ID=SA_CUSTOMERID AND SA_STATUS=1 AND SA_ID=SPR_ACCOUNTID AND "
                         "SPR_ACTIVE=1 AND SPR_VALIDATION=0 AND SPR_FREE=1 AND SPR_CODE=:2 AND SA_PROVIDERID=SP_ID AND "
                         "SP_CONFIG_TS IS NOT NULL ORDER BY C2.CUST_IDLEFT DESC, SPR_SORT, SPR_NAME LIMIT 0,1");
    st->bindUInt64(&customer);
    st->bindString(code.c_str());
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(language, "TlsProduct", code);
    load(row);
}

void TlsProduct::load(DB::Row* row)
{
    setValues(row, "");
    productId = row->uint64("SPR_ID");
    tlsAccountId = row->uint64("SPR_ACCOUNTID");
    const uint32_t flags = row->uint32("SPR_FLAGS");
    preferEc = flags & 1;
    wildcard_ = flags & 4;
    sanWww_ = !(flags & 16);
    switch (row->isNull("SPR_VALIDATION") ? 0 : row->uint32("SPR_VALIDATION")) {
    case 1: validation_ = "OV"; break;
    case 2: validation_ = "EV"; break;
    default: validation_ = "DV"; break;
    }
}

void TlsProduct::save(DB::Connection& db)
{
    unsigned int flags = 1;
    if (san_ != 0)
        flags |= 2;
    if (wildcard_)
        flags |= 4;
    if (san_ == 0 && !sanWww_)
        flags |= 16;
    if (productId != 0)
        throw std::runtime_error("### not implemented ###");
    throwOnError();
    SqlFactory f;
    updateEntry(f, ENTRY_ALL);
    f.add("SPR_FLAGS", flags);
    f.add("SPR_FREE", free_ ? 1 : 0);
    f.add("SPR_VALIDATION", productValidationNumber(validation_));
    f.add("SPR_ACCOUNTID", static_cast<unsigned long>(tlsAccountId));
    f.add("SPR_ACTIVE", 1);
    // An unset key type is stored as the empty text, not as NULL.
    f.add("SPR_KEY_DEFAULT", keyDefault_);
    auto st = f.getInsertStmt(db, "SSLPRODUCTS");
    st->execute();
    productId = db.lastInsertId();
    Log::logf(Log::INFO, 0, nullptr, 0, "registered new TLS product: %s", name_.c_str());
}

std::list<TlsProduct> TlsProduct::getList(DB::Connection& db, const UserInfo& user, bool freeDvOnly)
{
    std::string sql = "SELECT SSLPRODUCTS.* FROM CUSTOMERS C1, CUSTOMERS C2, SSLACCOUNTS, SSLPRODUCTS, SSLPROVIDERS "
                      "WHERE C1.CUST_ID=:1 AND C1.CUST_IDLEFT >= C2.CUST_IDLEFT AND C1.CUST_IDRIGHT <= "
                      "C2.CUST_IDRIGHT AND C2.CUST_ID=SA_CUSTOMERID AND SA_STATUS=1 AND SA_ID=SPR_ACCOUNTID AND "
                      "SPR_ACTIVE=1";
    if (freeDvOnly)
        sql += " AND SPR_VALIDATION=0 AND SPR_FREE=1";
    sql += " AND SA_PROVIDERID=SP_ID AND SP_CONFIG_TS IS NOT NULL ORDER BY C2.CUST_IDLEFT DESC, SPR_SORT, SPR_NAME";
    const uint64_t customer = user.getCustomerId();
    auto st = db.prepare(sql.c_str());
    st->bindUInt64(&customer);
    st->execute();
    std::list<TlsProduct> out;
    std::set<std::string> codes;
    while (DB::Row* row = st->fetchRow()) {
        if (row->isNull("SPR_CODE") || !codes.insert(row->string("SPR_CODE")).second)
            continue;
        out.emplace_back(row, user.getLanguage());
    }
    return out;
}

std::list<TlsProduct> TlsProduct::getList(DB::Connection& db, unsigned long accountId, const std::string& language)
{
    const uint64_t account = accountId;
    auto st =
        db.prepare("SELECT SSLPRODUCTS.* FROM SSLACCOUNTS, SSLPRODUCTS, SSLPROVIDERS WHERE SA_ID=:1 AND "
                   "SA_STATUS=1 AND SA_ID=SPR_ACCOUNTID AND SPR_ACTIVE=1 AND SA_PROVIDERID=SP_ID AND SP_CONFIG_TS "
                   "IS NOT NULL ORDER BY SPR_SORT, SPR_NAME");
    st->bindUInt64(&account);
    st->execute();
    std::list<TlsProduct> out;
    while (DB::Row* row = st->fetchRow())
        out.emplace_back(row, language);
    return out;
}

bool TlsProduct::free(bool v)
{
    if (v != free_ || markAllModified)
        setModified("free");
    free_ = v;
    return true;
}

bool TlsProduct::sanWww(bool v)
{
    if (v != sanWww_ || markAllModified)
        setModified("sanWww");
    sanWww_ = v;
    return true;
}

bool TlsProduct::wildcard(bool v)
{
    if (v != wildcard_ || markAllModified)
        setModified("wildcard");
    wildcard_ = v;
    return true;
}

} // namespace Objects
