#include "ui/input_rules.h"

#include <limits>

namespace brimal::ui {

std::optional<int> parseSpinText(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i == n)
        return std::nullopt;
    constexpr long long kLimit = 1LL << 31; // magnitude of the most negative int
    long long magnitude = 0;
    const auto digitValue = [base](char16_t c) -> int {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (base == 16 && c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (base == 16 && c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    };
    for (; i < n; ++i) {
        const int digit = digitValue(text[i].unicode());
        if (digit < 0)
            return std::nullopt;
        magnitude = magnitude * base + digit;
        if (magnitude > kLimit)
            return std::nullopt;
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<int> completionFor(const QStringList& items, const QString& before, QChar typed) {
    const QString prefix = before + typed;
    for (int i = 0; i < items.size(); ++i)
        if (items[i].startsWith(prefix, Qt::CaseInsensitive))
            return i;
    return std::nullopt;
}

namespace {
std::uint8_t low8(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}
} // namespace

std::optional<protocol::Request> inputCommand(int choice, int input, bool processing,
                                              int duration) {
    switch (static_cast<InputChoice>(choice)) {
    case InputChoice::SetOptions:
        return protocol::SetInputOptions{low8(input), static_cast<std::uint8_t>(processing ? 1 : 0),
                                         low8(duration)};
    case InputChoice::GetOptions:
        return protocol::GetInputOptions{low8(input)};
    case InputChoice::GetStates:
        return protocol::GetInputStates{};
    }
    return std::nullopt;
}

} // namespace brimal::ui
