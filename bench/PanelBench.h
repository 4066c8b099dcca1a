#pragma once
// What the benchmarks of the panel's code in their own process share (and
// the running program's benchmarks in ServiceBench.h with them): the
// drivers built beside them, a fresh panel database, and a request parsed
// by the library without a client.

#include "TestSupport.h"

#include "common/Crypt.h"
#include "server/Maintenance/DbSchema.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/HttpConnection.h"
#include "libtessel/Socket/Http/HttpRequest.h"
#include "libtessel/Socket/Socket.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace servicebench {

// The database drivers built beside the benchmark programs.
inline std::string driverDir()
{
    return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "drivers").string();
}

// A new SQLite database file with the panel's schema and the key the
// stored secrets are encrypted with; the connection stays open for the
// benchmark's rows (synchronous off: seeding is not what is measured).
struct PanelDatabase {
    explicit PanelDatabase(const std::string& file)
        : driver("sqlite", driverDir().c_str()),
          conn(driver.connect(nullptr, file.c_str(), nullptr, nullptr, "create,synchronous=0"))
    {
        DbSchema::create(driver, *conn);
        Crypt::init(*conn);
    }
    DB::Driver driver;
    std::unique_ptr<DB::Connection> conn;
};

// One request as the library parses it from a connection of this process,
// for benchmarks of what a handler makes of it; its loop never runs.
class ParsedRequest {
public:
    explicit ParsedRequest(const std::string& raw)
    {
        Socket::init(loop);
        HttpConnection::init(loop);
        manager = std::make_unique<ConnectionManager>(&loop);
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // The peer stays open for as long as the connection lives.
        _peer = fds[1];
        auto* c = new HttpConnection(manager.get(), Socket(loop, fds[0], nullptr), nullptr);
        manager->registerConnection(c);
        c->setRequestCompleteCb([this](HttpRequest& r) {
            request = &r;
            return Http::HANDLED;
        });
        c->ioRead(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), false);
        if (!request)
            throw std::runtime_error("request not parsed");
    }
    ~ParsedRequest()
    {
        manager.reset();
        ::close(_peer);
    }
    ParsedRequest(const ParsedRequest&) = delete;
    ParsedRequest& operator=(const ParsedRequest&) = delete;

    EventLoop loop;
    std::unique_ptr<ConnectionManager> manager;
    HttpRequest* request = nullptr;

private:
    int _peer = -1;
};

} // namespace servicebench
