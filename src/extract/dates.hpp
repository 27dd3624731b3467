// The measurement date and time of a data block, from its DAT and TIM parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace korvex {

struct MeasurementTime {
    std::int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
    bool hasZone = false;
    std::int32_t zoneMinutes = 0;  // "GMT+1" is UTC+01:00: +60
};

// DAT and TIM in every form real files hold:
//
//   DAT            TIM                      date order
//   "05/02/2021"   "11:44:26.088 (GMT+1)"   day/month/year (year last)
//   "2023/03/29"   "13:07:17 (GMT+2)"       year/month/day (year first)
//   "2012/11/09"   "11:45:34"               no zone
//
// Fractional seconds up to microseconds. nullopt for any other form and for a date or time that
// does not exist (month 13, 30 February, hour 24); never an exception.
std::optional<MeasurementTime> parseMeasurementTime(std::span<const std::uint8_t> dat,
                                                     std::span<const std::uint8_t> tim);

}  // namespace korvex
