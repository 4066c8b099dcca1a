// A file goes into a web space and comes back out through the real panel
// and the panel host's own agent: curl uploads it over the REST API, the
// agent writes it as the web space's user below its home, and curl
// downloads it again, byte for byte, with its name. A path that leaves the
// web space is refused by the agent and the refusal reaches the client.

#include "WebRoadFixture.h"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

namespace webspacefilesroad_test {

namespace {

using namespace servicetest;

class FilesRoad : public WebRoad {
protected:
    // curl's status code; the answer's body goes to `out`, its head to
    // `head` when given.
    std::string curl(const std::vector<std::string>& extra, const std::string& path, const std::string& out,
                     const std::string& head = "")
    {
        std::vector<std::string> args{"/usr/bin/curl", "-sk", "-m", "60", "-o", out, "-w", "%{http_code}",
                                      "-H", "Authorization: Bearer " + kKey};
        if (!head.empty()) {
            args.push_back("-D");
            args.push_back(head);
        }
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("https://127.0.0.1:" + std::to_string(httpsPort) + "/quintovale/api/v1" + path);
        return testsupport::run(args).out;
    }
};

TEST_F(FilesRoad, AnUploadedFileComesBackWhole)
{
    startPanel();
    const std::string name = uniqueName("wf");
    // Its FTP accounts give the administrator the files right on it.
    nlohmann::json made = makeOwnWebContract(name, {{"ftpAccounts", 5}});
    ASSERT_EQ(made["status"], 201) << made.dump() << log();
    ASSERT_TRUE(systemAccountMade(name)) << systemAccountStatus(name) << "\n" << log();
    const std::string home = webPath(name);

    // Three MiB and a bit, every byte value, in no repeating run.
    std::string content;
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < 3 * 1024 * 1024 + 17; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        content.push_back(static_cast<char>(x));
    }
    const std::string source = tmp.file("source.bin");
    std::ofstream(source, std::ios::binary) << content;

    const std::string files = "/webspace/" + name + "/files";
    const std::string sink = tmp.file("upload-answer");
    EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + source},
                   files + "/upload?path=report%20q.bin", sink),
              "204")
        << testsupport::readFile(sink) << log();
    const std::string placed = home + "/report q.bin";
    EXPECT_TRUE(testsupport::readFile(placed) == content) << "the file in the web space differs";
    struct stat st {};
    ASSERT_EQ(::stat(placed.c_str(), &st), 0);
    passwd* pw = ::getpwnam(name.c_str());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(st.st_uid, pw->pw_uid) << "written as the web space's user";

    const std::string back = tmp.file("back.bin");
    const std::string head = tmp.file("back.head");
    EXPECT_EQ(curl({}, files + "/download?path=/report%20q.bin", back, head), "200") << log();
    EXPECT_TRUE(testsupport::readFile(back) == content) << "the download differs";
    const std::string headers = testsupport::readFile(head);
    EXPECT_NE(headers.find("attachment; filename=\"report q.bin\""), std::string::npos) << headers;

    // Out of the web space: the agent's refusal, nothing sent.
    const std::string refused = tmp.file("refused");
    EXPECT_EQ(curl({}, files + "/download?path=../../../../etc/passwd", refused), "400") << log();
    EXPECT_EQ(testsupport::readFile(refused).find("root:"), std::string::npos);
    EXPECT_EQ(curl({"-X", "POST", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + source},
                   files + "/upload?path=../escaped.bin", sink),
              "400")
        << testsupport::readFile(sink);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(home).parent_path() / "escaped.bin"));
}

} // namespace

} // namespace webspacefilesroad_test
