#pragma once
// The managed servers: the list, creating, changing and removing a server
// entry, and one server's details. Servers are addressed by host id.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>

class AuthSession;
namespace DB {
class Connection;
}
class HttpRequest;
class HttpRouter;
class QvcpRequest;
class QvcpRouter;

namespace Objects {
class Server;
}

namespace RestApi1 {

class Servers {
public:
    static unsigned addRoutes(HttpRouter& router, QvcpRouter& qvcpRouter);
    static void get(HttpRequest& request);
    static void add(HttpRequest& request, nlohmann::json& body);
    static void patch(HttpRequest& request, nlohmann::json& body);
    static void getDetails(HttpRequest& request);
    static void del(HttpRequest& request);
    // Answered by the server's agent: the request is parked until its
    // answer comes through qvcp2Http.
    static void getProcesses(HttpRequest& request);
    // The processor and network series of the last hour, day or week.
    static void statsCpu(HttpRequest& request);
    static void statsNet(HttpRequest& request);
    static unsigned addStatsRoutes(HttpRouter& router, const std::string& one);

    // Web hosting on the server: its web servers (by software name "sw"),
    // their IP groups, the web runtimes, the web statistics settings and
    // the server's addresses (ServersWeb.cpp). Changes that the agent must
    // hear of are pushed after the commit.
    static void listWebservers(HttpRequest& request);
    static void getStatsSettings(HttpRequest& request);
    static void editStatsSettings(HttpRequest& request, nlohmann::json& body);
    static void getWebserver(HttpRequest& request);
    // A change that sends the web server's configuration waits for the
    // agent's answer: 204 once the agent's check took it, 409 with the
    // checker's text when it refused it (answerWebConfigure).
    static void editWebserver(HttpRequest& request, nlohmann::json& body);
    // Ends the request an answer to "QV.web.configure" names, if one of this
    // agent's server waits for it; after the answer's booking.
    static void answerWebConfigure(const QvcpRequest& request, const nlohmann::json& answer);
    // The same for the POP3/IMAP, SMTP, FTP and name-server changes, which
    // wait for the agent's answer as a web server's change does: `service`
    // is the command's family ("popimap", "smtp", "ftp", "dns").
    static void answerServiceConfigure(const QvcpRequest& request, const nlohmann::json& answer, const char* service);
    static void createIpGroup(HttpRequest& request, nlohmann::json& body);
    static void getIpGroup(HttpRequest& request);
    static void editIpGroup(HttpRequest& request, nlohmann::json& body);
    static void deleteIpGroup(HttpRequest& request);
    static void listWebRuntimes(HttpRequest& request);
    static void getWebRuntime(HttpRequest& request);
    static void editWebRuntime(HttpRequest& request, nlohmann::json& body);
    static void listIpAddresses(HttpRequest& request);
    static void editIpAddress(HttpRequest& request, nlohmann::json& body);
    // The database services on the server, by their code "dbId"
    // (ServersDb.cpp). A change of a managed service sends the agent its
    // connection settings after the commit.
    static void listDbServers(HttpRequest& request);
    static void getDbServer(HttpRequest& request);
    static void editDbServer(HttpRequest& request, nlohmann::json& body);
    static unsigned addDbRoutes(HttpRouter& router, const std::string& one);
    // The mail, FTP, name-server and backup settings of the server
    // (ServersServices.cpp). Certificates cross these routes by encrypted
    // id; switching management on sends the service its configuration.
    static void getBackupServer(HttpRequest& request);
    static void editBackupServer(HttpRequest& request, nlohmann::json& body);
    static void getImapServer(HttpRequest& request);
    static void editImapServer(HttpRequest& request, nlohmann::json& body);
    static void getSmtpServer(HttpRequest& request);
    static void editSmtpServer(HttpRequest& request, nlohmann::json& body);
    static void getFtpServer(HttpRequest& request);
    static void editFtpServer(HttpRequest& request, nlohmann::json& body);
    static void getDnsServer(HttpRequest& request);
    static void editDnsServer(HttpRequest& request, nlohmann::json& body);
    static unsigned addServiceRoutes(HttpRouter& router, const std::string& one);
    // The systemd units of the server's own services (ServersUnits.cpp):
    // their state, the last lines of their log, and start, stop, restart or
    // reload. The agent answers; only units of services the panel registered
    // for the server are asked for, never a name from the request.
    static void servicesGetStatus(HttpRequest& request);
    static void servicesGetLog(HttpRequest& request);
    static void servicesControlStatus(HttpRequest& request, nlohmann::json& body);
    static unsigned addUnitRoutes(HttpRouter& router, const std::string& one);
    // Parks the request and sends the agent the command with the task's id;
    // the agent's "<command>.status" answer ends the request (qvcp2Http), or
    // the task's time-out does. An agent that is not there gets no task: the
    // request is answered 503 at once, told in language.
    static void askAgent(HttpRequest& request, Objects::Server& server, const std::string& language,
                         const std::string& command, nlohmann::json data);
    // The server of the URI's "id" when the caller holds the server right
    // on it; otherwise 404 as for a server the caller cannot see, with the
    // refusal and the host id in the log.
    static std::shared_ptr<Objects::Server> checkedServer(DB::Connection& conn, HttpRequest& request,
        AuthSession& session, const char* refusal);
    // The web routes; their number.
    static unsigned addWebRoutes(HttpRouter& router, const std::string& one);
    // What answerWebConfigure and answerServiceConfigure share (the other
    // half is ParkedChange, which parks the request): the parked
    // request of the answer's task is ended only when it waits for a change
    // of the answering agent's own server that `isThisChange` recognises in
    // its data; `what` names the configuration in the 409 ("the web
    // server's").
    static void answerParkedConfigure(const QvcpRequest& request, const nlohmann::json& answer,
        bool (*isThisChange)(const nlohmann::json& data, const char* service), const char* service,
        const std::string& what);
};

} // namespace RestApi1
