#pragma once
// A DNSSEC key pair of a zone (one DNSSEC row): the OpenSSL key with its
// DNSKEY parameters (flags, protocol, algorithm), its key tag and the dates
// the name server's signing policy reads. The zone object makes and stores
// keys and shows their DS data; the zone data hands the private key text
// and the DNSKEY record to the primary name server, which signs with it.
//
// The DNSSEC side and the key-library side share one TlsKey (virtual
// base): DnssecKeyRsa / DnssecKeyEc are a TlsKeyRsa / TlsKeyEc as well.
//
// The private key is a secret: it is stored only encrypted (Crypt) and is
// never logged; only getPrivateKeyTxt and getDnsData, which go to the name
// server, carry it. The panel's JSON holds public data alone.
//
// Threads: the algorithm table is filled before main and only read, so
// generate and isSupportedAlgorithm may run anywhere; a key object belongs to
// the request that made it.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/TlsKey.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct bignum_st BIGNUM;
namespace DB {
class Connection;
class Row;
} // namespace DB

class DnssecKey : public virtual TlsKey {
public:
    enum Algorithms : uint16_t {
        NSEC3RSASHA1 = 7,
        RSASHA256 = 8,
        ECDSAP256SHA256 = 13,
        ECDSAP384SHA384 = 14,
    };
    // Zone key bit 256, secure entry point bit 1 (RFC 4034).
    enum Flags : uint16_t {
        ZSK = 256,
        KSK = 257,
    };
    enum Protocols : int32_t {
        PROTOCOL_DNSSEC = 3,
    };

    static const std::map<Algorithms, const char*> _algorithmNames;

    // Stands for an abstract base: the most derived class builds TlsKey.
    explicit DnssecKey(std::string domainName);
    DnssecKey(const DnssecKey&) = delete;
    DnssecKey& operator=(const DnssecKey&) = delete;

    // The public key field of the DNSKEY RDATA (RFC 3110, RFC 6605).
    virtual std::vector<unsigned char> pubKey() const = 0;
    // The key lines of the private key text. Secret.
    virtual std::string privKey() const = 0;
    ~DnssecKey() override;

    // A new key: 7 and 8 RSA 2048 bits, 13 P-256, 14 P-384; anything else
    // std::runtime_error "Unsupported DNSSEC algorithm".
    static std::unique_ptr<DnssecKey> generate(Algorithms algorithm, Flags flags, std::string domainName);
    static bool isSupportedAlgorithm(unsigned short algorithm);

    // ---- storage (DnssecKeyText.cpp)
    // std::runtime_error "DNSsec key not found" when there is no row.
    static std::unique_ptr<DnssecKey> loadKey(DB::Connection& conn, unsigned long id);
    // From a row with all DNSSEC columns and the zone's D_NAME. TlsException
    // "DNSsec key import failed" / "Invalid Key type detected";
    // std::runtime_error "Key tag doesn't match" for a row whose stored tag
    // is not the key's.
    static std::unique_ptr<DnssecKey> loadKey(DB::Row* row);
    void load(DB::Row* row);
    // Inserts the key or rewrites its row; the zone id must be set
    // (std::runtime_error "DnssecKey: domain id missing!").
    void save(DB::Connection& conn);
    void remove(DB::Connection& conn);

    // ---- texts for the name server (DnssecKeyText.cpp)
    // "Private-key-format: v1.3" layout. Secret.
    std::string getPrivateKeyTxt() const;
    // The commented DNSKEY record in zone-file syntax.
    std::string getPublicKeyTxtRR() const;
    // {tag, flags, protocol, algorithm, private, public}. Secret.
    nlohmann::json getDnsData() const;
    // What the panel shows: public data and the DS digest only.
    operator nlohmann::json() const;
    // The number's shortest big-endian bytes in padded Base64, appended.
    static void addB64(std::string& text, const BIGNUM* number);

