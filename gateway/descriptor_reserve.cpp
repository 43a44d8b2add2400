/*
 * Works as a small stack: refill pushes /dev/null descriptors until kHeld are held or an open
 * fails, and release pops and closes the last, freeing a descriptor for the caller's next open.
 */
#include "gateway/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

namespace brimal::gateway {

DescriptorReserve& DescriptorReserve::instance() {
    static DescriptorReserve reserve;
    return reserve;
}

DescriptorReserve::DescriptorReserve() {
    refill();
}

bool DescriptorReserve::release() {
    if (count_ == 0)
        return false;
    ::close(fds_[--count_]);
    fds_[count_] = -1;
    return true;
}

void DescriptorReserve::refill() {
    while (count_ < kHeld) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        fds_[count_++] = fd;
    }
}

} // namespace brimal::gateway
