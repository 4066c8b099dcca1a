/*
 * Connects sd-bus, systemd's D-Bus client library, to the program's event loop and turns message
 * bodies into JSON. The bus descriptor and a timer both lead to Bus::process(), which lets the
 * library dispatch; replies and signals then reach static trampolines that wrap the raw message in
 * a Message and run the stored Handler. Reading is recursive: readAll walks a container and
 * readValue enters nested ones through readContainer. Sending a call, adding a match and
 * processing each end in Bus::update(), because they can change what the library waits for. Match
 * and MethodCall own their slot, so destroying one ends its callbacks.
 */
#include "libqvsystemd/DBus.h"

#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"

#include <nlohmann/json.hpp>

#include <systemd/sd-bus.h>

#include <ev.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <stdexcept>

using nlohmann::json;

namespace dBus {

namespace {

// Deeper values are refused: the protocol allows 64 levels, no reply this
// client reads has more than a handful.
constexpr int kMaxDepth = 32;

// Takes r as sd-bus returns it, a negative errno: -2 is turned into 2 and reads as "No such file
// or directory".
[[noreturn]] void fail(const std::string& what, int r)
{
    throw std::runtime_error(what + ": " + std::strerror(-r));
}

// Zero and positive results pass, since sd-bus uses them as answers; callers that care, such as
// the peek loops, test for 0 themselves.
void check(int r, const char* what)
{
    if (r < 0)
        fail(what, r);
}

json readValue(sd_bus_message* m, char type, const char* contents, int depth);

// The values up to the end of the current container.
json readAll(sd_bus_message* m, int depth)
{
    json out = json::array();
    for (;;) {
        char type = 0;
        const char* contents = nullptr;
        // Peeking does not consume anything. It gives 0 at the end of the entered container, or of
        // the whole message at the top level; for a container, contents is the signature of what
        // is inside.
        int r = sd_bus_message_peek_type(m, &type, &contents);
        check(r, "Failed to read D-Bus message");
        if (r == 0)
            return out;
        out.push_back(readValue(m, type, contents, depth));
    }
}

// One value of a basic type, read as T (the library's own width for it).
template <typename T>
T readBasic(sd_bus_message* m, char type, const char* what)
{
    T v{};
    check(sd_bus_message_read_basic(m, type, &v), what);
    return v;
}

// The values of a variant or structure.
json readContainer(sd_bus_message* m, char type, const char* contents, int depth, const char* what)
{
    check(sd_bus_message_enter_container(m, type, contents), what);
    json inner = readAll(m, depth + 1);
    // sd-bus refuses to leave a container that still has unread values, so this relies on readAll
    // having run to the end.
    check(sd_bus_message_exit_container(m), what);
    return inner;
}

json readValue(sd_bus_message* m, char type, const char* contents, int depth)
{
    // Top-level values have depth 0 and each nested readAll adds one. A dictionary's array and its
    // entry together cost a single level, because the entry is read with the array's own depth.
    if (depth > kMaxDepth)
        throw std::runtime_error("D-Bus message nested too deeply");
    const char* number = "Failed to read D-Bus number";
    switch (type) {
    case SD_BUS_TYPE_BYTE:
        return readBasic<uint8_t>(m, type, "Failed to read D-Bus byte");
    case SD_BUS_TYPE_BOOLEAN:
        // sd-bus stores a boolean as an int; reading into a one-byte bool would let it write past
        // the variable.
        return readBasic<int>(m, type, "Failed to read D-Bus boolean") != 0;
    case SD_BUS_TYPE_INT16:
        return readBasic<int16_t>(m, type, number);
    case SD_BUS_TYPE_UINT16:
        return readBasic<uint16_t>(m, type, number);
    case SD_BUS_TYPE_INT32:
    // A descriptor becomes a plain number here. The message keeps owning it, so the number is good
    // only while the message lives.
    case SD_BUS_TYPE_UNIX_FD:
        return readBasic<int32_t>(m, type, number);
    case SD_BUS_TYPE_UINT32:
        return readBasic<uint32_t>(m, type, number);
    case SD_BUS_TYPE_INT64:
        return readBasic<int64_t>(m, type, number);
    case SD_BUS_TYPE_UINT64:
        return readBasic<uint64_t>(m, type, number);
    case SD_BUS_TYPE_DOUBLE:
        return readBasic<double>(m, type, number);
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
        // The pointer refers to memory of the message, hence the copy into a std::string before
        // returning.
        const char* text = readBasic<const char*>(m, type, "Failed to read D-Bus text");
        return std::string(text ? text : "");
    }
    case SD_BUS_TYPE_VARIANT: {
        json inner = readContainer(m, type, contents, depth, "Failed to read D-Bus variant");
        // The variant wrapper disappears: a variant holding 5 becomes 5, not [5].
        return inner.empty() ? json() : inner[0];
    }
    case SD_BUS_TYPE_STRUCT:
        return readContainer(m, type, contents, depth, "Failed to read D-Bus structure");
    case SD_BUS_TYPE_ARRAY: {
        check(sd_bus_message_enter_container(m, type, contents), "Failed to read D-Bus array");
        json out;
        // For an array, contents is the element signature. "{sv}" has text keys and becomes an
        // object such as {"Id": "x"}; "{us}" cannot have JSON object keys and becomes a list of
        // pairs such as [[1, "a"]]. The choice is made before reading, so an empty dictionary
        // still gives {} or [].
        if (contents && contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
            const bool textKeys = contents[1] == SD_BUS_TYPE_STRING || contents[1] == SD_BUS_TYPE_OBJECT_PATH;
            out = textKeys ? json::object() : json::array();
            for (;;) {
                char et = 0;
                const char* ec = nullptr;
                int r = sd_bus_message_peek_type(m, &et, &ec);
                check(r, "Failed to read D-Bus dictionary");
                if (r == 0)
                    break;
                json pair = readContainer(m, et, ec, depth, "Failed to read D-Bus dictionary");
                if (pair.size() != 2)
                    throw std::runtime_error("D-Bus dictionary entry without key and value");
                // A key that occurs twice keeps its last value.
                if (textKeys)
                    out[pair[0].get<std::string>()] = pair[1];
                else
                    out.push_back(pair);
            }
        } else {
            out = readAll(m, depth + 1);
        }
        check(sd_bus_message_exit_container(m), "Failed to read D-Bus array");
        return out;
    }
    default:
        throw std::runtime_error(std::string("Unknown D-Bus type ") + type);
    }
}

// One value of a basic type, of the width the library expects for it.
template <typename T>
int appendBasic(sd_bus_message* m, char type, T value)
{
    // The library reads through the pointer as many bytes as the type code implies, so T must have
    // exactly that width (int for a boolean).
    return sd_bus_message_append_basic(m, type, &value);
}

} // namespace

