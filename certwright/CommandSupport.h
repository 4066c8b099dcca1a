#pragma once
// Steps the commands share.

#include <nlohmann/json.hpp>

#include <string>

namespace Vevi {
class Account;
class Directory;
class Order;
} // namespace Vevi

namespace CommandSupport {

// The provider configuration's directory, looked up (and fetched when the
// cache has none) before any other input is read. A configuration without
// "directory" is logged with the caller's prefix before the lookup fails.
Vevi::Directory* directoryOf(nlohmann::json& request, const std::string& logPrefix);

// One record per pending authorization of the order, with the records of its
// pending challenges; empty when none is pending.
nlohmann::json collectValidations(const Vevi::Order& order, const Vevi::Account& account);

} // namespace CommandSupport
