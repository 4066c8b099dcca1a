#pragma once
// The panel's mail spool: a mail transport that stores a composed mail in
// the database (MAILS, MAILS_TO) instead of delivering it, and the delivery
// passes that later send the stored mails per reseller with that reseller's
// own outgoing-mail settings and record the outcome of each.
//
// A mail goes 0 (queued) -> 1 (in SMTP transfer) -> 2 (sent) or 3 (the
// server refused it, or the settings' TLS or login cannot be had; not
// retried); for the sendmail program 0 -> 2. A failure before the hand-over
// leaves it queued for the next pass; so does a connection that fails or
// ends before the server accepted the mail (with the error in M_LOG): the
// customer's mails then wait a minute before the next try. A mail the server
// accepted is never sent again.
//
// SMTP: one connection carries up to "spool_mails_per_connection" (100)
// queued mails of a customer, one after the other, then QUIT; the outcomes
// of a connection's mails are stored together in one transaction once its
// SMTP work is over.
//
// Threads: send runs on the caller's thread with the caller's connection.
// flush runs on job-queue workers holding no connection: it takes one from
// the pool for each read and write and none while a mail is handed over.
// One process-wide mutex serialises whole passes (it is not recursive:
// follow-up passes run as jobs of their own).
// SMTP completions arrive on the loop thread and only post a job.
//
// Pace: each customer hands over at most "spool_mails_per_minute" mails
// (configuration; 0: no bound) in a minute, so that one mass mail cannot
// turn the panel into a bulk sender. A pass stops at the bound and leaves
// the rest queued; the pacer timer (when the process gave one) runs the
// next pass as the minute ends.

#include "libtessel/Util/MailTransport.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace DB {
class Connection;
}
class EventWatcherTimer;
class QvServerJobQueue;

class MailSpooler : public MailTransport {
public:
    // Stores mails under customerId, whose mail settings deliver them.
    MailSpooler(DB::Connection& conn, unsigned long customerId);

    // Stores the mail with its recipients (each once); a mail whose
    // recipients cannot all be stored is taken out again and the error
    // passed on, so that no mail goes out to only some of them. An address
    // longer than the spool's columns (255 bytes) is refused before anything
    // is stored (std::invalid_argument).
    void send(const std::string& from, std::list<std::string> to, std::string&& message) override;

    // One delivery pass over all queued mails; queue receives the SMTP
    // completions' follow-up jobs.
    static void flush(QvServerJobQueue* queue);
    // Queues one pass on the job queue and returns at once.
    static void flushAsync(QvServerJobQueue* queue);
    // At start: transfers cut off by a stop of the panel are queued again.
    static void resetWorkingStatus(DB::Connection& conn);
    // The timer that runs a pass when a paced customer may send again; its
    // callback queues the pass. The caller keeps it alive while the job
    // queue runs (null: paced mails wait for the next flush).
    static void setPacer(EventWatcherTimer* timer);
    // Forgets the customers' minutes (tests that start over).
    static void resetPace();

private:
    DB::Connection& _conn;
    unsigned long _customerId;

    static std::mutex _flushMtx;
};
