/*
 * Checks the panel database and reports what it finds, or, with "delete", lists the rows that hold
 * on to a given row. check() opens the connection and runs every check in turn, folding the
 * verdicts into one exit status; RRD ages and table sizes are printed without affecting it. The
 * two tree checks work alike: a recursive walk follows the parent references, counts what lies
 * below each node and compares that with the stored left and right numbers, and then numbersOnce()
 * looks at the numbers of the tree as a whole. checkDelete() checks the names it was given before
 * checkRestrictingRows() builds SQL from them.
 */
#include "server/Maintenance/DbCheck.h"

#include "common/MySqlText.h"
#include "server/Maintenance/Diag.h"
#include "server/Maintenance/SpamThresholds.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iomanip>
#include <iostream>
#include <memory>
#include <vector>

namespace {

using Stmt = std::unique_ptr<DB::Statement>;

// The bound rules shared by both trees; each broken one is reported under
// label. False when one was broken.
bool boundsInsideParent(const std::string& label, uint64_t l, uint64_t r, uint64_t parentLeft, uint64_t parentRight)
{
    // The lambda only records the failure, so one call reports every broken rule. Equal numbers
    // count as broken too, since no two bounds may coincide. Inside a parent (2, 9), a child (3,
    // 6) passes, while (3, 12) is reported once, for idRight >= parentIdRight.
    bool ok = true;
    auto fail = [&](const char* suffix) {
        std::cerr << label << suffix << std::endl;
        ok = false;
    };
    if (l >= r)
        fail(": idRight <= idLeft");
    if (l >= parentRight)
        fail(": idLeft >= parentIdRight");
    if (r >= parentRight)
        fail(": idRight >= parentIdRight");
    if (r <= parentLeft)
        fail(": idRight <= parentIdLeft");
    return ok;
}

// What (left, right) should enclose: (r - l - 1) / 2 nodes, the division of
// signed numbers, so that broken bounds give a negative expectation rather
// than a huge one.
int64_t expectedBelow(uint64_t l, uint64_t r)
{
    // The subtraction wraps as unsigned and the cast makes it signed again. Bounds (2, 7) give 4 /
    // 2 = 2 nodes; reversed bounds (7, 2) give -6 / 2 = -3.
    return static_cast<int64_t>(r - l - 1) / 2;
}

// Compares the stored width of a node with counted, the number of all its descendants and not just
// its children.
bool sizeMatches(const std::string& label, uint64_t l, uint64_t r, uint64_t counted)
{
    bool ok = true;
    // Every descendant takes two numbers, so a sound width is odd. The test is needed beside the
    // count because the division rounds: (2, 6) gives 3 / 2 = 1 and would pass with one
    // descendant.
    if ((r - l) % 2 == 0) {
        std::cerr << label << ": idRight - idLeft is even" << std::endl;
        ok = false;
    }
    const int64_t expected = expectedBelow(l, r);
    if (static_cast<int64_t>(counted) != expected) {
        std::cerr << label << ": invalid number of childs: got " << counted << ", expected " << expected
                  << std::endl;
        ok = false;
    }
    return ok;
}

// A tree's left and right numbers are 1..2n, each once. Writers that shifted
// from the same number leave some twice and others missing while every
// interval may still lie in its parent's.
bool numbersOnce(const std::string& label, DB::Statement& numbers)
{
    // The statement arrives prepared and with its values bound; its first two columns must be the
    // left and the right number.
    numbers.execute();
    std::vector<uint64_t> seen;
    while (DB::Row* row = numbers.fetchRow()) {
        seen.push_back(row->uint64(static_cast<unsigned short>(0)));
        seen.push_back(row->uint64(static_cast<unsigned short>(1)));
    }
    std::sort(seen.begin(), seen.end());
    bool ok = true;
    // After sorting, position i must hold i + 1. The numbers 1, 2, 2, 4 fail at the third place,
    // where 3 is due, and are reported as 3 distinct numbers of 4. A statement without rows
    // passes.
    for (size_t i = 0; i < seen.size() && ok; ++i)
        ok = seen[i] == i + 1;
    if (!ok) {
        // std::unique drops only neighbouring duplicates, so it relies on the sort above.
        const size_t distinct = static_cast<size_t>(std::unique(seen.begin(), seen.end()) - seen.begin());
        std::cerr << label << ": " << distinct << " distinct numbers of " << seen.size() << ", expected each of 1.."
                  << seen.size() << " once" << std::endl;
    }
    return ok;
}

// Decides whether a name from the command line may be pasted into SQL, where it can't be bound as
// a value.
bool plainIdentifier(const std::string& name)
{
    if (name.empty())
        return false;
    // isalnum is undefined for negative values, hence the unsigned char. Depending on the locale
    // it may accept letters above 127, so these are refused separately.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_') || c > 127)
            return false;
    return true;
}

// A name from the database's own catalogue, quoted as each database reads
// an identifier: a table of another schema may have any name.
std::string sqliteQuoted(const std::string& name)
{
    // A quote inside the name is doubled, so that it doesn't end the identifier: a"b becomes
    // "a""b".
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + "\"";
}

// Returns the first column of the table's primary key, or an empty string when there is none. The
// table name goes into the statement as it is, so the caller must have quoted it or checked it
// with plainIdentifier().
std::string primaryKeyOf(DB::Connection& conn, const std::string& quotedTable, bool isSqlite)
{
    if (isSqlite) {
        // In table_info, pk is a column's place in the primary key counted from 1, and 0 for
        // columns outside it; 1 is therefore the first column of a key over several.
        auto st = conn.prepare_passthrough("sqlite", ("PRAGMA table_info(" + quotedTable + ")").c_str(), 0);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            if (row->int32("pk") == 1)
                return Maintenance::columnText(*row, "name");
        return "";
    }
    auto st =
        conn.prepare_passthrough("mysql", ("SHOW KEYS FROM " + quotedTable + " WHERE Key_name = 'PRIMARY'").c_str(), 0);
    st->execute();
    if (DB::Row* row = st->fetchRow())
        return Maintenance::columnText(*row, "Column_name");
    return "";
}

// One foreign key column that points at the examined table and stops a delete. childPrimaryKey is
// empty when the child has no primary key.
struct ForeignKeyRef {
    std::string childTable;
    std::string fkColumn;
    std::string referencedColumn;
    std::string childPrimaryKey;
};

// Works in three steps: find the primary key value of the row that column and value name, collect
// the foreign keys that would refuse its deletion, then search each child table for rows holding
// that key value. It only reads and prints; nothing is deleted.
void checkRestrictingRows(DB::Connection& conn, const std::string& table, const std::string& column,
                          const std::string& value, bool isSqlite)
{
    // Both names were checked to be plain identifiers: as given they are
    // what the database reads.
    const std::string key = primaryKeyOf(conn, table, isSqlite);
    if (key.empty()) {
        std::cerr << "  Could not find primary key column in '" << table << "'" << std::endl;
        return;
    }
    std::string keyValue;
    {
        // The value is bound, so it may contain anything. If several rows match, only one of them
        // is examined.
        auto st = conn.prepare(("SELECT " + key + " FROM " + table + " WHERE " + column + " = :1 LIMIT 1").c_str());
        st->bindString(value.c_str());
        st->execute();
        if (DB::Row* row = st->fetchRow(); row && !row->isNull(static_cast<unsigned short>(0)))
            keyValue = row->string(static_cast<unsigned short>(0));
    }
    // An empty string stands for no row and for a NULL key alike, and a key that is itself an
    // empty text ends here too.
    if (keyValue.empty()) {
        std::cerr << "  No row found in '" << table << "' where " << column << " = " << value << std::endl;
        return;
    }

    std::vector<ForeignKeyRef> refs;
    if (isSqlite) {
        // SQLite lists foreign keys per child table, so every table has to be asked for the ones
        // it declares. The names are gathered first and the statement is closed before the loop
        // prepares others.
        std::vector<std::string> tables;
        {
            auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'");
            st->execute();
            while (DB::Row* row = st->fetchRow())
                tables.push_back(Maintenance::columnText(*row, "name"));
        }
        for (const auto& child : tables) {
            const std::string childKey = primaryKeyOf(conn, sqliteQuoted(child), true);
            auto st =
                conn.prepare_passthrough("sqlite", ("PRAGMA foreign_key_list(" + sqliteQuoted(child) + ")").c_str(), 0);
            st->execute();
            while (DB::Row* row = st->fetchRow()) {
                const std::string onDelete = Maintenance::columnText(*row, "on_delete");
                // Only RESTRICT and NO ACTION refuse the delete; with CASCADE, SET NULL or SET
                // DEFAULT the child rows are changed instead. SQLite reports NO ACTION for a key
                // declared without an ON DELETE clause.
                if (Maintenance::columnText(*row, "table") != table || (onDelete != "RESTRICT" && onDelete != "NO ACTION"))
                    continue;
                // A key declared without its columns refers to the parent's
                // primary key.
                std::string to = Maintenance::columnText(*row, "to");
                refs.push_back({child, Maintenance::columnText(*row, "from"), to.empty() ? key : to, childKey});
            }
        }
    } else {
        // The rows are held here without their child keys, so that this statement is finished
        // before primaryKeyOf() prepares its own on the same connection.
        std::vector<ForeignKeyRef> found;
        {
            auto st = conn.prepare_passthrough(
                "mysql",
                // Both tables of information_schema are named by their own
                // look-up columns with constants: joined on each other's
                // rows, MariaDB opens every table of every database.
                "SELECT kcu.TABLE_NAME AS child_table, kcu.COLUMN_NAME AS fk_column, kcu.REFERENCED_COLUMN_NAME AS "
                "referenced_column FROM information_schema.KEY_COLUMN_USAGE kcu WHERE kcu.TABLE_SCHEMA = DATABASE() "
                "AND kcu.REFERENCED_TABLE_NAME = ? AND EXISTS (SELECT 1 FROM information_schema.REFERENTIAL_CONSTRAINTS "
                "rc WHERE rc.CONSTRAINT_SCHEMA = DATABASE() AND rc.REFERENCED_TABLE_NAME = ? AND rc.TABLE_NAME = "
                "kcu.TABLE_NAME AND rc.CONSTRAINT_NAME = kcu.CONSTRAINT_NAME AND rc.DELETE_RULE IN ('RESTRICT', "
                "'NO ACTION'))",
                2);
            // Each ? takes its own value, so the table is bound twice. In the numbered form used
            // with prepare(), a repeated :1 is bound once.
            st->bindString(table.c_str());
            st->bindString(table.c_str());
            st->execute();
            while (DB::Row* row = st->fetchRow())
                found.push_back(
                    {Maintenance::columnText(*row, "child_table"), Maintenance::columnText(*row, "fk_column"), Maintenance::columnText(*row, "referenced_column"), ""});
        }
        for (auto& ref : found) {
            ref.childPrimaryKey = primaryKeyOf(conn, mysqltext::identifier(ref.childTable), false);
            refs.push_back(std::move(ref));
        }
    }
    if (refs.empty()) {
        std::cout << "  No RESTRICT/NO ACTION constraints found pointing to " << table << std::endl;
        return;
    }
    for (const auto& ref : refs) {
        std::cout << "- checking " << ref.referencedColumn << std::endl;
        // Only keys on the primary key name the row by the value we have.
        if (ref.referencedColumn != key)
            continue;
        std::string sql = "SELECT " + ref.fkColumn;
        // The child's primary key is selected as well, so that the user can tell the blocking rows
        // apart: the foreign key value is the same in all of them.
        if (!ref.childPrimaryKey.empty())
            sql += ", " + ref.childPrimaryKey;
        // At most 50 rows are shown for each key; a longer list is cut off without a note.
        sql += " FROM " + ref.childTable + " WHERE " + ref.fkColumn + " = :1 LIMIT 50";
        auto st = conn.prepare(sql.c_str());
        st->bindString(keyValue.c_str());
        st->execute();
        // The heading waits for the first row, so a child table that blocks nothing prints none.
        bool first = true;
        while (DB::Row* row = st->fetchRow()) {
            if (first)
                std::cout << "  Table '" << ref.childTable << "' blocks deletion with:" << std::endl;
            first = false;
            std::cout << "    " << ref.fkColumn << " = " << Maintenance::columnText(*row, ref.fkColumn.c_str());
            if (!ref.childPrimaryKey.empty())
                std::cout << " (PK: " << ref.childPrimaryKey << " = " << Maintenance::columnText(*row, ref.childPrimaryKey.c_str())
                          << ")";
            std::cout << std::endl;
        }
    }
}

} // namespace

