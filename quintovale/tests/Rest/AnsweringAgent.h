#pragma once
// The agent's end of a socket pair that answers the configurations the
// panel sends while a request waits for them: a service's change is
// answered only once its agent has applied the configuration, so a test
// whose agent is a socket pair plays that agent. Every packet it takes is
// kept for the test to read.

#include "HttpExchange.h"

#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include "qvcp_helpers/QvcpTestSupport.h"
#include "SocketTestSupport.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace resttest {

class AnsweringAgent {
public:
    using Verdict = std::function<nlohmann::json(const nlohmann::json&)>;

    // As the agent answers a configuration it took: its server and revision.
    static nlohmann::json taken(const nlohmann::json& data)
    {
        nlohmann::json answer = {{"status", true}};
        for (const char* key : {"server", "revision"})
            if (data.is_object() && data.contains(key))
                answer[key] = data[key];
        return answer;
    }

    // The link's answers go through `router`, as the panel routes them
    // (the router holds AgentAnswers' routes); the link must belong to a
    // connected server.
    AnsweringAgent(qvcptest::LiveConnection& link, QvcpRouter& router) : _link(link)
    {
        link.conn->setAuthenticated(true);
        link.conn->setRequestCompleteCb([this, &router](QvcpRequest& r) {
            router.route(r);
            ++_routed;
        });
    }

    // One request sent over `client`; each command whose name ends with
    // `answered` that carries a task and reaches the agent meanwhile is
    // answered with `verdict`
    // (its data in, the answer out). The request's answer, status 0 when
    // none came.
    httptest::JsonReply exchange(httptest::Client& client, const std::string& request)
    {
        if (!client.send(request))
            return {};
        std::optional<httptest::Response> reply;
        for (int i = 0; i < 2000 && !reply && !client.eof; ++i) {
            reply = client.next(false, 0.02);
            _link.peerDrain();
            qvcptest::WirePacket p;
            while (qvcptest::takePacket(_link.received, p)) {
                taken_.push_back(p);
                const std::string& suffix = answered;
                if (p.taskId == 0 || p.cmd.size() < suffix.size() ||
                    p.cmd.compare(p.cmd.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                const int before = _routed;
                _link.peerWrite(qvcptest::packet(
                    answerAs ? answerAs(p.cmd) : p.cmd + ".status", verdict(nlohmann::json::parse(p.data)).dump(),
                    p.taskId));
                qvtest::runUntil(_link.loop, [&] { return _routed > before; }, 10);
            }
        }
        if (!reply)
            reply = client.next(false, 1);
        return httptest::jsonReplyOf(reply);
    }

    // The data of the packets named cmd the agent received so far (all of
    // them are taken).
    std::vector<nlohmann::json> sent(const std::string& cmd)
    {
        _link.peerDrain();
        qvcptest::WirePacket p;
        while (qvcptest::takePacket(_link.received, p))
            taken_.push_back(p);
        std::vector<nlohmann::json> out;
        for (const qvcptest::WirePacket& one : taken_)
            if (one.cmd == cmd)
                out.push_back(nlohmann::json::parse(one.data));
        taken_.clear();
        return out;
    }

    Verdict verdict = &AnsweringAgent::taken;
    // The end of the names of the commands answered.
    std::string answered = ".configure";
    // The answer's command for a command, when not the command's own.
    std::function<std::string(const std::string&)> answerAs;

private:
    qvcptest::LiveConnection& _link;
    int _routed = 0;
    std::vector<qvcptest::WirePacket> taken_;
};

} // namespace resttest
