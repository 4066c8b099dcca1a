// Outages of the database: a file system that is full makes a write fail as
// DB::StorageFull with nothing of its transaction stored, and a request's
// handler that meets it is answered 503 with a text that says so, never
// 500. A request whose client has gone commits nothing.

#include "DbTestSupport.h"
#include "HttpTestSupport.h"
#include "RouterTestSupport.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>

namespace dboutage_test {
namespace {

std::string countOf(DB::Connection& db)
{
    auto s = db.prepare("SELECT COUNT(*) AS n FROM t");
    s->execute();
    return std::to_string(s->fetchRow()->int32("n"));
}

// In a child with mounts of its own: the database on a tmpfs of 256 KiB,
// filled up by a request's transaction; then space is freed and the same
// connection serves the next write.
TEST(DbOutage, AFullFileSystemIsAnsweredAsStorageFullAndStoresNothing)
{
    testsupport::TempDir dir("qvoutage");
    const std::string mnt = dir.path() + "/small";
    auto [pid, got] = testsupport::inPrivateMounts([&](const auto& report) {
        ::mkdir(mnt.c_str(), 0700);
        if (::mount("qvoutage", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
            report(std::string("SKIP tmpfs: ") + strerror(errno));
        std::string out;
        try {
            DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
            std::unique_ptr<DB::Connection> db(
                driver.connect(nullptr, (mnt + "/t.db").c_str(), nullptr, nullptr, "create"));
            db->exec("CREATE TABLE t (id INTEGER, v TEXT)");
            {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id, v) VALUES (1, 'kept')");
                tx.commit();
            }
            // What takes the rest of the space, as another program's files.
            {
                std::string block(4096, 'x');
                FILE* f = std::fopen((mnt + "/ballast").c_str(), "w");
                while (f && std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
                }
                if (f)
                    std::fclose(f);
            }
            httptest::Server server;
            std::string thrown = "nothing";
            server.handler = [&](HttpRequest& r) {
                DB::Transaction tx(*db);
                auto ins = db->prepare("INSERT INTO t (id, v) VALUES (2, :1)");
                const std::string big(8192, 'y');
                try {
                    for (int i = 0; i < 64; ++i) {
                        ins->bindString(big.c_str());
                        ins->execute();
                    }
                    tx.commit();
                } catch (const DB::StorageFull&) {
                    thrown = "StorageFull";
                    throw;
                } catch (const DB::DBException& e) {
                    thrown = std::string("DBException: ") + e.what();
                    throw;
                }
                HttpResponse res(r);
                res.add("stored");
                r.answer(res);
            };
            // The panel's own German catalogue, as the panel reads it.
            const std::string locale = dir.path() + "/locale";
            if (testsupport::run({"/bin/mkdir", "-p", locale + "/de/LC_MESSAGES"}).status != 0 ||
                testsupport::run({"/usr/bin/msgfmt", "-o", locale + "/de/LC_MESSAGES/quintovale.mo",
                                  QV_TEST_SOURCE_DIR "/../../quintovale/po/de.po"})
                        .status != 0)
                report("failed: msgfmt");
            I18n::bindTextDomain("quintovale", locale);
            I18n::addLanguage("de");
            for (const char* language : {"en", "de"}) {
                httptest::Client client(server);
                client.send(std::string("POST /x HTTP/1.1\r\nHost: t\r\nAccept: application/json\r\n"
                                        "Accept-Language: ") +
                            language + "\r\nContent-Length: 0\r\n\r\n");
                auto answer = client.next();
                out += "thrown=" + thrown + "\n";
                out += "status=" + std::to_string(answer ? answer->status : 0) + "\n";
                if (answer) {
                    out += "detail=" + nlohmann::json::parse(answer->body)["detail"].get<std::string>() + "\n";
                    out += "language=" + answer->headers["content-language"] + "\n";
                    out += "retry=" + answer->headers["retry-after"] + "\n";
                }
                thrown = "nothing";
            }
            out += "rows=" + countOf(*db) + "\n";
            ::unlink((mnt + "/ballast").c_str());
            {
                DB::Transaction tx(*db);
                db->exec("INSERT INTO t (id, v) VALUES (3, 'after')");
                tx.commit();
            }
            out += "after=" + countOf(*db) + "\n";
        } catch (const std::exception& e) {
            out += std::string("failed: ") + e.what();
        }
        report(out);
    });
    if (got.rfind("SKIP ", 0) == 0)
        GTEST_SKIP() << got.substr(5);
    EXPECT_EQ(got, "thrown=StorageFull\n"
                   "status=503\n"
                   "detail=The panel's storage is full: the change could not be saved. Please free some space, "
                   "then try again.\n"
                   "language=en\n"
                   "retry=\n"
                   "thrown=StorageFull\n"
                   "status=503\n"
                   "detail=Der Speicher des Panels ist voll: Die Änderung konnte nicht gespeichert werden. Bitte "
                   "schaffen Sie Platz und versuchen Sie es dann erneut.\n"
                   "language=de\n"
                   "retry=\n"
                   "rows=1\n"
                   "after=2\n");
}

// The client gives up while its request is worked on (here: the handler
// itself closes the client's socket); the transaction the handler then
// commits is rolled back. The request takes the way the programs' writes
// take, through the router to a worker, while the loop goes on reading the
// connection. A client that sent its request and shut its sending side at
// once (a tool's half-close) waits for the answer: its change is stored.
TEST(DbOutage, ARequestWhoseClientHasGoneCommitsNothing)
{
    testsupport::TempDir dir("qvgone");
    DB::Driver driver("sqlite", QV_DB_DRIVER_BUILD_DIR);
    std::unique_ptr<DB::Connection> db(driver.connect(nullptr, dir.file("t.db").c_str(), nullptr, nullptr, "create"));
    db->exec("CREATE TABLE t (id INTEGER, v TEXT)");

    enum class Peer { Stays, LeavesBeforeTheCommit, HalfClosesWithItsRequest };
    struct Case {
        const char* what;
        Peer peer;
        const char* rows;
        bool abandoned;
    } cases[] = {
        {"the client stays", Peer::Stays, "1", false},
        {"the client leaves before the COMMIT", Peer::LeavesBeforeTheCommit, "0", true},
        {"the client half-closes with its request", Peer::HalfClosesWithItsRequest, "1", false},
    };
    const std::string request = "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->exec("DELETE FROM t");
        httptest::Worker worker;
        httptest::RoutedServer rs([&worker](HttpRequest& r) { worker.push(r); });
        std::unique_ptr<httptest::Client> client;
        std::atomic<bool> abandoned{false}, ran{false};
        rs.router.post("/x", true, [&](HttpRequest& r) {
            struct Ran {
                std::atomic<bool>& flag;
                ~Ran() { flag = true; }
            } ranOnExit{ran};
            DB::Transaction tx(*db);
            db->exec("INSERT INTO t (id, v) VALUES (1, 'x')");
            if (c.peer == Peer::LeavesBeforeTheCommit) {
                client->close();
                ASSERT_TRUE(testsupport::waitUntil([&] { return r.clientGone(); }));
            }
            try {
                tx.commit();
            } catch (const DB::WorkAbandoned&) {
                abandoned = true;
                throw;
            }
            HttpResponse res(r);
            res.add("stored");
            r.answer(res);
        });
        client = std::make_unique<httptest::Client>(rs.server);
        if (c.peer == Peer::HalfClosesWithItsRequest) {
            ASSERT_EQ(::send(client->fd(), request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            ASSERT_EQ(::shutdown(client->fd(), SHUT_WR), 0);
        } else {
            ASSERT_TRUE(client->send(request));
        }
        if (c.peer == Peer::LeavesBeforeTheCommit) {
            // Its connection is let go once the worker has given it up.
            EXPECT_TRUE(qvtest::runUntil(rs.server.loop, [&] { return ran.load() && rs.server.openConnections() == 0; },
                                         testsupport::kWaitSeconds));
        } else {
            auto answer = client->next();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, "stored");
        }
        EXPECT_EQ(abandoned.load(), c.abandoned);
        EXPECT_EQ(countOf(*db), c.rows);
        worker.drain();
    }
}

} // namespace
} // namespace dboutage_test
