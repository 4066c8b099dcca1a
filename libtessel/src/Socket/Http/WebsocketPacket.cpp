#include "libtessel/Socket/Http/WebsocketPacket.h"

#include "libtessel/Socket/ChunkQueue.h"
#include "libtessel/Util/JsonInput.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

WebsocketPacket::WebsocketPacket(Opcodes opcode)
    : fin(true)
    , opcode(opcode)
{
}

WebsocketPacket::~WebsocketPacket() = default;

void WebsocketPacket::setMask(const unsigned char* key)
{
    std::memcpy(mask, key, 4);
    masked = true;
}

void WebsocketPacket::setData(const std::string& bytes)
{
    data.assign(bytes.begin(), bytes.end());
}

void WebsocketPacket::setData(const std::vector<unsigned char>& bytes)
{
    data = bytes;
}

void WebsocketPacket::setDataJson(const nlohmann::json& value)
{
    // dump() builds the whole text before the payload is touched, so a type
    // error leaves the packet as it was.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    data.assign(text.begin(), text.end());
}

nlohmann::json WebsocketPacket::getDataJson() const
{
    return JsonInput::parse(reinterpret_cast<const char*>(data.data()),
                            reinterpret_cast<const char*>(data.data() + data.size()));
}

void WebsocketPacket::serialize(ChunkQueue& queue) const
{
    const size_t n = data.size();
    auto* frame = new std::vector<unsigned char>();
    frame->reserve(n + 10);
    frame->push_back(static_cast<unsigned char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    if (n < 126) {
        frame->push_back(static_cast<unsigned char>(n));
    } else if (n < 65536) {
        frame->push_back(126);
        frame->push_back(static_cast<unsigned char>(n >> 8));
        frame->push_back(static_cast<unsigned char>(n));
    } else {
        frame->push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame->push_back(static_cast<unsigned char>(static_cast<uint64_t>(n) >> shift));
    }
    frame->insert(frame->end(), data.begin(), data.end());
    queue.add(frame);
}

size_t WebsocketPacket::parseHeader(const unsigned char* bytes, size_t length)
{
    if (length < 2)
        return 0;
    fin = (bytes[0] & 0x80) != 0;
    rsv = static_cast<uint8_t>((bytes[0] >> 4) & 0x07);
    const uint8_t code = bytes[0] & 0x0f;
    continuation = code == CONTINUATION;
    if (!continuation)
        opcode = static_cast<Opcodes>(code);
    masked = (bytes[1] & 0x80) != 0;
    const uint8_t lengthCode = bytes[1] & 0x7f;

    size_t need = 2 + (lengthCode == 126 ? 2 : lengthCode == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (length < need)
        return 0;

    size_t pos = 2;
    uint64_t announced = lengthCode;
    if (lengthCode == 126) {
        announced = (static_cast<uint64_t>(bytes[2]) << 8) | bytes[3];
        pos = 4;
    } else if (lengthCode == 127) {
        announced = 0;
        for (int i = 0; i < 8; ++i)
            announced = (announced << 8) | bytes[2 + i];
        pos = 10;
    }
    if (masked) {
        std::memcpy(mask, bytes + pos, 4);
        pos += 4;
    }
    len = announced;
    return pos;
}

void WebsocketPacket::reservePayload()
{
    data.reserve(static_cast<size_t>(len));
}

size_t WebsocketPacket::parsePayload(const unsigned char* bytes, size_t length)
{
    const uint64_t missing = len - std::min<uint64_t>(len, data.size());
    const size_t take = static_cast<size_t>(std::min<uint64_t>(missing, length));
    size_t index = data.size();
    if (masked) {
        for (size_t i = 0; i < take; ++i, ++index)
            data.push_back(bytes[i] ^ mask[index & 3]);
    } else {
        data.insert(data.end(), bytes, bytes + take);
    }
    return take;
}
