#pragma once
// The REST API of the running program with agents around it: the real
// service as root (AgentService), an API key of the administrator with the
// rights a new installation gives it, and
// a Python client (requests) on loopback, either waited for or left running
// while an agent has yet to answer.

#include "AgentServiceFixture.h"
#include "ServiceApiKey.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace servicetest {

class RestAgentService : public AgentService {
protected:
    static inline const std::string kKey = "roadkeyroadkeyroadkeyroadkey0001";

    // The administrator's API key. SQLite only.
    void addKey()
    {
        addAdminApiKey(tmp / "db/panel.db", kKey, "road", 15, {"2, 0"});
    }

    // The request of the API client; path below "/quintovale/api/v1".
    nlohmann::json request(const std::string& method, const std::string& path, const nlohmann::json& body) const
    {
        nlohmann::json req{{"method", method},
                           {"url", "https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path},
                           {"headers", {{"Authorization", "Bearer " + kKey}}}};
        if (!body.is_null())
            req["json"] = body;
        return req;
    }

    // One request, waited for.
    nlohmann::json api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr)
    {
        return browser(request(method, path, body));
    }

    // One request left running; its answer comes with answerOf.
    std::unique_ptr<LiveChild> apiStarted(const std::string& method, const std::string& path,
                                          const nlohmann::json& body = nullptr)
    {
        auto child = std::make_unique<LiveChild>(
            std::vector<std::string>{"/usr/bin/python3", QV_TEST_SOURCE_DIR "/peers/panel_client.py"},
            tmp / ("client-" + std::to_string(++peers)));
        child->write(request(method, path, body).dump());
        child->closeInput();
        return child;
    }

    // The answer of a request left running, once its client has ended.
    static nlohmann::json answerOf(LiveChild& client, double seconds = 90)
    {
        EXPECT_EQ(client.wait(seconds), 0) << client.output();
        nlohmann::json answer = nlohmann::json::parse(client.output(), nullptr, false);
        EXPECT_TRUE(answer.is_object() && answer.contains("status")) << client.output();
        return answer.is_object() ? answer : nlohmann::json::object();
    }
};

} // namespace servicetest
