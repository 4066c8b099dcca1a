/*
 * Rebuilds account and customer trees from their parent references, and mends stored spam scores,
 * as the first command word chooses. Both hierarchies take the same path: rows enter a Pool in
 * order of their stored left bound, the move functions draw them out into nested lists, the
 * rebuild functions fill in the new bounds, the dump functions print and detect differences, and
 * the update functions write the columns that differ. Old and new values travel together in each
 * record, so numbering must come before dumping and updating. Writes run through writeConfirmed()
 * on a transaction opened after the operator's answer.
 */
#include "server/Maintenance/DbRepair.h"

#include "server/Maintenance/Diag.h"
#include "server/Maintenance/SpamThresholds.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <deque>
#include <iostream>
#include <memory>
#include <unordered_map>
#include <vector>

namespace {

// Terminal colour sequences. A coloured piece of text has to be followed by kPlain, or the colour
// runs on into later output.
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kPlain = "\x1b[0m";

// The records loaded and not yet attached, in load order. Finding a
// record's children goes through an index by parent, so that attaching a
// tree of n records costs n look-ups, not n passes over the pool.
template <class T>
class Pool {
public:
    // The size and the index are read from _records, the member, because the parameter has been
    // moved from by then. This relies on _records being declared before _taken.
    explicit Pool(std::vector<T> records) : _records(std::move(records)), _taken(_records.size(), false)
    {
        // Indexes are queued in ascending order, so the children of one parent come out in the
        // order the query returned them.
        for (size_t i = 0; i < _records.size(); ++i)
            _byParent[parentOf(_records[i])].push_back(i);
    }

    // The first record in pool order whose parent is id, taken out.
    bool takeChild(uint32_t id, T& out)
    {
        auto it = _byParent.find(id);
        if (it == _byParent.end())
            return false;
        auto& waiting = it->second;
        // take() marks a record without removing its index from the queue, so stale entries are
        // dropped here, when they reach the front. Each index is popped at most once, which keeps
        // the total cost in proportion to the number of records.
        while (!waiting.empty() && _taken[waiting.front()])
            waiting.pop_front();
        if (waiting.empty())
            return false;
        const size_t i = waiting.front();
        waiting.pop_front();
        return take(i, out);
    }
    // Takes a record by position, whoever its parent is; false when it is already out. The index
    // is not checked, so it must be below size().
    bool take(size_t i, T& out)
    {
        if (_taken[i])
            return false;
        // The mark makes sure a record is handed out only once. Attaching therefore ends even when
        // parent references form a loop or a record names itself as its parent.
        _taken[i] = true;
        out = std::move(_records[i]);
        return true;
    }
    size_t size() const { return _records.size(); }
    bool taken(size_t i) const { return _taken[i]; }
    // Once a record is taken its slot holds a moved-from value, so callers look at taken(i) before
    // they read a slot that may have been emptied.
    T& at(size_t i) { return _records[i]; }

private:
    // These overloads decide which field counts as the parent reference; a further record type
    // needs one of its own.
    static uint32_t parentOf(const AccountT& a) { return a.parentId; }
    static uint32_t parentOf(const CustomerT& c) { return c.owner; }

    std::vector<T> _records;
    std::vector<bool> _taken;
    // Parent id to the waiting positions in _records. It is filled once in the constructor and
    // does not follow later changes to a record's parent.
    std::unordered_map<uint32_t, std::deque<size_t>> _byParent;
};

// Moves all descendants of record out of the pool, depth first. Records that cannot be reached
// from it stay in the pool, which is how the caller finds unattached ones.
void moveAccountsByParent(Pool<AccountT>& pool, AccountT& record)
{
    AccountT child;
    while (pool.takeChild(record.id, child)) {
        record.children.push_back(std::move(child));
        // The recursion fills the copy inside the list, not the local child, which has just been
        // moved from. A std::list keeps its elements in place, so the reference stays valid while
        // more siblings are added.
        moveAccountsByParent(pool, record.children.back());
    }
}

void moveCustomersByOwner(Pool<CustomerT>& pool, CustomerT& record)
{
    CustomerT child;
    while (pool.takeChild(record.id, child)) {
        // The level has to be set before the recursion, which derives the next level from it:
        // below a top customer with newLevel 1 the children get 2 and the grandchildren 3.
        child.newLevel = record.newLevel + 1;
        record.children.push_back(std::move(child));
        moveCustomersByOwner(pool, record.children.back());
    }
}

// The operator's answer: only the exact word "yes" confirms.
bool confirmed()
{
    std::cout << "\nWe're about to modify the database. Do you have a " << kRed << "backup" << kPlain
              << " and want to continue? Then type 'yes': " << std::flush;
    std::string word;
    // Reads a single word. At end of input the word stays empty, which counts as a refusal, as do
    // "y" and "Yes".
    std::cin >> word;
    std::cout << std::endl;
    return word == "yes";
}

void changeLine(const std::string& prefix, const char* label, const std::string& detail)
{
    std::cout << prefix << kRed << label << kPlain << detail << std::endl;
}

std::string pair(uint32_t left, uint32_t right)
{
    return std::to_string(left) + "/" + std::to_string(right);
}

// Runs the confirmed writes; a failure rolls back what this run wrote and
// says so before the error ends the command.
template <class Fn>
void writeConfirmed(DB::Transaction& tx, Fn&& fn)
{
    // Committing is left to the caller, after fn has returned. The rethrow means that the commit
    // following this call is not reached after a failure.
    try {
        fn();
    } catch (...) {
        tx.rollback();
        std::cout << kRed << "Error occured - aborting!" << kPlain << std::endl;
        throw;
    }
}

} // namespace

