/*
 * Runs TLS handshakes inside one process, over a socket pair, to pin down how TlsContext treats
 * ALPN, certificates, trust anchors, reloads and key logging. The connect overloads create an SSL
 * object for each end and pass both to drive, which alternates step calls and reports the outcome
 * as a Handshake. The client end is either a plain OpenSSL client or a second TlsContext. The
 * fixture issues certificates from a temporary authority, and serve loads the resulting leaf into
 * a context, certificate before key. Error paths are checked through the text of the exception.
 */
#include "libtessel/Util/TlsContext.h"

#include "TlsTestUtil.h"
#include "libtessel/Util/TlsCert.h"
#include "libtessel/Util/TlsException.h"
#include "libtessel/Util/TlsKey.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tlscontext_test {

using namespace tlstest;

namespace {

// Lets SslPtr own the SSL objects that SSL_new and TlsContext::newConnection hand out, so a failed
// ASSERT that returns early still releases them.
struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Both ends of a connected, non-blocking socket pair.
class SocketPair {
public:
    // Non-blocking mode is essential: one thread plays both peers, so a blocking read on one end
    // would wait forever for bytes that the other end has had no chance to send.
    SocketPair()
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, _fd) != 0)
            throw std::runtime_error("socketpair failed");
    }
    ~SocketPair()
    {
        close(_fd[0]);
        close(_fd[1]);
    }
    int client() const { return _fd[0]; }
    int server() const { return _fd[1]; }

private:
    int _fd[2];
};

// Running means the handshake is waiting for its peer and may be stepped again; Done and Failed
// are final for step, though drive can still turn a client's Done into Failed.
enum class Side { Running, Done, Failed };

// A side that is still Running when drive gives up counts as not ok. The alpn string is filled in
// when the server finishes and otherwise stays empty.
struct Handshake {
    Side client = Side::Running;
    Side server = Side::Running;
    std::string alpn;
    bool ok() const { return client == Side::Done && server == Side::Done; }
};

// Advances one side as far as the bytes now in its socket allow. WANT_READ and WANT_WRITE just
// mean that the peer has to move first; other errors end the handshake for this side.
Side step(SSL* ssl)
{
    int r = SSL_do_handshake(ssl);
    if (r == 1)
        return Side::Done;
    int err = SSL_get_error(ssl, r);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? Side::Running : Side::Failed;
}

// Drives both handshakes in turn until neither can make progress. A TLS 1.3
// client finishes before the server has checked its certificate, so the
// client then reads once to learn the server's verdict.
Handshake drive(SSL* client, SSL* server)
{
    Handshake h;
    // The cap turns a stalled handshake into a failed expectation instead of a hang. If the server
    // rejects the ClientHello in round 0, its alert is waiting in the socket and the client fails
    // on it in round 1.
    for (int round = 0; round < 50; ++round) {
        if (h.client == Side::Running)
            h.client = step(client);
        if (h.server == Side::Running)
            h.server = step(server);
        if (h.client != Side::Running && h.server != Side::Running)
            break;
    }
    // Such a handshake is already not ok because of the server; the read settles what h.client
    // reports.
    if (h.client == Side::Done && h.server == Side::Failed) {
        char buf[16];
        if (SSL_read(client, buf, sizeof(buf)) <= 0
            && SSL_get_error(client, -1) != SSL_ERROR_WANT_READ)
            h.client = Side::Failed;
    }
    // The server's view is used because it makes the choice. With no protocol selected the length
    // is 0 and alpn becomes an empty string.
    if (h.server == Side::Done) {
        const unsigned char* sel = nullptr;
        unsigned int len = 0;
        SSL_get0_alpn_selected(server, &sel, &len);
        h.alpn.assign(reinterpret_cast<const char*>(sel), len);
    }
    // A refused handshake leaves entries in OpenSSL's per-thread error queue. Dropping them keeps
    // one connection's errors out of the checks and exception texts that follow.
    ERR_clear_error();
    return h;
}

