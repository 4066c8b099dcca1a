/*
 * Runs the panel's database commands on connected MySQL or MariaDB servers and sends back the
 * answers. connectDb comes first: it stores an entry under the server's name with the connection,
 * its type and a mutex, and later commands look that entry up. Creating, changing and deleting
 * databases and users share runFrame, which finds the entry, calls a work function and turns its
 * result or exception into the answer; the work takes the entry's mutex before it uses the
 * connection. A timer set at connect reports statistics through the same entry. Dumps go to
 * DatabaseTransferClient instead.
 */
#include "agent/handlers/DatabaseHandler.h"

#include "agent/AgentContext.h"
#include "agent/handlers/db/DatabaseServers.h"
#include "agent/transfer/DatabaseTransferClient.h"
#include "agent/handlers/support/HandlerUtils.h"
#include "agent/QvcpAnswer.h"
#include "agent/handlers/db/MySQLNetwork.h"
#include "common/MySqlText.h"
#include "common/Lua/QvLua.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/ExceptionTracer.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <ctime>
#include <strings.h>

using nlohmann::json;

namespace {

constexpr int kDb = 2; // log category of the database commands

// The socket of the host's own database server as the Lua scripts find it
// under their root (QV.db.socket): the panel names only "localhost", and
// the driver's fixed places lie outside a root other than "/". Empty when
// the scripts name none; the driver then looks in its usual places.
// The host's own database server must run before the agent connects to
// it: one that does not is started (QV.db.start), and a start that fails
// is the connection's failure with its reason.
void startLocalServer()
{
    json result = json::object();
    QvLua::State& lua = HandlerUtils::workerLua();
    HandlerUtils::execLua(result, "QV.db.start()", lua, lua["QV"]["db"]["start"], {});
    // A result without "status" counts as a failure. The throw lands in connectDb, which sends the
    // text to the panel as "msg".
    if (!result.value("status", false))
        throw std::runtime_error(result.value("msg", std::string("the database server is not running")));
}

std::string localSocketOptions()
{
    json result = json::object(), values;
    QvLua::State& lua = HandlerUtils::workerLua();
    // values receives what the Lua function returned, and the socket path is its second value: a
    // path of /run/db.sock gives "socket=/run/db.sock", the form the driver's options take.
    HandlerUtils::execLua(result, "QV.db.socket()", lua, lua["QV"]["db"]["socket"], {}, &values);
    if (result.value("status", false) && values.size() >= 2 && values[1].is_string())
        return "socket=" + values[1].get<std::string>();
    return "";
}

// The texts of one command of the frame.
struct FrameTexts {
    // These are logf formats, so their placeholders must match the calls in runFrame: start takes
    // the server and the type, the other two take only the exception's text.
    const char* start;
    const char* dbError;
    const char* error;
};

const FrameTexts kAdd = {"Creating database for server: %s (%s)", "DB Error while creating Database: %s",
    "Error while creating Database: %s"};
const FrameTexts kUpdate = {"updating database for server: %s (%s)", "DB Error while updating Database: %s",
    "Error while updating Database: %s"};
const FrameTexts kDelete = {"Deleting database from server: %s (%s)", "DB Error while deleting Database: %s",
    "Error while deleting Database: %s"};
const FrameTexts kUserCreate = {"creating database user for server: %s (%s)",
    "DB Error while creating database user: %s", "Error while creating database user: %s"};
const FrameTexts kUserDelete = {"deleting database user from server: %s (%s)",
    "DB Error while deleting database user: %s", "Error while deleting database user: %s"};

// Chooses how runFrame builds the answer packet: Request derives it from the request, as the user
// commands do, and Zero builds it from the command's name alone, as the database commands do.
enum class AnswerTask { Request, Zero };

// Runs the command's work on the server's entry and answers. The work takes
// the entry's mutex itself (after its own input check).
void runFrame(QvcpRequest& request, json& data, const FrameTexts& texts, AnswerTask task,
    const std::function<json(dbservers::Entry&, json&)>& work)
{
    // These three are read outside the try block because every answer below repeats them. If one
    // is missing or not a text, the exception leaves runFrame and no answer is built here.
    const std::string server = data.at("server").get<std::string>();
    const std::string type = data.at("type").get<std::string>();
    const std::string name = data.at("name").get<std::string>();
    Log::logf(Log::DEBUG, kDb, nullptr, 0, texts.start, HandlerUtils::shownName(server).c_str(),
        HandlerUtils::shownName(type).c_str());
    json answer;
    try {
        dbservers::Entry* entry = dbservers::find(server);
        if (!entry)
            throw std::runtime_error("Database '" + HandlerUtils::shownName(server) + "' not connected");
        // The panel's idea of the type must equal the one stored at connect, since the work
        // functions write SQL for that server.
        if (entry->type != type)
            throw std::runtime_error("Database type incompatible!");
        answer = work(*entry, data);
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, kDb, nullptr, 0, texts.dbError, e.what());
        // Compares addresses, not contents: the extra trace is logged only when the caller passed
        // kUserCreate itself, so a copy of the texts would not match.
        if (&texts == &kUserCreate) {
            const std::string& trace = ExceptionTracer::getLastExceptionMsg();
            if (!trace.empty())
                Log::log(Log::EMERG, 0, nullptr, 0, trace);
            else
                Log::log(Log::ERR, 0, nullptr, 0, "No trace found!");
        }
        answer = {{"status", false}, {"msg", e.what()}};
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, kDb, nullptr, 0, texts.error, e.what());
        answer = {{"status", false}, {"msg", e.what()}};
    }
    // Set after the work, so that successes and failures both carry them and they replace fields
    // of the same name from the work.
    answer["server"] = server;
    answer["type"] = type;
    answer["name"] = name;
    if (task == AnswerTask::Request) {
        QvcpPacket packet(request, answer, ".status");
        AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
    } else {
        // The panel finds the database by server and name: these answers
        // carry no task.
        QvcpPacket packet(request.getCmd() + ".status", answer, 1);
        AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
    }
    Log::log(Log::DEBUG, kDb, nullptr, 0, "Done...");
}