// ------------------------------------------------------------------ Message

Message::Message(sd_bus_message* m) : _m(sd_bus_message_ref(m)) {}

// Gives back the reference taken by the constructor, which lets a Message outlive the callback it
// was made in.
Message::~Message()
{
    sd_bus_message_unref(_m);
}

bool Message::isMethodError(const char* name) const
{
    return sd_bus_message_is_method_error(_m, name) > 0;
}

std::pair<std::string, std::string> Message::getError() const
{
    // Null for a message that is not an error, which yields two empty strings.
    const sd_bus_error* e = sd_bus_message_get_error(_m);
    if (!e)
        return {};
    return {e->name ? e->name : "", e->message ? e->message : ""};
}

json Message::getDataJSON() const
{
    // Moves the read position back to the very start, out of any container, so repeated calls give
    // the same result. That result is an array with one element per argument: a property reply
    // holding one variant reads as [value].
    check(sd_bus_message_rewind(_m, 1), "Failed to rewind D-Bus message");
    return readAll(_m, 0);
}

const char* Message::getPath() const
{
    // The text belongs to the message, and is null when the message carries no path.
    return sd_bus_message_get_path(_m);
}

// ------------------------------------------------------------------ Match

struct Match::State {
    sd_bus_slot* slot = nullptr;
    Handler answer;
    Handler signal;

    // Releasing the slot removes the match, so the library no longer calls back with this State as
    // userdata.
    ~State() { sd_bus_slot_unref(slot); }

