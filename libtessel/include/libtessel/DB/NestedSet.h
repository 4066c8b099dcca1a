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
//
// Changes to one tree through different connections follow each other: each
// first locks the tree's root row (the smallest left number of its group),
// then reads the numbers it shifts from with a locking read, so that two
// writers never shift from the same number (InnoDB's plain SELECT would read
// the transaction's snapshot). On SQLite a write transaction holds the
// database's lock from its BEGIN. The lock lasts until the transaction
// ends: a caller without one gets it only for the change itself, and a
// caller with statements open (no transaction at all) not even that.

#include <cstdint>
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

    // Where a row sits: left and right numbers, level, group (0 without
    // those columns); inTree false for a row outside every tree.
    struct Place {
        uint64_t left = 0;
        uint64_t right = 0;
        uint64_t level = 0;
        uint64_t group = 0;
        bool inTree = false;
    };
    // Moving a row is taking it out and putting it back. detachLeaf closes
    // the gap of a leaf and leaves its row outside every tree (left, right
    // and group NULL; a table whose columns take no NULL cannot detach); a
    // row outside one is left alone, a row with descendants refused.
    void detachLeaf(DB::Connection& connection, unsigned long id);
    // Makes a row outside every tree the last child of parentId; returns
    // where it now sits.
    Place attachLeaf(DB::Connection& connection, unsigned long id, unsigned long parentId);

private:
    // Locks the tree of the row (see above) and reads where the row sits.
    Place lockedNode(DB::Connection& connection, uint64_t id, const char* missing) const;
    void lockTree(DB::Connection& connection, uint64_t group) const;
    // The shifts, run through the change of the .cpp file (C).
    template <typename C>
    void openGap(C& change, uint64_t right, uint64_t group) const;
    template <typename C>
    void closeGap(C& change, uint64_t left, uint64_t group) const;

    std::string _table;
    std::string _id;
    std::string _left;
    std::string _right;
    std::string _level;
    std::string _group;
};
