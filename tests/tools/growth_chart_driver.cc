// Draws a growth chart outside the bot, for the test that looks at it in a
// browser. Reads one JSON object on standard input:
//   {"first": "YYYY-MM-DD", "last": "YYYY-MM-DD", "title": "...",
//    "points": [["YYYY-MM-DD", members], ...]}
// and writes the PNG to standard output, then on standard error one JSON
// line with where each point must be: {"points": [[x, y], ...]} (the
// chart's layout). Exit status 2 on malformed input.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "bot/growth_chart.h"

namespace {

bool parseDay(const std::string& text, std::chrono::sys_days* out) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return false;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return false;
  *out = std::chrono::sys_days{ymd};
  return true;
}

}  // namespace

int main() {
  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  nlohmann::json in = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::chrono::sys_days first, last;
  if (!in.is_object() || !parseDay(in.value("first", ""), &first) || !parseDay(in.value("last", ""), &last) ||
      !in.contains("points") || !in["points"].is_array()) {
    std::cerr << "growth_chart_driver: malformed input\n";
    return 2;
  }
  std::vector<bot::GrowthPoint> points;
  for (const nlohmann::json& p : in["points"]) {
    std::chrono::sys_days day;
    if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_number_integer() ||
        !parseDay(p[0].get<std::string>(), &day)) {
      std::cerr << "growth_chart_driver: malformed point\n";
      return 2;
    }
    points.push_back({day, p[1].get<int64_t>()});
  }
  util::Result<std::string> png = bot::DrawGrowthChart(points, first, last, in.value("title", ""));
  if (!png.ok()) {
    std::cerr << png.status().message() << "\n";
    return 1;
  }
  std::cout << *png;
  const bot::GrowthChartLayout layout(first, last, points);
  nlohmann::json where = nlohmann::json::array();
  for (const bot::GrowthPoint& p : points) where.push_back({layout.X(p.day), layout.Y(static_cast<double>(p.members))});
  std::cerr << nlohmann::json{{"points", where}}.dump() << "\n";
  return 0;
}
