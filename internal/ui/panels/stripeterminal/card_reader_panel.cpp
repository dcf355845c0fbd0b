/*
 * Draws the screen for pairing a Stripe card reader and runs its three jobs: pair, unpair and
 * fetch locations. On every frame Layout drops an outdated offline message, handles clicks, then
 * shows the form or the paired details according to the service's cached config. A click starts a
 * gui action whose work half calls the service and returns a plain value; its completion half
 * copies that value into the status, hint and field members which later frames draw. The jobs
 * share the status members, so handleEvents starts one only while none of them is busy. Offline
 * state and the store ID come through a storeResolver, which may be null.
 */
#include "internal/ui/panels/stripeterminal/card_reader_panel.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/base/strings.h"
#include "internal/base/utf8.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/module.h"
#include "internal/modules/connect/reachability.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::stripeterminal_screen {

namespace st = ::viza::stripeterminal;
using gui::Context;
using gui::Dimensions;
using namespace std::chrono_literals;

namespace {

// Covers the store lookup and the PairReader call together. The action's own deadline is 5s
// longer, 35s, so this limit expires first and the user sees the service's error.
constexpr auto kPairLimit = 30s;
constexpr auto kLocationsLimit = 20s;
// Shown whenever resolveStoreID returns an empty string, whatever the cause, for pairing and for
// fetching locations alike.
constexpr std::string_view kNoStore = "No store found — pair this device with Brisko first.";

// Returns an owned copy, so the result stays valid after the viewed text changes.
std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Adapts the connect module to the two lookups the panel needs. It shares ownership of the module,
// since AuthStore hands out a raw pointer to something reached through it; callers must not keep
// that pointer longer than the resolver. With a null module both lookups return null.
class moduleResolver final : public storeResolver {
 public:
  explicit moduleResolver(std::shared_ptr<connect::Module> m) : m_(std::move(m)) {}
  connect::AuthStore* AuthStore() override { return m_ ? &m_->AuthStore() : nullptr; }
  std::shared_ptr<connect::Reachability> Reachability() override {
    return m_ ? m_->Reachability() : nullptr;
  }

 private:
  std::shared_ptr<connect::Module> m_;
};

}  // namespace

// A null module is accepted: the panel then counts as not offline, and pairing or fetching ends
// with the no-store message.
std::shared_ptr<storeResolver> ModuleResolver(std::shared_ptr<connect::Module> module) {
  return std::make_shared<moduleResolver>(std::move(module));
}

// Joins the locations into one line. For a location "Front" with ID tml_1 and a nameless one with
// ID tml_2 the result is "Locations: Front — tml_1 · (unnamed) — tml_2". An empty list gives
// advice instead, so the result is never empty.
std::string locationsHint(const std::vector<st::Location>& locations) {
  if (locations.empty()) return "No Terminal locations found. Create one in Brisko Vuzur first.";
  std::string out = "Locations: ";
  for (std::size_t i = 0; i < locations.size(); ++i) {
    if (i > 0) out += " · ";
    const st::Location& l = locations[i];
    out += fmt::format("{} — {}", l.DisplayName.empty() ? "(unnamed)" : l.DisplayName, l.ID);
  }
  return out;
}

// A logger without a handler is replaced by the default one. Members are initialised in
// declaration order, not in the order written here, so window_ and logger_ must stay declared
// ahead of the three actions that use them.
Panel::Panel(std::shared_ptr<st::Service> svc, std::shared_ptr<storeResolver> connect,
             gui::Frame& window, base::Logger logger)
    : svc_(std::move(svc)),
      connect_(std::move(connect)),
      window_(window),
      logger_(logger.GetHandler() ? std::move(logger) : base::DefaultLogger()),
      // Past their own limits the calls answer for themselves; the actions'
      // deadlines only end a hang.
      pair_(window_,
            gui::ActionOptions{
                .Name = "Pair card reader", .Deadline = kPairLimit + 5s, .Logger = logger_}),
      unpair_(window_, gui::ActionOptions{.Name = "Unpair card reader", .Logger = logger_}),
      locations_(window_, gui::ActionOptions{.Name = "Fetch reader locations",
                                             .Deadline = kLocationsLimit + 5s,
                                             .Logger = logger_}) {}

// The callbacks given to the actions capture this, so the actions are stopped before any member is
// destroyed.
Panel::~Panel() { Stop(); }

void Panel::Stop() {
  pair_.Stop();
  unpair_.Stop();
  locations_.Stop();
}