// A record without children gets back counter + 1, so its bounds are adjacent. Called with counter
// 1 for two childless accounts, it gives them 2/3 and 4/5 and returns 6, the right bound of the
// account above them.
uint32_t rebuildAccountNestedSet(std::list<AccountT>& list, uint32_t counter)
{
    for (auto& a : list) {
        a.newLeft = ++counter;
        counter = rebuildAccountNestedSet(a.children, counter);
        a.newRight = counter;
    }
    return counter + 1;
}

// Numbers customers as rebuildAccountNestedSet() does accounts, but is also called on the list of
// top customers, with counter 0. A first top customer with one childless child gets 1/4, the child
// 2/3, and the next childless top customer 5/6.
uint32_t rebuildNestedSet(std::list<CustomerT>& list, uint32_t counter)
{
    for (auto& c : list) {
        c.newLeft = ++counter;
        counter = rebuildNestedSet(c.children, counter);
        c.newRight = counter;
    }
    return counter + 1;
}

// Searches depth first and returns a pointer into the list itself, or null. The pointer stays
// valid while customers are added, since list elements do not move, so the caller may append to
// the children of the result.
CustomerT* searchCustomer(std::list<CustomerT>& list, uint32_t id)
{
    for (auto& c : list) {
        if (c.id == id)
            return &c;
        if (CustomerT* found = searchCustomer(c.children, id))
            return found;
    }
    return nullptr;
}

bool dumpAccounts(const std::list<AccountT>& list, const std::string& prefix)
{
    bool changes = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const AccountT& a = *it;
        std::cout << prefix << "+-" << a.id << " (" << a.name << ")" << std::endl;
        // Below the last sibling the branch line ends, so its subtree is indented with blanks;
        // below the others the vertical bar goes on.
        const std::string inner = prefix + (std::next(it) == list.end() ? "  " : "| ");
        if (a.left != a.newLeft || a.right != a.newRight) {
            changeLine(inner, "fixing nested set:", " old=" + pair(a.left, a.right) + ", new=" + pair(a.newLeft, a.newRight));
            changes = true;
        }
        // The recursive call must stand on the left of ||. The other way round, a change already
        // found would cut the evaluation short and the subtree would not be printed.
        changes = dumpAccounts(a.children, inner) || changes;
    }
    return changes;
}

bool dumpCustomers(const std::list<CustomerT>& list, const std::string& prefix)
{
    bool changes = false;
    for (auto it = list.begin(); it != list.end(); ++it) {
        const CustomerT& c = *it;
        std::cout << prefix << "+-" << c.id;
        if (!c.cid.empty())
            std::cout << " (CustomerID: " << c.cid << ")";
        if (c.accountCount != 0)
            std::cout << " " << c.accountCount << " accounts";
        std::cout << std::endl;
        const std::string inner = prefix + (std::next(it) == list.end() ? "  " : "| ");
        if (c.level != c.newLevel) {
            changeLine(inner, "fixing level:",
                       " old=" + std::to_string(c.level) + ", new=" + std::to_string(c.newLevel));
            changes = true;
        }
        if (c.left != c.newLeft || c.right != c.newRight) {
            changeLine(inner, "fixing nested set:", " old=" + pair(c.left, c.right) + ", new=" + pair(c.newLeft, c.newRight));
            changes = true;
        }
        if (c.owner != c.newOwner) {
            changeLine(inner, "fixing owner:",
                       " old=" + std::to_string(c.owner) + ", new=" + std::to_string(c.newOwner));
            changes = true;
        }
        // As in dumpAccounts(), the call comes first so that the subtree is printed even when a
        // change is already known.
        changes = dumpCustomers(c.children, inner) || changes;
    }
    return changes;
}

