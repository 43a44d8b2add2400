#include "support/packet_drop.h"

#include <QCoreApplication>
#include <QProcess>

namespace brimal::test {

namespace {
bool nft(const QString& command) {
    QProcess p;
    p.start(QStringLiteral("nft"), {command});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}
} // namespace

bool PacketDrop::available() {
    // Tests run side by side in one namespace: the probe's table is this process's own.
    const QString probe =
        QStringLiteral("brimal_nft_probe_%1").arg(QCoreApplication::applicationPid());
    return nft(QStringLiteral("add table inet %1").arg(probe)) &&
           nft(QStringLiteral("delete table inet %1").arg(probe));
}

bool PacketDrop::start(const QString& name, const QString& match) {
    remove();
    if (!nft(QStringLiteral("add table inet %1").arg(name)))
        return false;
    table_ = name;
    return nft(QStringLiteral("add chain inet %1 in { type filter hook input priority 0 ; }")
                   .arg(table_)) &&
           nft(QStringLiteral("add rule inet %1 in %2 drop").arg(table_, match));
}

bool PacketDrop::remove() {
    if (table_.isEmpty())
        return true;
    const bool removed = nft(QStringLiteral("delete table inet %1").arg(table_));
    table_.clear();
    return removed;
}

} // namespace brimal::test
