#include "libtessel/DB/NestedSet.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/SqlFactory.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace {

// Runs a change inside the caller's transaction, or inside one of its own
// that is committed at the end and rolled back when the change throws.
template <typename F>
auto inTransaction(DB::Connection& connection, F&& change)
{
    if (connection.inTransaction())
        return change();
    connection.begin();
    try {
        auto result = change();
        connection.commit();
        return result;
    } catch (...) {
        try {
            if (connection.inTransaction())
                connection.rollback();
        } catch (...) {
            // The first failure is the one to report.
        }
        throw;
    }
}

void execute(DB::Connection& connection, const std::string& sql, std::initializer_list<const uint64_t*> values)
{
    std::unique_ptr<DB::Statement> stmt(connection.prepare(sql.c_str()));
    for (const uint64_t* v : values)
        stmt->bindUInt64(v);
    stmt->execute();
}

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
    return inTransaction(connection, [&]() -> unsigned long {
        uint64_t r = 0, v = 0, g = 0;
        {
            std::unique_ptr<DB::Statement> stmt(connection.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str()));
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

        const std::string groupCond = _group.empty() ? "" : " AND " + _group + "=:2";
        if (_group.empty()) {
            execute(connection, "UPDATE " + _table + " SET " + _left + "=" + _left + "+2 WHERE " + _left + "> :1", {&r});
            execute(connection, "UPDATE " + _table + " SET " + _right + "=" + _right + "+2 WHERE " + _right + ">= :1",
                    {&r});
        } else {
            execute(connection,
                    "UPDATE " + _table + " SET " + _left + "=" + _left + "+2 WHERE " + _left + "> :1" + groupCond,
                    {&r, &g});
            execute(connection,
                    "UPDATE " + _table + " SET " + _right + "=" + _right + "+2 WHERE " + _right + ">= :1" + groupCond,
                    {&r, &g});
        }

        FactoryRestore restore(row);
        row.add(_left.c_str(), static_cast<unsigned long>(r));
        row.add(_right.c_str(), static_cast<unsigned long>(r + 1));
        if (!_level.empty())
            row.add(_level.c_str(), static_cast<unsigned long>(v + 1));
        if (!_group.empty())
            row.add(_group.c_str(), static_cast<unsigned long>(g));
        std::unique_ptr<DB::Statement> insert(row.getInsertStmt(connection, _table.c_str()));
        insert->execute();
        insert.reset();
        return connection.lastInsertId();
    });
}

void NestedSet::removeLeaf(DB::Connection& connection, unsigned long id)
{
    inTransaction(connection, [&]() -> int {
        uint64_t l = 0, g = 0;
        uint64_t rowId = id;
        {
            std::unique_ptr<DB::Statement> stmt(connection.prepare(("SELECT * FROM " + _table + " WHERE " + _id + "=:1").c_str()));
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
        if (_group.empty()) {
            execute(connection, "DELETE FROM " + _table + " WHERE " + _id + "=:1", {&rowId});
            execute(connection, "UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + " > :1",
                    {&l});
            execute(connection,
                    "UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + " > :1", {&l});
        } else {
            execute(connection, "DELETE FROM " + _table + " WHERE " + _id + "=:1" + groupCond, {&rowId, &g});
            execute(connection,
                    "UPDATE " + _table + " SET " + _left + " = " + _left + " - 2 WHERE " + _left + " > :1" + groupCond,
                    {&l, &g});
            execute(connection,
                    "UPDATE " + _table + " SET " + _right + " = " + _right + " - 2 WHERE " + _right + " > :1" +
                        groupCond,
                    {&l, &g});
        }
        return 0;
    });
}
