// What the Print Label screen's source files share: the frame's queue as
// its tasks reach it (results are posted while the screen lives and dropped
// after Stop) and its text helper.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/ui/components/buttons.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/panels/print/label_panel.h"

namespace viza::ui::print {

// Carries task results to the frame task while the screen lives.
struct LabelPanel::Inbox {
  std::mutex mu;
  gui::Frame* frame = nullptr;
  LabelPanel* panel = nullptr;

  static void Post(const std::shared_ptr<Inbox>& self, std::function<void(LabelPanel&)> fn) {
    std::lock_guard lock(self->mu);
    if (self->frame == nullptr) return;
    self->frame->Post([self, fn = std::move(fn)] {
      LabelPanel* p;
      {
        std::lock_guard lock(self->mu);
        p = self->panel;
      }
      if (p) fn(*p);
    });
  }
  void Close() {
    std::lock_guard lock(mu);
    frame = nullptr;
    panel = nullptr;
  }
};

// The wall-clock time at which the pending write-back goes out if no frame
// of the screen has sent it; one timer task at a time waits for it.
struct LabelPanel::WritebackTimer {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::uint64_t serial = 0;
  bool running = false;
};

// A text at sp in the theme's face.
inline gui::Dimensions label(gui::Context& ctx, const gui::Theme& th, float sp, gui::Color color,
                             std::string_view text, int weight = 400) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, weight, color), text);
}

}  // namespace viza::ui::print
