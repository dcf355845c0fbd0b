#include "internal/ui/panels/checkout/print_attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::checkout::print_attention_test {
namespace {

using print::StationRow;
using ::testing::Contains;

BriskoTheme Theme(std::string_view mode) {
  auto th = NewBriskoTheme(mode);
  EXPECT_TRUE(th.ok());
  return *th;
}

std::optional<gui::testing::TextRecord> Find(const gui::testing::FrameRunner& fr,
                                             std::string_view text) {
  for (const auto& t : fr.Texts()) {
    if (t.Text == text) return t;
  }
  return std::nullopt;
}

class StationStripTest : public ::testing::Test {
 protected:
  void SetUp() override { gui::testing::EnsureGuiApplication(); }
};

TEST_F(StationStripTest, NoRowsDrawNoCard) {
  BriskoTheme th = Theme("light");
  gui::testing::FrameRunner fr({600, 400});
  const gui::Dimensions d =
      fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, {}); });
  EXPECT_EQ(d.Size, (gui::Point{0, 0}));
  EXPECT_TRUE(fr.Fills().empty());
  EXPECT_TRUE(fr.Texts().empty());
}

// Each row: its label in its tone's text colour, a dot in the tone's accent
// and the line saying where the ticket goes.
TEST_F(StationStripTest, RowsShowWhereEachTicketGoesInItsTone) {
  struct Case {
    StationRow row;
    std::string wantLabel, wantWhere;
    components::StatusTone wantTone;
  };
  const std::vector<Case> cases = {
      {{.StationName = "Bar", .State = "sent"}, "Sent", "This till", components::ToneInfo},
      {{.StationName = "Grill", .Remote = true, .HostName = "Back till", .State = "queued"},
       "Queued",
       "Back till",
       components::ToneInfo},
      {{.StationName = "Pizza", .Remote = true, .State = "failed", .Detail = "Relay error"},
       "Failed",
       "Another till \u00b7 Relay error",
       components::ToneDanger},
      {{.StationName = "Kitchen", .State = "printed"},
       "Submitted to printer",
       "This till",
       components::ToneSuccess},
      {{.StationName = "Wok",
        .Remote = true,
        .HostName = "Front",
        .State = "rerouted",
        .Detail = "Waiting for you to print it here"},
       "Rerouted",
       "Front \u00b7 Waiting for you to print it here",
       components::ToneWarning},
      {{.StationName = "Oven", .State = "rerouted", .Detail = "Printed here"},
       "Rerouted",
       "This till \u00b7 Printed here",
       components::ToneSuccess},
      {{.StationName = "Fryer", .State = "retrying"},
       "Printer problem",
       "This till",
       components::ToneWarning},
      {{.StationName = "Cold", .State = "confirmed"},
       "Confirmed",
       "This till",
       components::ToneInfo},
      {{.StationName = "Misc", .State = "odd"}, "odd", "This till", components::ToneInfo},
  };
  for (const char* mode : {"light", "dark"}) {
    BriskoTheme th = Theme(mode);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.row.StationName);
      EXPECT_EQ(stationRowTone(c.row), c.wantTone);
      // One row a strip, so that each colour is that row's.
      gui::testing::FrameRunner fr({600, 400});
      const gui::Dimensions d =
          fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, {c.row}); });
      EXPECT_EQ(d.Size.X, 600);
      EXPECT_TRUE(Find(fr, "STATION TICKETS").has_value());
      const components::ToneColors tone = components::semanticFor(*th.Theme, c.wantTone);
      auto label = Find(fr, c.wantLabel);
      ASSERT_TRUE(label.has_value());
      EXPECT_EQ(label->Color, tone.Text);
      EXPECT_TRUE(Find(fr, c.wantWhere).has_value());
      EXPECT_TRUE(Find(fr, c.row.StationName).has_value());
      EXPECT_FALSE(fr.FillsOf(tone.Accent).empty());
    }
  }
}

// The rows stay in the order given.
TEST_F(StationStripTest, RowsKeepTheirOrder) {
  BriskoTheme th = Theme("light");
  const std::vector<StationRow> rows = {{.StationName = "Zeta", .State = "sent"},
                                        {.StationName = "Alpha", .State = "sent"}};
  gui::testing::FrameRunner fr({600, 400});
  fr.Frame([&](gui::Context& ctx) { return layoutStationStrip(ctx, *th.Theme, rows); });
  auto zeta = Find(fr, "Zeta");
  auto alpha = Find(fr, "Alpha");
  ASSERT_TRUE(zeta && alpha);
  EXPECT_LT(zeta->Bounds.Min.Y, alpha->Bounds.Min.Y);
}

}  // namespace
}  // namespace viza::ui::checkout::print_attention_test
