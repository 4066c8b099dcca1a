/*
 * Gives handlers access to a received packet: peer details come from the connection, parameters
 * from the JSON data, which getDataJson parses on first need, and answers go back through the
 * connection. QvcpError builds the ".status" packet that reports a failure.
 */
#include "libtessel/Socket/Qvcp/QvcpRequest.h"

#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Util/JsonInput.h"
#include "libtessel/Util/RegEx.h"
#include "libtessel/Util/StringUtil.h"

#include <stdexcept>
#include <utility>

QvcpRequest::QvcpRequest(QvcpConnection* connection) : Request(connection), QvcpPacket(std::string()) {}

QvcpRequest::~QvcpRequest() = default;

// The unchecked cast holds because the constructor accepts only a QvcpConnection.
QvcpConnection* QvcpRequest::qvcpConnection() const
{
    return static_cast<QvcpConnection*>(_connection);
}

// Without a connection a shared empty string is returned, since a reference must outlive the call.
const std::string& QvcpRequest::getPeerAddr() const
{
    return _connection ? qvcpConnection()->getPeerAddr() : StringUtil::emptyString;
}

const std::string& QvcpRequest::getPeerPort() const
{
    return _connection ? qvcpConnection()->getPeerPort() : StringUtil::emptyString;
}

int32_t QvcpRequest::getPeerPid() const
{
    return _connection ? qvcpConnection()->getPeerPid() : -1;
}

int32_t QvcpRequest::getPeerUid() const
{
    return _connection ? qvcpConnection()->getPeerUid() : -1;
}

int32_t QvcpRequest::getPeerGid() const
{
    return _connection ? qvcpConnection()->getPeerGid() : -1;
}

const std::string& QvcpRequest::getServerAddr() const
{
    return _connection ? qvcpConnection()->getServerAddr() : StringUtil::emptyString;
}

const std::string& QvcpRequest::getServerPort() const
{
    return _connection ? qvcpConnection()->getServerPort() : StringUtil::emptyString;
}

// Looks only at JSON already parsed, so it is false until getDataJson has run. Only strings count:
// {"id": 5} has no parameter "id".
bool QvcpRequest::hasParam(const std::string& name) const
{
    if (_format != Json || !_json.is_object())
        return false;
    auto it = _json.find(name);
    return it != _json.end() && it->is_string();
}

// The reference points into _json and is valid only while that value stays unchanged.
const std::string& QvcpRequest::operator[](const std::string& name) const
{
    if (!hasParam(name))
        return StringUtil::emptyString;
    return _json.find(name)->get_ref<const std::string&>();
}

// A missing parameter is matched as an empty string: "^[a-z]*$" accepts it, "^[a-z]+$" throws.
const std::string& QvcpRequest::getParam(const std::string& name, const char* pattern) const
{
    const std::string& value = (*this)[name];
    // "$" ends the value: "abc\n" is no match for "^[a-z]+$".
    if (!RegEx(pattern, RegEx::DOLLAR_ENDONLY).match(value, 0))
        throw Qvcp::exception(Qvcp::BadRequest, "Invalid value for '" + name + "'");
    return value;
}

std::string QvcpRequest::getLanguage() const
{
    return hasParam("lang") ? (*this)["lang"] : std::string("en");
}

// Only sets a flag; running code has to check isAborted itself.
void QvcpRequest::abort()
{
    _aborted.store(true, std::memory_order_relaxed);
}

nlohmann::json& QvcpRequest::getDataJson()
{
    // An empty object or array also counts as empty, so data of "{}" is parsed again on each call.
    if (!_json.empty() || _dataLength == 0)
        return _json;
    // Assigned only once parsing succeeded: a parse error keeps the old value.
    // A logged-in peer may send anything: bounded as every document from
    // outside is, since the copy the handler runner takes and every dump
    // recurse once per level, and a packet nested a hundred thousand deep
    // would end this process on its stack.
    const char* text = reinterpret_cast<const char*>(_data.data());
    _json = JsonInput::parse(text, text + _data.size());
    return _json;
}

// May parse and so write _json despite being const; threads sharing a request must not rely on it
// being read-only.
const nlohmann::json& QvcpRequest::getDataJson() const
{
    return const_cast<QvcpRequest*>(this)->getDataJson();
}

int QvcpRequest::answer(const QvcpPacket& packet)
{
    if (!_connection)
        throw std::runtime_error("Only incoming packets can be used to answer!");
    // Counted before sending, so an attempt that throws in send counts too.
    ++_answers;
    return qvcpConnection()->send(packet);
}

int QvcpRequest::answer(QvcpPacket&& packet)
{
    if (!_connection)
        throw std::runtime_error("Only incoming packets can be used to answer!");
    ++_answers;
    return qvcpConnection()->send(std::move(packet));
}

namespace {

// Members the caller set win: {"detail": "x"} keeps "x" and only gains "success": false. Null
// becomes an object; an array or a plain value makes the assignment throw.
nlohmann::json errorBody(const std::string& detail, nlohmann::json extra)
{
    if (extra.is_null())
        extra = nlohmann::json::object();
    if (!extra.contains("success"))
        extra["success"] = false;
    if (!extra.contains("detail"))
        extra["detail"] = detail;
    return extra;
}

} // namespace

QvcpError::QvcpError(const QvcpPacket& request, const std::string& detail, nlohmann::json extra)
    : QvcpPacket(request, errorBody(detail, std::move(extra)), ".status")
{
}

QvcpError::QvcpError(const QvcpPacket& request, const std::string& detail)
    : QvcpPacket(request, errorBody(detail, nullptr), ".status")
{
}

// With no request to copy from, the version is 1 and no task id is taken over.
QvcpError::QvcpError(const std::string& cmd, const std::string& detail)
    : QvcpPacket(cmd + ".status", errorBody(detail, nullptr), 1)
{
}

QvcpError::~QvcpError() = default;
