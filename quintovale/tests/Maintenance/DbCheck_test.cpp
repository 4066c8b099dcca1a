// `quintovale --db-check` and `--db-repair` run as an administrator runs
// them, against a panel database made from the schema on SQLite and on the
// private MariaDB server, healthy and damaged by hand.

#include "DbBackends.h"
#include "PanelSchema.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One finished run of the program. The two streams are kept apart because the tests check where a
// line appears: progress and the good verdict on standard output, findings and refusals on
// standard error.
struct Outcome {
    int status;
    std::string out; // standard output
    std::string err; // standard error
};

// Gives every test a new panel database in the healthy state and a configuration file that names
// it. A test damages rows through its own connection and then runs the real program as a separate
// process, so the two share only the database and that file.
class DbCheckTest : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        // Must come first: the driver, the connection and the backend used below belong to the
        // base class.
        OnBothBackends::SetUp();
        panelschema::create(*driver, *conn);
        conf = tmp / "quintovale.conf";
        // The stream stays open until SetUp returns and is flushed then, so the program can be run
        // from a test's body but not from inside SetUp. Opening truncates, so a second SetUp in
        // the same test replaces the file.
        std::ofstream f(conf);
        // The SQLite file as root made it: the command works as root.
        f << "library_path = " << QV_DB_DRIVER_BUILD_DIR << "\n"
          << "user = root\ngroup = root\n"
          << "db_driver = " << backend->driverName() << "\n"
          << "db_name = " << backend->database() << "\n"
          << "db_options = " << backend->options() << "\n";
        // A backend that has no user or password gets no such key at all, rather than an empty
        // one.
        if (backend->user())
            f << "db_user = " << backend->user() << "\n";
        if (backend->password())
            f << "db_password = " << backend->password() << "\n";
        // Comes last because it fills the tables the schema has just created.
        healthy();
    }

    // Customer 1 with two resellers below it, one of them with a customer of
    // its own; a reseller contract tree of three; a contract on a mail
    // server that serves mail.
    void healthy()
    {
        // The customers form a nested set: each takes a left and a right number, and its
        // descendants' numbers lie between them. Four customers use 1 to 8 once each: 1 has 1/8, 2
        // has 2/5, 3 has 3/4 inside it, and 4 has 6/7. The room (right - left - 1) / 2 equals the
        // number of descendants, for customer 1 (8 - 1 - 1) / 2 = 3. Many expected messages in the
        // tests follow from these numbers, so a change here changes them too.
        exec("UPDATE CUSTOMERS SET CUST_IDLEFT=1, CUST_IDRIGHT=8, CUST_IDLEVEL=1 WHERE CUST_ID=1");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(2, 'R-2', 1, 2, 5, 2)");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(3, 'C-3', 2, 3, 4, 3)");
        exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
             "(4, 'R-4', 1, 6, 7, 2)");
        // The top contract has no parent and names itself as root; its 1/6 encloses 2/3 and 4/5.
        // The top belongs to reseller 2 and both children to customer 3, which the delete finder
        // and the owner repair rely on.
        contract(10, 2, "r10", "NULL", 10, 1, 6);
        contract(11, 3, "r11", "10", 10, 2, 3);
        contract(12, 3, "r12", "10", 10, 4, 5);
        // Contract 12 uses server 6, which passes because the server has a managed POP3/IMAP
        // service. The damage case with server 5 adds a server without such a row.
        exec("INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (6, 'mail.example.org')");
        exec("INSERT INTO POP3IMAPSERVERS (PI_ID, PI_SERVERID, PI_MANAGED, PI_FOUND) VALUES (6, 6, 1, 1)");
        exec("UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=6 WHERE HC_ID=12");
    }

    // Inserts one contract with its place in the tree. The parent is SQL text, so "NULL" makes a
    // top and "10" a child of contract 10. The name is pasted between quotes and must not hold one
    // itself. Owner and mail server are not set here; tests that need them update the row
    // afterwards.
    void contract(int id, int customer, const std::string& name, const std::string& parent, int root, int left,
                  int right)
    {
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCID, HC_RCIDROOT, HC_RCIDLEFT, "
             "HC_RCIDRIGHT) VALUES (" +
             std::to_string(id) + ", " + std::to_string(customer) + ", '" + name + "', " + parent + ", " +
             std::to_string(root) + ", " + std::to_string(left) + ", " + std::to_string(right) + ")");
    }

    // Runs the program to its end with the test's configuration and the given standard input; the
    // default is empty input, so a question gets no answer. A shell sends standard error to a
    // file, which each run truncates. The arguments travel as "$@", so quotes and spaces in them
    // reach the program unchanged, and exec makes the exit status the program's own.
    Outcome qv(const std::vector<std::string>& args, const std::string& input = "")
    {
        const std::string errFile = tmp / "stderr";
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$@\" 2>\"$QV_ERR\"", "sh", QUINTOVALE_BIN, "-c", conf};
        argv.insert(argv.end(), args.begin(), args.end());
        // The shell finds the path of the error file through this variable, so it has to be set
        // before the run.
        setenv("QV_ERR", errFile.c_str(), 1);
        auto r = testsupport::run(argv, input);
        unsetenv("QV_ERR");
        return {r.status, r.out, testsupport::readFile(errFile)};
    }

    // The first column of the first row as text. A NULL value and a missing row both give
    // "<null>", so a test that must tell them apart counts rows instead. The text is copied into
    // the result before the statement is destroyed.
    std::string one(const std::string& sql)
    {
        auto st = conn->prepare(sql.c_str());
        st->execute();
        DB::Row* row = st->fetchRow();
        const char* v = row ? (*row)[static_cast<unsigned short>(0)] : nullptr;
        return v ? v : "<null>";
    }

    // A repair the test answers while it runs: its input a pipe the test
    // writes to, its output a file the test reads.
    class Asking {
    public:
        // Starts the repair in a child process and returns at once, without waiting for a
        // question.
        Asking(const std::string& conf, const std::string& out, const std::vector<std::string>& args) : _out(out)
        {
            int fds[2];
            if (::pipe(fds) != 0)
                throw std::runtime_error("pipe failed");
            _pid = ::fork();
            // The child reads its answers from the pipe and writes both output streams through one
            // open file, so they share a position and do not overwrite each other. It also closes
            // its copy of the write end: while it held that copy, it would never see the end of
            // its input.
            if (_pid == 0) {
                ::dup2(fds[0], 0);
                const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                ::dup2(fd, 1);
                ::dup2(fd, 2);
                ::close(fds[1]);
                std::vector<const char*> argv{QUINTOVALE_BIN, "-c", conf.c_str()};
                for (const auto& a : args)
                    argv.push_back(a.c_str());
                // execv needs the null pointer to find the end of the arguments. The pointers
                // before it refer to the caller's strings, which stay alive until the program
                // replaces this process.
                argv.push_back(nullptr);
                ::execv(QUINTOVALE_BIN, const_cast<char* const*>(argv.data()));
                ::_exit(127);
            }
            ::close(fds[0]);
            _in = fds[1];
        }
        // Covers a test that ends early, for instance at a failed ASSERT while the repair still
        // waits for an answer: the process is killed and reaped, so it does not outlive the test.
        // After finish() both members are -1 and nothing is left to do.
        ~Asking()
        {
            if (_in >= 0)
                ::close(_in);
            if (_pid > 0) {
                ::kill(_pid, SIGKILL);
                ::waitpid(_pid, nullptr, 0);
            }
        }
        // A copy would close the same descriptor and kill the same process a second time.
        Asking(const Asking&) = delete;
        Asking& operator=(const Asking&) = delete;

        // The pipe buffers the text, so an answer may be written before its question is asked. A
        // failed ASSERT here leaves this method but not the calling test.
        void answer(const std::string& text) { ASSERT_EQ(::write(_in, text.data(), text.size()), ssize_t(text.size())); }
        std::string out() const { return testsupport::readFile(_out); }
        // Back once the repair has asked n questions.
        bool asked(size_t n) const
        {
            // Reads the whole output file again on each poll and counts the prompts in it. At
            // least n is enough, because a later question may already have been printed. The
            // result is false if the prompts do not appear within the limit, so callers assert it.
            return testsupport::waitUntil([&] {
                const std::string text = out();
                size_t seen = 0;
                for (size_t at = text.find("type 'yes'"); at != std::string::npos; at = text.find("type 'yes'", at + 1))
                    ++seen;
                return seen >= n;
            }, 30);
        }
        // The exit status, once the input is closed.
        int finish()
        {
            ::close(_in);
            // Marks the descriptor as closed, so that the destructor does not close a number that
            // may meanwhile belong to another file.
            _in = -1;
            int status = 0;
            ::waitpid(_pid, &status, 0);
            // The process is reaped and its id may be used again; the destructor must not send a
            // signal to it.
            _pid = -1;
            // A process ended by a signal has no exit status; -1 cannot be mistaken for one.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }

    private:
        std::string _out;
        // -1 while there is no process to reap.
        pid_t _pid = -1;
        // The write end of the pipe, or -1 once it is closed.
        int _in = -1;
    };

    // Holds the configuration, the standard error of the last run and the output of an Asking
    // repair. It lives as long as the test object, also across an extra TearDown and SetUp.
    testsupport::TempDir tmp{"qvdbcheck"};
    std::string conf;
};

