#pragma once
// A domain of a hosting contract (one DOMAINS row): its name in ASCII
// (punycode, D_NAME) and as entered (D_NAME_IDN), the contract it belongs
// to, and, once a DNS template is bound, the zone the panel's name servers
// serve for it with its serial and DNSSEC state. Without a template it is a
// plain name under which hosts, web sites and mailboxes exist.
//
// Loading, the rules and the JSON view: Domain.cpp; the rows and the
// contract-wide operations: DomainRows.cpp; DNSSEC keys: DomainDnssec.cpp;
// the search box: DomainSearch.cpp. A save with template binding and
// journal, and a removal with the hosts: Objects/Changes/ZoneChange.h.
//
// An object lives for one request on the worker that made it, with that
// worker's connection; its rules point into the object itself, so it is
// neither copied nor moved.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace DB {
class Connection;
class Row;
class Statement;
}
class DnssecKey;
class UserInfo;

namespace Objects {

class Account;
class Subdomain;

class Domain : public DbObject<Domain> {
public:
    // Only the field rules, for the API document.
    explicit Domain(DescribeRules);
    // Without a rights check; NotFoundException "Domain" when missing.
    Domain(DB::Connection& db, uint64_t id, const std::string& language);
    // From a row that carries the columns of the load query.
    Domain(DB::Connection& db, DB::Row* row, const std::string& language);
    // A zone by its ASCII or Unicode name among those of the contracts the
    // user may act on (2, 0); with a customer number among the contracts of
    // that direct sub-customer. NotFoundException for an unknown zone and
    // for one the user may not see alike.
    Domain(DB::Connection& db, const std::string& name, const UserInfo& user, const std::string& customerNumber);
    Domain(DB::Connection& db, const UserInfo& user, const std::string& name, const std::string& customerNumber)
        : Domain(db, name, user, customerNumber)
    {
    }
    // By id among the zones of the contracts the user may act on.
    Domain(DB::Connection& db, uint64_t id, const UserInfo& user);
    // A new zone from request input ("account", "domain" and the optional
    // zone keys); InputException with every field error, NotFoundException
    // for a contract the user may not use.
    Domain(DB::Connection& db, nlohmann::json& body, const UserInfo& user, const std::string& customerNumber);
    // A new zone without template of a contract already loaded.
    Domain(const Account& account, const std::string& name, const std::string& language);
    Domain(const Domain&) = delete;
    Domain& operator=(const Domain&) = delete;
    ~Domain() override;

    operator nlohmann::json() const override;

    // A change set; missing keys keep their values.
    void edit(DB::Connection& db, const nlohmann::json& changes);

    // "disabled", "dnssec", "editable", "external", those that hold.
    std::vector<std::string> getFlags() const;
    // {"mailboxes": mailboxes proper on its hosts, "tlsExclusive": the
    // certificates of its hosts that no host of another zone uses}.
    nlohmann::json getUsage(DB::Connection& db) const;
    // Whether the last save changed what the name servers serve.
    bool needDnsUpdate() const;
    // Resolves dnsTemplate to an active template of the user's customer (or
    // one assigned to its contracts); InputException "dnsTemplate" if none.
    void loadDnsTemplate(DB::Connection& db, const UserInfo& user);
    // The contract that owns the zone, loaded on first use and kept.
    const Account& getAccount(DB::Connection& db) const;
    // The zone's own hosts (not the internal ones), by name.
    std::vector<std::unique_ptr<Subdomain>> getSubdomains(DB::Connection& db) const;

    // The zone keys of a combined zone-and-host body, moved out of it. With
    // JSON_PARTIAL in flags "account" and "domain" are not required.
    static nlohmann::json extractPayload(nlohmann::json& body, JsonFlags flags);
    static uint64_t countByAccount(DB::Connection& db, uint64_t accountId);
    // Removes the zones of a contract that is deleted, with their hosts,
    // journalling the deletion of the served ones first.
    // True when a removal of a served zone was journalled: the caller
    // pushes the journal, so that the name servers stop serving it.
    static bool deleteByAccount(DB::Connection& db, uint64_t accountId);
    // Journals the automatic SPF record of every host whose mail that
    // service serves, in served zones, without an SPF record of its own.
    static void updateDefaultSpf(DB::Connection& db, uint64_t smtpServerId);