// The hosts of an account list from "connectfrom": "localhost" and "%" as
// they are, every other entry as the host pattern of its network; sorted,
// without repeats.
std::vector<std::string> accountHosts(const json& data)
{
    std::vector<std::string> hosts;
    // A missing or null "connectfrom" gives an empty list, and the callers' loops then touch no
    // account.
    if (data.contains("connectfrom") && !data["connectfrom"].is_null())
        for (const std::string& entry : data["connectfrom"].get<std::vector<std::string>>())
            hosts.push_back(entry == "localhost" || entry == "%" ? entry : MySQLNetwork(entry).mysqlHost());
    // Sorting must come before unique, which removes only neighbours: "localhost", "%",
    // "localhost" becomes "%", "localhost", "localhost" and then "%", "localhost". Different
    // entries can also end as the same pattern, and a repeated host would make deleteUserWork drop
    // an account that is already gone.
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    return hosts;
}

json createUserWork(dbservers::Entry& entry, json& data)
{
    // Everything is read and checked before the mutex is taken, so a malformed request neither
    // waits for the server nor holds up others.
    const std::string name = data.at("name").get<std::string>();
    const std::string login = data.at("login").get<std::string>();
    const std::string passwd = data.at("passwd").get<std::string>();
    // Without "hashed" the password is taken as plain text and the server does the hashing.
    const bool hashed = data.contains("hashed") ? data["hashed"].get<bool>() : false;
    dbservers::checkDatabaseName(name);
    mysqltext::checkSecret("password", passwd);
    const std::vector<std::string> hosts = accountHosts(data);
    std::lock_guard<std::mutex> lock(entry.mtx);
    // Under the mutex: a reconnect may change the entry's own login.
    dbservers::checkLogin(entry, login);
    dbservers::prepareThread();
    // Has to precede the statements that carry quoted texts: in MySQL's NO_BACKSLASH_ESCAPES mode
    // a backslash inside a literal is an ordinary character, which changes where an escaped text
    // ends.
    dbservers::ensureBackslashEscapes(*entry.conn);
    for (const auto& host : hosts)
        // The panel's logins take any connection their hosts allow; only a
        // database's external access asks for TLS (its add and update).
        DatabaseHandler::MySQL_createUserGrantAll(*entry.conn, name, login, host, passwd, hashed, false);
    // "connectfrom" goes back as the panel sent it, not as the host patterns made from it.
    return {{"status", true}, {"msg", "OK. User created"}, {"login", login},
        {"connectfrom", data.contains("connectfrom") ? data["connectfrom"] : json()}};
}

