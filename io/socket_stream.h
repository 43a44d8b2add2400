#pragma once

// What every connection of the servers does with its socket the same way,
// whoever opened it (the gateway's client pool, the simulator's clients):
// writes that go to the kernel at once and wait in a buffer only while it
// refuses them, reads into one buffer shared by every connection, and one
// reading of how a stream ended.

#include "io/socket_calls.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace brimal::io {

// Every connection's reads land here in turn: everything runs on one thread,
// and what a read brings is used before the next read.
inline constexpr std::size_t kSharedReadBufferSize = 64 * 1024;
[[nodiscard]] std::span<std::uint8_t> sharedReadBuffer();

// What one read from a stream socket came to.
struct ReadResult {
    enum class Kind {
        Data,   // `bytes` hold what came (in the shared buffer)
        Again,  // nothing there now
        Closed, // the peer's end of stream
        Reset,  // the peer reset the connection
        Failed, // the socket failed (`error` says why)
    };
    Kind kind = Kind::Again;
    std::span<const std::uint8_t> bytes;
    int error = 0;
};

// Reads at most `most` bytes (at most the shared buffer's size) into the
// shared buffer; interrupted calls are made again.
[[nodiscard]] ReadResult readSome(int fd, std::size_t most);

// A connection's output that the kernel has not taken yet: no memory at all
// while it takes every byte, which is what nearly every connection sees.
class OutputQueue {
public:
    enum class Result {
        Done,    // nothing waits
        Waiting, // the kernel refuses the rest for now: write again once writable
        Failed,  // the connection is gone (lastError() says why)
    };

    // Hands `bytes` to the kernel after what already waits; what it does
    // not take waits here. While something waits, nothing is tried: the
    // next flush (once writable) sends it all in order.
    Result write(int fd, std::span<const std::uint8_t> bytes);
    // Keeps `bytes` behind what waits without trying the kernel (a batch
    // of replies that goes out in one send).
    void queue(std::span<const std::uint8_t> bytes);
    // Hands the kernel what waits, as much as it takes now.
    Result flush(int fd);
    void clear();

    [[nodiscard]] std::size_t size() const { return bytes_ ? bytes_->size() - at_ : 0; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    // The error number of the last Failed.
    [[nodiscard]] int lastError() const { return error_; }

private:
    std::unique_ptr<std::vector<std::uint8_t>> bytes_;
    std::size_t at_ = 0;
    int error_ = 0;
};

} // namespace brimal::io
