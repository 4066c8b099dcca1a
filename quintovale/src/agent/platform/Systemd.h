#pragma once
// The agent's link to the systemd manager over the system bus: starts,
// stops, restarts and reloads units, reads a unit's state and reports the
// state changes of the units it is told to watch. It connects when made,
// and reconnects by itself after a growing delay (0.5 s doubling to 32 s)
// when the bus goes away; what it watches survives reconnects. A host
// without a system bus hears of it once: the first failure after a start or
// a lost connection is an error, the retries after it are logged at debug.
//
// Threads: everything on the agent's event-loop thread; answers arrive
// later on that thread, never from inside the call that asked.

#include "libqvsystemd/DBus.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherTimer;

class systemd {
public:
    enum status { invalid = 0, active = 1, reloading = 2, inactive = 3, failed = 4, activating = 5, deactivating = 6 };

    using StatusCallback = std::function<void(const std::string& unit, status)>;
    using DoneFunction = std::function<void()>;
    using ErrorFunction = std::function<void(const std::string& unit, const std::pair<std::string, std::string>&)>;

    // The delays between connection attempts: the first, doubled after each
    // failure up to the longest.
    struct RetryDelays {
        double first = 0.5;
        double longest = 32.0;
    };

    explicit systemd(EventLoop* loop) : systemd(loop, RetryDelays{}) {}
    systemd(EventLoop* loop, RetryDelays delays);
    ~systemd();
    systemd(const systemd&) = delete;
    systemd& operator=(const systemd&) = delete;

    // Each sends the manager's call with mode "replace"; later exactly one
    // of done (success) or error (error name, message) runs. Throws
    // std::runtime_error "dBus not connected!" without a connection.
    void startUnit(const std::string& unit, DoneFunction done, ErrorFunction error);
    void stopUnit(const std::string& unit, DoneFunction done, ErrorFunction error);
    void restartUnit(const std::string& unit, DoneFunction done, ErrorFunction error);
    void reloadUnit(const std::string& unit, DoneFunction done, ErrorFunction error);

    // The callback runs once with the unit's ActiveState, or with invalid
    // when anything fails. Throws "dBus not connected!" without a
    // connection.
    void getUnitStatus(const std::string& unit, StatusCallback callback);

    // Units whose state changes are reported (a name may be there twice;
    // removing takes every copy).
    void monitorUnitStatus(const std::string& unit);
    void monitorUnitStatus(const std::vector<std::string>& units);
    void removeMonitorUnitStatus(const std::string& unit);
    void removeMonitorUnitStatus(const std::vector<std::string>& units);
    void setStatusMonitorCallback(StatusCallback callback);

    bool isConnected() const { return connected; }

    static std::string status2name(status s);
    static status text2status(const std::string& text);
    static std::string name2DbusPath(const std::string& unit);
    static std::string dbusPath2Name(const std::string& element);
    static std::string lastElement(const std::string& text, char separator);

private:
    struct multistepCall {
        StatusCallback callback;
        std::string unit;
        std::unique_ptr<dBus::MethodCall> call;
    };

    void connect();
    void armReconnect();
    void callMethodCheckErrorIgnoreAnswer(
        const std::string& member, const std::string& unit, DoneFunction done, ErrorFunction error);
    void getUnitAnswer(multistepCall* record, dBus::Message& m);
    void getPropertyAnswer(multistepCall* record, dBus::Message& m);
    void finish(multistepCall* record, status s);
    void removeRecord(multistepCall* record);
    int propChanged(dBus::Message& m);
    int disconnected(dBus::Message& m);
    int signalInstalled(dBus::Message& m);
    void busError(const std::string& text, bool fatal);

    std::mutex mainLock;
    std::unique_ptr<dBus::Bus> bus;
    std::atomic<bool> connected{false};
    EventLoop* loop;
    std::vector<std::string> monitoredUnits;
    StatusCallback statusMonitorCallback;
    dBus::Match propertiesMatch;
    dBus::Match disconnectMatch;
    std::unique_ptr<EventWatcherTimer> reconnectTimer;
    RetryDelays delays;
    double reconnectDelay = 0.5;
    // Whether the failure to connect was said since the last connection.
    bool failureSaid = false;
    std::list<multistepCall> pendingCalls;
    std::mutex pendingLock;
};