    // ---- key data
    // RFC 4034 appendix B over the current flags, protocol, algorithm and key.
    uint16_t calculateTag() const;
    // SHA-256 DS digest (digest type 2) as 64 upper-case hex digits, over the
    // owner name in canonical (lower-case) form and the DNSKEY RDATA.
    std::string getDigest() const;
    // flags, protocol, algorithm and pubKey(): the DNSKEY RDATA.
    std::vector<unsigned char> rdata() const;

    // ---- fields
    uint64_t getId() const { return _id; }
    const std::string& getDomainName() const { return _domainName; }
    void setDomainName(const std::string& name) { _domainName = name; }
    uint64_t getDomainId() const { return _domainId; }
    void setDomainId(uint64_t id) { _domainId = id; }
    uint16_t getTag() const { return _tag; }
    void setTag(uint16_t tag) { _tag = tag; }
    Protocols getProtocol() const { return _protocol; }
    void setProtocol(Protocols protocol) { _protocol = protocol; }
    Algorithms getAlgorithm() const { return _algorithm; }
    // Both recompute the tag when the value changes.
    void setAlgorithm(Algorithms algorithm);
    Flags getFlags() const { return _flags; }
    void setFlags(Flags flags);
    // RSA: the modulus bits; EC keys keep 0, as their stored rows always had.
    uint16_t getSize() const { return _size; }

    const Date& getCreated() const { return _created; }
    void setCreated(const Date& d) { _created = d; }
    const Date& getPublishDate() const { return _publish; }
    void setPublishDate(const Date& d) { _publish = d; }
    const Date& getActivateDate() const { return _activate; }
    void setActivateDate(const Date& d) { _activate = d; }
    const Date& getRevokeDate() const { return _revoke; }
    void setRevokeDate(const Date& d) { _revoke = d; }
    const Date& getInactiveDate() const { return _inactive; }
    void setInactiveDate(const Date& d) { _inactive = d; }
    const Date& getDeleteDate() const { return _delete; }
    void setDeleteDate(const Date& d) { _delete = d; }
    const Date& getDsPublishDate() const { return _dsPublish; }
    void setDsPublishDate(const Date& d) { _dsPublish = d; }

protected:
    // The row constructors' common end: fields from the row, then the tag
    // check; without a row the fields keep their initial values.
    void loadChecked(DB::Row* row);

    uint64_t _id = 0;
    std::string _domainName;
    uint64_t _domainId = 0;
    uint16_t _tag = 0;
    Protocols _protocol = PROTOCOL_DNSSEC;
    Algorithms _algorithm = static_cast<Algorithms>(0);
    Flags _flags = ZSK;
    uint16_t _size = 0;
    Date _created, _publish, _activate;
    Date _revoke{static_cast<time_t*>(nullptr)}, _inactive{static_cast<time_t*>(nullptr)},
        _delete{static_cast<time_t*>(nullptr)}, _dsPublish{static_cast<time_t*>(nullptr)};
};

class DnssecKeyEc : public virtual DnssecKey, public virtual TlsKeyEc {
public:
    DnssecKeyEc(TlsKeyEc::curveTypes curve, std::string domainName);
    DnssecKeyEc(const char* pem, std::string domainName);
    DnssecKeyEc(TlsKeyEc::curveTypes curve, const std::vector<unsigned char>& value, std::string domainName);
    // A copy of the key pair, fields from the row (when given), tag checked.
    DnssecKeyEc(EVP_PKEY* key, DB::Row* row);
    ~DnssecKeyEc() override;

    // X then Y, each as long as the curve's field.
    std::vector<unsigned char> pubKey() const override;
    std::string privKey() const override;
};

class DnssecKeyRsa : public virtual DnssecKey, public TlsKeyRsa {
public:
    DnssecKeyRsa(unsigned short bits, std::string domainName);
    DnssecKeyRsa(const char* pem, std::string domainName);
    DnssecKeyRsa(EVP_PKEY* key, DB::Row* row);
    ~DnssecKeyRsa() override;

    std::vector<unsigned char> pubKey() const override;
    std::string privKey() const override;
};
