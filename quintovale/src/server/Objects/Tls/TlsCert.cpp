/*
 * Holds a customer's certificate with its key, chain, names and order state, reads it from
 * SSLCERTS, takes changes from API input and turns it into JSON, DER or a PKCS#7 signature.
 * Constructors first fill the field rules with declare, then take values from a row through load
 * or from input through the setters. The texts (_key, _cert, _chain) stand beside the objects
 * parsed from them (_keyObj, _certObj, _chainCerts), and a stored text may lack its object. load
 * is lenient about bad texts, while the setters refuse them. pkcs7Sign caches an OpenSSL stack of
 * the chain, which has to be dropped whenever the chain changes.
 */
#include "server/Objects/Tls/TlsCert.h"
#include "server/Objects/Tls/TlsProduct.h"

#include "server/Objects/Customers/Contact.h"
#include "server/Objects/Customers/Customer.h"
#include "server/Objects/Servers/ContractSends.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace Objects {

namespace {

const char* const kBad = "Invalid input";
// One to 4096 printable characters or white space, so the line breaks of a PEM text pass. This
// checks the shape alone; csrDer is where the request gets parsed.
const char* const kPatternC = "(?s)^(?=.{1,4096}$)[[:print:]\\s]*$";
// Host names, also with non-ASCII letters; the empty text passes. The whole may have 250
// characters and a label 63. A label may start with an underscore, and "*" can stand for the first
// label only: "*.example.com" passes, "a.*.com" and "-a.example.com" do not.
const char* const kPatternH =
    "(*UTF8)(?s)(?=^.{0,250}$)(?=^(.{1,63}(\\..{1,63})*)?$)^(((_?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)|\\*)(\\._?([\\p{L}\\p{N}\\p{S}]\\p{Mn}*)(([\\p{L}\\p{N}\\p{S}]"
    "\\p{Mn}*|[-_])*([\\p{L}\\p{N}\\p{S}]\\p{Mn}*))?)*)?$";
const char* const kPatternE128 =
    "(?is)(?=^.{0,128}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";
const char* const kPatternE255 =
    "(?is)(?=^.{0,255}$)^([a-z0-9+_&%=~-]([a-z0-9+_&%.=~-]{0,62}[a-z0-9+_&%=~-])?@(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?"
    "\\.)+[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)?$";
// Letters, digits, punctuation and symbols with their combining marks, and spaces; line breaks and
// tabs are refused. The limit counts characters, not bytes, because of the UTF8 option.
const char* const kPatternU1_128 = "(*UTF8)(?s)^(?=.{1,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPatternU1_64 = "(*UTF8)(?s)^(?=.{1,64}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPatternU1_2 = "(*UTF8)(?s)^(?=.{1,2}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPatternU0_255 = "(*UTF8)(?s)^(?=.{0,255}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPatternU0_128 = "(*UTF8)(?s)^(?=.{0,128}$)([\\p{L}\\p{N}\\p{P}\\p{S}]\\p{M}*|\\p{Zs})*$";
const char* const kPatternP16 = "(?s)^(?=.{1,16}$)[[:print:]]*$";
const char* const kPatternP50 = "(?s)^(?=.{1,50}$)[[:print:]]*$";
const char* const kPatternP64 = "(?s)^(?=.{1,64}$)[[:print:]]*$";

// A PEM text longer than this is no certificate or key a customer holds;
// the parsers never see it.
constexpr size_t kMaxPem = 64 * 1024;
// A chain of 16 certificates is accepted and one of 17 refused. Together with kMaxPem this bounds
// the text given to the parser at 16 * 64 KiB = 1 MiB.
constexpr size_t kMaxChain = 16;

std::string certColumn(DB::Row* row, const char* name)
{
    // A NULL column and a null pointer both become the empty text, so load can test for "nothing
    // stored" with empty().
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

// The PEM blocks of a stored chain, in order.
std::vector<std::string> pemBlocks(const std::string& text)
{
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        // Text between the blocks is skipped, and a last block without its end line is dropped.
        // Text holding no block gives an empty list, which load uses to recognize a chain stored
        // in another form.
        const size_t begin = text.find("-----BEGIN CERTIFICATE-----", from);
        if (begin == std::string::npos)
            break;
        const size_t end = text.find(kEnd, begin);
        if (end == std::string::npos)
            break;
        out.push_back(text.substr(begin, end + kEnd.size() - begin));
        from = end + kEnd.size();
    }
    return out;
}

} // namespace

// The rules point at members of this very object, so they are built for each object anew. The base
// class receives _rules before they are filled, which is why the constructors call this first. The
// rules for key, cert and chain have no check of their own, since their setters parse the text.
void TlsCert::declare()
{
    _rules = {
        {"csr", TYPE_STRING, nullptr, FLAG_CREATE_ONLY, kBad, &_csr, &TlsCert::csr, FormCheck::regex(kPatternC), {}},
        {"newCsr", TYPE_GROUP, nullptr, FLAG_HIDDEN, kBad, nullptr, {}, FormCheck::none(),
         {
             {"commonName", TYPE_STRING, nullptr, 0, kBad, &_ncCommonName, &TlsCert::newCsr_commonName,
              FormCheck::regex(kPatternH), {}},
             {"email", TYPE_STRING, nullptr, 0, kBad, &_ncEmail, &TlsCert::newCsr_email, FormCheck::regex(kPatternE128),
              {}},
             {"organization", TYPE_STRING, nullptr, 0, kBad, &_ncOrganization, &TlsCert::newCsr_organization,
              FormCheck::regex(kPatternU1_128), {}},
             {"organizationalUnit", TYPE_STRING, nullptr, 0, kBad, &_ncOrganizationalUnit,
              &TlsCert::newCsr_organizationalUnit, FormCheck::regex(kPatternU1_128), {}},
             {"locality", TYPE_STRING, nullptr, 0, kBad, &_ncLocality, &TlsCert::newCsr_locality,
              FormCheck::regex(kPatternU1_128), {}},
             {"state", TYPE_STRING, nullptr, 0, kBad, &_ncState, &TlsCert::newCsr_state, FormCheck::regex(kPatternU1_64),
              {}},
             {"country", TYPE_STRING, nullptr, 0, kBad, &_ncCountry, &TlsCert::newCsr_country,
              FormCheck::regex(kPatternU1_2), {}},
             {"san", TYPE_STRING, nullptr, FLAG_ARRAY, kBad, &_ncSan, &TlsCert::newCsr_san, FormCheck::regex(kPatternH),
              {}},
         }},
        {"key", TYPE_STRING, nullptr, 0, kBad, &_key, &TlsCert::key, FormCheck::none(), {}},
        {"newKey", TYPE_STRING, nullptr, FLAG_HIDDEN, kBad, &_newKey, &TlsCert::newKey, FormCheck::regex(kPatternP16),
         {}},
        {"cert", TYPE_STRING, nullptr, 0, kBad, &_cert, &TlsCert::cert, FormCheck::none(), {}},
        {"chain", TYPE_STRING, nullptr, FLAG_ARRAY, kBad, &_chain, &TlsCert::chain, FormCheck::none(), {}},
        {"password", TYPE_STRING, nullptr, FLAG_HIDDEN, kBad, &_password, &TlsCert::password,
         FormCheck::regex(kPatternU0_255), {}},
        {"account", TYPE_UINT, nullptr, FLAG_CREATE_ONLY, kBad, &_account, &TlsCert::account,
         FormCheck::urange(1, UINT64_MAX), {}},
        {"product", TYPE_STRING, nullptr, FLAG_CREATE_ONLY, kBad, &_product, &TlsCert::product,
         FormCheck::regex(kPatternP64), {}},
        {"comment", TYPE_STRING, "SSL_COMMENT", 0, kBad, &_comment, &TlsCert::comment, FormCheck::regex(kPatternU0_128),
         {}},
        {"reminderPermitted", TYPE_BOOL, nullptr, 0, kBad, &_reminderPermitted, &TlsCert::reminderPermitted,
         FormCheck::none(), {}},
        {"reminderEmail", TYPE_STRING, "SSL_REMINDERADDR", 0, kBad, &_reminderEmail, &TlsCert::reminderEmail,
         FormCheck::regex(kPatternE255), {}},
        {"customerId", TYPE_STRING, nullptr, FLAG_NULLABLE | FLAG_HIDDEN, kBad, &_customerId, &TlsCert::customerId,
         FormCheck::regex(kPatternP50), {}},
        {"autoAssign", TYPE_BOOL, nullptr, FLAG_CREATE_ONLY | FLAG_HIDDEN, kBad, &_autoAssign, &TlsCert::autoAssign,
         FormCheck::none(), {}},
        {"autoEnable", TYPE_BOOL, "SSL_AUTOCONFIG", 0, kBad, &_autoEnable, &TlsCert::autoEnable, FormCheck::none(), {}},
        {"autoRenew", TYPE_BOOL, "SSL_AUTORENEW", 0, kBad, &_autoRenew, &TlsCert::autoRenew, FormCheck::none(), {}},
        {"skipDnsCheck", TYPE_BOOL, nullptr, 0, kBad, &_skipDnsCheck, &TlsCert::skipDnsCheck, FormCheck::none(), {}},
    };
}

// All three dates get the same moment, so a certificate without stored dates shows a validity of
// zero length. load overwrites the dates whose columns are not NULL, so this has to run before it.
void TlsCert::defaults()
{
    const Date now;
    _validFrom = now;
    _validTo = now;
    _chainValidTo = now;
}

TlsCert::TlsCert(const nlohmann::json& input, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    defaults();
    fromJson(input);
}

// The caller has done the query. The row needs the columns of SSLCERTS that load reads, and the
// connection serves the further lookups for product, customer and names.
TlsCert::TlsCert(DB::Connection& db, DB::Row* row, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    defaults();
    load(db, row);
}

TlsCert::TlsCert(DB::Connection& db, uint64_t id, const std::string& lang) : DbObject(_rules, lang)
{
    declare();
    defaults();
    // The LEFT JOIN keeps certificates that have no customer; an inner join would report them as
    // not found.
    auto st = db.prepare("SELECT SSLCERTS.*, CUST_ID FROM SSLCERTS LEFT JOIN CUSTOMERS ON SSL_CUSTOMERID=CUST_ID WHERE "
                         "SSL_ID=:1");
    st->bindUInt64(&id);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(lang, "TlsCert", id);
    load(db, row);
}

TlsCert::TlsCert(DB::Connection& db, const UserInfo& user, uint64_t id, bool withSystem)
    : DbObject(_rules, user.getLanguage())
{
    declare();
    defaults();
    // A user reaches certificates of which the customer is either holder or owner. Someone else's
    // certificate gives the same NotFoundException as an id that does not exist, so the answer
    // does not tell the two apart.
    std::string sql = "SELECT SSLCERTS.*, CUST_ID FROM SSLCERTS LEFT JOIN CUSTOMERS ON SSL_CUSTOMERID=CUST_ID WHERE "
                      "SSL_ID=:1 AND (SSL_CUSTOMERID=:2 OR SSL_OWNERID=:2)";
    // Without withSystem, rows marked in SSL_SYSTEM are treated as not found as well.
    if (!withSystem)
        sql += " AND SSL_SYSTEM IS NULL";
    auto st = db.prepare(sql.c_str());
    const uint64_t customer = user.getCustomerId();
    st->bindUInt64(&id);
    st->bindUInt64(&customer);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw NotFoundException(user.getLanguage(), "TlsCert", id);
    load(db, row);
}

TlsCert::TlsCert(DB::Connection& db, const TlsProduct& product, uint64_t ownerId, uint64_t customerId,
                 const std::string& host, const std::string& lang)
    : DbObject(_rules, lang)
{
    declare();
    defaults();
    // An order of the same customer for a name of this zone that no pass
    // has started yet takes the new name as well: one certificate, one
    // order at the authority.
    auto st = db.prepare("SELECT SSLCERTS.*, CUST_ID FROM SSLCERTS LEFT JOIN CUSTOMERS ON SSL_CUSTOMERID=CUST_ID WHERE "
                         "SSL_CUSTOMERID=:1 AND SSL_OWNERID=:2 AND SSL_PRODUCTID=:3 AND SSL_STATUS=0 AND SSL_CSR IS "
                         "NULL AND SSL_CRT IS NULL AND SSL_KEY IS NULL AND SSL_ID IN (SELECT SCD_SSLID FROM "
                         "SSLCERTDOMAINS WHERE SCD_NAME=:4) ORDER BY SSL_ID");
    const uint64_t productId = product.productId;
    st->bindUInt64(&customerId);
    st->bindUInt64(&ownerId);
    st->bindUInt64(&productId);
    st->bindString(host.c_str());
    st->execute();
    // With several matching orders the lowest id wins. The object then has that order's id and
    // names; otherwise it is a new one for the given product. The host serves for the search
    // alone, so a new object starts without names and gets them through addSan.
    if (DB::Row* row = st->fetchRow()) {
        load(db, row);
        return;
    }
    _customerDbId = customerId;
    _ownerId = ownerId;
    _productId = productId;
    _autoAssign = false;
}

TlsCert::~TlsCert()
{
    // Frees the stack together with the one reference per certificate that pkcs7Sign took for it;
    // the parsed chain keeps its own references.
    if (_chainStack)
        sk_X509_pop_free(_chainStack, X509_free);
}

// Fills the object from a row and clears what an earlier load left in the parsed members. The row
// is still read after the product and customer lookups on the same connection, so it must stay
// valid across them.
void TlsCert::load(DB::Connection& db, DB::Row* row)
{
    setValues(row, "");
    _id = row->uint64("SSL_ID");
    // Read so that a certificate waiting for its files to go shows as
    // deleted; save never writes it back on an update.
    _status = row->uint32("SSL_STATUS");

    // Rows are checked when they are saved; one that does not parse (written
    // before that check, or by hand) keeps its texts for the services that
    // use it and loses only its parsed objects, so one bad row does not stop
    // a pass over many. The log names the row by its id, never its key.
    const std::string storedKey = certColumn(row, "SSL_KEY");
    // Cleared before decrypting, so a failure leaves no key of an earlier load behind.
    _keyObj.reset();
    _key.clear();
    if (!storedKey.empty()) {
        try {
            _key = Crypt::decrypt(storedKey);
        } catch (const std::exception&) {
            Log::logf(Log::ERR, 0, nullptr, 0, "error while loading key for TLS cert %lu", _id);
        }
        // A text that could not be decrypted is empty here and is not parsed, which keeps the
        // failure to one log line.
        if (!_key.empty()) {
            try {
                _keyObj = TlsKey::loadString(_key.data(), _key.size(), nullptr);
            } catch (const std::exception&) {
                Log::logf(Log::ERR, 0, nullptr, 0, "error while loading key for TLS cert %lu", _id);
            }
        }
    }
    _csr = certColumn(row, "SSL_CSR");
    _cert = certColumn(row, "SSL_CRT");
    _certObj.reset();
    _hasOcsp = false;
    if (!_cert.empty()) {
        try {
            // The leading :: picks the library's certificate class; inside this namespace the
            // plain name means the class being loaded.
            auto parsed = std::make_unique<::TlsCert>(_cert.c_str(), nullptr);
            // The parser can return without throwing and still hold no certificate. _certObj is
            // set for a real one only, so the other methods need to test just the pointer.
            if (parsed->x509()) {
                _hasOcsp = parsed->hasOcsp();
                _certObj = std::move(parsed);
            }
        } catch (const std::exception&) {
            Log::logf(Log::ERR, 0, nullptr, 0, "error while loading certificate of TLS cert %lu", _id);
        }
    }
    if (!row->isNull("SSL_VALIDFROM"))
        _validFrom = Date(row->datetime("SSL_VALIDFROM"));
    if (!row->isNull("SSL_VALIDTO"))
        _validTo = Date(row->datetime("SSL_VALIDTO"));
    if (!row->isNull("SSL_CHAINVALIDTO"))
        _chainValidTo = Date(row->datetime("SSL_CHAINVALIDTO"));
    // The stack was built from the former chain; kept, it would put the old certificates into the
    // next signature.
    if (_chainStack) {
        sk_X509_pop_free(_chainStack, X509_free);
        _chainStack = nullptr;
    }
    _chainCerts.clear();
    const std::string storedChain = certColumn(row, "SSL_CACHAIN");
    _chain = pemBlocks(storedChain);
    // One certificate that does not parse empties the whole parsed list, so a signature does not
    // carry part of a chain. The texts in _chain stay.
    try {
        for (const std::string& pem : _chain)
            _chainCerts.emplace_back(pem.c_str(), nullptr);
    } catch (const std::exception&) {
        Log::logf(Log::ERR, 0, nullptr, 0, "error while loading chain of TLS cert %lu", _id);
        _chainCerts.clear();
    }
    // A stored chain that is not made of PEM blocks still reaches the
    // services as it was stored.
    if (_chain.empty() && !storedChain.empty())
        _chain = {storedChain};
    _fileName = certColumn(row, "SSL_FILENAME");
    _name = certColumn(row, "SSL_NAME");
    _issuer = certColumn(row, "SSL_ISSUER");
    _productId = row->isNull("SSL_PRODUCTID") ? 0 : row->uint64("SSL_PRODUCTID");
    // The stored certificate shows its product by the product's name; only
    // a change names a product by its code (save resolves it then). A
    // product gone since leaves the name out rather than the certificate
    // unreadable (and with it every list that holds it).
    _product.clear();
    if (_productId != 0) {
        try {
            _product = TlsProduct(db, _productId, "en").getName();
        } catch (const basic_Object::NotFoundException&) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "TLS cert %lu: its product %lu is gone",
                      static_cast<unsigned long>(_id), static_cast<unsigned long>(_productId));
        }
    }
    _orderStatus = row->isNull("SSL_ORDERSTATUS") ? 0 : row->uint32("SSL_ORDERSTATUS");
    _orderMessage = certColumn(row, "SSL_ORDERMSG");
    if (!row->isNull("SSL_ORDERCHECK"))
        _orderCheck = Date(row->datetime("SSL_ORDERCHECK"));
    // The lowest bit alone decides: 3 reads as true, 2 as false. A NULL column leaves the member
    // as it was. SSL_SKIPCHECKS is read the same way.
    if (!row->isNull("SSL_REMINDER"))
        _reminderPermitted = (row->uint32("SSL_REMINDER") & 1) != 0;
    if (!row->isNull("SSL_SKIPCHECKS"))
        _skipDnsCheck = (row->uint32("SSL_SKIPCHECKS") & 1) != 0;
    // Zero stands for "no customer", and the JSON form then leaves the customer out.
    _customerDbId = 0;
    _contact.reset();
    if (!row->isNull("SSL_CUSTOMERID")) {
        const Customer customer(db, row->uint64("SSL_CUSTOMERID"), language);
        _customerId = customer.getCid();
        _customerDbId = customer.getId();
        _contact = customer.getContact();
    }
    _ownerId = row->isNull("SSL_OWNERID") ? 0 : row->uint64("SSL_OWNERID");

