/*
 * Draws a line chart of member counts per day and returns it as PNG bytes in a string.
 * DrawGrowthChart reduces the points to one per day inside the range, lets GrowthChartLayout
 * derive the count scale from them, then paints from back to front: background, grid, axes, data
 * line. Cairo is reached through a table of function pointers that LoadCairo fills once per
 * process, so LoadCairo must have succeeded before the drawing helpers or the deleters run. A
 * failed load, surface or PNG write comes back as an internal status.
 */
#include "bot/growth_chart.h"

#include <cairo.h>
#include <dlfcn.h>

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
  // log10 needs a positive argument, so an empty range leaves here.
  if (range <= 0) return 1;
  const double raw = static_cast<double>(range) / parts;
  // The largest power of ten not above the raw step. Range 120 in 5 parts: raw 24, magnitude 10;
  // 10 and 20 are too small, so the step is 50.
  double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double f : {1.0, 2.0, 5.0, 10.0}) {
    // Small ranges give fractional steps, which the lower bound lifts to 1: range 1 in 5 parts
    // gives 0.2, which rounds to 0 and becomes 1.
    if (f * magnitude >= raw) return std::max<int64_t>(1, static_cast<int64_t>(std::llround(f * magnitude)));
  }
  return std::max<int64_t>(1, static_cast<int64_t>(std::llround(10 * magnitude)));
}

// Integer division truncates toward zero, so negative values are rounded away from it by hand: -7
// with step 5 gives -((7 + 4) / 5) * 5 = -10. `step` must be above 0.
int64_t floorTo(int64_t v, int64_t step) { return (v >= 0 ? v / step : -((-v + step - 1) / step)) * step; }
// Mirrors floorTo: 7 with step 5 becomes -floorTo(-7, 5) = 10.
int64_t ceilTo(int64_t v, int64_t step) { return -floorTo(-v, step); }

// Day before month, both padded to two digits: 5 March gives "05.03".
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
    // A dot goes where the number of digits still to come is a multiple of three: 1234567 gets one
    // before the 2 and one before the 5, giving "1.234.567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

// Cairo, and what it pulls in (pixman, FreeType, fontconfig, the X11
// libraries), is loaded when the first chart is drawn rather than at
// start-up: about 1.8 MiB of resident memory that only this command needs.
#define MUHAFIZ_CAIRO_CALLS(X) \
  X(cairo_arc) \
  X(cairo_create) \
  X(cairo_destroy) \
  X(cairo_fill) \
  X(cairo_image_surface_create) \
  X(cairo_line_to) \
  X(cairo_move_to) \
  X(cairo_paint) \
  X(cairo_restore) \
  X(cairo_rotate) \
  X(cairo_save) \
  X(cairo_select_font_face) \
  X(cairo_set_font_size) \
  X(cairo_set_line_cap) \
  X(cairo_set_line_join) \
  X(cairo_set_line_width) \
  X(cairo_set_source_rgb) \
  X(cairo_show_text) \
  X(cairo_status_to_string) \
  X(cairo_stroke) \
  X(cairo_surface_destroy) \
  X(cairo_surface_flush) \
  X(cairo_surface_status) \
  X(cairo_surface_write_to_png_stream) \
  X(cairo_text_extents) \
  X(cairo_translate)

// One pointer per listed function, typed by decltype from the declaration in cairo.h. The operand
// is not evaluated, so naming the function here creates no link-time reference to the library.
struct CairoCalls {
#define MUHAFIZ_CAIRO_FIELD(f) decltype(&::f) f = nullptr;
  MUHAFIZ_CAIRO_CALLS(MUHAFIZ_CAIRO_FIELD)
#undef MUHAFIZ_CAIRO_FIELD
};