bool Panel::isBusy() const { return pair_.Busy() || unpair_.Busy() || locations_.Busy(); }

// Also clears the offline mark, so a caller reporting an offline failure must set offlineErr_
// after this call, as onFetchLocations does.
void Panel::fail(std::string msg) {
  statusMsg_ = std::move(msg);
  statusErr_ = true;
  offlineErr_ = false;
}

// Unknown counts as online: a missing resolver or a missing Reachability gives false, and the
// request is then tried and reports its own failure.
bool Panel::offline() const {
  if (!connect_) return false;
  std::shared_ptr<connect::Reachability> r = connect_->Reachability();
  return r && r->DefinitelyOffline();
}

// Every failure collapses to an empty string: no resolver, no auth store, a failed load or a blank
// ID. Callers need a single test, and the load error is not passed on.
std::string Panel::resolveStoreID(const base::Context& ctx) const {
  if (!connect_) return "";
  connect::AuthStore* auth = connect_->AuthStore();
  if (auth == nullptr) return "";
  auto creds = auth->Load(ctx);
  if (!creds.ok()) return "";
  return trimmed(creds->StoreID);
}

void Panel::onPair() {
  statusMsg_.clear();
  statusErr_ = false;
  offlineErr_ = false;
  codeField.Error.clear();
  // The fields are read here and copied into req before the action starts, so typing during the
  // request can't change what is sent.
  const std::string code = trimmed(codeField.Text());
  // A blank code starts no action and is reported beside the field, not in the status line. The
  // panel stays idle, which handleEvents relies on when it goes on to the other clicks.
  if (code.empty()) {
    codeField.Error = "Registration code is required";
    return;
  }
  const st::PairRequest req{code, trimmed(labelField.Text()), trimmed(locationField.Text())};
  pair_.Run(
      {"card-reader", "Card reader"},
      [this, req](const base::Context& ctx, const std::string&) -> base::Result<Said> {
        Said out;
        // Refusals and service errors travel back as a Said value, not as an error result. The
        // completion's failure branch is therefore left for the action itself failing, for example
        // at its deadline.
        if (offline()) {
          out.msg = "Can't pair while offline — reconnect to Brisko and try again.";
          out.offline = true;
          return out;
        }
        // One timer spans both steps: if the store lookup takes 4s, about 26s remain for
        // PairReader.
        base::CancelContext limited = base::WithTimeout(ctx, kPairLimit);
        const std::string store = resolveStoreID(limited.ctx);
        if (store.empty()) {
          out.msg = std::string(kNoStore);
        } else if (auto cfg = svc_->PairReader(limited.ctx, store, req); !cfg.ok()) {
          out.msg = "Pairing failed: " + cfg.error().Message();
        } else {
          // Success has to pass false for the error flag; the failure branches above set only the
          // message and leave the flag at its default.
          out = Said{fmt::format("Reader paired ({}).", cfg->ReaderID), false};
        }
        // The branches above fill out and fall through instead of returning, so each of them
        // reaches this cancel and the timer is released.
        limited.cancel();
        return out;
      },
      [this](gui::Outcome<Said> got) {
        pair_.Forget();
        Said out = got.Ok() ? std::move(got.Value).value()
                            : Said{"Pairing failed: " + got.Value.error().Message()};
        // All three status members are written together, so no flag from an earlier result is left
        // attached to the new message.
        statusMsg_ = out.msg;
        statusErr_ = out.err;
        offlineErr_ = out.offline;
        // The code is cleared only after a successful pairing; after a failure it stays for
        // another try. Label and location are kept either way.
        if (!out.err) codeField.Editor.SetText("");
      });
}

// Needs neither a store ID nor a connection check, and passes no context on to the service. The
// previous status text stays up until the completion replaces it.
void Panel::onUnpair() {
  unpair_.Run(
      {"card-reader", "Card reader"},
      [this](const base::Context&, const std::string&) -> base::Result<void> {
        base::Status res = svc_->Unpair();
        if (!res.ok()) return res.error();
        return {};
      },
      [this](gui::Outcome<void> got) {
        unpair_.Forget();
        if (!got.Ok()) {
          fail("Failed to unpair: " + got.Value.error().Message());
          return;
        }
        statusMsg_ = "Reader unpaired.";
        statusErr_ = false;
        offlineErr_ = false;
      });
}

