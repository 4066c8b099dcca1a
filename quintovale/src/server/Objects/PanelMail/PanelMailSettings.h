#pragma once
// The mail settings of the administrator or a reseller: the sender, display
// name and footer of the panel's mails to that customer's customers, and
// how they leave (the local sendmail program or an SMTP server with host,
// port, login, password and encryption). They live in the mail columns of
// the customer's RESELLERS row, which the reseller settings share: this
// class reads the whole row and writes only its own columns (and
// RES_CUSTOMERID when it makes the row).
//
// The SMTP password is plain text in memory only: stored with the panel's
// stored-secret encryption (Crypt), read back only for the SMTP method, and
// never part of the JSON view or a log line.
//
// An object belongs to one request on one worker.

#include "libtessel/Util/Object/DbObject.h"

#include <cstdint>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Row;
}
class UserInfo;
struct sockaddr;

namespace Objects {

class PanelMailSettings : public DbObject<PanelMailSettings> {
public:
    // Only the field rules, for the API document.
    explicit PanelMailSettings(DescribeRules);
    // The customer's settings; without a row the defaults (all empty,
    // method "sendmail").
    PanelMailSettings(DB::Connection& conn, uint64_t customerId, const std::string& language);
    // From a RESELLERS row already read.
    PanelMailSettings(DB::Row* row, const std::string& language);
    ~PanelMailSettings() override = default;

    // A partial change; InputException with every field's error.
    void edit(const nlohmann::json& input);
    // With "test" set: refuses a missing recipient or sender address
    // ("Missing input") and stores nothing. Otherwise writes the changed
    // columns of the row of the user's customer, or makes the row; the SMTP
    // host of a customer below the provider is judged first
    // (checkTenantSmtpHost, a name that does not resolve yet passing: every
    // connection is judged again). Resolves the name: call it outside any
    // transaction.
    void save(DB::Connection& conn, UserInfo& user);
    // Whether a name that does not resolve (now) is refused.
    enum class UnknownHost { Refused, Passes };
    // For the SMTP host of a customer below the provider: it must resolve
    // (unless unknown passes), and to no address the panel's host keeps for
    // itself or its link (loopback, unspecified, link-local, the addresses
    // of its own interfaces); otherwise an input exception at smtp.server.
    // Resolves the name: call it outside any transaction.
    void checkTenantSmtpHost(UnknownHost unknown = UnknownHost::Refused);
    // Whether a tenant's test mail may connect to the address (the same
    // rule, for each connect of the transfer).
    static bool tenantMayConnect(const sockaddr* address);

    // What the caller of a test mail hears of its SMTP dialogue: the
    // provider's administrator, testing its own mail server, the dialogue
    // as the transport recorded it (logins hidden), bounded, as "log"; a
    // caller below the provider the code of each reply only, as "codes":
    // the banner, greeting and queue id of a host it named would make the
    // test mail a probe that reads any service.
    enum class Hearing { Dialogue, ReplyCodes };
    static Hearing hearingOf(const UserInfo& caller);
    static nlohmann::json testMailReport(Hearing hearing, const std::string& dialogue,
                                         const std::vector<int>& codes);

    operator nlohmann::json() const override;

    bool address(const std::string& v) { return set("address", {}, _senderAddress, v); }
    bool footer(const std::string& v) { return set("footer", {}, _footer, v); }
    bool method(const std::string& v) { return set("method", {}, _method, v); }
    bool name(const std::string& v) { return set("name", {}, _senderName, v); }
    bool recipient(const std::string& v) { return set("recipient", {}, _recipient, v); }
    bool smtp_encryption(const std::string& v) { return set("smtp_encryption", {"smtp", "encryption"}, _smtpEncryption, v); }
    bool smtp_login(const std::string& v) { return set("smtp_login", {"smtp", "login"}, _smtpLogin, v); }
    bool smtp_password(const std::string& v) { return set("smtp_password", {"smtp", "password"}, _smtpPassword, v); }
    bool smtp_port(uint64_t v) { return set("smtp_port", {"smtp", "port"}, _smtpPort, v); }
    bool smtp_server(const std::string& v) { return set("smtp_server", {"smtp", "server"}, _smtpServer, v); }
    bool test(bool v) { return set("test", {}, _test, v); }

    // Whose settings these are (0 for the rules-only object).
    uint64_t getCustomerId() const { return _customerId; }
    const std::string& getSenderAddress() const { return _senderAddress; }
    const std::string& getSenderName() const { return _senderName; }
    const std::string& getFooter() const { return _footer; }
    // "smtp" or "sendmail".
    const std::string& getMethod() const { return _method; }
    const std::string& getSmtpServer() const { return _smtpServer; }
    // 0 when not set.
    uint32_t getSmtpPort() const { return static_cast<uint32_t>(_smtpPort); }
    const std::string& getSmtpLogin() const { return _smtpLogin; }
    const std::string& getSmtpPassword() const { return _smtpPassword; }
    // "none", "starttls" or "smtps"; empty reads as "none".
    const std::string& getSmtpEncryption() const { return _smtpEncryption; }
    bool getTest() const { return _test; }
    const std::string& getRecipient() const { return _recipient; }

private:
    void buildRules();
    void load(DB::Row* row);

    std::string _senderAddress;
    std::string _senderName;
    std::string _footer;
    std::string _method = "sendmail";
    std::string _smtpServer;
    uint64_t _smtpPort = 0;
    std::string _smtpLogin;
    std::string _smtpPassword;
    std::string _smtpEncryption;
    bool _test = false;
    std::string _recipient;
    bool _rowExists = false;
    uint64_t _customerId = 0;
    std::vector<FormRules> _rules;
};

} // namespace Objects
