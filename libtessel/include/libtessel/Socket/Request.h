#pragma once
// The common base of HTTP, WebSocket and Qvcp requests, the base of their
// sessions, and the interface of an object that takes over a connection's
// raw input after a request (a WebSocket after the upgrade, a streamed
// upload).
//
// A request is handled on worker threads while its connection lives on the
// loop thread; the storage is shared by both and guarded by storageMtx, which
// also every adding caller holds.

#include "libtessel/Socket/PeerInfoInterface.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>

class Connection;
class Session;

// Base of everything kept in a request's storage.
class RSStorage {
public:
    virtual ~RSStorage() = default;
};

class Request : public PeerInfoInterface {
public:
    // connection may be null for a request made without one.
    explicit Request(Connection* connection);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request() override;

    virtual std::string getLanguage() const = 0;
    // A parameter's value, empty when there is none; the reference stays
    // valid while the request lives.
    virtual const std::string& operator[](const std::string& name) const = 0;
    // The value when it matches the pattern; how a mismatch is reported is
    // the derived request's (an error answer of its protocol).
    virtual const std::string& getParam(const std::string& name, const char* pattern) const = 0;
    virtual bool hasParam(const std::string& name) const = 0;
    // The request's connection is going away.
    virtual void abort() = 0;

    // The connection as the class it is; std::bad_cast for another class.
    template <class C>
    C& getConnection() const
    {
        if (!_connection)
            throw std::runtime_error("No connection (invalid use?)");
        return dynamic_cast<C&>(*_connection);
    }

    Session* getSession() const { return _session.get(); }
    void setSession(Session* session);

    // std::out_of_range for a missing key. The reference stays valid while
    // the entry stays (or another shared_ptr keeps the object).
    RSStorage& getStorage(const std::string& key);
    const RSStorage& getStorage(const std::string& key) const;
    bool hasStorage(const std::string& key) const;
    void removeStorage(const std::string& key);
    void clearStorage();

    // Adding code inserts its own shared objects while holding storageMtx.
    std::map<std::string, std::shared_ptr<RSStorage>> storage;
    mutable std::mutex storageMtx;

protected:
    Connection* _connection;
    std::unique_ptr<Session> _session;
};

class Session {
public:
    explicit Session(const Request& request);
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Without a language of its own the session takes the request's, once,
    // and keeps it.
    virtual const std::string& getLanguage() const;
    // Ignored for a language the translations do not know.
    virtual void setLanguage(const std::string& language);
    virtual const std::string& getUserName() const;
    virtual const std::string& getGroupName() const;

protected:
    const Request& _request;
    mutable std::string _language;
};

class RequestConsumer {
public:
    virtual ~RequestConsumer() = default;

    // Takes raw input; sets pause to stop further input until continueRead,
    // and finished once it has all input of the request.
    virtual size_t ioRead(const unsigned char* data, size_t length, bool bufferFull, bool& pause, bool& finished) = 0;
    virtual void connectionBufferEmptyHandler() = 0;
    virtual void abort() = 0;

    void setContinueReadCb(std::function<void()> cb);
    void continueRead();

protected:
    std::function<void()> _continueReadCb;
};
