#include "sim/fault_plan.h"

#include "sim/module_model.h"
#include "sim/options.h"

#include <QRandomGenerator>

namespace brimal::sim {

FaultPlan::FaultPlan(const Options& o)
    : silent_(o.silent), closeAfter_(o.closeAfter), resetAfter_(o.resetAfter),
      replyDelayMs_(o.replyDelayMs), split_(o.split), coalesce_(o.coalesce), flood_(o.flood),
      garbage_(o.garbage) {}

ConnectionEnd FaultPlan::endAfter(qint64 commands) const {
    // A reset wins where both fall on the same command.
    if (resetAfter_ > 0 && commands == resetAfter_)
        return ConnectionEnd::Reset;
    if (closeAfter_ > 0 && commands == closeAfter_)
        return ConnectionEnd::Close;
    return ConnectionEnd::None;
}

QByteArray FaultPlan::garbageBytes(int count) {
    QByteArray junk(count, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(junk.data()), junk.size() / 4);
    for (qsizetype i = junk.size() / 4 * 4; i < junk.size(); ++i)
        junk[i] = char(QRandomGenerator::global()->bounded(256));
    return junk;
}

protocol::InputChange FaultPlan::floodReport(quint64 seq) {
    constexpr quint64 kInputs = protocol::kInputCount;
    return {static_cast<std::uint8_t>(seq % kInputs),
            static_cast<std::uint8_t>((seq / kInputs) % 2)};
}

} // namespace brimal::sim
