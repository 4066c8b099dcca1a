#include "server/Objects/Core/AnsweredWork.h"

#include "libtessel/DB/Transaction.h"

#include <algorithm>

namespace Objects {

namespace {

thread_local AnsweredWork::Scope* innermostScope = nullptr;

} // namespace

AnsweredWork::Scope::Scope() : _outer(innermostScope)
{
    innermostScope = this;
}

AnsweredWork::Scope::~Scope()
{
    innermostScope = _outer;
}

void AnsweredWork::booked(DB::Connection& conn, uint64_t contractId)
{
    if (!innermostScope || contractId == 0)
        return;
    // The scope of now, not of the commit's time: both are on this thread
    // and the booking ends before its scope does, but a commit that lands
    // after the scope ended must not write into a stale one.
    Scope* scope = innermostScope;
    DB::Transaction::whenCommitted(conn, [scope, contractId] {
        if (innermostScope != scope)
            return;
        auto& named = scope->_contracts;
        if (std::find(named.begin(), named.end(), contractId) == named.end())
            named.push_back(contractId);
    });
}

} // namespace Objects
