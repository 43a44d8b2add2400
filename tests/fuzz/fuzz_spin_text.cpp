// The spin edit's reading of whatever text is typed or pasted.
#include "ui/input_rules.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto value = brimal::ui::parseSpinText(text);
    if (value && brimal::ui::parseSpinText(QString::number(*value)) != value)
        std::abort();
    return 0;
}
