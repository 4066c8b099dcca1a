#pragma once
// The mail settings of a reseller: the sender and footer of the panel's
// mails and how they leave (the sendmail program or SMTP). Least form until
// the panel settings pages land here: the settings can be read; their input
// and storing are not part of this build.
//
// The SMTP password is decrypted only for the SMTP method and is never part
// of a JSON view or a log line.

#include <cstdint>
#include <string>

namespace DB {
class Connection;
class Row;
}

namespace Objects {

class PanelMailSettings {
public:
    // The customer's settings; without a row the defaults (all empty,
    // method "sendmail").
    PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    // From a RESELLERS row already read.
    PanelMailSettings(DB::Row* row, const std::string& language);

    const std::string& getSenderAddress() const { return _senderAddress; }
    const std::string& getSenderName() const { return _senderName; }
    const std::string& getFooter() const { return _footer; }
    // "smtp" or "sendmail".
    const std::string& getMethod() const { return _method; }
    const std::string& getSmtpServer() const { return _smtpServer; }
    // 0 when not set.
    uint32_t getSmtpPort() const { return _smtpPort; }
    const std::string& getSmtpLogin() const { return _smtpLogin; }
    const std::string& getSmtpPassword() const { return _smtpPassword; }
    // "none", "starttls" or "smtps".
    const std::string& getSmtpEncryption() const { return _smtpEncryption; }

private:
    void load(DB::Row* row);

    std::string _senderAddress;
    std::string _senderName;
    std::string _footer;
    std::string _method = "sendmail";
    std::string _smtpServer;
    uint32_t _smtpPort = 0;
    std::string _smtpLogin;
    std::string _smtpPassword;
    std::string _smtpEncryption = "none";
};

} // namespace Objects
