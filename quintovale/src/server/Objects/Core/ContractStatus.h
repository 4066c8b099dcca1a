#pragma once
// The status word of a contract (HOSTINGCONTRACTS.HC_LOCKED_V3): three bits
// per service, the web space in bits 0-2, mail in 3-5, FTP in 6-8. Of each,
// the low two hold the service's state (0 active, 1 locked, 2 suspended)
// and the third marks a change its agent has still to carry out, cleared
// by the agent's answer. The stored word is kept bit for bit: rows of
// every version and the reports read it.

#include <cstdint>

namespace Objects {

class ContractStatus {
public:
    enum class Service : uint8_t { Webspace = 0, Mail = 3, Ftp = 6 };
    enum class State : uint8_t { Active = 0, Locked = 1, Suspended = 2 };

    constexpr ContractStatus() = default;
    constexpr explicit ContractStatus(uint64_t word) : _word(word) {}
    constexpr uint64_t word() const { return _word; }

    // The two state bits as stored; 3 is written by nothing, and readers
    // that name a state find none for it.
    constexpr uint32_t stateCode(Service s) const { return static_cast<uint32_t>(field(s) & 3); }
    // By their bits, so that the unnamed 3 is both.
    constexpr bool locked(Service s) const { return (field(s) & 1) != 0; }
    constexpr bool suspended(Service s) const { return (field(s) & 2) != 0; }
    constexpr bool pending(Service s) const { return (field(s) & kPending) != 0; }
    constexpr bool anyPending() const
    {
        return pending(Service::Webspace) || pending(Service::Mail) || pending(Service::Ftp);
    }
    // Some service is locked or suspended; a pending mark alone is not.
    constexpr bool anyRestricted() const
    {
        return stateCode(Service::Webspace) != 0 || stateCode(Service::Mail) != 0 || stateCode(Service::Ftp) != 0;
    }

    constexpr void set(Service s, State state, bool pending)
    {
        const unsigned shift = static_cast<unsigned>(s);
        _word = (_word & ~(uint64_t(7) << shift)) |
                (uint64_t(static_cast<uint8_t>(state) | (pending ? kPending : 0)) << shift);
    }
    constexpr void clearPending(Service s) { _word &= ~(uint64_t(kPending) << static_cast<unsigned>(s)); }

private:
    static constexpr uint64_t kPending = 4;
    constexpr uint64_t field(Service s) const { return _word >> static_cast<unsigned>(s); }

    uint64_t _word = 0;
};

} // namespace Objects
