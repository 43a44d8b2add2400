// Completion in the input-command list for any text and typed character.
#include "ui/input_rules.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const QStringList items{QStringLiteral("0x30 (set options input)"),
                                   QStringLiteral("0x31 (get options input)"),
                                   QStringLiteral("0x32 (get status inputs)")};
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (text.isEmpty())
        return 0;
    const QString before = text.chopped(1);
    const QChar typed = text.back();
    const auto item = brimal::ui::completionFor(items, before, typed);
    const QString prefix = before + typed;
    for (int i = 0; i < items.size(); ++i) {
        const bool fits = items[i].startsWith(prefix, Qt::CaseInsensitive);
        if (item && i < *item && fits)
            std::abort(); // an earlier item fits: not the first
        if (item && i == *item && !fits)
            std::abort();
        if (!item && fits)
            std::abort();
    }
    return 0;
}
