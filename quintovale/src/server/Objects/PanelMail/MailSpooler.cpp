#include "server/Objects/PanelMail/MailSpooler.h"

#include "common/Crypt.h"
#include "server/Objects/PanelMail/PanelSmtp.h"
#include "server/Objects/PanelMail/SmtpTranscript.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/RunAgain.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/DB/Transaction.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Util/Configuration.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

std::mutex MailSpooler::_flushMtx;

namespace {

using PaceClock = std::chrono::steady_clock;

// A customer's current minute: when it began and how many mails it handed
// over since. Under the flush mutex.
struct PaceWindow {
    PaceClock::time_point start;
    unsigned handedOver = 0;
};
std::map<uint64_t, PaceWindow> g_pace;

std::mutex g_pacerMtx;
EventWatcherTimer* g_pacer = nullptr;

constexpr std::chrono::seconds kPaceWindow{60};

unsigned mailsPerMinute()
{
    try {
        const std::string& text = (*cfg)["spool_mails_per_minute"];
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
            return static_cast<unsigned>(std::stoul(text));
        Log::logf(Log::ERR, 0, nullptr, 0, "Invalid value for spool_mails_per_minute - using 120");
    } catch (const std::exception&) {
    }
    return 120;
}

// Whether the customer may hand over one more mail now; counts it when so.
// Otherwise wait says how long until its next minute begins.
bool takePace(uint64_t customerId, unsigned limit, PaceClock::duration& wait)
{
    if (limit == 0)
        return true;
    const PaceClock::time_point now = PaceClock::now();
    PaceWindow& w = g_pace[customerId];
    if (w.handedOver == 0 || now - w.start >= kPaceWindow) {
        w.start = now;
        w.handedOver = 0;
    }
    if (w.handedOver >= limit) {
        wait = w.start + kPaceWindow - now;
        return false;
    }
    ++w.handedOver;
    return true;
}

// How many more mails the customer may hand over in its current minute
// (the limit when its minute is over); 0 sets wait to the minute's end.
unsigned paceRoom(uint64_t customerId, unsigned limit, PaceClock::duration& wait)
{
    if (limit == 0)
        return std::numeric_limits<unsigned>::max();
    const PaceClock::time_point now = PaceClock::now();
    PaceWindow& w = g_pace[customerId];
    if (w.handedOver == 0 || now - w.start >= kPaceWindow) {
        w.start = now;
        w.handedOver = 0;
    }
    if (w.handedOver >= limit)
        wait = w.start + kPaceWindow - now;
    return limit - std::min(limit, w.handedOver);
}

// Mails of a customer whose session broke off (no server refused them) wait
// this long: a pass runs after every session, and a host that is down would
// otherwise be called again at once, mail after mail.
constexpr std::chrono::seconds kRetryDelay{60};
std::mutex g_retryMtx;
std::map<uint64_t, PaceClock::time_point> g_retryAfter;

bool retryDue(uint64_t customerId, PaceClock::duration& wait)
{
    std::lock_guard<std::mutex> lock(g_retryMtx);
    auto it = g_retryAfter.find(customerId);
    if (it == g_retryAfter.end())
        return true;
    const PaceClock::time_point now = PaceClock::now();
    if (now >= it->second) {
        g_retryAfter.erase(it);
        return true;
    }
    wait = it->second - now;
    return false;
}

// Mails one SMTP connection carries at most before its QUIT: a long
// session holds one of the host's few connection slots (and the server's
// patience; many servers end a session after about 100 mails).
unsigned mailsPerConnection()
{
    try {
        const std::string& text = (*cfg)["spool_mails_per_connection"];
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 6 &&
            std::stoul(text) > 0)
            return static_cast<unsigned>(std::stoul(text));
        Log::logf(Log::ERR, 0, nullptr, 0, "Invalid value for spool_mails_per_connection - using 100");
    } catch (const std::exception&) {
    }
    return 100;
}

