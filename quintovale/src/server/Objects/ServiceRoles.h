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
namespace Objects {
class TlsCert;
}

class ServiceRoles {
public:
    static void updateStatus(DB::Connection& connection, const char* table, const char* prefix, int status,
        const std::string& message, uint64_t id);
    // An agent's status text as the status columns keep it: at most 255
    // bytes, cut at a character boundary, control characters as spaces.
    static std::string statusMessage(const std::string& text);
    // An agent's refusal as the rows keep it for the pages: its "msg" when
    // that is a text, else otherwise; bounded as statusMessage.
    static std::string refusalText(const nlohmann::json& answer, const char* otherwise);
    // Without "server" in the answer every role row of the answering server
    // gets the status; with it, only that service's row.
    static void handleConfigureStatus(const char* table, const char* prefix, int okStatus, int errorStatus,
        QvcpRequest& request, nlohmann::json& answer);
    // The certificate's key, certificate and chain as packet command to the
    // agent of every service row query selects (the certificate's id bound
    // as :1; its columns serverColumn and nameColumn name the server and
    // the service). A send that fails is logged with role and the roll-out
    // goes on; a server the registry does not know ends it: the rows name a
    // server that is gone.
    static void sendTlsUpdate(DB::Connection& db, const char* query, const char* serverColumn, const char* nameColumn,
        const Objects::TlsCert& certificate, const char* command, const char* role);
};
