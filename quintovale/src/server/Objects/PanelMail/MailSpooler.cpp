#include "server/Objects/PanelMail/MailSpooler.h"

#include "common/Crypt.h"
#include "server/Objects/PanelMail/SmtpTranscript.h"
#include "server/Process/QvServerJobQueue.h"

#include "libtessel/DB/DB.h"
#include "libtessel/DB/DbPool.h"
#include "libtessel/DB/DBException.h"
#include "libtessel/Util/Date.h"
#include "libtessel/Util/Log.h"

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

std::mutex MailSpooler::_flushMtx;

namespace {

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

void completeTransfer(QvServerJobQueue* queue, DB::Connection& conn, uint64_t mailId, bool success,
                      std::unique_ptr<SmtpConnection>& connection)
{
    const std::string log = connection->isLogEnabled()
        ? mailtext::boundedTranscript(connection->getLog(), mailtext::kStoredLimit)
        : std::string();
    if (!success)
        Log::logf(Log::ERR, 0, nullptr, 0, "Error while sending mail: %s",
                  mailtext::boundedTranscript(connection->getError(), mailtext::kLogLineLimit).c_str());
    storeOutcome(conn, mailId, success, log);
    // The slot is free once the connection is gone; mails that waited for
    // it go out with a pass of their own now, not with the timer.
    connection.reset();
    MailSpooler::flushAsync(queue);
}

MailTransportSmtp::completion_t completionFor(QvServerJobQueue* queue)
{
    // On the loop thread: no database work here, only the job.
    return [queue](uint64_t mailId, bool success, std::unique_ptr<SmtpConnection> connection) {
        auto held = std::make_shared<std::unique_ptr<SmtpConnection>>(std::move(connection));
        DbJob job = [queue, mailId, success, held](DB::Connection& conn) {
            try {
                completeTransfer(queue, conn, mailId, success, *held);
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
    auto s = conn.prepare(
        "SELECT DISTINCT RESELLERS.* FROM MAILS LEFT JOIN RESELLERS ON M_CUSTOMERID=RES_CUSTOMERID WHERE M_STATUS=0");
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        // Mails of a customer without settings row have nobody to send them.
        if (row->isNull("RES_CUSTOMERID"))
            continue;
        SpoolSender sender;
        sender.customerId = row->uint64("RES_CUSTOMERID");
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

// Hands the reseller's queued mails over until none is left or one fails.
// No connection is held while a mail is handed over: the sendmail program
// takes its time, and on SQLite the one writer is the whole panel's.
void sendQueuedMails(QvServerJobQueue* queue, const SpoolSender& sender)
{
    const uint32_t handedOver = sender.smtp ? 1 : 2;
    SpooledMail mail;
    for (;;) {
        {
            DB::Connection conn = DbPool::getConnection();
            if (!nextSpooledMail(conn, sender.customerId, mail))
                return;
        }
        try {
            const std::string& from = mail.hasFrom ? mail.from : sender.defaultSender;
            if (sender.smtp) {
                if (!queue)
                    throw std::logic_error("SMTP delivery needs the job queue for its completions");
                MailTransportSmtp transport(static_cast<unsigned long>(mail.id), sender.host, sender.port,
                                            sender.login, sender.password, MailTransportSmtp::AUTH_LOGIN,
                                            sender.tls, completionFor(queue));
                transport.enableLog();
                transport.send(from, mail.recipients, std::move(mail.message));
            } else {
                MailTransportSendmail transport("/usr/sbin/sendmail");
                transport.send(from, mail.recipients, std::move(mail.message));
            }
            // A transfer that ended before this line has stored its outcome
            // already, which "in transfer" must not overwrite.
            DB::Connection conn = DbPool::getConnection();
            auto s = conn.prepare("UPDATE MAILS SET M_STATUS=:1 WHERE M_ID=:2 AND M_STATUS=0");
            s->bindUInt32(&handedOver);
            s->bindUInt64(&mail.id);
            s->execute();
        } catch (const std::overflow_error& e) {
            Log::logf(Log::DEBUG, 0, nullptr, 0, "Limit Reached SMTP: %s", e.what());
            return;
        } catch (const DB::DBException& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            return;
        } catch (const std::exception& e) {
            Log::logf(Log::ERR, 0, nullptr, 0, "Exception while sending email: %s", e.what());
            return;
        }
    }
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
    for (const SpoolSender& sender : senders) {
        try {
            sendQueuedMails(queue, sender);
        } catch (const DB::DBException& e) {
            // The mail query itself failed: the pass ends.
            Log::logf(Log::ERR, 0, nullptr, 0, "DBException while sending email: %s", e.what());
            return;
        }
    }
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