// M_FROM and MT_TO.
constexpr size_t kSpoolAddressLimit = 255;
using SmtpConnection = MailTransportSmtp::SmtpConnection;

// What one reseller's settings row says about delivering its mails.
struct SpoolSender {
    uint64_t customerId = 0;
    bool smtp = false;
    std::string defaultSender;
    std::string host;
    std::string login;
    std::string password;
    std::string port;
    MailTransportSmtp::TlsModes tls = MailTransportSmtp::TLS_OPPORTUNISTIC;
    Objects::panelsmtp::Owner owner = Objects::panelsmtp::Owner::BelowProvider;
};

struct SpooledMail {
    uint64_t id = 0;
    bool hasFrom = false;
    std::string from;
    std::string message;
    std::list<std::string> recipients;
};

std::string spoolText(DB::Row* row, const char* name)
{
    const char* v = row->isNull(name) ? nullptr : row->string(name);
    return v ? v : "";
}

// The oldest queued mail of the customer with its recipients.
bool nextSpooledMail(DB::Connection& conn, uint64_t customerId, SpooledMail& mail)
{
    {
        auto s = conn.prepare("SELECT M_ID, M_FROM, M_MESSAGE FROM MAILS WHERE M_CUSTOMERID=:1 AND M_STATUS=0 "
                              "ORDER BY M_CREATED, M_ID LIMIT 1");
        s->bindUInt64(&customerId);
        s->execute();
        DB::Row* row = s->fetchRow();
        if (!row)
            return false;
        mail.id = row->uint64("M_ID");
        mail.hasFrom = !row->isNull("M_FROM");
        mail.from = spoolText(row, "M_FROM");
        mail.message = spoolText(row, "M_MESSAGE");
    }
    mail.recipients.clear();
    auto s = conn.prepare("SELECT MT_TO FROM MAILS_TO WHERE MT_MAILID=:1 ORDER BY MT_TO");
    s->bindUInt64(&mail.id);
    s->execute();
    while (DB::Row* row = s->fetchRow())
        if (!row->isNull("MT_TO"))
            mail.recipients.push_back(spoolText(row, "MT_TO"));
    return true;
}

void storeOutcome(DB::Connection& conn, uint64_t mailId, bool success, const std::string& log)
{
    // The message has gone (or will not go): only the outcome is kept. The
    // column holds no NULL, so an empty text stands for the dropped message.
    const uint32_t status = success ? 2 : 3;
    const Date now;
    auto s = conn.prepare(success ? "UPDATE MAILS SET M_LOG=:1, M_STATUS=:2, M_MESSAGE='', M_SENT=:3 WHERE M_ID=:4"
                                  : "UPDATE MAILS SET M_LOG=:1, M_STATUS=:2, M_MESSAGE='' WHERE M_ID=:3");
    s->bindString(log.c_str());
    s->bindUInt32(&status);
    if (success)
        s->bindDateTime(now);
    s->bindUInt64(&mailId);
    s->execute();
}

// Back in the queue with what went wrong; the message stays for the retry.
void storeRetry(DB::Connection& conn, uint64_t mailId, const std::string& log)
{
    auto s = conn.prepare("UPDATE MAILS SET M_LOG=:1, M_STATUS=0 WHERE M_ID=:2 AND M_STATUS=1");
    s->bindString(log.c_str());
    s->bindUInt64(&mailId);
    s->execute();
}

using Outcome = MailTransportSmtp::MailOutcome;

