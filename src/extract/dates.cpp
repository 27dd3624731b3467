// DAT and TIM parameters read into a date, a time and a zone.
#include "extract/dates.hpp"

#include <string_view>

#include "extract/text.hpp"

namespace korvex {

namespace {

// Reads text left to right; every step fails without moving where the text does not match.
class Scanner {
public:
    // Holds a view of the caller's bytes and a position in them; the bytes must outlive the
    // scanner.
    explicit Scanner(std::span<const std::uint8_t> text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }

    bool take(std::uint8_t byte) {
        if (at_ < text_.size() && text_[at_] == byte) {
            ++at_;
            return true;
        }
        return false;
    }

    // Skips only spaces; a tab or any other blank stops it and later fails the match.
    void skipBlanks() {
        while (at_ < text_.size() && text_[at_] == ' ') {
            ++at_;
        }
    }

    // A run of `fewest` to `most` decimal digits, its value, and how many there were.
    std::optional<std::int32_t> number(std::size_t fewest, std::size_t most, std::size_t* digits = nullptr) {
        std::size_t count = 0;
        std::int32_t value = 0;
        // Stops at `most` digits even if more follow, leaving the rest for the next step: with
        // most 2, "2023" yields 20 and leaves "23". Six digits at most keeps the value inside
        // int32.
        while (at_ + count < text_.size() && count < most && isDigit(text_[at_ + count])) {
            value = value * 10 + (text_[at_ + count] - '0');
            ++count;
        }
        // Too few digits leaves the position where it was.
        if (count < fewest) {
            return std::nullopt;
        }
        at_ += count;
        if (digits != nullptr) {
            *digits = count;
        }
        return value;
    }

    bool takeWord(std::string_view word) {
        // The position never passes the end, so this difference cannot wrap; a word longer than
        // what remains fails before any byte is compared.
        if (word.size() > text_.size() - at_) {
            return false;
        }
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (text_[at_ + i] != static_cast<std::uint8_t>(word[i])) {
                return false;
            }
        }
        at_ += word.size();
        return true;
    }

    static bool isDigit(std::uint8_t byte) { return byte >= '0' && byte <= '9'; }

private:
    std::span<const std::uint8_t> text_;
    std::size_t at_ = 0;
};

bool isLeapYear(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int32_t daysIn(std::int32_t year, std::int32_t month) {
    constexpr std::int32_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Needs month 1 to 12; readDate's range checks on month come before its call here, so the
    // table is never indexed out of range.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

// "2023/03/29" (the year first) or "05/02/2021" (the year last, then the day comes first: real
// files hold "27/11/2020").
bool readDate(std::span<const std::uint8_t> dat, MeasurementTime& time) {
    Scanner scanner(dat);
    scanner.skipBlanks();
    std::size_t firstDigits = 0;
    std::size_t lastDigits = 0;
    const auto first = scanner.number(1, 4, &firstDigits);
    if (!first || !scanner.take('/')) {
        return false;
    }
    const auto second = scanner.number(1, 2);
    if (!second || !scanner.take('/')) {
        return false;
    }
    const auto third = scanner.number(1, 4, &lastDigits);
    scanner.skipBlanks();
    if (!third || !scanner.atEnd()) {
        return false;
    }
    // The digit counts choose the order: "2023/03/29" (4 then 2) is year first, "27/11/2020" (2
    // then 4) is day first, and "20/11/20" (2 and 2) or "2020/11/2020" (4 and 4) is refused.
    if (firstDigits == 4 && lastDigits <= 2) {
        time.year = *first;
        time.month = *second;
        time.day = *third;
    } else if (firstDigits <= 2 && lastDigits == 4) {
        time.day = *first;
        time.month = *second;
        time.year = *third;
    } else {
        return false;
    }
    // The years a datetime holds.
    return time.year >= 1 && time.month >= 1 && time.month <= 12 && time.day >= 1 &&
           time.day <= daysIn(time.year, time.month);
}

// "11:44:26.088 (GMT+1)", "13:07:17 (GMT+2)", "11:45:34"; a zone of hours and minutes is read as
// "GMT+5:30".
bool readTime(std::span<const std::uint8_t> tim, MeasurementTime& time) {
    Scanner scanner(tim);
    scanner.skipBlanks();
    const auto hour = scanner.number(1, 2);
    if (!hour || !scanner.take(':')) {
        return false;
    }
    // Minutes and seconds need exactly two digits: "11:4:26" fails.
    const auto minute = scanner.number(2, 2);
    if (!minute || !scanner.take(':')) {
        return false;
    }
    const auto second = scanner.number(2, 2);
    if (!second) {
        return false;
    }
    time.hour = *hour;
    time.minute = *minute;
    time.second = *second;
    time.microsecond = 0;
    if (scanner.take('.')) {
        // Microseconds: digits past the sixth are dropped.
        std::size_t digits = 0;
        const auto fraction = scanner.number(1, 6, &digits);
        if (!fraction) {
            return false;
        }
        std::int32_t microsecond = *fraction;
        // Scales the fraction to six places: ".088" has 3 digits, so 88 becomes 88000 µs; ".5"
        // becomes 500000.
        for (std::size_t i = digits; i < 6; ++i) {
            microsecond *= 10;
        }
        time.microsecond = microsecond;
        // Swallows the digits past the sixth one at a time, so ".1234567" gives 123456 and still
        // reaches the end.
        while (scanner.number(1, 1)) {
        }
    }
    scanner.skipBlanks();
    // Without a parenthesised zone the time has none, with zoneMinutes 0.
    time.hasZone = false;
    time.zoneMinutes = 0;
    if (scanner.take('(')) {
        if (!scanner.takeWord("GMT")) {
            return false;
        }
        // A sign of 0 means "(GMT)" with no offset, which still counts as a zone of 0 minutes.
        std::int32_t sign = 0;
        if (scanner.take('+')) {
            sign = 1;
        } else if (scanner.take('-')) {
            sign = -1;
        }
        std::int32_t minutes = 0;
        if (sign != 0) {
            const auto hours = scanner.number(1, 2);
            // An offset is hours up to 14, then optional ":mm": "+5:30" gives 330 and "-3" gives
            // -180.
            if (!hours || *hours > 14) {
                return false;
            }
            minutes = *hours * 60;
            if (scanner.take(':')) {
                const auto extra = scanner.number(2, 2);
                if (!extra || *extra > 59) {
                    return false;
                }
                minutes += *extra;
            }
        }
        if (!scanner.take(')')) {
            return false;
        }
        time.hasZone = true;
        time.zoneMinutes = sign * minutes;
        scanner.skipBlanks();
    }
    // Ranges are checked only after the whole text matched, so "24:00:00" and a second of 60 are
    // refused.
    return scanner.atEnd() && time.hour <= 23 && time.minute <= 59 && time.second <= 59;
}

}  // namespace

std::optional<MeasurementTime> parseMeasurementTime(std::span<const std::uint8_t> dat,
                                                     std::span<const std::uint8_t> tim) {
    MeasurementTime time;
    // The date is read first into the same struct and the time fills the rest; if the date fails,
    // the time is not read, and either failure gives nullopt.
    if (!readDate(beforeFirstNul(dat), time) || !readTime(beforeFirstNul(tim), time)) {
        return std::nullopt;
    }
    return time;
}

}  // namespace korvex
