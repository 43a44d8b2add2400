#include "io/socket_stream.h"

#include <algorithm>
#include <array>

namespace brimal::io {

std::span<std::uint8_t> sharedReadBuffer() {
    static std::array<std::uint8_t, kSharedReadBufferSize> buffer;
    return buffer;
}

ReadResult readSome(int fd, std::size_t most) {
    const std::span<std::uint8_t> buffer = sharedReadBuffer();
    most = std::min(most, buffer.size());
    for (;;) {
        sockets::Failure failure = sockets::Failure::Other;
        const std::int64_t n =
            sockets::receive(fd, buffer.data(), static_cast<std::int64_t>(most), &failure);
        if (n > 0)
            return {ReadResult::Kind::Data, buffer.first(static_cast<std::size_t>(n)), 0};
        if (n == 0)
            return {
                sockets::wasReset(fd) ? ReadResult::Kind::Reset : ReadResult::Kind::Closed, {}, 0};
        switch (failure) {
        case sockets::Failure::Interrupted:
            continue;
        case sockets::Failure::Again:
            return {};
        case sockets::Failure::Reset:
            return {ReadResult::Kind::Reset, {}, sockets::lastError()};
        default:
            return {ReadResult::Kind::Failed, {}, sockets::lastError()};
        }
    }
}

void OutputQueue::queue(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return;
    if (!bytes_) {
        bytes_ = std::make_unique<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        at_ = 0;
        return;
    }
    // What went out already is dropped once it is most of the buffer, so
    // that a connection that drains slowly holds what waits, not what went.
    if (at_ > bytes_->size() / 2) {
        bytes_->erase(bytes_->begin(), bytes_->begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
    }
    bytes_->insert(bytes_->end(), bytes.begin(), bytes.end());
}

OutputQueue::Result OutputQueue::write(int fd, std::span<const std::uint8_t> bytes) {
    if (!empty()) {
        queue(bytes);
        return Result::Waiting;
    }
    std::size_t at = 0;
    while (at < bytes.size()) {
        sockets::Failure failure = sockets::Failure::Other;
        const std::int64_t n = sockets::send(
            fd, bytes.data() + at, static_cast<std::int64_t>(bytes.size() - at), &failure);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            break;
        if (failure == sockets::Failure::Interrupted)
            continue;
        if (failure == sockets::Failure::Again)
            break;
        error_ = sockets::lastError();
        return Result::Failed;
    }
    if (at == bytes.size())
        return Result::Done;
    queue(bytes.subspan(at));
    return Result::Waiting;
}

OutputQueue::Result OutputQueue::flush(int fd) {
    while (!empty()) {
        sockets::Failure failure = sockets::Failure::Other;
        const std::int64_t n =
            sockets::send(fd, bytes_->data() + at_, static_cast<std::int64_t>(size()), &failure);
        if (n > 0) {
            at_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0)
            return Result::Waiting;
        if (failure == sockets::Failure::Interrupted)
            continue;
        if (failure == sockets::Failure::Again)
            return Result::Waiting;
        error_ = sockets::lastError();
        clear();
        return Result::Failed;
    }
    clear();
    return Result::Done;
}

void OutputQueue::clear() {
    bytes_.reset();
    at_ = 0;
}

} // namespace brimal::io
