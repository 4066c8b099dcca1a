#pragma once
// One entry of an OpenSSH authorized_keys file as the agent reads and
// writes it, and the rules by which the panel checks a request for one
// before sending it (the same rules, so that neither side takes what the
// other refuses): the options (as JSON), the rest of the line kept as one text
// (key type, Base64 key and the key's own comment), and the text of the
// panel's marker line "#!QV <comment>" that may stand above it. Its
// identifier, the first six characters of the unpadded base64url SHA-256
// of its line form, is how the panel and API clients address the entry.
//
// Both directions follow sshd's own rule: inside a quoted value `\"` is a
// quote and every other backslash is itself, so the reader finds the key
// and each value where sshd does, and the writer puts a backslash before
// each quote only. A value ending in a backslash cannot be written (its
// closing quote would read as a quote), nor a key text holding a quote.
//
// The reader takes apart any line whose options it can hold; checkWritable()
// is the gate before a line goes into a file: the key must be a real public
// key, nothing may leave its line or its quoted value (a newline, a CR, a
// NUL, a backslash before the closing quote, an option name that is no
// name), and a "from" pattern must be one sshd takes (sshd refuses the key
// over a single pattern it cannot read).
//
// A value type used by one thread at a time. Failures: std::invalid_argument
// with the texts below; the JSON form's constructor also lets the JSON
// library's type errors through.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

class AuthorizedKeysLine {
public:
    // The options whose values are lists.
    static const std::vector<std::string> listValuedOptions;

    // From a line of the file and the marker text above it (empty: none).
    // Throws "options separator not found: <line>" or "options entry
    // formated invalid" (also for a list option written as a bare flag,
    // which sshd refuses and the JSON form cannot hold beside its values).
    AuthorizedKeysLine(std::string line, std::string comment);
    // From the JSON form ("key" required; "comment", "options" optional).
    // Throws "'key' not found in authorized_keys json".
    explicit AuthorizedKeysLine(const nlohmann::json& entry);

    static bool entryHasOptions(const std::string& line);
    static std::string serializeOptions(const nlohmann::json& options);

    // Empty when the text is a public key sshd takes as written ("type
    // base64 [comment]", the blob decoding to a key of that type); else why
    // not.
    static std::string keyProblem(const std::string& key);
    // Empty when the text can stand inside a quoted option value; else why
    // not.
    static std::string valueProblem(const std::string& value);
    // Empty when the text can be the marker line's comment: a line sshd
    // skips whole, so only a line break (or another control character) is
    // refused; a final backslash is a backslash.
    static std::string commentProblem(const std::string& comment);
    // Empty when sshd reads the pattern of a "from" list: not empty, not a
    // lone "!", and where it is an address with "/" and a mask length, one
    // of a network (no bits set past the mask, a mask that fits the
    // address). The address is read by the C library as sshd reads it.
    static std::string fromPatternProblem(const std::string& pattern);
    // Empty when the value (one element of a list option) can be written as
    // the option's value: valueProblem, and for "from" a pattern sshd reads
    // and no comma of its own.
    static std::string optionValueProblem(const std::string& option, const std::string& value);
    // Throws std::invalid_argument with the reason when the entry cannot be
    // written as one line that means what it says.
    void checkWritable() const;

    void setComment(std::string comment) { _comment = std::move(comment); }
    const std::string& key() const { return _key; }
    const std::string& comment() const { return _comment; }
    const nlohmann::json& options() const { return _options; }

    // The marker line and its newline when there is a comment, the written
    // options and one blank when they write anything, then the key; no
    // final newline.
    operator std::string() const;
    std::string getHash() const;
    // The JSON form: "comment" when there is one, "key", "options" when
    // not empty, "identifier". (A cast to json would take the line form:
    // the JSON library builds a string from anything that converts to one.)
    nlohmann::json toJson() const;
    operator nlohmann::json() const { return toJson(); }

private:
    std::string _key;
    std::string _comment;
    nlohmann::json _options;
};

// The pieces of text between separators outside single or double quotes
// (a backslash protects the next character); pieces as they stand, quotes
// kept. Always at least one piece.
std::vector<std::string> splitQuoted(const std::string& text, char separator);
