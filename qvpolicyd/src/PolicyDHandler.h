#pragma once
// The limit commands of the panel, relayed by the agent: "policy.set",
// "policy.get" and "policy.remove". Each answers with its command followed
// by ".status". Runs on the worker's loop thread.

#include <nlohmann/json_fwd.hpp>

class EventLoop;
class ProtocolClient;
class QvcpRequest;
class QVPolicyD;

class PolicyDHandler {
public:
    PolicyDHandler() = delete;

    // The daemon's one policy database object, set by the worker before the
    // first command can arrive.
    static void setPolicy(QVPolicyD* policyd);

    static void set(EventLoop& loop, ProtocolClient& client, QvcpRequest& request, nlohmann::json& data);
    static void get(EventLoop& loop, ProtocolClient& client, QvcpRequest& request, nlohmann::json& data);
    static void remove(EventLoop& loop, ProtocolClient& client, QvcpRequest& request, nlohmann::json& data);
};
