#pragma once
// One WebSocket frame (RFC 6455, section 5). Outgoing frames are built and
// serialised by the server, never masked; incoming frames are read with the
// two steps below, which the connection drives byte by byte as input
// arrives. A packet belongs to one thread at a time.

#include "libtessel/Socket/Connection.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ChunkQueue;

class WebsocketPacket : public SerializableInterface {
public:
    enum Opcodes : uint8_t {
        CONTINUATION = 0,
        TEXT = 1,
        BINARY = 2,
        CLOSE = 8,
        PING = 9,
        PONG = 10,
    };

    // Close status codes the server sends when it ends a connection over a
    // faulty frame.
    enum CloseCode : uint16_t {
        CLOSE_PROTOCOL_ERROR = 1002,
        CLOSE_INVALID_PAYLOAD = 1007,
        CLOSE_POLICY_VIOLATION = 1008,
        CLOSE_MESSAGE_TOO_BIG = 1009,
    };

    // An outgoing frame: FIN set, nothing else.
    explicit WebsocketPacket(Opcodes opcode);
    WebsocketPacket(const WebsocketPacket&) = default;
    WebsocketPacket& operator=(const WebsocketPacket&) = default;
    ~WebsocketPacket() override;

    void serialize(ChunkQueue& queue) const override;

    bool isFin() const { return fin; }
    Opcodes getOpcode() const { return opcode; }
    bool isMasked() const { return masked; }
    // The payload length the header announced (incoming frames).
    uint64_t getLen() const { return len; }
    const unsigned char* getMask() const { return mask; }
    const std::vector<unsigned char>& getData() const { return data; }
    uint8_t getRsv() const { return rsv; }
    // The last header read carried opcode 0: the frame continues a
    // fragmented message, whose opcode the packet keeps.
    bool isContinuation() const { return continuation; }

    void isFin(bool value) { fin = value; }
    void setOpcode(Opcodes value) { opcode = value; }
    // Copies 4 bytes. Only reading uses the key: a serialised frame is never
    // masked.
    void setMask(const unsigned char* key);

    // The announced length stays as it is.
    void setData(const std::string& bytes);
    void setData(const std::vector<unsigned char>& bytes);
    // Compact JSON text; invalid UTF-8 in a string throws the JSON library's
    // type error and leaves the payload as it was.
    void setDataJson(const nlohmann::json& value);
    // The whole payload as one strict JSON document; throws the JSON
    // library's parse error.
    nlohmann::json getDataJson() const;

    // Identity, not content: the connection finds its requests with it.
    bool operator==(const WebsocketPacket& other) const { return this == &other; }

    // Reading step 1: consumes the whole header (key included) or nothing.
    // Returns the bytes consumed, 0 while the header is incomplete. The
    // payload buffer is not reserved here, so that the caller can refuse an
    // announced length before any memory is taken for it.
    size_t parseHeader(const unsigned char* bytes, size_t length);
    // Reserves the payload buffer for the announced length.
    void reservePayload();
    // Reading step 2: takes at most the missing payload bytes, unmasking
    // them; returns the bytes consumed.
    size_t parsePayload(const unsigned char* bytes, size_t length);
    bool payloadComplete() const { return data.size() >= len; }

    static bool isControl(Opcodes opcode) { return (opcode & 0x08) != 0; }

protected:
    bool fin;
    uint8_t rsv = 0;
    Opcodes opcode;
    bool masked = false;
    uint64_t len = 0;
    unsigned char mask[4] = {0, 0, 0, 0};
    std::vector<unsigned char> data;
    bool continuation = false;
};
