#pragma once
// A received control-protocol packet together with the connection it came
// in on: what every command handler gets. Also the standard error answer.
//
// A request is used by one thread at a time: the loop thread while it is
// read and dispatched, then the thread that runs its handler. Only its
// connection owns it; handlers must not keep it after it is finished.

#include "libtessel/Socket/Qvcp/QvcpException.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Request.h"

#include <string>

#include <nlohmann/json.hpp>

class QvcpConnection;

class QvcpRequest : public Request, public QvcpPacket {
public:
    explicit QvcpRequest(QvcpConnection* connection);
    ~QvcpRequest() override;

    const std::string& getPeerAddr() const override;
    const std::string& getPeerPort() const override;
    int32_t getPeerPid() const override;
    int32_t getPeerUid() const override;
    int32_t getPeerGid() const override;
    const std::string& getServerAddr() const override;
    const std::string& getServerPort() const override;

    // The sender's language: the data's string member "lang", else "en".
    std::string getLanguage() const override;
    // A string member of the parsed data; the empty string for anything else.
    virtual const std::string& operator[](const std::string& name) const;
    // The member if it matches pattern (searched, so patterns bring their own
    // anchors); a missing member is checked as "". Throws Qvcp::exception 400
    // "Invalid value for '<name>'" otherwise.
    virtual const std::string& getParam(const std::string& name, const char* pattern) const;
    virtual bool hasParam(const std::string& name) const;
    // The connection is going away: handlers may test isAborted() and stop
    // early, but must still finish the request.
    void abort() override;

    // The data parsed on first use and kept; a value that is null, {} or []
    // is parsed again. The parameter getters above look only at the kept
    // value and never parse.
    nlohmann::json& getDataJson();
    const nlohmann::json& getDataJson() const;

    // 0 queued, 1 connection closed (nothing sent), 2 queued with 1 MiB or
    // more pending. Any thread.
    int answer(const QvcpPacket& packet);
    // The same, taking the packet's data instead of copying it.
    int answer(QvcpPacket&& packet);
    // How many answers the handlers gave so far: work that answered may not
    // be run again (DB/RunAgain.h), the peer would read both.
    unsigned answersGiven() const { return _answers; }

private:
    friend class QvcpConnection;
    QvcpConnection* qvcpConnection() const;

    mutable nlohmann::json _json;
    unsigned _answers = 0;
};

// The standard error answer: "<command>.status" with the request's task id
// and a body {"success": false, "detail": ...}.
class QvcpError : public QvcpPacket {
public:
    // Members of extra come first: its own "success" or "detail" wins. extra
    // must be null or an object (the JSON library's type error otherwise).
    QvcpError(const QvcpPacket& request, const std::string& detail, nlohmann::json extra);
    QvcpError(const QvcpPacket& request, const std::string& detail);
    // Not an answer: no task id.
    QvcpError(const std::string& cmd, const std::string& detail);
    ~QvcpError() override;
};
