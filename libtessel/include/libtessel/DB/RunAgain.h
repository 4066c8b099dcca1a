#pragma once
// The database gives a transaction up to let another one go on (InnoDB's
// deadlock, a lock wait past its time, SQLite's write lock held past the
// busy time-out, a cluster's refused certification) and asks the client to
// run it again from its BEGIN: the one place that does, for a REST request
// as for a timer's job or the booking of an agent's answer.
//
// run is run again, from its start, as long as the run that met the
// conflict left nothing behind: no COMMIT landed on this thread since that
// run began (what an earlier transaction of it stored, and the sends kept
// for after that COMMIT, would be done twice) and leftNothing(), when given,
// agrees (an answer already given, a task parked). Otherwise, and after
// kConflictRuns runs, the conflict is thrown to the caller.
//
// A statement run outside a transaction commits on its own and is not
// counted: work that writes so must be safe to run again from its start (a
// scheduled job that first looks whether its minute's job exists, a
// statistics sample whose time the archive already holds).
//
// Runs are bounded in time as well: a run again starts only while the time
// since the outermost call began and its longest run so far together stay
// within kConflictSeconds, so that a client that waits is answered within
// about ten seconds (a run that met a lock wait past its time is likely to
// meet the next one as well). Two runs that each wait out a lock wait of
// five seconds (InnoDB's as the driver sets it, SQLite's busy time-out)
// fit; a third would not. A run that has started is held to the same
// bound: its waits for another client's lock, however many statements wait,
// and its wait for a pool's connection end by kConflictSeconds after the
// outermost start (db_thread_wait_until), so a run cannot be longer than the
// one before it by waiting twice.
//
// run begins the transactions it needs itself: a conflict has rolled back
// the whole of a transaction, so a part that joined its caller's cannot be
// run again alone (the caller's own rerun covers it). Slow work and sends
// stay after the COMMIT (DB::Transaction::afterCommit), so a run again
// repeats only reads and writes.
//
// Nested calls share the budget: a conflict that an inner call gave up on
// is not run again by the outer ones, which would multiply the runs while
// the database stays busy.
//
// Threads: any; the state of the nesting is the calling thread's.

#include <functional>

namespace DB {

// The first run and three more: on a busy database each costs up to a lock
// wait's time-out, and what still conflicts is better reported than waited on.
constexpr int kConflictRuns = 4;
constexpr double kConflictSeconds = 11.0;

// what names the work in the debug line of a run again ("QV.ftp.add.status",
// "removal of a contract's rows"); it must outlive the call.
void runAgainOnConflict(const char* what, const std::function<void()>& run,
                        const std::function<bool()>& leftNothing = {});

} // namespace DB
