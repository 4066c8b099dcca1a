// Authorized SSH key entries as the REST API receives them: keys of every
// type made by Debian's ssh-keygen (with its fingerprints), and the options
// of an authorized_keys entry.

#include "server/Objects/Users/SshKeyRequest.h"

#include "common/SshPubKey.h"

#include "libtessel/Util/Base64.h"
#include "libtessel/Util/StringUtil.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;
using Objects::SshKeyRequest;

namespace {

// Turns both outcomes into JSON, the error object of a refused entry or the string "<accepted>",
// so that one comparison serves for either. Only InputException is caught; another exception
// leaves the function and fails the test.
json errorsOf(const json& input)
{
    try {
        SshKeyRequest entry(input, "en");
    } catch (const basic_Object::InputException& e) {
        return e.errors;
    }
    return "<accepted>";
}

std::string trimmed(std::string s)
{
    // empty() comes first because back() on an empty string is undefined. Blanks at the end stay;
    // only line ends go.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// "SHA256:..." of ssh-keygen -l for a public key file.
std::string sshKeygenFingerprint(const std::string& path)
{
    auto r = testsupport::run({"ssh-keygen", "-l", "-E", "sha256", "-f", path});
    EXPECT_EQ(r.status, 0) << r.out;
    auto fields = StringUtil::split<std::vector<std::string>>(r.out, " ", true, false);
    // ssh-keygen prints size, fingerprint, comment and type, so the fingerprint is field 1. With
    // fewer fields the whole output is returned and shows up in the failed comparison.
    return fields.size() > 1 ? fields[1] : r.out;
}

void appendField(std::vector<unsigned char>& blob, const std::vector<unsigned char>& field)
{
    // The SSH wire form: a 32-bit length, highest byte first, then the data. "ssh:" becomes 0, 0,
    // 0, 4 and its four characters. The cast keeps the low 8 bits of each shifted size.
    for (int s = 24; s >= 0; s -= 8)
        blob.push_back(static_cast<unsigned char>(field.size() >> s));
    blob.insert(blob.end(), field.begin(), field.end());
}
std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

} // namespace

// Runs in three steps: generate key files, build the two security-key files from them, then check
// each file listed in made. ssh-keygen serves as the independent reference for the fingerprints.
TEST(SshKeyEntry, KeysOfEveryTypeFromSshKeygenPassWithTheirFingerprints)
{
    testsupport::TempDir dir("qvssh");
    struct Made {
        std::string type;
        std::string path;
    };
    std::vector<Made> made;
    for (auto [type, bits] : std::vector<std::pair<std::string, std::string>>{
             {"rsa", "2048"}, {"dsa", "1024"}, {"ecdsa", "256"}, {"ecdsa", "384"}, {"ecdsa", "521"}, {"ed25519", ""}}) {
        // Type and size together keep the three ECDSA keys in separate files, and the security-key
        // part below finds its sources by these names, ecdsa256.pub and ed25519.pub.
        const std::string path = dir.file(type + bits);
        // The empty -N sets no passphrase; without it ssh-keygen would stop to ask for one.
        std::vector<std::string> args{"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "deploy@example.net", "-f", path};
        // Ed25519 keys have one fixed size, so no -b is passed for them.
        if (!bits.empty())
            args.insert(args.end(), {"-b", bits});
        auto r = testsupport::run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        made.push_back({type + bits, path + ".pub"});
    }

    // Security-key types need a token to be made; their public lines are
    // built from the ECDSA and Ed25519 keys above and fingerprinted by
    // ssh-keygen all the same.
    auto blobOf = [](const std::string& pubPath) {
        auto fields = StringUtil::split<std::vector<std::string>>(testsupport::readFile(pubPath), " ", true, false);
        std::vector<unsigned char> blob;
        EXPECT_TRUE(Base64::decode(fields.at(1), blob));
        return blob;
    };
    {
        auto ecdsa = blobOf(dir.file("ecdsa256.pub"));
        // type, curve, point: keep curve and point behind the new type.
        const size_t skip = 4 + std::string("ecdsa-sha2-nistp256").size();
        std::vector<unsigned char> sk;
        appendField(sk, bytes("sk-ecdsa-sha2-nistp256@openssh.com"));
        // skip is 4 length bytes plus 19 for the old type name, 23 in all, so the copy starts at
        // the curve's own length field and both remaining fields stay framed.
        sk.insert(sk.end(), ecdsa.begin() + skip, ecdsa.end());
        appendField(sk, bytes("ssh:"));
        auto ed = blobOf(dir.file("ed25519.pub"));
        std::vector<unsigned char> sked;
        appendField(sked, bytes("sk-ssh-ed25519@openssh.com"));
        // Here the old name takes 4 + 11 = 15 bytes; what follows is the length and the 32 bytes
        // of the public key.
        sked.insert(sked.end(), ed.begin() + 4 + std::string("ssh-ed25519").size(), ed.end());
        appendField(sked, bytes("ssh:"));
        for (auto& [name, blob] : std::vector<std::pair<std::string, std::vector<unsigned char>>>{
                 {"sk-ecdsa-sha2-nistp256@openssh.com", sk}, {"sk-ssh-ed25519@openssh.com", sked}}) {
            const std::string path = dir.file(name.substr(0, 8) + ".pub");
            FILE* f = fopen(path.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "%s %s token@example.net\n", name.c_str(), Base64::encode(blob).c_str());
            // Flushes the buffered line; the loop below and ssh-keygen read the file by its path.
            fclose(f);
            made.push_back({name, path});
        }
    }

    for (const auto& m : made) {
        SCOPED_TRACE(m.type);
        // The line end has to go first, or it would stick to fields[2] and spoil the comment
        // comparison.
        const std::string line = trimmed(testsupport::readFile(m.path));
        auto fields = StringUtil::split<std::vector<std::string>>(line, " ", true, false);
        // ASSERT, because the three fields are indexed right after. The count holds since the
        // comments used here contain no blank.
        ASSERT_EQ(fields.size(), 3u);
        // As ssh-keygen wrote it, and as key and comment apart.
        EXPECT_EQ(errorsOf({{"key", line}}), "<accepted>");
        SshKeyRequest entry({{"key", fields[0] + " " + fields[1]}, {"comment", fields[2]}}, "en");
        json view = entry;
        EXPECT_EQ(view["key"], fields[0] + " " + fields[1]);
        EXPECT_EQ(view["comment"], fields[2]);
        // The entry names the key ssh-keygen fingerprints.
        EXPECT_EQ("SHA256:" + SshPubKey(entry.getKey()).fingerprint(), sshKeygenFingerprint(m.path));
    }
}

TEST(SshKeyEntry, KeyAndCommentChecks)
{
    // substr(12) in the rows below cuts off "ssh-ed25519 ", eleven characters and a blank, and
    // leaves the bare Base64. That gives a second line with a real key, and real key data under
    // the wrong type name.
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    // expected is "<accepted>" or an object keyed by the refused field. Errors within options nest
    // one level deeper, by option name, while an options value that is no object is reported at
    // options itself. Whole objects are compared, so an additional error also fails the row.
    struct Case {
        const char* what;
        json input;
        json expected;
    } cases[] = {
        // The whole text is the key and its own comment: text before it
        // would be written as options the customer never chose.
        {"key inside other text", {{"key", "garbage " + key + " tail"}}, {{"key", "Invalid input"}}},
        {"options smuggled before the key", {{"key", "command=\"/bin/sh\" " + key}}, {{"key", "Invalid input"}}},
        {"a second line in the key", {{"key", key + "\nssh-ed25519 " + key.substr(12)}}, {{"key", "Invalid input"}}},
        {"CR inside the key", {{"key", key + "\r x"}}, {{"key", "Invalid input"}}},
        {"NUL inside the key", {{"key", key + std::string(1, '\0') + " x"}}, {{"key", "Invalid input"}}},
        {"base64 that decodes to no key", {{"key", "ssh-ed25519 bm90IGEga2V5"}}, {{"key", "Invalid input"}}},
        {"key data of another type", {{"key", "ssh-rsa " + key.substr(12)}}, {{"key", "Invalid input"}}},
        {"a pasted line with its newline", {{"key", key + " me@laptop\n"}}, "<accepted>"},
        {"the key's own comment with blanks", {{"key", key + " Jo's old laptop"}}, "<accepted>"},
        // A quote there opens a quoted stretch where sshd looks for the end
        // of the options.
        {"a quote in the key's own comment", {{"key", key + " Jo\"s laptop"}}, {{"key", "Invalid input"}}},
        {"only a type", {{"key", "ssh-ed25519"}}, {{"key", "Invalid input"}}},
        {"unknown type", {{"key", "ssh-foo AAAA"}}, {{"key", "Invalid input"}}},
        {"no key", json::object(), {{"key", "Missing input"}}},
        {"empty comment", {{"key", key}, {"comment", ""}}, {{"comment", "Invalid input"}}},
        {"caret in comment", {{"key", key}, {"comment", "a^b"}}, {{"comment", "Invalid input"}}},
        {"tab in comment", {{"key", key}, {"comment", "a\tb"}}, {{"comment", "Invalid input"}}},
        {"emoji in comment", {{"key", key}, {"comment", "laptop \xF0\x9F\x92\xBB"}}, {{"comment", "Invalid input"}}},
        {"unicode comment", {{"key", key}, {"comment", "Jürgen's Laptop €"}}, "<accepted>"},
        // The marker line is one sshd skips whole: the agent writes it.
        {"comment ending in a backslash", {{"key", key}, {"comment", "C:\\keys\\"}}, "<accepted>"},
        {"options not an object", {{"key", key}, {"options", true}}, {{"options", "Invalid input"}}},
        {"unknown option", {{"key", key}, {"options", {{"cert-authority", true}}}},
         {{"options", {{"cert-authority", "Unexpected input"}}}}},
        {"option of the wrong kind", {{"key", key}, {"options", {{"pty", "yes"}}}}, {{"options", {{"pty", "Invalid input"}}}}},
        {"list option not a list", {{"key", key}, {"options", {{"from", "10.0.0.1"}}}},
         {{"options", {{"from", "Array expected"}}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorsOf(c.input), c.expected) << c.what;
}

// The rows for expiry-time take 8 digits, or 12 with hour and minute: ten digits, month 13 and
// minute 60 are refused, hour 24 with minute 00 passes.
TEST(SshKeyEntry, OptionValues)
{
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    struct Case {
        const char* option;
        json value;
        bool accepted;
    } cases[] = {
        {"expiry-time", "20270131", true},
        {"expiry-time", "202701311230", true},
        {"expiry-time", "202701312400", true},
        {"expiry-time", "20271301", false},
        {"expiry-time", "2027013112", false},
        {"expiry-time", "202701311260", false},
        {"permitlisten", {"localhost:8080"}, true},
        {"permitlisten", {"8080"}, true},
        {"permitlisten", {"65536"}, true},
        {"permitlisten", {"0"}, false},
        {"permitopen", {"db1:3306"}, true},
        {"permitopen", {"[2001:db8::1]:22"}, true},
        {"permitopen", {"localhost:*"}, true},
        {"permitopen", {"localhost"}, false},
        {"permitopen", {"192.0.2.1:0"}, false},
        {"from", {"!10.0.0.0/8", "*.example.org"}, true},
        // sshd refuses the key over a pattern it cannot read.
        {"from", {"!10.0.0.0/8", ""}, false},
        {"from", {"10.0.0.0/8", "!"}, false},
        {"from", {"10.0.0.1/8"}, false},
        {"from", {"10.0.0.1,10.0.0.2"}, false},
        {"environment", {"PATH=/usr/bin"}, true},
        {"environment", {"1X=a"}, false},
        {"environment", {"X"}, false},
        {"command", "/usr/bin/rrsync -ro /srv/backup", true},
        {"command", "", false},
        // Nothing may leave its line or its quotes.
        {"environment", {"A=1\nssh-ed25519 AAAA"}, false},
        {"environment", {"A=1\r"}, false},
        {"command", "uptime\\", false},
        // sshd reads a final backslash and the closing quote as a quote,
        // however many backslashes stand before.
        {"command", "echo \\\\", false},
        {"environment", {"A=x\\\\"}, false},
        {"from", {"10.0.0.2", "10.0.0.1\\"}, false},
        {"command", "echo \"a\\\"b\" c\\d", true},
        {"from", {std::string("10.0.0.1") + '\0'}, false},
        {"permitopen", {"db1:3306\\"}, false},
    };
    for (const auto& c : cases) {
        // One option next to a valid key, so that an error can come only from that option.
        json input{{"key", key}, {"options", {{c.option, c.value}}}};
        json errors = errorsOf(input);
        if (c.accepted) {
            EXPECT_EQ(errors, "<accepted>") << c.option << " " << c.value;
            continue;
        }
        // Indexing the plain string "<accepted>" by a name would throw, so a row that was accepted
        // against expectation stops here and prints its option and value.
        ASSERT_TRUE(errors.is_object()) << c.option << " " << c.value;
        std::string text = errors["options"][c.option];
        // A list names the entry that failed.
        EXPECT_EQ(text, c.value.is_array() ? "Invalid input (" + c.value.back().get<std::string>() + ")" : "Invalid input")
            << c.option;
    }
}

TEST(SshKeyEntry, ViewForTheAgent)
{
    const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
    json bare = SshKeyRequest({{"key", key}}, "en");
    // Flags that were not sent appear as false, while a missing comment, command, from or
    // permitopen leaves no entry at all. Whole objects are compared, so a flag added to the view
    // has to be added to this list too.
    json flags = json::object();
    for (const char* f : {"agent-forwarding", "no-agent-forwarding", "no-port-forwarding", "no-pty", "no-user-rc",
                          "no-X11-forwarding", "port-forwarding", "pty", "no-touch-required", "verify-required",
                          "restrict", "user-rc", "X11-forwarding"})
        flags[f] = false;
    EXPECT_EQ(bare, json({{"key", key}, {"options", flags}}));

    // pty and no-pty are both set: the view passes each on as sent and lets neither cancel the
    // other.
    json full = SshKeyRequest(
        {{"key", key},
         {"comment", "ci"},
         {"options", {{"restrict", true}, {"pty", true}, {"no-pty", true}, {"command", "uptime"},
                      {"from", {"192.0.2.0/24"}}, {"permitopen", {"db1:3306"}}}}},
        "en");
    // update() overwrites three flags and adds the three valued options; the ten other flags stay
    // false.
    json expected = flags;
    expected.update({{"restrict", true}, {"pty", true}, {"no-pty", true}, {"command", "uptime"},
                     {"from", {"192.0.2.0/24"}}, {"permitopen", {"db1:3306"}}});
    EXPECT_EQ(full, json({{"key", key}, {"comment", "ci"}, {"options", expected}}));
}
