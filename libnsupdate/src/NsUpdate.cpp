#include "libnsupdate/NsUpdate.h"

#include "Wire.h"

#include "libtessel/Util/UniqueFd.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using namespace nsupdate_wire;

namespace {

[[noreturn]] void fail(const std::string& text)
{
    throw NsUpdate::Error(text);
}

constexpr uint16_t kOpQuery = 0;
constexpr uint16_t kOpUpdate = 5;
constexpr uint16_t kFudge = 300;
// A message this long or longer goes over TCP: the classic datagram size,
// which every server takes without EDNS.
constexpr size_t kUdpLimit = 512;

using Clock = std::chrono::steady_clock;

void waitFor(int fd, short events, Clock::time_point deadline)
{
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            fail("no answer from the name server in time");
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return;
        if (n < 0 && errno != EINTR)
            fail(std::string("poll failed: ") + std::strerror(errno));
    }
}

void connectTo(int fd, const NsUpdate::Server& server, Clock::time_point deadline)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, server.address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(server.port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, server.address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(server.port);
        len = sizeof *v6;
    } else {
        fail("the name server's address is no IP address: " + server.address.substr(0, 64));
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0)
        return;
    if (errno != EINPROGRESS)
        fail(std::string("cannot reach the name server: ") + std::strerror(errno));
    waitFor(fd, POLLOUT, deadline);
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err)
        fail(std::string("cannot reach the name server: ") + std::strerror(err));
}

int family(const NsUpdate::Server& server)
{
    in6_addr a;
    return inet_pton(AF_INET6, server.address.c_str(), &a) == 1 ? AF_INET6 : AF_INET;
}

