// Shared by the sidebar's tests and the window's: the two navigation tables
// the window shows, written out. The sidebar's tests draw them; the
// window's test checks that the tables it builds from its screen table are
// exactly these.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "internal/ui/brand/brand.h"
#include "internal/ui/sidebar.h"

namespace viza::ui {

struct NavRow {
  const char* section;
  const char* label;
  const char* panel;
  brand::Glyph glyph;
};

inline std::vector<NavRow> CheckoutNavRows() {
  using enum brand::Glyph;
  return {
      {"Sell", "Checkout", "checkout", kCart},
      {"Sell", "Orders", "orders", kList},
      {"Sell", "Incoming Orders", "incoming_orders", kTray},
      {"Sell", "Open Tabs", "saved_tabs", kPages},
      {"Recover", "Offline Orders", "offline_orders", kClock},
      {"Operate", "Till", "till", kBarChart},
      {"Operate", "Inventory", "inventory", kSquares},
      {"Operate", "Customers", "customers", kPerson},
      {"Operate", "Duties", "duties", kPerson},
      {"Device", "Printers", "printers", kPrinter},
      {"Device", "Checkout setup", "checkout_settings", kGear},
  };
}

inline std::vector<NavRow> ToolsNavRows() {
  using enum brand::Glyph;
  return {
      {"Overview", "Dashboard", "dashboard", kBarChart},
      {"Overview", "Duties", "duties", kPerson},
      {"Overview", "Incoming Orders", "incoming_orders", kTray},
      {"Print", "Print label", "print_label", kPrinter},
      {"Print", "Shipping labels", "print_shipping", kPrinter},
      {"Print", "Printers", "printers", kPrinter},
      {"Print", "Job history", "job_history", kClock},
      {"Hardware", "Scale", "scale", kSquares},
      {"Hardware", "Card reader", "stripe-terminal", kCart},
      {"System", "Settings", "settings", kGear},
  };
}

inline std::vector<NavEntry> NavEntriesOf(const std::vector<NavRow>& rows) {
  std::vector<NavEntry> out;
  for (const NavRow& r : rows) {
    out.push_back({r.section, r.label, r.panel, brand::GlyphPNG(r.glyph)});
  }
  return out;
}

// The window's two tables, as the sidebar is handed them.
inline NavTables WindowNavTables() {
  return {NavEntriesOf(CheckoutNavRows()), NavEntriesOf(ToolsNavRows())};
}

// `got` is `want` row for row.
inline void ExpectNavTable(const std::vector<NavEntry>& got, const std::vector<NavRow>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].label);
    EXPECT_EQ(got[i].Section, want[i].section);
    EXPECT_EQ(got[i].Label, want[i].label);
    EXPECT_EQ(got[i].PanelID, want[i].panel);
    EXPECT_EQ(got[i].IconData, brand::GlyphPNG(want[i].glyph));
  }
}

}  // namespace viza::ui