// The library's functions, loaded once (thread-safe); null when it or one
// of them cannot be loaded.
const CairoCalls* LoadCairo() {
  // The result is kept either way: after a failed load later calls return null without trying
  // again.
  static const CairoCalls* const loaded = []() -> const CairoCalls* {
    void* lib = dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    // Static because its address outlives the lambda. The library handle is never closed, so the
    // pointers stay valid.
    static CairoCalls calls;
// The return leaves the lambda at the first missing symbol, so a partly filled table never reaches
// a caller.
#define MUHAFIZ_CAIRO_LOAD(f) \
  if ((calls.f = reinterpret_cast<decltype(calls.f)>(dlsym(lib, #f))) == nullptr) return nullptr;
    MUHAFIZ_CAIRO_CALLS(MUHAFIZ_CAIRO_LOAD)
#undef MUHAFIZ_CAIRO_LOAD
    return &calls;
  }();
  return loaded;
}

// Requires LoadCairo() to have succeeded.
const CairoCalls& Cairo() { return *LoadCairo(); }

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { Cairo().cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { Cairo().cairo_destroy(c); }
};

// Cairo's write callback. It may be called several times for one image, so each piece is appended;
// `closure` is the std::string given to cairo_surface_write_to_png_stream.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Splits 0xRRGGBB into the 0 to 1 channels Cairo expects: the red of 0x2B2D31 is 0x2B = 43, so 43
// / 255, about 0.17.
void setRGB(cairo_t* cr, uint32_t rgb) {
  Cairo().cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0);
}

// Text with its anchor: `ax` 0 left, 0.5 centre, 1 right of (x, y); `y`
// is the vertical centre of the text.
void drawText(cairo_t* cr, const std::string& text, double x, double y, double ax) {
  cairo_text_extents_t ext;
  Cairo().cairo_text_extents(cr, text.c_str(), &ext);
  // Cairo places text by its baseline, and y_bearing is negative for ink above it. With y_bearing
  // -14 and height 14 the baseline lands at y + 7, which centres the ink on y.
  Cairo().cairo_move_to(cr, x - ext.x_advance * ax, y - (ext.y_bearing + ext.height / 2));
  Cairo().cairo_show_text(cr, text.c_str());
}

constexpr uint32_t kBackground = 0x2B2D31;  // Discord's dark embed background
constexpr uint32_t kGrid = 0x3F4147;
constexpr uint32_t kAxis = 0x9A9CA3;
constexpr uint32_t kText = 0xDBDEE1;

}  // namespace

GrowthChartLayout::GrowthChartLayout(sys_days first, sys_days last, const std::vector<GrowthPoint>& points)
    : first_(first) {
  // A reversed range shrinks to the single day `first`, so days_ is at least 1 and X can divide by
  // it.
  if (last < first) last = first;
  days_ = (last - first).count() + 1;
  bool any = false;
  int64_t lo = 0, hi = 0;
  for (const GrowthPoint& p : points) {
    if (p.day < first || p.day > last) continue;
    // The first point in range replaces the initial zeros, which would otherwise pull the scale
    // down to 0.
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
  // Counts of 100 to 200 give pad 10 and the range 90 to 210, hence step 50 and an axis from 50 to
  // 250. The lower end is not padded below 0.
  lo = std::max<int64_t>(0, lo - pad);
  hi = hi + pad;
  step_ = niceStep(hi - lo, 5);
  min_ = floorTo(lo, step_);
  max_ = ceilTo(hi, step_);
  // Y divides by max_ - min_, so the two must differ.
  if (max_ <= min_) max_ = min_ + step_;
}

// Each day owns an equal slot and its point sits in the middle, so a one-day chart has its point
// halfway across.
double GrowthChartLayout::X(sys_days day) const {
  const double slot = (right_ - left_) / static_cast<double>(days_);
  return left_ + slot * (static_cast<double>((day - first_).count()) + 0.5);
}

// Pixel rows grow downward, so min_ maps to bottom_ and max_ to top_.
double GrowthChartLayout::Y(double members) const {
  const double f = (members - static_cast<double>(min_)) / static_cast<double>(max_ - min_);
  return bottom_ - f * (bottom_ - top_);
}

util::Result<std::string> DrawGrowthChart(const std::vector<GrowthPoint>& points, sys_days first, sys_days last,
                                          const std::string& title) {
  // The same correction as in the layout's constructor; the date loop and the filter below use
  // this copy of the range.
  if (last < first) last = first;
  // One count per day: the later entry wins.
  std::map<sys_days, int64_t> byDay;
  for (const GrowthPoint& p : points) {
    if (p.day >= first && p.day <= last) byDay[p.day] = p.members;
  }
  std::vector<GrowthPoint> kept;
  // The map yields the days in ascending order, which the search for consecutive days further down
  // relies on.
  for (const auto& [day, members] : byDay) kept.push_back({day, members});
  const GrowthChartLayout layout(first, last, kept);

  // Must come before the first Cairo() call, which dereferences the pointer unchecked.
  if (LoadCairo() == nullptr) return util::Status::Internal("grafik çizilemedi: Cairo kitaplığı yüklenemedi");
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
      Cairo().cairo_image_surface_create(CAIRO_FORMAT_ARGB32, GrowthChartLayout::kWidth, GrowthChartLayout::kHeight));
  // Cairo reports a failed creation through the surface's status, not through a null pointer.
  if (Cairo().cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return util::Status::Internal(std::string("grafik yüzeyi oluşturulamadı: ") +
                                  Cairo().cairo_status_to_string(Cairo().cairo_surface_status(surface.get())));
  }
  // Declared after the surface and therefore destroyed before it.
  std::unique_ptr<cairo_t, ContextDeleter> context(Cairo().cairo_create(surface.get()));
  cairo_t* cr = context.get();

  setRGB(cr, kBackground);
  Cairo().cairo_paint(cr);
  Cairo().cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  // Title.
  setRGB(cr, kText);
  Cairo().cairo_set_font_size(cr, 28);
  drawText(cr, title, GrowthChartLayout::kWidth / 2.0, 30, 0.5);

  // Horizontal grid lines with the counts. Sizes are chosen for Discord's
  // preview, which shows the image at half its width.
  Cairo().cairo_set_font_size(cr, 20);
  Cairo().cairo_set_line_width(cr, 1);
  // Both ends are multiples of the step, so the last line falls exactly on the maximum.
  for (int64_t v = layout.minimum(); v <= layout.maximum(); v += layout.step()) {
    // A one-pixel line centred on a half coordinate fills one pixel row; on a whole one it would
    // blur over two.
    const double y = std::round(layout.Y(static_cast<double>(v))) + 0.5;
    setRGB(cr, kGrid);
    Cairo().cairo_move_to(cr, layout.left(), y);
    Cairo().cairo_line_to(cr, layout.right(), y);
    Cairo().cairo_stroke(cr);
    setRGB(cr, kText);
    drawText(cr, countLabel(v), layout.left() - 10, y, 1);
  }

  // Dates under the plot: at most about six labels, the last day always.
  const int64_t n = layout.dayCount();
  // Rounded up: 30 days give every 5th day. Days 0, 5, 10, 15 and 20 are labelled, 25 is dropped
  // as too near the end, and 29 is the last day.
  const int64_t every = std::max<int64_t>(1, (n + 5) / 6);
  for (int64_t i = 0; i < n; ++i) {
    const bool lastDay = i == n - 1;
    if (i % every != 0 && !lastDay) continue;
    if (!lastDay && n - 1 - i < every && i != 0) continue;  // would crowd the last label
    const sys_days day = first + std::chrono::days(i);
    const double x = layout.X(day);
    setRGB(cr, kAxis);
    Cairo().cairo_move_to(cr, std::round(x) + 0.5, layout.bottom());
    Cairo().cairo_line_to(cr, std::round(x) + 0.5, layout.bottom() + 6);
    Cairo().cairo_stroke(cr);
    setRGB(cr, kText);
    drawText(cr, dayLabel(day), x, layout.bottom() + 22, 0.5);
  }

  // Axes.
  setRGB(cr, kAxis);
  Cairo().cairo_set_line_width(cr, 1.5);
  Cairo().cairo_move_to(cr, layout.left(), layout.top());
  Cairo().cairo_line_to(cr, layout.left(), layout.bottom());
  Cairo().cairo_line_to(cr, layout.right(), layout.bottom());
  Cairo().cairo_stroke(cr);

  // Axis titles.
  setRGB(cr, kText);
  Cairo().cairo_set_font_size(cr, 18);
  // The day labels carry no year, so it stands here, as a span when the range crosses into another
  // year.
  const std::string dates =
      "Tarih (" + (yearLabel(first) == yearLabel(last) ? yearLabel(first) : yearLabel(first) + "–" + yearLabel(last)) +
      ")";
  drawText(cr, dates, (layout.left() + layout.right()) / 2, GrowthChartLayout::kHeight - 18, 0.5);
  // Moving the origin to the title's centre and turning a quarter to the left makes the text read
  // upward. The restore below is needed, or the data line would be drawn rotated too.
  Cairo().cairo_save(cr);
  Cairo().cairo_translate(cr, 18, (layout.top() + layout.bottom()) / 2);
  Cairo().cairo_rotate(cr, -M_PI / 2);
  drawText(cr, "Üye sayısı", 0, 0, 0.5);
  Cairo().cairo_restore(cr);

  if (kept.empty()) {
    Cairo().cairo_set_font_size(cr, 24);
    drawText(cr, "Bu aralıkta üye sayısı kaydı yok", (layout.left() + layout.right()) / 2,
             (layout.top() + layout.bottom()) / 2, 0.5);
  }

  // The line: runs of consecutive days joined, single days as dots.
  Cairo().cairo_set_source_rgb(cr, kGrowthLineRGB[0] / 255.0, kGrowthLineRGB[1] / 255.0, kGrowthLineRGB[2] / 255.0);
  Cairo().cairo_set_line_width(cr, 4);
  Cairo().cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  Cairo().cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // `j` runs to the end of the unbroken days from `i`. Days 1, 2, 3 and 5 give a line through the
  // first three and a dot for the fourth, so a gap in the records is left open.
  for (size_t i = 0; i < kept.size();) {
    size_t j = i;
    while (j + 1 < kept.size() && kept[j + 1].day - kept[j].day == std::chrono::days(1)) ++j;
    const double x0 = layout.X(kept[i].day), y0 = layout.Y(static_cast<double>(kept[i].members));
    if (i == j) {
      Cairo().cairo_arc(cr, x0, y0, 5, 0, 2 * M_PI);
      Cairo().cairo_fill(cr);
    } else {
      Cairo().cairo_move_to(cr, x0, y0);
      for (size_t k = i + 1; k <= j; ++k) {
        Cairo().cairo_line_to(cr, layout.X(kept[k].day), layout.Y(static_cast<double>(kept[k].members)));
      }
      Cairo().cairo_stroke(cr);
    }
    i = j + 1;
  }

  // Completes pending drawing before the pixels are read for the PNG.
  Cairo().cairo_surface_flush(surface.get());
  std::string png;
  const cairo_status_t written = Cairo().cairo_surface_write_to_png_stream(surface.get(), appendPng, &png);
  if (written != CAIRO_STATUS_SUCCESS) {
    return util::Status::Internal(std::string("grafik PNG olarak yazılamadı: ") +
                                  Cairo().cairo_status_to_string(written));
  }
  return png;
}

}  // namespace bot
