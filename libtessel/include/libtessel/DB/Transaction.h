#pragma once
// A transaction that rolls back unless it is committed: the one guard for
// every BEGIN of the tree, so that an exception between BEGIN and COMMIT
// never leaves a transaction open on a connection that another share still
// holds (the last share's forced rollback covers only a connection that is
// given up).
//
// Kind::Reads begins with db_begin_read: on an SQLite reader in WAL mode it
// waits for no writer and takes no write lock; Kind::Writes takes SQLite's
// write lock at BEGIN. A guard made with Outer::Join on a connection that
// already runs a transaction is the caller's: it neither commits nor rolls
// back, and its commit() only marks it spent. With Outer::Refuse (the
// default) such a connection makes the constructor throw, as BEGIN does.
//
// commit() and rollback() end it once; any later call throws
// std::logic_error: by then the connection may run another caller's
// transaction, which a stale guard must not end.
//
// afterCommit(fn) keeps fn for after the COMMIT of the transaction the guard
// belongs to: a joined guard hands it to the guard that began the
// transaction, so that work a save registers runs only once the outermost
// caller's COMMIT landed. The functions run in the order given, on the
// committing thread, outside the transaction (a function may begin another
// on the connection). A rollback, a refused COMMIT or a guard left without
// commit drops them unrun. One that throws is logged through the
// connection's driver and the rest still run: the commit stands.
//
// whenCommitted(conn, fn) is the same for code that holds only the
// connection: fn at once where conn runs no transaction, else kept by the
// guard that began it. A transaction begun without a guard runs fn at once:
// nothing would ever run it otherwise.
//
// What is sent to an agent goes here ("commit, then send"): the agent may
// answer before a commit lands, and a rollback cannot take a packet back.
//
// shared(key, make) gives every guard of one transaction the same object
// under key, made on the first call and dropped when the transaction ends:
// saves that join one transaction gather there the work they register, so
// that what several of them ask for runs once and in one order.
//
// Threads: as its connection's (one thread at a time).

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace DB {

class Connection;

class Transaction {
public:
    enum class Kind : uint8_t {
        Writes,
        Reads,
    };
    enum class Outer : uint8_t {
        Refuse,
        Join,
    };

    explicit Transaction(Connection& conn, Kind kind = Kind::Writes, Outer outer = Outer::Refuse);
    // Rolls back what ran unless it was committed; a failing ROLLBACK is
    // logged through the connection's driver, never thrown.
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback();
    // Throws std::logic_error on a guard that has ended, and on a joined
    // guard whose transaction no guard began (a bare Connection::begin).
    void afterCommit(std::function<void()> fn);
    static void whenCommitted(Connection& conn, std::function<void()> fn);
    // Throws as afterCommit does; make may register after-commit work.
    std::shared_ptr<void> shared(const void* key, const std::function<std::shared_ptr<void>()>& make);

    // False for a guard that joined the caller's transaction.
    bool owns() const { return _owns; }
    // Neither committed nor rolled back yet.
    bool open() const { return !_ended; }

private:
    void end(const char* what);
    void release();
    void runAfterCommit();

    Connection& _conn;
    bool _owns;
    bool _ended = false;
    std::vector<std::function<void()>> _afterCommit;
    std::vector<std::pair<const void*, std::shared_ptr<void>>> _shared;
};

} // namespace DB