// Without words it runs the whole check; the only word accepted as a sub-command is "delete".
int DbCheck::check(const Maintenance::CommandArgs& command)
{
    // Declared before the connection and therefore destroyed after it, also when an exception
    // leaves the function.
    std::unique_ptr<DB::Driver> driver;
    std::unique_ptr<DB::Connection> conn = Maintenance::connectConfigured(driver);
    const auto& args = command.words;
    if (!args.empty()) {
        // The driver calls itself "SQLite", whereas checkTableSize() compares the configured name
        // "sqlite"; the two spellings are not interchangeable.
        if (args.front() == "delete")
            return checkDelete(*conn, std::string(driver->getName()) == "SQLite", command);
        std::cerr << "Unknown command" << std::endl;
        return 64;
    }

    // The colour codes are written only to a terminal, which keeps them out of redirected output.
    const bool terminal = isatty(STDOUT_FILENO);
    if (terminal)
        std::cout << "\x1b[37m";
    std::cout << "Checking database integrity..." << std::endl;
    if (terminal)
        std::cout << "\x1b[0m" << std::flush;

    std::cout << "- checking nested set of customers" << std::endl;
    bool ok = checkCustomerNestedSet(*conn);
    std::cout << "- checking nested set of accounts" << std::endl;
    // The call stands before && ok in this and the following lines, so each check runs even after
    // an earlier one failed. The other way round, the first finding would hide all later ones.
    ok = checkAccountNestedSet(*conn) && ok;
    std::cout << "- checking for accounts with invalid mail server" << std::endl;
    ok = checkInvalidMailserver(*conn) && ok;
    std::cout << "- checking spam thresholds of mailboxes" << std::endl;
    ok = checkSpamThresholds(*conn) && ok;
    std::cout << "- checking age of RRD data" << std::endl;
    checkRrdCount(*conn);
    checkTableSize(*conn, (*cfg)["db_driver"], (*cfg)["db_name"]);
    // Nothing below needs the database, so the connection is closed before the verdict is printed.
    conn.reset();

    if (ok) {
        std::cout << "All checks passed." << std::endl;
        return 0;
    }
    std::cerr << "Errors found!" << std::endl;
    return 65;
}

