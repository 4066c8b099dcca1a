// The provider's mass mail to 10,000 customers (the smoke run: 200) on
// SQLite: the panel's CPU per mail while it selects the recipients and
// queues one rendered mail each, then the mail spool's delivery rate to a
// small SMTP sink on loopback against the sink's intake of the same mails
// sent by a Python loop over one SMTP connection (what the sink itself can
// take). The spool's pace is switched off: the bound, not the spooler,
// would set the rate. ratio = spool rate / Python loop rate.
#include "BenchSmoke.h"
#include "LoopThread.h"
#include "PanelBench.h"

#include "main/ConfigItems.h"
#include "server/Objects/Core/UserInfo.h"
#include "server/Objects/PanelMail/MailSpooler.h"
#include "server/Objects/PanelMail/Massmail.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/Socket/Daemon.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/Http/cURLpp.h"
#include "libtessel/Util/Cdb.h"
#include "libtessel/Util/Configuration.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Takes every mail and counts it; answers as a plain SMTP server does.
// Prints the count on SIGTERM.
const char* const kSink = R"PY(
import asyncio, signal, sys
count = 0
async def client(reader, writer):
    global count
    writer.write(b'220 sink ESMTP\r\n')
    while True:
        line = await reader.readline()
        if not line:
            break
        verb = line[:4].upper()
        if verb in (b'EHLO',):
            writer.write(b'250-sink\r\n250 8BITMIME\r\n')
        elif verb == b'DATA':
            writer.write(b'354 go\r\n')
            await writer.drain()
            while True:
                data = await reader.readline()
                if data in (b'.\r\n', b''):
                    break
            count += 1
            writer.write(b'250 queued\r\n')
        elif verb == b'QUIT':
            writer.write(b'221 bye\r\n')
            await writer.drain()
            break
        else:
            writer.write(b'250 ok\r\n')
        await writer.drain()
    writer.close()
async def main():
    server = await asyncio.start_server(client, '127.0.0.1', int(sys.argv[1]))
    stop = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
    async with server:
        await stop.wait()
    print(count, flush=True)
asyncio.run(main())
)PY";

// The same mails over one connection, as fast as the sink takes them.
const char* const kLoop = R"PY(
import smtplib, sys, time
port, path = int(sys.argv[1]), sys.argv[2]
mails = open(path, 'rb').read().split(b'\n\x00\n')
s = smtplib.SMTP('127.0.0.1', port)
start = time.monotonic()
for m in mails:
    if m:
        to, body = m.split(b'\n', 1)
        s.sendmail('news@provider.example', [to.decode()], body)
print(time.monotonic() - start, flush=True)
s.quit()
)PY";

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Caller : UserInfo {
    Caller()
    {
        // The provider: a reseller's own SMTP settings may not name the
        // panel's host, where the sink listens.
        _customerId = 1;
        _userId = 1;
        _userLanguage = "en";
    }
};


pid_t startSink(const std::string& script, int port, int& out)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::execl("/usr/bin/python3", "python3", script.c_str(), std::to_string(port).c_str(), nullptr);
        _exit(127);
    }
    ::close(fds[1]);
    out = fds[0];
    // Up when it accepts a connection.
    const bool up = testsupport::waitUntil([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    });
    if (!up)
        throw std::runtime_error("the SMTP sink did not start");
    return pid;
}

// The sink's count after it stops.
long stopSink(pid_t pid, int out)
{
    ::kill(pid, SIGTERM);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text.empty() ? -1 : std::stol(text);
}

