#include "sim/regular_file.h"

#include <QFileInfo>

namespace brimal::sim {

// Opening a pipe or a device does not wait on Windows; what it is shows once
// it is open.
bool openRegularFile(QFile& file, const QString& path, QString* error) {
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    if (!QFileInfo(path).isFile() || file.isSequential()) {
        file.close();
        *error = QStringLiteral("not a regular file");
        return false;
    }
    return true;
}

} // namespace brimal::sim
