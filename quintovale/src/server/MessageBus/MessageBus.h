#pragma once
// The panel server process's in-process publish/subscribe bus. Any thread
// sends; the message is queued, the event loop is woken and the delivery
// runs wherever the invoker puts it (the server job queue), so several
// deliveries may run at once and callbacks must be safe to run concurrently.
//
// Locks: the table lock (shared for a delivery, exclusive for applying
// changes) before the change mutex; the message mutex is never held while a
// delivery or a change application runs. connect and disconnect only append
// to the change list, so a callback may subscribe, unsubscribe and send
// without waiting for the table lock its own delivery holds.

#include "libtessel/Util/UUID.h"

// Payloads are JSON values held by value, so the full library is needed.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <shared_mutex>

class EventLoop;
class EventWatcherAsync;

enum class MessageBusTypes : int32_t {
    ServiceStatusChanged = 3,
    DatabaseCreated = 4,
    DatabaseDeleted = 5,
    DbUserCreateRequest = 6,
    DbUserCreated = 7,
    DbUserDeleteRequest = 8,
    DbUserDeleted = 9,
    MailboxDeleted = 10,
    FtpAccountCreated = 11,
    FtpAccountDeleted = 12,
    OnboardingConfirmed = 13,
    LiveStats = 14,
    LiveProcs = 15,
    TlsCertDeleted = 17,
    WebSessionPush = 18,
    BackupDeleted = 19,
    ServerConnectionChanged = 20,
    PanelCertificateChanged = 21,
    ScreenshotFetched = 22,
    SiteBuilderSiteDeleted = 23,
    // A notice of a server's root for the web clients: "hostId", "msg".
    CliNotice = 24,
    // Panel or reseller settings the pages show were saved: the front end
    // reloads what it keeps of them. No payload.
    PanelSettingsChanged = 25,
    // A certificate's files were rolled out anew: "certificate" (its id).
    // The process reloads its HTTPS context when it is the panel's own.
    TlsCertChanged = 26,
    // A TLS job waits for a pass of the driver. No payload; several sends
    // before a pass starts make one pass.
    TlsJobsPending = 27,
    // Site-builder sites wait for a pass of the pending check. No payload.
    SiteBuilderPending = 28,
    // A screenshot's fetch failed and its row holds the reason: "id".
    ScreenshotFailed = 29,
    // An agent's answer was booked and changed rows of a contract:
    // "contract" (its id). Sent after the booking committed, for the
    // pages that show the contract's objects.
    AgentWorkBooked = 30,
};

template <typename Topic, typename Subscriber, typename Payload>
class MessageBus {
public:
    // Set by a callback to 1 (DONE) to be removed after this call.
    enum status : int { CONTINUE = 0, DONE = 1 };
    // The payload is the one message every subscriber is handed: a callback
    // that wants its own copy takes it by value.
    using Callback = std::function<void(const Payload& payload, status& result)>;
    // Names one callback of one subscriber under one topic.
    using Handle = uint64_t;
    using Invoker = std::function<void(std::function<void()>)>;

    struct Message {
        Topic topic;
        Subscriber target;
        Payload payload;
    };

    MessageBus() = default;
    ~MessageBus();
    MessageBus(const MessageBus&) = delete;
    MessageBus& operator=(const MessageBus&) = delete;

    void init(EventLoop* loop, Invoker invoker);
    Handle connect(Topic topic, const Subscriber& subscriber, Callback callback);
    void disconnect(Topic topic, const Subscriber& subscriber, Handle handle);
    // A nil target reaches every subscriber of the topic.
    void send(Topic topic, const Subscriber& target, Payload payload);
    void eventAvailable();
    void handleEvent(const Topic& topic, const Subscriber& target, const Payload& payload);
    void shutdown();
    // Callbacks subscribed under the topic once the pending changes are
    // applied.
    std::size_t callbackCount(Topic topic);

private:
    struct Change {
        bool add;
        Topic topic;
        Subscriber subscriber;
        Handle handle;
        Callback callback;
    };
    using CallbackList = std::list<std::pair<Handle, Callback>>;

    void applyChanges();
    void queueChange(Change change);

    std::atomic<EventWatcherAsync*> _wakeup{nullptr};
    Invoker _invoker;
    std::shared_mutex _tableLock;
    std::map<Topic, std::map<Subscriber, CallbackList>> _table;
    std::mutex _changeMutex;
    std::deque<Change> _changes;
    std::mutex _messageMutex;
    std::deque<Message> _messages;
    std::atomic<Handle> _nextHandle{1};
};

extern template class MessageBus<MessageBusTypes, UUID, nlohmann::json>;
using QvMessageBus = MessageBus<MessageBusTypes, UUID, nlohmann::json>;

// The panel server process's one bus.
extern QvMessageBus msgBus;