// Looks for a complete line, so "3: wrong level" is not found in "13: wrong level". The newline
// put in front lets the first line match; a last line without its newline does not match.
bool has(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The exact lines depend on the rows of healthy(): four customers stand in the tree and the
// expected count is 3. The RRD table is empty, which shows as 0 records and the epoch as the
// oldest time.
TEST_P(DbCheckTest, AHealthyDatabasePassesAndItsFiguresAreShown)
{
    Outcome r = qv({"--db-check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line : {"Checking database integrity...", "- checking nested set of customers",
                             "  -> checked 3 customers", "- checking for orphaned customers",
                             "  -> checked 2 accounts with reseller resources", "- checking age of RRD data",
                             "  - RRD_CPU: 0 records, oldest: 1970-01-01T00:00:00Z",
                             "- checking table sizes, top 10 tables (KB):", "All checks passed."})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    // Not a terminal: no colours.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    // Ten tables by size, each figure right-aligned in nine places.
    const size_t sizes = r.out.find("(KB):\n") + 6;
    // The text between the heading, whose last six characters are "(KB):\n", and the verdict, so
    // that one newline stands for one table.
    const std::string table = r.out.substr(sizes, r.out.find("All checks") - sizes);
    EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 10) << table;
    // Two blanks of indent take positions 0 and 1, the figure takes 2 to 10, and position 11 is
    // the blank before the table's name. A figure of 128 would stand at 8 to 10.
    EXPECT_TRUE(table.rfind("  ", 0) == 0 && table[11] == ' ') << table;
}

