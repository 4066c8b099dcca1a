#pragma once
// Status columns of the service-role tables (web, DNS, FTP, mail, backup),
// written from the roles' own changes and from their agents' configure
// answers. Table and prefix come from the callers' constants, never from
// input.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

class QvcpRequest;
namespace DB {
class Connection;
}

class ObjectsUtils {
public:
    static void updateStatus(DB::Connection& connection, const char* table, const char* prefix, int status,
        const std::string& message, uint64_t id);
    // An agent's status text as the status columns keep it: at most 255
    // bytes, cut at a character boundary, control characters as spaces.
    static std::string statusMessage(const std::string& text);
    // Without "server" in the answer every role row of the answering server
    // gets the status; with it, only that service's row.
    static void handleConfigureStatus(const char* table, const char* prefix, int okStatus, int errorStatus,
        QvcpRequest& request, nlohmann::json& answer);
};