// One session's outcomes, in one short transaction once the SMTP work is
// over: two rows per mail written one by one made the spool's writes, not
// the network, set the pace of a mass mail.
void completeSession(QvServerJobQueue* queue, DB::Connection& conn, uint64_t customerId,
                     const std::vector<MailTransportSmtp::SessionResult>& results,
                     std::unique_ptr<SmtpConnection>& connection)
{
    bool retry = false;
    // The server has taken the mails: given up, the outcomes would leave
    // them "in transfer" until the next start, which sends them again.
    DB::runAgainOnConflict("booking of a mail session's outcomes", [&] {
        retry = false;
        DB::Transaction tx(conn);
        for (const MailTransportSmtp::SessionResult& r : results) {
            std::string log = mailtext::boundedTranscript(r.log, mailtext::kStoredLimit);
            if (r.outcome != Outcome::Accepted)
                Log::logf(Log::ERR, 0, nullptr, 0, "Error while sending mail: %s",
                          mailtext::boundedTranscript(r.error, mailtext::kLogLineLimit).c_str());
            // A failure the dialogue does not show (no connection was made,
            // or the guard refused the host's address) keeps its reason.
            if (r.outcome != Outcome::Accepted && !r.error.empty() && log.find(r.error) == std::string::npos)
                log = mailtext::boundedTranscript(log.empty() ? r.error : log + "\n" + r.error,
                                                  mailtext::kStoredLimit);
            if (r.outcome == Outcome::Retry) {
                retry = true;
                storeRetry(conn, r.id, log);
            } else {
                storeOutcome(conn, r.id, r.outcome == Outcome::Accepted, log);
            }
        }
        tx.commit();
    });
    if (retry) {
        std::lock_guard<std::mutex> lock(g_retryMtx);
        g_retryAfter[customerId] = PaceClock::now() + kRetryDelay;
    }
    // The slot is free once the session is gone; mails that waited for it
    // go out with a pass of their own now, not with the timer.
    connection.reset();
    MailSpooler::flushAsync(queue);
}

MailTransportSmtp::sessionCompletion_t sessionCompletion(QvServerJobQueue* queue, uint64_t customerId)
{
    // On the loop thread: no database work here, only the job. The
    // connection keeps its slot of the host until the outcomes are stored,
    // so that a pass never finds more sessions running than the limit.
    return [queue, customerId](std::vector<MailTransportSmtp::SessionResult> results,
                               std::unique_ptr<SmtpConnection> connection) {
        auto held = std::make_shared<std::pair<std::vector<MailTransportSmtp::SessionResult>,
                                               std::unique_ptr<SmtpConnection>>>(std::move(results),
                                                                                 std::move(connection));
        DbJob job = [queue, customerId, held](DB::Connection& conn) {
            try {
                completeSession(queue, conn, customerId, held->first, held->second);
            } catch (const DB::DBException& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            } catch (const std::exception& e) {
                Log::logf(Log::ERR, 0, nullptr, 0, "Exception while sending email: %s", e.what());
            }
        };
        queue->push(Payload(std::move(job)));
    };
}

std::vector<SpoolSender> spoolSenders(DB::Connection& conn)
{
    std::vector<SpoolSender> senders;
    // Read from the queued mails' index alone: a pass runs after every
    // finished transfer, and a mass mail queues thousands.
    // Mails of a customer without settings row have nobody to send them.
    auto s = conn.prepare("SELECT RESELLERS.* FROM RESELLERS WHERE RES_CUSTOMERID IN (SELECT DISTINCT "
                          "M_CUSTOMERID FROM MAILS WHERE M_STATUS=0)");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("RES_CUSTOMERID"))
            continue;
        SpoolSender sender;
        sender.customerId = row->uint64("RES_CUSTOMERID");
        sender.owner = Objects::panelsmtp::ownerOf(sender.customerId);
        sender.smtp = row->uint32("RES_MAIL_METHOD") == 1;
        sender.defaultSender = spoolText(row, "RES_MAILSENDER");
        if (sender.smtp) {
            sender.host = spoolText(row, "RES_SMTP_HOST");
            sender.login = spoolText(row, "RES_SMTP_USER");
            if (!row->isNull("RES_SMTP_PASSWORD"))
                sender.password = Crypt::decrypt(spoolText(row, "RES_SMTP_PASSWORD"));
            sender.port = std::to_string(row->int32("RES_SMTP_PORT"));
            switch (row->uint32("RES_SMTP_ENCRYPT")) {
            case 1:
                sender.tls = MailTransportSmtp::TLS_STARTTLS;
                break;
            case 2:
                sender.tls = MailTransportSmtp::TLS_IMPLICIT;
                break;
            default:
                sender.tls = MailTransportSmtp::TLS_OPPORTUNISTIC;
            }
        }
        senders.push_back(std::move(sender));
    }
    return senders;
}

