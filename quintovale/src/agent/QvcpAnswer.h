#pragma once
// The agent's answers to the panel: the standard ".status" answer, the
// relays of answers, and the enrichment of error answers with the fields
// by which the panel finds the object a failed command was about. Every
// function may be called from any thread; sends go through the panel
// connection, queued until the agent is logged in.

#include "libtessel/Socket/Http/Http.h"

#include <cstdint>
#include <exception>
#include <string>

#include <nlohmann/json_fwd.hpp>

class QvcpPacket;
class QvcpRequest;

namespace client::Qvcp {

void sendMsg2Srv(const std::string& cmd, uint32_t taskId, bool success, uint32_t random, const std::string& detail,
    Http::Status httpStatus, const nlohmann::json& extra);
void sendMsg2Srv(QvcpRequest& request, bool success, const std::string& detail, Http::Status httpStatus,
    const nlohmann::json& extra);
void forward(QvcpRequest& request, const nlohmann::json& data);
void forwardPrivilegedOnly(QvcpRequest& request, const nlohmann::json& data);
void returnAnswer(const std::string& service, QvcpRequest& request, const nlohmann::json& data);
// Loop thread. Throws Qvcp::exception 503 when the service has no
// connection.
void toService(const std::string& service, const QvcpPacket& packet);

// The "random" of a panel task's request, 0 without one; a value of a type
// that is no number fails with the JSON library's type error.
uint32_t requestRandom(QvcpRequest& request);

// The server router's exception callback.
void enrichError(QvcpRequest& request, const std::exception& error, nlohmann::json& answer, bool& send);

} // namespace client::Qvcp
