#pragma once
// The reseller settings of a customer (one row of RESELLERS): how the
// numbers of the customers it creates and the names of the hosting
// contracts it creates are formed, the name prefixes of its customers'
// users, FTP accounts and databases, its branding (colours, logo) and, for
// the administrator only, the login-page logo, the notification and the
// panel's own certificate. Loaded for one customer, changed by edit() and
// stored by save(); the numbering operations turn the scheme into the next
// customer number and contract name.
//
// Logo files live in the HTTP document directory under names of our own
// making ("logo" and ten random characters, ".png" or ".svg"); the row holds
// the names alone. An uploaded PNG must carry the PNG signature and both
// files are bounded in size; SVG files are served with a policy that lets
// no script of theirs run (see Frontend's static route).

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
} // namespace DB
class UserInfo;

namespace Objects {

class TlsCert;

class ResellerSettings : public DbObject<ResellerSettings> {
public:
    // The largest logo file accepted, after Base64 decoding; a PNG and an
    // SVG of this size still fit, encoded, into one request body.
    static constexpr size_t kMaxLogoBytes = 384 * 1024;

    ResellerSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    ~ResellerSettings() override;

    operator nlohmann::json() const override;

    // A change request of the settings page; InputException with the field
    // errors. Nothing is written.
    void edit(const nlohmann::json& input);
    // Writes logo files, the row, removes replaced files and reloads the
    // front end's cached settings.
    void save(DB::Connection& conn, const UserInfo& user);

    // Moves the next suggested customer number past number; a failing
    // update is ignored.
    void updateCid(DB::Connection& conn, uint64_t number);
    // When name is the contract-number prefix followed by the next number,
    // moves the next number on; otherwise nothing.
    void updateAccount(DB::Connection& conn, const std::string& name);
    // Deletes the reseller's logo files, then its row.
    void remove(DB::Connection& conn, const UserInfo& session);

    // Gives the customer a row of reseller settings when it has none.
    static void createSettingsEntry(DB::Connection& conn, uint64_t customerId);

    // The next free customer number by the reseller's numbering, as decimal
    // text. A proposal only: nothing is reserved or stored.
    std::string getCid(DB::Connection& conn) const;
    // The next free contract name by the reseller's name pattern (random
    // digits for "#", a free number after a "+", or the counter). The
    // counter form stores the value it found as the new start; language
    // is that of the error texts.
    std::string getNextAccountName(DB::Connection& conn, const std::string& language);

    unsigned int calcNextCustId(unsigned int current) const;
    unsigned long getNextAccountStart(unsigned long current) const;

    bool hasEntry() const { return _hasEntry; }
    bool isAdmin() const { return _isAdmin; }
    uint64_t getCustomerIdStart() const { return _customerId_start; }
    uint64_t getAccountStart() const { return _account_start; }
    const std::string& getLogo() const { return _logo; }
    const std::string& getLogoSvg() const { return _logoSvg; }

    // Setters of the rule table.
    bool customLogo(bool v);
    bool loginLogo(bool v);
    bool logoData(const std::string& v) { return set("logoData", {}, _logoData, v); }
    bool logoDataSvg(const std::string& v) { return set("logoDataSvg", {}, _logoDataSvg, v); }
    bool colors_primaryLight(const std::string& v)
    {
        return set("colors_primaryLight", {"colors", "primaryLight"}, _colors_primaryLight, v);
    }
    bool colors_secondaryLight(const std::string& v)
    {
        return set("colors_secondaryLight", {"colors", "secondaryLight"}, _colors_secondaryLight, v);
    }
    bool colors_primaryDark(const std::string& v)
    {
        return set("colors_primaryDark", {"colors", "primaryDark"}, _colors_primaryDark, v);
    }
    bool colors_secondaryDark(const std::string& v)
    {
        return set("colors_secondaryDark", {"colors", "secondaryDark"}, _colors_secondaryDark, v);
    }
    bool customerId_start(uint64_t v) { return set("customerId_start", {"customerId", "start"}, _customerId_start, v); }
    bool customerId_increment(uint64_t v)
    {
        return set("customerId_increment", {"customerId", "increment"}, _customerId_increment, v);
    }
    bool customerId_random(bool v) { return flag("customerId_random", _customerId_random, v); }
    bool account_prefix(const std::string& v) { return set("account_prefix", {"account", "prefix"}, _account_prefix, v); }
    bool account_start(uint64_t v) { return set("account_start", {"account", "start"}, _account_start, v); }
    bool account_increment(uint64_t v)
    {
        return set("account_increment", {"account", "increment"}, _account_increment, v);
    }
    bool account_random(bool v) { return flag("account_random", _account_random, v); }
    bool userPrefix(const std::string& v) { return set("userPrefix", {}, _userPrefix, v); }
    bool ftpAccountPrefix(const std::string& v) { return set("ftpAccountPrefix", {}, _ftpAccountPrefix, v); }
    bool databasePrefix(const std::string& v) { return set("databasePrefix", {}, _databasePrefix, v); }
    bool notification_enabled(bool v) { return flag("notification_enabled", _notification_enabled, v); }
    bool notification_text(const std::string& v)
    {
        return set("notification_text", {"notification", "text"}, _notification_text, v);
    }
    bool tlsCertificate(uint64_t v) { return set("tlsCertificate", {}, _tlsCertificate, v); }

private:
    void declare();
    bool flag(const char* name, bool& member, bool value);
    // The decoded bytes of a logo upload; InputException when they are no
    // Base64, too large, or not of the kind the name says.
    std::vector<unsigned char> decodeLogo(const std::string& data, bool svg) const;
    static std::string htdocs();

    std::vector<FormRules> _rules;

    uint64_t _settingsCustomerId = 0;
    bool _hasEntry = false;
    bool _isAdmin = false;
    bool _customLogo = false;
    bool _loginLogo = false;
    std::string _defaultLogo;
    std::string _logo;
    std::string _logoSvg;
    std::string _logoData;
    std::string _logoDataSvg;
    std::string _storedLogo;
    std::string _storedLogoSvg;
    std::string _colors_primaryLight, _colors_secondaryLight, _colors_primaryDark, _colors_secondaryDark;
    uint64_t _customerId_start = 0;
    uint64_t _customerId_increment = 1;
    bool _customerId_random = false;
    std::string _account_prefix;
    uint64_t _account_start = 0;
    uint64_t _account_increment = 1;
    bool _account_random = false;
    std::string _userPrefix, _ftpAccountPrefix, _databasePrefix;
    bool _notification_enabled = false;
    std::string _notification_text;
    uint64_t _tlsCertificate = 0;
    std::unique_ptr<TlsCert> _certificate;
};

} // namespace Objects
