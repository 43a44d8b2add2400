// The socket layer under the client pool and the simulator, against real
// loopback peers: output that waits while the kernel refuses it and keeps
// every byte in order, how each end of a stream reads, and an accept that
// survives the process running out of descriptors.
#include "io/socket_stream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace io = brimal::io;
namespace sockets = brimal::io::sockets;

namespace {

io::Address loopback(std::uint16_t port) {
    io::Address a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.length = sizeof *in;
    return a;
}

bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 5000) == 1;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::size_t from = 0) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(((from + i) * 7 + (from + i) / 251) & 0xff);
    return bytes;
}

// A listener on 127.0.0.1 and one connection to it, both ends non-blocking
// and made by the layer itself.
struct Pair {
    int listener = -1;
    int client = -1;
    int server = -1;

    explicit Pair(int receiveBuffer = 0) {
        std::uint16_t port = 0;
        int error = 0;
        listener = sockets::listenOn(loopback(0), 8, &port, &error);
        EXPECT_GE(listener, 0) << std::strerror(error);
        client = sockets::connectTo(loopback(port), &error, [&](int fd) {
            if (receiveBuffer > 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        });
        EXPECT_GE(client, 0) << std::strerror(error);
        EXPECT_TRUE(waitFor(client, POLLOUT));
        EXPECT_EQ(sockets::connectResult(client), 0);
        EXPECT_TRUE(waitFor(listener, POLLIN));
        sockets::Failure failure = sockets::Failure::Other;
        server = sockets::accept(listener, &failure);
        EXPECT_GE(server, 0);
    }
    ~Pair() {
        for (const int fd : {listener, client, server})
            if (fd >= 0)
                ::close(fd);
    }
    // What has come to `fd` by now, read through the shared buffer.
    static std::vector<std::uint8_t> drain(int fd, std::size_t most) {
        std::vector<std::uint8_t> got;
        while (got.size() < most) {
            const io::ReadResult r = io::readSome(fd, most - got.size());
            if (r.kind != io::ReadResult::Kind::Data)
                break;
            got.insert(got.end(), r.bytes.begin(), r.bytes.end());
        }
        return got;
    }
};

TEST(OutputQueue, KeepsEveryByteInOrderWhileTheKernelRefuses) {
    Pair pair(4096);
    const int small = 4096;
    ::setsockopt(pair.server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    io::OutputQueue out;
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t written = 0;
    // Until the kernel refuses: the rest of that write waits here.
    io::OutputQueue::Result result = io::OutputQueue::Result::Done;
    while (result == io::OutputQueue::Result::Done && written < 64 * kChunk) {
        result = out.write(pair.server, pattern(kChunk, written));
        written += kChunk;
    }
    ASSERT_EQ(result, io::OutputQueue::Result::Waiting);
    ASSERT_GT(out.size(), 0u);
    // Later writes wait behind it without trying the kernel.
    const std::size_t waiting = out.size();
    EXPECT_EQ(out.write(pair.server, pattern(10'025, written)), io::OutputQueue::Result::Waiting);
    written += 10'025;
    EXPECT_EQ(out.size(), waiting + 10'025);

    std::vector<std::uint8_t> got;
    while (got.size() < written) {
        ASSERT_TRUE(waitFor(pair.client, POLLIN));
        const auto some = Pair::drain(pair.client, written - got.size());
        got.insert(got.end(), some.begin(), some.end());
        if (!out.empty())
            result = out.flush(pair.server);
        // What waits never exceeds what was written and not yet taken.
        EXPECT_LE(out.size(), written - got.size());
    }
    EXPECT_EQ(result, io::OutputQueue::Result::Done);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(got, pattern(written));
}

TEST(OutputQueue, FailsOnceThePeerHasReset) {
    Pair pair;
    const linger reset{1, 0};
    ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(pair.client);
    pair.client = -1;
    ASSERT_TRUE(waitFor(pair.server, POLLIN));
    io::OutputQueue out;
    const io::OutputQueue::Result result = out.write(pair.server, pattern(100));
    EXPECT_EQ(result, io::OutputQueue::Result::Failed);
    EXPECT_TRUE(out.lastError() == ECONNRESET || out.lastError() == EPIPE) << out.lastError();
    EXPECT_TRUE(out.empty());
}

// How a read tells each end of the stream, after whatever came before it.
struct EndCase {
    const char* name;
    std::size_t bytesFirst;
    bool reset;
    io::ReadResult::Kind end;
};

class ReadSome : public testing::TestWithParam<EndCase> {};

TEST_P(ReadSome, TellsDataThenHowTheStreamEnded) {
    const EndCase& c = GetParam();
    Pair pair;
    EXPECT_EQ(io::readSome(pair.server, 512).kind, io::ReadResult::Kind::Again);
    const auto sent = pattern(c.bytesFirst);
    if (!sent.empty()) {
        ASSERT_EQ(::send(pair.client, sent.data(), sent.size(), 0),
                  static_cast<ssize_t>(sent.size()));
    }
    if (c.reset) {
        const linger reset{1, 0};
        ::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(pair.client);
        pair.client = -1;
    } else {
        ::shutdown(pair.client, SHUT_WR);
    }
    ASSERT_TRUE(waitFor(pair.server, POLLIN));
    std::vector<std::uint8_t> got;
    io::ReadResult r;
    do {
        r = io::readSome(pair.server, 4096);
        got.insert(got.end(), r.bytes.begin(), r.bytes.end());
        if (r.kind == io::ReadResult::Kind::Again) {
            ASSERT_TRUE(waitFor(pair.server, POLLIN));
        }
    } while (r.kind == io::ReadResult::Kind::Data || r.kind == io::ReadResult::Kind::Again);
    EXPECT_EQ(r.kind, c.end);
    // A close delivers everything before it (what a reset leaves is the kernel's to say).
    if (!c.reset) {
        EXPECT_EQ(got, sent);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, ReadSome,
    testing::Values(EndCase{"close", 0, false, io::ReadResult::Kind::Closed},
                    EndCase{"close_after_a_burst", 10'025, false, io::ReadResult::Kind::Closed},
                    EndCase{"reset", 0, true, io::ReadResult::Kind::Reset},
                    EndCase{"reset_after_bytes", 300, true, io::ReadResult::Kind::Reset}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// The client stays in the backlog while no descriptor is free, and is
// accepted once one is.
TEST(Accept, OutOfDescriptorsLeavesTheClientWaiting) {
    std::uint16_t port = 0;
    int error = 0;
    const int listener = sockets::listenOn(loopback(0), 8, &port, &error);
    ASSERT_GE(listener, 0);
    const int client = sockets::connectTo(loopback(port), &error);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(waitFor(listener, POLLIN));

    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(std::max(client, listener) + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    sockets::Failure failure = sockets::Failure::Other;
    EXPECT_EQ(sockets::accept(listener, &failure), -1);
    EXPECT_EQ(failure, sockets::Failure::OutOfResources);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();
    const int accepted = sockets::accept(listener, &failure);
    EXPECT_GE(accepted, 0);

    for (const int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (const int fd : {accepted, client, listener})
        if (fd >= 0)
            ::close(fd);
}

} // namespace
