#include "lang/console_text.h"

namespace brimal::lang {

// The streams already are bytes, and Qt takes the locale's text as UTF-8.
void useUtf8Console() {}

QStringList commandLineArguments(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

} // namespace brimal::lang
