#pragma once

#include <string>
#include <string_view>

namespace brimal::protocol {

// A local wall-clock reading, handed in by whoever owns a clock.
struct LocalTime {
    int year = 0;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;  // 0..23
    int minute = 0;
    int second = 0;
    int millisecond = 0;
};

inline constexpr std::string_view kDefaultTimeSeparator = ":";

// "hh:mm:ss.zzz" with `separator` in place of each ':'.
[[nodiscard]] std::string shortTimeText(const LocalTime& t,
                                        std::string_view separator = kDefaultTimeSeparator);
void appendShortTime(std::string& out, const LocalTime& t, std::string_view separator);

// "dd.mm.yyyy " with the trailing blank.
[[nodiscard]] std::string logDateText(const LocalTime& t);
void appendLogDate(std::string& out, const LocalTime& t);

// "SEND [" + time + "]: " + hex text of the frame just sent (empty when none was).
[[nodiscard]] std::string sendStatusText(std::string_view hex, const LocalTime& t,
                                         std::string_view separator = kDefaultTimeSeparator);

} // namespace brimal::protocol
