#pragma once
// What the spam filter does with one mail: the mailboxes' settings as the
// agent's Lua scripts write them (one line a mailbox, see parseSettings),
// and the verdict for a mail's sender, recipients and spamd score. Pure
// functions over values, so that the milter's threads share a settings
// table read-only.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qvsam {

struct MailboxFilter {
    double warn = 0;   // score from which the mail is marked
    double reject = 0; // score from which it is refused
    std::string subjectPrefix;
    std::vector<std::string> allow; // sender patterns never marked or refused
    std::vector<std::string> deny;  // sender patterns always refused
};

// Lower-case address -> its mailbox's filter.
using Settings = std::map<std::string, MailboxFilter>;

// The settings file: "<address>\t<warn>\t<reject>\t<prefix as hex>\t<allow,...>\t<deny,...>"
// lines. A malformed line is skipped and named in `errors` (at most a few,
// each cut short): one bad line never turns the filter off for the rest.
Settings parseSettings(const std::string& text, std::vector<std::string>* errors = nullptr);

// Whether a sender address matches a list pattern ("user@domain",
// "*@domain", "*.domain"; "*" stands for any run of characters), case
// folded.
bool senderMatches(const std::string& pattern, const std::string& sender);

enum class Action { Accept, Mark, Reject };

struct Verdict {
    Action action = Action::Accept;
    double warn = 0;           // the level the mark is for
    std::string subjectPrefix; // the prefix of the mailbox the mark is for
};

// Before the scan: a sender on a filtered recipient's deny list is refused
// (Reject), one on the allow lists of all filtered recipients is taken
// unscanned (Accept); otherwise nullopt: the mail is scanned. No filtered
// recipient at all is Accept.
std::optional<Verdict> listVerdict(const Settings& s, const std::string& sender,
                                   const std::vector<std::string>& recipients);

// After the scan: refused only when every recipient is filtered and the
// score reaches each one's reject level (a mail for several mailboxes is
// refused for all or none); marked when it reaches the lowest warn level of
// the filtered recipients, with that mailbox's prefix.
Verdict scoreVerdict(const Settings& s, const std::vector<std::string>& recipients, double score);

// The address the mailbox preferences are asked for (spamd's User): the
// first filtered recipient, or "" when none is filtered.
std::string firstFiltered(const Settings& s, const std::vector<std::string>& recipients);

} // namespace qvsam
