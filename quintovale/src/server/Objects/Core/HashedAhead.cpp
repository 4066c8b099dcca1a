#include "server/Objects/Core/HashedAhead.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <sched.h>

#include <algorithm>
#include <semaphore>
#include <thread>
#include <vector>

namespace Objects {

namespace {

// A secret longer than any the field rules take is refused by the save;
// hashing it ahead would only cost.
constexpr size_t kLongestSecret = 4096;

struct Made {
    uint64_t serial;
    HashedAhead::Hasher hasher;
    std::string secret;
    std::string hash;
};

thread_local std::vector<Made> tMade;
thread_local uint64_t tSerial = 0;

void wipe(std::string& s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

std::counting_semaphore<64>& slots()
{
    static std::counting_semaphore<64> s(HashedAhead::slotCount());
    return s;
}

} // namespace

unsigned HashedAhead::slotCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = static_cast<unsigned>(CPU_COUNT(&set));
    if (cores == 0)
        cores = std::thread::hardware_concurrency();
    return std::clamp(cores > 1 ? cores - 1 : 1u, 1u, 4u);
}

HashedAhead::Slot::Slot()
{
    slots().acquire();
}

HashedAhead::Slot::~Slot()
{
    slots().release();
}

HashedAhead::HashedAhead(Hasher hasher, const std::string& secret) : _serial(++tSerial)
{
    make(hasher, secret);
}

HashedAhead::HashedAhead(Hasher hasher, const nlohmann::json& body, std::initializer_list<const char*> path)
    : _serial(++tSerial)
{
    const nlohmann::json* at = &body;
    for (const char* member : path) {
        if (!at->is_object())
            return;
        auto it = at->find(member);
        if (it == at->end())
            return;
        at = &*it;
    }
    if (at->is_string())
        make(hasher, at->get_ref<const std::string&>());
}

void HashedAhead::make(Hasher hasher, const std::string& secret)
{
    if (secret.empty() || secret.size() > kLongestSecret)
        return;
    std::string hash;
    {
        const Slot slot;
        hash = hasher(secret);
    }
    tMade.push_back(Made{_serial, hasher, secret, std::move(hash)});
}

HashedAhead::~HashedAhead()
{
    for (auto it = tMade.begin(); it != tMade.end();) {
        if (it->serial == _serial) {
            // What was made and never taken may be a key.
            wipe(it->secret);
            wipe(it->hash);
            it = tMade.erase(it);
        } else {
            ++it;
        }
    }
}

std::string HashedAhead::take(Hasher hasher, const std::string& secret)
{
    for (auto it = tMade.begin(); it != tMade.end(); ++it) {
        if (it->hasher != hasher || it->secret != secret)
            continue;
        std::string hash = std::move(it->hash);
        wipe(it->secret);
        tMade.erase(it);
        return hash;
    }
    const Slot slot;
    return hasher(secret);
}

} // namespace Objects
