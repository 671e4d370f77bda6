#include "bot/growth_chart.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace bot {
namespace {

using namespace std::chrono;

// A PNG decoded by Cairo, with a look at single pixels.
class Decoded {
 public:
  explicit Decoded(const std::string& png) : png_(png) {
    surface_ = cairo_image_surface_create_from_png_stream(&Decoded::read, this);
  }
  ~Decoded() { cairo_surface_destroy(surface_); }
  bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return cairo_image_surface_get_width(surface_); }
  int height() const { return cairo_image_surface_get_height(surface_); }

  // Whether some pixel within `radius` of (x, y) has the line's colour.
  bool lineNear(double x, double y, int radius = 2) const {
    for (int dy = -radius; dy <= radius; ++dy) {
      for (int dx = -radius; dx <= radius; ++dx) {
        if (isLine(static_cast<int>(x) + dx, static_cast<int>(y) + dy)) return true;
      }
    }
    return false;
  }
  // Whether any pixel of the column x (between rows y0 and y1) has it.
  bool lineInColumn(int x, int y0, int y1) const {
    for (int y = y0; y <= y1; ++y) {
      if (isLine(x, y)) return true;
    }
    return false;
  }

 private:
  static cairo_status_t read(void* closure, unsigned char* data, unsigned int length) {
    auto* self = static_cast<Decoded*>(closure);
    if (self->pos_ + length > self->png_.size()) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, self->png_.data() + self->pos_, length);
    self->pos_ += length;
    return CAIRO_STATUS_SUCCESS;
  }
  bool isLine(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return false;
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    uint32_t px;
    std::memcpy(&px, row + 4 * x, 4);
    const int r = (px >> 16) & 0xFF, g = (px >> 8) & 0xFF, b = px & 0xFF;
    auto near = [](int a, int want) { return a >= want - 12 && a <= want + 12; };
    return near(r, kGrowthLineRGB[0]) && near(g, kGrowthLineRGB[1]) && near(b, kGrowthLineRGB[2]);
  }

  std::string png_;
  size_t pos_ = 0;
  cairo_surface_t* surface_;
};

const sys_days kFirst = sys_days{2026y / December / 1};

// Cairo keeps the fonts it loaded (through fontconfig) for the life of the
// process; they are released at the end of the run so that the leak checker
// of the sanitizer build sees only what the chart itself leaves behind.
class CairoStaticData : public ::testing::Environment {
 public:
  void TearDown() override {
    cairo_debug_reset_static_data();
    FcFini();
  }
};
const ::testing::Environment* const kCairoStaticData =
    ::testing::AddGlobalTestEnvironment(new CairoStaticData);

TEST(GrowthChart, NoPointsGivesAnEmptyChartOfTheFullSize) {
  auto png = DrawGrowthChart({}, kFirst, kFirst + days(29), "Sunucu büyümesi");
  ASSERT_TRUE(png.ok()) << png.status().message();
  Decoded image(*png);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.width(), GrowthChartLayout::kWidth);
  EXPECT_EQ(image.height(), GrowthChartLayout::kHeight);
  const GrowthChartLayout layout(kFirst, kFirst + days(29), {});
  for (int x = static_cast<int>(layout.left()) + 2; x < layout.right(); x += 3) {
    ASSERT_FALSE(image.lineInColumn(x, static_cast<int>(layout.top()), static_cast<int>(layout.bottom())))
        << "line colour at x=" << x;
  }
}

TEST(GrowthChart, OnePointIsADotWhereItsDayAndCountAre) {
  const std::vector<GrowthPoint> points = {{kFirst + days(10), 120}};
  auto png = DrawGrowthChart(points, kFirst, kFirst + days(29), "Sunucu büyümesi");
  ASSERT_TRUE(png.ok());
  Decoded image(*png);
  ASSERT_TRUE(image.ok());
  const GrowthChartLayout layout(kFirst, kFirst + days(29), points);
  EXPECT_TRUE(image.lineNear(layout.X(points[0].day), layout.Y(120)));
  // Nothing in the columns of the other days.
  for (int d : {0, 5, 9, 11, 20, 29}) {
    const int x = static_cast<int>(layout.X(kFirst + days(d)));
    EXPECT_FALSE(image.lineInColumn(x, static_cast<int>(layout.top()), static_cast<int>(layout.bottom())))
        << "day " << d;
  }
}

TEST(GrowthChart, TwoHundredPointsFollowTheDataAndLeaveGapsOpen) {
  // 200 days of data over a 210-day range: a rising and falling count, with
  // no record on days 50 to 54 and nothing after day 199.
  std::vector<GrowthPoint> points;
  const sys_days last = kFirst + days(209);
  for (int d = 0; d < 205; ++d) {
    if (d >= 50 && d < 55) continue;
    points.push_back({kFirst + days(d), 1000 + (d < 100 ? d * 7 : 1400 - d * 7)});
  }
  ASSERT_EQ(points.size(), 200u);
  auto png = DrawGrowthChart(points, kFirst, last, "Sunucu büyümesi — son 210 gün");
  ASSERT_TRUE(png.ok());
  Decoded image(*png);
  ASSERT_TRUE(image.ok());
  EXPECT_EQ(image.width(), GrowthChartLayout::kWidth);
  EXPECT_EQ(image.height(), GrowthChartLayout::kHeight);
  const GrowthChartLayout layout(kFirst, last, points);
  EXPECT_LE(layout.minimum(), 1000);
  EXPECT_GE(layout.maximum(), 1000 + 99 * 7);
  for (const GrowthPoint& p : points) {
    ASSERT_TRUE(image.lineNear(layout.X(p.day), layout.Y(static_cast<double>(p.members))))
        << "day " << (p.day - kFirst).count();
  }
  // The gap and the days after the data stay empty.
  const int top = static_cast<int>(layout.top()), bottom = static_cast<int>(layout.bottom());
  for (int d : {51, 52, 53, 206, 209}) {
    EXPECT_FALSE(image.lineInColumn(static_cast<int>(layout.X(kFirst + days(d))), top, bottom)) << "day " << d;
  }
}

TEST(GrowthChart, PointsOutsideTheRangeAreLeftOutAndADayGivenTwiceKeepsItsLastCount) {
  const std::vector<GrowthPoint> points = {
      {kFirst - days(1), 5000}, {kFirst + days(3), 40}, {kFirst + days(4), 60}, {kFirst + days(4), 50},
      {kFirst + days(30), 9000}};
  const sys_days last = kFirst + days(6);
  auto png = DrawGrowthChart(points, kFirst, last, "x");
  ASSERT_TRUE(png.ok());
  Decoded image(*png);
  const GrowthChartLayout layout(kFirst, last, {{kFirst + days(3), 40}, {kFirst + days(4), 50}});
  EXPECT_LT(layout.maximum(), 100);  // the counts outside the range do not stretch the scale
  EXPECT_TRUE(image.lineNear(layout.X(kFirst + days(3)), layout.Y(40)));
  EXPECT_TRUE(image.lineNear(layout.X(kFirst + days(4)), layout.Y(50)));
  EXPECT_FALSE(image.lineNear(layout.X(kFirst + days(4)), layout.Y(60), 1));
}

}  // namespace
}  // namespace bot
