#pragma once
// A panel database on SQLite and on the suite's MariaDB with two managed
// servers, 2 and 3, whose agents are logged in over a real control-protocol
// connection (a socket pair) each; the tests read what reached the agents'
// ends and feed the agents' answers on the connection of the agent that
// sends them. The pieces stand alone too, for fixtures with another base.

#include "PanelSchema.h"
#include "server/Objects/Servers/Server.h"
#include "server/Objects/Core/UserInfo.h"

#include "common/Crypt.h"

#include "mariadb/DbBackends.h"
#include "qvcp_helpers/QvcpTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Util/Object/basic_Object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace serviceobjecttest {

// The administrator of customer 1.
struct ServiceAdmin : UserInfo {
    ServiceAdmin()
    {
        _customerId = 1;
        _userId = 1;
        _userLanguage = "en";
    }
};

// The field errors (or the message) of an InputException fn throws.
inline nlohmann::json refusalOf(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const basic_Object::InputException& e) {
        return e.errors.is_null() || e.errors.empty() ? nlohmann::json(e.message) : e.errors;
    }
    return "<accepted>";
}

// Every row of sql: columns joined by ":", rows by ";", NULL as "<null>".
inline std::string rowsText(DB::Connection& conn, const std::string& sql)
{
    auto s = conn.prepare(sql.c_str());
    s->execute();
    std::string out;
    while (DB::Row* row = s->fetchRow()) {
        if (!out.empty())
            out += ";";
        for (int i = 0; i < s->colCount(); ++i) {
            const auto c = static_cast<unsigned short>(i);
            out += std::string(i ? ":" : "") + (row->isNull(c) ? "<null>" : row->string(c));
        }
    }
    return out;
}

// A packet as the agent's end received it.
struct Sent {
    std::string cmd;
    uint32_t taskId;
    nlohmann::json data;
    bool operator==(const Sent& o) const { return cmd == o.cmd && taskId == o.taskId && data == o.data; }
};

inline std::ostream& operator<<(std::ostream& os, const Sent& s)
{
    return os << s.cmd << "#" << s.taskId << " " << s.data.dump();
}

// Every packet that reached the agent's end of link since the last call.
inline std::vector<Sent> packetsSent(qvcptest::LiveConnection& link)
{
    std::vector<Sent> out;
    link.peerDrain();
    qvcptest::WirePacket p;
    while (qvcptest::takePacket(link.received, p))
        out.push_back({p.cmd, p.taskId, nlohmann::json::parse(p.data)});
    return out;
}

// The data of the packets named cmd that reached the agent's end so far;
// the others are read and dropped.
inline std::vector<nlohmann::json> packetsNamed(qvcptest::LiveConnection& link, const std::string& cmd)
{
    std::vector<nlohmann::json> out;
    link.peerDrain();
    qvcptest::WirePacket p;
    while (qvcptest::takePacket(link.received, p))
        if (p.cmd == cmd)
            out.push_back(nlohmann::json::parse(p.data));
    return out;
}

// The request of a packet cmd as it arrives on the agent connection of link.
inline QvcpRequest& arrivedOn(qvcptest::LiveConnection& link, const std::string& cmd, const std::string& data = "{}",
    uint32_t taskId = 0)
{
    link.requests.clear();
    link.feed(qvcptest::packet(cmd, data, taskId));
    return *link.requests.at(0);
}

// Server id as its agent logs in over link.
inline Objects::Server::Ptr connectAgent(DB::Connection& conn, unsigned long id, qvcptest::LiveConnection& link)
{
    Objects::Server::Ptr server = Objects::Server::get(conn, id, "en");
    server->connected(conn, link.conn, nlohmann::json::object());
    return server;
}

// The pool of panel connections the service objects' background steps take
// theirs from, on the test's database, with the backend's options or those
// given.
inline void openPool(const dbbackend::Backend& backend, const std::string& options)
{
    DbPool::init("", backend.database(), backend.user() ? backend.user() : "",
        backend.password() ? backend.password() : "", backend.driverName(), options, QV_DB_DRIVER_BUILD_DIR);
}
inline void openPool(const dbbackend::Backend& backend)
{
    openPool(backend, backend.options());
}

// Both agents' connections closed and the servers forgotten.
inline void disconnectAgents(qvcptest::LiveConnection& link1, qvcptest::LiveConnection& link2)
{
    Objects::Server::disconnect(link1.conn);
    Objects::Server::disconnect(link2.conn);
    Objects::Server::clearRegistry();
}

// The new schema, then the file's own rows (seed), then servers 2 (over
// link1) and 3 (over link2) logged in; with Pool::Open the connection pool
// is open from before the logins to after the logouts.
class TwoAgentsDb : public dbbackend::OnBothBackends {
protected:
    enum class Pool { Open, None };

    explicit TwoAgentsDb(Pool pool = Pool::Open, const char* answerCommand = nullptr)
        : _pool(pool), _answerCommand(answerCommand)
    {
    }

    void SetUp() override
    {
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        Crypt::init(*conn);
        seed();
        if (_pool == Pool::Open)
            openPool(*backend, poolOptions());
        agent1 = connect(2, link1);
        agent2 = connect(3, link2);
    }
    void TearDown() override
    {
        disconnectAgents(link1, link2);
        if (_pool == Pool::Open)
            DbPool::cleanup();
        OnBothBackends::TearDown();
    }

    // The file's own rows, after the schema and the encryption key.
    virtual void seed() {}
    // The options of the pool's connections.
    virtual std::string poolOptions() const { return backend->options(); }

    Objects::Server::Ptr connect(unsigned long id, qvcptest::LiveConnection& link)
    {
        return connectAgent(*conn, id, link);
    }

    // Columns joined by ":", rows by ";".
    std::string text(const std::string& sql) { return rowsText(*conn, sql); }

    // The packets named cmd that reached the agent's end so far.
    std::vector<nlohmann::json> sent(qvcptest::LiveConnection& link, const std::string& cmd)
    {
        return packetsNamed(link, cmd);
    }

    // An answer as it arrives on the agent connection of that link (by
    // default the file's own answer command).
    QvcpRequest& answerOn(qvcptest::LiveConnection& link, const char* cmd = nullptr)
    {
        return arrivedOn(link, cmd ? cmd : _answerCommand ? _answerCommand : "");
    }

    qvcptest::LiveConnection link1, link2;
    Objects::Server::Ptr agent1, agent2;
    ServiceAdmin admin;

private:
    Pool _pool;
    const char* _answerCommand;
};

} // namespace serviceobjecttest