namespace {

void runUpdate(DB::Connection& conn, const std::string& sql)
{
    // Printed before it is executed, so when a statement fails it is the last one on the
    // operator's screen.
    std::cout << " - " << sql << std::endl;
    auto st = conn.prepare(sql.c_str());
    st->execute();
}

// Puts separators between the parts only: two parts give "HC_RCIDLEFT=4, HC_RCIDRIGHT=5", one part
// stands without a comma.
std::string joined(const std::vector<std::string>& parts)
{
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : ", ") + p;
    return out;
}

} // namespace

// Expects newLeft and newRight to be filled in for the whole tree. A record whose bounds are
// unchanged causes no statement, but its children are still visited.
void updateAccounts(DB::Connection& conn, const std::list<AccountT>& list)
{
    for (const auto& a : list) {
        std::vector<std::string> set;
        if (a.left != a.newLeft)
            set.push_back("HC_RCIDLEFT=" + std::to_string(a.newLeft));
        if (a.right != a.newRight)
            set.push_back("HC_RCIDRIGHT=" + std::to_string(a.newRight));
        if (!set.empty())
            runUpdate(conn, "UPDATE HOSTINGCONTRACTS SET " + joined(set) + " WHERE HC_ID=" + std::to_string(a.id));
        updateAccounts(conn, a.children);
    }
}

// Works like updateAccounts(), with level and owner as further columns. CUST_OWNER is written only
// for customers that were given a new owner during the repair.
void updateCustomers(DB::Connection& conn, const std::list<CustomerT>& list)
{
    for (const auto& c : list) {
        std::vector<std::string> set;
        if (c.level != c.newLevel)
            set.push_back("CUST_IDLEVEL=" + std::to_string(c.newLevel));
        if (c.left != c.newLeft)
            set.push_back("CUST_IDLEFT=" + std::to_string(c.newLeft));
        if (c.right != c.newRight)
            set.push_back("CUST_IDRIGHT=" + std::to_string(c.newRight));
        if (c.owner != c.newOwner)
            set.push_back("CUST_OWNER=" + std::to_string(c.newOwner));
        if (!set.empty())
            runUpdate(conn, "UPDATE CUSTOMERS SET " + joined(set) + " WHERE CUST_ID=" + std::to_string(c.id));
        updateCustomers(conn, c.children);
    }
}

int DbRepair::repair(const Maintenance::CommandArgs& command)
{
    // Declared before the connection so that it is destroyed after it.
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn = Maintenance::connectConfigured(driver);
    const auto& args = command.words;
    // Without a further word nothing is repaired and the command succeeds; only the first word is
    // looked at.
    if (args.empty())
        return 0;
    if (args.front() == "customers")
        return repairCustomerNestesSet(*conn);
    if (args.front() == "accounts")
        return repairAccountsNestesSets(*conn);
    if (args.front() == "mailboxes")
        return repairSpamThresholds(*conn);
    std::cerr << "Unknown command" << std::endl;
    return 64;
}

namespace {

// One reseller contract tree as read: its rows in the order of their left
// bounds, and the rebuilt tree the operator confirmed.
struct ConfirmedTree {
    uint32_t root = 0;
    // Kept as they were read, to be compared with a second reading just before the tree is
    // written.
    std::vector<AccountT> rows;
    std::list<AccountT> tree;
};

std::vector<AccountT> loadAccountTree(DB::Connection& conn, uint32_t root)
{
    std::vector<AccountT> loaded;
    // The order by left bound matters twice: siblings keep their stored order when they are
    // renumbered, and sameTree() compares two readings position by position.
    auto st = conn.prepare("SELECT HC_ID, HC_NAME, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS "
                           "WHERE HC_RCIDROOT=:1 ORDER BY HC_RCIDLEFT");
    st->bindUInt32(&root);
    st->execute();
    while (DB::Row* row = st->fetchRow()) {
        AccountT a;
        a.id = row->uint32("HC_ID");
        a.name = Maintenance::columnText(*row, "HC_NAME", "-null-");
        a.parentId = row->uint32("HC_RCID");
        a.left = a.newLeft = row->uint32("HC_RCIDLEFT");
        a.right = a.newRight = row->uint32("HC_RCIDRIGHT");
        loaded.push_back(std::move(a));
    }
    return loaded;
}

// Whether two readings of a tree hold the same contracts in the same
// places.
bool sameTree(const std::vector<AccountT>& a, const std::vector<AccountT>& b)
{
    // Names are not compared, so renaming a contract does not stop its tree from being written. An
    // added or removed contract shows in the size, a moved one in its parent or bounds.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].parentId != b[i].parentId || a[i].left != b[i].left ||
            a[i].right != b[i].right)
            return false;
    return true;
}

} // namespace