std::string udpExchange(const std::string& request, const NsUpdate::Server& server)
{
    const auto deadline = Clock::now() + server.timeout;
    UniqueFd s(::socket(family(server), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        fail(std::string("socket failed: ") + std::strerror(errno));
    // Connected: datagrams from any other address are not delivered.
    connectTo(s.fd, server, deadline);
    if (::send(s.fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        fail(std::string("cannot send to the name server: ") + std::strerror(errno));
    std::string buf(65535, '\0');
    while (true) {
        waitFor(s.fd, POLLIN, deadline);
        const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
        if (n >= 0) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        if (errno != EAGAIN && errno != EINTR)
            fail(std::string("no answer from the name server: ") + std::strerror(errno));
    }
}

void readAll(int fd, char* at, size_t len, Clock::time_point deadline)
{
    while (len > 0) {
        waitFor(fd, POLLIN, deadline);
        const ssize_t n = ::recv(fd, at, len, 0);
        if (n == 0)
            fail("the name server closed the connection before its answer was complete");
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            fail(std::string("cannot read the name server's answer: ") + std::strerror(errno));
        }
        at += n;
        len -= static_cast<size_t>(n);
    }
}

std::string tcpExchange(const std::string& request, const NsUpdate::Server& server)
{
    if (request.size() > 65535)
        fail("the message is longer than DNS allows");
    const auto deadline = Clock::now() + server.timeout;
    UniqueFd s(::socket(family(server), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        fail(std::string("socket failed: ") + std::strerror(errno));
    connectTo(s.fd, server, deadline);
    std::string out;
    put16(out, static_cast<uint16_t>(request.size()));
    out += request;
    size_t sent = 0;
    while (sent < out.size()) {
        waitFor(s.fd, POLLOUT, deadline);
        const ssize_t n = ::send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            fail(std::string("cannot send to the name server: ") + std::strerror(errno));
        }
        sent += static_cast<size_t>(n);
    }
    unsigned char len[2];
    readAll(s.fd, reinterpret_cast<char*>(len), 2, deadline);
    // The length prefix bounds the answer to 65535 bytes.
    std::string answer((len[0] << 8) | len[1], '\0');
    readAll(s.fd, answer.data(), answer.size(), deadline);
    return answer;
}

uint16_t randomId()
{
    uint16_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1)
        fail("no random bytes for the message id");
    return id;
}

std::string header(uint16_t id, uint16_t opcode, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
{
    std::string h;
    put16(h, id);
    put16(h, static_cast<uint16_t>(opcode << 11));
    for (uint16_t c : {qd, an, ns, ar})
        put16(h, c);
    return h;
}

// The TSIG algorithm of the system's table by its text.
const TsigKey::Algorithm& algorithmOf(std::string_view name)
{
    if (const TsigKey::Algorithm* a = TsigKey::byName(name))
        return *a;
    fail("unsupported TSIG algorithm: " + std::string(name.substr(0, 32)));
}

// The algorithm's name in messages: MD5 keeps its historic name.
std::string algorithmWireName(const TsigKey::Algorithm& a)
{
    return a.name == NsUpdate::Algos::HMAC_MD5 ? std::string(a.name) + ".sig-alg.reg.int" : std::string(a.name);
}

std::string hmac(const TsigKey::Algorithm& a, const std::string& key, const std::string& data)
{
    const std::string digest(a.name.substr(5)); // "hmac-sha256" -> "sha256"
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLen = 0;
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, digest.c_str(), nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &outLen))
        fail("cannot compute the TSIG of the update");
    return std::string(reinterpret_cast<char*>(out), outLen);
}

// The TSIG variables of RFC 8945, section 4.3.3.
std::string tsigVariables(const std::string& keyName, const std::string& algName, uint64_t time, uint16_t fudge,
    uint16_t error, const std::string& other)
{
    std::string v = canonicalWire(keyName);
    put16(v, C_ANY);
    put32(v, 0);
    v += canonicalWire(algName);
    put16(v, static_cast<uint16_t>(time >> 32));
    put32(v, static_cast<uint32_t>(time));
    put16(v, fudge);
    put16(v, error);
    put16(v, static_cast<uint16_t>(other.size()));
    v += other;
    return v;
}

struct Signed {
    std::string message;
    std::string mac;
};

Signed sign(const std::string& message, uint16_t id, const TsigKey::Algorithm& a, const std::string& keyName,
    const std::string& secret)
{
    const std::string algName = algorithmWireName(a);
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    const std::string mac = hmac(a, secret, message + tsigVariables(keyName, algName, now, kFudge, 0, ""));
    std::string rdata = canonicalWire(algName);
    put16(rdata, static_cast<uint16_t>(now >> 32));
    put32(rdata, static_cast<uint32_t>(now));
    put16(rdata, kFudge);
    put16(rdata, static_cast<uint16_t>(mac.size()));
    rdata += mac;
    put16(rdata, id);
    put16(rdata, 0);
    put16(rdata, 0);
    std::string out = message;
    const uint16_t ar = static_cast<uint16_t>(((static_cast<unsigned char>(out[10]) << 8) |
                                                  static_cast<unsigned char>(out[11])) + 1);
    out[10] = static_cast<char>(ar >> 8);
    out[11] = static_cast<char>(ar & 0xff);
    out += canonicalWire(keyName);
    put16(out, T_TSIG);
    put16(out, C_ANY);
    put32(out, 0);
    put16(out, static_cast<uint16_t>(rdata.size()));
    out += rdata;
    return {out, mac};
}

// Checks the TSIG of an answer to a signed request: the answer's last
// record, by the same key and algorithm, over the request's MAC and the
// answer as it was before the record was added, within the time fudge.
// Returns the TSIG error the server put in it (0: none).
int verifyAnswer(const std::string& raw, const Message& msg, const std::string& requestMac,
    const TsigKey::Algorithm& a, const std::string& keyName, const std::string& secret)
{
    if (msg.additional.empty() || msg.additional.back().type != T_TSIG)
        fail("the name server's answer is not signed (" + rcodeName(msg.rcode()) + ")");
    for (size_t i = 0; i + 1 < msg.additional.size(); ++i)
        if (msg.additional[i].type == T_TSIG)
            fail("the name server's answer holds more than one signature");
    const Message::Record& t = msg.additional.back();
    if (!sameName(t.name, keyName) || t.cls != C_ANY)
        fail("the name server's answer is signed with another key");
    // Reads the TSIG record's data with every length checked.
    const std::string& d = t.rdata;
    size_t at = 0;
    std::string alg;
    while (true) {
        if (at >= d.size())
            fail("malformed signature in the name server's answer");
        const unsigned len = static_cast<unsigned char>(d[at]);
        if (len == 0) {
            ++at;
            break;
        }
        if (len > 63 || at + 1 + len > d.size())
            fail("malformed signature in the name server's answer");
        if (!alg.empty())
            alg += '.';
        alg.append(d, at + 1, len);
        at += 1 + len;
    }
    auto u16 = [&](size_t off) {
        if (off + 2 > d.size())
            fail("malformed signature in the name server's answer");
        return static_cast<uint16_t>((static_cast<unsigned char>(d[off]) << 8) | static_cast<unsigned char>(d[off + 1]));
    };
    if (!sameName(alg, algorithmWireName(a)))
        fail("the name server's answer is signed with another algorithm");
    const uint64_t time = (static_cast<uint64_t>(u16(at)) << 32) | (static_cast<uint64_t>(u16(at + 2)) << 16) |
                          u16(at + 4);
    const uint16_t fudge = u16(at + 6);
    const uint16_t macLen = u16(at + 8);
    if (at + 10 + macLen > d.size())
        fail("malformed signature in the name server's answer");
    const std::string mac = d.substr(at + 10, macLen);
    at += 10 + macLen;
    const uint16_t originalId = u16(at);
    const uint16_t error = u16(at + 2);
    const uint16_t otherLen = u16(at + 4);
    if (at + 6 + otherLen != d.size())
        fail("malformed signature in the name server's answer");
    const std::string other = d.substr(at + 6, otherLen);
    if (error == 16 || error == 17) // BADSIG, BADKEY: the server could not sign
        return error;
    std::string unsignedAnswer = raw.substr(0, t.start);
    const uint16_t ar = static_cast<uint16_t>(msg.additional.size() - 1);
    unsignedAnswer[0] = static_cast<char>(originalId >> 8);
    unsignedAnswer[1] = static_cast<char>(originalId & 0xff);
    unsignedAnswer[10] = static_cast<char>(ar >> 8);
    unsignedAnswer[11] = static_cast<char>(ar & 0xff);
    std::string data;
    put16(data, static_cast<uint16_t>(requestMac.size()));
    data += requestMac + unsignedAnswer + tsigVariables(keyName, alg, time, fudge, error, other);
    const std::string want = hmac(a, secret, data);
    if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0)
        fail("the signature of the name server's answer is wrong");
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    if ((now > time ? now - time : time - now) > fudge)
        fail("the signature of the name server's answer is outside its time window");
    return error;
}

// The checks every answer must pass: it answers this request (id, opcode,
// question) and it is complete.
Message checkedAnswer(const std::string& raw, uint16_t id, uint16_t opcode, const std::string& qname, uint16_t qtype)
{
    Message msg = Message::parse(raw);
    if (msg.id != id)
        fail("the name server's answer has the wrong id");
    if (!msg.isAnswer() || msg.opcode() != opcode)
        fail("the name server sent no answer to the request");
    if (msg.questions.size() > 1)
        fail("the name server's answer holds more than one question");
    if (msg.questions.size() == 1) {
        const auto& q = msg.questions[0];
        if (!sameName(q.name, qname) || q.type != qtype || q.cls != C_IN)
            fail("the name server's answer is for another question");
    }
    return msg;
}

} // namespace

NsUpdate::NsUpdate(std::string zone, std::string owner) : NsUpdate(std::move(zone), std::move(owner), Server{})
{
}

NsUpdate::NsUpdate(std::string zone, std::string owner, Server server) : _server(std::move(server))
{
    _zone = checkedName(zone, "zone", false, false);
    if (owner.empty()) {
        _owner = _zone;
    } else if (owner.back() == '.') {
        _owner = checkedName(owner, "host", true, false);
        const std::string suffix = "." + _zone;
        if (!sameName(_owner, _zone) &&
            (_owner.size() <= suffix.size() || !sameName(_owner.substr(_owner.size() - suffix.size()), suffix)))
            fail("host " + _owner.substr(0, 64) + " lies outside the zone " + _zone);
    } else {
        _owner = checkedName(owner + "." + _zone, "host", true, false);
    }
}

void NsUpdate::addRR(rrTypes type, uint32_t ttl, const std::string& data)
{
    if (ttl > 0x7fffffff)
        fail("TTL out of range: " + std::to_string(ttl));
    _changes.push_back({type, C_IN, ttl, rdataWire(type, data)});
}

void NsUpdate::delRR(rrTypes type, const std::string& data)
{
    if (data.empty())
        _changes.push_back({type, C_ANY, 0, ""});
    else
        _changes.push_back({type, C_NONE, 0, rdataWire(type, data)});
}

