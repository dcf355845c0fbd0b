/*
 * Shows and edits the counter scale's configuration and lets staff try out its driver. Each frame,
 * Layout() fills the editors once from the module, turns clicks into actions and then draws the
 * form. Saving, setting a manual weight, reading, taring and zeroing all go through run(), which
 * does the work off the screen on one task at a time. The task holds the module by shared pointer
 * and gives back a text or an error, which run() stores in lastStatus_ or lastError_ for the
 * banner.
 */
#include "internal/ui/panels/scale/scale_panel.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "internal/base/textform.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::scale_screen {

namespace sc = ::viza::scale;
using gui::Context;
using gui::Dimensions;

namespace {

// Limits a test read to 1.5 seconds. A port that never answers would otherwise keep the action
// busy, and the panel drops clicks while it is.
constexpr auto kReadLimit = std::chrono::milliseconds(1500);

}  // namespace

// Returns nothing for empty text, for text that does not parse, and for infinity or NaN, so
// callers only ever hold a finite number. It sets no range, so that is left to them.
std::optional<double> parseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = base::ParseReal(text);
  if (!v.ok() || !std::isfinite(*v)) return std::nullopt;
  return *v;
}

std::optional<sc::Config> scaleConfigFrom(const ScaleForm& form, const sc::Config& current) {
  // Starts from the current configuration, so settings that the form does not show survive a save.
  sc::Config cfg = current;
  cfg.Enabled = form.Enabled;
  cfg.Protocol = form.Protocol.empty() ? "mock" : form.Protocol;
  cfg.Port = form.Port;
  // An empty tare means zero, not "unchanged": with 12.5 in force, clearing the field saves 0. The
  // text "abc" gives no configuration at all, so nothing is saved.
  cfg.TareOffsetG = 0;
  if (!form.Tare.empty()) {
    std::optional<double> tare = parseNumber(form.Tare);
    if (!tare) return std::nullopt;
    cfg.TareOffsetG = *tare;
  }
  return cfg;
}

// act_ is given logger_ and not the parameter, which has been moved from by then. This needs
// logger_ to be declared before act_ in the class.
Panel::Panel(std::shared_ptr<sc::Module> module, gui::Frame& frame, base::Logger logger,
             PanelOptions opts)
    : module_(std::move(module)),
      logger_(std::move(logger)),
      opts_(opts),
      act_(frame, {.Name = "Scale", .Logger = logger_}) {
  // The row's caption sits apart from the switch, so the switch is named here.
  enabledToggle.AccessibleName = "scale enabled";
}

// The completion handler in run() uses this object, so the action is stopped before any member is
// destroyed.
Panel::~Panel() { Stop(); }

void Panel::Stop() {
  // A save still writing or opening its port ends on its own: it holds only
  // the module and the logger, and its answer goes nowhere.
  act_.StopFor(opts_.StopWait);
}

void Panel::run(std::string name,
                std::function<base::Result<std::string>(const base::Context&)> fn) {
  // One action at a time: a second one is dropped, not queued, and the messages on screen stay as
  // they are.
  if (act_.Busy()) return;
  // Takes an old failure off the screen while the new action runs. The last success text is kept
  // and shows again until the result is in.
  lastError_.clear();
  // fn runs on the action's task and touches nothing of the screen.
  act_.Run(
      {name, {}},
      [fn = std::move(fn)](const base::Context& ctx, const std::string&) { return fn(ctx); },
      [this](gui::Outcome<std::string> got) {
        // Writes the members that Layout() reads. A failure leaves lastStatus_ alone, because the
        // banner prefers the error while there is one.
        if (got.Ok()) {
          lastStatus_ = *got.Value;
          return;
        }
        const base::Error& err = got.Value.error();
        // "not configured: open serial port …" is the driver's; staff are told
        // what to do, and the detail goes to the log.
        if (base::Is(err, sc::ErrNotConfigured)) {
          logger_.Warn("scale not configured", {{"error", err}});
          lastError_ = "The scale is not connected. Check its cable and the port below, then save.";
        } else {
          lastError_ = err.Message();
        }
      });
}

void Panel::loadDefaults() {
  // Fills the editors only once, so later frames do not overwrite what the user is typing. Without
  // a module the flag stays unset and the next frame tries again.
  if (initialized_ || !module_) return;
  const sc::Config cfg = module_->Config();
  enabledToggle.Value = cfg.Enabled;
  protocolEditor.SetText(cfg.Protocol);
  portEditor.SetText(cfg.Port);
  tareGramsEditor.SetText(base::FormatReal(cfg.TareOffsetG));
  manualUnitEditor.SetText("kg");
  // The manual weight is the one editor that gets no starting text, but it is limited to a single
  // line like the rest.
  for (gui::Editor* e :
       {&protocolEditor, &portEditor, &tareGramsEditor, &manualWeightField, &manualUnitEditor}) {
    e->SingleLine = true;
  }
  initialized_ = true;
}

