#pragma once

#include "protocol/text/texts.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <string>

namespace brimal::link {

// The local wall clock, down to the millisecond.
[[nodiscard]] protocol::LocalTime localNow();
// The same reading taken from a QDateTime, so that one reading can serve two texts.
[[nodiscard]] protocol::LocalTime localTime(const QDateTime& when);

// The separator that `locale` puts between hours and minutes; ":" when its
// time format shows none.
[[nodiscard]] std::string timeSeparator(const QLocale& locale = QLocale::system());

} // namespace brimal::link
