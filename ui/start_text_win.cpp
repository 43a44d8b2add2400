#include "ui/application.h"
#include "ui/start_text.h"

#include <cstdio>

#include <windows.h>

namespace brimal::ui {

namespace {
// Whether the process has somewhere to write to through this handle: a
// console, a file, a pipe or a device. A window program started from
// Explorer or a shortcut has none.
bool writable(DWORD which) {
    const HANDLE handle = ::GetStdHandle(which);
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

QString executablePath() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return QString::fromWCharArray(path, static_cast<int>(length));
}
} // namespace

void showStartText(StartStream stream, const QString& text) {
    const bool output = stream == StartStream::Output;
    if (writable(output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE)) {
        FILE* file = output ? stdout : stderr;
        std::fputs(text.toUtf8().constData(), file);
        std::fflush(file);
        return;
    }
    const QString caption = applicationTitle(executablePath());
    const QString shown = text.endsWith(u'\n') ? text.chopped(1) : text;
    ::MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(shown.utf16()),
                  reinterpret_cast<const wchar_t*>(caption.utf16()),
                  MB_OK | MB_SETFOREGROUND | (output ? MB_ICONINFORMATION : MB_ICONERROR));
}

} // namespace brimal::ui
