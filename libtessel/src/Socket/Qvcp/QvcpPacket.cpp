/*
 * Holds one command with its data and turns it into wire form: a fixed-size header, the command
 * text, then the data. All three serialize methods get the front part from headerBuffer, which has
 * headerBytes check the lengths and fill in the header; they differ in how large data reaches the
 * ChunkQueue: copied, lent or moved. logDump prints a packet's fields for debugging.
 */
#include "libtessel/Socket/Qvcp/QvcpPacket.h"

#include "Socket/Qvcp/QvcpDebug.h"
#include "Socket/Qvcp/QvcpWire.h"
#include "Util/SecureRandom.h"
#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/Log.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

// logDump looks names up with at(), which throws for a format missing here.
const std::map<QvcpPacket::Format, const char*> QvcpPacket::fmt2name = {
    {QvcpPacket::Binary, "binary"},
    {QvcpPacket::Json, "json"},
};

QvcpPacket::QvcpPacket(std::string cmd, unsigned char version) : _version(version), _cmd(std::move(cmd)) {}

QvcpPacket::QvcpPacket(std::string cmd, std::vector<unsigned char>&& data, unsigned char version)
    : _version(version), _cmd(std::move(cmd)), _data(std::move(data))
{
}

QvcpPacket::QvcpPacket(std::string cmd, const nlohmann::json& data, unsigned char version)
    : _version(version), _cmd(std::move(cmd))
{
    setData(data);
}

// Builds an answer: version and task id come from the request and the suffix is appended to its
// command, so "login" with ".status" becomes "login.status". The request's flags are not taken
// over.
QvcpPacket::QvcpPacket(const QvcpPacket& request, const nlohmann::json& data, const std::string& suffix)
    : _version(request._version), _taskId(request._taskId), _cmd(request._cmd + suffix)
{
    setData(data);
}

// Written out because an atomic like _aborted has no copy constructor. A new field must be added
// here and in operator=, or copies silently lose it.
QvcpPacket::QvcpPacket(const QvcpPacket& other)
    : SerializableInterface(other), _version(other._version), _final(other._final), _stream(other._stream),
      _response(other._response), _taskId(other._taskId), _format(other._format), _compressed(other._compressed),
      _cmdLength(other._cmdLength), _cmd(other._cmd), _dataLength(other._dataLength), _data(other._data),
      _handler(other._handler), _aborted(other.isAborted())
{
}

QvcpPacket& QvcpPacket::operator=(const QvcpPacket& other)
{
    if (this == &other)
        return *this;
    _version = other._version;
    _final = other._final;
    _stream = other._stream;
    _response = other._response;
    _taskId = other._taskId;
    _format = other._format;
    _compressed = other._compressed;
    _cmdLength = other._cmdLength;
    _cmd = other._cmd;
    _dataLength = other._dataLength;
    _data = other._data;
    _handler = other._handler;
    _aborted.store(other.isAborted(), std::memory_order_relaxed);
    return *this;
}

QvcpPacket::~QvcpPacket() = default;

void QvcpPacket::setData(const std::vector<unsigned char>& data)
{
    _data = data;
}

void QvcpPacket::setData(const std::string& data)
{
    _data.assign(data.begin(), data.end());
}

// Zero stands for "no task", so the draw is repeated until another value comes. Whether the id is
// already in use is not checked.
void QvcpPacket::setRandomTaskId()
{
    uint32_t id = 0;
    while (id == 0)
        SecureRandom::fill(&id, sizeof id);
    _taskId = id;
}

namespace {

// Below this the data is copied into the header's buffer: one chunk and one
// gathered piece cost less than lending or moving a small vector.
constexpr size_t kSeparateData = 2048;

// The dump of the JSON library written straight into the packet's bytes.
class VectorOutput : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit VectorOutput(std::vector<unsigned char>& out) : _out(out) {}
    void write_character(char c) override { _out.push_back(static_cast<unsigned char>(c)); }
    void write_characters(const char* s, std::size_t length) override
    {
        _out.insert(_out.end(), reinterpret_cast<const unsigned char*>(s),
                    reinterpret_cast<const unsigned char*>(s) + length);
    }

private:
    std::vector<unsigned char>& _out;
};

} // namespace

void QvcpPacket::setData(const nlohmann::json& data)
{
    std::vector<unsigned char> text;
    // A typical command's size: a vector would otherwise grow from one byte
    // by doubling, an allocation for every step.
    text.reserve(256);
    nlohmann::detail::serializer<nlohmann::json> printer(std::make_shared<VectorOutput>(text), ' ',
                                                         nlohmann::json::error_handler_t::strict);
    // Compact output with non-ASCII text kept as UTF-8. The strict handler throws on invalid UTF-8
    // instead of replacing it.
    printer.dump(data, false, false, 0);
    // Replaced only once printing succeeded.
    _data = std::move(text);
}

