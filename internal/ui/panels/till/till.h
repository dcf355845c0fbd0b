// The till screen of checkout mode. Its content (cash shifts, the drawer
// count) is the till screen's own issue; until then it shows its title as
// the placeholder did. It is the example of a screen in a package of its
// own, built by one entry of the window's screen table.
//
// Thread-safety: Layout on the window's frame task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/ui/panel.h"

namespace viza::ui::till {

inline constexpr std::string_view kID = "till";
inline constexpr std::string_view kTitle = "Till";

class TillPanel final : public Panel {
 public:
  std::string ID() const override { return std::string(kID); }
  std::string Title() const override { return std::string(kTitle); }
  std::string Icon() const override { return "bar_chart"; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override {
    return title_.Layout(ctx, th);
  }

 private:
  PlaceholderPanel title_{std::string(kID), std::string(kTitle)};
};

std::shared_ptr<TillPanel> NewPanel();

}  // namespace viza::ui::till
