#include "internal/ui/panels/checkout/print_attention.h"

#include <algorithm>
#include <utility>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using print::StationRow;

namespace {

Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, int maxLines = 0) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color);
  st.MaxLines = maxLines;
  return c::KitLabel(ctx, th, st, text);
}

Dimensions Column(Context& ctx, const std::vector<gui::FlexChild>& children) {
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, children);
}

}  // namespace

c::StatusTone stationRowTone(const StationRow& row) {
  if (row.State == "failed") return c::ToneDanger;
  if (row.State == "printed") return c::ToneSuccess;
  if (row.State == "retrying") return c::ToneWarning;
  if (row.State == "rerouted") return row.Bad() ? c::ToneWarning : c::ToneSuccess;
  return c::ToneInfo;
}

Dimensions layoutStationRow(Context& ctx, const gui::Theme& th, const StationRow& row) {
  const c::ToneColors tone = c::semanticFor(th, stationRowTone(row));
  std::string where = !row.Remote            ? std::string("This till")
                      : row.HostName.empty() ? std::string("Another till")
                                             : row.HostName;
  if (!row.Detail.empty()) where += " \u00b7 " + row.Detail;
  const std::string label = row.Label();
  auto dot = [&](Context& k) { return c::StatusDot(k, tone.Accent, 8); };
  auto texts = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Column(k, {gui::Rigid([&](Context& x) {
                        return Text(x, th, row.StationName, 14, c::kWeightSemibold, th.Fg, 1);
                      }),
                      gui::Rigid([&](Context& x) {
                        return Text(x, th, where, 12, c::kWeightRegular, c::TextSec(th), 2);
                      })});
  };
  auto state = [&](Context& k) { return Text(k, th, label, 12, c::kWeightSemibold, tone.Text, 1); };
  const gui::Spacer gap{10, 0};
  return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(dot), gui::Rigid(gap), gui::Flexed(1, texts), gui::Rigid(gap),
            gui::Rigid(state)});
}

Dimensions layoutStationStrip(Context& ctx, const gui::Theme& th,
                              const std::vector<StationRow>& rows) {
  if (rows.empty()) return {};
  return c::Card(ctx, th, [&](Context& k) {
    // The card's content starts from no minimum: the rows take its width.
    k.Constraints.Min.X = k.Constraints.Max.X;
    std::vector<gui::FlexChild> children;
    auto header = [&](Context& x) {
      return Text(x, th, "STATION TICKETS", 12, c::kWeightSemibold, c::TextSec(th));
    };
    children.push_back(gui::Rigid(header));
    std::vector<std::function<Dimensions(Context&)>> lines;
    lines.reserve(rows.size());
    for (const StationRow& r : rows) {
      lines.emplace_back([&th, &r](Context& x) {
        return gui::Inset{4, 0, 4, 0}.Layout(x, [&](Context& y) {
          y.Constraints.Min.X = y.Constraints.Max.X;
          return layoutStationRow(y, th, r);
        });
      });
    }
    for (auto& l : lines) children.push_back(gui::Rigid(l));
    return Column(k, children);
  });
}

}  // namespace viza::ui::checkout
