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
// was made, one made now.
//
// Threads: what is made ahead is the making thread's own and goes with the
// object that made it (the secret's copy wiped).
//
// Each hash takes one core for as long as it runs. At most slotCount() run
// at once in the process, whoever asks (a login's check through Slot, a
// save's hash made here): eight customers made at once would otherwise take
// every core the panel may run on, and a reader's GET waited for a core
// behind them.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <string>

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

    static std::string take(Hasher hasher, const std::string& secret);

    // One of the process's hash slots, waited for, held while it lives.
    class Slot {
    public:
        Slot();
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
    };
    // The cores this process may run on (its affinity), less one left for
    // everything else, at most four, at least one.
    static unsigned slotCount();

private:
    void make(Hasher hasher, const std::string& secret);

    uint64_t _serial;
};

} // namespace Objects