int DbRepair::repairAccountsNestesSets(DB::Connection& conn)
{
    // Read and planned without a transaction: the operator may take his
    // time over each answer, and on SQLite a transaction holds the write
    // lock against the running panel from its BEGIN. The confirmed trees
    // are written at the end, together, in one short transaction.
    std::vector<uint32_t> roots;
    {
        auto st = conn.prepare(
            "SELECT DISTINCT HC_RCIDROOT FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT IS NOT NULL ORDER BY HC_RCIDROOT");
        st->execute();
        while (DB::Row* row = st->fetchRow())
            roots.push_back(row->uint32("HC_RCIDROOT"));
    }
    std::vector<ConfirmedTree> confirmedTrees;
    for (uint32_t root : roots) {
        std::vector<AccountT> rows = loadAccountTree(conn, root);
        // The pool works on a copy, because the rows themselves are needed unchanged for the later
        // comparison.
        Pool<AccountT> pool(rows);
        std::list<AccountT> tree;
        // The contract whose id equals the root is taken first. If it names itself as parent, it
        // is thereby already out of the pool and cannot become its own child.
        for (size_t i = 0; i < pool.size(); ++i)
            if (pool.at(i).id == root) {
                tree.emplace_back();
                pool.take(i, tree.back());
                break;
            }
        if (tree.empty()) {
            std::cout << "-> no account found with HC_RCIDROOT=" << root << std::endl;
            continue;
        }
        moveAccountsByParent(pool, tree.back());
        bool unattached = false;
        // What is left cannot be reached from the root: its parent is not among these rows, or its
        // parent references lead round in a circle. One such account is enough to skip the tree,
        // since leftover rows would keep their old bounds among the new ones.
        for (size_t i = 0; i < pool.size(); ++i) {
            if (pool.taken(i))
                continue;
            if (!unattached)
                std::cout << "- parents not found for accounts at HC_RCIDROOT=" << root << ":" << std::endl;
            unattached = true;
            std::cout << "  - " << pool.at(i).id << " (" << pool.at(i).name << ")" << std::endl;
        }
        if (unattached) {
            std::cout << "  -> skipping..." << std::endl;
            continue;
        }
        AccountT& top = tree.back();
        // The top takes 1 and its children are numbered from there: without children its right
        // bound is 2, with one childless child it is 4.
        top.newLeft = 1;
        top.newRight = rebuildAccountNestedSet(top.children, 1);
        // Printing is also the test: the result says whether any bound in the tree differs, and
        // the question is asked only then.
        if (!dumpAccounts(tree, "")) {
            std::cout << kGreen << "No fix required." << kPlain << std::endl;
        } else if (confirmed()) {
            confirmedTrees.push_back({root, std::move(rows), std::move(tree)});
        } else {
            std::cout << "Ok, skipping..." << std::endl;
        }
    }
    if (confirmedTrees.empty())
        return 0;

    // A tree the panel changed while the operator read it is left alone:
    // its new numbers were made for the rows as they were.
    DB::Transaction tx(conn);
    // Counts the trees written. The messages wait until after the commit, so that "Done." is not
    // shown for a tree that is then rolled back.
    size_t done = 0;
    writeConfirmed(tx, [&] {
        for (const ConfirmedTree& c : confirmedTrees) {
            // The second reading runs in the same transaction as the updates. A changed tree is
            // passed over without an error, so the other confirmed trees are still written.
            if (!sameTree(loadAccountTree(conn, c.root), c.rows)) {
                std::cout << kRed << "- the contracts at HC_RCIDROOT=" << c.root
                          << " changed since they were read" << kPlain << "\n  -> skipping..." << std::endl;
                continue;
            }
            updateAccounts(conn, c.tree);
            ++done;
        }
    });
    tx.commit();
    for (size_t i = 0; i < done; ++i)
        std::cout << kGreen << "Done." << kPlain << std::endl;
    return 0;
}

