#pragma once
// A customer's TLS certificate (one row of SSLCERTS, its host names in
// SSLCERTDOMAINS): the private key, the request, the certificate and its
// chain, who owns it and how it is renewed.
//
// The PEM texts and their parsed objects are kept in step: after a setter
// or a load, keyObj/certObj/chainCerts belong to the texts. The private key
// is held in clear only in memory; it is stored encrypted (Crypt) and never
// logged: log lines name a certificate by its id.
//
// Save checks what a customer uploads before anything is stored: the key
// must belong to the certificate, the chain must be in order (each
// certificate signed by the next) and the certificate must not have
// expired. An object lives for one request, job or timer pass, on one
// thread; the caller holds the transaction.

#include "libtessel/Util/Date.h"
#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <functional>
#include <string>
#include <vector>

class QvcpRequest;
class TlsKey;
class UserInfo;
struct stack_st_X509;
// The parsed X.509 certificate of the TLS library layer (not this class).
class TlsCert;

namespace DB {
class Connection;
class Row;
}

namespace Objects {

class Contact;
class ContractSends;
class Server;
class TlsProduct;

class TlsCert : public DbObject<TlsCert> {
public:
    // Only the field rules, for the API document.
    explicit TlsCert(DescribeRules);
    enum Status : uint32_t { STATUS_NEW = 0, STATUS_ISSUED = 2, STATUS_DELETED = 4 };

    // A new certificate from API input; InputException.
    TlsCert(const nlohmann::json& input, const std::string& language);
    // An SSLCERTS row.
    TlsCert(DB::Connection& db, DB::Row* row, const std::string& language);
    // The row by id, without permission check; NotFoundException when missing.
    TlsCert(DB::Connection& db, uint64_t id, const std::string& language);
    // Only a certificate of the user's customer as customer or owner, and
    // no system certificate unless withSystem; NotFoundException otherwise.
    TlsCert(DB::Connection& db, const UserInfo& user, uint64_t id, bool withSystem);
    // An automatic order of the product for the owner and customer that
    // no pass has started yet and that names host, else a new one without
    // names (addSan gives them) that is assigned to no host of its own.
    TlsCert(DB::Connection& db, const TlsProduct& product, uint64_t ownerId, uint64_t customerId,
            const std::string& host, const std::string& language);
    ~TlsCert() override;

    void load(DB::Connection& db, DB::Row* row);
    // The full form, with the private key: only for a caller who may read
    // the certificate.
    operator nlohmann::json() const override;
    // The form other objects embed: no key and no certificate texts.
    nlohmann::json compactJson() const;
    // A change set; InputException on any error.
    void edit(const nlohmann::json& input);

    // The key a new certificate asks for (newKey), made now: an RSA key
    // takes up to seconds, and made inside the save it would hold the
    // writer and its transaction that long. Call with no connection held;
    // the save takes this key, or makes one itself when none was made.
    void makeNewKeyAhead();
    // Permission-checked save (REST, subdomain forms).
    void save(DB::Connection& db, const UserInfo& user);
    // Low-level save with extra columns of the caller.
    void save(DB::Connection& db, ExtraValues columns);
    // Another certificate of the same product with exactly the same names.
    bool identicalCertExists(DB::Connection& db, unsigned long* existingId);

    // Removal: the contracts whose web configuration must be sent again.
    std::vector<uint64_t> remove(DB::Connection& db, const UserInfo& user);
    // Rolls an issued certificate out to the contracts and services using
    // it: CertificateChange(*this).deploy, through its hook, for the jobs
    // beneath the changes.
    void deploy(DB::Connection& db);
    // Tells the bus that the certificate's files changed; the panel process
    // serves it anew when it is the panel's own. Any thread.
    static void announceChange(uint64_t certId);

