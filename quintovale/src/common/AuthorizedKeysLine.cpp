#include "common/AuthorizedKeysLine.h"

#include "common/SshPubKey.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/Hash.h"
#include "libtessel/Util/StringUtil.h"

#include <algorithm>
#include <netdb.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string_view>

using nlohmann::json;

const std::vector<std::string> AuthorizedKeysLine::listValuedOptions = {"environment", "from", "permitlisten",
    "permitopen"};

namespace {

const char* const kEntryBlanks = " \t\n\f\r\v";

const char* const kKeyTypes[] = {"sk-ecdsa-sha2-nistp256@openssh.com", "sk-ssh-ed25519@openssh.com",
    "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-ed25519", "ssh-dss", "ssh-rsa"};

bool isListValued(const std::string& name)
{
    const auto& list = AuthorizedKeysLine::listValuedOptions;
    return std::find(list.begin(), list.end(), name) != list.end();
}

// sshd's own reading of a quoted option value, which starts at `at` (a
// double quote): it ends at the first quote that no backslash stands
// before; `\"` is a quote and every other backslash is itself. `at` is left
// after the closing quote; false when there is none.
bool readQuotedValue(const std::string& text, size_t& at, std::string& value)
{
    value.clear();
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            ++i;
        } else if (text[i] == '"') {
            at = i + 1;
            return true;
        } else
            value += text[i];
    }
    return false;
}

std::string quotedOptionValue(const std::string& value) { return "\"" + StringUtil::quoteEscape(value) + "\""; }

bool keyControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool validOptionName(const std::string& name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

} // namespace

std::vector<std::string> splitQuoted(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote) {
            if (c == '\\') {
                if (i + 1 >= text.size())
                    break;
                ++i;
            } else if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '"' || c == '\'')
            quote = c;
        else if (c == '\\') {
            if (i + 1 < text.size())
                ++i;
        } else if (c == separator) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

bool AuthorizedKeysLine::entryHasOptions(const std::string& line)
{
    for (const char* type : kKeyTypes)
        if (StringUtil::startsWith(line, type))
            return false;
    return true;
}

AuthorizedKeysLine::AuthorizedKeysLine(std::string line, std::string comment) : _comment(std::move(comment))
{
    StringUtil::trim(line, kEntryBlanks);
    StringUtil::trim(_comment, kEntryBlanks);
    if (!entryHasOptions(line)) {
        _key = std::move(line);
        return;
    }
    // The options end where sshd ends them: at the first blank or tab
    // outside double quotes, where `\"` opens or closes nothing.
    size_t separator = std::string::npos;
    bool inQuotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"')
            ++i;
        else if (c == '"')
            inQuotes = !inQuotes;
        else if ((c == ' ' || c == '\t') && !inQuotes) {
            separator = i;
            break;
        }
    }
    if (separator == std::string::npos)
        throw std::invalid_argument("options separator not found: " + line);

    // Each option is a name, or a name, `=` and a value; a quoted value runs
    // to its closing quote (sshd's reading), and a comma or the end follows.
    // sshd admits no line with an unquoted value; it is read up to the next
    // comma so that the panel can show and remove the line all the same.
    const std::string text = line.substr(0, separator);
    _options = json::object();
    size_t at = 0;
    for (;;) {
        const size_t nameEnd = text.find_first_of("=,", at);
        const std::string name = text.substr(at, nameEnd == std::string::npos ? std::string::npos : nameEnd - at);
        at = nameEnd;
        if (at != std::string::npos && text[at] == '=') {
            std::string value;
            if (++at < text.size() && text[at] == '"') {
                if (!readQuotedValue(text, at, value) || (at < text.size() && text[at] != ','))
                    throw std::invalid_argument("options entry formated invalid");
            } else {
                const size_t valueEnd = text.find(',', at);
                value = text.substr(at, valueEnd == std::string::npos ? std::string::npos : valueEnd - at);
                at = valueEnd;
                if (value.find_first_of("=\"") != std::string::npos)
                    throw std::invalid_argument("options entry formated invalid");
            }
            if (isListValued(name) && _options.contains(name) && !_options[name].is_array())
                throw std::invalid_argument("options entry formated invalid");
            if (name == "from") {
                // sshd splits the patterns at every comma, quotes or not.
                _options[name] = StringUtil::split<std::vector<std::string>>(value, ",", false, true);
            } else if (isListValued(name)) {
                if (!_options.contains(name))
                    _options[name] = json::array();
                _options[name].push_back(std::move(value));
            } else
                _options[name] = std::move(value);
        } else if (isListValued(name)) {
            // sshd knows no such flag and refuses the line; the JSON form
            // has no place for it beside the option's values.
            throw std::invalid_argument("options entry formated invalid");
        } else
            _options[name] = true;
        if (at == std::string::npos || at >= text.size())
            break;
        ++at; // the comma
        if (at == text.size()) {
            // A comma at the end names one more (empty) option.
            _options[""] = true;
            break;
        }
    }
    _key = line.substr(separator + 1);
}

