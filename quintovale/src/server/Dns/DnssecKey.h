#pragma once
// A DNSSEC key pair of a zone (one DNSSEC row). Least form until the DNSSEC
// keys land here: every operation fails with "not part of this build", so
// that no zone is stored as signed without the key it needs.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace DB {
class Connection;
class Row;
}

class DnssecKey {
public:
    enum Algorithms : uint8_t {
        NSEC3RSASHA1 = 7,
        RSASHA256 = 8,
        ECDSAP256SHA256 = 13,
        ECDSAP384SHA384 = 14,
    };
    enum Flags : uint16_t {
        ZSK = 256,
        KSK = 257,
    };

    virtual ~DnssecKey() = default;

    // The RSA or EC key of a DNSSEC row.
    static std::unique_ptr<DnssecKey> loadKey(DB::Row*) { Objects::notInBuild("DNSSEC keys (DnssecKey::loadKey)"); }
    static bool isSupportedAlgorithm(unsigned short)
    {
        Objects::notInBuild("DNSSEC keys (DnssecKey::isSupportedAlgorithm)");
    }
    static std::unique_ptr<DnssecKey> generate(Algorithms, Flags, std::string /*zoneName*/)
    {
        Objects::notInBuild("DNSSEC keys (DnssecKey::generate)");
    }

    uint16_t getTag() const { Objects::notInBuild("DNSSEC keys (DnssecKey::getTag)"); }
    void remove(DB::Connection&) { Objects::notInBuild("DNSSEC keys (DnssecKey::remove)"); }
    void setDomainId(unsigned long) { Objects::notInBuild("DNSSEC keys (DnssecKey::setDomainId)"); }
    void save(DB::Connection&) { Objects::notInBuild("DNSSEC keys (DnssecKey::save)"); }
    operator nlohmann::json() const { Objects::notInBuild("DNSSEC keys (DnssecKey JSON)"); }
};
