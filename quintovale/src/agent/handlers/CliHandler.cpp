/*
 * Serves the local command line and relays what the panel must decide. A "cli.execute" request
 * goes to the process-wide CliCmdRouter, which runs the handler registered for the command. A
 * handler returns either a finished JSON answer or null; null means that a packet went to the
 * panel and the client has to wait. The panel's ".status" answer is later matched to the waiting
 * client by task id, through CliCmdRouter directly or, for domain queries, after a change of
 * shape.
 */
#include "agent/handlers/CliHandler.h"

#include "agent/AgentContext.h"
#include "agent/CliCmdRouter.h"
#include "agent/QvcpCliPacket.h"
#include "common/Version.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

using nlohmann::json;

namespace {

json notify(const std::string& command, const std::vector<std::string>& args, QvcpRequest& request)
{
    // Every web client of the panel would read the text: not a way for any
    // local user (the socket is open to all of them) to speak to them.
    if (request.getPeerUid() != 0)
        return json{{"success", false}, {"detail", "Request '" + command + "' not allowed for unprivileged users!"}};
    QvcpCliPacket packet("notify", request);
    // The first argument is the command word itself, so the message is args[1] alone and further
    // arguments are not sent. Without a message at() throws std::out_of_range, and nothing goes to
    // the panel.
    packet.setData(json{{"msg", args.at(1)}});
    // The panel says whether the clients were told (it bounds the text and
    // chooses who may read it): success is its answer, not the sending.
    if (!AgentContext::toPanel(packet, AgentContext::WhileAway::Queue))
        return json{{"success", false}, {"detail", "Unable to reach Quintovale Server"}};
    // Null keeps the client waiting; its answer arrives as "cli.notify.status".
    return nullptr;
}

} // namespace

json CliHandler::domainsUsage(const std::string& message)
{
    return json{{"success", false},
                {"detail", message + "\n\n" + "Usage: domains [list|get <domainname>]\n" +
                               "  list \t\t list all domains that belong to you\n" +
                               "  get <domainname> \t list details for domains matching <domainname>\n"}};
}

json CliHandler::domains(const std::string&, const std::vector<std::string>& args, QvcpRequest& request)
{
    // The size is tested first: a bare "domains" has one argument, and args[1] would be read past
    // the end.
    if (args.size() < 2 || (args[1] != "list" && args[1] != "get"))
        return domainsUsage("Only the operations list and get are allowed");
    if (args[1] == "get" && args.size() < 3)
        return domainsUsage("Missing parameter for operation domains get <domainname>");
    // The panel decides from the caller's names what it may see.
    QvcpCliPacket packet("domains.get", request);
    packet.setData(json::object());
    // "domains list" keeps the empty object, while "domains get example" adds the parameter search
    // with the value "example".
    if (args[1] == "get")
        packet.setParam("search", args[2]);
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
    return nullptr;
}

void CliHandler::domainsServerResponse(QvcpRequest& request, json& data)
{
    if (!data.is_object() || !data.contains("success") || !data["success"].is_boolean())
        throw std::runtime_error("domain answer without a boolean 'success'");
    if (data["success"].get<bool>()) {
        // The panel's whole answer goes under "data", its own "success" included; a failure passes
        // on only its "detail".
        CliCmdRouter::sendAsyncResponse(request.getTaskId(), json{{"success", true}, {"data", data}});
        return;
    }
    if (!data.contains("detail"))
        throw std::runtime_error("failed domain answer without 'detail'");
    CliCmdRouter::sendAsyncResponse(request.getTaskId(), json{{"success", false}, {"detail", data["detail"]}});
}

void CliHandler::addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter)
{
    serviceRouter.addCmd("cli.helo", false, [](QvcpRequest& request, json&) {
        request.answer(QvcpPacket(request, json{{"type", "server"}, {"version", Version::kRelease}}, ".status"));
    });
    serviceRouter.addCmd("cli.execute", false,
        [](QvcpRequest& request, json& data) { CliCmdRouter::instance()(request, data); });
    // What left as "domains.get" comes back under this name. It has a handler of its own because
    // the client gets a reshaped answer; the next two go through CliCmdRouter::returnAnswer.
    serverRouter.addCmd("cli.domains.get.status", false, &CliHandler::domainsServerResponse);
    serverRouter.addCmd("cli.execute.onboarding.status", false, CliCmdRouter::returnAnswer);
    serverRouter.addCmd("cli.notify.status", false, CliCmdRouter::returnAnswer);

    CliCmdRouter& cli = CliCmdRouter::instance();
    cli.addCmd("domains", &CliHandler::domains, "domains \t a series of commands to manage your domains\n", "");
    // Onboarding proves control of the panel's host: root's alone.
    cli.addCmd("onboarding", CliCmdRouter::forwardPrivilegedOnly, "", "");
    cli.addCmd(
        "table.test",
        [](const std::string&, const std::vector<std::string>&, QvcpRequest&) {
            // Three cells in a row keep "items" an array. The JSON library reads a braced list of
            // pairs that each begin with a string as an object, so rows of two text cells would
            // turn into keys and values.
            return json{{"success", true},
                        {"data",
                         {{"header", {"test", "test2", "test3"}},
                          {"items",
                           {{"foooobar1", "barrfoo1", "blafasssdael1"},
                            {"foooooooobar2", "barfoo2", "blafaaaaaaaaaaaaasel2"},
                            {"foo3", "barf3", "bla3"}}}}}};
        },
        "table.test \t prints a sample table\n",
        "table.test \t This command prints a formated table with some ascii art and this is its detailed "
        "helptext!\n");
    cli.addCmd(
        "list.test",
        [](const std::string&, const std::vector<std::string>& args, QvcpRequest&) {
            return json{{"success", true}, {"data", args}};
        },
        "list.test \t prints back a list of received command parameters\n", "");
    cli.addCmd(
        "test",
        [](const std::string&, const std::vector<std::string>& args, QvcpRequest&) {
            // For the words test, a and b the line is "successfully executed: test a b", since the
            // command's own name is among the arguments.
            std::string line = "successfully executed:";
            for (const auto& word : args)
                line += " " + word;
            return json{{"success", true}, {"data", line}};
        },
        "test \t prints back the input params as a single line string\n", "");
    cli.addCmd("notify", notify, "notify <msg> \t Notifies all connected web clients with <message>\n", "");
}
