/*
 * Writes UTF-8 to the chosen standard stream; fputs adds no line break.
 */
#include "ui/start_text.h"

#include <cstdio>

namespace brimal::ui {

void showStartText(StartStream stream, const QString& text) {
    std::fputs(text.toUtf8().constData(), stream == StartStream::Output ? stdout : stderr);
}

} // namespace brimal::ui
