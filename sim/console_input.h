#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>

namespace brimal::sim {

// Hands what arrives on standard input to `received`, in the event loop, for
// as long as `context` lives; at the end of input it stops.
void readStandardInput(QObject* context, std::function<void(const QByteArray& bytes)> received);

} // namespace brimal::sim