// Returns 0 whenever the arguments are well formed, whether blocking rows, no rows or no such row
// were found; the answer is in the output alone.
int DbCheck::checkDelete(DB::Connection& conn, bool isSqlite, const Maintenance::CommandArgs& command)
{
    const std::vector<std::string>& args = command.words;
    // The word "delete" is counted, so TABLE, COLUMN and VALUE are args[1] to args[3].
    if (args.size() != 4) {
        std::cerr << "Invalid number of arguments; usage: --db-check delete <TABLE> <COLUMN> <VALUE>" << std::endl;
        return 64;
    }
    // TABLE and COLUMN become part of the statements' text.
    for (size_t i = 1; i <= 2; ++i)
        if (!plainIdentifier(args[i])) {
            std::cerr << "Invalid " << (i == 1 ? "table" : "column")
                      << " name (letters, digits and underscores only): " << args[i].substr(0, 128) << std::endl;
            return 64;
        }
    checkRestrictingRows(conn, args[1], args[2], args[3], isSqlite);
    return 0;
}

// Starts at customer 1, the root that has to exist, and runs three tests: the walk by owner, the
// numbers of the whole table, and the search for customers the walk never reached. The last one
// depends on the ids the walk collected, so it must come after it.
bool DbCheck::checkCustomerNestedSet(DB::Connection& conn)
{
    uint64_t id, left, right, level;
    {
        auto st = conn.prepare("SELECT * FROM CUSTOMERS WHERE CUST_ID=1");
        st->execute();
        DB::Row* row = st->fetchRow();
        if (!row) {
            std::cerr << "No customer with CUST_ID=1 found!" << std::endl;
            return false;
        }
        id = row->uint64("CUST_ID");
        left = row->uint64("CUST_IDLEFT");
        right = row->uint64("CUST_IDRIGHT");
        level = row->uint64("CUST_IDLEVEL");
    }
    std::unordered_set<uint64_t> met;
    uint64_t count = 0;
    // The root is not counted and not added to met, which is why the search for orphans leaves out
    // id 1.
    bool walked = checkCustomerNestedSet_rec(conn, id, left, right, level, count, met);
    std::cout << "  -> checked " << count << " customers" << std::endl;
    auto numbers = conn.prepare("SELECT CUST_IDLEFT, CUST_IDRIGHT FROM CUSTOMERS");
    walked = numbersOnce("customers", *numbers) && walked;
    std::cout << "- checking for orphaned customers" << std::endl;
    const bool noOrphans = checkOrphanedCustomers(conn, met);
    return walked && noOrphans;
}

