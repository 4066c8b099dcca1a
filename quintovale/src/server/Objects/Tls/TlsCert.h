#pragma once
// Certificates as the panel server's periodic check calls them. Least form
// until the certificate objects land here: no automated certificate exists
// yet, so none is due for renewal or a reminder; a stored certificate can
// be loaded (for everybody or within a user's reach), hand its PEM texts
// to the services that use it, show its short view and sign data as
// PKCS#7.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include "libtessel/DB/SqlFactory.h"

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

class QvcpRequest;
class UserInfo;
class TlsCert;

namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Server;

class TlsCert {
public:
    static void checkExpiring(DB::Connection&) {}
    // The certificates' pending work for a server's agents (0: every server).
    static void checkPendingOperations(DB::Connection&, uint64_t /*serverId*/, uint64_t /*certificateId*/)
    {
        notInBuild("TlsCert::checkPendingOperations");
    }
    static void handleDeleteStatus(QvcpRequest&, nlohmann::json&) { notInBuild("TlsCert::handleDeleteStatus"); }

    // The certificates of the contract's subdomains.
    static uint64_t countByAccount(DB::Connection& conn, uint64_t contractId);
    // Deletes those no other domain uses from the web server; true when
    // there was none. Not part of this build: while certificates exist it
    // answers false and they stay.
    static bool deleteByAccount(Server& server, DB::Connection& conn, uint64_t contractId);
    // The SSLCERTS row by id, without permission check; NotFoundException
    // when missing.
    TlsCert(DB::Connection& db, uint64_t id, const std::string& language);
    // Only a certificate of the user's customer as customer or owner, and
    // no system certificate unless withSystem; NotFoundException otherwise.
    TlsCert(DB::Connection& db, const UserInfo& user, uint64_t id, bool withSystem);
    virtual ~TlsCert() = default;

    uint64_t getId() const { return _id; }
    // The decrypted private key (PEM); never logged.
    const std::string& getKey() const { return _key; }
    const std::string& getCert() const { return _crt; }
    // One PEM text per certificate of the stored chain, in its order.
    std::vector<std::string> getChain() const;
    // The short view shown inside the services that use it: no key, no
    // certificate texts.
    nlohmann::json compactJson() const;
    // PKCS#7 signed data in DER over the data, content attached, with the
    // certificate and its chain. TLS errors "Missing TLS key or
    // certificate", "PKCS7_sign() failed", "i2d_PKCS7_bio_stream() failed".
    std::string pkcs7Sign(const std::string& data) const;

    // What the certificate jobs read and set. This build stores no product,
    // names or request for a certificate: none has a product, so the jobs
    // never reach an order, and storing an issued certificate is refused.
    uint64_t getProductId() const { return 0; }
    uint64_t getCustomerId() const { return 0; }
    const std::vector<std::string>& getNames() const { return _names; }
    bool skipDnsCheck() const { return false; }
    bool autoEnable() const { return false; }
    bool hasCertObj() const { return false; }
    const ::TlsCert& getCertObj() const { throw std::runtime_error("No cert object available!"); }
    std::vector<unsigned char> csrDer() const { notInBuild("TlsCert::csrDer"); }
    void cert(const std::string&) { notInBuild("TlsCert::cert"); }
    void chain(const std::vector<std::string>&) { notInBuild("TlsCert::chain"); }
    void autoEnable(bool) { notInBuild("TlsCert::autoEnable"); }
    void save(DB::Connection&, const std::map<std::string, SqlFactory::Value>&) { notInBuild("TlsCert::save"); }
    void deploy(DB::Connection&) { notInBuild("TlsCert::deploy"); }

private:
    void load(DB::Row* row, const std::string& language);

    std::vector<std::string> _names;

    uint64_t _id = 0;
    std::string _name;
    std::string _issuer;
    std::string _validFrom, _validTo;
    uint32_t _status = 0;
    std::string _crt;
    std::string _key; // decrypted PEM; never logged
    std::string _chain;
};

} // namespace Objects