// Encodes names the way ALPN carries them, each behind one length byte: {"h2", "http/1.1"} becomes
// 2 h2 8 http/1.1, which is 3 + 9 = 12 bytes. The size is cast to a single byte, so names must be
// 1 to 255 bytes long.
std::vector<unsigned char> wire(std::initializer_list<std::string> names)
{
    std::vector<unsigned char> out;
    for (const auto& n : names) {
        out.push_back(static_cast<unsigned char>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// A plain OpenSSL client, so that the offered ALPN list is under the test's
// control.
SslPtr rawClient(int fd, std::initializer_list<std::string> alpn = {})
{
    // Built on the first call and shared by later ones. Verification is off, so a failure seen
    // with this client does not come from its distrust of the test authority.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    SslPtr ssl(SSL_new(ctx));
    SSL_set_fd(ssl.get(), fd);
    // SSL_do_handshake needs to know its role beforehand and reports an error if neither connect
    // nor accept state was set.
    SSL_set_connect_state(ssl.get());
    // An empty list leaves the extension out of the ClientHello altogether, which is how tests get
    // a client without ALPN. OpenSSL copies the encoded list, so w may go out of scope here.
    if (alpn.size()) {
        auto w = wire(alpn);
        SSL_set_alpn_protos(ssl.get(), w.data(), static_cast<unsigned int>(w.size()));
    }
    return ssl;
}

// Pairs the plain client with the context under test. The socket pair is declared first so that it
// is destroyed last, after both SSL objects that use its descriptors.
Handshake connect(TlsContext& server, std::initializer_list<std::string> alpn = {})
{
    SocketPair sp;
    SslPtr c = rawClient(sp.client(), alpn);
    SslPtr s(server.newConnection(sp.server()));
    return drive(c.get(), s.get());
}

// Puts a TlsContext on both ends, for tests where the client's own certificate or trust anchors
// matter.
Handshake connect(TlsContext& client, TlsContext& server)
{
    SocketPair sp;
    SslPtr c(client.newConnection(sp.client()));
    SslPtr s(server.newConnection(sp.server()));
    return drive(c.get(), s.get());
}

class TlsContextTest : public ::testing::Test {
protected:
    // The initializers depend on each other: pki writes into dir, and leaf is issued by pki.
    // Members are initialized in declaration order, so the three fields below must keep theirs.
    TlsContextTest() : pki(dir, "ca1"), leaf(pki.issue("localhost")) {}

    // Certificate first, then key: the key is checked against the certificate already loaded, and
    // loading another certificate later discards the key.
    void serve(TlsContext& ctx) const
    {
        ctx.cert(leaf + ".pem");
        ctx.key(leaf + ".key");
    }

    TempDir dir;
    Pki pki;
    // Path without extension; the certificate is at leaf + ".pem" and its key at leaf + ".key".
    std::string leaf;
};

} // namespace

TEST_F(TlsContextTest, ModesAndConnectionStates)
{
    // No handshake runs in this test, so one end of a single pair can serve all three modes.
    SocketPair sp;
    struct Case {
        TlsContext::mode_t mode;
        bool server;
    } cases[] = {{TlsContext::SERVER, true}, {TlsContext::CLIENT, false}, {TlsContext::BOTH, true}};
    for (const auto& c : cases) {
        TlsContext ctx(c.mode);
        EXPECT_EQ(ctx.getMode(), c.mode);
        SslPtr ssl(ctx.newConnection(sp.client()));
        ASSERT_TRUE(ssl);
        EXPECT_EQ(SSL_is_server(ssl.get()), c.server ? 1 : 0) << c.mode;
        EXPECT_EQ(SSL_get_fd(ssl.get()), sp.client());
        EXPECT_EQ(SSL_CTX_get_min_proto_version(SSL_get_SSL_CTX(ssl.get())), TLS1_2_VERSION);
        // Masking with want tests that these bits are present and tolerates further options that
        // OpenSSL or the context may set.
        uint64_t want = SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION
                        | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION;
        EXPECT_EQ(SSL_get_options(ssl.get()) & want, want);
    }
}

TEST_F(TlsContextTest, AlpnFollowsClientPreference)
{
    TlsContext server(TlsContext::SERVER);
    server.alpn({"http/1.1"});
    serve(server);

    // The client's first choice, h2, is unknown to the server, so the selection moves on to the
    // second name instead of giving up.
    Handshake h = connect(server, {"h2", "http/1.1"});
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h.alpn, "http/1.1");

    // With no name in common the server aborts with an alert, and the client fails on receiving
    // it.
    h = connect(server, {"h2"});
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(h.server, Side::Failed);
    EXPECT_EQ(h.client, Side::Failed);

    h = connect(server);
    EXPECT_TRUE(h.ok()) << "a client without ALPN is served";
    EXPECT_EQ(h.alpn, "");

    // The two offers below differ only in order. A server that went by its own list {"a", "b"}
    // would answer "a" both times; getting "b" for {"b", "a"} shows that the client's order
    // decides.
    TlsContext both(TlsContext::BOTH);
    both.alpn({"a", "b"});
    serve(both);
    EXPECT_EQ(connect(both, {"b", "a"}).alpn, "b");
    EXPECT_EQ(connect(both, {"a", "b"}).alpn, "a");
}

TEST_F(TlsContextTest, AlpnNameLengths)
{
    // A name's length travels in one byte and may not be zero, so 0 and 256 lie just outside the
    // valid range and 255 is its upper end.
    TlsContext ctx(TlsContext::SERVER);
    for (const std::string& bad : {std::string(), std::string(256, 'x')}) {
        try {
            // The valid "ok" comes before the bad name to show that the list is refused as a
            // whole. The connection below offers "ok" and must not get it selected.
            ctx.alpn({"ok", bad});
            FAIL() << "accepted a name of " << bad.size() << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid ALPN protocol string");
        }
    }
    // A refused list leaves no callback behind: clients are served without ALPN.
    serve(ctx);
    Handshake h = connect(ctx, {"ok"});
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h.alpn, "");

    std::string longest(255, 'p');
    ctx.alpn({longest});
    EXPECT_EQ(connect(ctx, {"h2", longest}).alpn, longest);
}

