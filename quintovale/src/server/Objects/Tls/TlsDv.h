#pragma once
// HTTP file validations of certificate orders (SSLFILEAUTH): one row per
// file that an agent publishes in a web space for the certificate
// authority, its confirmation, and its removal once the order no longer
// needs it.
//
// The challenge path and file come from the authority through the module:
// only a file name of [A-Za-z0-9_-] in the challenge directory itself is
// stored, so that nothing else of a web space can be written.
//
// Threads: the answer handlers and the agent report run on job-queue
// workers; the rest inside the driver's pass or a module answer, on the
// caller's connection.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
}

namespace Objects {

class TlsDv : public DbObject<TlsDv> {
public:
    // The only directory a validation file may be written to.
    static constexpr const char* kChallengeDir = "/.well-known/acme-challenge";

    // A validation the module handed over that the panel will not publish.
    class RefusedChallenge : public std::runtime_error {
    public:
        explicit RefusedChallenge(const std::string& what) : std::runtime_error(what) {}
    };

    TlsDv(const std::string& name, const std::string& path, const std::string& file, const std::string& content);
    ~TlsDv() override = default;

    void setTlsId(unsigned long id) { _tlsId = id; }
    // ObjectExistsException when an identical row exists (same second).
    void save(DB::Connection& conn);

    static bool writeAuthz(DB::Connection& conn, unsigned long certId);
    static void deleteFiles(DB::Connection& conn, unsigned long jobId);
    static void checkPendingOperations(DB::Connection& conn, uint64_t serverId);
    static void handleAddStatus(QvcpRequest& request, nlohmann::json& data);
    static void handleDelStatus(QvcpRequest& request, nlohmann::json& data);

private:
    static std::vector<FormRules> noRules;

    std::string _content;
    std::string _name;
    std::string _file;
    std::string _path;
    uint64_t _tlsId = 0;
};

} // namespace Objects

// Stores the file challenges of a module answer and lowers expiry to the
// earliest authorization expiry. Every challenge is checked before any is
// stored: one that is not a plain file in the challenge directory throws
// TlsDv::RefusedChallenge and nothing is stored.
void createDomainValidation(DB::Connection& conn, unsigned long certId, const nlohmann::json& validations,
                            Date& expiry);
// The same, leaving out the file challenges of names validated through the
// DNS (identifiers in lower case).
void createDomainValidation(DB::Connection& conn, unsigned long certId, const nlohmann::json& validations,
                            Date& expiry, const std::set<std::string>& dnsNames);
