/*
 * Confirms an onboarding code over one connection to the local control socket, in a fixed
 * sequence: authentication, a check, the prompt, the confirmation. Each request waits for its
 * answer before the next is sent, and the first failure ends the dialog with its own exit status.
 * judge() turns the answers to both cli.execute requests into a status. Only connect() failures
 * are caught here; later exceptions reach main's handler, which exits with 74.
 */
#include "main/Init.h"

#include "main/BlockingQvcpClient.h"

#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/Cli.h"
#include "libtessel/Util/Configuration.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <libintl.h>
#include <string>

using nlohmann::json;

namespace {

// Measures first, then prints: the second call's terminator lands on the string's own closing
// null. A negative length gives an empty text. The translated format must keep exactly one %s.
std::string format(const char* fmt, const std::string& arg)
{
    int n = snprintf(nullptr, 0, fmt, arg.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, arg.c_str());
    return out;
}

std::string format(const char* fmt, const std::string& a, const std::string& b)
{
    int n = snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str());
    return out;
}

// 0 success, 64 refused (detail shown), 76 not a status answer.
int judge(const QvcpPacket* answer)
{
    json data;
    // Another command leaves data null, and malformed JSON is parsed without throwing into a
    // discarded value; neither is an object, so both end in 76 below.
    if (answer->getCmd() == "cli.execute.status") {
        const auto& bytes = answer->getData();
        data = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    }
    if (!data.is_object() || !data.contains("success") || !data["success"].is_boolean()) {
        libtessel::Cli::error(gettext("received invalid handshake answer from Quintovale socket"));
        return 76;
    }
    if (data["success"].get<bool>())
        return 0;
    if (data.contains("detail") && data["detail"].is_string())
        libtessel::Cli::error(data["detail"].get<std::string>());
    else
        libtessel::Cli::error(gettext("request failed, no error details available (check server log)"));
    return 64;
}

} // namespace

int Init::cliInitDialog()
{
    // Only the first configured socket is tried; "socket:/run/x.sock" becomes "/run/x.sock".
    std::string path = cfg->getStringList("qvcp_local").front();
    if (path.rfind("socket:", 0) == 0)
        path = path.substr(7);

    BlockingQvcpClient client;
    try {
        client.connect(path);
    } catch (const std::exception& e) {
        libtessel::Cli::error(format(gettext("can't connect to Quintovale socket '%s': %s"), path, e.what()));
        std::cout << gettext("Check if Quintovale is running.") << std::endl;
        return 74;
    }

    client.send("auth", json{{"service", "cli"}});
    auto answer = client.recv();
    if (!answer) {
        libtessel::Cli::error(format(gettext("handshake failed on socket '%s'"), path));
        return 76;
    }
    if (answer->getCmd() != "auth_ok") {
        libtessel::Cli::error(format(gettext("authentication failed on socket '%s'"), path));
        return 77;
    }

    const std::string lang = libtessel::Cli::getLanguage().empty() ? "en" : libtessel::Cli::getLanguage();
    // Asked before the prompt, so that a refusal ends the dialog before a code is typed.
    client.send("cli.execute", json{{"input", {"onboarding", "check"}}, {"lang", lang}, {"timeout", 10}});
    answer = client.recv();
    if (!answer) {
        libtessel::Cli::error(gettext("didn't receive any handshake answer from Quintovale socket"));
        return 76;
    }
    if (int st = judge(answer.get()); st != 0)
        return st;

    std::cout << gettext("Confirmation code:") << " " << std::flush;
    std::string code;
    std::getline(std::cin, code);
    const char* blanks = " \t\n\f\r\v";
    size_t b = code.find_first_not_of(blanks);
    // Blanks alone or end of input give an empty code, which is still sent for the server to
    // judge. " 12 34\t" is trimmed to "12 34", then the inner space goes: "1234".
    code = b == std::string::npos ? "" : code.substr(b, code.find_last_not_of(blanks) - b + 1);
    std::erase(code, ' ');

    client.send("cli.execute", json{{"input", {"onboarding", "confirm", code}}, {"lang", lang}, {"timeout", 10}});
    answer = client.recv();
    if (!answer) {
        libtessel::Cli::error(gettext("got no response from Quintovale server"));
        return 76;
    }
    if (int st = judge(answer.get()); st != 0)
        return st;
    std::cout << std::endl
              << "\33[32m" << gettext("Confirmation successful - you can now continue in your web browser.")
              << "\33[0m" << std::endl
              << std::endl;
    return 0;
}
