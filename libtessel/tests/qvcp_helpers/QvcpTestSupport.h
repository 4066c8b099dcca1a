#pragma once
// Shared pieces of the control-protocol tests: raw packet bytes built by
// hand (independent of the library's writer), and a writer that drains a
// ChunkQueue into memory.

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/WriterInterface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qvcptest {

using Bytes = std::vector<unsigned char>;

inline void putLe(Bytes& out, uint64_t value, int width)
{
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A header as a peer would write it; byte 12 and byte 0 given raw so that
// tests can set reserved bits.
inline Bytes header(unsigned char flags, uint32_t cmdLen, uint32_t dataLen, uint32_t taskId, unsigned char fmtByte)
{
    Bytes h;
    h.push_back(flags);
    h.push_back(0);
    putLe(h, cmdLen, 2);
    putLe(h, dataLen, 4);
    putLe(h, taskId, 4);
    h.push_back(fmtByte);
    putLe(h, 0, 3);
    return h;
}

// A final, version-1 packet; format byte 0x02 is JSON.
inline Bytes packet(const std::string& cmd, const std::string& data, uint32_t taskId = 0,
                    unsigned char fmtByte = 0x02, unsigned char flags = 0x0C)
{
    Bytes p = header(flags, static_cast<uint32_t>(cmd.size()), static_cast<uint32_t>(data.size()), taskId, fmtByte);
    p.insert(p.end(), cmd.begin(), cmd.end());
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class MemoryWriter : public WriterInterface {
public:
    ssize_t write(const void* data, size_t length) override
    {
        ++calls;
        out.append(static_cast<const char*>(data), length);
        return static_cast<ssize_t>(length);
    }
    ssize_t writev(const struct iovec* iov, int count) override
    {
        ++calls;
        lastIovCount = count;
        ssize_t n = 0;
        for (int i = 0; i < count; ++i) {
            out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
            n += static_cast<ssize_t>(iov[i].iov_len);
        }
        return n;
    }
    ssize_t sendfile(int, off_t, size_t) override { return -1; }

    std::string out;
    int calls = 0;
    int lastIovCount = 0;
};

inline std::string drain(ChunkQueue& q, MemoryWriter* w = nullptr)
{
    MemoryWriter local;
    MemoryWriter& writer = w ? *w : local;
    while (!q.empty())
        if (q.send(writer) < 0)
            break;
    return writer.out;
}

inline Bytes toBytes(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

} // namespace qvcptest

// ---------------------------------------------------------------------------
// A live connection over a socket pair: the library's end is a QvcpConnection
// registered with its manager; the test holds the raw peer descriptor.

#include "../SocketTestSupport.h"
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace qvcptest {

// A packet as the peer sees it on the wire, parsed independently of the
// library's reader.
struct WirePacket {
    unsigned char flags = 0;
    uint32_t taskId = 0;
    unsigned char fmtByte = 0;
    std::string cmd;
    std::string data;
};

inline bool takePacket(std::string& buf, WirePacket& out)
{
    if (buf.size() < 16)
        return false;
    auto u = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(buf[i])); };
    uint64_t cmdLen = u(2) | u(3) << 8;
    uint64_t dataLen = u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24;
    if (buf.size() < 16 + cmdLen + dataLen)
        return false;
    out.flags = static_cast<unsigned char>(buf[0]);
    out.taskId = static_cast<uint32_t>(u(8) | u(9) << 8 | u(10) << 16 | u(11) << 24);
    out.fmtByte = static_cast<unsigned char>(buf[12]);
    out.cmd = buf.substr(16, cmdLen);
    out.data = buf.substr(16 + cmdLen, dataLen);
    buf.erase(0, 16 + cmdLen + dataLen);
    return true;
}

// Tells when the connection is destroyed: the connection deletes its
// session object with itself.
struct DestroyFlag : QvcpConnection::Session {
    explicit DestroyFlag(std::atomic<bool>* flag) : _flag(flag) {}
    ~DestroyFlag() override { *_flag = true; }
    std::atomic<bool>* _flag;
};

class LiveConnection {
public:
    LiveConnection()
    {
        Socket::init(loop);
        QvcpConnection::init(loop);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        peer = fds[1];
        fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
        manager = std::make_unique<ConnectionManager>(&loop);
        conn = new QvcpConnection(manager.get(), Socket(loop, fds[0]));
        manager->registerConnection(conn);
        conn->setSession(std::make_unique<DestroyFlag>(&destroyed));
        conn->setRequestCompleteCb([this](QvcpRequest& r) { requests.push_back(&r); });
    }
    ~LiveConnection()
    {
        manager.reset();
        if (peer != -1)
            ::close(peer);
    }
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // As the socket does: offers everything not yet consumed, keeps the rest.
    size_t feed(const Bytes& bytes)
    {
        pending.insert(pending.end(), bytes.begin(), bytes.end());
        size_t used = conn->ioRead(pending.data(), pending.size(), false);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
        return used;
    }

    void peerWrite(const Bytes& bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(peer, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EAGAIN) {
                loop.run(); // let the library's end drain the pair
                continue;
            }
            if (n <= 0)
                throw std::runtime_error("peer write failed");
            off += static_cast<size_t>(n);
        }
    }

    void peerClose()
    {
        ::close(peer);
        peer = -1;
    }

    // Reads what has arrived at the peer; true once the peer has seen the end
    // of the stream.
    bool peerDrain()
    {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(peer, buf, sizeof buf);
            if (n > 0) {
                received.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0)
                return peerEof = true;
            return false;
        }
    }

    std::vector<WirePacket> answers(size_t count, double seconds = 5.0)
    {
        std::vector<WirePacket> out;
        qvtest::runUntil(
            loop,
            [&] {
                peerDrain();
                WirePacket p;
                while (out.size() < count && takePacket(received, p))
                    out.push_back(p);
                return out.size() >= count;
            },
            seconds);
        return out;
    }

    // The packets that arrive before the first one named cmd (which is
    // consumed and not returned).
    std::vector<WirePacket> answersUntil(const std::string& cmd, double seconds = 5.0)
    {
        std::vector<WirePacket> out;
        bool seen = false;
        qvtest::runUntil(
            loop,
            [&] {
                peerDrain();
                WirePacket p;
                while (!seen && takePacket(received, p)) {
                    if (p.cmd == cmd)
                        seen = true;
                    else
                        out.push_back(p);
                }
                return seen;
            },
            seconds);
        if (!seen)
            throw std::runtime_error("no packet " + cmd);
        return out;
    }

    bool waitPeerEof(double seconds = 5.0)
    {
        return qvtest::runUntil(loop, [&] { return peerDrain() || peerEof; }, seconds);
    }

    EventLoop loop;
    std::unique_ptr<ConnectionManager> manager;
    QvcpConnection* conn = nullptr;
    int peer = -1;
    Bytes pending;
    std::string received;
    bool peerEof = false;
    std::vector<QvcpRequest*> requests;
    std::atomic<bool> destroyed{false};
};

