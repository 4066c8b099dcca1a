#pragma once
// Run-time translation from GNU .mo catalogues, read by the library itself so
// that every call names its language and all threads share the catalogues.
//
// Threads: bindTextDomain and addLanguage belong to start-up, before other
// threads run; afterwards any thread may translate. Catalogues are loaded at
// most once under the cache mutex and then searched without a lock. Returned
// texts point into a catalogue's mapping and stay valid until
// I18nCache::clearCache(), which may run only when nobody uses them.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class I18nFile {
public:
    explicit I18nFile(const std::string& path);
    ~I18nFile();
    I18nFile(const I18nFile&) = delete;
    I18nFile& operator=(const I18nFile&) = delete;

    // The word at that offset in the file's byte order; the caller keeps the
    // offset inside the file.
    uint32_t get4(unsigned offset) const;

    const char* gettext(const char* msgid) const;
    const char* ngettext(const char* singular, const char* plural, int n) const;

private:
    // Index of the entry whose source string matches, or -1. With plural set
    // the source must be singular, NUL, plural.
    int64_t lookup(const char* singular, const char* plural) const;
    // Start of the NUL-terminated string described at table + 8 * index, or
    // null when the entry leaves the file.
    const char* stringAt(uint32_t table, uint32_t index, uint32_t* length) const;
    void release();

    int _fd = -1;
    const unsigned char* _map = nullptr;
    size_t _mapLen = 0;
    bool _swapped = false;
    uint32_t _count = 0;
    uint32_t _sources = 0;
    uint32_t _translations = 0;
    uint32_t _hashSize = 0;
    uint32_t _hashOffset = 0;
};

class I18nCache {
public:
    // The catalogue of that path, or null when it cannot be loaded; a failed
    // load is remembered (and warned about once) until clearCache().
    static I18nFile* get(const std::string& path);
    static void clearCache();

private:
    static std::map<std::string, I18nFile*> _cache;
    static std::mutex _mtx;
};

class I18n {
public:
    static void bindTextDomain(const char* domain, const std::string& directory);
    static void addLanguage(const std::string& code);
    static bool validLanguage(const std::string& code);
    static std::vector<std::string> getLanguages();
    static bool isRTL(const std::string& code);

    // The translation, or msgid itself. A language code reaches the file
    // system only when it was registered with addLanguage.
    static const char* gettext(const std::string& language, const char* msgid);
    static const char* ngettext(const std::string& language, const char* singular, const char* plural, int n);
    // The form ngettext chooses, with n formatted into it. A form whose
    // conversions do not fit one int argument is not used as a format.
    static std::string ngettextf(const std::string& language, const char* singular, const char* plural, int n);

    static void cleanup();

    static std::string _domainName;
    static std::string _dirName;
    static std::string _defaultLanguage;
    static std::map<std::string, bool> _languages;
};
