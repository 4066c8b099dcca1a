#pragma once
// The passive side of a server: one or more listening descriptors that serve
// one purpose, a TCP listener on every address a host resolves to (IPv4 and
// IPv6 side by side) or one UNIX stream socket (a file path with owner and
// mode, or an abstract name). Every accepted connection becomes a Socket that
// is handed by value to the owner's callback.
//
// Constructing binds at once, so that configuration errors surface while the
// program starts; listen() comes later, in the serving process. All calls run
// on the loop thread; the listener holds no lock.
//
// Out of descriptors (EMFILE, ENFILE) or kernel memory, a level-triggered
// listener would be woken again at once for the same pending connection and
// spin: it pauses instead and tries again after a short timer or as soon as
// the owner reports a closed connection (resume()). It logs the failure once
// per episode: again only after refusalQuietSeconds without one.

#include <functional>
#include <list>
#include <string>

class EventLoop;
class EventWatcherIO;
class EventWatcherTimer;
class Socket;
class TlsContext;

class ListenSocket {
public:
    // host: a numeric address, a name, or "*" for every local address; port:
    // a decimal number. Throws std::runtime_error.
    ListenSocket(const std::string& host, const std::string& port);
    // A path whose first byte is NUL names an abstract socket. mode 0 leaves
    // the permission bits as created, an empty user the owner; a group
    // without a user is ignored. Throws std::runtime_error.
    ListenSocket(const std::string& path, unsigned int mode, const std::string& user, const std::string& group);
    ~ListenSocket();
    ListenSocket(const ListenSocket&) = delete;
    ListenSocket& operator=(const ListenSocket&) = delete;

    // tls may be null for plain connections; it must outlive the listener
    // and every socket made from it. The descriptors move to the top of the
    // process's table (their numbers change): a process that is killed
    // closes them before any connection it accepted, so that a client that
    // reconnects as its link closes is refused at the port rather than taken
    // into a queue that nobody serves any more.
    void listen(EventLoop& loop, std::function<void(Socket&&)> callback, TlsContext* tls);
    // Stops accepting and closes the descriptors; the socket file stays.
    void close();
    // Deletes the socket file this listener created, if any.
    void remove();
    // A descriptor was given back: a listener paused for want of one tries
    // again at once. Does nothing while accepting normally.
    void resume();
    bool isPaused() const { return _paused; }

    // How long a paused listener waits before it tries again on its own.
    static constexpr double pauseSeconds = 0.1;
    static constexpr double refusalQuietSeconds = 10.0;

    // "address:port" per bound TCP address ("[address]:port" for IPv6), or
    // the UNIX path.
    const std::list<std::string>& getNames() const { return _names; }
    const std::list<int>& getDescriptors() const { return _fds; }

private:
    void initSocket(int fd);
    void acceptCallback(int fd, int events);
    void closeDescriptors();
    // The descriptor, or its copy near the top of the table (the original
    // closed); kept where it is when that cannot be done.
    static int moveToTop(int fd);
    void pause(int err);

    std::list<std::string> _names;
    std::function<void(Socket&&)> _acceptCb;
    bool _removeSocketFile = false;
    std::list<int> _fds;
    TlsContext* _tls = nullptr;
    std::list<EventWatcherIO*> _watchers;
    EventWatcherTimer* _resumeTimer = nullptr;
    bool _paused = false;
    // When accept() last failed for want of resources (monotonic seconds),
    // and whether it ever did.
    double _lastRefusal = 0;
    bool _refused = false;
};