// The customer's oldest queued mails, at most count, with their recipients.
std::vector<SpooledMail> nextSpooledMails(DB::Connection& conn, uint64_t customerId, unsigned count)
{
    std::vector<SpooledMail> mails;
    std::map<uint64_t, size_t> index;
    {
        // The count is ours, never a caller's.
        auto s = conn.prepare(("SELECT M_ID, M_FROM, M_MESSAGE FROM MAILS WHERE M_CUSTOMERID=:1 AND M_STATUS=0 "
                               "ORDER BY M_CREATED, M_ID LIMIT "
                               + std::to_string(count))
                                  .c_str());
        s->bindUInt64(&customerId);
        s->execute();
        while (DB::Row* row = s->fetchRow()) {
            SpooledMail& mail = mails.emplace_back();
            mail.id = row->uint64("M_ID");
            mail.hasFrom = !row->isNull("M_FROM");
            mail.from = spoolText(row, "M_FROM");
            mail.message = spoolText(row, "M_MESSAGE");
            index[mail.id] = mails.size() - 1;
        }
    }
    if (mails.empty())
        return mails;
    std::string ids;
    for (const SpooledMail& mail : mails)
        ids += (ids.empty() ? "" : ",") + std::to_string(mail.id);
    auto s = conn.prepare(
        ("SELECT MT_MAILID, MT_TO FROM MAILS_TO WHERE MT_MAILID IN (" + ids + ") ORDER BY MT_MAILID, MT_TO").c_str());
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        auto it = index.find(row->uint64("MT_MAILID"));
        if (it != index.end() && !row->isNull("MT_TO"))
            mails[it->second].recipients.push_back(spoolText(row, "MT_TO"));
    }
    return mails;
}

// Marks the mails "in transfer" (1) from "queued" (0), or back.
void markMails(const std::vector<MailTransportSmtp::SessionMail>& mails, uint32_t from, uint32_t to)
{
    DB::Connection conn = DbPool::getConnection();
    DB::Transaction tx(conn);
    for (const MailTransportSmtp::SessionMail& mail : mails) {
        auto s = conn.prepare("UPDATE MAILS SET M_STATUS=:1 WHERE M_ID=:2 AND M_STATUS=:3");
        s->bindUInt32(&to);
        s->bindUInt64(&mail.id);
        s->bindUInt32(&from);
        s->execute();
    }
    tx.commit();
}

// Hands the reseller's queued mails to the sendmail program until none is
// left or one fails. No connection is held while a mail is handed over: the
// program takes its time, and on SQLite the one writer is the whole panel's.
// False when the customer's pace stopped the pass; wait is then set.
bool sendQueuedMailsToProgram(const SpoolSender& sender, unsigned limit, PaceClock::duration& wait)
{
    const uint32_t handedOver = 2;
    SpooledMail mail;
    for (;;) {
        {
            // Peeked before the pace is taken: an empty queue costs no mail
            // of the minute.
            DB::Connection conn = DbPool::getConnection();
            if (!nextSpooledMail(conn, sender.customerId, mail))
                return true;
        }
        if (!takePace(sender.customerId, limit, wait))
            return false;
        try {
            const std::string& from = mail.hasFrom ? mail.from : sender.defaultSender;
            MailTransportSendmail transport("/usr/sbin/sendmail");
            transport.send(from, mail.recipients, std::move(mail.message));
            DB::Connection conn = DbPool::getConnection();
            // The program has the mail: given up, the mark would leave it
            // queued for the next pass to hand over again.
            DB::runAgainOnConflict("booking of a mail handed to the program", [&] {
                auto s = conn.prepare("UPDATE MAILS SET M_STATUS=:1 WHERE M_ID=:2 AND M_STATUS=0");
                s->bindUInt32(&handedOver);
                s->bindUInt64(&mail.id);
                s->execute();
            });
        } catch (const DB::DBException& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            return true;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Exception while sending email: %s", e.what());
            return true;
        }
    }
}

