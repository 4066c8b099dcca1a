#include "agent/platform/Systemd.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

namespace {

const std::string kBusName = "org.freedesktop.systemd1";
const std::string kManagerPath = "/org/freedesktop/systemd1";
const std::string kManagerInterface = "org.freedesktop.systemd1.Manager";
const std::string kUnitInterface = "org.freedesktop.systemd1.Unit";

const char* const kStatusNames[] = {"invalid", "active", "reloading", "inactive", "failed", "activating",
    "deactivating"};

} // namespace

systemd::systemd(EventLoop* loop, RetryDelays retryDelays)
    : loop(loop), delays(retryDelays), reconnectDelay(retryDelays.first)
{
    connect();
}

systemd::~systemd()
{
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        pendingCalls.clear();
    }
    propertiesMatch = dBus::Match();
    disconnectMatch = dBus::Match();
    statusMonitorCallback = nullptr;
    monitoredUnits.clear();
    reconnectTimer.reset();
    bus.reset();
}

void systemd::connect()
{
    std::lock_guard<std::mutex> lock(mainLock);
    connected = false;
    // Calls in flight went to the old connection: their answers cannot
    // come any more, so their callers hear "invalid" now.
    std::list<multistepCall> orphans;
    {
        std::lock_guard<std::mutex> pl(pendingLock);
        orphans.swap(pendingCalls);
    }
    propertiesMatch = dBus::Match();
    disconnectMatch = dBus::Match();
    bus.reset();
    for (auto& record : orphans)
        if (record.callback)
            record.callback(record.unit, invalid);
    orphans.clear();
    try {
        auto fresh = std::make_unique<dBus::Bus>(*loop, [this](const std::string& text, bool fatal) {
            busError(text, fatal);
        });
        propertiesMatch = fresh->addMatchSignal(nullptr, nullptr, "org.freedesktop.DBus.Properties",
            "PropertiesChanged", [this](dBus::Message& m) { return signalInstalled(m); },
            [this](dBus::Message& m) { return propChanged(m); });
        disconnectMatch = fresh->addMatchSignal(nullptr, nullptr, "org.freedesktop.DBus.Local", "Disconnected",
            [this](dBus::Message& m) { return signalInstalled(m); },
            [this](dBus::Message& m) { return disconnected(m); });
        bus = std::move(fresh);
        reconnectDelay = delays.first;
        failureSaid = false;
        Log::log(Log::INFO, 0, nullptr, 0, "Connected to dBus!");
        connected = true;
    } catch (const std::exception& e) {
        propertiesMatch = dBus::Match();
        disconnectMatch = dBus::Match();
        bus.reset();
        // Said once; a host without a bus would otherwise log an error
        // every half minute for as long as the agent runs.
        const Log::level_t level = failureSaid ? Log::DEBUG : Log::ERR;
        Log::logf(level, 0, nullptr, 0, "Failed to connect to dBus: %s.", e.what());
        Log::logf(failureSaid ? Log::DEBUG : Log::INFO, 0, nullptr, 0, "retrying in %f seconds", reconnectDelay);
        failureSaid = true;
        armReconnect();
        reconnectDelay = std::min(reconnectDelay * 2, delays.longest);
    }
}

void systemd::armReconnect()
{
    if (!reconnectTimer)
        reconnectTimer.reset(loop->watchTimer(
            reconnectDelay,
            [this](int) {
                reconnectTimer->stop();
                connect();
            },
            false, true));
    else
        reconnectTimer->set(reconnectDelay);
}

void systemd::busError(const std::string& text, bool fatal)
{
    Log::log(Log::ERR, 0, nullptr, 0, text.c_str());
    if (!fatal)
        return;
    Log::log(Log::ERR, 0, nullptr, 0, "unrecoverable dBus error -> trying reconnect");
    connected = false;
    armReconnect();
}

int systemd::disconnected(dBus::Message&)
{
    Log::log(Log::ERR, 0, nullptr, 0, "dBus disconnected -> trying reconnect");
    connected = false;
    armReconnect();
    return 0;
}

int systemd::signalInstalled(dBus::Message& m)
{
    if (m.isMethodError(nullptr)) {
        auto [name, message] = m.getError();
        Log::logf(Log::ERR, 0, nullptr, 0, "Signal match could not be installed: %s (%s)", message.c_str(),
            name.c_str());
    }
    return 0;
}

void systemd::removeRecord(multistepCall* record)
{
    // Taken out under the lock, destroyed outside it: the record's call may
    // be the one whose handler is running, which the library allows.
    std::list<multistepCall> gone;
    {
        std::lock_guard<std::mutex> lock(pendingLock);
        auto it = std::find_if(
            pendingCalls.begin(), pendingCalls.end(), [record](const multistepCall& c) { return &c == record; });
        if (it != pendingCalls.end())
            gone.splice(gone.end(), pendingCalls, it);
    }
}

void systemd::callMethodCheckErrorIgnoreAnswer(
    const std::string& member, const std::string& unit, DoneFunction done, ErrorFunction error)
{
    std::lock_guard<std::mutex> lock(mainLock);
    if (!connected || !bus)
        throw std::runtime_error("dBus not connected!");
    auto call = std::make_unique<dBus::MethodCall>(*bus, kBusName, kManagerPath, kManagerInterface, member);
    call->append("s", unit);
    call->append("s", "replace");
    multistepCall* record;
    {
        std::lock_guard<std::mutex> pl(pendingLock);
        pendingCalls.push_back(multistepCall{nullptr, unit, nullptr});
        record = &pendingCalls.back();
    }
    try {
        call->call([this, record, unit, done, error](dBus::Message& m) {
            if (m.isMethodError(nullptr)) {
                if (error)
                    error(unit, m.getError());
            } else if (done) {
                done();
            }
            removeRecord(record);
            return 0;
        });
    } catch (...) {
        removeRecord(record);
        throw;
    }
    std::lock_guard<std::mutex> pl(pendingLock);
    record->call = std::move(call);
}

void systemd::startUnit(const std::string& unit, DoneFunction done, ErrorFunction error)
{
    callMethodCheckErrorIgnoreAnswer("StartUnit", unit, std::move(done), std::move(error));
}
void systemd::stopUnit(const std::string& unit, DoneFunction done, ErrorFunction error)
{
    callMethodCheckErrorIgnoreAnswer("StopUnit", unit, std::move(done), std::move(error));
}
void systemd::restartUnit(const std::string& unit, DoneFunction done, ErrorFunction error)
{
    callMethodCheckErrorIgnoreAnswer("RestartUnit", unit, std::move(done), std::move(error));
}
void systemd::reloadUnit(const std::string& unit, DoneFunction done, ErrorFunction error)
{
    callMethodCheckErrorIgnoreAnswer("ReloadUnit", unit, std::move(done), std::move(error));
}

void systemd::getUnitStatus(const std::string& unit, StatusCallback callback)
{
    std::lock_guard<std::mutex> lock(mainLock);
    if (!connected || !bus)
        throw std::runtime_error("dBus not connected!");
    auto call = std::make_unique<dBus::MethodCall>(*bus, kBusName, kManagerPath, kManagerInterface, "GetUnit");
    call->append("s", unit);
    multistepCall* record;
    {
        std::lock_guard<std::mutex> pl(pendingLock);
        pendingCalls.push_back(multistepCall{std::move(callback), unit, nullptr});
        record = &pendingCalls.back();
    }
    try {
        call->call([this, record](dBus::Message& m) {
            getUnitAnswer(record, m);
            return 0;
        });
    } catch (...) {
        removeRecord(record);
        throw;
    }
    std::lock_guard<std::mutex> pl(pendingLock);
    record->call = std::move(call);
}

void systemd::finish(multistepCall* record, status s)
{
    StatusCallback callback = record->callback;
    const std::string unit = record->unit;
    removeRecord(record);
    if (callback)
        callback(unit, s);
}

void systemd::getUnitAnswer(multistepCall* record, dBus::Message& m)
{
    std::unique_lock<std::mutex> lock(mainLock);
    if (!connected || !bus) {
        Log::log(Log::WARNING, 0, nullptr, 0, "dBus not connected. unable to load unit status");
        lock.unlock();
        finish(record, invalid);
        return;
    }
    if (m.isMethodError(nullptr)) {
        lock.unlock();
        finish(record, invalid);
        return;
    }
    try {
        nlohmann::json data = m.getDataJSON();
        const std::string path = data.at(0).get<std::string>();
        auto next = bus->getProperty(kBusName, path, kUnitInterface, "ActiveState", [this, record](dBus::Message& r) {
            getPropertyAnswer(record, r);
            return 0;
        });
        // The first step's call is still running its handler: it is kept
        // aside and released after it.
        std::unique_ptr<dBus::MethodCall> previous;
        {
            std::lock_guard<std::mutex> pl(pendingLock);
            previous = std::move(record->call);
            record->call = std::move(next);
        }
        lock.unlock();
        previous.reset();
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Error while dBus operation: %s", e.what());
        if (lock.owns_lock())
            lock.unlock();
        finish(record, invalid);
    }
}

void systemd::getPropertyAnswer(multistepCall* record, dBus::Message& m)
{
    status s = invalid;
    if (!m.isMethodError(nullptr)) {
        try {
            s = text2status(m.getDataJSON().at(0).get<std::string>());
        } catch (const std::exception& e) {
            Log::logf(Log::WARNING, 0, nullptr, 0, "Error while dBus operation: %s", e.what());
            s = invalid;
        }
    }
    finish(record, s);
}

int systemd::propChanged(dBus::Message& m)
{
    const char* path = m.getPath();
    if (!path)
        return 0;
    const std::string unit = dbusPath2Name(lastElement(path, '/'));
    if (std::find(monitoredUnits.begin(), monitoredUnits.end(), unit) == monitoredUnits.end())
        return 0;
    try {
        nlohmann::json data = m.getDataJSON();
        const nlohmann::json& changed = data.at(1);
        if (changed.is_object() && changed.contains("ActiveState")) {
            status s = text2status(changed["ActiveState"].get<std::string>());
            if (statusMonitorCallback)
                statusMonitorCallback(unit, s);
        }
    } catch (const std::exception& e) {
        Log::logf(Log::WARNING, 0, nullptr, 0, "Error while dBus property Changed event: %s", e.what());
    }
    return 0;
}

void systemd::monitorUnitStatus(const std::string& unit)
{
    monitoredUnits.push_back(unit);
}

void systemd::monitorUnitStatus(const std::vector<std::string>& units)
{
    monitoredUnits.insert(monitoredUnits.end(), units.begin(), units.end());
}

void systemd::removeMonitorUnitStatus(const std::string& unit)
{
    monitoredUnits.erase(std::remove(monitoredUnits.begin(), monitoredUnits.end(), unit), monitoredUnits.end());
}

void systemd::removeMonitorUnitStatus(const std::vector<std::string>& units)
{
    for (const auto& unit : units)
        removeMonitorUnitStatus(unit);
}

void systemd::setStatusMonitorCallback(StatusCallback callback)
{
    statusMonitorCallback = std::move(callback);
}

std::string systemd::status2name(status s)
{
    const int i = static_cast<int>(s);
    if (i < 0 || i > 6)
        return "~unknown~";
    return kStatusNames[i];
}

systemd::status systemd::text2status(const std::string& text)
{
    for (int i = 1; i <= 6; ++i)
        if (text == kStatusNames[i])
            return static_cast<status>(i);
    return invalid;
}

std::string systemd::name2DbusPath(const std::string& unit)
{
    std::string s = unit;
    StringUtil::replaceAll("_", "_5f", s);
    StringUtil::replaceAll("@", "_40", s);
    StringUtil::replaceAll(".", "_2e", s);
    StringUtil::replaceAll("-", "_2d", s);
    StringUtil::replaceAll("\\", "_5c", s);
    return s;
}

std::string systemd::dbusPath2Name(const std::string& element)
{
    std::string s = element;
    StringUtil::replaceAll("_40", "@", s);
    StringUtil::replaceAll("_2e", ".", s);
    StringUtil::replaceAll("_5f", "_", s);
    StringUtil::replaceAll("_2d", "-", s);
    StringUtil::replaceAll("_5c", "\\", s);
    return s;
}

std::string systemd::lastElement(const std::string& text, char separator)
{
    const size_t pos = text.rfind(separator);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}
