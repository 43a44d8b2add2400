#include "protocol/reply.h"

#include <charconv>

namespace brimal::protocol {

namespace {
constexpr std::string_view kCrLf = "\r\n";

void appendNumber(std::string& out, unsigned value) {
    char buf[12];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

// Packet fields with the receive buffer's zero fill past the received bytes.
struct Fields {
    Bytes packet;
    [[nodiscard]] unsigned operator[](std::size_t i) const {
        return i < packet.size() ? packet[i] : 0u;
    }
};

std::string_view moduleName(unsigned type) {
    switch (type) {
    case 1:
        return "Считыватель Hamet";
    case 2:
        return "Brimal-2";
    case 3:
        return "Brimal-1";
    case 4:
        return "Brimal-3";
    default:
        return {};
    }
}
} // namespace

void appendDescription(std::string& out, Bytes packet) {
    const std::size_t n = packet.size();
    if (n == 0)
        return;
    const Fields d{packet};
    switch (d[0]) {
    case 0x01:
        out.append("Получен ответ на проверку связи");
        break;
    case 0x03: {
        if (n < 2) {
            out.append("Тип модуля");
            break;
        }
        const std::string_view name = moduleName(d[1]);
        if (name.empty())
            break;
        out.append("Тип модуля (ver.");
        appendNumber(out, d[2] * 256 + d[3]);
        out.push_back('.');
        appendNumber(out, d[4]);
        out.append("): ");
        out.append(name);
        break;
    }
    case 0x04:
        out.append("Серийный номер изделия");
        if (n >= 3) {
            out.append(": ");
            appendNumber(out, d[1] * 256 + d[2]);
        }
        break;
    case kUnknownCommandReply:
        out.append("Получена неизвестная команда");
        break;
    case 0x30:
        out.append("Настройки входа установлены");
        break;
    case 0x31:
        out.append("Изменилось состояние входа ");
        appendNumber(out, d[1]);
        out.append(": ");
        appendNumber(out, 255 - d[2]);
        break;
    case 0x32:
        out.append("Состояние входов");
        for (unsigned i = 0; i < 4; ++i) {
            out.push_back(' ');
            appendNumber(out, i);
            out.push_back('(');
            appendNumber(out, 255 - d[i + 1]);
            out.push_back(')');
        }
        break;
    default:
        break;
    }
}

std::string describePacket(Bytes packet) {
    std::string out;
    appendDescription(out, packet);
    return out;
}

std::string logEntry(Bytes packet, const LocalTime& received, std::string_view separator) {
    std::string out;
    out.reserve(48 + packet.size() * 3 + 64);
    appendLogDate(out, received);
    appendShortTime(out, received, separator);
    out.append(kCrLf);
    out.append("REC: ");
    appendHexDump(out, packet);
    out.append(kCrLf);
    appendDescription(out, packet);
    out.append(kCrLf);
    return out;
}

} // namespace brimal::protocol