AuthorizedKeysLine::AuthorizedKeysLine(const json& entry)
{
    if (!entry.is_object() || !entry.contains("key"))
        throw std::invalid_argument("'key' not found in authorized_keys json");
    _key = entry["key"].get<std::string>();
    if (entry.contains("comment"))
        _comment = entry["comment"].get<std::string>();
    if (entry.contains("options"))
        _options = entry["options"];
}

std::string AuthorizedKeysLine::serializeOptions(const json& options)
{
    std::string out;
    auto add = [&out](const std::string& text) {
        if (!out.empty())
            out += ',';
        out += text;
    };
    if (!options.is_object())
        return out;
    // The JSON library keeps members in byte order of their names.
    for (auto it = options.begin(); it != options.end(); ++it) {
        const std::string& name = it.key();
        const json& value = it.value();
        // An empty name (",," in a line) reads as a flag and writes nothing.
        if (name.empty())
            continue;
        if (value.is_boolean()) {
            if (value.get<bool>())
                add(name);
        } else if (value.is_string())
            add(name + "=" + quotedOptionValue(value.get<std::string>()));
        else if (value.is_array() && name == "from") {
            std::string joined;
            for (size_t i = 0; i < value.size(); ++i)
                joined += (i ? "," : "") + StringUtil::quoteEscape(value[i].get<std::string>());
            add(name + "=\"" + joined + "\"");
        } else if (value.is_array() && isListValued(name))
            for (const auto& element : value)
                add(name + "=" + quotedOptionValue(element.get<std::string>()));
    }
    return out;
}

std::string AuthorizedKeysLine::keyProblem(const std::string& key)
{
    if (key.size() > 16384)
        return "key too long";
    if (std::any_of(key.begin(), key.end(), [](unsigned char c) { return keyControlCharacter(c); }))
        return "control character in key";
    // A quote in the key's own comment would open a quoted stretch where
    // sshd looks for the end of the options.
    if (key.find('"') != std::string::npos)
        return "quote in key";
    const size_t typeEnd = key.find(' ');
    if (typeEnd == std::string::npos)
        return "no key data";
    const std::string type = key.substr(0, typeEnd);
    if (std::none_of(std::begin(kKeyTypes), std::end(kKeyTypes), [&](const char* t) { return type == t; }))
        return "unknown key type";
    const size_t dataEnd = key.find(' ', typeEnd + 1);
    const std::string data = key.substr(typeEnd + 1, dataEnd == std::string::npos ? std::string::npos : dataEnd - typeEnd - 1);
    try {
        // The key's own comment (which may hold blanks) is no part of it.
        SshPubKey parsed(type + " " + data);
        (void)parsed;
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string AuthorizedKeysLine::valueProblem(const std::string& value)
{
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return keyControlCharacter(c); }))
        return "control character in value";
    // sshd escapes nothing but a quote: the written value's last backslash
    // and its closing quote read as a quote, whatever stands before them, and
    // the value runs on into the next option's text.
    if (!value.empty() && value.back() == '\\')
        return "backslash at the end of a value";
    return "";
}