json deleteUserWork(dbservers::Entry& entry, json& data)
{
    const std::string login = data.at("login").get<std::string>();
    const std::vector<std::string> hosts = accountHosts(data);
    std::lock_guard<std::mutex> lock(entry.mtx);
    // Under the mutex: a reconnect may change the entry's own login.
    dbservers::checkLogin(entry, login);
    dbservers::prepareThread();
    dbservers::ensureBackslashEscapes(*entry.conn);
    // One account exists per pair of login and host, so each host needs its own drop. An exception
    // ends the loop: accounts dropped before it stay dropped, and runFrame answers with status
    // false.
    for (const auto& host : hosts)
        DatabaseHandler::MySQL_dropUser(*entry.conn, login, host);
    return {{"status", true}, {"msg", "OK. User deleted"}, {"login", login},
        {"connectfrom", data.contains("connectfrom") ? data["connectfrom"] : json()}};
}

} // namespace

void DatabaseHandler::addRoutes(QvcpRouter& router, EventLoop& loop)
{
    // A dump's option file goes to the program's own run directory, where
    // its PID file lies ("/var/run/quintovale/" by default): root's, and
    // there whatever root the program runs under.
    try {
        const std::string pidFile = (*cfg)["pid_file"];
        // "/var/run/quintovale/agent.pid" has its last slash at 19, and substr(0, 20) keeps
        // "/var/run/quintovale/" with the slash. A bare file name or one directly under "/" leaves
        // the default directory in place.
        const size_t slash = pidFile.rfind('/');
        if (slash != std::string::npos && slash > 0)
            DatabaseTransferClient::setOptionFileDir(pidFile.substr(0, slash + 1));
    } catch (const std::runtime_error&) {
        // A configuration without the item keeps the default directory.
    }
    // The lambdas copy this pointer, so the loop must outlive the routes.
    EventLoop* agentLoop = &loop;
    // The flag true sends a command to the job queue, so several can run at once on different
    // workers; the mutex in each entry is what keeps two of them off one connection.
    router.addCmd("QV.db.connect", true,
        [agentLoop](QvcpRequest& request, json& data) { connectDb(request, data, *agentLoop); });
    router.addCmd("QV.db.add", true, [](QvcpRequest& request, json& data) { addDatabase(request, data); });
    router.addCmd("QV.db.update", true, [](QvcpRequest& request, json& data) { updateDatabase(request, data); });
    router.addCmd("QV.db.delete", true, [](QvcpRequest& request, json& data) { removeDatabase(request, data); });
    router.addCmd("QV.db.user.create", true, [](QvcpRequest& request, json& data) { createUser(request, data); });
    router.addCmd("QV.db.user.delete", true, [](QvcpRequest& request, json& data) { deleteUser(request, data); });
    router.addCmd("QV.db.dump", true,
        [agentLoop](QvcpRequest& request, json& data) { dumpDatabase(request, data, *agentLoop); });
}

void DatabaseHandler::cleanup()
{
    dbservers::clear();
}

