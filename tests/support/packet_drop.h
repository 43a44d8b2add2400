#pragma once

#include <QString>

namespace brimal::test {

// Drops the packets arriving in the test's own network namespace that match an
// nft expression ("tcp sport 1234"), until removed or destroyed. Each drop is
// a table of its own, so tests running beside it are untouched.
class PacketDrop {
public:
    PacketDrop() = default;
    ~PacketDrop() { remove(); }
    PacketDrop(const PacketDrop&) = delete;
    PacketDrop& operator=(const PacketDrop&) = delete;

    // Whether nft can add rules here at all (scripts/test runs the tests as
    // root in their own namespace; elsewhere the caller skips).
    [[nodiscard]] static bool available();
    // Starts dropping what `match` names; `name` tells the table apart.
    [[nodiscard]] bool start(const QString& name, const QString& match);
    // Stops dropping; true when the rule is gone (or there was none).
    bool remove();

private:
    QString table_;
};

} // namespace brimal::test
