#pragma once

#include <QString>

namespace brimal::gateway {

// syslog's levels, as journald reads them from a line's "<N>" prefix.
enum class Priority { Error = 3, Warning = 4, Info = 6, Detail = 7 };

// Whether JOURNAL_STREAM names this process's standard error (sd-daemon's
// rule: its "DEVICE:INODE" is that of descriptor 2), so that what is written
// there goes to journald as it is.
[[nodiscard]] bool stderrIsJournal();
// From now on, lines start with their priority when `on`. Qt's own warnings
// then go the same way.
void useJournalPriorities(bool on);

// "brimal-gateway: LINE" on standard error, after "<N>" where the journal
// reads it.
void logLine(Priority priority, const QString& line);

} // namespace brimal::gateway
