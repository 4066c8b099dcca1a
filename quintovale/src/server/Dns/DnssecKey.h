#pragma once
// A zone's DNSSEC key pair (table DNSSEC). Least form until DNSSEC keys are
// part of this build: loading a key fails with "not part of this build", so
// that a zone push that needs the keys ends logged instead of sending a
// zone without them.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace DB {
class Connection;
}

class DnssecKey {
public:
    virtual ~DnssecKey() = default;

    // Loads the key with that row id.
    static std::unique_ptr<DnssecKey> loadKey(DB::Connection&, unsigned long /*id*/)
    {
        Objects::notInBuild("DNSSEC keys (DnssecKey::loadKey)");
    }
    // The key as the primary name server needs it: "tag", "flags",
    // "protocol", "algorithm", "private", "public".
    nlohmann::json getDnsData() const { Objects::notInBuild("DNSSEC keys (DnssecKey::getDnsData)"); }
};