    static void handleDeleteStatus(QvcpRequest& request, nlohmann::json& data);
    static bool deleteByAccount(Server& server, DB::Connection& db, uint64_t contractId);
    static uint64_t countByAccount(DB::Connection& db, uint64_t contractId);
    static std::vector<std::unique_ptr<TlsCert>> getMatching(DB::Connection& db, const UserInfo& user,
                                                             const std::string& host, bool withWww);
    // A new ordered certificate's key, request and first job, started by
    // its route right after its commit: the key (an RSA key takes up to
    // seconds) is made with no connection held, and stored only when the
    // certificate still has none. Call with no connection held.
    static void startOrdered(uint64_t certId);
    // The certificates' pending work for a server's agents (0: every
    // server), for one certificate or all (0); ends with the expiry pass.
    static void checkPendingOperations(DB::Connection& db, uint64_t serverId, uint64_t certId);
    // The same for every certificate of the server once the outermost
    // COMMIT of sends' transaction is done, once per server.
    static void checkPendingAfterCommit(ContractSends& sends, uint64_t serverId);
    // Renewal information, renewals and reminders. Passes may run at once,
    // here and in another process: each renewal and reminder is done once.
    // Renewals of certificates with a key start once the calling thread
    // holds no connection.
    static void checkExpiring(DB::Connection& db);
    // The module's renewal information for cert: a renewal once the random
    // moment inside the suggested window has passed, else the check is
    // recorded (SSL_LASTARI). Event-loop thread, own pooled connection.
    static void ariResult(std::unique_ptr<TlsCert> cert, const nlohmann::json& result);
    // False when the mail could not be composed (the reason is logged); it
    // is sent once the calling thread has given its connection back. A mail
    // the server never takes gives the pass's claim (the reminder marked
    // sent at claimedAt) back, so that the next pass sends it.
    static bool sendReminder(DB::Connection& db, unsigned long customerId, const std::string& language,
                             const std::string& address, int days, const TlsCert& cert, const Date& claimedAt);

    // PKCS#7 signed data in DER over the data, content attached, with the
    // certificate and its chain.
    std::string pkcs7Sign(const std::string& data) const;
    std::string csrDer() const;

    // Setters of the field rules; true when the value was taken.
    bool csr(const std::string& v) { return set("csr", {}, _csr, v); }
    bool newCsr_commonName(const std::string& v)
    {
        return set("newCsr_commonName", {"newCsr", "commonName"}, _ncCommonName, v);
    }
    bool newCsr_email(const std::string& v) { return set("newCsr_email", {"newCsr", "email"}, _ncEmail, v); }
    bool newCsr_organization(const std::string& v)
    {
        return set("newCsr_organization", {"newCsr", "organization"}, _ncOrganization, v);
    }
    bool newCsr_organizationalUnit(const std::string& v)
    {
        return set("newCsr_organizationalUnit", {"newCsr", "organizationalUnit"}, _ncOrganizationalUnit, v);
    }
    bool newCsr_locality(const std::string& v)
    {
        return set("newCsr_locality", {"newCsr", "locality"}, _ncLocality, v);
    }
    bool newCsr_state(const std::string& v) { return set("newCsr_state", {"newCsr", "state"}, _ncState, v); }
    bool newCsr_country(const std::string& v) { return set("newCsr_country", {"newCsr", "country"}, _ncCountry, v); }
    bool newCsr_san(const std::vector<std::string>& v) { return set("newCsr_san", {"newCsr", "san"}, _ncSan, v); }
    bool key(const std::string& pem);
    bool newKey(const std::string& v) { return set("newKey", {}, _newKey, v); }
    bool cert(const std::string& pem);
    bool chain(const std::vector<std::string>& pems);
    bool password(const std::string& v) { return set("password", {}, _password, v); }
    bool account(uint64_t v);
    bool product(const std::string& v) { return set("product", {}, _product, v); }
    bool comment(const std::string& v) { return set("comment", {}, _comment, v); }
    bool reminderPermitted(bool v) { return setFlag("reminderPermitted", _reminderPermitted, v); }
    bool reminderEmail(const std::string& v) { return set("reminderEmail", {}, _reminderEmail, v); }
    bool customerId(const std::string& v) { return set("customerId", {}, _customerId, v); }
    bool autoAssign(bool v) { return setFlag("autoAssign", _autoAssign, v); }
    bool autoEnable(bool v) { return setFlag("autoEnable", _autoEnable, v); }
    bool autoRenew(bool v) { return setFlag("autoRenew", _autoRenew, v); }
    bool skipDnsCheck(bool v) { return setFlag("skipDnsCheck", _skipDnsCheck, v); }
    void addSan(const std::string& name);

