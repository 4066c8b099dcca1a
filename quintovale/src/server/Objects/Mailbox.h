#pragma once
// Mail spool and mailboxes as far as the panel server process calls them at
// start and from its timers. Least form until the mail objects land here:
// there is no spool and no mailbox yet, so nothing to flush, requeue or
// expire.

#include <string>

namespace DB {
class Connection;
}
class QvServerJobQueue;

class MailSpooler {
public:
    // Queues one flush of the spool on the job queue.
    static void flushAsync(QvServerJobQueue&) {}
    // Mails left in the sending state go back to the queue.
    static void resetWorkingStatus(DB::Connection&) {}
};

namespace Objects {

class Mailbox {
public:
    // Switches off the autoresponders whose end has passed.
    static void checkAutoresponder(DB::Connection&) {}
    // Whether a clear password matches a mailbox's stored one. Mailboxes
    // are not part of this build, so no password matches.
    static bool checkPassword(const std::string& /*password*/, const std::string& /*stored*/, bool /*decrypt*/)
    {
        return false;
    }
};

} // namespace Objects
