#include "common/Lua/LuaConfig.h"

#include "common/Lua/QvLua.h"
#include "common/Lua/os_facts.h"

#include "libtessel/Util/Log.h"

#include <nlohmann/json.hpp>

#include <lua.hpp>

#include <cstdio>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>

using nlohmann::json;

namespace {

// A step guarded against Lua failures: the failure is logged with the
// step's message and the next step follows.
void guarded(QvLua::State& state, const char* failure, const std::function<void()>& step)
{
    try {
        step();
    } catch (const QvLua::exception& e) {
        Log::logf(Log::ERR, 0, nullptr, 0, failure, e.what());
        if (!e.traceback.empty())
            Log::log(Log::ERR, 0, nullptr, 0, "Stacktrace: " + e.traceback);
        state.recoverMutex();
    }
}

// Walks a returned value the way a JSON value iterates: array entries,
// object members, a scalar as its own only entry, nothing for null.
void forEachEntry(json& value, const std::function<void(json&)>& fn)
{
    if (value.is_null())
        return;
    if (value.is_array() || value.is_object()) {
        for (auto& entry : value)
            fn(entry);
        return;
    }
    fn(value);
}

void normalise(json& entry)
{
    if (entry.is_object() && entry.contains("config"))
        return;
    // A non-object entry fails here with the JSON library's type error.
    entry["config"] = entry.at("configfile");
    entry.erase("configfile");
}

json normalised(json value)
{
    forEachEntry(value, normalise);
    return value;
}

void firstResult(json& doc, const char* key, const json& results, const char* logPrefix)
{
    const json& first = results.at(0);
    if (first.is_null()) {
        Log::log(Log::ERR, 0, nullptr, 0, logPrefix + results.at(1).get<std::string>());
        return;
    }
    doc[key] = first.get<std::string>();
}

void sysconfigResult(json& doc, const char* key, const json& results)
{
    const json& first = results.at(0);
    if (first.is_boolean() && !first.get<bool>()) {
        Log::log(Log::ERR, 0, nullptr, 0, "Error while loading sysconfig file");
        return;
    }
    doc[key] = first;
}

bool isEmpty(const json& value)
{
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

void hostFacts(json& doc, bool withLoopback)
{
    std::unique_ptr<os_handle, decltype(&os_free)> handle(os_init(), os_free);
    if (char* name = os_hostname_fqdn_get(handle.get())) {
        doc["hostname"] = name;
        os_hostname_free(name);
    } else {
        const char* err = os_error_get(handle.get());
        Log::logf(Log::WARNING, 0, nullptr, 0, "Can't get FQDN hostname: %s", err ? err : "");
    }

    if (os_if* list = os_if_get(handle.get())) {
        json interfaces;
        for (os_if* itf = list; itf; itf = itf->next) {
            const bool loopback = (itf->flags & 4) && (itf->ifFlags & IFF_LOOPBACK);
            const bool taken = !(itf->flags & 4) || ((itf->ifFlags & IFF_UP) && (!loopback || withLoopback));
            if (!taken)
                continue;
            json value;
            if (itf->flags & 1) {
                char mac[18];
                snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", itf->mac[0], itf->mac[1], itf->mac[2],
                    itf->mac[3], itf->mac[4], itf->mac[5]);
                value["mac"] = mac;
            }
            json ips = json::array();
            for (os_if_addr* a = itf->addrs; a; a = a->next) {
                if (a->family == AF_INET)
                    ips.push_back({{"version", 4}, {"addr", a->addr}, {"mask", a->prefix}});
                else if (a->family == AF_INET6 && !(a->classFlags & (loopback ? 4 : 1 | 4)))
                    ips.push_back({{"version", 6}, {"addr", a->addr}, {"prefix", a->prefix}});
            }
            if (!ips.empty())
                value["ips"] = std::move(ips);
            if (itf->flags & 2) {
                value["bytes_in"] = itf->bytesIn;
                value["bytes_out"] = itf->bytesOut;
            }
            interfaces[itf->name] = std::move(value);
        }
        os_if_free(list);
        doc["interfaces"] = std::move(interfaces);
    }

    if (os_cpu_ident* cpu = os_cpu_ident_get(handle.get())) {
        if (cpu->flags & 1)
            doc["cpu_vendor"] = cpu->vendor;
        if (cpu->flags & 2)
            doc["cpu_model"] = cpu->model;
        if (cpu->flags & (4 | 8)) {
            const long sockets = (cpu->flags & 4) ? cpu->physical : 1;
            const long cores = ((cpu->flags & 8) && cpu->cores > 0) ? cpu->cores : 1;
            doc["cpu_cores"] = sockets * cores;
            if ((cpu->flags & 16) && cpu->extraLogical > 0)
                doc["cpu_threads"] = (cpu->extraLogical + cores) * sockets;
        }
        if (cpu->flags & 32)
            doc["cpu_cache"] = cpu->cache;
        os_cpu_ident_free(cpu);
    } else {
        const char* err = os_error_get(handle.get());
        Log::logf(Log::WARNING, 0, nullptr, 0, "Can't get CPU identification: %s", err ? err : "");
    }
}

} // namespace

