#pragma once

namespace brimal::gateway {

// A few descriptors held open (on /dev/null) for the endpoints that must
// keep working when module connections have taken every other one: the HTTP
// endpoint's accept and its reads of /proc, and the broker's connection (its
// socket and the copy its notifiers watch). Out of descriptors (EMFILE), such
// a step releases what it needs, does what it must, and the
// reserve is filled again as soon as a descriptor is free. Module
// connections never take from it. One thread only, like everything here.
class DescriptorReserve {
public:
    static constexpr int kHeld = 4;

    // The process's one reserve; it fills itself at first use.
    [[nodiscard]] static DescriptorReserve& instance();

    // Closes one held descriptor, so that the next open takes its place;
    // false when none is held.
    bool release();
    // Opens what is missing, as far as the process may.
    void refill();
    [[nodiscard]] int held() const { return count_; }

    // Releases `count` for a scope that opens descriptors of its own, and
    // fills the reserve again at its end.
    class Borrow {
    public:
        explicit Borrow(int count = 1) {
            for (int i = 0; i < count; ++i)
                instance().release();
        }
        ~Borrow() { instance().refill(); }
        Borrow(const Borrow&) = delete;
        Borrow& operator=(const Borrow&) = delete;
    };

private:
    DescriptorReserve();
    int fds_[kHeld] = {-1, -1, -1, -1};
    int count_ = 0;
};

} // namespace brimal::gateway
