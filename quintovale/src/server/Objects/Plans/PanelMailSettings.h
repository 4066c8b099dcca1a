#pragma once
// The mail settings of a reseller: the sender and footer of the panel's
// mails and how they leave (sendmail or SMTP). Least form until the panel
// settings pages land here: the sender and footer can be read; the SMTP
// settings, their input and storing are not part of this build.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
}

namespace Objects {

class PanelMailSettings {
public:
    // The customer's settings; without a row the defaults (all empty).
    PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);

    const std::string& getSenderAddress() const { return _senderAddress; }
    const std::string& getSenderName() const { return _senderName; }
    const std::string& getFooter() const { return _footer; }

private:
    std::string _senderAddress;
    std::string _senderName;
    std::string _footer;
};

} // namespace Objects