json LuaConfig::detect(QvLua::State& state, bool withLoopback)
{
    json doc;
    auto QV = state["QV"];

    doc["sysname"] = "?";
    guarded(state, "QV.sys.get_name failed: %s",
        [&] { firstResult(doc, "sysname", QV["sys"]["get_name"].callResArr(), "Error while loading sysname: "); });
    doc["sysrelease"] = "?";
    guarded(state, "QV.sys.get_release failed: %s", [&] {
        firstResult(doc, "sysrelease", QV["sys"]["get_release"].callResArr(), "Error while loading sysrelease: ");
    });

    {
        lua_State* L = state.getLuaState();
        static const std::pair<const char*, const char*> members[] = {
            {"name", "distribution"}, {"version", "distversion"}, {"description", "distdescription"}};
        for (const auto& [member, key] : members) {
            QvLua::StackSaver guard(state);
            QV["distribution"][member].luaLoadThis();
            if (lua_type(L, -1) == LUA_TSTRING)
                doc[key] = lua_tostring(L, -1);
        }
    }

    doc["sysconfig"] = "?";
    guarded(state, "QV.quintovale.getSysconfig failed: %s",
        [&] { sysconfigResult(doc, "sysconfig", QV["quintovale"]["getSysconfig"].callResArr()); });
    doc["sysconfig.web"] = "?";
    guarded(state, "QV.quintovale.getSysconfig failed: %s", [&] {
        sysconfigResult(
            doc, "sysconfig.web", QV["quintovale"]["getSysconfig"].callResArr(json("sysconfig.web")));
    });

    guarded(state, "QV.web.detect failed: %s", [&] {
        doc["webserver"] = normalised(QV["web"]["detect"].call<json>());
        guarded(state, "QV.web.getPHP failed: %s", [&] {
            json runtimes = QV["web"]["getPHP"].call<json>();
            forEachEntry(runtimes, [](json& entry) {
                if (!entry.is_null() && !entry.is_object())
                    throw std::runtime_error("QV.web.getPHP: entry is no table");
                entry["lang"] = 1;
            });
            doc["webruntimes"] = std::move(runtimes);
        });
    });

    if (json lac = state["QVS"]["web"]["lac"].to<json>(); !isEmpty(lac))
        doc["lac"] = std::move(lac);

    guarded(state, "QV.dns.detect failed: %s", [&] { doc["dnsserver"] = normalised(QV["dns"]["detect"].call<json>()); });
    guarded(state, "QV.smtp.detect failed: %s",
        [&] { doc["smtpserver"] = normalised(QV["smtp"]["detect"].call<json>()); });
    guarded(state, "QV.popimap.detect failed: %s", [&] {
        json servers = normalised(QV["popimap"]["detect"].call<json>());
        forEachEntry(servers, [](json& entry) {
            if (entry.is_object() && entry.contains("disable_cram") && entry["disable_cram"].is_null())
                entry.erase("disable_cram");
        });
        doc["popimapserver"] = std::move(servers);
    });
    guarded(state, "QV.db.detect failed: %s", [&] { doc["dbserver"] = normalised(QV["db"]["detect"].call<json>()); });
    guarded(state, "QV.ftp.detect failed: %s", [&] { doc["ftpserver"] = normalised(QV["ftp"]["detect"].call<json>()); });
    guarded(state, "QV.backup.detect failed: %s", [&] { doc["backup"] = QV["backup"]["detect"].call<json>(); });

    hostFacts(doc, withLoopback);
    return doc;
}