void DatabaseHandler::connectDb(QvcpRequest& request, json& data, EventLoop& loop)
{
    const std::string server = data.at("server").get<std::string>();
    // Absent fields and fields that are not texts fall back instead of throwing, which leaves
    // "server" as the only one a request must carry.
    auto text = [&data](const char* key, const char* fallback) {
        return data.contains(key) && data[key].is_string() ? data[key].get<std::string>() : std::string(fallback);
    };
    const std::string type = text("type", "mysql");
    const std::string host = text("host", "");
    const std::string login = text("login", "");
    const std::string passwd = text("passwd", "");
    // The panel names a server by its host (with a port of its own after
    // a colon); a local one is reached through the socket its own
    // configuration names.
    std::string options;
    json answer = {{"server", server}};
    try {
        if (host.empty() || strcasecmp(host.c_str(), "localhost") == 0) {
            // The order matters: the server is started before the scripts are asked for its
            // socket. Both steps are skipped for a remote host.
            startLocalServer();
            options = localSocketOptions();
        }
        if (type == "mysql")
            dbservers::loadDriver();
        if (type != "mysql") {
            Log::logf(Log::ERR, kDb, nullptr, 0, "Database type '%s' not supported right now!",
                HandlerUtils::shownName(type).c_str());
            throw std::runtime_error("Database type not supported!");
        }
        dbservers::prepareThread();
        // The password is the server's administrative secret: it is never
        // logged.
        Log::logf(Log::DEBUG, kDb, nullptr, 0, "Connecting to MySQL: host='%s', user='%s'",
            HandlerUtils::shownName(host).c_str(), HandlerUtils::shownName(login).c_str());
        // A customer's database may take long to drop or dump: the driver's
        // bound for a reply, made for the panel's own requests, is widened.
        if (options.find("read-timeout=") == std::string::npos)
            options += std::string(options.empty() ? "" : ",") + "read-timeout=600";
        // By now options is "read-timeout=600" for a remote host, or
        // "socket=/run/db.sock,read-timeout=600" for a local one whose socket the scripts named. A
        // failed connect throws before store, so no new entry is made for it.
        std::unique_ptr<DB::Connection> conn(
            dbservers::driver().connect(host.c_str(), "mysql", login.c_str(), passwd.c_str(), options.c_str()));
        Log::logf(Log::DEBUG, kDb, nullptr, 0, "Connected to '%s'", conn->getServerInfo());
        // The connection's ownership moves into the entry; conn is empty from here on, and later
        // steps must use entry.conn. Host and options are stored with it.
        dbservers::Entry& entry = dbservers::store(server, type, login, std::move(conn), host, options);

        // Held to the end of the try block, so commands for this server wait until its properties
        // are read and its timer is set.
        std::lock_guard<std::mutex> lock(entry.mtx);
        dbservers::ensureBackslashEscapes(*entry.conn);
        json config = dbservers::readServerProperties(*entry.conn);
        answer["config"] = config;
        answer["status"] = true;
        // The new interval is set before the old timer is retired, so that a timer created just
        // below already runs at it. Without "stats" a reconnect keeps the timer it has.
        if (data.contains("stats")) {
            dbservers::setStatsInterval(data["stats"].get<unsigned>());
            dbservers::retireTimer(entry, loop);
        }
        if (!entry.statsTimer) {
            // The callback holds the server's name rather than the entry, so each run looks up
            // whatever is stored under that name at the time.
            entry.statsTimer.reset(loop.watchTimer(
                dbservers::statsInterval(), [server](int) { generateStats(server); }, true, true));
            // The timer is added from a worker while the loop may be asleep; waking it lets it
            // take the new timer into account.
            loop.wakeup();
        }
        // Still inside the try block: an exception here turns the status already set to true into
        // false and adds its "msg".
        dbservers::repairAccountHosts(*entry.conn);
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Database Error: %s", e.what());
        answer["status"] = false;
        answer["msg"] = e.what();
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Unknown Error: %s", e.what());
        answer["status"] = false;
        answer["msg"] = e.what();
    }
    QvcpPacket packet(request, answer, ".status");
    AgentContext::toPanel(packet, AgentContext::WhileAway::Queue);
    Log::log(Log::DEBUG, kDb, nullptr, 0, "Done...");
}

void DatabaseHandler::createUser(QvcpRequest& request, json& data)
{
    runFrame(request, data, kUserCreate, AnswerTask::Request, createUserWork);
}

void DatabaseHandler::deleteUser(QvcpRequest& request, json& data)
{
    runFrame(request, data, kUserDelete, AnswerTask::Request, deleteUserWork);
}

void DatabaseHandler::addDatabase(QvcpRequest& request, json& data)
{
    runFrame(request, data, kAdd, AnswerTask::Zero, dbservers::addDatabaseWork);
}

void DatabaseHandler::updateDatabase(QvcpRequest& request, json& data)
{
    runFrame(request, data, kUpdate, AnswerTask::Zero, dbservers::updateDatabaseWork);
}

void DatabaseHandler::removeDatabase(QvcpRequest& request, json& data)
{
    runFrame(request, data, kDelete, AnswerTask::Zero, dbservers::removeDatabaseWork);
}

bool DatabaseHandler::MySQL_userExists(DB::Connection& conn, const std::string& user, const std::string& host)
{
    // MySQL tells accounts apart by user and host together, so 'shop'@'%' does not count as
    // 'shop'@'localhost'. Both values are bound, not written into the text, and need no quoting.
    auto st = conn.prepare("SELECT DISTINCT host FROM mysql.user WHERE user=:1 and host=:2");
    st->bindString(user.c_str());
    st->bindString(host.c_str());
    st->execute();
    return st->fetchRow() != nullptr;
}

