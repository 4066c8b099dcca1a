#include "libtessel/DB/NestedSet.h"

#include "libtessel/DB/DB.h"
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

unsigned long NestedSet::insertChild(DB::Connection& connection, SqlFactory& row, unsigned long parentId)
{
    Change change(connection);
    return change.run([&]() -> unsigned long {
        uint64_t r = 0, v = 0, g = 0;
        {
            auto stmt = connection.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str());
            uint64_t id = parentId;
            stmt->bindUInt64(&id);
            stmt->execute();
            DB::Row* parent = stmt->fetchRow();
            if (!parent)
                throw std::runtime_error("Unable to find reference node for nested set insert");
            r = parent->uint64(_right.c_str());
            if (!_level.empty())
                v = parent->uint64(_level.c_str());
            if (!_group.empty())
                g = parent->uint64(_group.c_str());
        }

        // No left or right number equals r but the parent's right one, so
        // after a shift "> r" (and ">= r") selects exactly the shifted rows.
        const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
        std::vector<const uint64_t*> values = {&r};
        if (!_group.empty())
            values.push_back(&g);
        change.step("UPDATE " + _table + " SET " + _left + "=" + _left + "+2 WHERE " + _left + "> :1" + groupCond,
                    values,
                    "UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + "> :1" + groupCond);
        change.step("UPDATE " + _table + " SET " + _right + "=" + _right + "+2 WHERE " + _right + ">= :1" + groupCond,
                    values,
                    "UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + ">= :1" +
                        groupCond);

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
        uint64_t l = 0, g = 0;
        uint64_t rowId = id;
        {
            auto stmt = connection.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str());
            stmt->bindUInt64(&rowId);
            stmt->execute();
            DB::Row* node = stmt->fetchRow();
            if (!node)
                throw std::runtime_error("Unable to find reference node for nested set insert");
            l = node->uint64(_left.c_str());
            uint64_t r = node->uint64(_right.c_str());
            if (r - l != 1)
                throw std::runtime_error("Can't remove node: not a leaf");
            if (!_group.empty())
                g = node->uint64(_group.c_str());
        }
        const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
        std::vector<const uint64_t*> values = {&l};
        if (!_group.empty())
            values.push_back(&g);
        // With the leaf gone no number equals l, so after the shift ">= :1"
        // selects exactly the shifted rows.
        change.step("DELETE FROM " + _table + " WHERE " + _id + "=:1" + groupCond,
                    _group.empty() ? std::vector<const uint64_t*>{&rowId} : std::vector<const uint64_t*>{&rowId, &g});
        change.step("UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + " > :1" + groupCond,
                    values,
                    "UPDATE " + _table + " SET " + _left + " = " + _left + " + 2 WHERE " + _left + " >= :1" +
                        groupCond);
        change.step("UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + " > :1" +
                        groupCond,
                    values);
        return 0;
    });
}
