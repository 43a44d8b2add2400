#include "link/local_clock.h"

#include <QDateTime>

namespace brimal::link {

protocol::LocalTime localNow() {
    return localTime(QDateTime::currentDateTime());
}

protocol::LocalTime localTime(const QDateTime& when) {
    const QDateTime local = when.toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    return {d.year(), d.month(), d.day(), t.hour(), t.minute(), t.second(), t.msec()};
}

std::string timeSeparator(const QLocale& locale) {
    const QString format = locale.timeFormat(QLocale::ShortFormat);
    qsizetype i = 0;
    while (i < format.size() && format[i] != u'h' && format[i] != u'H')
        ++i;
    while (i < format.size() && (format[i] == u'h' || format[i] == u'H'))
        ++i;
    QString separator;
    while (i < format.size() && !format[i].isLetter() && format[i] != u'\'')
        separator += format[i++];
    return separator.isEmpty() ? std::string(protocol::kDefaultTimeSeparator)
                               : separator.toStdString();
}

} // namespace brimal::link