void DatabaseHandler::MySQL_createUserGrantAll(DB::Connection& conn, const std::string& database,
    const std::string& user, const std::string& host, const std::string& password, bool hashed, bool requireSsl)
{
    // An account that exists is left as it is, with its password and its grants, and the caller
    // gets no error. MySQL_updatePassword is the way to change a password.
    if (MySQL_userExists(conn, user, host)) {
        Log::logf(Log::WARNING, kDb, nullptr, 0, "Database user '%s' already exists",
            HandlerUtils::shownName(user).c_str());
        return;
    }
    const std::string account = mysqltext::account(user, host);
    std::string sql = "CREATE USER " + account + " ";
    const std::string plugin = dbservers::authPlugin();
    // With plugin p the clause has four forms. MySQL takes WITH p BY 'secret' for plain text and
    // WITH p AS 'hash' for a hash; MariaDB takes BY 'secret' and WITH p USING 'hash'. The wrong
    // keyword would have a hash treated as a password, or be refused as a syntax error.
    if (!dbservers::isMariaDB())
        sql += "IDENTIFIED WITH " + plugin + (hashed ? " AS " : " BY ");
    else if (!hashed)
        sql += "IDENTIFIED BY ";
    else
        sql += "IDENTIFIED WITH " + plugin + " USING ";
    sql += mysqltext::literal(password);
    // The grammar wants REQUIRE after the IDENTIFIED clause, so this cannot move up.
    if (requireSsl)
        sql += " REQUIRE SSL";
    dbservers::run(conn, sql);
    // Comes after CREATE USER because newer MySQL servers no longer create an account through
    // GRANT. The name is passed as a pattern since "_" and "%" are wildcards here: a raw shop_1
    // would also cover shopX1.
    dbservers::run(conn, "GRANT ALL PRIVILEGES ON " + mysqltext::databasePattern(database) + ".* TO " + account);
}

void DatabaseHandler::MySQL_updatePassword(DB::Connection& conn, const std::string& user, const std::string& host,
    const std::string& password, bool hashed)
{
    const std::string account = mysqltext::account(user, host);
    const std::string secret = mysqltext::literal(password);
    const std::string plugin = dbservers::authPlugin();
    std::string sql;
    // Servers without ALTER USER take the stored hash itself, so a plain password is wrapped as
    // PASSWORD('secret') and a hash is given as it is. The two later branches use the same
    // keywords as CREATE USER.
    if (!dbservers::hasAlterUser())
        sql = "SET PASSWORD FOR " + account + " = " + (hashed ? secret : "PASSWORD(" + secret + ")");
    else if (!dbservers::isMariaDB())
        sql = "ALTER USER " + account + " IDENTIFIED WITH " + plugin + (hashed ? " AS " : " BY ") + secret;
    else
        sql = "ALTER USER " + account + " IDENTIFIED " + (hashed ? "WITH " + plugin + " USING " : "BY ") + secret;
    dbservers::run(conn, sql);
}

void DatabaseHandler::MySQL_dropUser(DB::Connection& conn, const std::string& user, const std::string& host)
{
    // The server reports an error for an account that does not exist, so callers pass only hosts
    // they expect to find.
    dbservers::run(conn, "DROP USER " + mysqltext::account(user, host));
}

void DatabaseHandler::sendQvcpError(QvcpRequest& request, const std::string& detail, unsigned random,
    Http::Status status)
{
    json data = {{"success", false}, {"detail", detail}, {"httpStatus", static_cast<int>(status)}};
    // Zero stands for a request whose number is unknown, and the field is then left out.
    if (random != 0)
        data["random"] = random;
    request.answer(QvcpPacket(request, data, ".status"));
}