void Panel::onFetchLocations() {
  // The old list goes first, so a failed fetch leaves no earlier locations on screen.
  locHint_.clear();
  locations_.Run(
      {"card-reader", "Card reader"},
      [this](const base::Context& ctx, const std::string&) -> base::Result<Found> {
        // Carries both outcomes: an empty err.msg means the fetch worked, even if found is empty.
        Found out;
        if (offline()) {
          out.err = Said{"Can't fetch locations while offline.", true, true};
          return out;
        }
        base::CancelContext limited = base::WithTimeout(ctx, kLocationsLimit);
        const std::string store = resolveStoreID(limited.ctx);
        if (store.empty()) {
          out.err.msg = std::string(kNoStore);
        } else if (auto list = svc_->ListLocations(limited.ctx, store); !list.ok()) {
          out.err.msg = "Couldn't fetch locations: " + list.error().Message();
        } else {
          out.found = std::move(list).value();
        }
        limited.cancel();
        return out;
      },
      [this](gui::Outcome<Found> got) {
        locations_.Forget();
        Found out =
            got.Ok() ? std::move(got.Value).value()
                     : Found{Said{"Couldn't fetch locations: " + got.Value.error().Message()}, {}};
        // The message decides, not the error flag, because a successful fetch never touches err
        // and leaves its flag at the default.
        if (!out.err.msg.empty()) {
          fail(out.err.msg);
          // Must follow fail, which resets this mark. Layout uses it to remove the message once
          // the connection is back.
          offlineErr_ = out.err.offline;
          return;
        }
        // An empty list is not an error; the hint line then tells staff to create a location.
        locHint_ = locationsHint(out.found);
        // A location id staff typed is never replaced.
        if (!out.found.empty() && trimmed(locationField.Text()).empty()) {
          // The field is tested when the result arrives, so an ID typed during the fetch is kept
          // too. With tml_1 and tml_2 found and a blank field, tml_1 is filled in.
          locationField.Editor.SetText(out.found.front().ID);
        }
      });
}

// Runs before the widgets are laid out, so a started action already shows in the same frame.
// Requires a non-null svc_, because the jobs call it unchecked.
void Panel::handleEvents(Context& ctx) {
  // Every clickable takes all its clicks; while busy they are dropped.
  auto drain = [&](gui::Clickable& c) {
    // Several queued clicks on one button count as one, so a double click can't start a job twice.
    bool any = false;
    while (c.Clicked(ctx)) any = true;
    return any;
  };
  // All three are drained before the busy test. Testing first would leave clicks queued, and they
  // would fire once the running job ended.
  const bool pair = drain(pairBtn_), unpair = drain(unpairBtn_), fetch = drain(locationsBtn_);
  // One at a time: while one runs every click is dropped.
  if (isBusy()) return;
  // Pair takes precedence, and busy is tested again before each later job. If pair and fetch are
  // clicked in one frame, fetch is dropped when pairing starts, but still runs when a blank code
  // made onPair return early.
  if (pair) onPair();
  if (unpair && !isBusy()) onUnpair();
  if (fetch && !isBusy()) onFetchLocations();
}

// Shared by both views. Icon and gap keep their fixed size and the heading gets the remaining
// width.
Dimensions Panel::header(Context& ctx, const gui::Theme& th, std::string_view heading) {
  return gui::Inset{0, 0, 4, 0}.Layout(ctx, [&](Context& c) {
    auto icon = [&](Context& k) {
      return components::LayoutIcon(k, components::IconCreditCard, components::Accent, 24);
    };
    auto gap = gui::Spacer{10, 0};
    auto title = [&](Context& k) {
      gui::TextStyle s = gui::H6(th);
      s.Typeface = gui::kDisplayFace;
      s.Weight = components::kWeightSemibold;
      s.Color = th.Fg;
      return components::KitLabel(k, th, s, heading);
    };
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        c, {gui::Rigid(icon), gui::Rigid(gap), gui::Flexed(1, title)});
  });
}

// With no message it returns zero size before the inset is applied, so an empty status leaves no
// gap below the buttons.
Dimensions Panel::statusLine(Context& ctx, const gui::Theme& th) {
  if (statusMsg_.empty()) return Dimensions{};
  return gui::Inset{14, 0, 0, 0}.Layout(ctx, [&](Context& c) {
    // The size scales with the theme: a text size of 16 gives 14 here.
    return components::KitLabel(
        c, th,
        components::KitStyle(th, th.TextSize * 14 / 16, components::kWeightRegular,
                             statusErr_ ? components::Danger : components::Success),
        statusMsg_);
  });
}