std::string AuthorizedKeysLine::commentProblem(const std::string& comment)
{
    if (std::any_of(comment.begin(), comment.end(), [](unsigned char c) { return keyControlCharacter(c); }))
        return "control character in comment";
    return "";
}

std::string AuthorizedKeysLine::fromPatternProblem(const std::string& pattern)
{
    std::string_view p = pattern;
    if (!p.empty() && p.front() == '!')
        p.remove_prefix(1);
    if (p.empty())
        return "empty pattern";
    // Only an address, "/" and a mask length of digits (at most 128, leading
    // zeros allowed) is a network to sshd; anything else is matched as a
    // name pattern and cannot be wrong.
    const size_t slash = p.find('/');
    if (slash == std::string_view::npos)
        return "";
    std::string_view mask = p.substr(slash + 1);
    if (mask.empty() || mask.find_first_not_of("0123456789") != std::string_view::npos)
        return "";
    while (mask.size() > 1 && mask.front() == '0')
        mask.remove_prefix(1);
    if (mask.size() > 3)
        return "";
    const int bits = std::stoi(std::string(mask));
    if (bits > 128)
        return "";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (::getaddrinfo(std::string(p.substr(0, slash)).c_str(), nullptr, &hints, &found) != 0 || !found)
        return "";
    const unsigned char* bytes = nullptr;
    int size = 0;
    if (found->ai_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr);
        size = 4;
    } else if (found->ai_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
        size = 16;
    }
    std::string why;
    if (size > 0 && bits > size * 8)
        why = "mask longer than the address";
    for (int bit = bits; why.empty() && bit < size * 8; ++bit)
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            why = "address bits set past the mask";
    ::freeaddrinfo(found);
    return why;
}

std::string AuthorizedKeysLine::optionValueProblem(const std::string& option, const std::string& value)
{
    if (std::string why = valueProblem(value); !why.empty())
        return why;
    if (option != "from")
        return "";
    // A pattern of "from" must not bring its own separator.
    if (value.find(',') != std::string::npos)
        return "comma in a pattern";
    return fromPatternProblem(value);
}

void AuthorizedKeysLine::checkWritable() const
{
    auto refuse = [](const std::string& what, const std::string& why) {
        throw std::invalid_argument("invalid authorized_keys entry: " + what + ": " + why);
    };
    if (std::string why = keyProblem(_key); !why.empty())
        refuse("key", why);
    if (std::string why = commentProblem(_comment); !why.empty())
        refuse("comment", why);
    if (_options.is_null())
        return;
    if (!_options.is_object())
        refuse("options", "not an object");
    for (auto it = _options.begin(); it != _options.end(); ++it) {
        const std::string& name = it.key();
        const json& value = it.value();
        if (!validOptionName(name))
            refuse("options", "invalid option name");
        if (value.is_boolean())
            continue;
        if (value.is_string()) {
            if (std::string why = optionValueProblem(name, value.get<std::string>()); !why.empty())
                refuse(name, why);
            continue;
        }
        if (!value.is_array() || !isListValued(name))
            refuse(name, "value of the wrong kind");
        for (const auto& element : value) {
            if (!element.is_string())
                refuse(name, "value of the wrong kind");
            if (std::string why = optionValueProblem(name, element.get<std::string>()); !why.empty())
                refuse(name, why);
        }
    }
}

AuthorizedKeysLine::operator std::string() const
{
    std::string line;
    if (!_comment.empty())
        line = "#!QV " + _comment + "\n";
    // Options that write nothing (all flags false) give no leading blank.
    if (!_options.is_null() && !_options.empty()) {
        const std::string written = serializeOptions(_options);
        if (!written.empty())
            line += written + " ";
    }
    return line + _key;
}

std::string AuthorizedKeysLine::getHash() const
{
    const auto digest = Hash::hash(static_cast<std::string>(*this), Hash::SHA256);
    return Base64::encode(digest, true).substr(0, 6);
}

json AuthorizedKeysLine::toJson() const
{
    json out = json::object();
    if (!_comment.empty())
        out["comment"] = _comment;
    out["key"] = _key;
    if (!_options.is_null() && !_options.empty())
        out["options"] = _options;
    out["identifier"] = getHash();
    return out;
}
