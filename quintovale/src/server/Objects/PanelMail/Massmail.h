#pragma once
// One mail of an administrator or reseller to the contacts of its own
// customers (their contracting parties, the contacts of their users, or
// both, optionally narrowed to customers with contracts on given servers),
// or a single test mail to one address. The object keeps no row: it checks
// the form, selects the recipients inside the caller's part of the customer
// tree, queues one mail per recipient in the mail spool (which sends them at
// the spool's per-customer rate) and reports the recipients to the sender.
//
// Lives for one request on one job-queue worker with that worker's
// connection. A test mail over SMTP ends on the loop thread, where its
// completion calls the caller's answer (which may run before send returns).

#include "libtessel/Util/MailTransport.h"
#include "libtessel/Util/Object/Object.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace DB {
class Connection;
class Statement;
}
class HtmlMail;
class UserInfo;

namespace Objects {

class PanelMailSettings;

class Massmail : public Object<Massmail> {
public:
    using Completion = std::function<void(unsigned long, bool, std::unique_ptr<MailTransportSmtp::SmtpConnection>)>;

    // The form's defaults for the caller: sender address and name of its
    // panel mail settings.
    Massmail(DB::Connection& conn, const UserInfo& caller);
    // A mail from a request body; InputException with every field error.
    Massmail(const nlohmann::json& input, const std::string& language);
    ~Massmail() override = default;

    operator nlohmann::json() const override;

    bool isTestMail() const { return _testMail; }

    // The end of a test mail's SMTP transfer, on the loop thread: whether
    // it succeeded, and when the caller asked for the log what it may hear
    // of the dialogue (PanelMailSettings::testMailReport; else null).
    using TestMailAnswer = std::function<void(bool success, const nlohmann::json* report)>;

    // Previews (counts) or sends the mail for the caller. Null for a test
    // mail handed to SMTP with an answer to call: that answers the caller.
    // Otherwise {"recipients": n, "sent": flag}.
    nlohmann::json send(DB::Connection& conn, const UserInfo& caller, bool preview, bool log,
                        const TestMailAnswer& answer);

    // Hands one rendered mail to the transport the settings name; done is
    // the SMTP completion. The settings of a customer below the provider,
    // and any settings a tenant (a caller that is not the administrator)
    // tests, connect only where a tenant may (PanelSmtp.h).
    static void sendMail(const HtmlMail& mail, const PanelMailSettings& settings, const Completion& done,
                         bool tenant);

    // The executed recipient query for the customer (null when it does not
    // exist): the distinct addresses, their count, or one row per customer
    // and contact when details are asked for.
    std::unique_ptr<DB::Statement> getExecutedAddrStmt(DB::Connection& conn, unsigned long customerId, bool count,
                                                       bool details) const;

    bool senderName(const std::string& v) { return set("senderName", {}, _senderName, v); }
    bool senderAddress(const std::string& v) { return set("senderAddress", {}, _senderAddress, v); }
    bool subject(const std::string& v) { return set("subject", {}, _subject, v); }
    bool message(const std::string& v) { return set("message", {}, _message, v); }
    bool recipient_address(const std::string& v) { return set("recipient_address", {"recipient", "address"}, _recipientAddress, v); }
    bool recipient_allContractingParties(bool v)
    {
        return set("recipient_allContractingParties", {"recipient", "allContractingParties"}, _allContractingParties, v);
    }
    bool recipient_allOtherUsers(bool v) { return set("recipient_allOtherUsers", {"recipient", "allOtherUsers"}, _allOtherUsers, v); }
    bool filter_includeResellerCust(bool v)
    {
        return set("filter_includeResellerCust", {"filter", "includeResellerCust"}, _includeResellerCust, v);
    }
    bool filter_includeLockedDisabled(bool v)
    {
        return set("filter_includeLockedDisabled", {"filter", "includeLockedDisabled"}, _includeLockedDisabled, v);
    }
    bool filter_webserver(const std::vector<std::string>& v) { return set("filter_webserver", {"filter", "webserver"}, _webservers, v); }
    bool filter_mailserver(const std::vector<std::string>& v) { return set("filter_mailserver", {"filter", "mailserver"}, _mailservers, v); }
    bool filter_dbserver(const std::vector<std::string>& v) { return set("filter_dbserver", {"filter", "dbserver"}, _dbservers, v); }

private:
    void buildRules();
    nlohmann::json sendTestMail(DB::Connection& conn, const UserInfo& caller, const PanelMailSettings& settings,
                                bool preview, bool log, const TestMailAnswer& answer);
    nlohmann::json sendBulk(DB::Connection& conn, const UserInfo& caller, const PanelMailSettings& settings,
                            bool preview);

    std::string _senderName;
    std::string _senderAddress;
    std::string _subject;
    std::string _message;
    bool _allContractingParties = false;
    bool _allOtherUsers = false;
    bool _includeResellerCust = false;
    bool _includeLockedDisabled = false;
    std::vector<std::string> _webservers;
    std::vector<std::string> _mailservers;
    std::vector<std::string> _dbservers;
    std::string _recipientAddress;
    bool _testMail = false;
    std::vector<FormRules> _rules;
};

} // namespace Objects