void Panel::save() {
  const ScaleForm form{enabledToggle.Value, protocolEditor.Text(), portEditor.Text(),
                       tareGramsEditor.Text()};
  // Reads the configuration afresh instead of using the one the editors were filled from, so
  // changes made since to settings outside the form are not undone.
  std::optional<sc::Config> cfg = scaleConfigFrom(form, module_->Config());
  if (!cfg) {
    lastError_ = "Tare must be a number";
    return;
  }
  // The task gets its own copies of the module pointer, the logger and the configuration. It can
  // thus finish after the panel is gone, and typing during a save has no effect on it.
  run("scale-save",
      [module = module_, logger = logger_,
       cfg = *cfg](const base::Context&) -> base::Result<std::string> {
        // Takes no context: once begun, the configuration is written whole.
        BASE_TRY(module->SaveAndReconfigure(cfg));
        // Reached only after a successful save, because BASE_TRY returns the error before this
        // line.
        logger.Info("scale config saved", {{"protocol", cfg.Protocol}});
        return fmt::format("Saved (protocol={})", cfg.Protocol);
      });
}

void Panel::setManual() {
  std::optional<double> value = parseNumber(manualWeightField.Text());
  if (!value) {
    lastError_ = "Weight must be a number";
    return;
  }
  std::string unit = manualUnitEditor.Text();
  // An emptied unit falls back to kilograms: 0.512 with no unit is set and reported as "0.512 kg".
  // Any other text goes to the module unchecked.
  if (unit.empty()) unit = "kg";
  run("scale-manual",
      [module = module_, v = *value, unit](const base::Context&) -> base::Result<std::string> {
        BASE_TRY(module->SetManualWeight(v, unit, true));
        return fmt::format("Manual weight set: {} {}", base::FormatReal(v), unit);
      });
}

void Panel::testRead() {
  run("scale-read", [module = module_](const base::Context& life) -> base::Result<std::string> {
    std::shared_ptr<sc::Driver> d = module->Driver();
    // A missing driver is reported with the same error as an unconfigured one, so run() shows the
    // advice about the cable and the port.
    if (!d) return base::Error(sc::ErrNotConfigured);
    // Derived from the action's own context, so the read ends at the time limit or when the panel
    // stops, whichever comes first.
    base::CancelContext limited = base::WithTimeout(life, kReadLimit);
    sc::WeightReading r;
    base::Status st = d->Read(limited.ctx, &r);
    // Called before the status is looked at, so the timeout is released on failure as well as on
    // success.
    limited.cancel();
    if (!st.ok()) return st.error();
    return fmt::format("Read: {} {} ({})", base::FormatReal(r.Value), r.Unit, r.Status);
  });
}

// The name is used three times: it completes the action's name, selects the driver call and starts
// the message, so "tare" runs as "scale-tare" and ends in "tare ok". Every other name zeroes the
// scale.
void Panel::runDriverAction(std::string name) {
  run("scale-" + name, [module = module_, name](const base::Context&) -> base::Result<std::string> {
    std::shared_ptr<sc::Driver> d = module->Driver();
    base::Status st = !d               ? base::Status(base::Error(sc::ErrNotConfigured))
                      : name == "tare" ? d->Tare()
                                       : d->Zero();
    // The wrapped error must still match ErrNotConfigured, as run() tests for it to choose the
    // message for staff.
    if (!st.ok()) return base::Wrap(st.error(), name);
    return name + " ok";
  });
}

void Panel::handleEvents(Context& ctx) {
  // Every clickable takes its clicks; while an action runs they are dropped.
  const bool s = saveBtn_.Clicked(ctx), m = setManualBtn_.Clicked(ctx),
             r = testReadBtn_.Clicked(ctx), t = tareBtn_.Clicked(ctx), z = zeroBtn_.Clicked(ctx);
  if (!module_) return;
  struct {
    bool clicked;
    std::function<void()> action;
  } actions[] = {{s, [this] { save(); }},
                 {m, [this] { setManual(); }},
                 {r, [this] { testRead(); }},
                 {t, [this] { runDriverAction("tare"); }},
                 {z, [this] { runDriverAction("zero"); }}};
  // Goes through the clicks in a fixed order. If Save and Zero are both clicked in one frame, the
  // save makes act_ busy and the zero is skipped. A save refused for its tare starts nothing, so
  // the zero would then run.
  for (auto& a : actions) {
    if (!a.clicked || act_.Busy()) continue;
    // Also clears a complaint about a bad number, since save() and setManual() can return before
    // they reach run().
    lastError_.clear();
    a.action();
  }
}

Dimensions Panel::editor(Context& ctx, const gui::Theme& th, gui::Editor& e,
                         std::string_view hint) {
  const components::EditorStyle style = components::DefaultEditorStyle(th, e, hint);
  return components::borderedEditor(ctx, th, false, {}, {}, style);
}

