#include "link/host_port.h"

#include <QRegularExpression>

namespace brimal::link {

std::optional<HostPort> splitHostPort(const QString& text) {
    HostPort result;
    QString portText;
    if (text.startsWith(u'[')) {
        const qsizetype close = text.indexOf(u']');
        if (close < 0)
            return std::nullopt;
        result.host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(u':'))
                return std::nullopt;
            portText = rest.mid(1);
        }
    } else if (text.count(u':') == 1) {
        result.host = text.section(u':', 0, 0);
        portText = text.section(u':', 1);
    } else {
        result.host = text; // a name, an IPv4 address or a bare IPv6 address
    }
    if (result.host.isEmpty())
        return std::nullopt;
    if (!portText.isNull()) {
        // Anchored as a whole: "$" alone would let a final newline through.
        static const QRegularExpression digits(
            QRegularExpression::anchoredPattern(QStringLiteral("[0-9]{1,9}")));
        if (!digits.match(portText).hasMatch())
            return std::nullopt;
        result.port = portText.toLongLong();
    }
    return result;
}

} // namespace brimal::link
