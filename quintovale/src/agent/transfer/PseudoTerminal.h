#pragma once
// A child program on a new pseudo terminal, watched on the agent's loop: the
// master side's readiness and the child's end are reported through
// callbacks. In read-only mode what is written through write() is dropped
// (and counted as written), so a watcher sees the output but cannot type.
//
// Threads: everything runs on the loop thread. The callbacks run from the
// loop's watchers; the termination callback may destroy the terminal's
// owner only after cleanup() has run, which is why it is called last.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class EventWatcherIO;
class EventWatcherChild;

class PseudoTerminal {
public:
    enum exitType {
        ExitBySignal = 0, // the int is the signal number
        ExitNormal = 1,   // the int is the exit code
    };
    using TermCb = std::function<void(PseudoTerminal&, exitType, int)>;
    using IoCb = std::function<void(PseudoTerminal&)>;

    PseudoTerminal(EventLoop& loop, bool readOnly, std::string user, std::string group, std::string remoteHost);
    PseudoTerminal(EventLoop& loop, bool readOnly, std::string remoteHost);
    // A child still running gets SIGHUP, as from a terminal that hung up.
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    // Starts path on the terminal with argv0 as its only argument and the
    // environment QV_USER, QV_RHOST, TERM; nothing while a child runs.
    // Throws std::runtime_error "forkpty failed: ..." when no terminal can
    // be had.
    void execl(const char* path, const char* argv0);
    // The child on a new terminal; 0 in the child (whose descriptors from 3
    // on are closed), its pid in the parent.
    int fork();

    // Bytes written, or -1 with errno (EAGAIN when the terminal is full).
    long write(const std::string& data) { return write(data.data(), data.size()); }
    long write(const std::vector<unsigned char>& data)
    {
        return write(reinterpret_cast<const char*>(data.data()), data.size());
    }
    long write(const char* data, unsigned long length);
    // Writes in read-only mode as well; std::runtime_error "Write only works
    // with running pty process!" without a child.
    long unprotectedWrite(const std::string& data) { return unprotectedWrite(data.data(), data.size()); }
    long unprotectedWrite(const std::vector<unsigned char>& data)
    {
        return unprotectedWrite(reinterpret_cast<const char*>(data.data()), data.size());
    }
    long unprotectedWrite(const char* data, unsigned long length);
    // Bytes read, 0 once the terminal is closed, -1 with errno.
    long read(char* buffer, unsigned long length);

    void setReadCallback(IoCb cb) { readCb = std::move(cb); }
    void setWriteCallback(IoCb cb) { writeCb = std::move(cb); }
    void setTermCallback(TermCb cb) { termCb = std::move(cb); }
    void wantRead(bool on);
    void wantWrite(bool on);

    // The window the programs on the terminal see (TIOCSWINSZ); a failure
    // is logged.
    void resize(unsigned short cols, unsigned short rows);
    void kill(int signal);
    bool isRunning() const { return pid > 0; }
    int getPid() const { return pid; }
    bool isReadOnly() const { return readOnly; }
    const char* getName() const { return name; }

    // No child from here on: descriptor closed, watchers gone.
    void cleanup();

private:
    void ptyIOCb(int revents);
    void childStatusCb(int childPid, int status);
    void applyInterest();

    EventLoop& loop;
    bool readOnly;
    std::string user;
    std::string group;
    std::string remoteHost;
    int master = -1;
    int interest = 0;
    int pid = -1;
    std::unique_ptr<EventWatcherIO> ioWatcher;
    std::unique_ptr<EventWatcherChild> childWatcher;
    char name[128] = {};
    TermCb termCb;
    IoCb writeCb;
    IoCb readCb;
};
