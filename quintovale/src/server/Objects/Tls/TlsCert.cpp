#include "server/Objects/Tls/TlsCert.h"

#include "server/Session/UserInfo.h"

#include "common/Crypt.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/basic_Object.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace Objects {

uint64_t TlsCert::countByAccount(DB::Connection& conn, uint64_t contractId)
{
    std::unique_ptr<DB::Statement> s(
        conn.prepare("SELECT COUNT(DISTINCT SSL_ID) AS SSLCOUNT FROM SSLCERTS, SUBDOMAINS, DOMAINS WHERE "
                     "SSL_ID=SUBDOMAINS.SD_SSL_CERTID AND SD_DOMAINID=DOMAINS.D_ID AND D_CONTRACTID=:1"));
    s->bindUInt64(&contractId);
    s->execute();
    DB::Row* row = s->fetchRow();
    return row ? row->uint64("SSLCOUNT") : 0;
}

bool TlsCert::deleteByAccount(Server&, DB::Connection& conn, uint64_t contractId)
{
    return nothingLeftToDelete(countByAccount(conn, contractId), "TLS certificates", contractId);
}

namespace {

std::string tlsCertColumn(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

} // namespace

TlsCert::TlsCert(DB::Connection& db, uint64_t id, const std::string& language)
{
    std::unique_ptr<DB::Statement> st(db.prepare("SELECT SSLCERTS.*, CUST_ID FROM SSLCERTS LEFT JOIN CUSTOMERS ON "
                                                 "SSL_CUSTOMERID=CUST_ID WHERE SSL_ID=:1"));
    st->bindUInt64(&id);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(language, "TlsCert", id);
    load(row, language);
}

TlsCert::TlsCert(DB::Connection& db, const UserInfo& user, uint64_t id, bool withSystem)
{
    std::string sql = "SELECT SSLCERTS.*, CUST_ID FROM SSLCERTS LEFT JOIN CUSTOMERS ON SSL_CUSTOMERID=CUST_ID WHERE "
                      "SSL_ID=:1 AND (SSL_CUSTOMERID=:2 OR SSL_OWNERID=:2)";
    if (!withSystem)
        sql += " AND SSL_SYSTEM IS NULL";
    std::unique_ptr<DB::Statement> st(db.prepare(sql.c_str()));
    const uint64_t customer = user.getCustomerId();
    st->bindUInt64(&id);
    st->bindUInt64(&customer);
    st->execute();
    DB::Row* row = st->fetchRow();
    if (!row)
        throw basic_Object::NotFoundException(user.getLanguage(), "TlsCert", id);
    load(row, user.getLanguage());
}

void TlsCert::load(DB::Row* row, const std::string&)
{
    _id = row->uint64("SSL_ID");
    _name = tlsCertColumn(row, "SSL_NAME");
    _issuer = tlsCertColumn(row, "SSL_ISSUER");
    _status = row->uint32("SSL_STATUS");
    if (!row->isNull("SSL_VALIDFROM"))
        _validFrom = Date(row->datetime("SSL_VALIDFROM")).toIso8601();
    if (!row->isNull("SSL_VALIDTO"))
        _validTo = Date(row->datetime("SSL_VALIDTO")).toIso8601();
    _crt = tlsCertColumn(row, "SSL_CRT");
    const std::string key = tlsCertColumn(row, "SSL_KEY");
    _chain = tlsCertColumn(row, "SSL_CACHAIN");
    // A key that does not decrypt counts as missing; its text is never
    // logged.
    try {
        _key = key.empty() ? std::string() : Crypt::decrypt(key);
    } catch (const std::exception&) {
        _key.clear();
    }
}

std::vector<std::string> TlsCert::getChain() const
{
    static const std::string kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        const size_t begin = _chain.find("-----BEGIN ", from);
        if (begin == std::string::npos)
            break;
        const size_t end = _chain.find(kEnd, begin);
        if (end == std::string::npos)
            break;
        out.push_back(_chain.substr(begin, end + kEnd.size() - begin));
        from = end + kEnd.size();
    }
    return out;
}

nlohmann::json TlsCert::compactJson() const
{
    nlohmann::json out = {{"id", _id}, {"status", _status}};
    if (!_name.empty())
        out["name"] = _name;
    if (!_issuer.empty())
        out["issuer"] = _issuer;
    if (!_validFrom.empty())
        out["validFrom"] = _validFrom;
    if (!_validTo.empty())
        out["validTo"] = _validTo;
    return out;
}

std::string TlsCert::pkcs7Sign(const std::string& data) const
{
    if (_crt.empty() || _key.empty())
        throw TlsException("Missing TLS key or certificate");
    std::unique_ptr<::TlsCert> cert;
    std::unique_ptr<TlsKey> key;
    try {
        cert = std::make_unique<::TlsCert>(_crt.c_str(), nullptr);
        key = TlsKey::loadString(_key.data(), _key.size(), nullptr);
    } catch (const std::exception&) {
        throw TlsException("Missing TLS key or certificate");
    }
    if (!cert->x509() || !key || !key->pkey())
        throw TlsException("Missing TLS key or certificate");

    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
        sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
    auto addAll = [&](stack_st_X509* from) {
        for (int i = 0; from && i < sk_X509_num(from); ++i) {
            X509* c = sk_X509_value(from, i);
            X509_up_ref(c);
            sk_X509_push(chain.get(), c);
        }
    };
    addAll(cert->chain());
    if (!_chain.empty()) {
        try {
            ::TlsCert extra(_chain.c_str(), nullptr);
            if (extra.x509()) {
                X509_up_ref(extra.x509());
                sk_X509_push(chain.get(), extra.x509());
            }
            addAll(extra.chain());
        } catch (const std::exception&) {
            // A broken chain leaves the signer's own certificate to go on.
        }
    }

    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), &BIO_free);
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
        PKCS7_sign(cert->x509(), key->pkey(), chain.get(), in.get(), PKCS7_BINARY), &PKCS7_free);
    if (!p7)
        throw TlsException("PKCS7_sign() failed");
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out || i2d_PKCS7_bio(out.get(), p7.get()) != 1)
        throw TlsException("i2d_PKCS7_bio_stream() failed");
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out.get(), &bytes);
    return std::string(bytes, static_cast<size_t>(length));
}

} // namespace Objects
