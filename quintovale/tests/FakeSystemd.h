#pragma once
// A private system bus and a systemd manager of our own on it, for the
// tests of the agent's systemd client.

#include "TestSupport.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace fakesystemd {

inline const char* const kUnitPrefix = "/org/freedesktop/systemd1/unit";

// A dbus-daemon of the system type listening on a socket in dir.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& dir) : socket(dir + "/bus")
    {
        const std::string config = dir + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>system</type>\n"
                                 "<listen>unix:path="
                              << socket
                              << "</listen><auth>EXTERNAL</auth>\n"
                                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy>\n"
                                 "</busconfig>\n";
        ::unlink(socket.c_str());
        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--nofork", "--nopidfile",
                nullptr);
            ::_exit(127);
        }
        // The socket's file appears at bind(), a moment before the daemon
        // listens on it: ready is when a connection is taken.
        testsupport::waitUntil([this] { return accepting(); }, 60);
    }
    bool accepting() const
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (socket.size() >= sizeof a.sun_path)
            return false;
        std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }
    ~PrivateBus() { stop(); }
    void stop()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string address() const { return "unix:path=" + socket; }

    std::string socket;
    pid_t pid = -1;
};

// The systemd manager as far as the agent uses it, on a thread of its own:
// unit control calls are recorded and answered with a job, GetUnit answers
// the path of a known unit, units show ActiveState and SubState and tell
// their changes with PropertiesChanged.
class FakeManager {
public:
    explicit FakeManager(const std::string& address)
    {
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ok(sd_bus_new(&bus));
        ok(sd_bus_set_address(bus, address.c_str()));
        ok(sd_bus_set_bus_client(bus, 1));
        ok(sd_bus_start(bus));
        ok(sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
            managerTable, this));
        ok(sd_bus_add_fallback_vtable(
            bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit", unitTable, nullptr, this));
        ok(sd_bus_request_name(bus, "org.freedesktop.systemd1", 0));
        thread = std::thread([this] { run(); });
    }
    ~FakeManager()
    {
        {
            std::lock_guard<std::mutex> l(m);
            stopping = true;
        }
        poke();
        thread.join();
        sd_bus_flush_close_unref(bus);
        ::close(wake);
    }

    void setState(const std::string& unit, const std::string& state)
    {
        std::lock_guard<std::mutex> l(m);
        states[unit] = state;
    }
    // Sets the state (when given) and announces the named property.
    void change(const std::string& unit, const std::string& state, const char* property = "ActiveState")
    {
        {
            std::lock_guard<std::mutex> l(m);
            emits.emplace_back(unit, property, state);
        }
        poke();
    }
    std::vector<std::tuple<std::string, std::string, std::string>> calls()
    {
        std::lock_guard<std::mutex> l(m);
        return recorded;
    }

private:
    static void ok(int r)
    {
        if (r < 0)
            throw std::runtime_error(std::string("fake manager: ") + strerror(-r));
    }
    void poke()
    {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    void run()
    {
        for (;;) {
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            std::vector<std::tuple<std::string, std::string, std::string>> todo;
            {
                std::lock_guard<std::mutex> l(m);
                if (stopping)
                    return;
                todo.swap(emits);
            }
            // One change at a time: the signal's value is read when it goes.
            for (auto& [unit, property, state] : todo) {
                if (!state.empty()) {
                    std::lock_guard<std::mutex> l(m);
                    states[unit] = state;
                }
                char* path = nullptr;
                sd_bus_path_encode(kUnitPrefix, unit.c_str(), &path);
                sd_bus_emit_properties_changed(bus, path, "org.freedesktop.systemd1.Unit", property.c_str(), nullptr);
                free(path);
                while (sd_bus_process(bus, nullptr) > 0) {
                }
                sd_bus_flush(bus);
            }
            while (sd_bus_process(bus, nullptr) > 0) {
            }
            pollfd p[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake, POLLIN, 0}};
            ::poll(p, 2, 1000);
            uint64_t n;
            (void)!::read(wake, &n, sizeof n);
        }
    }

    static int control(sd_bus_message* msg, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<FakeManager*>(userdata);
        const char *unit = nullptr, *mode = nullptr;
        int r = sd_bus_message_read(msg, "ss", &unit, &mode);
        if (r < 0)
            return r;
        {
            std::lock_guard<std::mutex> l(self->m);
            self->recorded.emplace_back(sd_bus_message_get_member(msg), unit, mode);
        }
        if (std::string(unit).rfind("broken", 0) == 0)
            return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", unit);
        return sd_bus_reply_method_return(msg, "o", "/org/freedesktop/systemd1/job/1");
    }
    static int getUnit(sd_bus_message* msg, void* userdata, sd_bus_error* error)
    {
        auto* self = static_cast<FakeManager*>(userdata);
        const char* unit = nullptr;
        int r = sd_bus_message_read(msg, "s", &unit);
        if (r < 0)
            return r;
        {
            std::lock_guard<std::mutex> l(self->m);
            if (!self->states.count(unit))
                return sd_bus_error_setf(error, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not loaded.", unit);
        }
        char* path = nullptr;
        sd_bus_path_encode(kUnitPrefix, unit, &path);
        r = sd_bus_reply_method_return(msg, "o", path);
        free(path);
        return r;
    }
    static int property(sd_bus* /*bus*/, const char* path, const char* /*interface*/, const char* name,
        sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/)
    {
        auto* self = static_cast<FakeManager*>(userdata);
        char* unit = nullptr;
        sd_bus_path_decode(path, kUnitPrefix, &unit);
        std::string state;
        {
            std::lock_guard<std::mutex> l(self->m);
            state = unit && self->states.count(unit) ? self->states[unit] : "inactive";
        }
        free(unit);
        return sd_bus_message_append(reply, "s", std::string(name) == "SubState" ? "running" : state.c_str());
    }

    static const sd_bus_vtable managerTable[];
    static const sd_bus_vtable unitTable[];

    sd_bus* bus = nullptr;
    int wake = -1;
    std::mutex m;
    bool stopping = false;
    std::map<std::string, std::string> states;
    std::vector<std::tuple<std::string, std::string, std::string>> emits; // unit, property, state
    std::vector<std::tuple<std::string, std::string, std::string>> recorded;
    std::thread thread;
};

inline const sd_bus_vtable FakeManager::managerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartUnit", "ss", "o", FakeManager::control, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", FakeManager::control, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RestartUnit", "ss", "o", FakeManager::control, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ReloadUnit", "ss", "o", FakeManager::control, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", FakeManager::getUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

inline const sd_bus_vtable FakeManager::unitTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveState", "s", FakeManager::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("SubState", "s", FakeManager::property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

} // namespace fakesystemd