// Each damage, made on the healthy database, and what the check says of it
// on standard error. Every check still runs after a failed one.
TEST_P(DbCheckTest, EachDamageIsReportedAndFailsTheVerdict)
{
    // One kind of damage. The numbers in the messages follow from the bounds: customer 4 widened
    // to 6/11 has room for (11 - 6 - 1) / 2 = 2 descendants and has none. Customer 3 at 3/6 ends
    // past its parent's 5 and has room for one.
    struct Case {
        const char* name;
        // Run in this order on the healthy rows.
        std::vector<std::string> sql;
        // Lines that must appear; others may appear beside them, since one damage can upset
        // several rows. With contracts at 1/8, 2/3, 4/7 and 4/5 the number 4 occurs twice and 6 is
        // missing, hence 7 distinct numbers of 8. Spam scores are stored in hundredths: 100000001
        // is shown as 1000000.01, just above the upper bound.
        std::vector<std::string> lines;
    } cases[] = {
        {"a level two below its parent", {"UPDATE CUSTOMERS SET CUST_IDLEVEL=4 WHERE CUST_ID=3"}, {"3: wrong level"}},
        {"a leaf enclosing room for two",
         {"UPDATE CUSTOMERS SET CUST_IDRIGHT=12 WHERE CUST_ID=1", "UPDATE CUSTOMERS SET CUST_IDRIGHT=11 WHERE CUST_ID=4"},
         {"4: invalid number of childs: got 0, expected 2"}},
        {"a child ending past its parent", {"UPDATE CUSTOMERS SET CUST_IDRIGHT=6 WHERE CUST_ID=3"},
         {"3: idRight >= parentIdRight", "3: invalid number of childs: got 0, expected 1"}},
        {"an owner that is gone",
         {"INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
          "(5, 'K-5', 999, 20, 21, 2)",
          "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_DELETED) VALUES (13, 5, 'lost13', 1)",
          "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (14, 5, 'lost14')"},
         {"  -> found orphaned customer K-5 (id: 5, owner: 999)", "     Account: lost13 (deleted)",
          "     Account: lost14"}},
        {"a top contract with room and no children",
         {"INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCIDROOT, HC_RCIDLEFT, HC_RCIDRIGHT) "
          "VALUES (20, 4, 'c20', 20, 1, 4)"},
         {"c20: invalid number of childs: got 0, expected 1"}},
        {"a tree whose top is gone",
         {"INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCID, HC_RCIDROOT) VALUES (21, 4, 'c21', "
          "99, 99)"},
         {"  - ERROR: HC_IDIDROOT=99 not found!"}},
        // Without the guard this walk would never end.
        {"a cycle back to the top", {"UPDATE HOSTINGCONTRACTS SET HC_RCID=11 WHERE HC_ID=10"},
         {"r10 (10): already seen! aborting to prevent loop..."}},
        {"reversed bounds", {"UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=3, HC_RCIDRIGHT=2 WHERE HC_ID=11"},
         {"r11 (11): idRight <= idLeft"}},
        // Two creations that shifted from the same number: 5 took 6/7 as
        // 4 had, whose right number the second shift moved on.
        {"two customers numbered from the same number",
         {"UPDATE CUSTOMERS SET CUST_IDRIGHT=10 WHERE CUST_ID=1", "UPDATE CUSTOMERS SET CUST_IDRIGHT=9 WHERE CUST_ID=4",
          "INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
          "(5, 'C-5', 1, 6, 7, 2)"},
         {"4: invalid number of childs: got 0, expected 1", "customers: 9 distinct numbers of 10, expected each of 1..10 once"}},
        {"two contracts numbered from the same number",
         {"UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT=8 WHERE HC_ID=10", "UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT=7 WHERE HC_ID=12",
          "INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME, HC_RCID, HC_RCIDROOT, HC_RCIDLEFT, "
          "HC_RCIDRIGHT) VALUES (13, 3, 'r13', 10, 10, 4, 5)"},
         {"r12: invalid number of childs: got 0, expected 1",
          "r10 (10): 7 distinct numbers of 8, expected each of 1..8 once"}},
        {"spam scores an earlier build stored outside the filter's bounds",
         {"INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (6, 6)",
          "INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SA_WARN, "
          "MB_SA_REJECT) VALUES (7, 6, 12, 'info', 'example.org', 0, 100000001)"},
         {"  - mailbox info@example.org (7): MB_SA_WARN 0.00 outside 0.01 to 1000000.00 (--db-repair "
          "mailboxes)",
          "  - mailbox info@example.org (7): MB_SA_REJECT 1000000.01 outside 0.01 to 1000000.00 "
          "(--db-repair mailboxes)"}},
        {"a mail server that serves no mail",
         {"INSERT INTO SERVERS (SRV_ID, SRV_HOSTID) VALUES (5, 'web.example.org')",
          "UPDATE HOSTINGCONTRACTS SET HC_MAILSERVERID=5 WHERE HC_ID=11"},
         {"  - account r11: invalid mail server (5)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh copy of the healthy database.
        TearDown();
        // Together with the TearDown before it this keeps the calls paired: the first case
        // discards the database gtest had set up, and gtest tears down that of the last case.
        SetUp();
        for (const auto& sql : c.sql)
            exec(sql);
        Outcome r = qv({"--db-check"});
        // Findings give 65, while a malformed command gives 64.
        EXPECT_EQ(r.status, 65) << r.out << r.err;
        for (const auto& line : c.lines)
            EXPECT_TRUE(has(r.err, line)) << line << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "Errors found!")) << r.err;
        // The table sizes are the last step before the verdict, so their heading shows that the
        // run went on after the finding.
        EXPECT_TRUE(has(r.out, "- checking table sizes, top 10 tables (KB):")) << r.out;
        EXPECT_FALSE(has(r.out, "All checks passed."));
    }
}

