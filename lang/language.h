#pragma once

#include <QString>
#include <QStringList>

namespace brimal::lang {

// The option every program takes, and the environment variable it falls back on.
inline constexpr char kLanguageOption[] = "lang";
inline constexpr char kLanguageVariable[] = "BRIMAL_LANG";

// The language asked for: `--lang L` or `--lang=L` among `arguments`, else
// BRIMAL_LANG; empty when neither is given. Only reads, so each program's own
// parser may still take the option in its place.
[[nodiscard]] QString requestedLanguage(const QStringList& arguments);

// The languages a program can be told to use: the seed's ("ru") and those
// with a translation built in.
[[nodiscard]] QStringList availableLanguages();

// Switches the program's texts to `language` (Qt's texts through an installed
// translator, the log's through protocol::setLogTexts). Empty or "ru" keeps the
// seed's texts. False, with nothing changed, for a language without a
// translation. Call once, after the application object exists and before any
// text is built.
[[nodiscard]] bool useLanguage(const QString& language);

// `useLanguage(requestedLanguage(arguments))`, with the one-line complaint of
// an unknown language in `error`.
[[nodiscard]] bool useRequestedLanguage(const QStringList& arguments, QString* error);

} // namespace brimal::lang