    _sanNames.clear();
    auto names = db.prepare("SELECT SCD_NAME FROM SSLCERTDOMAINS WHERE SCD_SSLID=:1");
    names->bindUInt64(&_id);
    names->execute();
    // NULL names are skipped and repeated ones kept once. The query sets no order, so the sequence
    // of names is not fixed.
    while (DB::Row* n = names->fetchRow()) {
        if (n->isNull("SCD_NAME"))
            continue;
        const std::string name = n->string("SCD_NAME");
        if (std::find(_sanNames.begin(), _sanNames.end(), name) == _sanNames.end())
            _sanNames.push_back(name);
    }
}

// Shared by the boolean setters. A value equal to the present one is not marked as modified,
// unless markAllModified asks for it; there is no value to refuse, so the result is true.
bool TlsCert::setFlag(const char* name, bool& member, bool v)
{
    if (v != member || markAllModified) {
        setModified(name);
        member = v;
    }
    return true;
}

bool TlsCert::account(uint64_t v)
{
    if (v == 0) {
        setError("account", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    // Compared before the assignment below, since afterwards the old and new numbers would be
    // equal.
    if (v != _account || markAllModified)
        setModified("account");
    _account = v;
    return true;
}

// The new text replaces the old one before it is checked, and the old key object is dropped with
// it, so after a refusal _keyObj cannot belong to a former key. A refusal is recorded as a field
// error and returned as false; the rejected text stays in _key.
bool TlsCert::key(const std::string& pem)
{
    _keyObj.reset();
    _key = pem;
    if (!isModified("key"))
        setModified("key");
    // The length is tested before the parser sees the text: 65536 bytes pass, 65537 do not.
    if (pem.size() > kMaxPem) {
        setError("key", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    try {
        _keyObj = TlsKey::loadString(pem.data(), pem.size(), nullptr);
    } catch (const std::runtime_error& e) {
        setError("key", std::vector<const char*>{}, e.what());
        return false;
    }
    if (!_keyObj) {
        setError("key", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    return true;
}

// Works like key, and on success also derives the dates, issuer, name and OCSP mark from the
// certificate. After a refusal those derived members still have their former values, so they count
// only while _certObj is set.
bool TlsCert::cert(const std::string& pem)
{
    _certObj.reset();
    _cert = pem;
    if (!isModified("cert"))
        setModified("cert");
    if (pem.size() > kMaxPem) {
        setError("cert", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    try {
        _certObj = std::make_unique<::TlsCert>(pem.c_str(), nullptr);
    } catch (const std::runtime_error& e) {
        setError("cert", std::vector<const char*>{}, e.what());
        return false;
    }
    if (!_certObj->x509()) {
        _certObj.reset();
        setError("cert", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    _hasOcsp = _certObj->hasOcsp();
    _validFrom = _certObj->notBefore();
    _validTo = _certObj->notAfter();
    _issuer = _certObj->getIssuerName();
    const std::string subject = _certObj->getSubjectName();
    const std::list<std::string> san = _certObj->getSan();
    // A certificate may have an empty subject and carry its names as alternative names; then the
    // first of those is shown. With neither, the former name stays.
    if (!subject.empty())
        _name = subject;
    else if (!san.empty())
        _name = san.front();
    // Made once and then kept, so a renewed certificate goes on using the same file name. The name
    // is the MD5 of the seed in hex, 16 bytes or 32 characters.
    if (_fileName.empty()) {
        const int r1 = std::rand(), r2 = std::rand(), r3 = std::rand();
        char seed[128];
        // With five numbers of at most 11, 11, 11, 11 and 8 characters plus 12 fixed ones, the
        // seed has at most 64 characters and fits the buffer.
        std::snprintf(seed, sizeof seed, "QV-%i-SSL-%i-%i/%i-%x", r3, static_cast<int>(::getpid()),
                      static_cast<int>(std::time(nullptr)), r2, static_cast<unsigned>(r1));
        const std::vector<unsigned char> digest = Hash::hash(seed, Hash::MD5);
        _fileName = StringUtil::toHex(digest.data(), digest.size());
    }
    return true;
}

// Checks the list one by one and stores the texts once all have passed, so a refused list leaves
// _chain as it was. An empty list is valid and clears the chain. The cached stack goes first, as
// it holds the former certificates.
bool TlsCert::chain(const std::vector<std::string>& pems)
{
    if (_chainStack) {
        sk_X509_pop_free(_chainStack, X509_free);
        _chainStack = nullptr;
    }
    _chainCerts.clear();
    if (pems.size() > kMaxChain) {
        setError("chain", std::vector<const char*>{}, tr(kBad));
        return false;
    }
    for (const std::string& pem : pems) {
        if (pem.size() > kMaxPem) {
            setError("chain", std::vector<const char*>{}, tr(kBad));
            return false;
        }
        try {
            ::TlsCert parsed(pem.c_str(), nullptr);
            // Thrown to reach the catch below, so a text without a certificate is reported the
            // same way as a parser error.
            if (!parsed.x509())
                throw std::runtime_error(tr(kBad));
            _chainCerts.push_back(std::move(parsed));
        } catch (const std::runtime_error& e) {
            setError("chain", std::vector<const char*>{}, e.what());
            return false;
        }
    }
    _chain = pems;
    if (!isModified("chain"))
        setModified("chain");
    return true;
}

// A name already present, compared by its exact text, is skipped without marking the names as
// modified. The name is not checked against the host pattern here; that is up to the caller.
void TlsCert::addSan(const std::string& name)
{
    if (std::find(_sanNames.begin(), _sanNames.end(), name) != _sanNames.end())
        return;
    _sanNames.push_back(name);
    if (!isModified("san"))
        setModified("san");
}

void TlsCert::edit(const nlohmann::json& input)
{
    if (input.is_object()) {
        // The parsed chain and its stack go before fromJson runs, so the old certificates do not
        // remain beside the new input, whatever becomes of it.
        if (input.contains("chain")) {
            if (_chainStack) {
                sk_X509_pop_free(_chainStack, X509_free);
                _chainStack = nullptr;
            }
            _chainCerts.clear();
        }
        // Handled here because it depends on more than the value: the property is refused for a
        // stored certificate (id not 0), and for a new one when the input also names a product.
        if (input.contains("autoAssign")) {
            if (_id != 0)
                setError("autoAssign", std::vector<const char*>{},
                         tr("This property is only available with new certificates"));
            else if (input.contains("product"))
                setError("autoAssign", std::vector<const char*>{},
                         tr("This property is not available with automated TLS certificates"));
        }
    }
    // Partial, so fields missing from the input keep their values.
    fromJson(input, JSON_PARTIAL);
}

// Throws when no certificate has been parsed, which is normal for an open order; serial throws for
// the same reason. The reference is valid until the next load or cert call.
const ::TlsCert& TlsCert::getCertObj() const
{
    if (!_certObj)
        throw std::runtime_error("No cert object available!");
    return *_certObj;
}

std::string TlsCert::serial() const
{
    return getCertObj().getSerial();
}

namespace {

// One parsed chain certificate, with the same field names as the main certificate. compactJson
// relies on its being an object with the text under "cert".
nlohmann::json chainEntry(const ::TlsCert& c)
{
    return {{"cert", c.pem()},
            {"validFrom", c.notBefore().toIso8601()},
            {"validTo", c.notAfter().toIso8601()},
            {"name", c.getSubjectName()},
            {"issuer", c.getIssuerName()}};
}

} // namespace

// Starts from the fields of the rules and replaces or adds what the parsed objects know better.
// The result holds the private key when one is loaded, so lists should use compactJson.
TlsCert::operator nlohmann::json() const
{
    nlohmann::json out = ObjectBase::operator nlohmann::json();
    out.erase("account");
    out["account"] = _account;
    out["id"] = _id;
    if (_keyObj) {
        out["key"] = _keyObj->pem();
        out["keyType"] = _keyObj->getTypeString();
    }
    if (!_name.empty())
        out["name"] = _name;
    if (_status == STATUS_DELETED)
        out["deleted"] = true;
    // "disabled" means that there is no usable certificate: none stored yet, or a text that did
    // not parse.
    if (!_certObj) {
        out["disabled"] = true;
    } else {
        out["cert"] = _certObj->pem();
        out["validFrom"] = _validFrom.toIso8601();
        out["validTo"] = _validTo.toIso8601();
        out["issuer"] = _issuer;
    }
    // Replaces the list of texts with parsed entries. With no parsed chain, the texts from the
    // rules stay as they are.
    if (!_chainCerts.empty()) {
        nlohmann::json chain = nlohmann::json::array();
        for (const ::TlsCert& c : _chainCerts)
            chain.push_back(chainEntry(c));
        out["chain"] = chain;
    }
    out["hasOCSP"] = _hasOcsp;
    if (!_sanNames.empty())
        out["san"] = _sanNames;
    if (_customerDbId != 0) {
        nlohmann::json customer = {{"id", _customerId}};
        if (_contact)
            customer["contact"] = static_cast<nlohmann::json>(*_contact);
        out["customer"] = customer;
    }
    if (_productId != 0) {
        if (!_product.empty())
            out["product"] = _product;
    } else {
        // Renewal and the DNS check concern ordered certificates, so one without a product does
        // not show them.
        out.erase("autoRenew");
        out.erase("skipDnsCheck");
    }
    // Status 0 shows no order. Status 2 adds "error"; other values give an order without "status",
    // with its message and time of the last check if there are any.
    if (_orderStatus != 0) {
        nlohmann::json order = nlohmann::json::object();
        if (_orderStatus == 2)
            order["status"] = "error";
        if (!_orderMessage.empty())
            order["message"] = _orderMessage;
        if (!_orderCheck.empty())
            order["ts"] = _orderCheck.toIso8601();
        out["order"] = order;
    }
    return out;
}

nlohmann::json TlsCert::compactJson() const
{
    // Built from the full form, so fields added there appear here too; a new field with secret or
    // bulky content has to be erased here as well.
    nlohmann::json out = static_cast<nlohmann::json>(*this);
    out.erase("key");
    out.erase("cert");
    if (out.contains("chain") && out["chain"].is_array()) {
        // A chain that did not parse is still the list of its texts: those
        // are certificate texts too.
        nlohmann::json chain = nlohmann::json::array();
        for (auto& entry : out["chain"])
            if (entry.is_object()) {
                entry.erase("cert");
                chain.push_back(entry);
            }
        // Happens when the entries were plain texts, which the loop above leaves out; no empty
        // list is shown.
        if (chain.empty())
            out.erase("chain");
        else
            out["chain"] = chain;
    }
    return out;
}

// An object without a request gives an empty result; a request that cannot be parsed or encoded
// throws TlsException.
std::string TlsCert::csrDer() const
{
    if (_csr.empty())
        return {};
    // The BIO reads straight from _csr without copying it, so the text must not change until the
    // request has been parsed.
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(_csr.data(), static_cast<int>(_csr.size())),
                                                 &BIO_free);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
        in ? PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_REQ_free);
    if (!req)
        throw TlsException("PEM_read_bio_X509_REQ() failed");
    // Starting from null makes OpenSSL allocate the buffer, which is why it is released with
    // OPENSSL_free. DER can contain zero bytes, so the copy is made by length.
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(req.get(), &der);
    if (length <= 0 || !der)
        throw TlsException("i2d_X509_REQ() failed");
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return out;
}

// Signs with the certificate's key and puts the data and the chain into the DER result. Although
// const, it may build _chainStack on the first call, so one object must not be used by two threads
// at once.
std::string TlsCert::pkcs7Sign(const std::string& data) const
{
    if (!_keyObj || !_certObj)
        throw std::runtime_error("Missing TLS key or certificate");
    if (!_chainStack && !_chainCerts.empty()) {
        _chainStack = sk_X509_new_null();
        if (!_chainStack)
            throw std::runtime_error("Memory allocation X509 stack failed");
        for (const ::TlsCert& c : _chainCerts) {
            // The stack needs a reference of its own: freeing it releases each certificate in it,
            // while the parsed chain releases its own later.
            X509_up_ref(c.x509());
            if (sk_X509_push(_chainStack, c.x509()) <= 0) {
                // The certificate that was not added gives back the reference just taken; the next
                // call releases those already in the stack. The pointer is then cleared, so the
                // destructor does not free it again.
                X509_free(c.x509());
                sk_X509_pop_free(_chainStack, X509_free);
                _chainStack = nullptr;
                throw std::runtime_error("Failed to add X509 certificate to stack");
            }
        }
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                                 &BIO_free);
    if (!in)
        throw std::runtime_error("Memory allocation for BIO failed");
    // Binary: the signed content is the data as given; a text signature
    // would turn its line feeds into CRLF inside the signed payload.
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        PKCS7_sign(_certObj->x509(), _keyObj->pkey(), _chainStack, in.get(), PKCS7_BINARY), &PKCS7_free);
    if (!p7)
        throw TlsException("PKCS7_sign() failed");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    // Without a source BIO and streaming flag this writes the finished structure as plain DER.
    if (!out || i2d_PKCS7_bio_stream(out.get(), p7.get(), nullptr, 0) != 1)
        throw TlsException("i2d_PKCS7_bio_stream() failed");
    char* bytes = nullptr;
    // The bytes belong to the BIO, so they are copied before it is released on return.
    const long length = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(length));
}

// Rules without values: no dates are set and no row is read.
TlsCert::TlsCert(DescribeRules) : DbObject(_rules, "en")
{
    declare();
}

// Offers the work to sends instead of doing it here. The lambda keeps its own copy of the server
// id, as it may run after this function has returned, and uses the connection it is given then.
void TlsCert::checkPendingAfterCommit(ContractSends& sends, uint64_t serverId)
{
    // Not bound to the web server's agent: the work may start orders too.
    sends.offer(ContractSends::Step::Certificates, "certificates of server " + std::to_string(serverId),
                [serverId](DB::Connection& conn) { checkPendingOperations(conn, serverId, 0); });
}

} // namespace Objects
