/*
 * Opens a transaction on the connection only when none is open, and ends only one it opened: by
 * commit(), or else by the destructor's rollback.
 */
#include "server/Session/LookupTransaction.h"

#include "server/Session/AuthSession.h"

#include "libtessel/Util/Log.h"

#include <exception>

LookupTransaction::LookupTransaction(DB::Connection& db, Kind kind) : _db(db), _own(!db.inTransaction())
{
    if (!_own)
        return;
    if (kind == Kind::READS)
        _db.beginRead();
    else
        _db.begin();
}

LookupTransaction::~LookupTransaction()
{
    if (_own && _db.inTransaction()) {
        try {
            _db.rollback();
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, AuthSession::LOG_AUTH, __FILE__, __LINE__, "Session lookup: rollback failed: %s",
                      e.what());
        }
    }
}

void LookupTransaction::commit()
{
    if (_own && _db.inTransaction())
        _db.commit();
    // Not reached when the commit throws: _own then stays true and the destructor rolls back what
    // is still open.
    _own = false;
}
