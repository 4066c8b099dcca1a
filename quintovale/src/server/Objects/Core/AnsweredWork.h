#pragma once
// Which contracts an agent's answer changed, so that the pages that show
// them learn it once the change is stored. The route of every booked answer
// (Agents/AgentAnswers.cpp, AgentAnswers::booked) opens a Scope around the
// booking; the booking names each contract whose rows it wrote
// (booked(conn, id)); the route tells the pages after the booking returned.
// A name counts only once the transaction it was written in committed: a
// rolled-back run, or one the database gave up and ran again, names
// nothing, so no page is told of work that was not stored.
//
// The pages are told by the route alone: a booking never sends anything
// itself, and outside a Scope (a test that books directly, a pass that is
// no answer) booked() keeps nothing.
//
// Threads: a Scope is the calling thread's (an answer is booked on one job
// worker from its start to its end); nothing is shared between threads.

#include <cstdint>
#include <vector>

namespace DB {
class Connection;
}

namespace Objects {

class AnsweredWork {
public:
    AnsweredWork() = delete;

    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        // The contracts named so far, each once, in the order first named.
        const std::vector<uint64_t>& contracts() const { return _contracts; }

    private:
        friend class AnsweredWork;
        Scope* _outer;
        std::vector<uint64_t> _contracts;
    };

    // The booking wrote rows of this contract on conn; kept for the
    // innermost Scope once conn's transaction commits (at once where conn
    // runs none). A contract id of 0 (no contract) is no name.
    static void booked(DB::Connection& conn, uint64_t contractId);
};

} // namespace Objects
