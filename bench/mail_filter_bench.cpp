// Mail throughput with the virus scanner and the spam filter on against
// both off: 1,000 mails (the smoke run: 4) sent with swaks by 8 senders at
// once to one mailbox of a Postfix and Dovecot that the system's Lua
// scripts configure under a private root (qvlua, as the agent runs them),
// once without filters and once with clamd scanning each mail through
// clamav-milter and spamd scoring it through qvsam, both before Postfix
// answers its DATA. The scanner's database is the tests' one signature, so
// its share is the milter round trip and clamd's parsing of the mail, not
// a full signature set (which mostly costs clamd memory and start time);
// spamd runs Debian's rules without the network tests (no DNS here), which
// on a host add their lookups' latency to each mail. Reported: mails per
// second of each run and the ratio on/off. Every swaks start costs the
// same on both sides and is part of both figures. Run as root (Postfix and
// Dovecot's mail user, spamd's own user); the load average is printed
// beside.
#include "BenchFigures.h"
#include "BenchSmoke.h"
#include "lua/MailFilterDaemons.h"
#include "RealService.h"
#include "lua/ModuleScript.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::run;

const int kMails = benchsmoke::size(1000, 4);
const int kSenders = benchsmoke::size(8, 2);

class FilterRun {
public:
    explicit FilterRun(bool filtered)
    {
        svc.startPostfix();
        svc.prepareDovecot();
        ports = svc.luaPorts();
        if (filtered) {
            filters.startClamd();
            filters.startClamavMilter();
            filters.startSpamd();
            filters.startQvsam(QVSAM_BIN);
        }
        const std::string configured = lua(std::string("answer(QV.smtp.configure({ server = 'postfix', revision = 1, "
                                               "ips = { '127.0.0.1' }, msgsize = 25, spamfilter = false, "
                                               "greylist = false, antivirus = ") +
            (filtered ? "true, spamfilter = true" : "false, spamfilter = false") + " }))");
        if (configured.substr(0, 5) != "true ")
            throw std::runtime_error("QV.smtp.configure: " + configured);
        need(lua("answer(QV.popimap.configure({ server = 'dovecot', revision = 1, imapconn = -1, pop3conn = -1 }))"));
        svc.startDovecot();
        need(lua("local req = { name = 'bench', domain = 'site.test', contract = 'c1', id = '1', mailbox = true, "
                 "password = 'Bench mail 1', quota = 0, greylist = false, autoresponder = false, "
                 "spamfilter = { warn = 5, reject = 10, subjprefix = '[SPAM]' } }\n"
                 "local ok, msg = QV.smtp.addMailbox(nil, req)\n"
                 "if ok then ok, msg = QV.popimap.addMailbox(nil, req) end\nanswer(ok, msg)"));
    }

    // Seconds until every mail was taken, or a failure.
    double send()
    {
        std::atomic<int> next{0}, refused{0};
        std::string firstRefusal;
        const auto start = Clock::now();
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s)
            senders.emplace_back([&] {
                for (int n; (n = next++) < kMails;) {
                    auto r = run({"/usr/bin/swaks", "--silent", "2", "--server", "127.0.0.1",
                        "--port", std::to_string(svc.smtpPort()), "--from", "sender@client.test",
                        "--to", "bench@site.test", "--helo", "client.test",
                        "--header", "Subject: bench mail " + std::to_string(n),
                        "--body", "A mail of the filter benchmark, number " + std::to_string(n) + ".\n"});
                    if (r.status != 0 && refused++ == 0)
                        firstRefusal = r.out;
                }
            });
        for (auto& t : senders)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (refused > 0)
            throw std::runtime_error(std::to_string(refused.load()) + " mails not taken: " + firstRefusal);
        return seconds;
    }

private:
    std::string lua(const std::string& body)
    {
        return moduletest::runModuleScript(svc.path("/bench.lua"),
            std::string("QV.quintovale.root = ") + luaText(svc.root()) + "\nQV.quintovale.ports = " + ports + "\n",
            body);
    }

    static void need(const std::string& answer)
    {
        if (answer != "true nil")
            throw std::runtime_error("the Lua scripts answered " + answer);
    }

    RealService svc;
    mailfilters::FilterDaemons filters{svc};
    std::string ports;
};

void BM_MailFilterThroughput(benchmark::State& state)
{
    for (auto _ : state) {
        double off = 0, on = 0;
        {
            FilterRun plain(false);
            off = plain.send();
        }
        {
            FilterRun scanned(true);
            on = scanned.send();
        }
        const double offRate = kMails / off, onRate = kMails / on;
        state.counters["mails_per_s_off"] = offRate;
        state.counters["mails_per_s_filtered"] = onRate;
        state.counters["ratio_on_off"] = onRate / offRate;
        std::cout << "mail filter: " << kMails << " mails by " << kSenders << " senders: " << offRate
                  << " mails/s without filters, " << onRate << " with the virus scanner and the spam filter (ratio "
                  << onRate / offRate
                  << "): each mail waits for clamav-milter and clamd, then for qvsam and spamd's rules, before "
                     "Postfix answers its DATA\n";
    }
    benchfigures::labelWithLoad(state);
}
BENCHMARK(BM_MailFilterThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
