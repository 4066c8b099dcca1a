#pragma once
// A small client of the system bus on libtessel's event loop.
//
// Threads: everything runs on the loop thread. Replies and signals are
// handed to their handlers from the loop's own processing of the bus, never
// from inside the call that sent the request or installed the match, so a
// handler may use the object that made the call. A Bus must outlive the
// Match and MethodCall objects made on it; destroying one of those cancels
// its handler. A Bus is not destroyed from inside one of its own handlers.
//
// The bus is the system bus, at DBUS_SYSTEM_BUS_ADDRESS when that is set.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class EventLoop;
struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace dBus {

class Bus;

// A received message (a reply, an error or a signal).
class Message {
public:
    explicit Message(sd_bus_message* m);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // With a null name: whether this is any error reply; else whether it is
    // the error of that name.
    bool isMethodError(const char* name = nullptr) const;
    // (error name, error message) of an error reply; empty texts otherwise.
    std::pair<std::string, std::string> getError() const;
    // The arguments as a JSON array: strings, numbers and booleans as
    // themselves, object paths and signatures as texts, arrays as arrays,
    // dictionaries with text keys as objects (others as arrays of pairs),
    // structures as arrays, a variant as its plain value. Throws
    // std::runtime_error for a message it cannot read.
    nlohmann::json getDataJSON() const;
    // The object path of a signal, or null.
    const char* getPath() const;

private:
    sd_bus_message* _m;
};

using Handler = std::function<int(Message&)>;

// Keeps a signal subscription alive; ending it ends the subscription.
class Match {
public:
    Match();
    ~Match();
    Match(Match&& other) noexcept;
    Match& operator=(Match&& other) noexcept;
    Match(const Match&) = delete;
    Match& operator=(const Match&) = delete;

private:
    friend class Bus;
    struct State;
    std::unique_ptr<State> _state;
};

// One method call in flight. Keep it until its reply has been handled:
// destroying it earlier drops the reply.
class MethodCall {
public:
    MethodCall(Bus& bus, const std::string& destination, const std::string& path, const std::string& interface,
        const std::string& member);
    ~MethodCall();
    MethodCall(const MethodCall&) = delete;
    MethodCall& operator=(const MethodCall&) = delete;

    // One argument: signature "s" (text), "o" (object path), "b", "i", "u",
    // "x", "t" (a number in the text). Throws std::runtime_error.
    void append(const char* signature, const std::string& value);
    // Sends the call; the handler gets the reply (or the error, also a
    // time-out) later on the loop thread. timeoutUsec 0: the library's
    // default. Throws std::runtime_error when the call cannot be sent.
    void call(Handler handler, uint64_t timeoutUsec = 0);

private:
    static int replied(sd_bus_message* m, void* userdata, void* error);

    Bus& _bus;
    sd_bus_message* _m = nullptr;
    sd_bus_slot* _slot = nullptr;
    Handler _handler;
};

class Bus {
public:
    // (text, fatal): fatal means the connection is unusable.
    using ErrorFunction = std::function<void(const std::string&, bool)>;

    // Opens the connection on the loop; throws std::runtime_error when it
    // cannot.
    Bus(EventLoop& loop, ErrorFunction onError);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // A null sender or path matches all. `answer` gets the bus's reply to
    // the subscription, `signal` each matching signal. Throws
    // std::runtime_error.
    Match addMatchSignal(const char* sender, const char* path, const char* interface, const char* member,
        Handler answer, Handler signal);

    // org.freedesktop.DBus.Properties.Get of one property, already sent.
    std::unique_ptr<MethodCall> getProperty(const std::string& destination, const std::string& path,
        const std::string& interface, const std::string& property, Handler handler);

    sd_bus* raw() const { return _bus; }
    // After anything was queued for sending: lets the loop watch for it.
    void update();

private:
    void process();

    EventLoop& _loop;
    ErrorFunction _onError;
    sd_bus* _bus = nullptr;
    struct Watchers;
    std::unique_ptr<Watchers> _watchers;
    bool _failed = false;
};

} // namespace dBus
