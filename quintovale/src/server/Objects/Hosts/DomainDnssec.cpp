// A zone's DNSSEC key-signing keys: which rows are its keys, the algorithms
// a request may add, and the step of save that deletes and creates keys
// while keeping a signed zone at exactly one key.

#include "server/Objects/Hosts/Domain.h"

#include "server/Dns/DnssecKey.h"
#include "server/Objects/Core/UserInfo.h"

#include "libtessel/DB/DB.h"
#include "libtessel/Util/I18n.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace Objects {

namespace {

// The algorithm a zone is signed with when switched on without naming one.
constexpr DnssecKey::Algorithms kDefaultAlgorithm = DnssecKey::ECDSAP256SHA256;
// Only rows with the secure-entry-point bit are key-signing keys.
constexpr uint64_t kSecureEntryPoint = 1;

} // namespace

void Domain::loadDnssecKeys(DB::Connection& db)
{
    auto s = db.prepare(
        "SELECT D_NAME, DNSSEC.* FROM DOMAINS, DNSSEC WHERE D_ID=:1 AND D_ID=DS_DOMAINID ORDER BY DS_CREATED");
    s->bindUInt64(&_id);
    s->execute();
    while (DB::Row* row = s->fetchRow()) {
        if (row->isNull("DS_FLAGS") || (row->uint64("DS_FLAGS") & kSecureEntryPoint) == 0)
            continue;
        _keys.push_back(DnssecKey::loadKey(row));
    }
}

bool Domain::dnssec_addKeys(const std::vector<unsigned long>& v)
{
    if (!set("dnssec_addKeys", {"dnssec", "addKeys"}, _addKeys, v))
        return false;
    for (unsigned long algorithm : v) {
        if (!DnssecKey::isSupportedAlgorithm(static_cast<unsigned short>(algorithm))) {
            setError("addKeys", std::vector<const char*>{"dnssec", "addKeys"},
                     std::string(tr("Unsupported algorithm:")) + " " + std::to_string(algorithm));
            throw InputException(errors);
        }
    }
    return true;
}

Domain::KeyList Domain::dnssecKeyStep(DB::Connection& db, const UserInfo& user)
{
    const bool isNew = _id == 0;
    if (!isNew) {
        for (unsigned long tag : _delKeys) {
            DnssecKey* found = nullptr;
            for (const auto& key : _keys)
                if (key->getTag() == tag) {
                    found = key.get();
                    break;
                }
            if (!found) {
                setError("delKeys", std::vector<const char*>{"dnssec", "delKeys"},
                         "Invalid/unknown DNSSEC key tag: " + std::to_string(tag));
                throw InputException(errors);
            }
            // The key stays in the list: the count below is taken over what
            // the zone held when the request came.
            found->remove(db);
        }
    }
    KeyList pending;
    for (unsigned long algorithm : _addKeys)
        pending.push_back(
            DnssecKey::generate(static_cast<DnssecKey::Algorithms>(algorithm), DnssecKey::KSK, _punycode));
    if (_dnssecEnabled) {
        // Signed types are unsigned: a tag named twice must not wrap the
        // count round to a valid one.
        const long long count = static_cast<long long>(_addKeys.size()) + static_cast<long long>(_keys.size()) -
                                static_cast<long long>(isNew ? 0 : _delKeys.size());
        if (count != 0 && count != 1)
            throw InputException(I18n::gettext(user.getLanguage(), "Multiple KSKs currently not supported"));
        // Switched on without a key, a zone gets the default one, stored or
        // new alike: keeping it unsigned would answer the request as done
        // and change nothing. Only a request that took the last key away
        // without asking for signing turns it off.
        if (count == 0) {
            if (isNew || _signingAsked)
                pending.push_back(DnssecKey::generate(kDefaultAlgorithm, DnssecKey::KSK, _punycode));
            else
                dnssec_enabled(false);
        }
    }
    return pending;
}

} // namespace Objects
