#pragma once
// A customer's account at a certificate provider (one row of SSLACCOUNTS
// joined with its SSLPROVIDERS row): the account object the provider's
// module made when the account was created (URL, key, agreement), stored
// only encrypted and handed only to the module. No JSON form carries it,
// nor the parameters a new account was created with.
//
// A row is inserted only by a successful "createAccount" run of the module
// (asyncCreate); afterwards only its comment changes. An object belongs to
// the request or module run that made it, one thread at a time.

#include "common/Process.h"

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class EventLoop;
class UserInfo;
namespace DB {
class Connection;
class Row;
}

namespace Objects {

class TlsProvider;

class TlsAccount : public DbObject<TlsAccount> {
public:
    // Only the field rules, for the API document.
    explicit TlsAccount(DescribeRules);
    // How a module run ended: a failure of the provider's side (the module
    // failed, answered no success or answered what cannot be read) is told
    // apart from one of the panel's own (storing the outcome), since the
    // one is the provider's to mend and the other the panel's.
    enum class RunEnd { Done, ProviderFailed, PanelFailed };
    // Outcome of a module run: how it ended, the run's account (on a
    // successful creation with its id, account id and creation time), the
    // failure text (empty on success). Called on the loop thread.
    using Callback = std::function<void(RunEnd, const TlsAccount&, const std::string&)>;

    // A new account from API input, its parameters checked against the
    // provider's schema; InputException, or NotFoundException for an
    // unknown provider.
    TlsAccount(DB::Connection& db, const nlohmann::json& input, const std::string& language);
    TlsAccount(DB::Row* row, const std::string& language);
    // The account of that id, of the user's customer when a user is given;
    // NotFoundException "TlsAccount" otherwise.
    TlsAccount(DB::Connection& db, uint64_t id, const std::string& language, const UserInfo* user);
    ~TlsAccount() override;

    // The user's customer's accounts whose provider is registered, by id.
    static std::list<TlsAccount> getList(DB::Connection& db, UserInfo& user);

    void load(DB::Row* row);
    // Only the comment can change; "params" is ignored.
    void edit(const nlohmann::json& input);
    void save(DB::Connection& db, const UserInfo& user);
    void saveInt(DB::Connection& db, uint64_t customerId);
    void remove(DB::Connection& db, const UserInfo& user);
    void removeInt(DB::Connection& db, uint64_t customerId);
    operator nlohmann::json() const override;

    // Start-up: gives rows of the former certificate client their account
    // object from ACMEACCOUNTS. resetOldMigration undoes that for the next
    // start (a schema upgrade step).
    static void migrateOld(DB::Connection& db);
    static void resetOldMigration(DB::Connection& db);

    // The module runs "createAccount" and "deactivateAccount" in the process
    // group "CertWright" (3 at a time, 30 s each). Both return once the run
    // is started; std::runtime_error when it cannot be (the group full
    // among them), and then the callback is never called. The run owns the
    // account until the callback has returned.
    static void asyncCreate(std::unique_ptr<TlsAccount> account, const UserInfo& user, Callback callback);
    static void asyncDeactivate(std::unique_ptr<TlsAccount> account, const UserInfo& user, Callback callback);

    bool comment(const std::string& v) { return set("comment", {}, _comment, v); }
    bool provider(const std::string& v) { return set("provider", {}, _providerName, v); }

    uint64_t getId() const { return _id; }
    uint64_t getProviderId() const { return _providerId; }
    const std::string& getAccountId() const { return _accountId; }
    const std::string& getProviderName() const { return _providerName; }
    const nlohmann::json& getParams() const { return _params; }
    const Date& getCreated() const { return _created; }
    // The account object: holds the account's private key; for the module
    // only.
    const nlohmann::json& getAccountObject() const { return _accountObject; }
    const TlsProvider* getProvider() const { return _provider.get(); }

    // One run of the module for an account; the process manager owns it.
    class CertwrightProcess : public Process {
    public:
        using ExitCallback = std::function<void(int, int, const std::string&, const std::string&, TlsAccount&)>;
        CertwrightProcess(EventLoop& loop, bool blocking, std::string key, std::unique_ptr<TlsAccount> account,
                          ExitCallback exitCallback);
        ~CertwrightProcess() override;

    protected:
        void exitHandler(int pid, int status) override;

    private:
        std::unique_ptr<TlsAccount> _account;
        ExitCallback _exitCallback;
    };

    static constexpr const char* kProcessGroup = "CertWright";
    static constexpr unsigned kProcessLimit = 3;
    static constexpr double kRunTimeout = 30.0;

private:
    void declare();
    void checkParams(const nlohmann::json& input);
    // Starts one module run; the account passes to the process.
    static void start(std::unique_ptr<TlsAccount> account, const char* command, const nlohmann::json& request,
                      CertwrightProcess::ExitCallback exitCallback);

    uint64_t _id = 0;
    nlohmann::json _accountObject;
    std::string _accountId;
    uint64_t _certificates = 0;
    bool _certificatesLoaded = false;
    Date _created{static_cast<time_t*>(nullptr)};
    std::string _logo;
    std::string _logoDark;
    nlohmann::json _params;
    std::string _providerName;
    uint64_t _providerId = 0;
    std::unique_ptr<TlsProvider> _provider;
    std::string _comment;
    std::vector<FormRules> _rules;
};

} // namespace Objects
