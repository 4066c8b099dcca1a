#pragma once
// Certificate products of the TLS accounts. Least form until the product
// objects land here: no product is ever stored, so an account offers none;
// storing one that a provider's module offered is not part of this build.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class TlsProduct {
public:
    TlsProduct(const nlohmann::json&, uint64_t /*accountId*/, const std::string& /*language*/)
    {
        notInBuild("Certificate products (TlsProduct)");
    }
    void save(DB::Connection&) { notInBuild("Certificate products (TlsProduct)"); }
    // The active products of an active account, in their sort order.
    static std::list<TlsProduct> getList(DB::Connection&, uint64_t /*accountId*/, const std::string& /*language*/)
    {
        return {};
    }
    operator nlohmann::json() const { return nlohmann::json::object(); }
};

} // namespace Objects
