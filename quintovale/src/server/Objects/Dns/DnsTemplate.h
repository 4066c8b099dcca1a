#pragma once
// DNS templates (DNSTEMPLATES): the SOA values, the primary name server and
// up to four secondaries that a customer defines once and binds to many
// zones. A secondary is the name server of a managed server or an external
// one the customer registered; between the primary and each own secondary
// the panel keeps a TSIG key for zone transfers (TSIGKEYS, one per pair of
// name servers, shared by every template of that pair).
//
// Loading, lists, JSON and deletion: DnsTemplate.cpp; the input rules and
// setters: DnsTemplateInput.cpp; saving, TSIG keys and the removal of a name
// server: DnsTemplateSave.cpp; the zone journal of a save:
// DnsTemplateJournal.cpp.
//
// A template and its secondary entries belong to the request that made
// them and are used by one thread; their rules point into the objects, so
// they are neither copied nor moved.

#include "libtessel/Util/Object/DbObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class UserInfo;

namespace Objects {

class Server;
class DnsServer;

class DnsTemplate : public DbObject<DnsTemplate> {
public:
    // Only the field rules, for the API document.
    explicit DnsTemplate(DescribeRules);
    // What loading does with a stored name server whose row is gone: a
    // template read for use or change refuses to load (NotFoundException);
    // a list shows the slot by its stored name with an empty id, so that
    // one stale row does not hide every other template.
    enum class GoneServer { Refuse, ShowByName };

    class SecondaryServer : public Object<SecondaryServer> {
    public:
        // From API input; InputException with the entry's errors.
        SecondaryServer(const nlohmann::json& input, const std::string& language);
        // Only the field rules, for the API document.
        explicit SecondaryServer(DescribeRules);
        // A stored slot; id becomes the external server's host name or the
        // managed server's host id; a gone row as "gone" says.
        SecondaryServer(DB::Connection& conn, unsigned long serverId, std::string name, unsigned long ttl,
            bool external, const std::string& language, GoneServer gone = GoneServer::Refuse);
        SecondaryServer(const SecondaryServer&) = delete;
        SecondaryServer& operator=(const SecondaryServer&) = delete;
        ~SecondaryServer() override;

        bool external(bool value);
        bool id(const std::string& value);
        bool name(const std::string& value);
        bool ttl(unsigned long value);

        bool isExternal() const { return _external; }
        const std::string& getIdText() const { return _id; }
        const std::string& getName() const { return _name; }
        uint64_t getTtl() const { return _ttl; }

        // NS_ID or ENS_ID; 0 until the save resolves the id.
        uint64_t serverId = 0;

    private:
        void declare();

        bool _external = false;
        std::string _id;
        std::string _name;
        uint64_t _ttl = 10800;
        std::vector<FormRules> _rules;
    };

    struct ListEntry {
        uint64_t id;
        std::string name;
        bool usable;
        bool dnssec; // the primary name server can sign zones
    };

    // One secondary that a save changed, for the zone journal.
    struct SecondaryChange {
        enum Action : uint8_t { REMOVED = 0, CHANGED = 1, ADDED = 2 };
        bool external;
        uint64_t serverId;
        Action action;
        bool operator==(const SecondaryChange& o) const
        {
            return external == o.external && serverId == o.serverId && action == o.action;
        }
    };

    // A new template from API input; InputException on invalid input.
    DnsTemplate(const nlohmann::json& input, const std::string& language);
    // By DT_ID, with its domain count; NotFoundException ("DnsTemplate", id).
    DnsTemplate(DB::Connection& conn, unsigned long id, const std::string& language);
    // The user's customer's template of that name; NotFoundException
    // ("DnsTemplate", name).
    DnsTemplate(DB::Connection& conn, const UserInfo& user, const std::string& name);
    // A row the caller selected.
    DnsTemplate(DB::Connection& conn, DB::Row* row, const std::string& language,
        GoneServer gone = GoneServer::Refuse);
    DnsTemplate(const DnsTemplate&) = delete;
    DnsTemplate& operator=(const DnsTemplate&) = delete;
    ~DnsTemplate() override;

