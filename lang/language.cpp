#include "lang/language.h"

#include "protocol/text/log_texts.h"

#include <QCoreApplication>
#include <QTranslator>

#include <array>
#include <memory>
#include <string>

namespace brimal::lang {

namespace {
constexpr char kSeedLanguage[] = "ru";
// Where qt_add_translations puts the compiled translations among the resources.
constexpr char kTranslationPrefix[] = ":/i18n/brimal_";

// The log's texts as a translator gives them; the views point into `storage`.
struct TranslatedLogTexts {
    std::array<std::string, 12> storage;
    protocol::LogTexts texts;
};

std::string translated(const char* source) {
    return QCoreApplication::translate(protocol::kLogTextContext, source).toStdString();
}

// Every member of protocol::LogTexts, in order.
constexpr std::string_view protocol::LogTexts::*kMembers[] = {
    &protocol::LogTexts::linkCheckReply,  &protocol::LogTexts::moduleTypeAlone,
    &protocol::LogTexts::moduleType,      &protocol::LogTexts::serialAlone,
    &protocol::LogTexts::serial,          &protocol::LogTexts::unknownCommand,
    &protocol::LogTexts::inputOptionsSet, &protocol::LogTexts::inputChange,
    &protocol::LogTexts::inputStates,     &protocol::LogTexts::hametReader,
    &protocol::LogTexts::received,        &protocol::LogTexts::sent,
};
static_assert(std::size(kMembers) * sizeof(std::string_view) == sizeof(protocol::LogTexts),
              "every log text is translated");

const protocol::LogTexts& translateLogTexts() {
    static TranslatedLogTexts current;
    const protocol::LogTexts& seed = protocol::seedLogTexts();
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
        // The seed's texts are literals: their views end at a terminating zero.
        current.storage[i] = translated((seed.*kMembers[i]).data());
        current.texts.*kMembers[i] = current.storage[i];
    }
    return current.texts;
}
} // namespace

QString requestedLanguage(const QStringList& arguments) {
    const QString option = QStringLiteral("--") + QLatin1String(kLanguageOption);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& word = arguments[i];
        if (word == QLatin1String("--"))
            break;
        if (word == option && i + 1 < arguments.size())
            return arguments[i + 1];
        if (word.startsWith(option + QLatin1Char('=')))
            return word.mid(option.size() + 1);
    }
    return qEnvironmentVariable(kLanguageVariable);
}

QStringList availableLanguages() {
    return {QStringLiteral("ru"), QStringLiteral("en")};
}

bool useLanguage(const QString& language) {
    if (language.isEmpty() || language == QLatin1String(kSeedLanguage))
        return true;
    if (!availableLanguages().contains(language))
        return false;
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(QLatin1String(kTranslationPrefix) + language))
        return false;
    QCoreApplication::installTranslator(translator.release());
    protocol::setLogTexts(&translateLogTexts());
    return true;
}

bool useRequestedLanguage(const QStringList& arguments, QString* error) {
    const QString language = requestedLanguage(arguments);
    if (useLanguage(language))
        return true;
    if (error)
        *error = QStringLiteral("no texts in '%1' (--lang and %2 take %3)")
                     .arg(language, QLatin1String(kLanguageVariable),
                          availableLanguages().join(QStringLiteral(", ")));
    return false;
}

} // namespace brimal::lang