// Hands the reseller's queued mails to its SMTP server, a session of up to
// mailsPerConnection() mails per connection, as many sessions as the host's
// connection limit allows. The sessions run on the loop; their outcomes come
// back as jobs. No connection is held while a session is started.
// False when the customer's pace or a retry delay stopped the pass; wait is
// then set.
bool sendQueuedMailsBySmtp(QvServerJobQueue* queue, const SpoolSender& sender, unsigned limit,
                           PaceClock::duration& wait)
{
    if (!queue)
        throw std::logic_error("SMTP delivery needs the job queue for its completions");
    if (!retryDue(sender.customerId, wait))
        return false;
    const unsigned perConnection = mailsPerConnection();
    for (;;) {
        std::vector<SpooledMail> spooled;
        {
            // Peeked before the pace is taken: an empty queue costs no mail
            // of the minute.
            DB::Connection conn = DbPool::getConnection();
            const unsigned room = paceRoom(sender.customerId, limit, wait);
            if (room == 0) {
                SpooledMail probe;
                return !nextSpooledMail(conn, sender.customerId, probe);
            }
            spooled = nextSpooledMails(conn, sender.customerId, std::min(room, perConnection));
        }
        if (spooled.empty())
            return true;
        std::vector<MailTransportSmtp::SessionMail> mails;
        mails.reserve(spooled.size());
        for (SpooledMail& m : spooled)
            mails.push_back({m.id, m.hasFrom ? m.from : sender.defaultSender, std::move(m.recipients),
                             std::move(m.message)});
        try {
            const std::unique_ptr<MailTransportSmtp> transport = Objects::panelsmtp::openSession(
                {sender.owner, sender.host, sender.port, sender.login, sender.password, sender.tls});
            transport->enableLog();
            // Marked before the session starts: its outcomes may be stored
            // before this thread would come back to mark it.
            markMails(mails, 0, 1);
            if (limit != 0)
                g_pace[sender.customerId].handedOver += static_cast<unsigned>(mails.size());
            // Nothing went out of spooled[from..]: back to the queue, and
            // back to the customer's minute.
            auto giveBack = [&](size_t from) {
                std::vector<MailTransportSmtp::SessionMail> back;
                for (size_t i = from; i < spooled.size(); ++i)
                    back.push_back({spooled[i].id, {}, {}, {}});
                if (limit != 0)
                    g_pace[sender.customerId].handedOver -=
                        std::min(g_pace[sender.customerId].handedOver, static_cast<unsigned>(back.size()));
                markMails(back, 1, 0);
            };
            try {
                transport->sendSession(std::move(mails), sessionCompletion(queue, sender.customerId));
            } catch (const std::invalid_argument& e) {
                // The first mail's envelope cannot go into an SMTP command:
                // it never will, and must not hold up the queue behind it.
                Log::logf(Log::ERR, 0, nullptr, 0, "Error while sending mail: %s", e.what());
                {
                    DB::Connection conn = DbPool::getConnection();
                    storeOutcome(conn, spooled.front().id, false, e.what());
                }
                giveBack(1);
                continue;
            } catch (...) {
                giveBack(0);
                throw;
            }
        } catch (const std::overflow_error& e) {
            // Nothing left: the mails wait for a free connection, not for
            // the customer's next minute.
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Limit Reached SMTP: %s", e.what());
            return true;
        } catch (const DB::DBException& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            return true;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Exception while sending email: %s", e.what());
            return true;
        }
    }
}

bool sendQueuedMails(QvServerJobQueue* queue, const SpoolSender& sender, unsigned limit, PaceClock::duration& wait)
{
    return sender.smtp ? sendQueuedMailsBySmtp(queue, sender, limit, wait)
                       : sendQueuedMailsToProgram(sender, limit, wait);
}

} // namespace