    void load(DB::Connection& conn, DB::Row* row, const std::string& language, GoneServer gone = GoneServer::Refuse);

    // A primary, a secondary, and a second one when the primary is hidden.
    bool srvCfgUsable() const;
    // The templates the hosting account may bind a new zone to, for the
    // acting customer, by name.
    static std::vector<ListEntry> getList(DB::Connection& conn, unsigned long customerId, unsigned long accountId);
    // The templates in which a name server of the server is the primary or
    // an own secondary, with their domain counts.
    static std::list<DnsTemplate> getBySrv(DB::Connection& conn, const Server& server, const std::string& language);

    // A change document (missing keys keep their values); InputException.
    void edit(const nlohmann::json& change);
    // The zone journal of the last save holds entries to push.
    bool needDnsUpdate() const { return _needDnsUpdate; }
    operator nlohmann::json() const override;
    // ObjectExistsException while zones use it.
    void remove(DB::Connection& conn, UserInfo& user);

    // ---- saving (DnsTemplateSave.cpp)
    // Inserts a new template or updates the stored one, inside the caller's
    // transaction.
    void save(DB::Connection& conn, UserInfo& user);
    // Takes the name server out of the template's members; the caller
    // saves. InputException when it is the primary of a template in use.
    void removeServer(DB::Connection& conn, const DnsServer& nameServer);
    // The key of the name-server pair, made (hmac-sha256) when missing.
    static void ensureTsigKey(DB::Connection& conn, uint64_t primaryId, uint64_t secondaryId);
    // The first key name tried for a pair: "QV-" and eight hex digits.
    static uint32_t tsigKeyNumber(uint64_t primaryId, uint64_t secondaryId);

    // ---- the zone journal (DnsTemplateJournal.cpp)
    // What changed among the secondaries against the stored state (none:
    // every entry is new).
    std::vector<SecondaryChange> secondaryChanges(const DnsTemplate* stored) const;
    void addDnsLogEntries(DB::Connection& conn, std::unique_ptr<DnsTemplate> stored);

    // ---- setters of the input rules (DnsTemplateInput.cpp)
    bool name(const std::string& value);
    bool soa_refresh(unsigned long value);
    bool soa_retry(unsigned long value);
    bool soa_expire(unsigned long value);
    bool soa_negativeTtl(unsigned long value);
    bool soa_ttl(unsigned long value);
    bool soa_email(const std::string& value);
    bool primary_id(const std::string& value);
    bool primary_name(const std::string& value);
    bool primary_hidden(bool value);
    bool primary_ttl(unsigned long value);
    bool secondaries_setter(std::list<std::shared_ptr<basic_Object>>& value);

    uint64_t getId() const { return _id; }
    uint64_t getCustomerId() const { return _customerId; }
    const std::string& getName() const { return _name; }
    bool isUsable() const { return _usable; }
    uint64_t getDomainCount() const { return _domainCount; }
    uint64_t getPrimaryServerId() const { return _primaryServerId; }
    const std::string& getPrimaryId() const { return _primaryId; }
    const std::list<std::shared_ptr<basic_Object>>& getSecondaries() const { return _secondaries; }

private:
    void declare();

    uint64_t _id = 0;
    uint64_t _customerId = 0;
    bool _usable = false;
    uint64_t _domainCount = 0;
    bool _domainCountLoaded = false;
    uint64_t _primaryServerId = 0;
    bool _needDnsUpdate = false;
    // Set by removeServer: the save that follows lets go of a server and
    // may leave an unused template unusable, where a client's may not.
    bool _lettingGoOfServer = false;

    // Rule-bound members, in the order of the rules.
    std::string _name;
    uint64_t _refresh = 86400, _retry = 10800, _expire = 1209600, _negativeTtl = 3600, _ttl = 10800;
    std::string _email;
    std::string _primaryId, _primaryName;
    bool _primaryHidden = false;
    uint64_t _primaryTtl = 10800;
    std::list<std::shared_ptr<basic_Object>> _secondaries;

    std::vector<FormRules> _rules;
};

} // namespace Objects