Dimensions Panel::layoutForm(Context& ctx, const gui::Theme& th) {
  const components::Palette pal = components::PaletteFor(th);
  auto head = [&](Context& c) { return header(c, th, "In-person card reader (Stripe)"); };
  auto intro = [&](Context& c) {
    return gui::Inset{0, 0, 20, 0}.Layout(c, [&](Context& k) {
      return components::KitLabel(
          k, th,
          components::KitStyle(th, th.TextSize * 14 / 16, components::kWeightRegular,
                               pal.TextSecondary),
          "Pair a Stripe card reader (e.g. BBPOS WisePOS E) to accept in-person payments. Enter "
          "the code the reader shows in its settings screen, choose its Terminal location, then "
          "pair. Vuzur and Dedoz on this terminal will use the paired reader automatically.");
    });
  };
  auto form = [&](Context& c) {
    return components::ContentColumn(c, 460, [&](Context& k) {
      auto code = [&](Context& b) {
        return gui::Inset{0, 0, 14, 0}.Layout(b,
                                              [&](Context& x) { return codeField.Layout(x, th); });
      };
      auto label = [&](Context& b) {
        return gui::Inset{0, 0, 14, 0}.Layout(b,
                                              [&](Context& x) { return labelField.Layout(x, th); });
      };
      auto location = [&](Context& b) {
        return gui::Inset{0, 0, 6, 0}.Layout(
            b, [&](Context& x) { return locationField.Layout(x, th); });
      };
      auto fetch = [&](Context& b) {
        return gui::Inset{0, 0, 16, 0}.Layout(b, [&](Context& x) {
          auto btn = [&](Context& y) {
            return components::SmallGhostButton(y, th, locationsBtn_, "Fetch locations");
          };
          return gui::Flex{gui::Axis::kHorizontal}.Layout(x, {gui::Rigid(btn)});
        });
      };
      auto hint = [&](Context& b) {
        return gui::Inset{0, 0, 14, 0}.Layout(b, [&](Context& x) {
          return components::KitLabel(
              x, th,
              components::KitStyle(th, th.TextSize * 0.75f, components::kWeightRegular,
                                   pal.TextTertiary),
              locHint_);
        });
      };
      auto pair = [&](Context& b) {
        return components::PrimaryButton(b, th, pairBtn_, isBusy() ? "Pairing…" : "Pair reader");
      };
      auto status = [&](Context& b) { return statusLine(b, th); };
      // Collected in a vector because the hint is optional. The order of the pushes is the order
      // on screen.
      std::vector<gui::FlexChild> kids = {gui::Rigid(code), gui::Rigid(label), gui::Rigid(location),
                                          gui::Rigid(fetch)};
      // An empty hint is left out altogether, since its inset would still take up space.
      if (!locHint_.empty()) kids.push_back(gui::Rigid(hint));
      kids.push_back(gui::Rigid(pair));
      kids.push_back(gui::Rigid(status));
      return gui::Flex{gui::Axis::kVertical}.Layout(k, kids);
    });
  };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(head), gui::Rigid(intro), gui::Rigid(form)});
}

// Each row splits its width by the same fixed shares, so the values line up from row to row: a
// width of 400 gives 140 to the caption and 260 to the value.
Dimensions Panel::detailRow(Context& ctx, const gui::Theme& th, std::string_view caption,
                            std::string_view value) {
  const components::Palette pal = components::PaletteFor(th);
  return gui::Inset{6, 0, 6, 0}.Layout(ctx, [&](Context& c) {
    auto cap = [&](Context& k) {
      gui::TextStyle s = gui::Body2(th);
      s.Color = pal.TextTertiary;
      return components::KitLabel(k, th, s, caption);
    };
    auto val = [&](Context& k) {
      gui::TextStyle s = gui::Body2(th);
      s.Weight = components::kWeightMedium;
      s.Color = th.Fg;
      return components::KitLabel(k, th, s, value);
    };
    return gui::Flex{gui::Axis::kHorizontal}.Layout(
        c, {gui::Flexed(0.35f, cap), gui::Flexed(0.65f, val)});
  });
}

