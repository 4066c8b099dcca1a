#pragma once
// The opening of a transfer connection, the byte stream over which an agent
// carries a file, a database dump, command output or a terminal to or from
// the panel's data port. The agent writes it once, the panel reads it:
//
//   offset 0  1 byte   version, always 1
//          1  4 bytes  task id of the panel's waiting task
//          5  4 bytes  the task's random check number
//          9  4 bytes  length of the metadata that follows
//         13  n bytes  metadata: compact JSON, UTF-8
//
// Numbers are unsigned and big-endian (unlike the control protocol's
// little-endian packet header). Raw data follows the metadata until one side
// closes the stream.
//
// The metadata is an object, or null for a stream that has nothing to say.
// The panel reads (server/Agents/TransferConnection.cpp,
// processHandshakeDownload):
//   "size"          the download's length in bytes (Content-Length); absent:
//                   the answer is chunked and ends with the stream;
//   "content-type"  the answer's type (application/octet-stream without it);
//   "orderlyEnd"    true: the agent ends a whole stream in order (TLS's
//                   closing alert), so an end without it is a stream that
//                   broke off and the chunked answer is cut short. Agents
//                   from before it close a whole dump without the alert; a
//                   stream that does not say so keeps ending whole;
//   "endMark"       32 hex digits, 16 bytes of that stream (random but the
//                   first, 0xff): the agent writes them after the last byte
//                   of a whole stream. The panel holds back what of the
//                   stream's end could still become the mark, never relays
//                   a mark at the end, and takes a chunked answer for whole
//                   only when the stream ends with it: on the panel's own
//                   Unix socket an agent's death ends the stream as plainly
//                   as an ordered end does, and only the mark tells them
//                   apart. Random, so that no byte of a dump or a log
//                   (written before the mark was drawn) can pass for it. Not
//                   with
//                   "size" (the length tells a cut there). The agent writes
//                   one only to a panel whose login answer (AUTH_OK) holds
//                   "transferEndMark": true; an older panel would relay the
//                   mark as data.
// A file's stream also carries "mode", "user", "group", "mtime" and "name"
// (the file's status); the panel's relay takes none of them.
//
// Header only: the agent (agent/transfer) and the panel (server/Agents) both
// include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TransferHeader {

constexpr size_t size = 13;
constexpr uint8_t version = 1;
// The panel refuses a stream that announces more metadata: the metadata is a
// handful of keys, and the announced length is reserved before it arrives.
constexpr uint32_t maxMetadata = 65536;
// The member's name as both sides spell it.
constexpr const char* orderlyEnd = "orderlyEnd";
constexpr const char* endMark = "endMark";
constexpr size_t endMarkSize = 16;
// The member of the login answer by which the panel says it reads end
// marks.
constexpr const char* panelReadsEndMarks = "transferEndMark";

// Appends the value as four bytes, most significant first.
inline void pushUint32(std::vector<unsigned char>& out, uint32_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 24));
    out.push_back(static_cast<unsigned char>(value >> 16));
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

inline uint32_t readUint32(const unsigned char* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16)
        | (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

// Header and metadata as one buffer, as the agent sends them.
inline std::vector<unsigned char> encode(uint32_t taskId, uint32_t random, const std::string& metadata)
{
    std::vector<unsigned char> out;
    out.reserve(size + metadata.size());
    out.push_back(version);
    pushUint32(out, taskId);
    pushUint32(out, random);
    pushUint32(out, static_cast<uint32_t>(metadata.size()));
    out.insert(out.end(), metadata.begin(), metadata.end());
    return out;
}

struct Fields {
    uint32_t taskId;
    uint32_t random;
    uint32_t metadataLength;
};

// The fields of a complete header (size bytes, version byte checked by the
// caller).
inline Fields decode(const unsigned char* in)
{
    return {readUint32(in + 1), readUint32(in + 5), readUint32(in + 9)};
}

} // namespace TransferHeader