    uint64_t getId() const { return _id; }
    uint32_t getStatus() const { return _status; }
    const std::string& getName() const { return _name; }
    const std::string& getFileName() const { return _fileName; }
    uint64_t getOwnerId() const { return _ownerId; }
    uint64_t getProductId() const { return _productId; }
    const std::vector<std::string>& getSanNames() const { return _sanNames; }
    // What the certificate jobs read.
    const std::vector<std::string>& getNames() const { return _sanNames; }
    uint64_t getCustomerId() const { return _customerDbId; }
    bool skipDnsCheck() const { return _skipDnsCheck; }
    bool autoEnable() const { return _autoEnable; }
    const Date& getValidTo() const { return _validTo; }
    // The decrypted private key (PEM); never logged.
    const std::string& getKey() const { return _key; }
    const std::string& getCert() const { return _cert; }
    // One PEM text per certificate of the chain, in its order.
    std::vector<std::string> getChain() const { return _chain; }
    bool hasCertObj() const { return _certObj != nullptr; }
    const ::TlsCert& getCertObj() const;
    bool hasOcsp() const { return _hasOcsp; }
    std::string serial() const;

private:
    // New automatic certificates a pass found without a key (the pending
    // pass, and a renewal pass that meets one first), each started by
    // startWithKeyMade once the calling thread holds no connection.
    static void startOnceGivenBack(std::vector<uint64_t> certIds, const char* logLine, bool onlyNew);
    // startOrdered, writing logLine to the certificate's log when it
    // started it; false when it needed no start (any more). onlyNew: only a
    // new one (a renewal may start an issued one whose key is not stored).
    static bool startWithKeyMade(uint64_t certId, const char* logLine, bool onlyNew);
    // Gives it the key, its request and its order job, in the caller's
    // transaction, unless its row (read with its lock) has a key already.
    static bool startAutomatic(DB::Connection& db, uint64_t certId, const TlsKey& made, bool onlyNew);
    // The two selections of the expiry pass.
    static void checkAri(DB::Connection& db, uint32_t intervalHours);
    static void startRenewals(DB::Connection& db);
    // The renewal of a certificate that has its key: its job and the log
    // line, in a transaction of its own on a connection of its own (the
    // calling thread holds none), unless the row, read with its lock, is no
    // longer due or has a job already (another pass or process started it).
    // Reruns on a conflict; false when it started nothing.
    enum class Renewal : uint8_t { Due, Ari };
    static bool startRenewal(uint64_t certId, Renewal why);
    static bool renewalStillDue(DB::Connection& db, uint64_t certId, Renewal why);
    static constexpr size_t kAriRunsPerPass = 10;
    // A start's transaction on a connection of its own, run again on a
    // conflict (up to four runs); the order driver is woken once a start
    // (start returned true) is committed.
    static bool startCommitted(const std::function<bool(DB::Connection&)>& start);
    void declare();
    void defaults();
    bool setFlag(const char* name, bool& member, bool v);
    // The chain check of save: each certificate issued and signed by the
    // next one; an empty chain passes.
    bool chainInOrder() const;
    // The "newCsr" common name and host names in their ASCII form, as `_name`
    // and `_sanNames` (sorted, each once).
    void requestNames();
    void writeSanRows(DB::Connection& db, const std::vector<std::string>& names);
    ExtraValues renewalDates() const;

    uint64_t _id = 0;
    uint32_t _status = STATUS_NEW;
    std::unique_ptr<TlsKey> _keyObj;
    std::unique_ptr<::TlsCert> _certObj;
    std::list<::TlsCert> _chainCerts;
    mutable stack_st_X509* _chainStack = nullptr; // built by pkcs7Sign on first use
    std::string _fileName;
    Date _validFrom, _validTo, _chainValidTo;
    bool _hasOcsp = false;
    uint32_t _orderStatus = 0;
    std::string _orderMessage;
    Date _orderCheck{static_cast<time_t*>(nullptr)};
    uint64_t _ownerId = 0;
    uint64_t _productId = 0;
    std::vector<std::string> _sanNames;
    std::string _name;
    std::string _issuer;
    uint64_t _customerDbId = 0;
    std::shared_ptr<Contact> _contact;

    std::string _csr;
    std::string _ncCommonName, _ncEmail, _ncOrganization, _ncOrganizationalUnit, _ncLocality, _ncState, _ncCountry;
    std::vector<std::string> _ncSan;
    std::string _key; // clear PEM; never logged
    std::string _newKey;
    // Made by makeNewKeyAhead for _newKey, or why it could not be.
    std::unique_ptr<TlsKey> _newKeyAhead;
    std::string _newKeyAheadError;
    std::string _cert;
    std::vector<std::string> _chain;
    std::string _password; // never stored or output
    uint64_t _account = 0;
    std::string _product;
    std::string _comment;
    bool _reminderPermitted = true;
    std::string _reminderEmail;
    std::string _customerId;
    bool _autoAssign = true;
    bool _autoEnable = true;
    bool _autoRenew = true;
    bool _skipDnsCheck = false;

    std::vector<FormRules> _rules;
};

} // namespace Objects
