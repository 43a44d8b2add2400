#include "link/local_clock.h"

#include <QDateTime>

namespace brimal::link {

protocol::LocalTime localNow() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const QTime t = now.time();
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
