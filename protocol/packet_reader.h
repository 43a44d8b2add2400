#pragma once

#include "protocol/messages.h"

#include <array>
#include <functional>
#include <vector>

namespace brimal::protocol {

// Splits the byte stream of a connection that stays open into the module's
// packets, by the reply lengths of the code table; 31 is three bytes (an
// input-change report), or five while a `31 N` request for that input waits
// for its answer (and its processing byte reads 0 or 1: a report on the same
// input may come just before the answer). A packet cut across reads waits for
// its rest; an unknown code cannot be measured and takes the rest of what has
// arrived. (The window logs each read as it comes instead.)
class PacketReader {
public:
    struct Read {
        Frame bytes;
        Packet packet;
    };

    // Tells the reader a request went out, so that the five-byte answer to
    // `31 N` is told apart from a three-byte report on input N. The module
    // answers `31 N` for an input it does not have with 0F.
    void requestSent(const Request& request);

    // The packets completed by `bytes`, in order.
    [[nodiscard]] std::vector<Read> feed(Bytes bytes);
    // The same, handed one by one to `onPacket(Bytes, const Packet&)` without
    // collecting them: a flood read in one go costs no more memory than one
    // packet. `onPacket` must not feed or reset the reader.
    void feed(Bytes bytes, const std::function<void(Bytes, const Packet&)>& onPacket);

    // The same, one packet at a time as the reader is asked: `append` what
    // arrived (copied), or `lend` it (read in place: the bytes must stay
    // as they are until `next` has returned false; only a packet cut at
    // their end is copied), then `next` until it returns false. The bytes
    // `next` gives stay valid until the next `append`, `lend`, `next` or
    // `reset`.
    void append(Bytes bytes);
    void lend(Bytes bytes);
    [[nodiscard]] bool next(Bytes& bytes, Packet& packet);

    [[nodiscard]] bool hasPartialPacket() const {
        return head_ < pending_.size() || !lent_.empty();
    }
    // Forgets everything: for a new connection.
    void reset();

private:
    // How long the packet that starts `view` is; 0 while that cannot be told yet.
    [[nodiscard]] std::size_t lengthOf(Bytes view) const;
    // The packet at the start of `view`, when it is whole there.
    bool take(Bytes view, Bytes& bytes, Packet& packet);
    void compact();

    Frame pending_;
    std::size_t head_ = 0;                          // where the next packet starts in `pending_`
    Bytes lent_;                                    // the lent bytes not read yet, after `pending_`
    std::array<int, kInputCount> optionsAwaited_{}; // `31 N` requests not yet answered, by input
};

} // namespace brimal::protocol
