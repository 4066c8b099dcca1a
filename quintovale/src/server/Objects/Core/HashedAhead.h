#pragma once
// The stored form of a secret (a password's PBKDF2 or SHA512-crypt text),
// made before the write transaction that stores it. A password hash is slow
// on purpose, tens to hundreds of milliseconds: made inside a write
// transaction it holds SQLite's one write lock and the pool's one writer
// connection (InnoDB's row locks on MariaDB) that long, and every other
// writer, and every reader that needs the writer, waits for it.
//
// A handler that saves a secret from its body names it here before it takes
// a connection,
//     const HashedAhead ahead(&User::hashSecret, body, {"user", "password"});
// and the save inside the transaction asks take(&User::hashSecret, secret):
// the hash made ahead for that secret on this thread, handed out once (a
// second row with the same secret gets a salt of its own), or, where none
// was made, one made now on the calling thread (see take()).
//
// Threads: what is made ahead is the making thread's own and goes with the
// object that made it (the secret's copy wiped).
//
// Each hash takes one core for as long as it runs. Every hash of the panel
// (a login's check, a save's hash made here, a DKIM key) runs on one of a
// few threads of the process's own, slotCount() of them, whoever asks; the
// asking thread waits for its result. Eight customers made at once would
// otherwise take every core the panel may run on. Those threads run at nice
// 19, set once as each starts: a request's thread that wakes on a core where
// a hash runs takes it, so a reader's GET no longer waits for a core behind
// the makers' hashes. What it costs: while the panel's other threads keep
// its share of the cores busy, hashes (and so logins and saves with a
// password) get little of it.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>

namespace Objects {

class HashedAhead {
public:
    using Hasher = std::string (*)(const std::string& secret);

    // Hashes secret now; nothing for an empty one.
    HashedAhead(Hasher hasher, const std::string& secret);
    // The string at path in body, when there is one.
    HashedAhead(Hasher hasher, const nlohmann::json& body, std::initializer_list<const char*> path);
    ~HashedAhead();
    HashedAhead(const HashedAhead&) = delete;
    HashedAhead& operator=(const HashedAhead&) = delete;

    // Where nothing was made ahead, hashes on the calling thread at its own
    // priority: the caller holds its transaction's locks, and a hash thread
    // at nice 19 would hold them for as long as readers keep the cores.
    static std::string take(Hasher hasher, const std::string& secret);

    // Runs fn on a hash thread and waits, without spinning, for it to end;
    // what it throws is thrown here. On a hash thread itself, fn runs in
    // place (a hash that asks for another never waits for its own slot).
    static void runOnHashThread(const std::function<void()>& fn);
    template <class Fn>
    static auto onHashThread(Fn&& fn) -> decltype(fn())
    {
        using Result = decltype(fn());
        if constexpr (std::is_void_v<Result>) {
            runOnHashThread(std::function<void()>([&] { fn(); }));
        } else {
            std::optional<Result> out;
            runOnHashThread(std::function<void()>([&] { out.emplace(fn()); }));
            return std::move(*out);
        }
    }

    // How many hash threads: the cores this process may run on (its
    // affinity) when the first hash is asked for, less one left for
    // everything else, at most four, at least one.
    static unsigned slotCount();

private:
    void make(Hasher hasher, const std::string& secret);

    uint64_t _serial;
};

} // namespace Objects
