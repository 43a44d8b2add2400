#pragma once

#include <QFile>
#include <QString>

namespace brimal::sim {

// Opens `path` into `file` for reading if it is a regular file; false with
// the reason otherwise. A FIFO or a device is refused without a read, and
// without waiting: a FIFO that nobody writes to would hold the caller up for
// good, a device such as /dev/zero would never end.
bool openRegularFile(QFile& file, const QString& path, QString* error);

} // namespace brimal::sim