std::string NsUpdate::updateMessage(uint16_t id, const std::vector<Change>& changes) const
{
    if (changes.size() > 0xffff)
        fail("too many changes for one update");
    std::string m = header(id, kOpUpdate, 1, 0, static_cast<uint16_t>(changes.size()), 0);
    m += nameWire(_zone);
    put16(m, T_SOA);
    put16(m, C_IN);
    const std::string owner = nameWire(_owner);
    for (const auto& c : changes) {
        m += owner;
        put16(m, c.type);
        put16(m, c.cls);
        put32(m, c.ttl);
        put16(m, static_cast<uint16_t>(c.rdata.size()));
        m += c.rdata;
    }
    if (m.size() > 65000)
        fail("the update is longer than one DNS message");
    return m;
}

std::string NsUpdate::exchange(const std::string& request, bool tcpOnly) const
{
    if (tcpOnly || request.size() > kUdpLimit)
        return tcpExchange(request, _server);
    std::string answer = udpExchange(request, _server);
    // A truncated answer is asked again over TCP, where it fits.
    if (answer.size() >= 12 && (static_cast<unsigned char>(answer[2]) & 0x02))
        return tcpExchange(request, _server);
    return answer;
}

std::vector<NsUpdate::RR> NsUpdate::query(rrTypes type, const std::string&)
{
    const uint16_t id = randomId();
    std::string m = header(id, kOpQuery, 1, 0, 0, 0);
    m += nameWire(_owner);
    put16(m, type);
    put16(m, C_IN);
    const std::string raw = exchange(m, false);
    const Message msg = checkedAnswer(raw, id, kOpQuery, _owner, type);
    if (msg.rcode() == 3) // NXDOMAIN: the name has no records at all
        return {};
    if (msg.rcode() != 0)
        fail("the name server refused the query: " + rcodeName(msg.rcode()));
    std::vector<RR> out;
    for (const auto& r : msg.answers)
        if (r.type == type && r.cls == C_IN && sameName(r.name, _owner))
            out.push_back({r.name, r.type, r.ttl, rdataText(r.type, r.rdata)});
    // Below the apex the server gives an owner's NS set as a referral.
    if (out.empty() && type == RR_NS)
        for (const auto& r : msg.authority)
            if (r.type == type && r.cls == C_IN && sameName(r.name, _owner))
                out.push_back({r.name, r.type, r.ttl, rdataText(r.type, r.rdata)});
    return out;
}

void NsUpdate::send(std::string_view algorithm, const std::string& keyName, const std::string& secret)
{
    const TsigKey::Algorithm& a = algorithmOf(algorithm);
    const std::string key = checkedName(keyName, "key name", false, false);
    if (secret.empty())
        fail("the TSIG secret is empty");
    const uint16_t id = randomId();
    const Signed request = sign(updateMessage(id, _changes), id, a, key, secret);
    const std::string raw = exchange(request.message, false);
    const Message msg = checkedAnswer(raw, id, kOpUpdate, _zone, T_SOA);
    const int tsigError = verifyAnswer(raw, msg, request.mac, a, key, secret);
    if (tsigError)
        fail("the name server refused the update's signature: " + rcodeName(tsigError));
    if (msg.rcode() != 0)
        fail("the name server refused the update: " + rcodeName(msg.rcode()));
    _changes.clear();
}

void NsUpdate::remove(std::string_view algorithm, const std::string& keyName, const std::string& secret)
{
    _changes.clear();
    _changes.push_back({T_ANY, C_ANY, 0, ""});
    send(algorithm, keyName, secret);
}