    // A handler may end the subscription it runs for: it runs from a copy.
    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        Handler h = static_cast<State*>(userdata)->signal;
        if (!h)
            return 0;
        Message msg(m);
        return h(msg);
    }
    static int onInstalled(sd_bus_message* m, void* userdata, sd_bus_error*)
    {
        // The message is the bus's reply to the match request and may be an error, so the handler
        // learns here whether the subscription took effect.
        Handler h = static_cast<State*>(userdata)->answer;
        if (!h)
            return 0;
        Message msg(m);
        return h(msg);
    }
};

// These are defaulted here because State is complete only in this file, and destroying the owning
// pointer needs the complete type.
Match::Match() = default;
Match::~Match() = default;
Match::Match(Match&& other) noexcept = default;
Match& Match::operator=(Match&& other) noexcept = default;

// ------------------------------------------------------------------ MethodCall

MethodCall::MethodCall(Bus& bus, const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& member)
    : _bus(bus)
{
    check(sd_bus_message_new_method_call(bus.raw(), &_m, destination.c_str(), path.c_str(), interface.c_str(),
              member.c_str()),
        "Failed to create D-Bus call");
}

MethodCall::~MethodCall()
{
    // Dropping the slot cancels a call still waiting for its reply; otherwise replied() would run
    // with a pointer to a destroyed object.
    sd_bus_slot_unref(_slot);
    sd_bus_message_unref(_m);
}

void MethodCall::append(const char* signature, const std::string& value)
{
    // Exactly one type character is accepted: "s" passes, while null, "" and "as" throw. Arguments
    // must be appended before call(), since sending seals the message.
    if (!signature || !signature[0] || signature[1])
        throw std::runtime_error("Unsupported D-Bus signature");
    const char t = signature[0];
    int r;
    switch (t) {
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
        r = sd_bus_message_append_basic(_m, t, value.c_str());
        break;
    case SD_BUS_TYPE_BOOLEAN:
        r = appendBasic(_m, t, static_cast<int>(value == "true" || value == "1"));
        break;
    case SD_BUS_TYPE_INT32:
        // Text that is not a number makes the std::sto* functions throw std::invalid_argument,
        // which is not a std::runtime_error like the other failures here.
        r = appendBasic(_m, t, static_cast<int32_t>(std::stol(value)));
        break;
    case SD_BUS_TYPE_UINT32:
        r = appendBasic(_m, t, static_cast<uint32_t>(std::stoul(value)));
        break;
    case SD_BUS_TYPE_INT64:
        r = appendBasic(_m, t, static_cast<int64_t>(std::stoll(value)));
        break;
    case SD_BUS_TYPE_UINT64:
        r = appendBasic(_m, t, static_cast<uint64_t>(std::stoull(value)));
        break;
    default:
        throw std::runtime_error(std::string("Unsupported D-Bus signature ") + signature);
    }
    check(r, "Failed to append D-Bus argument");
}

int MethodCall::replied(sd_bus_message* m, void* userdata, void*)
{
    // The handler commonly destroys this call: it runs from a copy.
    Handler h = static_cast<MethodCall*>(userdata)->_handler;
    if (!h)
        return 0;
    Message msg(m);
    return h(msg);
}

void MethodCall::call(Handler handler, uint64_t timeoutUsec)
{
    _handler = std::move(handler);
    sd_bus_slot_unref(_slot);
    _slot = nullptr;
    check(sd_bus_call_async(_bus.raw(), &_slot, _m,
              reinterpret_cast<sd_bus_message_handler_t>(&MethodCall::replied), this, timeoutUsec),
        "Failed to send D-Bus call");
    // The request may be only queued, and its timeout is new, so write interest and timer are set
    // again.
    _bus.update();
}

// ------------------------------------------------------------------ Bus

struct Bus::Watchers {
    std::unique_ptr<EventWatcherIO> io;
    std::unique_ptr<EventWatcherTimer> timer;
};

Bus::Bus(EventLoop& loop, ErrorFunction onError) : _loop(loop), _onError(std::move(onError))
{
    int r = sd_bus_open_system(&_bus);
    if (r < 0) {
        _bus = nullptr;
        fail("Failed to open system bus", r);
    }
    int fd = sd_bus_get_fd(_bus);
    if (fd < 0) {
        // The destructor does not run when a constructor throws, so the open bus is closed here.
        sd_bus_flush_close_unref(_bus);
        fail("Failed to get system bus descriptor", fd);
    }
    _watchers = std::make_unique<Watchers>();
    _watchers->io.reset(_loop.watchIO(fd, EV_READ, [this](int) { process(); }));
    _watchers->timer.reset(_loop.watchTimer(1, [this](int) { process(); }, false, false));
    update();
}