TEST_F(TlsContextTest, AlpnSelectionOnMalformedLists)
{
    // The callbacks are called directly with a null SSL, because rawClient sends only well-formed
    // lists. The context under test arrives through the last argument.
    TlsContext ctx(TlsContext::SERVER);
    ctx.alpn({"http/1.1", "qvcp/1"});
    const unsigned char* out = nullptr;
    unsigned char outlen = 0;

    EXPECT_EQ(TlsContext::alpnSelectProtoCb(nullptr, &out, &outlen, nullptr, 0, &ctx), SSL_TLSEXT_ERR_ALERT_FATAL);

    // The second entry claims 9 bytes where only 2 remain. Since h2 does not match, the scan
    // reaches that entry and must stop there without reading past the array.
    const unsigned char overlong[] = {2, 'h', '2', 9, 'q', 'v'};
    EXPECT_EQ(TlsContext::alpnSelectProtoCb(nullptr, &out, &outlen, overlong, sizeof(overlong), &ctx),
              SSL_TLSEXT_ERR_NOACK);

    // Here qvcp/1 is second in the server's list but precedes http/1.1 in the client's, so it
    // wins. The h2 entry fills bytes 0 to 2 and byte 3 holds the next length, which puts the
    // selected name at offset 4.
    auto list = wire({"h2", "qvcp/1", "http/1.1"});
    ASSERT_EQ(TlsContext::alpnSelectProtoCb(nullptr, &out, &outlen, list.data(),
                                            static_cast<unsigned int>(list.size()), &ctx),
              SSL_TLSEXT_ERR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), outlen), "qvcp/1");
    EXPECT_EQ(out, list.data() + 4) << "the selection points into the client's list";

    // A prefix of a known name is not that name.
    auto prefix = wire({"http/1"});
    EXPECT_EQ(TlsContext::alpnSelectProtoCb(nullptr, &out, &outlen, prefix.data(),
                                            static_cast<unsigned int>(prefix.size()), &ctx),
              SSL_TLSEXT_ERR_ALERT_FATAL);

    // The advertised list is the server's own, in its configured order and wire format: 1 + 8
    // bytes for http/1.1 and 1 + 6 for qvcp/1, 16 in total.
    const unsigned char* adv = nullptr;
    unsigned int advLen = 0;
    EXPECT_EQ(TlsContext::alpnNextProtoCb(nullptr, &adv, &advLen, &ctx), SSL_TLSEXT_ERR_OK);
    auto expected = wire({"http/1.1", "qvcp/1"});
    EXPECT_EQ(std::vector<unsigned char>(adv, adv + advLen), expected);
}

