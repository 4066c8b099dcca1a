#pragma once
// The caller's hosting plans: list, read, create, change and delete. A
// change reaches the contracts on the plan at once; a plan that contracts
// use goes only after confirmation, its contracts moving to another plan or
// keeping its values as their own.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>

class HttpRequest;
class HttpRouter;
namespace DB {
class Connection;
}

namespace RestApi1 {

class Templates {
public:
    static unsigned addRoutes(HttpRouter& router);
    static void getList(HttpRequest& request);
    static void get(HttpRequest& request);
    static void add(HttpRequest& request, nlohmann::json& body);
    static void edit(HttpRequest& request, nlohmann::json& body);
    static void del(HttpRequest& request);
    // The live web sessions of every customer with a contract on the plan
    // reload their rights.
    static void reloadPermissions(DB::Connection& conn, uint64_t planId);
};

} // namespace RestApi1
