// `quintovale --welcome` in network namespaces of its own, so that the
// offered addresses are known: only loopback, and a veth pair carrying
// addresses of every kind the text must show or leave out.

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

std::string urls(const std::string& out)
{
    std::string lines;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.find("https://") != std::string::npos)
            lines += line + "\n";
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return lines;
}

testsupport::RunResult inNamespace(const std::string& setup)
{
    return testsupport::run({"unshare", "-n", "sh", "-c", setup + std::string(QUINTOVALE_BIN) + " --welcome"});
}

TEST(Welcome, OnlyLoopbackGivesThePlaceholder)
{
    auto r = inNamespace("ip link set lo up && ");
    if (r.status != 0 && r.out.find("unshare") != std::string::npos)
        GTEST_SKIP() << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Congratulations!"), std::string::npos);
    EXPECT_EQ(urls(r.out), "    https://<your-ip-address>:8443/\n");
}

TEST(Welcome, OffersReachableAddressesSortedAsText)
{
    auto r = inNamespace(
        "ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up && ip link set lo up && "
        "ip addr add 10.9.0.2/24 dev v0 && ip addr add 10.9.0.10/24 dev v0 && "
        "ip -6 addr add 2001:db8::5/64 dev v0 nodad && ip -6 addr add fec0::1/64 dev v0 nodad && "
        "ip -6 addr add ::10.1.2.3/96 dev v1 nodad && ");
    if (r.status != 0 && (r.out.find("unshare") != std::string::npos || r.out.find("veth") != std::string::npos))
        GTEST_SKIP() << r.out;
    ASSERT_EQ(r.status, 0) << r.out;
    // Link-local (fe80::), site-local (fec0::) and IPv4-compatible
    // addresses, and the loopback ones, are not offered.
    EXPECT_EQ(urls(r.out),
        "    https://10.9.0.10:8443/\n"
        "    https://10.9.0.2:8443/\n"
        "    https://[2001:db8::5]:8443/\n");
}

} // namespace