TEST_F(TlsContextTest, CertificateAndKeyFromObjects)
{
    auto key = TlsKey::loadFile((leaf + ".key").c_str(), nullptr);
    TlsCert cert((leaf + ".pem").c_str());
    TlsContext server(TlsContext::SERVER);
    server.cert(cert);
    server.key(*key);
    EXPECT_TRUE(connect(server).ok());

    // A key that does not belong to the certificate is refused.
    auto other = TlsKey::generate("ec-prime256v1");
    try {
        server.key(*other);
        FAIL();
    } catch (const TlsException& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. What
        // follows the prefix is OpenSSL's wording, which may differ between versions.
        EXPECT_EQ(std::string(e.what()).rfind("Error while setting private key: ", 0), 0u) << e.what();
    }
}

TEST_F(TlsContextTest, LoadFailures)
{
    TlsContext ctx(TlsContext::SERVER);
    std::string missing = dir / "missing.pem";
    try {
        ctx.cert(missing);
        FAIL();
    } catch (const TlsException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error while loading certificate chain file '" + missing + "': ", 0), 0u)
            << e.what();
    }
    try {
        // This file exists and is readable but holds a certificate, so the failure comes from
        // parsing and not from opening it.
        ctx.key(leaf + ".pem");
        FAIL();
    } catch (const TlsException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Error while loading private key file '" + leaf + ".pem': ", 0), 0u)
            << e.what();
    }
    // Both failures must have moved their OpenSSL errors into the exception; leftovers would be
    // blamed on a later, unrelated operation.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TlsContextTest, ChainIsSentInOrder)
{
    // root -> intermediate -> leaf; the server sends leaf and intermediate.
    std::string inter = dir / "inter";
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             inter + ".key", "-out", inter + ".csr", "-subj", "/CN=inter"});
    // Without CA:TRUE and keyCertSign the intermediate would not be accepted as an issuer, and
    // even the complete chain would fail to verify.
    writeFile(inter + ".ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
    openssl({"x509", "-req", "-in", inter + ".csr", "-CA", pki.certPath(), "-CAkey", pki.keyPath(), "-set_serial",
             "77", "-days", "2", "-extfile", inter + ".ext", "-out", inter + ".pem"});
    std::string leaf2 = dir / "leaf2";
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             leaf2 + ".key", "-out", leaf2 + ".csr", "-subj", "/CN=leaf2"});
    openssl({"x509", "-req", "-in", leaf2 + ".csr", "-CA", inter + ".pem", "-CAkey", inter + ".key", "-set_serial",
             "78", "-days", "2", "-out", leaf2 + ".pem"});

    // The client trusts just the root, so it can verify leaf2 only if the server supplies the
    // intermediate.
    TlsContext client(TlsContext::CLIENT);
    std::string rootDer = pki.der();
    client.ca(reinterpret_cast<const unsigned char*>(rootDer.data()), rootDer.size());

    TlsContext server(TlsContext::SERVER);
    // The temporary TlsCert is destroyed at the end of this statement, so the later handshakes
    // also show that the context does not depend on the caller's object.
    server.cert(TlsCert((leaf2 + ".pem").c_str()));
    server.key(leaf2 + ".key");
    EXPECT_FALSE(connect(client, server).ok()) << "without the intermediate the client cannot verify";

    // The chain is added to a context that already has its certificate and key, and neither has to
    // be loaded again.
    server.chain(TlsCert::loadChain(readFile(inter + ".pem")));
    EXPECT_TRUE(connect(client, server).ok());

    // The certificate file form: leaf followed by its chain.
    writeFile(dir / "bundle.pem", readFile(leaf2 + ".pem") + readFile(inter + ".pem"));
    TlsContext fromFile(TlsContext::SERVER);
    fromFile.cert(dir / "bundle.pem");
    fromFile.key(leaf2 + ".key");
    EXPECT_TRUE(connect(client, fromFile).ok());

    // And a TlsCert that carries its chain.
    TlsContext fromObject(TlsContext::SERVER);
    // This constructor is given PEM text, whereas the one-argument calls above are given a path.
    fromObject.cert(TlsCert(readFile(dir / "bundle.pem").c_str(), nullptr));
    fromObject.key(leaf2 + ".key");
    EXPECT_TRUE(connect(client, fromObject).ok());
}

TEST_F(TlsContextTest, TrustAnchorsForClientCertificates)
{
    Pki pki2(dir, "ca2");
    Pki stranger(dir, "ca3");
    // Two DER certificates back to back with no separator: ca has to find where the first ends to
    // reach the second.
    std::string anchors = pki.der() + pki2.der();

    for (auto mode : {TlsContext::SERVER, TlsContext::BOTH}) {
        TlsContext server(mode);
        serve(server);
        server.ca(reinterpret_cast<const unsigned char*>(anchors.data()), anchors.size());

        // Setting anchors on the server makes a client certificate mandatory, so a client that
        // offers none fails.
        TlsContext anonymous(TlsContext::CLIENT);
        EXPECT_FALSE(connect(anonymous, server).ok()) << "a client without certificate is refused";

        // Acceptance of pki2's client proves that parsing went beyond the first certificate. These
        // clients set no anchors, so the server's decision alone is tested.
        for (Pki* issuer : {&pki, &pki2}) {
            std::string c = issuer->issue("agent");
            TlsContext client(TlsContext::CLIENT);
            client.cert(c + ".pem");
            client.key(c + ".key");
            EXPECT_TRUE(connect(client, server).ok()) << "either anchor is accepted";
        }
        std::string c = stranger.issue("agent");
        TlsContext client(TlsContext::CLIENT);
        client.cert(c + ".pem");
        client.key(c + ".key");
        EXPECT_FALSE(connect(client, server).ok()) << "a certificate of another authority is refused";
    }
}

TEST_F(TlsContextTest, ClientVerifiesServer)
{
    Pki stranger(dir, "other");
    TlsContext server(TlsContext::SERVER);
    serve(server);

    TlsContext trusting(TlsContext::CLIENT);
    std::string good = pki.der();
    trusting.ca(reinterpret_cast<const unsigned char*>(good.data()), good.size());
    EXPECT_TRUE(connect(trusting, server).ok());

    TlsContext distrusting(TlsContext::CLIENT);
    std::string bad = stranger.der();
    distrusting.ca(reinterpret_cast<const unsigned char*>(bad.data()), bad.size());
    // The client itself rejects the certificate here, so its own state is checked and not just
    // ok().
    Handshake h = connect(distrusting, server);
    EXPECT_EQ(h.client, Side::Failed);

    TlsContext empty(TlsContext::CLIENT);
    // Passing zero bytes is different from never calling ca: it turns verification on with nothing
    // to trust, while the unverified client below leaves it off.
    empty.ca(reinterpret_cast<const unsigned char*>(""), 0);
    EXPECT_EQ(connect(empty, server).client, Side::Failed) << "an empty store trusts nobody";

    TlsContext unverified(TlsContext::CLIENT);
    EXPECT_TRUE(connect(unverified, server).ok()) << "no anchors, no verification";
}

TEST_F(TlsContextTest, BadAnchorsKeepPreviousStore)
{
    TlsContext server(TlsContext::SERVER);
    serve(server);
    // One extra byte after a valid certificate makes the second parse fail when the first has
    // already succeeded, the case where a half-built store could slip into use.
    std::string stray = pki.der() + std::string(1, '\x30');
    try {
        server.ca(reinterpret_cast<const unsigned char*>(stray.data()), stray.size());
        FAIL();
    } catch (const TlsException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("d2i_X509() failed", 0), 0u) << e.what();
    }
    TlsContext anonymous(TlsContext::CLIENT);
    EXPECT_TRUE(connect(anonymous, server).ok()) << "verification stays off after the refused store";

    std::string good = pki.der();
    server.ca(reinterpret_cast<const unsigned char*>(good.data()), good.size());
    try {
        server.ca(reinterpret_cast<const unsigned char*>(stray.data()), stray.size());
        FAIL();
    } catch (const TlsException&) {
    }
    // Two checks are needed: the accepted agent shows that the old anchors remain, and the refused
    // anonymous client shows that verification is still on.
    std::string c = pki.issue("agent");
    TlsContext client(TlsContext::CLIENT);
    client.cert(c + ".pem");
    client.key(c + ".key");
    EXPECT_TRUE(connect(client, server).ok()) << "the earlier anchors are still in force";
    EXPECT_FALSE(connect(anonymous, server).ok());
}

TEST_F(TlsContextTest, SecondCertificateStartsFreshContext)
{
    TlsContext server(TlsContext::SERVER);
    server.alpn({"http/1.1"});
    server.setKeyLog(dir / "keys.log");
    serve(server);

    // A connection made before the reload keeps the old context.
    SocketPair early;
    SslPtr earlyClient = rawClient(early.client(), {"http/1.1"});
    // An SSL object holds a reference to the SSL_CTX it was created from, so this connection keeps
    // the first certificate and key whatever happens to server afterwards.
    SslPtr earlyServer(server.newConnection(early.server()));

    std::string other = pki.issue("renewed");
    server.cert(other + ".pem");
    EXPECT_FALSE(connect(server, {"http/1.1"}).ok()) << "the fresh context has no key yet";

    // The early handshake starts only now, after the reload, and still completes while new
    // connections fail for want of a key.
    Handshake old = drive(earlyClient.get(), earlyServer.get());
    EXPECT_TRUE(old.ok());
    EXPECT_EQ(old.alpn, "http/1.1");

    server.key(other + ".key");
    // Measured after the early handshake, so growth can come only from the connection that
    // follows.
    auto sizeBefore = readFile(dir / "keys.log").size();
    Handshake h = connect(server, {"h2", "http/1.1"});
    EXPECT_TRUE(h.ok());
    EXPECT_EQ(h.alpn, "http/1.1") << "ALPN survives the reload";
    EXPECT_GT(readFile(dir / "keys.log").size(), sizeBefore) << "key logging survives the reload";
}

TEST_F(TlsContextTest, KeyLog)
{
    std::string path = dir / "keys.log";
    writeFile(path, "earlier line\n");
    // Sets the mode explicitly, whatever the umask was, so that the 0600 below must come from
    // setKeyLog tightening an existing file.
    chmod(path.c_str(), 0644);

    TlsContext server(TlsContext::SERVER);
    serve(server);
    server.setKeyLog(path);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The secrets do not reach programs this process runs.
    RunResult inherited = run({"ls", "-l", "/proc/self/fd/"});
    ASSERT_EQ(inherited.status, 0) << inherited.out;
    EXPECT_EQ(inherited.out.find(path), std::string::npos) << inherited.out;

    ASSERT_TRUE(connect(server).ok());
    std::string log = readFile(path);
    EXPECT_EQ(log.rfind("earlier line\n", 0), 0u) << "an existing file is appended to";
    // Skips the 13 bytes of "earlier line\n", leaving the lines written by the handshake.
    std::istringstream lines(log.substr(13));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // label, 64 hex digits of client random, the secret in hex
        std::istringstream fields(line);
        std::string label, random, secret, rest;
        fields >> label >> random >> secret;
        EXPECT_FALSE(label.empty());
        // The client random is 32 bytes, hence 64 hex digits. The secret's length depends on
        // protocol version and cipher suite, so only a minimum is checked.
        EXPECT_EQ(random.size(), 64u) << line;
        EXPECT_GE(secret.size(), 64u) << line;
        EXPECT_FALSE(fields >> rest);
    }
    // How many secrets are logged varies with the protocol version, so no exact count is expected.
    EXPECT_GE(count, 1);
    EXPECT_EQ(log.back(), '\n');

    // An empty path switches logging off. The file must then stay byte for byte as it was after a
    // further successful handshake.
    server.setKeyLog("");
    ASSERT_TRUE(connect(server).ok());
    EXPECT_EQ(readFile(path), log) << "logging stopped";

    // A fresh file is created owner-only.
    std::string fresh = dir / "fresh.log";
    server.setKeyLog(fresh);
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(connect(server).ok());
    EXPECT_FALSE(readFile(fresh).empty());
    EXPECT_EQ(readFile(path), log) << "switching files closes the old one";

    try {
        server.setKeyLog(dir / "no/such/dir/keys.log");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Can't open '" + (dir / "no/such/dir/keys.log") + "': No such file or directory");
    }
}

TEST_F(TlsContextTest, EmptyAlpnListSurvivesReload)
{
    // An empty list accepts no protocol: clients that offer ALPN are turned
    // away before and after a certificate reload, clients without it served.
    TlsContext server(TlsContext::SERVER);
    // An empty list is not the same as never calling alpn: without that call, a client offering
    // ALPN is served with no protocol selected.
    server.alpn({});
    serve(server);
    EXPECT_FALSE(connect(server, {"h2"}).ok());
    // Loading the certificate again starts a fresh context. The ALPN setting must be carried over
    // even though its list is empty, or the h2 client would now be let in.
    serve(server);
    EXPECT_FALSE(connect(server, {"h2"}).ok());
    EXPECT_TRUE(connect(server).ok());
}

} // namespace tlscontext_test
