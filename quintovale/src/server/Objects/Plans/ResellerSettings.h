#pragma once
// The reseller settings of a customer, as far as customers and hosting
// contracts use them: the next suggested customer and contract numbers, the
// row that a new reseller contract needs, and its removal. The settings'
// own input and output come with the reseller settings pages.

#include "server/Objects/NotInBuild.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace DB {
class Connection;
} // namespace DB
class UserInfo;

namespace Objects {

class ResellerSettings {
public:
    ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    ~ResellerSettings() = default;

    // Moves the next suggested customer number past number; a failing
    // update is ignored.
    void updateCid(DB::Connection& conn, uint64_t number);
    // When name is the contract-number prefix followed by the next number,
    // moves the next number on; otherwise nothing.
    void updateAccount(DB::Connection& conn, const std::string& name);
    // Deletes the customer's reseller row.
    void remove(DB::Connection& conn, const UserInfo& session);

    // Gives the customer a row of reseller settings when it has none.
    static void createSettingsEntry(DB::Connection& conn, uint64_t customerId);

    // The settings' own input, output and storing come with the settings
    // pages (logos, colours, prefixes, the panel certificate); until then
    // each fails with "not part of this build".
    void edit(nlohmann::json&) { notInBuild("ResellerSettings::edit"); }
    bool isModified(const std::string&) const { notInBuild("ResellerSettings::isModified"); }
    void save(DB::Connection&, const UserInfo&) { notInBuild("ResellerSettings::save"); }
    operator nlohmann::json() const;

    // The next free customer number by the reseller's numbering, as decimal
    // text. A proposal only: nothing is reserved or stored.
    std::string getCid(DB::Connection& conn) const;
    // The next free contract name by the reseller's name pattern (random
    // digits for "#", a free number after a "+", or the counter). The
    // counter form stores the value it found as the new start; language
    // is that of the error texts.
    std::string getNextAccountName(DB::Connection& conn, const std::string& language);

private:
    uint64_t _customerId;
    bool _exists = false;
    uint64_t _increment = 1;
    bool _random = false;
    std::string _contPrefix;
    bool _hasContStart = false;
    uint64_t _contStart = 0, _contIncrement = 1;
    bool _contRandom = false;
    std::string _language;
    uint64_t _custStart = 0;
};

} // namespace Objects