// Returns false if anything in the subtree is wrong. count and met are filled on the way: met is
// shared by the entire walk, while every child gets a counter of its own, so that its size can be
// compared with its bounds.
bool DbCheck::checkCustomerNestedSet_rec(DB::Connection& conn, uint64_t id, uint64_t left, uint64_t right,
                                         uint64_t level, uint64_t& count, std::unordered_set<uint64_t>& met)
{
    // A customer that owns itself is skipped, as it would recurse into itself. So is a child whose
    // left number is not above its parent's: with the parent at 4, a child at 3 is not walked and
    // turns up as orphaned instead.
    auto st = conn.prepare("SELECT * FROM CUSTOMERS WHERE CUST_OWNER=:1 AND CUST_ID <> :1 AND CUST_IDLEFT > :2 ORDER "
                           "BY CUST_IDLEFT");
    st->bindUInt64(&id);
    st->bindUInt64(&left);
    st->execute();
    bool ok = true;
    while (DB::Row* row = st->fetchRow()) {
        const uint64_t child = row->uint64("CUST_ID");
        const uint64_t l = row->uint64("CUST_IDLEFT");
        const uint64_t r = row->uint64("CUST_IDRIGHT");
        const uint64_t childLevel = row->uint64("CUST_IDLEVEL");
        ++count;
        const std::string label = std::to_string(child);
        // insert() reports false for an id already present. Each customer is thus entered at most
        // once, and the recursion ends even if the data is circular.
        if (!met.insert(child).second) {
            std::cerr << label << ": already seen! aborting to prevent loop..." << std::endl;
            return false;
        }
        if (childLevel != level + 1) {
            std::cerr << label << ": wrong level" << std::endl;
            ok = false;
        }
        ok = boundsInsideParent(label, l, r, left, right) && ok;
        uint64_t below = 0;
        // The size is compared only when everything below is sound. A failed subtree is not added
        // to count, but it also makes every level above return false, so no ancestor reports a
        // wrong size as a consequence. The total printed at the end is then smaller than the tree.
        if (checkCustomerNestedSet_rec(conn, child, l, r, childLevel, below, met)) {
            ok = sizeMatches(label, l, r, below) && ok;
            count += below;
        } else {
            ok = false;
        }
    }
    return ok;
}

// Takes met by value because it uses the set up: each id found is erased, and the caller's set
// stays as it was.
bool DbCheck::checkOrphanedCustomers(DB::Connection& conn, std::unordered_set<uint64_t> met)
{
    struct Orphan {
        uint64_t id;
        std::string number;
        uint64_t owner;
    };
    // Collected first and printed afterwards, so that the customer query is closed before the
    // account queries begin.
    std::vector<Orphan> orphans;
    {
        auto st =
            conn.prepare("SELECT CUST_ID, CUST_CID, CUST_OWNER FROM CUSTOMERS WHERE CUST_ID <> 1 ORDER BY CUST_ID");
        st->execute();
        while (DB::Row* row = st->fetchRow()) {
            const uint64_t id = row->uint64("CUST_ID");
            // erase() returns 1 for a customer the walk met and 0 for one it didn't; the latter is
            // an orphan.
            if (met.erase(id))
                continue;
            orphans.push_back({id, Maintenance::columnText(*row, "CUST_CID", "(none)"), row->uint64("CUST_OWNER")});
        }
    }
    for (const auto& o : orphans) {
        std::cerr << "  -> found orphaned customer " << o.number << " (id: " << o.id << ", owner: " << o.owner << ")"
                  << std::endl;
        auto st =
            conn.prepare("SELECT HC_NAME, HC_DELETED FROM HOSTINGCONTRACTS WHERE HC_CUSTOMERID=:1 ORDER BY HC_NAME");
        st->bindUInt64(&o.id);
        st->execute();
        while (DB::Row* row = st->fetchRow())
            std::cerr << "     Account: " << Maintenance::columnText(*row, "HC_NAME") << (row->int32("HC_DELETED") != 0 ? " (deleted)" : "")
                      << std::endl;
    }
    return orphans.empty();
}

// Contracts form many trees instead of one, each named by the HC_RCIDROOT of its members. Every
// tree is checked on its own, and a missing top is reported without stopping the others.
bool DbCheck::checkAccountNestedSet(DB::Connection& conn)
{
    std::vector<uint64_t> roots;
    {
        auto st = conn.prepare(
            "SELECT DISTINCT HC_RCIDROOT FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT IS NOT NULL ORDER BY HC_RCIDROOT");
        st->execute();
        while (DB::Row* row = st->fetchRow())
            roots.push_back(row->uint64("HC_RCIDROOT"));
    }
    bool ok = true;
    uint64_t total = 0;
    for (uint64_t root : roots) {
        Contract top;
        bool found = false;
        {
            auto st = conn.prepare("SELECT HC_ID, HC_NAME, HC_RCIDROOT, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM "
                                   "HOSTINGCONTRACTS WHERE HC_ID=:1");
            st->bindUInt64(&root);
            st->execute();
            if (DB::Row* row = st->fetchRow()) {
                found = true;
                top = {row->uint64("HC_ID"), Maintenance::columnText(*row, "HC_NAME", "-null-"), row->uint64("HC_RCIDLEFT"),
                       row->uint64("HC_RCIDRIGHT")};
            }
        }
        if (!found) {
            std::cerr << "  - ERROR: HC_IDIDROOT=" << root << " not found!" << std::endl;
            ok = false;
            continue;
        }
        // The top is entered beforehand, so a parent reference that leads back to it is noticed at
        // once.
        std::unordered_set<uint64_t> met{top.id};
        uint64_t count = 0;
        ok = checkAccountNestedSet_rec(conn, top, count, met) && ok;
        // These numbers are chosen by HC_RCIDROOT, while the walk follows HC_RCID. The test
        // therefore also covers contracts that belong to the tree by their root but can't be
        // reached through their parents.
        auto numbers =
            conn.prepare("SELECT HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_RCIDROOT=:1");
        numbers->bindUInt64(&root);
        ok = numbersOnce(top.name + " (" + std::to_string(top.id) + ")", *numbers) && ok;
        // Adds the contracts found below the top; the top itself is not included.
        total += count;
    }
    std::cout << "  -> checked " << total << " accounts with reseller resources" << std::endl;
    return ok;
}

// Works like the customer walk but has no level to compare, and it also tests the parent itself
// for children that are missing. For that test count must be 0 on entry, as both callers make it.
bool DbCheck::checkAccountNestedSet_rec(DB::Connection& conn, const Contract& parent, uint64_t& count,
                                        std::unordered_set<uint64_t>& met)
{
    auto st = conn.prepare("SELECT HC_ID, HC_NAME, HC_RCID, HC_RCIDLEFT, HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE "
                           "HC_RCID=:1 ORDER BY HC_RCIDLEFT");
    st->bindUInt64(&parent.id);
    st->execute();
    bool ok = true;
    while (DB::Row* row = st->fetchRow()) {
        const Contract child{row->uint64("HC_ID"), Maintenance::columnText(*row, "HC_NAME", "-null-"), row->uint64("HC_RCIDLEFT"),
                             row->uint64("HC_RCIDRIGHT")};
        const std::string label = child.name + " (" + std::to_string(child.id) + ")";
        ++count;
        if (!met.insert(child.id).second) {
            std::cerr << label << ": already seen! aborting to prevent loop..." << std::endl;
            return false;
        }
        ok = boundsInsideParent(label, child.left, child.right, parent.left, parent.right) && ok;
        uint64_t below = 0;
        // A child that fails its own test for missing children returns false, so sizeMatches()
        // does not report the same gap a second time.
        if (checkAccountNestedSet_rec(conn, child, below, met)) {
            ok = sizeMatches(label, child.left, child.right, below) && ok;
            count += below;
        } else {
            ok = false;
        }
    }
    // A contract whose bounds leave room for children but that has none,
    // the top of a tree included.
    const uint64_t span = parent.right - parent.left;
    if (span != 0 && span != 1 && count == 0) {
        std::cerr << parent.name << ": invalid number of childs: got 0, expected "
                  << expectedBelow(parent.left, parent.right) << std::endl;
        ok = false;
    }
    return ok;
}

