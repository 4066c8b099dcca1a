#pragma once
// The filters of the SMTP service, one entry each: what the service's
// document calls it, the switch that is stored and sent to the agent,
// what the agent reports of its software, what a save refuses while that
// software is missing, the daemons watched while it is on and whether
// the server page gives it a line. SmtpServer reads every list it keeps
// of its filters from this table, so that a filter added here is stored,
// sent, reported, watched and shown without a second place to name it.

#include <vector>

namespace Objects {

// A daemon of a filter as the server page lists it (its status line).
struct MailFilterUnit {
    const char* key; // the member of the agent's "units" report
    const char* title;
    const char* description;
    const char* impact;
    const char* icon;
};

struct MailFilter {
    // The member of the service's document: a group with "enabled" (and
    // the software found), or, where group is false, a flag of its own.
    const char* key;
    bool group;
    // The name a change of the switch is recorded under (ObjectBase::modified).
    const char* field;
    // The MAILSERVERS column of the switch; nullptr: the SERVICEFEATURES
    // row named by feature keeps it.
    const char* column;
    // The member of "QV.smtp.configure" that carries the switch.
    const char* sent;
    // The member of the agent's "smtpserver" report naming the software's
    // version; nullptr: the agent reports nothing of it.
    const char* reported;
    // The software's name once reported; nullptr with a report: the
    // report is a yes or no (a capability of Postfix itself).
    const char* software;
    // Where the report is kept: the MAILSERVERS columns <prefix>_SOFTWARE
    // and <prefix>_VERSION, or the SERVICEFEATURES row of feature.
    const char* softwareColumns;
    const char* feature;
    // The refusal of a save that switches it on while the agent reported
    // no software for it; nullptr: the switch is stored regardless.
    const char* unavailable;
    std::vector<MailFilterUnit> units;
    // A line (and switch) among the mail filters of the server page.
    bool browserLine;
};

// In the order the server page lists the filters' daemons.
const std::vector<MailFilter>& mailFilters();

} // namespace Objects
