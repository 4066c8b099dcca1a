#pragma once
// What the panel server process calls of code that is not part of this
// build yet, each reduced to the least that keeps the process honest. Every
// entry names the code that replaces it.

#include <string>

class QvcpConnection;
class Socket;

namespace StandIns {

// An agent connection has closed: tells the bus (topic 20) and forgets the
// server's connection. The local agent is "localhost".
void agentGone(QvcpConnection& connection, bool local);

// File and terminal transfer connections (replaced by TransferConnection):
// closed at once, nothing is transferred yet.
void transferConnection(Socket&& socket);

} // namespace StandIns

namespace DB {
class Connection;
class Driver;
} // namespace DB

namespace StandIns {

// The schema upgrade at start (replaced by UpgradeDb::upgrade): an empty
// database gets the current schema; any other is left as it is.
void upgradeDb(DB::Driver& driver, DB::Connection& connection);

} // namespace StandIns

