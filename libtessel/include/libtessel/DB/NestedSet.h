#pragma once
// A hierarchy kept as a nested set: every row has a left and a right number,
// the descendants of a row are the rows whose left number lies between its
// own two, and a leaf has right = left + 1. Optionally a level column keeps
// the depth and a group column separates independent trees in one table.
//
// Each change runs inside a transaction: its own when the connection is in
// none, otherwise the caller's, so that a failure between the shift of the
// numbers and the insert or delete never leaves the tree half changed. While
// the caller has statements open on the connection no transaction can
// begin; then the numbers already shifted are shifted back when a later
// step fails.
// Changes to one tree through different connections must still be
// serialised by the caller: the parent's numbers are read before the shift.

#include <string>

namespace DB {
class Connection;
}
class SqlFactory;

class NestedSet {
public:
    // Table, id column, left, right, level ("" for none), group ("" for none).
    NestedSet(const std::string& table, const std::string& idColumn, const std::string& leftColumn,
              const std::string& rightColumn, const std::string& levelColumn, const std::string& groupColumn);

    // Inserts the row as the last child of parentId and returns its id. The
    // factory gets the tree columns for the insert and is given back as it
    // was, whatever happens.
    unsigned long insertChild(DB::Connection& connection, SqlFactory& row, unsigned long parentId);
    // Deletes a leaf and closes the gap; a row with descendants is refused.
    void removeLeaf(DB::Connection& connection, unsigned long id);

private:
    std::string _table;
    std::string _id;
    std::string _left;
    std::string _right;
    std::string _level;
    std::string _group;
};