MailSpooler::MailSpooler(DB::Connection& conn, unsigned long customerId)
    : _conn(conn)
    , _customerId(customerId)
{
}

void MailSpooler::send(const std::string& from, std::list<std::string> to, std::string&& message)
{
    // The columns hold 255 bytes; MariaDB without strict mode would cut a
    // longer address to another one instead of refusing it.
    auto fits = [](const std::string& address) { return address.size() <= kSpoolAddressLimit; };
    if (!fits(from) || !std::all_of(to.begin(), to.end(), fits))
        throw std::invalid_argument("Mail address too long for the mail spool");
    const uint64_t customer = _customerId;
    const Date now;
    {
        auto s = _conn.prepare("INSERT INTO MAILS (M_CUSTOMERID, M_FROM, M_CREATED, M_MESSAGE, M_STATUS) VALUES "
                               "(:1, :2, :3, :4, 0)");
        s->bindUInt64(&customer);
        s->bindString(from.empty() ? nullptr : from.c_str());
        s->bindDateTime(now);
        s->bindString(message.c_str());
        s->execute();
    }
    const uint64_t id = _conn.lastInsertId();
    try {
        // A recipient named twice gets the mail once (and is one row of the
        // table's key).
        std::set<std::string> stored;
        for (const std::string& address : to) {
            if (!stored.insert(address).second)
                continue;
            auto s = _conn.prepare("INSERT INTO MAILS_TO (MT_MAILID, MT_TO) VALUES (:1, :2)");
            s->bindUInt64(&id);
            s->bindString(address.c_str());
            s->execute();
        }
    } catch (...) {
        for (const char* sql : {"DELETE FROM MAILS_TO WHERE MT_MAILID=:1", "DELETE FROM MAILS WHERE M_ID=:1"}) {
            auto s = _conn.prepare(sql);
            s->bindUInt64(&id);
            s->execute();
        }
        throw;
    }
}

void MailSpooler::flush(QvServerJobQueue* queue)
{
    std::lock_guard<std::mutex> lock(_flushMtx);
    std::vector<SpoolSender> senders;
    try {
        DB::Connection conn = DbPool::getConnection();
        senders = spoolSenders(conn);
    } catch (const DB::DBException& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
        return;
    }
    const unsigned limit = mailsPerMinute();
    std::optional<PaceClock::duration> soonest;
    for (const SpoolSender& sender : senders) {
        PaceClock::duration wait{};
        try {
            if (!sendQueuedMails(queue, sender, limit, wait) && (!soonest || wait < *soonest))
                soonest = wait;
        } catch (const DB::DBException& e) {
            // The mail query itself failed: the pass ends.
            Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            break;
        }
    }
    if (!soonest)
        return;
    std::lock_guard<std::mutex> pacer(g_pacerMtx);
    if (g_pacer)
        g_pacer->set(std::max(0.05, std::chrono::duration<double>(*soonest).count()));
}

void MailSpooler::setPacer(EventWatcherTimer* timer)
{
    std::lock_guard<std::mutex> lock(g_pacerMtx);
    g_pacer = timer;
}

void MailSpooler::resetPace()
{
    std::lock_guard<std::mutex> lock(_flushMtx);
    g_pace.clear();
    std::lock_guard<std::mutex> retry(g_retryMtx);
    g_retryAfter.clear();
}

void MailSpooler::flushAsync(QvServerJobQueue* queue)
{
    PlainJob job = [queue] {
        try {
            flush(queue);
        } catch (const std::exception& e) {
            Log::logf(Log::EMERG, 0, nullptr, 0, "Uncaught exception: %s", e.what());
        }
    };
    queue->push(Payload(std::move(job)));
}

void MailSpooler::resetWorkingStatus(DB::Connection& conn)
{
    auto s = conn.prepare("UPDATE MAILS SET M_STATUS=0 WHERE M_STATUS=1");
    s->execute();
}