bool DbCheck::checkInvalidMailserver(DB::Connection& conn)
{
    // PI_MANAGED belongs in the join condition: a server with only unmanaged entries then comes
    // out with PI_ID NULL and is reported like one with no entry. Tested in WHERE, such a server
    // would vanish from the result. Contracts without a mail server drop out, as NULL equals no
    // SRV_ID.
    auto st =
        conn.prepare("SELECT HC_NAME, HC_MAILSERVERID FROM HOSTINGCONTRACTS, SERVERS LEFT JOIN POP3IMAPSERVERS ON "
                     "(SRV_ID=PI_SERVERID AND PI_MANAGED=1) WHERE HC_MAILSERVERID=SRV_ID AND (PI_ID IS NULL OR "
                     "PI_FOUND=0) ORDER BY HC_NAME");
    st->execute();
    bool ok = true;
    while (DB::Row* row = st->fetchRow()) {
        std::cerr << "  - account " << Maintenance::columnText(*row, "HC_NAME") << ": invalid mail server ("
                  << row->uint64("HC_MAILSERVERID") << ")" << std::endl;
        ok = false;
    }
    return ok;
}

bool DbCheck::checkSpamThresholds(DB::Connection& conn)
{
    // The stored value and both limits are printed through shown(), so all three appear in the
    // same form. The message also names the command that repairs them.
    const auto found = SpamThresholds::outOfRange(conn);
    for (const auto& f : found)
        std::cerr << "  - mailbox " << f.address << " (" << f.mailbox << "): " << f.column << " "
                  << SpamThresholds::shown(f.stored) << " outside " << SpamThresholds::shown(SpamThresholds::kHundredthsMin)
                  << " to " << SpamThresholds::shown(SpamThresholds::kHundredthsMax)
                  << " (--db-repair mailboxes)" << std::endl;
    return found.empty();
}

void DbCheck::checkRrdCount(DB::Connection& conn)
{
    // The table names are constants of this loop, which is why they can be joined into the text.
    for (const char* table : {"RRD_TRAFFIC", "RRD_WEBSPACE", "RRD_NET", "RRD_MEM", "RRD_CPU", "RRD_MAIL"}) {
        auto st =
            conn.prepare((std::string("SELECT MIN(RRD_TIMESTAMP) AS MINTS, COUNT(*) AS CNT FROM ") + table).c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        const uint64_t rows = row ? row->uint64("CNT") : 0;
        const uint32_t oldest = row ? row->uint32("MINTS") : 0;
        std::cout << "  - " << table << ": " << rows << " records, oldest: "
                  << Date(static_cast<time_t>(oldest)).toIso8601() << std::endl;
    }
}

// Prints the ten largest tables with their indexes. driverName is the configured name; one it
// doesn't know gives a note and no figures.
void DbCheck::checkTableSize(DB::Connection& conn, const std::string& driverName, const std::string& dbName)
{
    Stmt st;
    // SQLite's figure is bytes (the pages of a table's indexes counted with
    // it), MySQL's already kilobytes.
    uint64_t divisor = 1;
    if (driverName == "sqlite") {
        // An index has its own name in dbstat but carries its table's name in tbl_name, so
        // grouping by the latter adds both together. dbstat exists only where SQLite was built
        // with it.
        st = conn.prepare_passthrough(
            "sqlite",
            "SELECT sqlite_master.tbl_name AS TBLNAME, SUM(dbstat.pgsize) AS COLSIZE FROM sqlite_master INNER JOIN "
            "dbstat ON dbstat.name = sqlite_master.name GROUP BY sqlite_master.tbl_name ORDER BY COLSIZE DESC LIMIT "
            "0,10",
            0);
        divisor = 1024;
    } else if (driverName == "mysql") {
        st = conn.prepare_passthrough(
            "mysql",
            "SELECT table_name AS TBLNAME,   ((data_length + index_length) / 1024) AS COLSIZE FROM "
            "information_schema.TABLES WHERE table_schema = ? ORDER BY (data_length + index_length) DESC LIMIT 0,10",
            1);
        st->bindString(dbName.c_str());
    } else {
        std::cout << "- can't check table size, unknown driver: " << driverName << std::endl;
        return;
    }
    std::cout << "- checking table sizes, top 10 tables (KB):" << std::endl;
    st->execute();
    for (int shown = 0; shown < 10; ++shown) {
        DB::Row* row = st->fetchRow();
        if (!row)
            break;
        // Brings both databases to kilobytes: 40960 bytes from SQLite become 40, while MySQL's
        // figure is divided by 1.
        std::cout << "  " << std::setw(9) << row->uint64("COLSIZE") / divisor << " " << Maintenance::columnText(*row, "TBLNAME")
                  << std::endl;
    }
}
