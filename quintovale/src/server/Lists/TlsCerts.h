#pragma once
// The TLS certificates of the session's own customer: those it holds and
// those it owns for another customer, never the panel's own nor deleted
// ones. Certificates that renew themselves are left out unless asked for
// ("automated") or their order has failed; the PEM texts come only with
// "cert" (certificate and chain) and "key" (the private key).

#include "server/Lists/List.h"

#include <map>

namespace Lists {

class TlsCerts : public List {
public:
    TlsCerts(DB::Connection& connection, const AuthSession* session, const TableQuery& query);
    ~TlsCerts() override = default;

    uint32_t count(DB::Connection& connection);
    nlohmann::json query(DB::Connection& connection) override;

    static const std::vector<std::string> showOptions;
    static const std::vector<std::string> sortOptions;
    static const std::map<std::string, const char*> filterOptions;

private:
    // What every request leaves out beside other customers' certificates.
    std::string conditions() const;

    bool showAutomated = false;
    bool showCert = false;
    bool showKey = false;
};

} // namespace Lists