    // A page of the zones the user may see (through the rights on their
    // contracts, and for holders of (1, 7) the zones of every customer
    // below) whose name contains text literally, ordered by name. The group
    // {type "domains", title, data [entries], results (only on the first
    // page)}; null when the first page finds nothing.
    static nlohmann::json search(DB::Connection& db, const UserInfo& user, const std::string& text, uint32_t offset,
                                 uint32_t limit);

    // ---- reading
    uint64_t getId() const { return _id; }
    // The ASCII (punycode) name.
    const std::string& getName() const { return _punycode; }
    // The name as entered.
    const std::string& getNameIdn() const { return _domain; }
    uint64_t getTemplateId() const { return _templateId; }
    uint64_t getContractId() const { return _contractId; }
    uint32_t getSerial() const { return static_cast<uint32_t>(_dnsSerial); }
    bool isDnssecEnabled() const { return _dnssecEnabled; }
    bool isDnssecCapable() const { return _dnssecCapable; }
    bool isEditable() const { return _editable; }
    // External: put on another customer's contract by the one who manages
    // it (D_TYPE 1); set before a new zone is saved.
    bool isExternal() const { return _external; }
    void setExternal(bool external) { _external = external; }
    bool isEnabled() const { return !_disabled; }

    // ---- setters of the field rules (the name is the modified field)
    bool account(const std::string& v) { return set("account", {}, _account, v); }
    bool domain(const std::string& v) { return set("domain", {}, _domain, v); }
    bool dnsSerial(uint64_t v) { return set("dnsSerial", {}, _dnsSerial, v); }
    bool dnsTemplate(const std::string& v) { return set("dnsTemplate", {}, _dnsTemplate, v); }
    bool dnssec_enabled(bool v)
    {
        _signingAsked = v;
        return flag("dnssec_enabled", _dnssecEnabled, v);
    }
    bool dnssec_addKeys(const std::vector<unsigned long>& v);
    bool dnssec_delKeys(const std::vector<unsigned long>& v)
    {
        return set("dnssec_delKeys", {"dnssec", "delKeys"}, _delKeys, v);
    }
    bool disabled(bool v) { return flag("disabled", _disabled, v); }

private:
    // The change reads the fields and calls the row writes below.
    friend class ZoneChange;
    using Columns = ExtraValues;
    using KeyList = std::vector<std::unique_ptr<DnssecKey>>;

    // The row of a new zone of the contract; sets the id.
    void insertRow(DB::Connection& db, Columns& columns, uint64_t contractId);
    void updateRow(DB::Connection& db, const Columns& columns);
    void deleteRow(DB::Connection& db);
    // Stores the keys of a save's key step under the zone's id and keeps them.
    void storeKeys(DB::Connection& db, KeyList& keys);

    explicit Domain(const std::string& language);
    void declare();
    bool flag(const char* name, bool& member, bool value);
    // Fills the zone from a row of the load query and loads its keys.
    void load(DB::Connection& db, DB::Row* row);
    void loadDnssecKeys(DB::Connection& db);
    // The visible zone that the condition and binder select; sets editable.
    void loadVisible(DB::Connection& db, const UserInfo& user, const std::string& customerNumber,
                     const std::string& condition, const std::function<void(DB::Statement&)>& bindKey,
                     const std::string& notFoundKey, uint64_t notFoundId);
    // The name's ASCII form; InputException "domain" for one that is not a
    // host name there.
    void convertName();
    // The DNSSEC step of save: deletes the keys named by delKeys, and
    // returns the keys to store once the row exists.
    KeyList dnssecKeyStep(DB::Connection& db, const UserInfo& user);

    std::vector<FormRules> _rules;
    uint64_t _id = 0;
    std::string _account;
    std::string _domain;
    std::string _punycode;
    uint64_t _dnsSerial = 0;
    std::string _dnsTemplate;
    uint64_t _templateId = 0;
    uint64_t _defaultRrTtl = 0;
    // The name server's refusal of the zone's first load, while it waits
    // to be sent again; empty when none is pending.
    std::string _dnsRefusal;
    // Own secondaries wait for the primary to confirm the zone's first load.
    bool _secondariesWaiting = false;
    bool _dnssecEnabled = false;
    // The request said "enabled": true, even to a zone already signed (the
    // field then counts as unchanged): the key step keeps it signed.
    bool _signingAsked = false;
    std::vector<unsigned long> _addKeys, _delKeys;
    KeyList _keys;
    bool _disabled = false;
    bool _external = false;
    bool _editable = false;
    bool _dnssecCapable = false;
    uint64_t _contractId = 0;
    mutable std::unique_ptr<Account> _accountObject;
};

} // namespace Objects
