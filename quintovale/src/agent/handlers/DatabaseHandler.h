#pragma once
// The agent's commands for the MySQL/MariaDB servers of its host: the
// administrative connection to each server ("QV.db.connect"), customer
// databases ("QV.db.add", "QV.db.update", "QV.db.delete"), further logins
// of a database ("QV.db.user.create", "QV.db.user.delete"), dumps
// ("QV.db.dump", streamed to the panel by a DatabaseTransferClient) and the
// periodic "MYSQLSTATS" report.
//
// Threads: every command runs on a worker of the agent's job queue; the
// statistics run on the event-loop thread. Each server's entry has a mutex
// that is held for every use of its connection, so the statements of two
// commands for one server never interleave, while different servers work in
// parallel. The map of entries is locked only around lookup and insertion;
// an entry, once made, lives until cleanup(), which runs after the workers
// have been joined.

#include "libtessel/Socket/Http/Http.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

class EventLoop;
class QvcpRequest;
class QvcpRouter;

namespace DB {
class Connection;
}

class DatabaseHandler {
public:
    static void addRoutes(QvcpRouter& router, EventLoop& loop);
    // Agent end: closes every connection and stops the statistics timers.
    static void cleanup();

    static void connectDb(QvcpRequest& request, nlohmann::json& data, EventLoop& loop);
    static void addDatabase(QvcpRequest& request, nlohmann::json& data);
    static void updateDatabase(QvcpRequest& request, nlohmann::json& data);
    static void removeDatabase(QvcpRequest& request, nlohmann::json& data);
    static void createUser(QvcpRequest& request, nlohmann::json& data);
    static void deleteUser(QvcpRequest& request, nlohmann::json& data);
    // "QV.db.dump" with "random", "database", "host", "username",
    // "password", "compress" (and "port" for a server on a port of its own);
    // with "server", the connection of that connected database service
    // gives host, socket and port.
    static void dumpDatabase(QvcpRequest& request, const nlohmann::json& data, EventLoop& loop);
    // One statistics run for the named server; never throws.
    static void generateStats(const std::string& server);
    static void sendQvcpError(QvcpRequest& request, const std::string& detail, unsigned random, Http::Status status);

    // The account functions; the caller holds the server entry's mutex.
    // Statement failures leave as DB::DBException.
    static bool MySQL_userExists(DB::Connection& conn, const std::string& user, const std::string& host);
    // Creates 'user'@'host' with all privileges on the database; an account
    // that exists already is left as it is (a warning is logged).
    static void MySQL_createUserGrantAll(DB::Connection& conn, const std::string& database, const std::string& user,
        const std::string& host, const std::string& password, bool hashed, bool requireSsl);
    static void MySQL_updatePassword(DB::Connection& conn, const std::string& user, const std::string& host,
        const std::string& password, bool hashed);
    static void MySQL_dropUser(DB::Connection& conn, const std::string& user, const std::string& host);
};
