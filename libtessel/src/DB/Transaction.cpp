#include "libtessel/DB/Transaction.h"

#include "libtessel/DB/DB.h"

#include <exception>
#include <stdexcept>
#include <string>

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
}

Transaction::~Transaction()
{
    if (_ended || !_owns || !_conn.inTransaction())
        return;
    try {
        _conn.rollback();
    } catch (const std::exception& e) {
        _conn.log((std::string("ERROR: ROLLBACK of an unfinished transaction failed: ") + e.what()).c_str());
    }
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
    if (_owns)
        _conn.commit();
}

void Transaction::rollback()
{
    end("ROLLBACK");
    if (_owns && _conn.inTransaction())
        _conn.rollback();
}

} // namespace DB
