#pragma once
// The agent's zone updates (QV.dns.update) on a host that runs a name
// server: a host's records ("updateSubdomain") go to the name server as a
// dynamic update signed with the panel's TSIG key; every other command
// (zones, keys) goes to QV.dns.update of the Lua scripts. Runs on the
// agent's job-queue workers, several at a time; holds no state.

#include "common/RrTypes.h"

#include <nlohmann/json.hpp>

#include <string>

class NsUpdate;
class QvcpRequest;
class QvcpRouter;

class DnsHandler {
public:
    static void addRoutes(QvcpRouter& router);
    static void dnsUpdate(QvcpRequest& request, nlohmann::json& data);
    // Builds and sends the update of one owner name; failures are thrown.
    static bool updateSubdomain(const nlohmann::json& data);
    // Adds a simple record set: strings, or objects with `data` and `ttl`.
    static void addSimpleRecords(NsUpdate& update, int ttl, rrTypes type, const nlohmann::json& entries);
    // A TXT text as quoted pieces of at most 255 characters.
    static std::string txtPieces(const std::string& text);
};
