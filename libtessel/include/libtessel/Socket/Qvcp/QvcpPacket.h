#pragma once
// One unit of the control protocol: a 16-byte header, a command name and a
// data part. The header layout is the contract with every peer (all integers
// little-endian):
//
//   0      flags: bit 0 response, bit 1 stream, bit 2 final, bits 3-5 version
//   1      reserved
//   2..3   command length
//   4..7   data length
//   8..11  task id (0 = no task)
//   12     bit 0 compressed, bits 1-4 format
//   13..15 reserved
//
// A packet is a plain value used by one thread at a time. serialize() is
// const and builds its own buffer, so one packet may go out on several
// connections from different threads.

#include "libtessel/Socket/Connection.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

class ChunkQueue;

namespace Qvcp {
struct CmdHandler;
}

class QvcpPacket : public SerializableInterface {
public:
    enum Format : int32_t {
        Binary = 0,
        Json = 1,
    };

    static constexpr size_t headerSize = 16;
    // The header has room for no more.
    static constexpr size_t maxCmdLength = 0xFFFF;
    static constexpr size_t maxDataLength = 0xFFFFFFFF;

    // Names for the debug dump.
    static const std::map<Format, const char*> fmt2name;

    explicit QvcpPacket(std::string cmd, unsigned char version = 1);
    QvcpPacket(std::string cmd, std::vector<unsigned char>&& data, unsigned char version = 1);
    QvcpPacket(std::string cmd, const nlohmann::json& data, unsigned char version = 1);
    // The answer to a received packet: its version and task id, its command
    // followed by suffix (".status" by convention), the data from json.
    QvcpPacket(const QvcpPacket& request, const nlohmann::json& data, const std::string& suffix);

    QvcpPacket(const QvcpPacket& other);
    QvcpPacket& operator=(const QvcpPacket& other);
    ~QvcpPacket() override;

    void setVersion(unsigned char version) { _version = version; }
    void setFinal(bool final) { _final = final; }
    void setStream(bool stream) { _stream = stream; }
    void setResponse(bool response) { _response = response; }
    void setTaskId(unsigned int taskId) { _taskId = taskId; }
    void setFormat(Format format) { _format = format; }
    void setCompressed(bool compressed) { _compressed = compressed; }
    void setCmd(const std::string& cmd) { _cmd = cmd; }

    unsigned char getVersion() const { return _version; }
    bool getFinal() const { return _final; }
    bool getStream() const { return _stream; }
    bool getResponse() const { return _response; }
    unsigned int getTaskId() const { return _taskId; }
    Format getFormat() const { return _format; }
    bool getCompressed() const { return _compressed; }
    const std::string& getCmd() const { return _cmd; }
    const std::vector<unsigned char>& getData() const { return _data; }
    // Set on the loop thread while a worker may be running the handler.
    bool isAborted() const { return _aborted.load(std::memory_order_relaxed); }

    // The format is left as it is.
    void setData(const std::vector<unsigned char>& data);
    void setData(const std::string& data);
    // Compact JSON, members sorted, UTF-8 unescaped; text that is not valid
    // UTF-8 throws the JSON library's type error.
    void setData(const nlohmann::json& data);

    // A random id that is never 0, since 0 would mean "no task" and the answer
    // could not be told apart from an unsolicited packet.
    void setRandomTaskId();

    // Identity: the connection finds its requests by address.
    bool operator==(const QvcpPacket& other) const { return this == &other; }

    // Appends the whole packet as one owned buffer. Throws std::length_error
    // when the command or the data does not fit the header's length fields.
    void serialize(ChunkQueue& queue) const override;
    // The same bytes; large data goes in as a transient chunk of its own
    // (ChunkQueue::addTransient), and then the result is true: the sender
    // owns what is still queued before this packet changes or goes away.
    bool serializeTransient(ChunkQueue& queue) const;
    // The same bytes; large data moves into the queue uncopied and leaves
    // this packet without data.
    void serializeTaking(ChunkQueue& queue);

    // DEBUG lines in category 1; dumps from several threads do not
    // interleave. Members whose names suggest secrets are masked.
    void logDump() const;

protected:
    friend class QvcpConnection;
    friend class QvcpRouter;

    // A new buffer with the header and the command, and the data too when
    // withData; throws std::length_error as serialize() does.
    std::vector<unsigned char>* headerBuffer(bool withData) const;
    // The header's headerSize bytes; throws as headerBuffer does.
    void headerBytes(unsigned char* out) const;

    unsigned char _version;
    bool _final = true;
    bool _stream = false;
    bool _response = false;
    uint32_t _taskId = 0;
    Format _format = Json;
    bool _compressed = false;
    uint64_t _cmdLength = 0;
    std::string _cmd;
    uint64_t _dataLength = 0;
    std::vector<unsigned char> _data;
    // The routing entry the request was dispatched with; the job-queue worker
    // runs it later. Routers outlive the requests they route.
    const Qvcp::CmdHandler* _handler = nullptr;
    std::atomic<bool> _aborted{false};
};
