// What the Print Label screen's source files share: the gate its bus
// subscription reaches the frame through, and its text helper.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/ui/components/buttons.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/panels/print/label_panel.h"

namespace viza::ui::print {

// The job events reach the screen on the frame while it lives: a handler
// still running when Stop unsubscribes, or its post still queued, finds
// the gate closed.
struct LabelPanel::JobEvents {
  std::mutex mu;
  gui::Frame* frame = nullptr;
  LabelPanel* panel = nullptr;

  static void Post(const std::shared_ptr<JobEvents>& self, viza::print::PrintJobEvent ev) {
    std::lock_guard lock(self->mu);
    if (self->frame == nullptr) return;
    self->frame->Post([self, ev = std::move(ev)] {
      LabelPanel* p;
      {
        std::lock_guard lock(self->mu);
        p = self->panel;
      }
      if (p) p->onJobEvent(ev);
    });
  }
  void Close() {
    std::lock_guard lock(mu);
    frame = nullptr;
    panel = nullptr;
  }
};

// A text at sp in the theme's face.
inline gui::Dimensions label(gui::Context& ctx, const gui::Theme& th, float sp, gui::Color color,
                             std::string_view text, int weight = 400) {
  return components::KitLabel(ctx, th, components::KitStyle(th, sp, weight, color), text);
}

}  // namespace viza::ui::print