void DatabaseHandler::dumpDatabase(QvcpRequest& request, const json& data, EventLoop& loop)
{
    // Read before the check of the fields, so that the error answer for an incomplete request can
    // still carry the number.
    const unsigned random = data.is_object() && data.contains("random") ? data["random"].get<unsigned>() : 0;
    bool wellFormed = data.is_object();
    // Only presence is tested. A host or password of the wrong type throws in the try block below
    // and ends as ServiceUnavailable, not as this "Internal error".
    for (const char* key : {"random", "database", "host", "username", "password", "compress"})
        wellFormed = wellFormed && data.contains(key);
    if (!wellFormed) {
        Log::log(Log::ERR, 0, nullptr, 0,
            "Malformed dump request: check that random, database, host, username, password and compress are set in "
            "payload json");
        sendQvcpError(request, "Internal error", random, Http::INTERNAL_SERVER_ERROR);
        return;
    }
    try {
        Log::log(Log::DEBUG, 0, nullptr, 0, "Starting database dump");
        dbservers::Target target;
        target.host = data["host"].get<std::string>();
        // The database service the panel names is reached the way its own
        // connection reaches it: the host alone would send mysqldump to the
        // client library's fixed socket, which under a root other than "/"
        // is not the server's.
        if (data.contains("server") && data["server"].is_string())
            dbservers::target(data["server"].get<std::string>(), target);
        // The scripts are asked only when the stored entry gave neither a socket nor a port and
        // the host is the local one. "socket=" has seven characters, so substr(7) turns
        // "socket=/run/db.sock" into "/run/db.sock".
        if (target.socket.empty() && target.port == 0 &&
            (target.host.empty() || strcasecmp(target.host.c_str(), "localhost") == 0)) {
            const std::string options = localSocketOptions();
            if (options.rfind("socket=", 0) == 0)
                target.socket = options.substr(7);
        }
        // Nothing is answered here on success: the transfer gets the command, the task id and the
        // number to work with.
        TransferClient::create<DatabaseTransferClient>(request.getCmd(), request.getTaskId(), random, loop,
            target.host, data["database"].get<std::string>(), data["username"].get<std::string>(),
            data["password"].get<std::string>(), data["compress"].get<bool>(), target.port, target.socket);
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "Exception while starting database dump: %s", e.what());
        throw Qvcp::exception(Qvcp::ServiceUnavailable, std::string("Exception while starting database dump: ") + e.what());
    }
}

void DatabaseHandler::generateStats(const std::string& server)
{
    try {
        Log::log(Log::DEBUG, kDb, nullptr, 0, "Collecting DB statistics for: " + HandlerUtils::shownName(server));
        dbservers::Entry* entry = dbservers::find(server);
        // The timer can fire when no entry is stored under the name; that ends in the log like
        // every standard exception here, since no request waits for an answer.
        if (!entry)
            throw std::runtime_error("Database '" + HandlerUtils::shownName(server) + "' not connected");
        // Waits while another command holds this server, so a long one delays the report. The
        // clock starts after the lock, and the logged seconds leave that wait out.
        std::lock_guard<std::mutex> lock(entry->mtx);
        dbservers::prepareThread();
        const time_t started = time(nullptr);
        json report = json::array();
        if (entry->type == "mysql") {
            // The left join keeps databases without tables. For these COUNT(TABLE_NAME) is 0 and
            // the sums are NULL, which COALESCE turns into 0, so an empty database is reported
            // with zeros instead of missing.
            auto st = entry->conn->prepare_passthrough(
                "mysql",
                "SELECT SCHEMA_NAME, COUNT(TABLE_NAME) AS TABLECOUNT, COALESCE(SUM(TABLE_ROWS), 0) AS TABLEROWS, "
                "COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) AS TABLESIZE FROM information_schema.SCHEMATA left join "
                "information_schema.TABLES ON (SCHEMA_NAME=TABLE_SCHEMA) WHERE SCHEMA_NAME <> 'information_schema' AND "
                "SCHEMA_NAME <> 'mysql' GROUP BY SCHEMA_NAME",
                -1);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const char* schema = row->string("SCHEMA_NAME");
                // A null name becomes an empty text, because a JSON string cannot be built from a
                // null pointer.
                report.push_back({{"db", schema ? schema : ""}, {"tables", row->int64("TABLECOUNT")},
                    {"rows", row->int64("TABLEROWS")}, {"size", row->int64("TABLESIZE")}});
            }
        }
        // A server of another type, or one with no databases besides those left out, sends no
        // packet at all.
        if (!report.empty()) {
            // A report is current only when it is sent: while the panel is
            // away it is dropped, not queued.
            QvcpPacket packet("MYSQLSTATS", report, 1);
            AgentContext::toPanel(packet, AgentContext::WhileAway::Drop);
        }
        Log::logf(Log::DEBUG, kDb, nullptr, 0, "Updated MySQL statistics (needed %i seconds, next run in %i seconds)",
            static_cast<int>(time(nullptr) - started), static_cast<int>(dbservers::statsInterval()));
    } catch (const std::exception& e) {
        Log::logf(Log::ERR, kDb, nullptr, 0, "Error while generating DB Stats for %s: %s",
            HandlerUtils::shownName(server).c_str(), e.what());
    }
}
