#include "libtessel/DB/Transaction.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/db_driver.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace DB {

Transaction::Transaction(Connection& conn, Kind kind, Outer outer)
    : _conn(conn)
    , _owns(!(outer == Outer::Join && conn.inTransaction()))
{
    if (!_owns)
        return;
    if (kind == Kind::Reads)
        _conn.beginRead();
    else
        _conn.begin();
    if (DB_CONN* handle = _conn.handle())
        handle->owningGuard = this;
}

Transaction::~Transaction()
{
    release();
    if (_ended || !_owns || !_conn.inTransaction())
        return;
    try {
        _conn.rollback();
    } catch (const std::exception& e) {
        _conn.log((std::string("ERROR: ROLLBACK of an unfinished transaction failed: ") + e.what()).c_str());
    }
}

// Drops the after-commit work and the connection's pointer to this guard
// (which the core has cleared already when the transaction ended).
void Transaction::release()
{
    _afterCommit.clear();
    _shared.clear();
    DB_CONN* handle = _conn.handle();
    if (_owns && handle && handle->owningGuard == this)
        handle->owningGuard = nullptr;
}

void Transaction::end(const char* what)
{
    if (_ended)
        throw std::logic_error(std::string(what) + " of a transaction that has ended");
    // Spent before the statement runs: a COMMIT that fails has rolled back
    // in the driver, and the destructor must not end it a second time.
    _ended = true;
}

void Transaction::commit()
{
    end("COMMIT");
    if (!_owns)
        return;
    try {
        _conn.commit();
    } catch (...) {
        release();
        throw;
    }
    runAfterCommit();
}

void Transaction::rollback()
{
    end("ROLLBACK");
    release();
    if (_owns && _conn.inTransaction())
        _conn.rollback();
}

void Transaction::afterCommit(std::function<void()> fn)
{
    if (_ended)
        throw std::logic_error("after-commit work for a transaction that has ended");
    if (_owns) {
        _afterCommit.push_back(std::move(fn));
        return;
    }
    DB_CONN* handle = _conn.handle();
    auto* owner = handle ? static_cast<Transaction*>(handle->owningGuard) : nullptr;
    if (!owner)
        throw std::logic_error("after-commit work for a transaction that no guard began");
    owner->afterCommit(std::move(fn));
}

void Transaction::whenCommitted(Connection& conn, std::function<void()> fn)
{
    DB_CONN* handle = conn.handle();
    auto* owner = handle && conn.inTransaction() ? static_cast<Transaction*>(handle->owningGuard) : nullptr;
    if (owner && owner->open()) {
        owner->afterCommit(std::move(fn));
        return;
    }
    fn();
}

std::shared_ptr<void> Transaction::shared(const void* key, const std::function<std::shared_ptr<void>()>& make)
{
    if (_ended)
        throw std::logic_error("a shared object for a transaction that has ended");
    if (!_owns) {
        DB_CONN* handle = _conn.handle();
        auto* owner = handle ? static_cast<Transaction*>(handle->owningGuard) : nullptr;
        if (!owner)
            throw std::logic_error("a shared object for a transaction that no guard began");
        return owner->shared(key, make);
    }
    for (const auto& [k, value] : _shared)
        if (k == key)
            return value;
    std::shared_ptr<void> made = make();
    _shared.emplace_back(key, made);
    return made;
}

void Transaction::runAfterCommit()
{
    // Taken out first: a function may begin, and register for, a
    // transaction of its own on the same connection.
    std::vector<std::function<void()>> work = std::move(_afterCommit);
    _afterCommit.clear();
    release();
    for (auto& fn : work) {
        try {
            fn();
        } catch (const std::exception& e) {
            // Cut: the text may carry what a peer sent.
            _conn.log((std::string("ERROR: work after COMMIT failed: ") + std::string(e.what()).substr(0, 256)).c_str());
        } catch (...) {
            _conn.log("ERROR: work after COMMIT failed");
        }
    }
}

} // namespace DB
