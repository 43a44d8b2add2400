#include "lang/console_text.h"

#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

#include <shellapi.h>

namespace brimal::lang {

namespace {
UINT consoleCodePageBefore = 0;
} // namespace

void useUtf8Console() {
    // The C runtime would turn each LF into CR LF. A window program may have
    // no streams at all.
    for (FILE* stream : {stdout, stderr})
        if (const int fd = _fileno(stream); fd >= 0)
            _setmode(fd, _O_BINARY);
    // A console shows bytes in its own code page: UTF-8 while we run, the
    // user's own again after.
    const UINT before = ::GetConsoleOutputCP();
    if (before != 0 && before != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        consoleCodePageBefore = before;
        std::atexit([] { ::SetConsoleOutputCP(consoleCodePageBefore); });
    }
}

QStringList commandLineArguments(int, char*[]) {
    // argv is in the ANSI code page, which may not hold what was typed.
    QStringList arguments;
    int count = 0;
    if (LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i)
            arguments << QString::fromWCharArray(words[i]);
        ::LocalFree(words);
    }
    return arguments;
}

} // namespace brimal::lang
