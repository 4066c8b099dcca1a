#pragma once
// Temporary database logins on request over the message bus: backups,
// restores and dumps ask for one (topic 6) and give it back (topic 8); the
// agent of the database server does the work and the answer goes back over
// the bus (topics 7 and 9) to the requester that the task carries.
//
// Threads: the callbacks run on job-queue workers, possibly several at
// once; each takes its own pooled connection.

#include "server/MessageBus/MessageBus.h"

#include "libtessel/Socket/Qvcp/QvcpTask.h"
#include "libtessel/Util/UUID.h"

#include <string>

// A task that carries the UUID of a bus requester across an agent job. It
// arms no timeout: it stays registered until the answer has been handled.
class QvcpMsgBusTask : public QvcpTask {
public:
    QvcpMsgBusTask() = default;
    explicit QvcpMsgBusTask(const UUID& requester_) : requester(requester_) {}
    ~QvcpMsgBusTask() override = default;

    UUID requester;
};

namespace MsgBus {

class Database {
public:
    Database() = delete;

    // Connects createUser to topic 6 and deleteUser to topic 8, each under a
    // fresh id. Once per process.
    static void addRoutes();

    static void createUser(const nlohmann::json& msg, QvMessageBus::status& st);
    static void deleteUser(const nlohmann::json& msg, QvMessageBus::status& st);

    // Logins and passwords made when the request names none.
    static std::string generateLogin();
    static std::string generatePassword();
    static const char* const kAlphabet;
};

} // namespace MsgBus
