// What one small message and its answer cost the heap, on both ends of a
// real socket pair: nothing, once the connections have settled. A program
// of its own, because it replaces the global operator new.
#include "libtessel/Socket/Connection.h"
#include "libtessel/Socket/EventLoop.h"
#include "libtessel/Socket/EventWatcher.h"
#include "libtessel/Socket/Qvcp/QvcpConnection.h"
#include "libtessel/Socket/Qvcp/QvcpPacket.h"
#include "libtessel/Socket/Qvcp/QvcpRequest.h"
#include "libtessel/Socket/Qvcp/QvcpRouter.h"
#include "libtessel/Socket/Socket.h"

#include "CountedAllocations.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

struct Case {
    const char* what;
    std::string cmd;
    size_t dataSize;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.what;
}

// Two connections on one loop: the client sends its next request from the
// callback that takes the answer, the server answers from the handler its
// router runs on the loop thread, as an agent answers the panel.
class Pair {
public:
    explicit Pair(const Case& c)
        : _request(c.cmd, std::vector<unsigned char>(c.dataSize, 'q'))
        , _answer(c.cmd + ".status", std::vector<unsigned char>(c.dataSize, 'a'))
    {
        Socket::init(_loop);
        QvcpConnection::init(_loop);
        _request.setFormat(QvcpPacket::Binary);
        _answer.setFormat(QvcpPacket::Binary);
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        _router.addCmd(c.cmd, false, [this](QvcpRequest& r) {
            _answer.setTaskId(r.getTaskId());
            r.answer(_answer);
        });
        _server = new QvcpConnection(&_manager, Socket(_loop, fds[0]));
        _manager.registerConnection(_server);
        _server->setRequestCompleteCb([this](QvcpRequest& r) { _router.route(r); });
        _client = new QvcpConnection(&_manager, Socket(_loop, fds[1]));
        _manager.registerConnection(_client);
        _client->setRequestCompleteCb([this](QvcpRequest& r) {
            if (r.getData().size() != _answer.getData().size() || r.getCmd() != _answer.getCmd())
                _wrongAnswers++;
            ++_answers;
            _client->finish(r);
            if (_answers < _wanted)
                sendNext();
        });
        // Made before anything is counted: it bounds every wait below.
        _tick.reset(_loop.watchTimer(0.05, [](int) {}, true, true));
    }

    // Round trips one after the other; false when they did not all come
    // back within the wait.
    bool roundTrips(long count)
    {
        _wanted = _answers + count;
        sendNext();
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(testsupport::kWaitSeconds);
        while (_answers < _wanted && std::chrono::steady_clock::now() < end)
            _loop.run();
        return _answers == _wanted;
    }

    long wrongAnswers() const { return _wrongAnswers; }

private:
    void sendNext()
    {
        _request.setTaskId(static_cast<unsigned>(_answers + 1));
        _client->send(_request);
    }

    EventLoop _loop;
    ConnectionManager _manager{&_loop};
    QvcpRouter _router{nullptr, nullptr};
    QvcpPacket _request;
    QvcpPacket _answer;
    QvcpConnection* _server = nullptr;
    QvcpConnection* _client = nullptr;
    std::unique_ptr<EventWatcherTimer> _tick;
    long _answers = 0;
    long _wanted = 0;
    long _wrongAnswers = 0;
};

class QvcpAllocations : public ::testing::TestWithParam<Case> {};

TEST_P(QvcpAllocations, ASmallMessageAndItsAnswerAllocateNothingOnceSettled)
{
    Pair pair(GetParam());
    // The first messages make what the connections keep (their spare
    // requests and buffers).
    ASSERT_TRUE(pair.roundTrips(20));
    constexpr long counted = 2000;
    countedallocations::count = 0;
    countedallocations::counting = true;
    const bool allBack = pair.roundTrips(counted);
    countedallocations::counting = false;
    ASSERT_TRUE(allBack);
    EXPECT_EQ(pair.wrongAnswers(), 0);
    // Both ends' reading, dispatch, routing and answering run on this
    // thread: any allocation per message shows as at least `counted`.
    EXPECT_EQ(countedallocations::count, 0ul) << "allocations in " << counted << " round trips";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, QvcpAllocations,
    ::testing::Values(Case{"short command, 50 bytes", "bench.binary", 50},
                      // Longer than a string keeps in itself.
                      Case{"long command, 50 bytes", "mail.domain.settings.get", 50},
                      Case{"no data", "ping", 0},
                      // Near the largest packet sent without a buffer of
                      // its own, read in several passes of the socket.
                      Case{"12 KB", "web.file.part", 12000}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name;
        for (char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

} // namespace