// Works from the actual sizes of _cmd and _data, not from _cmdLength and _dataLength, which the
// setters leave alone.
void QvcpPacket::headerBytes(unsigned char* out) const
{
    // A header whose lengths disagree with what follows would desynchronise
    // the peer's reader for the rest of the connection.
    if (_cmd.size() > maxCmdLength)
        throw std::length_error("Qvcp command too long: " + std::to_string(_cmd.size()) + " bytes");
    if (_data.size() > maxDataLength)
        throw std::length_error("Qvcp data too long: " + std::to_string(_data.size()) + " bytes");
    // Each flag has its own bit: a final response that is no stream gives 4 + 1 + 8 = 13.
    out[0] = static_cast<unsigned char>((_final ? 4 : 0) + (_stream ? 2 : 0) + (_response ? 1 : 0) + 8);
    out[1] = 0;
    // The checks above keep both lengths within their fields.
    QvcpWire::storeLe(out + 2, static_cast<uint16_t>(_cmd.size()));
    QvcpWire::storeLe(out + 4, static_cast<uint32_t>(_data.size()));
    QvcpWire::storeLe(out + 8, _taskId);
    // The format sits in the four bits above the compression bit: value 1 with compression gives 2
    // + 1 = 3.
    out[12] = static_cast<unsigned char>(((static_cast<unsigned>(_format) * 2) & 0x1E) + (_compressed ? 1 : 0));
    out[13] = out[14] = out[15] = 0;
}

// Returns a new buffer that the caller owns. Without data the header still announces the full data
// length, so the caller must queue those bytes right behind it. With a 5-byte command the data
// starts at headerSize + 5.
std::vector<unsigned char>* QvcpPacket::headerBuffer(bool withData) const
{
    unsigned char head[headerSize];
    headerBytes(head);
    auto* buf = new std::vector<unsigned char>;
    try {
        // Sized once and filled by copies: inserts after a reserve made GCC
        // see writes past a buffer of the header's size.
        const size_t data = withData ? _data.size() : 0;
        buf->resize(headerSize + _cmd.size() + data);
        unsigned char* at = buf->data();
        std::memcpy(at, head, headerSize);
        if (!_cmd.empty())
            std::memcpy(at + headerSize, _cmd.data(), _cmd.size());
        if (data != 0)
            std::memcpy(at + headerSize + _cmd.size(), _data.data(), data);
    } catch (...) {
        delete buf;
        throw;
    }
    return buf;
}

void QvcpPacket::serialize(ChunkQueue& queue) const
{
    queue.add(headerBuffer(true));
}

// True means the queue was given a pointer into _data, so the packet must stay alive and unchanged
// while the queue uses it; false means the data was copied. 2047 bytes are copied, 2048 are lent.
bool QvcpPacket::serializeTransient(ChunkQueue& queue) const
{
    const bool separate = _data.size() >= kSeparateData;
    queue.add(headerBuffer(!separate));
    if (separate)
        queue.addTransient(reinterpret_cast<const char*>(_data.data()), _data.size());
    return separate;
}

// Large data moves to the queue, so the packet can't be serialized with its content again; smaller
// data is copied and stays.
void QvcpPacket::serializeTaking(ChunkQueue& queue)
{
    const bool separate = _data.size() >= kSeparateData;
    std::unique_ptr<std::vector<unsigned char>> data;
    // Allocated before the header is queued: a failure afterwards would leave a header announcing
    // data that never follows.
    if (separate)
        data = std::make_unique<std::vector<unsigned char>>();
    queue.add(headerBuffer(!separate));
    if (separate) {
        *data = std::move(_data);
        queue.add(data.release());
    }
}

void QvcpPacket::logDump() const
{
    // One lock for all packets keeps the lines of concurrent dumps from mixing.
    static std::mutex dumpMtx;
    std::lock_guard<std::mutex> lk(dumpMtx);
    auto line = [](const std::string& text) { Log::log(Log::DEBUG, 1, nullptr, 0, text); };
    auto yesNo = [](bool b) { return b ? "true" : "false"; };

    line("-=-=-=-=-= Headers =-=-=-=-=-");
    Log::logf(Log::DEBUG, 1, nullptr, 0, "final: %s", yesNo(_final));
    Log::logf(Log::DEBUG, 1, nullptr, 0, "stream: %s", yesNo(_stream));
    Log::logf(Log::DEBUG, 1, nullptr, 0, "response: %s", yesNo(_response));
    Log::logf(Log::DEBUG, 1, nullptr, 0, "taskID: %u", static_cast<unsigned>(_taskId));
    Log::logf(Log::DEBUG, 1, nullptr, 0, "format: %s", fmt2name.at(_format));
    Log::logf(Log::DEBUG, 1, nullptr, 0, "compressed: %s", yesNo(_compressed));
    line("-=-=-=-=-= Payload =-=-=-=-=-");
    line("Cmd: " + _cmd);
    if (_dataLength != 0) {
        if (_format == Json) {
            // The peer's data, before any handler read it: the same bound.
            const char* text = reinterpret_cast<const char*>(_data.data());
            nlohmann::json value = JsonInput::parse(text, text + _data.size());
            QvcpDebug::maskSecrets(value);
            line(value.dump(2));
        } else {
            line(std::string(_data.begin(), _data.end()));
        }
    } else {
        line("Data: ~none~");
    }
    line("-=-=-=-=-= Packet End =-=-=-=-=-");
}
