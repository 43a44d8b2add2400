#pragma once

// The log's own words, one table of templates. The seed's Russian texts are the
// source and the default; a program that runs in another language hands in the
// same table translated (through Qt Linguist, see lang/). Numbers enter a
// template at %1, %2, ... so that a translation may move them.

#include <string>
#include <string_view>

// Marks a log text for Qt Linguist's lupdate (declared to it as an alias of
// QT_TRANSLATE_NOOP); it stands for the literal itself.
#define BRIMAL_TR(context, text) text

namespace brimal::protocol {

// The lupdate context of every text below.
inline constexpr char kLogTextContext[] = "LogText";

struct LogTexts {
    std::string_view linkCheckReply;
    std::string_view moduleTypeAlone; // the type code came alone
    std::string_view moduleType;      // %1 version, %2 type name
    std::string_view serialAlone;     // the reply was cut short
    std::string_view serial;          // %1 serial number
    std::string_view unknownCommand;
    std::string_view inputOptionsSet;
    std::string_view inputChange; // %1 input, %2 state
    std::string_view inputStates; // %1..%4 the states of inputs 0..3
    std::string_view hametReader; // module type 1 (the others are brand names)
    std::string_view received;    // %1 hex dump of the packet
    std::string_view sent;        // %1 time, %2 hex of the frame
};

// The seed's texts, as every program shows them unless told otherwise.
[[nodiscard]] const LogTexts& seedLogTexts();

// The texts the log is written in now. Set once at start-up, before any text
// is built; `nullptr` brings back the seed's.
[[nodiscard]] const LogTexts& logTexts();
void setLogTexts(const LogTexts* texts);

// Appends `pattern` with each %N (N 1..9) replaced by what `argument(out, N)`
// appends; a '%' followed by anything else stays as it is.
template <class Argument>
void appendPattern(std::string& out, std::string_view pattern, Argument&& argument) {
    std::size_t from = 0;
    for (std::size_t at = pattern.find('%');
         at != std::string_view::npos && at + 1 < pattern.size(); at = pattern.find('%', at + 1)) {
        const char next = pattern[at + 1];
        if (next < '1' || next > '9')
            continue;
        out.append(pattern.data() + from, at - from);
        argument(out, next - '0');
        from = at + 2;
        ++at;
    }
    out.append(pattern.data() + from, pattern.size() - from);
}

} // namespace brimal::protocol
