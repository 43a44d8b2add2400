#include "protocol/text/log_texts.h"

namespace brimal::protocol {

namespace {
constexpr LogTexts kSeed{
    BRIMAL_TR("LogText", "Получен ответ на проверку связи"),
    BRIMAL_TR("LogText", "Тип модуля"),
    BRIMAL_TR("LogText", "Тип модуля (ver.%1): %2"),
    BRIMAL_TR("LogText", "Серийный номер изделия"),
    BRIMAL_TR("LogText", "Серийный номер изделия: %1"),
    BRIMAL_TR("LogText", "Получена неизвестная команда"),
    BRIMAL_TR("LogText", "Настройки входа установлены"),
    BRIMAL_TR("LogText", "Изменилось состояние входа %1: %2"),
    BRIMAL_TR("LogText", "Состояние входов 0(%1) 1(%2) 2(%3) 3(%4)"),
    BRIMAL_TR("LogText", "Считыватель Hamet"),
    BRIMAL_TR("LogText", "REC: %1"),
    BRIMAL_TR("LogText", "SEND [%1]: %2"),
};

const LogTexts* active = &kSeed;
} // namespace

const LogTexts& seedLogTexts() {
    return kSeed;
}

const LogTexts& logTexts() {
    return *active;
}

void setLogTexts(const LogTexts* texts) {
    active = texts ? texts : &kSeed;
}

} // namespace brimal::protocol
