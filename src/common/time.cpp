/*
 * Turns clock times into RFC 3339 text and back. Formatting splits the count since the epoch into
 * a day, a second of the day and a fraction that is not negative. Parsing checks the
 * fixed-position date and time first, then the optional fraction and the required offset, and
 * builds the instant from a day count; text that does not fit the form gives no value.
 */
#include "common/time.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace common {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: 1 April gives (153 * 1 + 2) / 5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::string rfc3339_utc(SystemTime when) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t nanos = ns_total % 1'000'000'000;
  // Half a second before the epoch arrives as 0 s and -500000000 ns; borrowing a second makes it
  // -1 s and +500000000 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= 1;
  }
  // Rounds down for times before the epoch: second -1 is day -1, which leaves second of day 86399.
  auto day_point = sys_days{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  std::int64_t sod = secs - static_cast<std::int64_t>(day_point.time_since_epoch().count()) * 86400;
  year_month_day ymd{day_point};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) out += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0) out += fmt::format(".{:06}", nanos / 1'000);
    else out += fmt::format(".{:09}", nanos);
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_now() { return rfc3339_utc(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  // The date and time take 19 characters and the offset at least one, so the fixed indices used
  // here exist.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 ||
      *s > 60)
    return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, without rounding.
      if (pos - start < 9) nanos = nanos * 10 + (t[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions to nanoseconds: ".12" reads as 12 and is multiplied by ten seven
    // times, giving 120000000.
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-') && t[pos + 3] == ':') {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00.
  std::int64_t secs = days_from_civil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 +
                      *h * 3600 + *mi * 60 + *s - offset;
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds{secs} +
                                                                      std::chrono::nanoseconds{nanos})};
}

}  // namespace common