// The finder takes any column to select the row, then lists the rows of other tables that refer to
// it, each with its primary key.
TEST_P(DbCheckTest, TheDeleteFinderListsTheRowsInTheWay)
{
    // Sixty contracts of customer 4: fifty are listed.
    for (int i = 0; i < 60; ++i)
        exec("INSERT INTO HOSTINGCONTRACTS (HC_ID, HC_CUSTOMERID, HC_NAME) VALUES (" + std::to_string(100 + i) +
             ", 4, 'm" + std::to_string(i) + "')");
    // The row is chosen by its CUST_CID, but the references are searched by its CUST_ID, which is
    // 2.
    Outcome r = qv({"--db-check", "delete", "CUSTOMERS", "CUST_CID", "R-2"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "- checking CUST_ID")) << r.out;
    EXPECT_TRUE(has(r.out, "  Table 'HOSTINGCONTRACTS' blocks deletion with:")) << r.out;
    EXPECT_TRUE(has(r.out, "    HC_CUSTOMERID = 2 (PK: HC_ID = 10)")) << r.out;
    // Contracts 11 and 12 belong to customer 3, which is below customer 2; only direct references
    // count.
    EXPECT_EQ(r.out.find("HC_CUSTOMERID = 3"), std::string::npos) << r.out;

    r = qv({"--db-check", "delete", "CUSTOMERS", "CUST_ID", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // healthy() gives customer 4 no contract, so the sixty above are all there are. The search
    // text runs on past the 4, so an id such as 40 would not be counted.
    size_t lines = 0;
    for (size_t at = r.out.find("    HC_CUSTOMERID = 4 (PK: HC_ID = "); at != std::string::npos;
         at = r.out.find("    HC_CUSTOMERID = 4 (PK: HC_ID = ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 50u) << r.out;

    // Nothing points to the row: said on standard error, still status 0.
    r = qv({"--db-check", "delete", "CUSTOMERS", "CUST_ID", "999"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(has(r.err, "  No row found in 'CUSTOMERS' where CUST_ID = 999")) << r.err;
    // A value is bound, never pasted: a quote in it finds nothing.
    r = qv({"--db-check", "delete", "CUSTOMERS", "CUST_CID", "R-2' OR '1'='1"});
    // Were the value pasted into the statement, its OR would select every customer and the message
    // about no row would not appear.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "  No row found in 'CUSTOMERS' where CUST_CID = R-2' OR '1'='1")) << r.err;
}

// A name cannot be bound as a parameter the way a value can, so table and column names have to be
// refused by their form.
TEST_P(DbCheckTest, MalformedCommandsAreRefusedBeforeAnyStatement)
{
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--db-check", "vacuum"}, "Unknown command"},
        {{"--db-check", "delete", "CUSTOMERS", "CUST_ID"},
         "Invalid number of arguments; usage: --db-check delete <TABLE> <COLUMN> <VALUE>"},
        // Names become part of the statements' text.
        {{"--db-check", "delete", "CUSTOMERS;", "CUST_ID", "1"}, "Invalid table name"},
        {{"--db-check", "delete", "CUSTOMERS", "CUST_ID FROM USERS --", "1"}, "Invalid column name"},
        {{"--db-repair", "trees"}, "Unknown command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        Outcome r = qv(c.args);
        EXPECT_EQ(r.status, 64) << r.out << r.err;
        // A plain search instead of has(), since the message need not be a whole line.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Not even the opening line of the check is printed, so the refusal comes before the work
        // begins.
        EXPECT_EQ(r.out, "");
    }
}

// The parents in HC_RCID are intact and only the bounds are wrong, so the repair can compute the
// numbers again from the parents.
TEST_P(DbCheckTest, ShiftedContractBoundsAreRepairedOnlyAfterYes)
{
    // Both children now lie outside their parent's 1/6 but keep their order, 12 before 14.
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=12, HC_RCIDRIGHT=13 WHERE HC_ID=11");
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=14, HC_RCIDRIGHT=15 WHERE HC_ID=12");
    ASSERT_EQ(qv({"--db-check"}).status, 65);
    // Anything but the exact word, and no answer at all, change nothing.
    for (const char* answer : {"Yes\n", "y\n", ""}) {
        SCOPED_TRACE(answer);
        Outcome r = qv({"--db-repair", "accounts"}, answer);
        // Declining is not a failure: the status is 0 even though the damage remains.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Ok, skipping...")) << r.out;
        EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=11"), "12");
    }
    // The numbering walks the tree: contract 10 opens with 1, 11 takes 2/3, 12 takes 4/5 and 10
    // closes with 6.
    Outcome r = qv({"--db-repair", "accounts"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "+-10 (r10)")) << r.out;
    EXPECT_TRUE(has(r.out, "  +-11 (r11)")) << r.out;
    // The bar goes on beside contract 11 because a sibling follows; contract 12 is the last child
    // and has none. Unlike the check, the repair's output is expected with colour codes here too.
    EXPECT_TRUE(has(r.out, "  | \x1b[31mfixing nested set:\x1b[0m old=12/13, new=2/3")) << r.out;
    EXPECT_TRUE(has(r.out, "    \x1b[31mfixing nested set:\x1b[0m old=14/15, new=4/5")) << r.out;
    // One statement per changed contract, with only what changes.
    EXPECT_TRUE(has(r.out, " - UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=2, HC_RCIDRIGHT=3 WHERE HC_ID=11")) << r.out;
    // The top already had 1/6, so no statement is written for it.
    EXPECT_EQ(r.out.find("WHERE HC_ID=10"), std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out, "\x1b[32mDone.\x1b[0m")) << r.out;
    EXPECT_EQ(qv({"--db-check"}).status, 0);

    // Without damage the repair asks nothing, so the empty input does not matter.
    r = qv({"--db-repair", "accounts"});
    EXPECT_TRUE(has(r.out, "\x1b[32mNo fix required.\x1b[0m")) << r.out;
    EXPECT_EQ(r.out.find("type 'yes'"), std::string::npos) << r.out;
}

// Spam scores out of bounds come back to the nearest bound after "yes";
// scores within them, unset ones and a score changed since it was read
// stay as they are.
TEST_P(DbCheckTest, SpamScoresOutOfBoundsAreBroughtToTheNearestBound)
{
    // The scores are SQL text in hundredths, so "500" is 5.00 and "NULL" is an unset score.
    auto mailbox = [&](int id, const char* name, const char* warn, const char* reject) {
        exec("INSERT INTO MAILBOXES (MB_ID, MB_MAILSERVERID, MB_CONTRACTID, MB_NAME, MB_DOMAIN, MB_SA_WARN, "
             "MB_SA_REJECT) VALUES (" + std::to_string(id) + ", 6, 12, '" + name + "', 'example.org', " + warn + ", " +
             reject + ")");
    };
    exec("INSERT INTO MAILSERVERS (MS_ID, MS_SERVERID) VALUES (6, 6)");
    // The bounds in hundredths are 1 and 100000000. Mailbox 7 is below the lower one and 8 above
    // the upper one, each with its other score in order. Mailbox 9 sits exactly on both, which
    // still counts as within them.
    mailbox(7, "low", "0", "500");
    mailbox(8, "high", "250", "4000000000");
    mailbox(9, "fine", "1", "100000000");
    mailbox(10, "unset", "NULL", "NULL");
    Outcome r = qv({"--db-repair", "mailboxes"}, "no\n");
    EXPECT_TRUE(has(r.out, "- mailbox low@example.org (7): \x1b[31mfixing spam threshold:\x1b[0m MB_SA_WARN old=0.00, "
                           "new=0.01")) << r.out;
    EXPECT_TRUE(has(r.out, "- mailbox high@example.org (8): \x1b[31mfixing spam threshold:\x1b[0m MB_SA_REJECT "
                           "old=40000000.00, new=1000000.00")) << r.out;
    EXPECT_FALSE(has(r.out, "fine@")) << r.out;
    // The new values are printed before the question, so the report alone does not mean that
    // anything was written.
    EXPECT_EQ(one("SELECT MB_SA_WARN FROM MAILBOXES WHERE MB_ID=7"), "0");
    EXPECT_EQ(qv({"--db-check"}).status, 65);

    r = qv({"--db-repair", "mailboxes"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Just the score out of bounds moves, here from 0 to 1; the 500 beside it stays.
    EXPECT_EQ(one("SELECT MB_SA_WARN FROM MAILBOXES WHERE MB_ID=7") + "/" +
                  one("SELECT MB_SA_REJECT FROM MAILBOXES WHERE MB_ID=7"), "1/500");
    EXPECT_EQ(one("SELECT MB_SA_WARN FROM MAILBOXES WHERE MB_ID=8") + "/" +
                  one("SELECT MB_SA_REJECT FROM MAILBOXES WHERE MB_ID=8"), "250/100000000");
    EXPECT_EQ(one("SELECT MB_SA_WARN FROM MAILBOXES WHERE MB_ID=9") + "/" +
                  one("SELECT MB_SA_REJECT FROM MAILBOXES WHERE MB_ID=9"), "1/100000000");
    // one() gives the same text for NULL and for a missing row, so the row is counted instead.
    EXPECT_EQ(one("SELECT COUNT(*) FROM MAILBOXES WHERE MB_ID=10 AND MB_SA_WARN IS NULL AND MB_SA_REJECT IS NULL"), "1");
    r = qv({"--db-check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "- checking spam thresholds of mailboxes")) << r.out;
    r = qv({"--db-repair", "mailboxes"});
    EXPECT_TRUE(has(r.out, "\x1b[32mNo fix required.\x1b[0m")) << r.out;
}

// While the operator thinks over the second tree, the panel writes (a
// contract of the first, already confirmed tree renamed) without waiting
// for the repair; both trees are repaired at the end and the panel's change
// stays.
TEST_P(DbCheckTest, ThePanelWritesWhileTheAccountRepairAsks)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=12, HC_RCIDRIGHT=13 WHERE HC_ID=11");
    // A second damaged tree, so that the repair has two questions: contract 21 at 7/8 lies outside
    // its parent's 1/4.
    contract(20, 4, "r20", "NULL", 20, 1, 4);
    contract(21, 4, "r21", "20", 20, 7, 8);
    Asking repair(conf, tmp / "repair.out", {"--db-repair", "accounts"});
    // Waits in the pipe until the first question reads it.
    repair.answer("yes\n");
    // The second question shows that the first tree is confirmed and the repair now waits for
    // input, which is the moment the panel's write has to get through.
    ASSERT_TRUE(repair.asked(2)) << repair.out();
    const auto start = std::chrono::steady_clock::now();
    // A lock held by the repair could show as an error or as a wait, so both are tested: no
    // exception here, and less than two seconds on the clock.
    EXPECT_NO_THROW(exec("UPDATE HOSTINGCONTRACTS SET HC_NAME='renamed' WHERE HC_ID=11"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the panel's write waited";
    repair.answer("yes\n");
    EXPECT_EQ(repair.finish(), 0) << repair.out();
    // Children keep the order of their stored left bounds: 12, then 11.
    EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=11"), "4") << repair.out();
    // Each contract tree starts again at 1, so contract 20 opens with 1 and 21 takes 2/3.
    EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=21"), "2") << repair.out();
    // The repair writes the bounds and not the whole row as it was read, so the new name survives.
    EXPECT_EQ(one("SELECT HC_NAME FROM HOSTINGCONTRACTS WHERE HC_ID=11"), "renamed");
    EXPECT_EQ(qv({"--db-check"}).status, 0);
}

// A tree the panel changes between the repair's reading and the operator's
// "yes" is not written with numbers made for the rows as they were.
TEST_P(DbCheckTest, ATreeChangedWhileTheOperatorReadsIsLeftAlone)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=12, HC_RCIDRIGHT=13 WHERE HC_ID=11");
    Asking repair(conf, tmp / "repair.out", {"--db-repair", "accounts"});
    // Once the question is out the rows have been read; a change made earlier would simply be part
    // of what the repair reads.
    ASSERT_TRUE(repair.asked(1)) << repair.out();
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDLEFT=30, HC_RCIDRIGHT=31 WHERE HC_ID=12");
    repair.answer("yes\n");
    EXPECT_EQ(repair.finish(), 0) << repair.out();
    const std::string out = repair.out();
    EXPECT_NE(out.find("the contracts at HC_RCIDROOT=10 changed since they were read"), std::string::npos) << out;
    EXPECT_EQ(out.find("UPDATE"), std::string::npos) << out;
    EXPECT_EQ(out.find("Done."), std::string::npos) << out;
    // Contract 11 was not touched by the panel, yet it keeps its damaged bounds too: a tree is
    // written as a whole or not at all.
    EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=11"), "12");
    EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=12"), "30");
}

// Contract 12 still names root 10, but its parent 77 is not in that tree, so no place can be
// computed for it. The repair then skips the whole tree without asking, and the "yes" has no
// effect.
TEST_P(DbCheckTest, AContractOutsideItsTreeLeavesTheTreeAlone)
{
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCID=77, HC_RCIDLEFT=40 WHERE HC_ID=12");
    Outcome r = qv({"--db-repair", "accounts"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "- parents not found for accounts at HC_RCIDROOT=10:")) << r.out;
    EXPECT_TRUE(has(r.out, "  - 12 (r12)")) << r.out;
    EXPECT_TRUE(has(r.out, "  -> skipping...")) << r.out;
    EXPECT_EQ(r.out.find("UPDATE"), std::string::npos) << r.out;
    EXPECT_EQ(one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=12"), "40");
}

TEST_P(DbCheckTest, ACustomerWhoseOwnerIsGoneGoesWhereItsContractsSay)
{
    // Customer 3's owner was deleted; both its contracts still name its
    // reseller 2 as their owner. A childless customer without parent goes.
    exec("UPDATE CUSTOMERS SET CUST_OWNER=77 WHERE CUST_ID=3");
    // The owner is taken from the contracts, and it is clear here because both name 2.
    exec("UPDATE HOSTINGCONTRACTS SET HC_OWNERID=2 WHERE HC_CUSTOMERID=3");
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(5, 'K-5', 88, 30, 31, 2)");
    ASSERT_EQ(qv({"--db-check"}).status, 65);
    // One answer covers the new owner and the deletion together; "no" leaves both undone.
    Outcome r = qv({"--db-repair", "customers"}, "no\n");
    EXPECT_TRUE(has(r.out, "Ok, aborting...")) << r.out;
    EXPECT_EQ(one("SELECT CUST_OWNER FROM CUSTOMERS WHERE CUST_ID=3"), "77");

    r = qv({"--db-repair", "customers"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "- customer without owner: 3 (CustomerID: C-3) owner=77")) << r.out;
    EXPECT_TRUE(has(r.out, "  -> assigning customer to new owner 2")) << r.out;
    EXPECT_TRUE(r.out.find("\x1b[31mfixing owner:\x1b[0m old=77, new=2") != std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out, "- 5 (CustomerID: K-5) owner=88 => no accounts, DELETING")) << r.out;
    EXPECT_EQ(one("SELECT CUST_OWNER FROM CUSTOMERS WHERE CUST_ID=3"), "2");
    EXPECT_EQ(one("SELECT COUNT(*) FROM CUSTOMERS WHERE CUST_ID=5"), "0");
    // Customer 3 fits below reseller 2 with its old 3/4 and level 3, and without K-5 and its 30/31
    // the numbers are again 1 to 8, so the check passes.
    Outcome check = qv({"--db-check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// One contract names owner 2 and the other 4, so there is no single answer to take. The repair
// reports the customer, does not ask and ends with 65, unlike a declined repair, which ends with
// 0.
TEST_P(DbCheckTest, ContractsThatDisagreeOnTheOwnerBlockTheCustomerRepair)
{
    exec("UPDATE CUSTOMERS SET CUST_OWNER=77 WHERE CUST_ID=3");
    exec("UPDATE HOSTINGCONTRACTS SET HC_OWNERID=2 WHERE HC_ID=11");
    exec("UPDATE HOSTINGCONTRACTS SET HC_OWNERID=4 WHERE HC_ID=12");
    Outcome r = qv({"--db-repair", "customers"}, "yes\n");
    EXPECT_EQ(r.status, 65) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "\x1b[31mCustomers without parent:\x1b[0m")) << r.out;
    EXPECT_TRUE(has(r.out, "- 3 (CustomerID: C-3) owner=77 => 2 accounts, PROBLEM!")) << r.out;
    EXPECT_EQ(r.out.find("type 'yes'"), std::string::npos) << r.out;
    EXPECT_EQ(one("SELECT CUST_OWNER FROM CUSTOMERS WHERE CUST_ID=3"), "77");
}

// The damage parallel creations left before their trees were locked: both
// trees renumbered from their parents, and the check passes again.
TEST_P(DbCheckTest, NumbersTwoCreationsShiftedFromAreRepaired)
{
    // Customer 4 now has 6/9 and the new customer 5 has 6/7, so 6 is used twice and 8 is missing
    // from 1 to 10.
    exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=10 WHERE CUST_ID=1");
    exec("UPDATE CUSTOMERS SET CUST_IDRIGHT=9 WHERE CUST_ID=4");
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(5, 'C-5', 1, 6, 7, 2)");
    // The same damage among the contracts: 12 has 4/7 and 13 has 4/5 under a top of 1/8.
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT=8 WHERE HC_ID=10");
    exec("UPDATE HOSTINGCONTRACTS SET HC_RCIDRIGHT=7 WHERE HC_ID=12");
    contract(13, 3, "r13", "10", 10, 4, 5);
    ASSERT_EQ(qv({"--db-check"}).status, 65);

    Outcome r = qv({"--db-repair", "customers"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = qv({"--db-repair", "accounts"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Outcome check = qv({"--db-check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Siblings keep the order of their stored left numbers.
    EXPECT_EQ(one("SELECT CUST_IDLEFT FROM CUSTOMERS WHERE CUST_ID=4"), "6");
    // Customers 4 and 5 both had 6 as their left number; 4 is expected first with 6/7, then 5 with
    // 8/9, and customer 1 closes with 10.
    EXPECT_EQ(one("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=4"), "7");
    EXPECT_EQ(one("SELECT CUST_IDLEFT FROM CUSTOMERS WHERE CUST_ID=5"), "8");
    EXPECT_EQ(one("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1"), "10");
    EXPECT_EQ(one("SELECT HC_RCIDRIGHT FROM HOSTINGCONTRACTS WHERE HC_ID=10"), "8");
    const std::string r12 = one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=12");
    const std::string r13 = one("SELECT HC_RCIDLEFT FROM HOSTINGCONTRACTS WHERE HC_ID=13");
    // Contracts 12 and 13 tie on their left number 4, and either may come first; what matters is
    // that one gets 4 and the other 6.
    EXPECT_TRUE((r12 == "4" && r13 == "6") || (r12 == "6" && r13 == "4")) << r12 << " " << r13;
}

// Customers share one run of numbers over all their tops, whereas each contract tree has its own.
TEST_P(DbCheckTest, TwoTopsAreNumberedOneAfterTheOther)
{
    // Reseller 4 lost its place below customer 1 and became a top of its
    // own, with a customer below it; both trees are renumbered together.
    exec("UPDATE CUSTOMERS SET CUST_IDLEVEL=1, CUST_OWNER=NULL, CUST_IDLEFT=50, CUST_IDRIGHT=53 WHERE CUST_ID=4");
    exec("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL) VALUES "
         "(6, 'C-6', 4, 51, 52, 2)");
    Outcome r = qv({"--db-repair", "customers"}, "yes\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Without customer 4 the first tree holds three customers and uses 1 to 6. The second goes on
    // from there: 4 opens with 7, 6 takes 8/9 and 4 closes with 10.
    EXPECT_EQ(one("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=1"), "6");
    EXPECT_EQ(one("SELECT CUST_IDLEFT FROM CUSTOMERS WHERE CUST_ID=4"), "7");
    EXPECT_EQ(one("SELECT CUST_IDLEFT FROM CUSTOMERS WHERE CUST_ID=6"), "8");
    EXPECT_EQ(one("SELECT CUST_IDRIGHT FROM CUSTOMERS WHERE CUST_ID=4"), "10");
}

QV_ON_BOTH_BACKENDS(DbCheckTest);

} // namespace
