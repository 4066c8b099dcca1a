#pragma once
// Where a floor's hooks are kept once installed (ServerHooks, ContractHooks,
// HostHooks, CertificateHooks): the changes above install them at start,
// the records and services beneath call them. A second installation (a
// test program and a panel it starts in-process) swaps them; the set it
// replaces is never freed, since a reader may still hold it.

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace Objects {

template <class Hooks> class InstalledHooks {
public:
    // complete: whether every hook of the set is given; what: the text of
    // the refusal when one is missing.
    static void install(Hooks hooks, bool complete, const char* what)
    {
        if (!complete)
            throw std::logic_error(what);
        const Hooks* replaced = slot().exchange(new Hooks(std::move(hooks)), std::memory_order_acq_rel);
        if (replaced)
            retire(replaced);
    }
    // The installed set; std::logic_error with missing when there is none.
    static const Hooks& get(const char* missing)
    {
        const Hooks* hooks = slot().load(std::memory_order_acquire);
        if (!hooks)
            throw std::logic_error(missing);
        return *hooks;
    }

private:
    // A replaced set stays where the process can still reach it, to its
    // very end: the list is never destroyed, as the sets are never freed.
    static void retire(const Hooks* hooks)
    {
        static std::mutex mutex;
        static auto* retired = new std::vector<const Hooks*>();
        std::lock_guard<std::mutex> lock(mutex);
        retired->push_back(hooks);
    }

    static std::atomic<const Hooks*>& slot()
    {
        static std::atomic<const Hooks*> installed{nullptr};
        return installed;
    }
};

} // namespace Objects
