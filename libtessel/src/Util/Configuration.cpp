#include "libtessel/Util/Configuration.h"

#include "libtessel/Util/Log.h"
#include "libtessel/Util/StringUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libgen.h>
#include <memory>
#include <stdexcept>
#include <vector>

Configuration Configuration::_empty;
std::string Configuration::_lastError;
std::string Configuration::_filename;
std::list<Configuration::cfgItems> Configuration::_rules;
bool Configuration::_ignoreUnknown = false;

const Configuration* const cfg = &Configuration::_empty;

namespace {

const std::string kWhitespace = " \t\n\f\r\v";

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// getline() grows the buffer itself with realloc.
struct LineBuffer {
    char* data = nullptr;
    size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};

std::string lineError(unsigned long line, const char* what)
{
    return "line " + std::to_string(line) + ": " + what;
}

} // namespace

bool Configuration::load(const std::string& file, const std::list<cfgItems>& items, bool ignoreUnknown)
{
    _ignoreUnknown = ignoreUnknown;
    Configuration fresh;
    if (!fresh.loadFile(file, items))
        return false;
    _empty = std::move(fresh);
    _filename = file;
    _rules = items;
    return true;
}

bool Configuration::reload()
{
    Configuration fresh;
    if (!fresh.loadFile(_filename, _rules))
        return false;
    _empty = std::move(fresh);
    return true;
}

const std::string& Configuration::getLastError()
{
    return _lastError;
}

bool Configuration::loadFile(const std::string& file, const std::list<cfgItems>& items)
{
    for (const auto& item : items) {
        ConfigurationData& d = _data[item.name];
        d.isDefault = true;
        d.multi = item.multi;
        d.values.assign(1, ConfigurationValues{item.defaultValue});
    }

    std::unique_ptr<FILE, FileCloser> f(std::fopen(file.c_str(), "r"));
    if (!f) {
        _lastError = std::strerror(errno);
        return false;
    }

    LineBuffer buf;
    unsigned long lineNo = 0;
    for (;;) {
        errno = 0;
        ssize_t len = ::getline(&buf.data, &buf.capacity, f.get());
        if (len < 0) {
            // A file that cannot be read to its end must not pass for a
            // complete one: settings past the failure would silently fall
            // back to their defaults.
            if (std::ferror(f.get())) {
                _lastError = std::strerror(errno ? errno : EIO);
                return false;
            }
            break;
        }
        ++lineNo;
        std::string line(buf.data, static_cast<size_t>(len));
        StringUtil::triml(line, kWhitespace);
        if (line.empty() || line[0] == '#')
            continue;

        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            _lastError = lineError(lineNo, "syntax error (no '=' sign)");
            return false;
        }
        if (eq == 0) {
            _lastError = lineError(lineNo, "syntax error");
            return false;
        }

        std::string key = line.substr(0, eq);
        StringUtil::trimr(key, kWhitespace);
        auto it = _data.find(key);
        if (it == _data.end()) {
            if (_ignoreUnknown)
                continue;
            _lastError = lineError(lineNo, "unknown configuration directive ") + key;
            return false;
        }

        std::string value = line.substr(eq + 1);
        StringUtil::trim(value, kWhitespace);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);

        ConfigurationData& d = it->second;
        if (d.isDefault) {
            d.isDefault = false;
            d.values.front().value = std::move(value);
        } else if (d.multi) {
            d.values.push_back(ConfigurationValues{std::move(value)});
        } else {
            d.values.front().value = std::move(value);
        }
    }

    resolveBasePath();
    return true;
}

void Configuration::resolveBasePath()
{
    auto it = _data.find("base_path");
    if (it == _data.end()) {
        Log::log(Log::ERR, 0, nullptr, 0, "Configuration directive 'base_path' not found");
        it = _data.emplace("base_path", ConfigurationData{true, false, {ConfigurationValues{}}}).first;
    }
    std::string& value = it->second.values.front().value;
    if (!value.empty() && value[0] == '/')
        return;

    // dirname() may write into its argument.
    std::vector<char> buf(value.begin(), value.end());
    buf.push_back('\0');
    std::string dir = ::dirname(buf.data());
    std::unique_ptr<char, FreeDeleter> real(::realpath(dir.c_str(), nullptr));
    if (!real) {
        int err = errno;
        throw std::runtime_error("realpath(" + dir + ") failed: " + std::strerror(err));
    }
    value = real.get();
}

const std::string& Configuration::operator[](const char* key) const
{
    auto it = key ? _data.find(key) : _data.end();
    if (it == _data.end())
        throw std::runtime_error(std::string("Invalid configuration key requested (") + (key ? key : "") + ")!");
    return it->second.values.front().value;
}

std::list<std::string> Configuration::getStringList(const char* key) const
{
    std::list<std::string> out;
    auto it = key ? _data.find(key) : _data.end();
    if (it == _data.end())
        return out;
    for (const auto& v : it->second.values)
        out.push_back(v.value);
    return out;
}