int DbRepair::repairCustomerNestesSet(DB::Connection& conn)
{
    std::vector<CustomerT> loaded;
    {
        // HCCOUNT decides the fate of a customer who ends up without a parent: with contracts he
        // blocks the repair, without any he is deleted.
        auto st = conn.prepare("SELECT CUSTOMERS.*, (SELECT COUNT(*) FROM HOSTINGCONTRACTS WHERE "
                               "HC_CUSTOMERID=CUST_ID) AS HCCOUNT FROM CUSTOMERS ORDER BY CUST_IDLEFT");
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            CustomerT c;
            c.cid = Maintenance::columnText(*row, "CUST_CID");
            c.id = row->uint32("CUST_ID");
            c.level = c.newLevel = row->uint32("CUST_IDLEVEL");
            c.left = c.newLeft = row->uint32("CUST_IDLEFT");
            c.right = c.newRight = row->uint32("CUST_IDRIGHT");
            // The new values start out equal to the stored ones, so a value no later step touches
            // compares as unchanged and is not updated.
            c.owner = c.newOwner = row->uint32("CUST_OWNER");
            c.accountCount = row->uint32("HCCOUNT");
            loaded.push_back(std::move(c));
        }
    }
    Pool<CustomerT> pool(std::move(loaded));

    // Every customer of level 1 tops a tree of its own.
    std::list<CustomerT> roots;
    // The stored level picks the tops. A customer of level 1 who was already attached below an
    // earlier top is out of the pool, so he is not made a top as well and gets his level from his
    // owner.
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool.taken(i) || pool.at(i).level != 1)
            continue;
        roots.emplace_back();
        pool.take(i, roots.back());
        roots.back().newLevel = 1;
        moveCustomersByOwner(pool, roots.back());
    }

    // A customer whose owner is gone goes below the owner that all its
    // contracts (those naming another owner) agree on.
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool.taken(i))
            continue;
        CustomerT& s = pool.at(i);
        std::cout << "- customer without owner: " << s.id;
        if (!s.cid.empty())
            std::cout << " (CustomerID: " << s.cid << ")";
        std::cout << " owner=" << s.owner << std::endl;
        // Without contracts there is nothing to derive an owner from; the customer stays in the
        // pool and is marked for deletion further down.
        if (s.accountCount == 0)
            continue;
        bool haveCandidate = false, agree = true;
        uint32_t candidate = 0;
        {
            auto st = conn.prepare("SELECT HC.HC_ID, HC.HC_NAME, HC.HC_RCID, HC.HC_RCIDROOT, HC.HC_RCIDLEFT, "
                                   "HC.HC_RCIDRIGHT, HC.HC_OWNERID, RHC.HC_CUSTOMERID AS RHC_CUSTOMERID FROM "
                                   "HOSTINGCONTRACTS HC LEFT JOIN HOSTINGCONTRACTS RHC ON (HC.HC_RCID=RHC.HC_ID) WHERE "
                                   "HC.HC_CUSTOMERID=:1");
            st->bindUInt32(&s.id);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                std::cout << "  - account " << Maintenance::columnText(*row, "HC_NAME") << " (ID " << row->uint32("HC_ID") << ")";
                const bool hasOwner = !row->isNull("HC_OWNERID");
                const uint32_t owner = row->uint32("HC_OWNERID");
                // This mismatch is only shown to the operator; it has no influence on the choice
                // of the new owner.
                if (hasOwner && !row->isNull("RHC_CUSTOMERID") && row->uint32("RHC_CUSTOMERID") != owner)
                    std::cout << " (reseller=" << row->uint32("RHC_CUSTOMERID") << " <> owner=" << owner << "!)";
                // Contracts without an owner, or naming the one already stored, do not count. With
                // a stored owner of 7, contracts naming 7, 12 and 12 give candidate 12, while 12
                // and 15 disagree and leave the customer where he is.
                if (hasOwner && owner != s.owner) {
                    std::cout << " owner=" << owner;
                    if (!haveCandidate) {
                        candidate = owner;
                        haveCandidate = true;
                    } else if (owner != candidate) {
                        agree = false;
                    }
                }
                std::cout << std::endl;
            }
        }
        if (!haveCandidate || !agree)
            continue;
        // Only customers already in a tree can be found, including those re-attached earlier in
        // this loop. A candidate still waiting in the pool is no parent yet.
        CustomerT* parent = searchCustomer(roots, candidate);
        if (!parent)
            continue;
        std::cout << "  -> assigning customer to new owner " << candidate << std::endl;
        // Set before take(), because the record is moved into the tree together with these values;
        // s must not be used after that.
        s.newOwner = candidate;
        s.newLevel = parent->newLevel + 1;
        parent->children.emplace_back();
        pool.take(i, parent->children.back());
    }

    // All tops share one run of numbers. It has to wait until the re-attachments are finished,
    // since each added customer shifts the bounds that follow.
    rebuildNestedSet(roots, 0);
    bool changes = dumpCustomers(roots, "");

    bool blocked = false, listed = false;
    std::vector<uint32_t> deletions;
    for (size_t i = 0; i < pool.size(); ++i) {
        if (pool.taken(i))
            continue;
        if (!listed)
            std::cout << kRed << "Customers without parent:" << kPlain << std::endl;
        listed = true;
        const CustomerT& s = pool.at(i);
        std::cout << "- " << s.id;
        if (!s.cid.empty())
            std::cout << " (CustomerID: " << s.cid << ")";
        std::cout << " owner=" << s.owner;
        if (s.accountCount != 0) {
            std::cout << " => " << s.accountCount << " accounts, PROBLEM!" << std::endl;
            blocked = true;
        } else {
            std::cout << " => no accounts, DELETING" << std::endl;
            deletions.push_back(s.id);
            // A deletion alone makes the run ask for confirmation, even when the trees need no
            // change.
            changes = true;
        }
    }
    // Leaves before the question is asked, so a single customer of this kind also holds back all
    // the other changes shown above.
    if (blocked)
        return 65;
    if (!changes) {
        std::cout << kGreen << "No fix required." << kPlain << std::endl;
        return 0;
    }
    if (!confirmed()) {
        std::cout << "Ok, aborting..." << std::endl;
        return 0;
    }
    DB::Transaction tx(conn);
    // Updates and deletions share one transaction, so an error in a deletion also takes back the
    // new numbering.
    writeConfirmed(tx, [&] {
        updateCustomers(conn, roots);
        for (uint32_t id : deletions) {
            auto st = conn.prepare("DELETE FROM CUSTOMERS WHERE CUST_ID=:1");
            st->bindUInt32(&id);
            st->execute();
        }
    });
    tx.commit();
    std::cout << kGreen << "Done." << kPlain << std::endl;
    return 0;
}

