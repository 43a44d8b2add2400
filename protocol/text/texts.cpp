#include "protocol/text/texts.h"

#include "protocol/text/log_texts.h"

#include <charconv>

namespace brimal::protocol {

namespace {
// Decimal, zero-padded to at least `width` digits; negative values keep their sign.
void appendPadded(std::string& out, int value, int width) {
    char buf[16];
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf,
                      value < 0 ? -static_cast<long long>(value) : static_cast<long long>(value));
    (void)ec;
    const int digits = static_cast<int>(end - buf);
    if (value < 0)
        out.push_back('-');
    for (int i = digits; i < width; ++i)
        out.push_back('0');
    out.append(buf, end);
}
} // namespace

void appendShortTime(std::string& out, const LocalTime& t, std::string_view separator) {
    appendPadded(out, t.hour, 2);
    out.append(separator);
    appendPadded(out, t.minute, 2);
    out.append(separator);
    appendPadded(out, t.second, 2);
    out.push_back('.');
    appendPadded(out, t.millisecond, 3);
}

std::string shortTimeText(const LocalTime& t, std::string_view separator) {
    std::string out;
    out.reserve(16);
    appendShortTime(out, t, separator);
    return out;
}

void appendLogDate(std::string& out, const LocalTime& t) {
    appendPadded(out, t.day, 2);
    out.push_back('.');
    appendPadded(out, t.month, 2);
    out.push_back('.');
    appendPadded(out, t.year, 4);
    out.push_back(' ');
}

std::string logDateText(const LocalTime& t) {
    std::string out;
    out.reserve(12);
    appendLogDate(out, t);
    return out;
}

std::string sendStatusText(std::string_view hex, const LocalTime& t, std::string_view separator) {
    std::string out;
    out.reserve(24 + hex.size());
    appendPattern(out, logTexts().sent, [&](std::string& o, int n) {
        if (n == 1)
            appendShortTime(o, t, separator);
        else if (n == 2)
            o.append(hex);
    });
    return out;
}

} // namespace brimal::protocol