Dimensions Panel::row(Context& ctx, const gui::Theme& th, std::string_view caption,
                      gui::WidgetRef control) {
  const components::Palette pal = components::PaletteFor(th);
  return gui::Inset{6, 0, 6, 0}.Layout(ctx, [&](Context& c) {
    auto cap = [&](Context& k) {
      // The caption is drawn at 14/16 of the theme's text size, so 14 where the theme has 16.
      return components::KitLabel(
          k, th,
          components::KitStyle(th, th.TextSize * 14 / 16, components::kWeightMedium,
                               pal.TextSecondary),
          caption);
    };
    // Captions take 30% of the width and controls 70% in each row, which lines the controls up
    // without a shared table.
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Flexed(0.3f, cap), gui::Flexed(0.7f, control)});
  });
}

Dimensions Panel::Layout(Context& ctx, const gui::Theme& th) {
  // The editors are filled before clicks are handled, so a save in the very first frame would not
  // write empty fields. Clicks are handled before drawing, so a complaint about a bad number shows
  // in the same frame.
  loadDefaults();
  handleEvents(ctx);
  if (!module_) {
    return gui::Inset::Uniform(12).Layout(ctx, [&](Context& c) {
      return components::KitLabel(
          c, th, components::KitStyle(th, th.TextSize, components::kWeightSemibold, th.Fg),
          "Scale module not initialised.");
    });
  }
  auto body = [&](Context& c) {
    auto enabled = [&](Context& k) {
      return row(k, th, "Enabled", [&](Context& b) { return enabledToggle.Layout(b, th); });
    };
    auto protocol = [&](Context& k) {
      return row(k, th, "Protocol",
                 [&](Context& b) { return editor(b, th, protocolEditor, "nci_7800 or mock"); });
    };
    auto port = [&](Context& k) {
      return row(k, th, "Serial port", [&](Context& b) {
        return editor(b, th, portEditor, "/dev/tty.usbserial-... or COM3");
      });
    };
    auto tare = [&](Context& k) {
      return row(k, th, "Tare (grams)",
                 [&](Context& b) { return editor(b, th, tareGramsEditor, "0"); });
    };
    auto saveW = [&](Context& k) {
      return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& b) {
        auto btn = [&](Context& x) {
          return components::PrimaryButton(x, th, saveBtn_, "Save scale settings");
        };
        return gui::Flex{gui::Axis::kHorizontal}.Layout(b, {gui::Rigid(btn)});
      });
    };
    auto heading = [&](Context& k) {
      return gui::Inset{16, 0, 0, 0}.Layout(k, [&](Context& b) {
        return components::KitLabel(
            b, th, components::KitStyle(th, th.TextSize, components::kWeightSemibold, th.Fg),
            "Mock driver");
      });
    };
    auto weight = [&](Context& k) {
      return row(k, th, "Manual weight",
                 [&](Context& b) { return editor(b, th, manualWeightField, "0.512"); });
    };
    auto unit = [&](Context& k) {
      return row(k, th, "Unit",
                 [&](Context& b) { return editor(b, th, manualUnitEditor, "kg / g / lb / oz"); });
    };
    auto buttons = [&](Context& k) {
      return gui::Inset{8, 0, 0, 0}.Layout(k, [&](Context& b) {
        auto set = [&](Context& x) {
          return components::SecondaryButton(x, th, setManualBtn_, "Set manual weight");
        };
        auto read = [&](Context& x) {
          return components::SecondaryButton(x, th, testReadBtn_, "Test read");
        };
        auto tareB = [&](Context& x) { return components::GhostButton(x, th, tareBtn_, "Tare"); };
        auto zero = [&](Context& x) { return components::GhostButton(x, th, zeroBtn_, "Zero"); };
        auto gap = gui::Spacer{8, 0};
        return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}
            .Layout(b, {gui::Rigid(set), gui::Rigid(gap), gui::Rigid(read), gui::Rigid(gap),
                        gui::Rigid(tareB), gui::Rigid(gap), gui::Rigid(zero)});
      });
    };
    const bool failed = !lastError_.empty();
    // An error hides the last success without erasing it. The reference stays valid because the
    // banner is drawn before this call returns.
    const std::string& shown = failed ? lastError_ : lastStatus_;
    auto banner = [&](Context& k) {
      return gui::Inset{12, 0, 0, 0}.Layout(k, [&](Context& b) {
        return components::StatusBanner(b, th,
                                        failed ? components::ToneDanger : components::ToneSuccess,
                                        shown, "", std::nullopt);
      });
    };
    std::vector<gui::FlexChild> kids = {
        gui::Rigid(enabled), gui::Rigid(protocol), gui::Rigid(port),
        gui::Rigid(tare),    gui::Rigid(saveW),    gui::Rigid(heading),
        gui::Rigid(weight),  gui::Rigid(unit),     gui::Rigid(buttons)};
    // Before the first action both texts are empty, and then the form has no banner at all.
    if (!shown.empty()) kids.push_back(gui::Rigid(banner));
    // Scrolls so that the banner stays reachable in a short window.
    return list_.Layout(
        c, 1, [&](Context& k, int) { return gui::Flex{gui::Axis::kVertical}.Layout(k, kids); });
  };
  return components::PageScaffold(
      ctx, th, "HARDWARE", "Scale",
      "Configure the counter scale and verify readings without leaving Viza.", std::nullopt, body);
}

}  // namespace viza::ui::scale_screen
