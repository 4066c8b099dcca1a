#pragma once
// `key = value` configuration files checked against a program's own list of
// known items.
//
// The process-wide configuration lives in Configuration::_empty and is read
// through `cfg`. No operation locks: load() and reload() replace the contents
// in place and must run while no other thread reads settings (before workers
// start, or on the loop thread that also serves reads). A reference from
// operator[] stays valid until the next successful load() or reload().

#include <cstdint>
#include <list>
#include <map>
#include <string>

class Configuration {
public:
    struct ConfigurationValues {
        std::string value;
    };

    struct ConfigurationData {
        bool isDefault = true; // values still hold the item's default
        bool multi = false;
        std::list<ConfigurationValues> values; // never empty
    };

    struct cfgItems {
        std::string name;
        std::string defaultValue;
        int32_t type; // the program's own kind of item; stored, never interpreted
        bool multi;
    };

    // Parses file against items and, only on success, replaces the
    // process-wide configuration. False with the reason in getLastError().
    // std::runtime_error when a relative base_path cannot be resolved.
    static bool load(const std::string& file, const std::list<cfgItems>& items, bool ignoreUnknown);
    // load() again with the file, items and ignoreUnknown of the last load.
    static bool reload();
    static const std::string& getLastError();

    // Fills this (passed empty) from defaults and file; used by load/reload.
    bool loadFile(const std::string& file, const std::list<cfgItems>& items);

    // The key's (first) value; std::runtime_error for a key that is no item.
    const std::string& operator[](const char* key) const;
    // All values of the key in file order; empty for a key that is no item.
    std::list<std::string> getStringList(const char* key) const;

    // Process-wide state, written only by load() and reload().
    static Configuration _empty;
    static std::string _lastError;
    static std::string _filename;
    static std::list<cfgItems> _rules;
    static bool _ignoreUnknown;

private:
    void resolveBasePath();

    std::map<std::string, ConfigurationData> _data;
};

// The process-wide configuration; the pointer never changes.
extern const Configuration* const cfg;