int DbRepair::repairSpamThresholds(DB::Connection& conn)
{
    const auto found = SpamThresholds::outOfRange(conn);
    if (found.empty()) {
        std::cout << kGreen << "No fix required." << kPlain << std::endl;
        return 0;
    }
    for (const auto& f : found)
        changeLine("- mailbox " + f.address + " (" + std::to_string(f.mailbox) + "): ", "fixing spam threshold:",
                   std::string(" ") + f.column + " old=" + SpamThresholds::shown(f.stored) +
                       ", new=" + SpamThresholds::shown(f.mended));
    if (!confirmed()) {
        std::cout << "Ok, aborting..." << std::endl;
        return 0;
    }
    // Only a score still as it was read: one a person changed through the
    // panel while the operator read the list is the person's.
    DB::Transaction tx(conn);
    writeConfirmed(tx, [&] {
        for (const auto& f : found) {
            // The column name is part of the statement text because a parameter can only stand for
            // a value. With the stored score in the condition, a row changed in the meantime
            // matches nothing and the statement ends without an error.
            const std::string sql = std::string("UPDATE MAILBOXES SET ") + f.column + "=:1 WHERE MB_ID=:2 AND " +
                                    f.column + "=:3";
            auto st = conn.prepare(sql.c_str());
            // The bind calls take addresses, so the values are copied into variables of matching
            // types that live until after execute(). They are bound in the order of :1, :2 and :3.
            int64_t mended = f.mended, stored = f.stored;
            uint64_t id = f.mailbox;
            st->bindInt64(&mended);
            st->bindUInt64(&id);
            st->bindInt64(&stored);
            st->execute();
        }
    });
    tx.commit();
    std::cout << kGreen << "Done." << kPlain << " The mailboxes' next change sends the scores to their mail server."
              << std::endl;
    return 0;
}
