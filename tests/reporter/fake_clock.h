/*
 * Supplies a hand-moved clock whose wall and monotonic times advance together, under a mutex so
 * that other threads may read it.
 */
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

#include "reporter/run_reporter.h"

namespace orvane::reporter::testing {

// A clock that moves only when told to.
class FakeClock {
 public:
  // Starts at the given local date and time.
  FakeClock(int year, int month, int day, int hour, int min, int sec) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    now_.Wall = WallClock::from_time_t(std::mktime(&tm));
    now_.Mono = MonoClock::time_point(std::chrono::hours(1000));
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_.Wall += std::chrono::duration_cast<WallClock::duration>(d);
    now_.Mono += d;
  }
  ClockFunc Func() {
    // The function holds a pointer to this clock, which must outlive it.
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return now_;
    };
  }

 private:
  std::mutex mu_;
  Instant now_;
};

}  // namespace orvane::reporter::testing