void BM_MassMail(benchmark::State& state)
{
    const int recipients = benchsmoke::size(10000, 200);
    testsupport::TempDir dir{"qvmassmailbench"};
    const std::string file = dir / "panel.db";
    const int port = testsupport::freePort();
    {
        servicebench::PanelDatabase db(file);
        DB::Connection& c = *db.conn;
        c.begin();
        const int right = 2 * recipients + 2;
        c.exec(("UPDATE CUSTOMERS SET CUST_IDRIGHT=" + std::to_string(right) + " WHERE CUST_ID=1").c_str());
        c.exec("DELETE FROM RESELLERS WHERE RES_CUSTOMERID=1");
        c.exec(("INSERT INTO RESELLERS (RES_CUSTOMERID, RES_MAILSENDER, RES_MAIL_METHOD, RES_SMTP_HOST, RES_SMTP_PORT, "
                "RES_SMTP_ENCRYPT) VALUES (1, 'panel@provider.example', 1, '127.0.0.1', " + std::to_string(port) +
                ", 0)").c_str());
        for (int i = 0; i < recipients; i++) {
            const std::string id = std::to_string(10 + i);
            c.exec(("INSERT INTO CONTACTS (CON_ID, CON_CUSTOMERID, CON_LASTNAME, CON_EMAIL) VALUES (" + id +
                    ", 1, 'Customer', 'customer" + id + "@example.org')").c_str());
            c.exec(("INSERT INTO CUSTOMERS (CUST_ID, CUST_CID, CUST_OWNER, CUST_IDLEFT, CUST_IDRIGHT, CUST_IDLEVEL, "
                    "CUST_ADMIN_C) VALUES (" + id + ", 'C" + id + "', 1, " + std::to_string(2 + 2 * i) + ", " +
                    std::to_string(3 + 2 * i) + ", 2, " + id + ")").c_str());
        }
        c.commit();
    }
    // The mail template of the resource archive, and no pace.
    std::filesystem::create_directories(dir / "res");
    const std::string page = "<html><body>###CONTENT###<div>###FOOTER###</div></body></html>";
    const auto packed = testsupport::run({"/usr/bin/cdb", "-c", dir / "res/qv.res"},
                                         "+14," + std::to_string(page.size()) + ":res/_mail.html->" + page + "\n\n");
    if (packed.status != 0)
        throw std::runtime_error("cdb: " + packed.out);
    CdbCache::clearCache();
    std::ofstream(dir / "quintovale.conf") << "base_path = " << dir.path() << "\nresource_path = res\n"
                                           << "spool_mails_per_minute = 0\n";
    if (!Configuration::load(dir / "quintovale.conf", ConfigItems::mainProgram(), false))
        throw std::runtime_error(Configuration::getLastError());
    DbPool::init("", file, "", "", "sqlite", "synchronous=0", servicebench::driverDir());
    std::ofstream(dir / "sink.py") << kSink;
    std::ofstream(dir / "loop.py") << kLoop;

    double queueCpu = 0, queueWall = 0, spoolSeconds = 0, spoolCpu = 0, loopSeconds = 0;
    long sunk = 0;
    for (auto _ : state) {
        const nlohmann::json body = {
            {"senderAddress", "news@provider.example"}, {"senderName", "Provider News"}, {"subject", "Monthly news"},
            {"message", "# News\n\nDear ###NAME###, all is well at ###TS###.\n"},
            {"recipient", {{"allContractingParties", true}}}, {"filter", nlohmann::json::object()}};
        Objects::Massmail mail(body, "en");
        const Caller caller;
        int sinkOut = -1;
        const pid_t sink = startSink(dir / "sink.py", port, sinkOut);
        MainLoopThread lt;
        cURLpp::init(nullptr, 3);
        cURLpp::init(&lt.loop, 3);
        {
            QvServerJobQueue queue(&lt.loop, 3, 3, 10);
            queue.run([] { return std::make_unique<QvServerJobQueueWorker>(); });
            {
                DB::Connection conn = DbPool::getConnection();
                const double c0 = cpuSeconds();
                const auto t0 = Clock::now();
                const nlohmann::json result = mail.send(conn, caller, false, false, {});
                queueWall = std::chrono::duration<double>(Clock::now() - t0).count();
                queueCpu = cpuSeconds() - c0;
                if (result.value("recipients", 0) != recipients)
                    throw std::runtime_error("queued " + result.dump());
                // The same messages for the Python loop.
                std::ofstream all(dir / "mails.bin", std::ios::binary);
                auto s =
                    conn.prepare("SELECT MT_TO, M_MESSAGE FROM MAILS, MAILS_TO WHERE M_ID=MT_MAILID AND M_STATUS=0");
                s->execute();
                while (DB::Row* row = s->fetchRow())
                    all << row->string("MT_TO") << "\n" << row->string("M_MESSAGE") << "\n" << '\0' << "\n";
            }
            const auto py = testsupport::run(
                {"/usr/bin/python3", dir / "loop.py", std::to_string(port), dir / "mails.bin"});
            if (py.status != 0)
                throw std::runtime_error("python loop: " + py.out);
            loopSeconds = std::stod(py.out);

            const double c0 = cpuSeconds();
            const auto t0 = Clock::now();
            MailSpooler::flushAsync(&queue);
            const bool drained = testsupport::waitUntil(
                [&] {
                    DB::Connection conn = DbPool::getConnection();
                    auto s = conn.prepare("SELECT COUNT(*) AS N FROM MAILS WHERE M_STATUS >= 2");
                    s->execute();
                    return static_cast<int>(s->fetchRow()->uint64("N")) >= recipients;
                },
                600.0, std::chrono::milliseconds(5));
            spoolSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
            spoolCpu = cpuSeconds() - c0;
            if (!drained)
                throw std::runtime_error("the spool did not drain");
        }
        cURLpp::cleanup();
        sunk = stopSink(sink, sinkOut);
    }
    DbPool::cleanup();
    // The report went to the sink too, and the loop's copies.
    if (sunk < 2L * recipients)
        state.SkipWithError(("the sink took " + std::to_string(sunk) + " mails").c_str());
    const double n = recipients;
    state.counters["recipients"] = n;
    state.counters["queue_cpu_us_per_mail"] = queueCpu * 1e6 / n;
    state.counters["queue_wall_us_per_mail"] = queueWall * 1e6 / n;
    state.counters["spool_cpu_us_per_mail"] = spoolCpu * 1e6 / n;
    state.counters["spool_mails_per_s"] = n / spoolSeconds;
    state.counters["python_loop_mails_per_s"] = n / loopSeconds;
    state.counters["ratio"] = loopSeconds / spoolSeconds;
}
BENCHMARK(BM_MassMail)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace
