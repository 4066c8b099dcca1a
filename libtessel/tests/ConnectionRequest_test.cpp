/*
 * Checks how a request keeps named storage, hands out its connection by class and owns its
 * session, how a session settles its language, and how a request consumer resumes reading. A stub
 * request over a null connection is enough except for the typed lookup, which needs an event loop,
 * a manager and a socket pair. Destructors report through flags on the test's stack, so a flag
 * must outlive the object pointing at it.
 */
#include "libtessel/Socket/Request.h"

#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Util/I18n.h"
#include "libtessel/Util/StringUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <typeinfo>
#include <unistd.h>

namespace connectionrequest_test {

namespace {

class TestRequest : public Request {
public:
    explicit TestRequest(Connection* c)
        : Request(c)
    {
    }
    // The getters return references, so they need a string that outlives the call; a temporary
    // would dangle.
    const std::string& getPeerAddr() const override { return StringUtil::emptyString; }
    const std::string& getPeerPort() const override { return StringUtil::emptyString; }
    int32_t getPeerPid() const override { return -1; }
    int32_t getPeerUid() const override { return -1; }
    int32_t getPeerGid() const override { return -1; }
    const std::string& getServerAddr() const override { return StringUtil::emptyString; }
    const std::string& getServerPort() const override { return StringUtil::emptyString; }
    std::string getLanguage() const override { return language; }
    const std::string& operator[](const std::string&) const override { return StringUtil::emptyString; }
    const std::string& getParam(const std::string&, const char*) const override { return StringUtil::emptyString; }
    bool hasParam(const std::string&) const override { return false; }
    void abort() override {}

    std::string language = "en";
};

struct Counter : RSStorage {
    int value = 0;
    // Null means that nobody is told; otherwise the target must still exist when the last owner
    // lets go.
    bool* destroyed = nullptr;
    ~Counter() override
    {
        if (destroyed)
            *destroyed = true;
    }
};

class PlainConnection : public Connection {
public:
    using Connection::Connection;
    size_t ioRead(const unsigned char*, size_t n, bool) override { return n; }
    void socketClosedHandler() override {}
    void abort() override {}
    int send(const SerializableInterface&) override { return 0; }
    int sendRaw(ChunkQueue&) override { return 0; }
};

// Adds nothing but a distinct type: a PlainConnection object is not an OtherConnection, so the
// downcast to it must fail.
class OtherConnection : public PlainConnection {
public:
    using PlainConnection::PlainConnection;
};

} // namespace

TEST(Request, StorageLookUpRemoveAndSharedLifetime)
{
    TestRequest r(nullptr);
    EXPECT_FALSE(r.hasStorage("transfer"));
    EXPECT_THROW(r.getStorage("transfer"), std::out_of_range);
    EXPECT_NO_THROW(r.removeStorage("transfer"));

    bool destroyed = false;
    auto held = std::make_shared<Counter>();
    held->destroyed = &destroyed;
    {
        // The block ends the lock before the request's own methods are called, so none of them can
        // meet a non-recursive mutex still held by this thread.
        std::lock_guard<std::mutex> lk(r.storageMtx);
        // The map and held now share the object: removal takes the owners from two to one, and
        // held.reset() to none, which runs the destructor.
        r.storage["transfer"] = held;
    }
    EXPECT_TRUE(r.hasStorage("transfer"));
    dynamic_cast<Counter&>(r.getStorage("transfer")).value = 7;
    const TestRequest& cr = r;
    EXPECT_EQ(dynamic_cast<const Counter&>(cr.getStorage("transfer")).value, 7);

    r.removeStorage("transfer");
    EXPECT_FALSE(r.hasStorage("transfer"));
    EXPECT_FALSE(destroyed) << "a handler's copy keeps the object alive";
    held.reset();
    EXPECT_TRUE(destroyed);
}

TEST(Request, ClearStorageAndDestructionReleaseEntries)
{
    bool a = false, b = false;
    {
        TestRequest r(nullptr);
        auto ca = std::make_shared<Counter>();
        ca->destroyed = &a;
        auto cb = std::make_shared<Counter>();
        cb->destroyed = &b;
        // Moving leaves the map as sole owner, so clearStorage() destroys the object at once; a
        // copy kept in ca would hold it alive.
        r.storage["a"] = std::move(ca);
        r.clearStorage();
        EXPECT_TRUE(a);
        r.storage["b"] = std::move(cb);
    }
    EXPECT_TRUE(b);
}

TEST(Request, GetConnectionChecksPresenceAndClass)
{
    TestRequest none(nullptr);
    try {
        none.getConnection<PlainConnection>();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No connection (invalid use?)");
    }

    EventLoop loop;
    ConnectionManager m(&loop);
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    // Registration hands the connection to the manager, so the test never deletes it. The Socket
    // has taken fd[0], which leaves just fd[1] to close here.
    auto* c = new PlainConnection(&m, Socket(loop, fd[0]));
    m.registerConnection(c);
    TestRequest r(c);
    EXPECT_EQ(&r.getConnection<PlainConnection>(), c);
    EXPECT_THROW(r.getConnection<OtherConnection>(), std::bad_cast);
    close(fd[1]);
}

TEST(Session, LanguageFallsBackToTheRequestsOnceAndOnlyValidOnesReplaceIt)
{
    I18n::addLanguage("en");
    I18n::addLanguage("de");
    TestRequest r(nullptr);
    r.language = "de";
    Session s(r);
    // This call fixes the answer: the later change to the request's language is not seen, and
    // setLanguage() replaces it with a registered language but not with an unknown one.
    EXPECT_EQ(s.getLanguage(), "de");
    r.language = "en";
    EXPECT_EQ(s.getLanguage(), "de") << "kept from the first look";
    s.setLanguage("xx-unknown");
    EXPECT_EQ(s.getLanguage(), "de");
    s.setLanguage("en");
    EXPECT_EQ(s.getLanguage(), "en");
    EXPECT_EQ(s.getUserName(), "");
    EXPECT_EQ(s.getGroupName(), "");
}

TEST(Session, OwnedByItsRequest)
{
    struct Tracked : Session {
        bool* gone;
        Tracked(const Request& r, bool* g)
            : Session(r)
            , gone(g)
        {
        }
        ~Tracked() override { *gone = true; }
    };
    bool gone = false;
    {
        TestRequest r(nullptr);
        // The request takes ownership of the raw pointer and deletes it in its destructor, which
        // sets gone.
        r.setSession(new Tracked(r, &gone));
        EXPECT_NE(r.getSession(), nullptr);
    }
    EXPECT_TRUE(gone);
}

TEST(RequestConsumer, ContinueReadRunsTheCallbackIfAny)
{
    struct Consumer : RequestConsumer {
        size_t ioRead(const unsigned char*, size_t n, bool, bool&, bool&) override { return n; }
        void connectionBufferEmptyHandler() override {}
        void abort() override {}
    } c;
    // With no callback set, the call must simply return.
    EXPECT_NO_THROW(c.continueRead());
    int resumed = 0;
    c.setContinueReadCb([&] { ++resumed; });
    c.continueRead();
    EXPECT_EQ(resumed, 1);
}

} // namespace connectionrequest_test
