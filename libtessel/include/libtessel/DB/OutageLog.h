#pragma once
// An outage of the database fails every piece of work at once: each request,
// each agent's login, each job of a timer. Every place that meets one logs
// it here, so that an outage is told as one story, not a line per failure:
// one line when it begins, one line with the count of the work it failed
// every kOutageCountSeconds while it lasts, and one line when it ends (the
// first statement the server answers, or the first write the storage takes,
// after a second without a failure). Each kind at one level: CRIT for the
// storage full, ERR for a database away, WARNING for a pool busy.
//
// Threads: any.

namespace DB {

class Outage;

constexpr int kOutageCountSeconds = 10;

// The work (a request, an agent's login, a job; "request", "agent login")
// met the outage e. work must outlive the call.
void logOutage(const Outage& e, const char* work);

// Called by the database classes: a statement the server answered (ends a
// database away or busy), a transaction's COMMIT (ends a storage full).
// Nearly free while no outage is told.
void noteAnswered();
void noteCommitted();

} // namespace DB