// A one-worker job queue like the programs' own: the invoker only queues.
class JobQueue {
public:
    JobQueue()
        : _worker([this] {
              for (;;) {
                  QvcpRequest* r;
                  {
                      std::unique_lock<std::mutex> lk(_mtx);
                      _cv.wait(lk, [this] { return _stop || (!_jobs.empty() && _released); });
                      if (_jobs.empty())
                          return;
                      r = _jobs.front();
                      _jobs.pop_front();
                  }
                  workerThread = std::this_thread::get_id();
                  QvcpRouter::execJobqueue(*r);
                  ++done;
              }
          })
    {
    }
    ~JobQueue()
    {
        {
            std::lock_guard<std::mutex> lk(_mtx);
            _stop = true;
            _released = true;
        }
        _cv.notify_all();
        _worker.join();
    }
    void push(QvcpRequest& r)
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _jobs.push_back(&r);
        ++queued;
        _cv.notify_all();
    }
    // Jobs wait until released, so that tests can look at them first.
    void release()
    {
        std::lock_guard<std::mutex> lk(_mtx);
        _released = true;
        _cv.notify_all();
    }

    std::atomic<int> queued{0};
    std::atomic<int> done{0};
    std::atomic<std::thread::id> workerThread{};

private:
    std::mutex _mtx;
    std::condition_variable _cv;
    std::deque<QvcpRequest*> _jobs;
    bool _stop = false;
    bool _released = false;
    std::thread _worker;
};

} // namespace qvcptest
