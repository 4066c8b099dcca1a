#include "libtessel/DB/NestedSet.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/DB/db_driver.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// One change to a tree, made of several statements that must take effect
// together. Inside the caller's transaction they simply run in it. Without
// one the change gets its own transaction, unless the caller still has
// statements open on the connection: a transaction cannot begin then, so
// every shift that ran is shifted back when a later step fails, leaving the
// numbers as they were (a removed row stays removed, its gap closed or not:
// a tree either way).
class Change {
public:
    explicit Change(DB::Connection& connection) : _connection(connection) {}

    template <typename F>
    auto run(F&& steps)
    {
        const DB_CONN* handle = _connection.handle();
        _undoing = !_connection.inTransaction() && handle && handle->openCount > 0;
        if (_undoing)
            return withUndo(steps);
        // Joined when the caller runs a transaction: its COMMIT or ROLLBACK
        // decides for the change as well.
        DB::Transaction transaction(_connection, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
        auto result = steps();
        transaction.commit();
        return result;
    }

    // Runs one statement; undoSql (with the same values) reverses it.
    void step(const std::string& sql, const std::vector<const uint64_t*>& values, const std::string& undoSql = "")
    {
        execute(sql, values);
        if (_undoing && !undoSql.empty()) {
            // The values are the steps' locals, gone when the undo runs.
            Undo undo{undoSql, {}};
            for (const uint64_t* v : values)
                undo.values.push_back(*v);
            _undo.push_back(std::move(undo));
        }
    }

private:
    struct Undo {
        std::string sql;
        std::vector<uint64_t> values;
    };

    template <typename F>
    auto withUndo(F& steps)
    {
        try {
            return steps();
        } catch (...) {
            for (auto it = _undo.rbegin(); it != _undo.rend(); ++it) {
                try {
                    std::vector<const uint64_t*> values;
                    for (const uint64_t& v : it->values)
                        values.push_back(&v);
                    execute(it->sql, values);
                } catch (...) {
                    // The first failure is the one to report.
                }
            }
            throw;
        }
    }

    void execute(const std::string& sql, const std::vector<const uint64_t*>& values)
    {
        auto stmt = _connection.prepare(sql.c_str());
        for (const uint64_t* v : values)
            stmt->bindUInt64(v);
        stmt->execute();
    }

    DB::Connection& _connection;
    bool _undoing = false;
    std::vector<Undo> _undo;
};

// Gives the caller's factory back exactly as it was, also when the insert
// throws: a caller that retries must not find tree columns of the failed try.
class FactoryRestore {
public:
    explicit FactoryRestore(SqlFactory& row) : _row(row), _saved(row) {}
    ~FactoryRestore() { _row = std::move(_saved); }

private:
    SqlFactory& _row;
    SqlFactory _saved;
};

} // namespace

NestedSet::NestedSet(const std::string& table, const std::string& idColumn, const std::string& leftColumn,
                     const std::string& rightColumn, const std::string& levelColumn, const std::string& groupColumn)
    : _table(table), _id(idColumn), _left(leftColumn), _right(rightColumn), _level(levelColumn), _group(groupColumn)
{
}

NestedSet::Place NestedSet::lockedNode(DB::Connection& connection, uint64_t id, const char* missing) const
{
    Place node;
    // The group first, by a plain read: the tree is locked before any of its
    // numbers is read.
    if (!_group.empty()) {
        auto stmt = connection.prepare(("SELECT " + _group + " FROM " + _table + " WHERE " + _id + "=:1").c_str());
        stmt->bindUInt64(&id);
        stmt->execute();
        DB::Row* row = stmt->fetchRow();
        if (!row)
            throw std::runtime_error(missing);
        node.group = row->uint64(_group.c_str());
    }
    // The plain read may come from the transaction's snapshot, older than a
    // move committed since: then the row's group of now is locked as well.
    for (int attempt = 0;; ++attempt) {
        lockTree(connection, node.group);
        // A locking read: under InnoDB's REPEATABLE READ a plain SELECT gives
        // the transaction's snapshot, which may predate a change committed by
        // the writer whose lock this one just waited for.
        auto stmt = connection.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1 FOR UPDATE").c_str());
        stmt->bindUInt64(&id);
        stmt->execute();
        DB::Row* row = stmt->fetchRow();
        if (!row)
            throw std::runtime_error(missing);
        node.left = row->uint64(_left.c_str());
        node.right = row->uint64(_right.c_str());
        node.inTree = !row->isNull(_left.c_str()) && !row->isNull(_right.c_str());
        if (!_level.empty())
            node.level = row->uint64(_level.c_str());
        const uint64_t now = _group.empty() ? 0 : row->uint64(_group.c_str());
        if (now == node.group)
            return node;
        if (attempt == 2)
            throw DB::TransactionConflict("The row kept moving between trees while they were locked", nullptr);
        node.group = now;
    }
}

void NestedSet::lockTree(DB::Connection& connection, uint64_t group) const
{
    // Every change of one tree takes the lock of its root row (the one with
    // the smallest left number) before it reads a number: two changes of a
    // tree follow each other instead of shifting from the same number. On
    // SQLite the write transaction holds the database's lock already.
    const std::string sql = "SELECT " + _id + " FROM " + _table + (_group.empty() ? "" : " WHERE " + _group + "=:1") +
                            " ORDER BY " + _left + " LIMIT 1 FOR UPDATE";
    auto stmt = connection.prepare(sql.c_str());
    if (!_group.empty())
        stmt->bindUInt64(&group);
    stmt->execute();
    while (stmt->fetchRow()) {
    }
}

