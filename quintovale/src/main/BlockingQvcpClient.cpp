#include "main/BlockingQvcpClient.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr unsigned char kSocketLog = 0;

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

BlockingQvcpClient::BlockingQvcpClient() = default;

BlockingQvcpClient::BlockingQvcpClient(BlockingQvcpClient&& other) noexcept
{
    *this = std::move(other);
}

BlockingQvcpClient& BlockingQvcpClient::operator=(BlockingQvcpClient&& other) noexcept
{
    if (this != &other) {
        closeSocket();
        _fd = other._fd;
        other._fd = -1;
        std::memcpy(_buf, other._buf, other._fill);
        _fill = other._fill;
        other._fill = 0;
        _state = other._state;
        _cmdLen = other._cmdLen;
        _dataLen = other._dataLen;
        _cmd = std::move(other._cmd);
        _data = std::move(other._data);
        _packet = std::move(other._packet);
        other._state = 0;
    }
    return *this;
}

BlockingQvcpClient::~BlockingQvcpClient()
{
    closeSocket();
}

void BlockingQvcpClient::closeSocket()
{
    if (_fd >= 0)
        ::close(_fd);
    _fd = -1;
}

void BlockingQvcpClient::connect(const std::string& path)
{
    closeSocket();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(strerror(errno));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    size_t n = std::min(path.size(), sizeof(un.sun_path) - 1);
    std::memcpy(un.sun_path, path.data(), n);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) != 0) {
        int err = errno;
        ::close(fd);
        throw std::runtime_error(strerror(err));
    }
    _fd = fd;
    _fill = 0;
    _state = 0;
}

void BlockingQvcpClient::send(const std::string& cmd, nlohmann::json&& data)
{
    QvcpPacket packet(cmd, data);
    packet.setRandomTaskId();
    send(packet);
}

void BlockingQvcpClient::send(QvcpPacket& packet)
{
    ChunkQueue queue;
    packet.serialize(queue);
    // The socket blocks, so each call writes what it can; a short write
    // (a large packet) goes on where it stopped.
    while (!queue.empty()) {
        _writeErrno = 0;
        const ssize_t sent = queue.send(*this);
        // A blocking socket that takes nothing, or a broken pipe: the peer
        // is gone.
        if (sent == 0 || (sent < 0 && _writeErrno == EPIPE))
            throw std::runtime_error(I18n::gettext("", "Connection closed by peer"));
        if (sent < 0)
            throw std::runtime_error(I18n::gettext("", "Error while writing to socket"));
    }
}

bool BlockingQvcpClient::parse()
{
    size_t pos = 0;
    bool complete = false;
    while (!complete) {
        if (_state == 0) {
            if (_fill - pos < 16)
                break;
            const unsigned char* h = _buf + pos;
            unsigned version = (h[0] >> 3) & 7;
            if (version != 1)
                throw std::runtime_error("Unsupported Qvcp version: " + std::to_string(version));
            _packet = std::make_unique<QvcpPacket>("");
            _packet->setResponse(h[0] & 1);
            _packet->setStream(h[0] & 2);
            _packet->setFinal(h[0] & 4);
            _cmdLen = static_cast<size_t>(h[2]) | static_cast<size_t>(h[3]) << 8;
            _dataLen = le32(h + 4);
            _packet->setTaskId(le32(h + 8));
            _packet->setCompressed(h[12] & 1);
            unsigned format = (h[12] >> 1) & 0x0f;
            if (format == 0)
                _packet->setFormat(QvcpPacket::Binary);
            else if (format == 1)
                _packet->setFormat(QvcpPacket::Json);
            _cmd.clear();
            _data.clear();
            pos += 16;
            _state = 1;
        } else if (_state == 1) {
            size_t take = std::min(_cmdLen - _cmd.size(), _fill - pos);
            _cmd.append(reinterpret_cast<char*>(_buf + pos), take);
            pos += take;
            if (_cmd.size() < _cmdLen)
                break;
            _state = 2;
        } else if (_state == 2) {
            size_t take = std::min(_dataLen - _data.size(), _fill - pos);
            _data.append(reinterpret_cast<char*>(_buf + pos), take);
            pos += take;
            if (_data.size() < _dataLen)
                break;
            _packet->setCmd(_cmd);
            // setData(string) must not re-encode: it takes the bytes as they came.
            _packet->setData(std::vector<unsigned char>(_data.begin(), _data.end()));
            _state = 3;
            complete = true;
        }
    }
    std::memmove(_buf, _buf + pos, _fill - pos);
    _fill -= pos;
    return complete;
}

std::unique_ptr<QvcpPacket> BlockingQvcpClient::recv()
{
    for (;;) {
        if (_state == 3)
            _state = 0;
        if (parse()) {
            _state = 0;
            return std::move(_packet);
        }
        if (_fd < 0)
            return nullptr;
        ssize_t r = ::read(_fd, _buf + _fill, sizeof(_buf) - _fill);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            return nullptr;
        if (r < 0) {
            const int err = errno;
            throw std::runtime_error(err == EPIPE ? I18n::gettext("", "Connection closed by peer") : strerror(err));
        }
        _fill += static_cast<size_t>(r);
    }
}

ssize_t BlockingQvcpClient::write(const void* data, size_t length)
{
    ssize_t r = ::send(_fd, data, length, MSG_NOSIGNAL);
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        _writeErrno = errno;
        Log::logf(Log::INFO, kSocketLog, nullptr, 0, "write() failed (%d): %s", errno, strerror(errno));
        closeSocket();
        return -1;
    }
    return r;
}

ssize_t BlockingQvcpClient::writev(const struct iovec* iov, int count)
{
    ssize_t r = ::writev(_fd, iov, count);
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        _writeErrno = errno;
        Log::logf(Log::INFO, kSocketLog, nullptr, 0, "writev() failed (%d): %s", errno, strerror(errno));
        closeSocket();
        return -1;
    }
    return r;
}

ssize_t BlockingQvcpClient::sendfile(int fd, off_t offset, size_t count)
{
    ssize_t r = ::sendfile(_fd, fd, &offset, count);
    if (r < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        _writeErrno = errno;
        Log::logf(Log::INFO, kSocketLog, nullptr, 0, "sendfile() failed (%d): %s", errno, strerror(errno));
        closeSocket();
        return -1;
    }
    return r;
}
