// Nested sets on SQLite and MariaDB: after every insert and removal the left
// and right numbers must still describe a tree, and a change that fails half
// way must leave the tree as it was.

#include "DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/NestedSet.h"
#include "libtessel/DB/SqlFactory.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using dbbackend::OnBothBackends;

struct Node {
    uint64_t id;
    std::string name;
    uint64_t left, right, level, group;
};

class NestedSetTree : public OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE tree (id INTEGER AUTO_INCREMENT PRIMARY KEY, name VARCHAR(32), lft BIGINT UNSIGNED, "
             "rgt BIGINT UNSIGNED, lvl BIGINT UNSIGNED, grp BIGINT UNSIGNED)");
    }

    uint64_t addRoot(const char* name, uint64_t group)
    {
        auto s = conn->prepare("INSERT INTO tree (name, lft, rgt, lvl, grp) VALUES (:1, :2, :3, :4, :5)");
        uint64_t one = 1, two = 2, zero = 0;
        s->bindString(name);
        s->bindUInt64(&one);
        s->bindUInt64(&two);
        s->bindUInt64(&zero);
        s->bindUInt64(&group);
        s->execute();
        return conn->lastInsertId();
    }

    // The rows of one group, or of the whole table for group 0.
    std::vector<Node> nodes(uint64_t group)
    {
        auto s = conn->prepare(group ? "SELECT id, name, lft, rgt, lvl, grp FROM tree WHERE grp = :1 ORDER BY lft"
                                     : "SELECT id, name, lft, rgt, lvl, grp FROM tree ORDER BY lft");
        if (group)
            s->bindUInt64(&group);
        s->execute();
        std::vector<Node> out;
        while (DB::Row* r = s->fetchRow())
            out.push_back(Node{r->uint64("id"), r->string("name"), r->uint64("lft"), r->uint64("rgt"),
                               r->uint64("lvl"), r->uint64("grp")});
        return out;
    }

    Node node(const std::string& name)
    {
        for (const Node& n : nodes(0))
            if (n.name == name)
                return n;
        ADD_FAILURE() << "no node " << name;
        return Node{};
    }

    // The numbers of one group are 1..2n, each once; every interval lies in
    // its parent's (the smallest one around it) or beside its siblings; a
    // child is one level below its parent.
    void checkInvariants(uint64_t group)
    {
        std::vector<Node> all = nodes(group);
        std::vector<uint64_t> numbers;
        for (const Node& n : all) {
            EXPECT_LT(n.left, n.right) << n.name;
            EXPECT_EQ((n.right - n.left) % 2, 1u) << n.name;
            numbers.push_back(n.left);
            numbers.push_back(n.right);
        }
        std::sort(numbers.begin(), numbers.end());
        for (size_t i = 0; i < numbers.size(); i++)
            ASSERT_EQ(numbers[i], i + 1) << "numbers of group " << group << " are not 1.." << numbers.size();
        for (const Node& n : all) {
            const Node* parent = nullptr;
            for (const Node& p : all) {
                if (p.left < n.left && n.right < p.right && (!parent || p.left > parent->left))
                    parent = &p;
                bool disjoint = p.right < n.left || n.right < p.left;
                bool nested = (p.left <= n.left && n.right <= p.right) || (n.left <= p.left && p.right <= n.right);
                EXPECT_TRUE(disjoint || nested) << n.name << " overlaps " << p.name;
            }
            if (parent)
                EXPECT_EQ(n.level, parent->level + 1) << n.name << " under " << parent->name;
            else
                EXPECT_EQ(n.level, 0u) << n.name;
        }
    }

    uint64_t insert(NestedSet& set, const char* name, uint64_t parent)
    {
        SqlFactory row;
        row.add("name", name);
        uint64_t id = set.insertChild(*conn, row, parent);
        EXPECT_EQ(row.size(), 1) << "the caller's factory holds what it held";
        EXPECT_STREQ(row.find("name"), name);
        return id;
    }

    std::string shape(uint64_t group)
    {
        std::string out;
        for (const Node& n : nodes(group))
            out += n.name + ":" + std::to_string(n.left) + "/" + std::to_string(n.right) + " ";
        return out;
    }
};

TEST_P(NestedSetTree, InsertAndRemoveKeepTheTree)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "");
    uint64_t root = addRoot("root", 0);

    uint64_t a = insert(set, "a", root);
    EXPECT_EQ(shape(0), "root:1/4 a:2/3 ");
    EXPECT_EQ(node("a").id, a);
    EXPECT_EQ(node("a").level, 1u);
    checkInvariants(0);

    // After the last child: its left number is the parent's old right one.
    insert(set, "b", root);
    EXPECT_EQ(shape(0), "root:1/6 a:2/3 b:4/5 ");
    checkInvariants(0);
    uint64_t a1 = insert(set, "a1", a);
    checkInvariants(0);
    insert(set, "a2", a);
    checkInvariants(0);
    insert(set, "b1", node("b").id);
    checkInvariants(0);
    EXPECT_EQ(shape(0), "root:1/12 a:2/7 a1:3/4 a2:5/6 b:8/11 b1:9/10 ");
    EXPECT_EQ(node("b1").level, 2u);

    set.removeLeaf(*conn, a1);
    EXPECT_EQ(shape(0), "root:1/10 a:2/5 a2:3/4 b:6/9 b1:7/8 ");
    checkInvariants(0);
    set.removeLeaf(*conn, node("a2").id);
    checkInvariants(0);
    set.removeLeaf(*conn, node("b1").id);
    set.removeLeaf(*conn, node("a").id);
    EXPECT_EQ(shape(0), "root:1/4 b:2/3 ");
    checkInvariants(0);
}

