// The contract every screen of the window meets, its small optional
// capabilities (a screen meets those it needs; the window asks for them with
// dynamic_cast), and the stand-in for a screen that could not be built.
//
// Thread-safety: Layout and Refresh run on the window's frame task; Stop may
// run on any thread (the window's stop sequence).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/ui/gui/context.h"
#include "internal/ui/gui/theme.h"

namespace viza::ui {

class Panel {
 public:
  virtual ~Panel() = default;
  // The id the window registers the screen under.
  virtual std::string ID() const = 0;
  // Its icon's name, or empty.
  virtual std::string Icon() const = 0;
  // Draws the screen for one frame.
  virtual gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) = 0;
  virtual std::string Title() const = 0;
};

// Met by a screen that reloads its data each time it is shown.
class Refreshable {
 public:
  virtual ~Refreshable() = default;
  virtual void Refresh() = 0;
};

// Met by a screen with subscriptions or tasks of its own. The window's stop
// sequence calls Stop once the window is going, before the services the
// screen reads stop; the screen starts nothing after it.
class Stoppable {
 public:
  virtual ~Stoppable() = default;
  virtual void Stop() = 0;
};

// Met by a screen that also draws a row in the frame, above whichever screen
// is active. The window calls Banner on every frame of its main area; zero
// dimensions when there is nothing to show.
class FrameBanner {
 public:
  virtual ~FrameBanner() = default;
  virtual gui::Dimensions Banner(gui::Context& ctx, const gui::Theme& th) = 0;
  // The same in one line, for a window too short for the full row; the
  // window may put it beside another banner.
  virtual gui::Dimensions CompactBanner(gui::Context& ctx, const gui::Theme& th) {
    return Banner(ctx, th);
  }
  // Whether Banner would draw anything now, asked before it is laid out so
  // that a banner sharing its line can take the whole line when alone.
  virtual bool ShowsBanner() const { return true; }
};

// Met by the mode chooser, which covers the whole window until a mode is
// picked.
class ModeChoice {
 public:
  virtual ~ModeChoice() = default;
  // The mode ("checkout" or "tools") picked since the last call, which
  // clears it.
  virtual std::optional<std::string> TakeChoice() = 0;
  // Clears the pending choice and asks again.
  virtual void Reset() = 0;
};

// Met by the sign-in screen, which covers the whole window until staff are
// signed in.
class SignInFlow {
 public:
  virtual ~SignInFlow() = default;
  virtual void LoadSuggestions() = 0;
  virtual void ShowStoreSelector() = 0;
  // Back to the first step.
  virtual void Reset() = 0;
};

// Shows only its title, centred, in the fourth heading style.
class PlaceholderPanel final : public Panel {
 public:
  PlaceholderPanel(std::string id, std::string title, std::string icon = {})
      : id_(std::move(id)), title_(std::move(title)), icon_(std::move(icon)) {}

  std::string ID() const override { return id_; }
  std::string Icon() const override { return icon_; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  std::string Title() const override { return title_; }

 private:
  std::string id_;
  std::string title_;
  std::string icon_;
};

PlaceholderPanel NewPlaceholderPanel(std::string_view id, std::string_view title);

}  // namespace viza::ui
