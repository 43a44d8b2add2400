#pragma once

// The rules by which the window's fields read what the operator types: pure
// functions of Qt Core only, tested with tables and fuzzed.

#include "protocol/messages.h"

#include <QChar>
#include <QString>
#include <QStringList>

#include <optional>

namespace brimal::ui {

// The whole number that `text` spells: optional leading blanks, an optional
// sign, then decimal digits, or hex digits behind "$", "x", "X", "0x" or "0X",
// and nothing after. Empty when the text is no such number or leaves the
// signed 32-bit range.
[[nodiscard]] std::optional<int> parseSpinText(const QString& text);

// The item that a typed character completes to: the first item that begins,
// ignoring letter case, with `before` (the text in front of the selected part)
// followed by `typed`. Empty when none does.
[[nodiscard]] std::optional<int> completionFor(const QStringList& items, const QString& before,
                                               QChar typed);

// Items of the input-command list, in list order.
enum class InputChoice : int { SetOptions = 0, GetOptions = 1, GetStates = 2 };

// The request an input-command list item gives. `choice` is the list index
// (-1 when no item is selected); any index outside 0..2 gives none. Each field
// carries the low eight bits of the value read: a duration of 300 goes out as
// 0x2C.
[[nodiscard]] std::optional<protocol::Request> inputCommand(int choice, int input, bool processing,
                                                            int duration);

} // namespace brimal::ui
