// The member-count chart of `!sunucubüyüme`: a PNG drawn with Cairo from one
// count per day (the day's last record), with dated axes, Turkish labels and
// gaps where a day has no record.
//
// Pure: no I/O besides Cairo's own memory buffers (and loading the Cairo
// library with the first chart); safe from any thread (each call draws on a
// surface of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace bot {

// A calendar day (the host's local date) and the member count recorded last
// on it.
struct GrowthPoint {
  std::chrono::sys_days day;
  int64_t members = 0;
};

// Where the chart puts things: the plot area in pixels and the scales that
// map a day and a count onto it. DrawGrowthChart uses exactly this, so tests
// can look at the pixel where a point must be.
class GrowthChartLayout {
 public:
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 400;

  // The days from `first` to `last` (inclusive; `last` before `first` is
  // taken as `first`) and the counts of `points`, whose range is widened to
  // round tick values.
  GrowthChartLayout(std::chrono::sys_days first, std::chrono::sys_days last,
                    const std::vector<GrowthPoint>& points);

  double X(std::chrono::sys_days day) const;  // centre of the day's column
  double Y(double members) const;

  double left() const { return left_; }
  double right() const { return right_; }
  double top() const { return top_; }
  double bottom() const { return bottom_; }
  int64_t dayCount() const { return days_; }
  std::chrono::sys_days first() const { return first_; }
  // Count scale: from minimum to maximum in steps of `step`.
  int64_t minimum() const { return min_; }
  int64_t maximum() const { return max_; }
  int64_t step() const { return step_; }

 private:
  std::chrono::sys_days first_;
  int64_t days_ = 1;
  int64_t min_ = 0, max_ = 1, step_ = 1;
  double left_ = 100, right_ = kWidth - 30, top_ = 62, bottom_ = kHeight - 74;
};

// The line's colour (RGB, 0-255), so that tests can find it.
inline constexpr uint8_t kGrowthLineRGB[3] = {0x58, 0x65, 0xF2};

// Draws the chart of `points` (any order; days outside [first, last] are
// left out; a day given twice keeps the later entry) and returns the PNG
// bytes. Consecutive days with counts are joined by the line, a day with a
// count but no neighbour is a dot, days without a count are gaps. With no
// point at all the axes carry a note that there is no record. `title` is
// drawn above the plot. Errors: Cairo's, when it cannot draw or encode.
util::Result<std::string> DrawGrowthChart(const std::vector<GrowthPoint>& points, std::chrono::sys_days first,
                                          std::chrono::sys_days last, const std::string& title);

}  // namespace bot