TEST_P(NestedSetTree, RefusalsChangeNothing)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "");
    uint64_t root = addRoot("root", 0);
    insert(set, "a", root);
    insert(set, "a1", node("a").id);
    std::string before = shape(0);

    try {
        set.removeLeaf(*conn, node("a").id);
        ADD_FAILURE() << "removed a node with a child";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't remove node: not a leaf");
    }
    try {
        insert(set, "x", 999);
        ADD_FAILURE() << "inserted under a missing parent";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to find reference node for nested set insert");
    }
    try {
        set.removeLeaf(*conn, 999);
        ADD_FAILURE() << "removed a missing node";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to find reference node for nested set insert");
    }
    EXPECT_EQ(shape(0), before);
    EXPECT_FALSE(conn->inTransaction());
}

TEST_P(NestedSetTree, FailedInsertUndoesTheShift)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "");
    uint64_t root = addRoot("root", 0);
    insert(set, "a", root);
    std::string before = shape(0);

    // The INSERT fails after both shifts ran.
    SqlFactory row;
    row.add("name", "bad");
    row.add("no_such_column", 1);
    row.add("lft", "kept");
    EXPECT_THROW(set.insertChild(*conn, row, root), DB::DBException);
    EXPECT_EQ(shape(0), before);
    checkInvariants(0);
    EXPECT_FALSE(conn->inTransaction());
    // The factory is the caller's again, its own value of a tree column too.
    EXPECT_EQ(row.size(), 3);
    EXPECT_STREQ(row.find("lft"), "kept");
    EXPECT_EQ(row.find("rgt"), nullptr);
}

TEST_P(NestedSetTree, RunsInsideTheCallersTransaction)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "");
    uint64_t root = addRoot("root", 0);
    std::string before = shape(0);
    conn->begin();
    insert(set, "a", root);
    EXPECT_TRUE(conn->inTransaction());
    EXPECT_EQ(shape(0), "root:1/4 a:2/3 ");
    conn->rollback();
    EXPECT_EQ(shape(0), before);
}

// A change that fails inside the caller's transaction leaves that
// transaction to the caller: still open, to roll back (or not) as it decides.
TEST_P(NestedSetTree, FailureInsideTheCallersTransactionLeavesItOpen)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "");
    uint64_t root = addRoot("root", 0);
    std::string before = shape(0);
    DB::Transaction transaction(*conn);
    insert(set, "a", root);
    SqlFactory bad;
    bad.add("no_such_column", 1);
    EXPECT_THROW(set.insertChild(*conn, bad, root), DB::DBException);
    EXPECT_TRUE(conn->inTransaction());
    EXPECT_TRUE(transaction.open());
    transaction.rollback();
    EXPECT_EQ(shape(0), before);
}

// A caller walking a result and changing the tree for each row keeps its
// statement open on the connection, where no transaction can begin.
TEST_P(NestedSetTree, WorksWhileTheCallerHasAStatementOpen)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "grp");
    uint64_t root = addRoot("root", 1);
    insert(set, "a", root);
    std::string before = shape(1);

    auto open = conn->prepare("SELECT id FROM tree ORDER BY id");
    open->execute();
    ASSERT_NE(open->fetchRow(), nullptr);

    // A failing insert shifts the numbers back.
    SqlFactory bad;
    bad.add("no_such_column", 1);
    EXPECT_THROW(set.insertChild(*conn, bad, root), DB::DBException);
    EXPECT_EQ(shape(1), before);
    EXPECT_FALSE(conn->inTransaction());

    uint64_t b = insert(set, "b", root);
    insert(set, "b1", b);
    EXPECT_EQ(shape(1), "root:1/8 a:2/3 b:4/7 b1:5/6 ");
    checkInvariants(1);
    set.removeLeaf(*conn, node("a").id);
    EXPECT_EQ(shape(1), "root:1/6 b:2/5 b1:3/4 ");
    checkInvariants(1);
    EXPECT_FALSE(conn->inTransaction());
    open.reset();
}

TEST_P(NestedSetTree, GroupsAreSeparateTrees)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "grp");
    uint64_t one = addRoot("one", 1);
    uint64_t two = addRoot("two", 2);
    insert(set, "one-a", one);
    insert(set, "two-a", two);
    insert(set, "two-b", two);
    EXPECT_EQ(shape(1), "one:1/4 one-a:2/3 ");
    EXPECT_EQ(shape(2), "two:1/6 two-a:2/3 two-b:4/5 ");
    EXPECT_EQ(node("two-b").group, 2u);
    checkInvariants(1);
    checkInvariants(2);

    set.removeLeaf(*conn, node("two-a").id);
    EXPECT_EQ(shape(1), "one:1/4 one-a:2/3 ");
    EXPECT_EQ(shape(2), "two:1/4 two-b:2/3 ");
    checkInvariants(2);
}

TEST_P(NestedSetTree, WithoutLevelColumn)
{
    exec("CREATE TABLE flat (id INTEGER AUTO_INCREMENT PRIMARY KEY, lft BIGINT UNSIGNED, rgt BIGINT UNSIGNED)");
    exec("INSERT INTO flat (lft, rgt) VALUES (1, 2)");
    NestedSet set("flat", "id", "lft", "rgt", "", "");
    SqlFactory row;
    uint64_t child = set.insertChild(*conn, row, 1);
    EXPECT_EQ(row.size(), 0);
    auto s = conn->prepare("SELECT lft, rgt FROM flat WHERE id = :1");
    s->bindUInt64(&child);
    s->execute();
    DB::Row* r = s->fetchRow();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->uint64("lft"), 2u);
    EXPECT_EQ(r->uint64("rgt"), 3u);
}

QV_ON_BOTH_BACKENDS(NestedSetTree);

} // namespace
