// The scale set-up screen: the scale's settings (enabled, protocol, serial
// port, tare), a test read, tare and zero, and a manual weight for the mock
// driver, each reported in one banner.
//
// The form is filled once from the module's settings on the first frame.
// Every button's work (a save rewrites the configuration file and may open a
// serial port; a test read waits up to 1.5 s) runs on one action, one at a
// time: a click while one runs is dropped, and the outcome is set on the
// frame. A save keeps the settings the screen has no field for (baud rate,
// unit override) as the module holds them.
//
// Lifecycle: Stop (and the destructor) cancels the action, which ends a test
// read, and waits for it up to a bound. Work still running then (a save,
// which takes no context) is left to finish on its own: it holds only the
// module and the logger, and its result goes nowhere. The module is shared,
// so it outlives such work.
//
// Thread-safety: the frame task's; the work only calls the module.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/modules/scale/config.h"
#include "internal/modules/scale/module.h"
#include "internal/ui/components/choice.h"
#include "internal/ui/gui/action.h"
#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/editor.h"
#include "internal/ui/gui/frame.h"
#include "internal/ui/gui/list.h"
#include "internal/ui/panel.h"

namespace viza::ui::scale_screen {

// The form as the save reads it.
struct ScaleForm {
  bool Enabled = false;
  std::string Protocol;
  std::string Port;
  std::string Tare;
};

// The settings to save: the form over `current` (whose baud rate and unit
// override stay). None when the tare is not a number ("Tare must be a
// number"); it is read as typed, so blanks around it make it invalid.
std::optional<::viza::scale::Config> scaleConfigFrom(const ScaleForm& form,
                                                     const ::viza::scale::Config& current);
// A number as typed: finite, no blanks. Empty text is none.
std::optional<double> parseNumber(std::string_view text);

struct PanelOptions {
  // How long Stop waits for a running action before leaving it to finish.
  std::chrono::milliseconds StopWait = std::chrono::seconds(2);
};

class Panel final : public ui::Panel, public Stoppable {
 public:
  // module may be null (the screen then says so); frame receives results.
  Panel(std::shared_ptr<::viza::scale::Module> module, gui::Frame& frame, base::Logger logger,
        PanelOptions opts = {});
  ~Panel() override;
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  std::string ID() const override { return "scale"; }
  std::string Title() const override { return "Hardware → Scale"; }
  std::string Icon() const override { return "scale"; }
  gui::Dimensions Layout(gui::Context& ctx, const gui::Theme& th) override;
  void Stop() override;

  components::Toggle enabledToggle;
  gui::Editor protocolEditor, portEditor, tareGramsEditor, manualWeightField, manualUnitEditor;

  const std::string& lastStatus() const { return lastStatus_; }
  const std::string& lastError() const { return lastError_; }
  bool busy() const { return act_.Busy(); }

 private:
  void loadDefaults();
  void handleEvents(gui::Context& ctx);
  void save();
  void setManual();
  void testRead();
  void runDriverAction(std::string name);
  // Runs fn on the action; its text goes to lastStatus_ (ok) or
  // lastError_. fn must not touch the screen.
  void run(std::string name, std::function<base::Result<std::string>(const base::Context&)> fn);
  gui::Dimensions row(gui::Context& ctx, const gui::Theme& th, std::string_view caption,
                      gui::WidgetRef control);
  gui::Dimensions editor(gui::Context& ctx, const gui::Theme& th, gui::Editor& e,
                         std::string_view hint);

  std::shared_ptr<::viza::scale::Module> module_;
  base::Logger logger_;
  const PanelOptions opts_;

  // The frame's.
  gui::Clickable saveBtn_, testReadBtn_, setManualBtn_, tareBtn_, zeroBtn_;
  gui::List list_;
  std::string lastStatus_;
  std::string lastError_;
  bool initialized_ = false;
  gui::Action<std::string> act_;
};

}  // namespace viza::ui::scale_screen
