#include "agent/handlers/CliHandler.h"

#include "agent/CliCmdRouter.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) {
        if (i > 1)
            out += " ";
        out += args[i];
    }
    return out;
}

} // namespace

void CliHandler::addRoutes(QvcpRouter& serviceRouter, QvcpRouter& serverRouter)
{
    serviceRouter.addCmd("cli.helo", false, [](QvcpRequest& request, json&) {
        request.answer(QvcpPacket(request, json{{"success", true}}, ".status"));
    });
    serviceRouter.addCmd("cli.execute", false,
        [](QvcpRequest& request, json& data) { CliCmdRouter::instance()(request, data); });
    serverRouter.addCmd("cli.domains.get.status", false, CliCmdRouter::returnAnswer);
    serverRouter.addCmd("cli.execute.onboarding.status", false, CliCmdRouter::returnAnswer);

    CliCmdRouter& cli = CliCmdRouter::instance();
    // Requests that reach the panel in the caller's name are for root only:
    // the socket is open to every local user.
    cli.addCmd("domains", CliCmdRouter::forwardPrivilegedOnly,
        "domains \t a series of commands to manage your domains\n", "");
    cli.addCmd("onboarding", CliCmdRouter::forwardPrivilegedOnly, "", "");
    cli.addCmd(
        "table.test",
        [](const std::string&, const std::vector<std::string>& args, QvcpRequest&) {
            json rows = json::array();
            for (size_t i = 1; i < args.size(); ++i)
                rows.push_back(json::array({i, args[i]}));
            return json{{"success", true}, {"data", {{"header", {"#", "parameter"}}, {"rows", rows}}}};
        },
        "table.test \t prints a sample table\n",
        "table.test \t This command prints a formated table with some ascii art and this is its detailed "
        "helptext!\n");
    cli.addCmd(
        "list.test",
        [](const std::string&, const std::vector<std::string>& args, QvcpRequest&) {
            return json{{"success", true}, {"data", std::vector<std::string>(args.begin() + 1, args.end())}};
        },
        "list.test \t prints back a list of received command parameters\n", "");
    cli.addCmd(
        "test",
        [](const std::string&, const std::vector<std::string>& args, QvcpRequest&) {
            return json{{"success", true}, {"data", joined(args)}};
        },
        "test \t prints back the input params as a single line string\n", "");
    cli.addCmd("notify", CliCmdRouter::forwardPrivilegedOnly,
        "notify <msg> \t Notifies all connected web clients with <message>\n", "");
}
