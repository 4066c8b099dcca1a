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
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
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
    void checkInvariants(uint64_t group, bool levels = true)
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
            if (!levels)
                continue;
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
    // One writer's change number n: mostly a creation, every third a
    // removal of a leaf, every fourth a move of a leaf under another row
    // (into the other group where there is one); a root is never removed or
    // moved. The rows are chosen from a
    // plain read inside the transaction, which also sets InnoDB's snapshot;
    // a row another writer took away meanwhile makes the change a no-op.
    static void change(DB::Connection& c, NestedSet& set, int writer, int n, int round)
    {
        DB::Transaction tx(c);
        std::vector<std::pair<uint64_t, bool>> rows; // id, leaf
        {
            auto s = c.prepare("SELECT id, lft, rgt FROM tree WHERE lft IS NOT NULL ORDER BY id");
            s->execute();
            while (DB::Row* r = s->fetchRow())
                rows.emplace_back(r->uint64("id"), r->uint64("lft") != 1 && r->uint64("rgt") == r->uint64("lft") + 1);
        }
        const size_t pick = static_cast<size_t>(writer * 7 + n * 13 + round) % rows.size();
        const size_t other = static_cast<size_t>(writer * 3 + n * 5 + round) % rows.size();
        try {
            if (n % 3 == 2 && rows[pick].second) {
                set.removeLeaf(c, rows[pick].first);
            } else if (n % 4 == 3 && rows[pick].second && rows[pick].first != rows[other].first) {
                set.detachLeaf(c, rows[pick].first);
                set.attachLeaf(c, rows[pick].first, rows[other].first);
            } else {
                SqlFactory row;
                const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(n);
                row.add("name", name.c_str());
                set.insertChild(c, row, rows[pick].first);
            }
        } catch (const DB::DBException&) {
            throw;
        } catch (const std::runtime_error&) {
            // Not a leaf any more, or gone: another writer came first.
            tx.rollback();
            return;
        }
        tx.commit();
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

// A move is a detach and an attach: within a tree, into another group, and
// a row outside every tree left alone by the detach. (The grouped tree here
// keeps levels too: an attach sets them.)
TEST_P(NestedSetTree, MovesKeepBothTrees)
{
    NestedSet set("tree", "id", "lft", "rgt", "lvl", "grp");
    uint64_t one = addRoot("one", 1);
    uint64_t two = addRoot("two", 2);
    uint64_t a = insert(set, "a", one);
    uint64_t b = insert(set, "b", one);
    uint64_t a1 = insert(set, "a1", a);
    insert(set, "x", two);

    {
        DB::Transaction tx(*conn);
        set.detachLeaf(*conn, a1);
        NestedSet::Place at = set.attachLeaf(*conn, a1, b);
        tx.commit();
        EXPECT_EQ(at.left, 5u);
        EXPECT_EQ(at.right, 6u);
        EXPECT_EQ(at.level, 2u);
        EXPECT_EQ(at.group, 1u);
    }
    EXPECT_EQ(shape(1), "one:1/8 a:2/3 b:4/7 a1:5/6 ");
    checkInvariants(1);

    {
        DB::Transaction tx(*conn);
        set.detachLeaf(*conn, a1);
        // Outside every tree now: a second detach changes nothing.
        set.detachLeaf(*conn, a1);
        set.attachLeaf(*conn, a1, two);
        tx.commit();
    }
    EXPECT_EQ(shape(1), "one:1/6 a:2/3 b:4/5 ");
    EXPECT_EQ(shape(2), "two:1/6 x:2/3 a1:4/5 ");
    EXPECT_EQ(node("a1").level, 1u);
    checkInvariants(1);
    checkInvariants(2);

    try {
        set.detachLeaf(*conn, one);
        ADD_FAILURE() << "detached a node with children";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Can't move node: not a leaf");
    }
    EXPECT_EQ(shape(1), "one:1/6 a:2/3 b:4/5 ");
}

// Writers on connections of their own change one tree at once, each change
// in its transaction after a plain read of the tree (as a save reads before
// it writes): creations, removals and moves, in one tree without groups and
// in two grouped ones. A conflict the database reports runs the transaction
// again, as a request would. Afterwards each tree holds every number once
// and its intervals are nested or disjoint.
TEST_P(NestedSetTree, ParallelWritersKeepEveryTree)
{
    struct Shape {
        const char* what;
        const char* level;
        const char* group;
        std::vector<uint64_t> groups;
    } shapes[] = {
        {"one tree with levels", "lvl", "", {0}},
        {"two trees by group", "", "grp", {1, 2}},
    };
    constexpr int kWriters = 8, kChanges = 12, kRounds = 3;
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(sh.what);
        NestedSet set("tree", "id", "lft", "rgt", sh.level, sh.group);
        for (int round = 0; round < kRounds; ++round) {
            exec("DELETE FROM tree");
            for (uint64_t g : sh.groups)
                addRoot(("root" + std::to_string(g)).c_str(), g);
            std::atomic<int> ready{0};
            std::atomic<int> conflicts{0};
            std::vector<std::string> failures(kWriters);
            std::vector<std::thread> writers;
            for (int w = 0; w < kWriters; ++w) {
                writers.emplace_back([&, w] {
                    driver->threadInit();
                    try {
                        std::unique_ptr<DB::Connection> own(backend->connect(*driver));
                        ready.fetch_add(1);
                        while (ready.load() < kWriters)
                            std::this_thread::yield();
                        for (int n = 0; n < kChanges; ++n) {
                            for (int attempt = 0;; ++attempt) {
                                try {
                                    change(*own, set, w, n, round);
                                    break;
                                } catch (const DB::TransactionConflict&) {
                                    conflicts.fetch_add(1);
                                    if (attempt == 20)
                                        throw;
                                }
                            }
                        }
                    } catch (const std::exception& e) {
                        failures[w] = e.what();
                    }
                    driver->threadCleanup();
                });
            }
            for (auto& t : writers)
                t.join();
            for (int w = 0; w < kWriters; ++w)
                EXPECT_EQ(failures[w], "") << "writer " << w;
            for (uint64_t g : sh.groups)
                checkInvariants(g, sh.level[0] != '\0');
            // No row the writers moved was left outside every tree.
            auto outside = conn->prepare("SELECT COUNT(*) AS n FROM tree WHERE lft IS NULL OR rgt IS NULL");
            outside->execute();
            EXPECT_EQ(outside->fetchRow()->uint64("n"), 0u);
        }
    }
}

QV_ON_BOTH_BACKENDS(NestedSetTree);

} // namespace
