#pragma once
// Certificates as the panel server's periodic check calls them. Least form
// until the certificate objects land here: no automated certificate exists
// yet, so none is due for renewal or a reminder; a stored certificate can
// be loaded and sign data as PKCS#7.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;

namespace DB {
class Connection;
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
    // PKCS#7 signed data in DER over the data, content attached, with the
    // certificate and its chain. TLS errors "Missing TLS key or
    // certificate", "PKCS7_sign() failed", "i2d_PKCS7_bio_stream() failed".
    std::string pkcs7Sign(const std::string& data) const;

private:
    std::string _crt;
    std::string _key; // decrypted PEM; never logged
    std::string _chain;
};

} // namespace Objects
