#include "bot/growth_chart.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>

namespace bot {
namespace {

using std::chrono::sys_days;

// A tick step of 1, 2 or 5 times a power of ten that splits `range` into at
// most about `parts` parts; at least 1.
int64_t niceStep(int64_t range, int parts) {
  if (range <= 0) return 1;
  const double raw = static_cast<double>(range) / parts;
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    if (f * magnitude >= raw) return std::max<int64_t>(1, static_cast<int64_t>(std::llround(f * magnitude)));
  }
  return std::max<int64_t>(1, static_cast<int64_t>(std::llround(10 * magnitude)));
}

int64_t floorTo(int64_t v, int64_t step) { return (v >= 0 ? v / step : -((-v + step - 1) / step)) * step; }
int64_t ceilTo(int64_t v, int64_t step) { return -floorTo(-v, step); }

std::string dayLabel(sys_days day) {
  const std::chrono::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02u.%02u", static_cast<unsigned>(ymd.day()), static_cast<unsigned>(ymd.month()));
  return buf;
}

std::string yearLabel(sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return std::to_string(static_cast<int>(ymd.year()));
}

// Counts as the axis shows them: thousands grouped with dots, as Turkish
// writes them.
std::string countLabel(int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void setRGB(cairo_t* cr, uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Text with its anchor: `ax` 0 left, 0.5 centre, 1 right of (x, y); `y`
// is the vertical centre of the text.
void drawText(cairo_t* cr, const std::string& text, double x, double y, double ax) {
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  cairo_move_to(cr, x - ext.x_advance * ax, y - (ext.y_bearing + ext.height / 2));
  cairo_show_text(cr, text.c_str());
}

constexpr uint32_t kBackground = 0x2B2D31;  // Discord's dark embed background
constexpr uint32_t kGrid = 0x3F4147;
constexpr uint32_t kAxis = 0x9A9CA3;
constexpr uint32_t kText = 0xDBDEE1;

}  // namespace

GrowthChartLayout::GrowthChartLayout(sys_days first, sys_days last, const std::vector<GrowthPoint>& points)
    : first_(first) {
  if (last < first) last = first;
  days_ = (last - first).count() + 1;
  bool any = false;
  int64_t lo = 0, hi = 0;
  for (const GrowthPoint& p : points) {
    if (p.day < first || p.day > last) continue;
    if (!any) lo = hi = p.members;
    lo = std::min(lo, p.members);
    hi = std::max(hi, p.members);
    any = true;
  }
  if (!any) {
    lo = 0;
    hi = 10;
  }
  // Some room above and below the line, at least one member either way.
  const int64_t pad = std::max<int64_t>(1, (hi - lo) / 10);
  lo = std::max<int64_t>(0, lo - pad);
  hi = hi + pad;
  step_ = niceStep(hi - lo, 5);
  min_ = floorTo(lo, step_);
  max_ = ceilTo(hi, step_);
  if (max_ <= min_) max_ = min_ + step_;
}

double GrowthChartLayout::X(sys_days day) const {
  const double slot = (right_ - left_) / static_cast<double>(days_);
  return left_ + slot * (static_cast<double>((day - first_).count()) + 0.5);
}

double GrowthChartLayout::Y(double members) const {
  const double f = (members - static_cast<double>(min_)) / static_cast<double>(max_ - min_);
  return bottom_ - f * (bottom_ - top_);
}

util::Result<std::string> DrawGrowthChart(const std::vector<GrowthPoint>& points, sys_days first, sys_days last,
                                          const std::string& title) {
  if (last < first) last = first;
  // One count per day: the later entry wins.
  std::map<sys_days, int64_t> byDay;
  for (const GrowthPoint& p : points) {
    if (p.day >= first && p.day <= last) byDay[p.day] = p.members;
  }
  std::vector<GrowthPoint> kept;
  for (const auto& [day, members] : byDay) kept.push_back({day, members});
  const GrowthChartLayout layout(first, last, kept);

  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GrowthChartLayout::kWidth, GrowthChartLayout::kHeight));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return util::Status::Internal(std::string("grafik yüzeyi oluşturulamadı: ") +
                                  cairo_status_to_string(cairo_surface_status(surface.get())));
  }
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();

  setRGB(cr, kBackground);
  cairo_paint(cr);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // Title.
  setRGB(cr, kText);
  cairo_set_font_size(cr, 28);
  drawText(cr, title, GrowthChartLayout::kWidth / 2.0, 30, 0.5);

  // Horizontal grid lines with the counts. Sizes are chosen for Discord's
  // preview, which shows the image at half its width.
  cairo_set_font_size(cr, 20);
  cairo_set_line_width(cr, 1);
  for (int64_t v = layout.minimum(); v <= layout.maximum(); v += layout.step()) {
    const double y = std::round(layout.Y(static_cast<double>(v))) + 0.5;
    setRGB(cr, kGrid);
    cairo_move_to(cr, layout.left(), y);
    cairo_line_to(cr, layout.right(), y);
    cairo_stroke(cr);
    setRGB(cr, kText);
    drawText(cr, countLabel(v), layout.left() - 10, y, 1);
  }

  // Dates under the plot: at most about six labels, the last day always.
  const int64_t n = layout.dayCount();
  const int64_t every = std::max<int64_t>(1, (n + 5) / 6);
  for (int64_t i = 0; i < n; ++i) {
    const bool lastDay = i == n - 1;
    if (i % every != 0 && !lastDay) continue;
    if (!lastDay && n - 1 - i < every && i != 0) continue;  // would crowd the last label
    const sys_days day = first + std::chrono::days(i);
    const double x = layout.X(day);
    setRGB(cr, kAxis);
    cairo_move_to(cr, std::round(x) + 0.5, layout.bottom());
    cairo_line_to(cr, std::round(x) + 0.5, layout.bottom() + 6);
    cairo_stroke(cr);
    setRGB(cr, kText);
    drawText(cr, dayLabel(day), x, layout.bottom() + 22, 0.5);
  }

  // Axes.
  setRGB(cr, kAxis);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, layout.left(), layout.top());
  cairo_line_to(cr, layout.left(), layout.bottom());
  cairo_line_to(cr, layout.right(), layout.bottom());
  cairo_stroke(cr);

  // Axis titles.
  setRGB(cr, kText);
  cairo_set_font_size(cr, 18);
  const std::string dates =
      "Tarih (" + (yearLabel(first) == yearLabel(last) ? yearLabel(first) : yearLabel(first) + "–" + yearLabel(last)) +
      ")";
  drawText(cr, dates, (layout.left() + layout.right()) / 2, GrowthChartLayout::kHeight - 18, 0.5);
  cairo_save(cr);
  cairo_translate(cr, 18, (layout.top() + layout.bottom()) / 2);
  cairo_rotate(cr, -M_PI / 2);
  drawText(cr, "Üye sayısı", 0, 0, 0.5);
  cairo_restore(cr);

  if (kept.empty()) {
    cairo_set_font_size(cr, 24);
    drawText(cr, "Bu aralıkta üye sayısı kaydı yok", (layout.left() + layout.right()) / 2,
             (layout.top() + layout.bottom()) / 2, 0.5);
  }

  // The line: runs of consecutive days joined, single days as dots.
  cairo_set_source_rgb(cr, kGrowthLineRGB[0] / 255.0, kGrowthLineRGB[1] / 255.0, kGrowthLineRGB[2] / 255.0);
  cairo_set_line_width(cr, 4);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (size_t i = 0; i < kept.size();) {
    size_t j = i;
    while (j + 1 < kept.size() && kept[j + 1].day - kept[j].day == std::chrono::days(1)) ++j;
    const double x0 = layout.X(kept[i].day), y0 = layout.Y(static_cast<double>(kept[i].members));
    if (i == j) {
      cairo_arc(cr, x0, y0, 5, 0, 2 * M_PI);
      cairo_fill(cr);
    } else {
      cairo_move_to(cr, x0, y0);
      for (size_t k = i + 1; k <= j; ++k) {
        cairo_line_to(cr, layout.X(kept[k].day), layout.Y(static_cast<double>(kept[k].members)));
      }
      cairo_stroke(cr);
    }
    i = j + 1;
  }

  cairo_surface_flush(surface.get());
  std::string png;
  const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), appendPng, &png);
  if (written != CAIRO_STATUS_SUCCESS) {
    return util::Status::Internal(std::string("grafik PNG olarak yazılamadı: ") + cairo_status_to_string(written));
  }
  return png;
}

}  // namespace bot
