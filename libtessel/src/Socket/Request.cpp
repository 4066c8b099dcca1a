/*
 * Holds what belongs to one request while it is worked on: keyed storage behind a mutex, the owned
 * session, and a consumer's callback for resuming input.
 */
#include "libtessel/Socket/Request.h"

#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

Request::Request(Connection* connection)
    : _connection(connection)
{
}

Request::~Request() = default;

void Request::setSession(Session* session)
{
    _session.reset(session);
}

RSStorage& Request::getStorage(const std::string& key)
{
    std::lock_guard<std::mutex> lk(storageMtx);
    // An unknown key throws std::out_of_range. The lock covers the look-up only, not the use of
    // the returned reference.
    return *storage.at(key);
}

const RSStorage& Request::getStorage(const std::string& key) const
{
    std::lock_guard<std::mutex> lk(storageMtx);
    return *storage.at(key);
}

bool Request::hasStorage(const std::string& key) const
{
    std::lock_guard<std::mutex> lk(storageMtx);
    return storage.count(key) != 0;
}

void Request::removeStorage(const std::string& key)
{
    // Declared before the lock, so it is destroyed after the mutex is released: the storage's
    // destructor, if this was the last owner, runs without storageMtx held.
    std::shared_ptr<RSStorage> gone;
    std::lock_guard<std::mutex> lk(storageMtx);
    auto it = storage.find(key);
    if (it == storage.end())
        return;
    gone = std::move(it->second);
    storage.erase(it);
}

void Request::clearStorage()
{
    std::lock_guard<std::mutex> lk(storageMtx);
    storage.clear();
}

Session::Session(const Request& request)
    : _request(request)
{
}

const std::string& Session::getLanguage() const
{
    // Taken from the request on first use and kept; a language set earlier wins.
    if (_language.empty())
        _language = _request.getLanguage();
    return _language;
}

void Session::setLanguage(const std::string& language)
{
    // An invalid language is dropped silently and the previous one stays.
    if (I18n::validLanguage(language))
        _language = language;
}

const std::string& Session::getUserName() const
{
    return StringUtil::emptyString;
}

const std::string& Session::getGroupName() const
{
    return StringUtil::emptyString;
}

void RequestConsumer::setContinueReadCb(std::function<void()> cb)
{
    _continueReadCb = std::move(cb);
}

void RequestConsumer::continueRead()
{
    if (_continueReadCb)
        _continueReadCb();
}
