// Covers quintovale/src/server/Objects/Servers/ContractSends.*: the
// collector of what one transaction's saves send after its COMMIT, on
// SQLite and MariaDB. The pieces here are direct ones (no agent), so what
// is proven is the collector's own promise: nothing before the outermost
// COMMIT, nothing after a rollback, each step and key once, in the order
// of the steps whatever order the saves offered them in, and a piece that
// fails does not keep the next from running.

#include "server/Objects/Servers/ContractSends.h"

#include "mariadb/DbBackends.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace contractsends_test {

using Objects::ContractSends;
using Step = ContractSends::Step;

namespace {

class Sends : public dbbackend::OnBothBackends {
protected:
    void SetUp() override
    {
        OnBothBackends::SetUp();
        exec("CREATE TABLE SENDS_T (N INTEGER)");
    }
    void TearDown() override
    {
        if (conn)
            exec("DROP TABLE SENDS_T");
        OnBothBackends::TearDown();
    }

    // A direct piece that notes its name when it runs.
    std::function<void(DB::Connection&)> note(const std::string& name)
    {
        return [this, name](DB::Connection&) { ran.push_back(name); };
    }
    void write() { exec("INSERT INTO SENDS_T (N) VALUES (1)"); }

    std::vector<std::string> ran;
};

} // namespace

TEST_P(Sends, PiecesWaitForTheOutermostCommitAndRunOnceEachInTheOrderOfTheSteps)
{
    {
        DB::Transaction outer(*conn);
        write();
        {
            // A save that joins the request's transaction, as every
            // object's save does.
            DB::Transaction inner(*conn, DB::Transaction::Kind::Writes, DB::Transaction::Outer::Join);
            ContractSends& sends = ContractSends::of(inner, *conn);
            sends.offer(Step::Mailboxes, "contract 7", note("mailboxes"));
            sends.offer(Step::WebConfig, "contract 7", note("web"));
            inner.commit();
        }
        EXPECT_TRUE(ran.empty()) << "ran before the outermost COMMIT";
        ContractSends& same = ContractSends::of(outer, *conn);
        // The same step and key again: the first piece stands.
        same.offer(Step::WebConfig, "contract 7", note("web again"));
        EXPECT_TRUE(same.has(Step::WebConfig, "contract 7"));
        // The same key under another step is another piece.
        same.offer(Step::DnsJournal, "contract 7", note("journal"));
        same.offer(Step::WebConfig, "contract 8", note("web 8"));
        EXPECT_TRUE(ran.empty());
        outer.commit();
    }
    EXPECT_EQ(ran, (std::vector<std::string>{"web", "web 8", "journal", "mailboxes"}));
}

TEST_P(Sends, ARollbackSendsNothing)
{
    {
        DB::Transaction tx(*conn);
        write();
        ContractSends::of(tx, *conn).offer(Step::Certificates, "any", note("certificates"));
        tx.rollback();
    }
    {
        // Given up without a commit, as a request that throws leaves it.
        DB::Transaction tx(*conn);
        ContractSends::of(tx, *conn).offer(Step::WebConfig, "any", note("web"));
    }
    EXPECT_TRUE(ran.empty());
    // The next transaction has a collector of its own.
    {
        DB::Transaction tx(*conn);
        write();
        ContractSends& sends = ContractSends::of(tx, *conn);
        EXPECT_FALSE(sends.has(Step::WebConfig, "any"));
        sends.offer(Step::WebConfig, "any", note("web"));
        tx.commit();
    }
    EXPECT_EQ(ran, std::vector<std::string>{"web"});
}

TEST_P(Sends, AGatheredListIsReadWhenItsPieceRunsAndAFailingPieceStopsNoOther)
{
    using List = std::vector<int>;
    static const char kList = 0;
    std::vector<int> seen;
    auto add = [&](ContractSends& sends, int value) {
        auto list = std::static_pointer_cast<List>(sends.gathered(&kList, [&] {
            auto made = std::make_shared<List>();
            sends.offer(Step::DnsJournal, "list", [made, &seen](DB::Connection&) { seen = *made; });
            return made;
        }));
        list->push_back(value);
    };
    {
        DB::Transaction tx(*conn);
        write();
        ContractSends& sends = ContractSends::of(tx, *conn);
        sends.offer(Step::WebConfig, "fails",
                    [](DB::Connection&) { throw std::runtime_error("agent's file refused"); });
        add(sends, 1);
        sends.offer(Step::Mailboxes, "after", note("mailboxes"));
        // Offered after the list's piece: still read by it.
        add(sends, 2);
        tx.commit();
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(ran, std::vector<std::string>{"mailboxes"});
}

QV_ON_BOTH_BACKENDS(Sends);

} // namespace contractsends_test