Dimensions Panel::layoutPaired(Context& ctx, const gui::Theme& th, const st::Config& cfg) {
  const components::Palette pal = components::PaletteFor(th);
  // Tests the trimmed text but returns the original, so only blank values turn into a dash.
  auto dash = [](const std::string& s) { return trimmed(s).empty() ? std::string("—") : s; };
  const std::string reader = cfg.ReaderLabel.empty() ? "Card reader" : cfg.ReaderLabel;
  // These strings are named locals because the row lambdas capture them by reference and detailRow
  // takes views; they must live until the Layout call at the end has returned.
  const std::string readerID = dash(cfg.ReaderID), location = dash(cfg.LocationID),
                    store = dash(cfg.StoreID);
  auto head = [&](Context& c) { return header(c, th, "Card reader paired"); };
  auto intro = [&](Context& c) {
    return gui::Inset{0, 0, 16, 0}.Layout(c, [&](Context& k) {
      return components::KitLabel(
          k, th,
          components::KitStyle(th, th.TextSize * 14 / 16, components::kWeightRegular,
                               pal.TextSecondary),
          "This terminal is paired with a Stripe card reader. Vuzur and Dedoz will select it "
          "automatically for in-person card payments.");
    });
  };
  auto card = [&](Context& c) {
    return components::ContentColumn(c, 460, [&](Context& k) {
      return components::Card(k, th, [&](Context& b) {
        auto r1 = [&](Context& x) { return detailRow(x, th, "Reader", reader); };
        auto r2 = [&](Context& x) { return detailRow(x, th, "Reader ID", readerID); };
        auto r3 = [&](Context& x) { return detailRow(x, th, "Location", location); };
        auto r4 = [&](Context& x) { return detailRow(x, th, "Store", store); };
        return gui::Flex{gui::Axis::kVertical}.Layout(
            b, {gui::Rigid(r1), gui::Rigid(r2), gui::Rigid(r3), gui::Rigid(r4)});
      });
    });
  };
  auto unpair = [&](Context& c) {
    return gui::Inset{18, 0, 0, 0}.Layout(c, [&](Context& k) {
      auto btn = [&](Context& b) {
        return components::SmallDangerButton(b, th, unpairBtn_, "Unpair / Change reader");
      };
      return gui::Flex{gui::Axis::kHorizontal}.Layout(k, {gui::Rigid(btn)});
    });
  };
  auto status = [&](Context& c) { return statusLine(c, th); };
  return gui::Flex{gui::Axis::kVertical}.Layout(
      ctx, {gui::Rigid(head), gui::Rigid(intro), gui::Rigid(card), gui::Rigid(unpair),
            gui::Rigid(status)});
}

Dimensions Panel::Layout(Context& ctx, const gui::Theme& th) {
  // Only messages marked as offline errors disappear by themselves, on the first frame after the
  // connection is no longer known to be down. Other errors stay until a later action replaces or
  // clears them.
  if (offlineErr_ && !offline()) {
    statusMsg_.clear();
    statusErr_ = false;
    offlineErr_ = false;
  }
  // One-time field setup, done before clicks are handled and before the fields are first drawn.
  if (!initialized_) {
    codeField.Label = "Registration code";
    codeField.Hint = "e.g. apple-river-stone";
    codeField.Required = true;
    codeField.ErrorBesideLabel = true;
    codeField.Editor.SingleLine = true;
    labelField.Label = "Reader label";
    labelField.Hint = "e.g. Front counter";
    labelField.Editor.SingleLine = true;
    locationField.Label = "Terminal location ID";
    locationField.Hint = "tml_...";
    locationField.Editor.SingleLine = true;
    list_.Axis = gui::Axis::kVertical;
    initialized_ = true;
  }
  // Must stay ahead of handleEvents and Cached, which both use svc_ without a null test.
  if (!svc_) {
    return gui::Inset::Uniform(12).Layout(ctx, [&](Context& c) {
      return components::KitLabel(
          c, th, components::KitStyle(th, th.TextSize, components::kWeightSemibold, th.Fg),
          "Card reader module not initialised.");
    });
  }
  handleEvents(ctx);
  // Read after the clicks are handled and held for the whole frame, so the choice of view and the
  // details shown come from the same config.
  const st::Config cfg = svc_->Cached();
  return list_.Layout(ctx, 1, [&](Context& c, int) {
    return gui::Inset::Uniform(4).Layout(c, [&](Context& k) {
      // The cached config alone picks the view; the completions of pair and unpair only set
      // messages and fields and never switch it themselves.
      return cfg.IsPaired() ? layoutPaired(k, th, cfg) : layoutForm(k, th);
    });
  });
}

}  // namespace viza::ui::stripeterminal_screen