Bus::~Bus()
{
    // Watchers go first: their callbacks use _bus, and the io watcher observes a descriptor that
    // closing the bus closes.
    _watchers.reset();
    if (_bus)
        sd_bus_flush_close_unref(_bus);
}

Match Bus::addMatchSignal(const char* sender, const char* path, const char* interface, const char* member,
    Handler answer, Handler signal)
{
    Match match;
    // The State lives on the heap because its address is the callback's userdata; moving the Match
    // leaves that address unchanged.
    match._state = std::make_unique<Match::State>();
    match._state->answer = std::move(answer);
    match._state->signal = std::move(signal);
    check(sd_bus_match_signal_async(_bus, &match._state->slot, sender, path, interface, member,
              &Match::State::onSignal, &Match::State::onInstalled, match._state.get()),
        "Failed to add D-Bus signal match");
    update();
    return match;
}

std::unique_ptr<MethodCall> Bus::getProperty(const std::string& destination, const std::string& path,
    const std::string& interface, const std::string& property, Handler handler)
{
    auto call = std::make_unique<MethodCall>(*this, destination, path, "org.freedesktop.DBus.Properties", "Get");
    call->append("s", interface);
    call->append("s", property);
    call->call(std::move(handler));
    // The caller must keep the returned object until the handler has run, as destroying it cancels
    // the request.
    return call;
}

void Bus::update()
{
    // True while the constructor has not yet made the watchers and once the destructor has dropped
    // them.
    if (!_watchers)
        return;
    if (sd_bus_is_open(_bus) <= 0) {
        _watchers->io->stop();
        _watchers->timer->stop();
        return;
    }
    int events = sd_bus_get_events(_bus);
    int ev = EV_READ;
    // Write interest is set only while the library has output pending; a socket is nearly always
    // writable and would otherwise wake the loop continuously.
    if (events > 0 && (events & POLLOUT))
        ev |= EV_WRITE;
    _watchers->io->set(ev);
    uint64_t until = 0;
    // The library gives an absolute CLOCK_MONOTONIC time in microseconds. With until 5250000 and
    // now 5000000 the wait is 0.25 seconds; a time already past gives 0.0 instead of wrapping the
    // unsigned subtraction. Messages already read into the library's queue also show up as an
    // immediate timeout, which the descriptor alone would not signal.
    if (sd_bus_get_timeout(_bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
        const double wait = until > nowUsec ? static_cast<double>(until - nowUsec) / 1e6 : 0.0;
        _watchers->timer->set(wait);
    } else {
        _watchers->timer->stop();
    }
    // A change made outside the loop thread takes effect at its next wait.
    if (!_loop.isLoopThread())
        _loop.wakeup();
}

void Bus::process()
{
    for (;;) {
        // One call handles a single step at most, so it repeats until 0 says nothing is left.
        int r = sd_bus_process(_bus, nullptr);
        if (r == 0)
            break;
        if (r < 0) {
            const bool fatal = sd_bus_is_open(_bus) <= 0 || r == -ECONNRESET || r == -ENOTCONN || r == -EPIPE;
            // A fatal error is reported once, others each time. _failed is set before the callback
            // runs, so the closed-connection check below does not report the same end again.
            if (!fatal || !_failed) {
                _failed = _failed || fatal;
                if (_onError)
                    _onError(std::string("D-Bus processing failed: ") + std::strerror(-r), fatal);
            }
            break;
        }
    }
    // A connection may end without an error from the processing (the
    // library closes it quietly, and a Disconnected signal reaches only
    // the matches the bus had confirmed): the owner hears of it all the same.
    if (!_failed && sd_bus_is_open(_bus) <= 0) {
        _failed = true;
        if (_onError)
            _onError("D-Bus connection closed", true);
    }
    // Also reached after a failure: on a closed bus it stops both watchers.
    update();
}

} // namespace dBus