unsigned long NestedSet::insertChild(DB::Connection& connection, SqlFactory& row, unsigned long parentId)
{
    Change change(connection);
    return change.run([&]() -> unsigned long {
        const Place parent = lockedNode(connection, parentId, "Unable to find reference node for nested set insert");
        uint64_t r = parent.right;
        const uint64_t v = parent.level, g = parent.group;
        openGap(change, r, g);

        FactoryRestore restore(row);
        row.add(_left.c_str(), static_cast<unsigned long>(r));
        row.add(_right.c_str(), static_cast<unsigned long>(r + 1));
        if (!_level.empty())
            row.add(_level.c_str(), static_cast<unsigned long>(v + 1));
        if (!_group.empty())
            row.add(_group.c_str(), static_cast<unsigned long>(g));
        auto insert = row.getInsertStmt(connection, _table.c_str());
        insert->execute();
        insert.reset();
        return connection.lastInsertId();
    });
}

void NestedSet::removeLeaf(DB::Connection& connection, unsigned long id)
{
    Change change(connection);
    change.run([&]() -> int {
        uint64_t rowId = id;
        const Place node = lockedNode(connection, rowId, "Unable to find reference node for nested set insert");
        if (node.right - node.left != 1)
            throw std::runtime_error("Can't remove node: not a leaf");
        uint64_t g = node.group;
        const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
        change.step("DELETE FROM " + _table + " WHERE " + _id + "=:1" + groupCond,
                    _group.empty() ? std::vector<const uint64_t*>{&rowId} : std::vector<const uint64_t*>{&rowId, &g});
        closeGap(change, node.left, g);
        return 0;
    });
}

void NestedSet::detachLeaf(DB::Connection& connection, unsigned long id)
{
    Change change(connection);
    change.run([&]() -> int {
        uint64_t rowId = id;
        const Place node = lockedNode(connection, rowId, "Unable to find node to take out of its nested set");
        if (!node.inTree)
            return 0;
        if (node.right - node.left != 1)
            throw std::runtime_error("Can't move node: not a leaf");
        // Out of every tree first, so that the shifts leave its row alone.
        const std::string outside = _group.empty() ? "" : ", " + _group + " = NULL";
        change.step("UPDATE " + _table + " SET " + _left + " = NULL, " + _right + " = NULL" + outside + " WHERE " +
                        _id + " = :1",
                    {&rowId});
        closeGap(change, node.left, node.group);
        return 0;
    });
}

NestedSet::Place NestedSet::attachLeaf(DB::Connection& connection, unsigned long id, unsigned long parentId)
{
    Change change(connection);
    return change.run([&]() -> Place {
        const Place parent = lockedNode(connection, parentId, "Unable to find reference node for nested set insert");
        uint64_t rowId = id;
        openGap(change, parent.right, parent.group);
        uint64_t left = parent.right, right = parent.right + 1, level = parent.level + 1, group = parent.group;
        std::string sql = "UPDATE " + _table + " SET " + _left + " = :1, " + _right + " = :2";
        std::vector<const uint64_t*> values = {&left, &right};
        if (!_level.empty()) {
            values.push_back(&level);
            sql += ", " + _level + " = :" + std::to_string(values.size());
        }
        if (!_group.empty()) {
            values.push_back(&group);
            sql += ", " + _group + " = :" + std::to_string(values.size());
        }
        values.push_back(&rowId);
        sql += " WHERE " + _id + " = :" + std::to_string(values.size());
        change.step(sql, values);
        return Place{left, right, level, group, true};
    });
}

// Makes room for a child at r, the parent's right number, in group g.
template <typename C>
void NestedSet::openGap(C& change, uint64_t r, uint64_t g) const
{
    // No left or right number equals r but the parent's right one, so
    // after a shift "> r" (and ">= r") selects exactly the shifted rows.
    const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
    std::vector<const uint64_t*> values = {&r};
    if (!_group.empty())
        values.push_back(&g);
    change.step("UPDATE " + _table + " SET " + _left + "=" + _left + "+2 WHERE " + _left + "> :1" + groupCond, values,
                "UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + "> :1" + groupCond);
    change.step("UPDATE " + _table + " SET " + _right + "=" + _right + "+2 WHERE " + _right + ">= :1" + groupCond,
                values,
                "UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + ">= :1" + groupCond);
}

// Closes the gap a leaf at l left in group g.
template <typename C>
void NestedSet::closeGap(C& change, uint64_t l, uint64_t g) const
{
    const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
    std::vector<const uint64_t*> values = {&l};
    if (!_group.empty())
        values.push_back(&g);
    // With the leaf gone no number equals l, so after the shift ">= :1"
    // selects exactly the shifted rows.
    change.step("UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + " > :1" + groupCond,
                values,
                "UPDATE " + _table + " SET " + _left + " = " + _left + " + 2 WHERE " + _left + " >= :1" + groupCond);
    change.step("UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + " > :1" + groupCond,
                values);
}
