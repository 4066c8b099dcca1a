#pragma once
// A small synchronous control-protocol client for one-shot commands: one
// Unix socket, blocking reads and writes, one request and one answer at a
// time. Packets are written with the library's packet class and parsed here.

#include "libtessel/Socket/WriterInterface.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>

class QvcpPacket;

class BlockingQvcpClient : public WriterInterface {
public:
    BlockingQvcpClient();
    BlockingQvcpClient(BlockingQvcpClient&& other) noexcept;
    BlockingQvcpClient& operator=(BlockingQvcpClient&& other) noexcept;
    ~BlockingQvcpClient() override;

    // std::runtime_error with the system's text on failure.
    void connect(const std::string& path);
    void send(const std::string& cmd, nlohmann::json&& data);
    void send(QvcpPacket& packet);
    // The next complete packet, or null when the peer closed first.
    // std::runtime_error for a packet of another protocol version.
    std::unique_ptr<QvcpPacket> recv();

    ssize_t write(const void* data, size_t length) override;
    ssize_t writev(const struct iovec* iov, int count) override;
    ssize_t sendfile(int fd, off_t offset, size_t count) override;

private:
    void closeSocket();
    // Consumes what the buffer holds; true once a packet is complete.
    bool parse();

    int _fd = -1;
    // errno of the last failed write, kept before the failure is logged and
    // the socket closed.
    int _writeErrno = 0;
    unsigned char _buf[4096];
    size_t _fill = 0;
    int _state = 0; // 0 header, 1 command, 2 data, 3 complete
    size_t _cmdLen = 0;
    size_t _dataLen = 0;
    std::string _cmd;
    std::string _data;
    std::unique_ptr<QvcpPacket> _packet;
};
