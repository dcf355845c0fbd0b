// The sign-in controls of the identifier step: the e-mail / phone switch,
// the phone-country trigger and the country dialog with its search.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/base/strings.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/auth/prefs.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/cards.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/text.h"
#include "internal/ui/panels/auth/login_screen.h"

namespace viza::ui::auth_screen {
namespace {

using components::Accent;
using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Flex;
using gui::Point;
using gui::Spacing;

// How far the backdrop reaches around the dialog card, in pixels: the
// whole window whatever its size.
constexpr int kBackdropReach = 1 << 20;

// The colour comes by value, so the shared Accent keeps its own alpha; 36 of 255 gives a tint of
// about 14 per cent.
gui::Color WithAlpha(gui::Color c, std::uint8_t a) {
  c.A = a;
  return c;
}

// Sizes are written for a theme whose base text is 16 and follow it in proportion: sp 14 stays 14
// at a TextSize of 16 and becomes 17.5 at 20.
gui::TextStyle Scaled(const gui::Theme& th, float sp, int weight, gui::Color color,
                      gui::TextAlign align = gui::TextAlign::kStart) {
  return components::KitStyle(th, th.TextSize * sp / 16, weight, color, align);
}

Dimensions Label(Context& ctx, const gui::Theme& th, const gui::TextStyle& st, std::string_view s) {
  return components::KitLabel(ctx, th, st, s);
}

}  // namespace

// An unknown word is dropped, so a call here cannot leave both segments unselected. A known one
// also clears the status, which spoke of what was tried before the switch.
void LoginScreen::setLoginMethod(std::string_view method) {
  if (method != auth::kLoginEmail && method != auth::kLoginPhone) return;
  loginMethod_ = std::string(method);
  flow_.SetStatus({}, false);
  window_.Invalidate();
}

// Tries the remembered country, then the detected one; if that code is unknown too, selectCountry
// falls back to the default. `remember` is false because a guess must not be stored as though
// staff had picked it.
void LoginScreen::selectInitialCountry() {
  std::string code;
  if (auto prefs = authModule_.LoginPreferences()) code = prefs->Country(base::Background());
  if (code.empty()) code = auth::DetectPhoneCountry();
  selectCountry(code, false);
}

void LoginScreen::selectCountry(std::string_view code, bool remember) {
  auto [country, ok] = auth::PhoneCountryForCode(code);
  // An unknown code becomes the default country, so the trigger, the hint and the saved value all
  // follow the country found here, not the code passed in.
  if (!ok) country = auth::PhoneCountryForCode(auth::kDefaultPhoneCountry).first;
  selectedCountry_ = country;
  phoneField_.Hint = auth::ExampleNationalPhone(country.Code);
  if (!remember) return;
  // Parked first, because saveCountry may have to leave it waiting behind a save that is already
  // running.
  countryToSave_ = country.Code;
  saveCountry();
}

// Writes the parked code, one save at a time. While a save runs it returns and leaves the code
// parked for that save's completion to pick up. If B and then C are picked while A is being saved,
// C replaces B, and A and C are written in that order.
void LoginScreen::saveCountry() {
  auto prefs = authModule_.LoginPreferences();
  if (!prefs || countryToSave_.empty() || countrySave_->Busy()) return;
  // std::exchange empties countryToSave_ as the save starts, so a code found there later is a
  // newer pick.
  countrySave_->Run(
      {"login_country", "Phone country"},
      [prefs, code = std::exchange(countryToSave_, {})](
          const base::Context& ctx, const std::string&) { return prefs->SetCountry(ctx, code); },
      [this](gui::Outcome<void> got) {
        // A failed save is logged and not tried again, as its code is no longer parked; the
        // country stays selected on the screen.
        if (!got.Ok()) {
          logger_.Warn("save login country failed", {{"error", got.Value.error()}});
        }
        // Saves a country picked while this save ran. With none parked it returns at once, which
        // ends the chain.
        saveCountry();
      });
}

void LoginScreen::openCountryDialog() {
  countryDialogOpen_ = true;
  countrySearch_.Editor.SetText("");
  focusCountrySearch_ = true;
  // Each button sits at its country's index in countries_, so its press and hover state stays with
  // the country while the search changes the rows. They are made again only when there are too
  // few.
  if (countryBtns_.size() < countries_.size()) {
    countryBtns_.clear();
    countryBtns_.resize(countries_.size());
  }
  window_.Invalidate();
}

// Returns indexes into countries_, in list order, not positions on screen. Only the query is
// lower-cased here, so countryKeys_ must already hold lower-case text and run parallel to
// countries_. The query " GB " is searched as "gb"; a blank one lets every country through.
std::vector<int> LoginScreen::filteredCountryIndexes() const {
  const std::string query = base::ToLowerASCII(base::TrimASCIISpace(countrySearch_.Editor.Text()));
  std::vector<int> out;
  out.reserve(countries_.size());
  for (std::size_t i = 0; i < countryKeys_.size(); ++i) {
    const CountryKey& k = countryKeys_[i];
    // A part of a key is enough: "4" finds the calling codes 44 and 34 alike.
    if (query.empty() || k.name.find(query) != std::string::npos ||
        k.code.find(query) != std::string::npos || k.calling.find(query) != std::string::npos) {
      out.push_back(int(i));
    }
  }
  return out;
}

// Polls the rows the present search lets through; the index serves both countries_ and
// countryBtns_.
void LoginScreen::handleCountryClicksWithContext(Context& ctx) {
  if (!countryDialogOpen_) return;
  for (int i : filteredCountryIndexes()) {
    if (std::size_t(i) >= countryBtns_.size()) continue;
    if (countryBtns_[std::size_t(i)].Clicked(ctx)) {
      selectCountry(countries_[std::size_t(i)].Code, true);
      countryDialogOpen_ = false;
      window_.Invalidate();
      // The dialog is closed by this pick, so the remaining rows are not polled.
      return;
    }
  }
}

Dimensions LoginScreen::layoutMethodSelector(Context& ctx, const gui::Theme& th) {
  auto email = [&](Context& c) { return layoutMethodSegment(c, th, true); };
  auto phone = [&](Context& c) { return layoutMethodSegment(c, th, false); };
  // Fills the width, which the two equal weights then halve: 300 pixels give each segment 150.
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  return Flex{Axis::kHorizontal}.Layout(ctx, {gui::Flexed(1, email), gui::Flexed(1, phone)});
}

Dimensions LoginScreen::layoutMethodSegment(Context& ctx, const gui::Theme& th, bool email) {
  gui::Clickable& btn = email ? emailMethodBtn_ : phoneMethodBtn_;
  const bool selected = loginMethod_ == (email ? auth::kLoginEmail : auth::kLoginPhone);
  const std::string_view label = email ? "Email" : "Phone";
  const components::Palette p = components::P(th);
  const Point size{ctx.Constraints.Max.X, ctx.Dp(44)};
  auto face = [&](Context& c) {
    // Selection goes before hover, so the chosen segment keeps its tint under the pointer.
    const gui::Color fill = selected        ? WithAlpha(Accent, 36)
                            : btn.Hovered() ? components::RaisedRowHoverBg(th)
                                            : components::RaisedRowBg(th);
    const float r = float(c.Dp(9));
    // Rounded on the outer side only: top-left, top-right, bottom-right,
    // bottom-left.
    gui::FillShape(*c.Ops, fill,
                   gui::RoundedRectShape(gui::RectOfSize(size), email ? r : 0, email ? 0 : r,
                                         email ? 0 : r, email ? r : 0));
    Context in = c;
    in.Constraints = gui::Constraints::Exact(size);
    auto text = [&](Context& k) {
      return Label(
          k, th,
          Scaled(th, 14, selected ? components::kWeightSemibold : components::kWeightMedium,
                 selected ? Accent : p.TextSecondary),
          label);
    };
    // The expanded child draws nothing and takes the whole segment, which gives the label the full
    // height and width to be centred in.
    gui::Stack{gui::Direction::kCenter}.Layout(in, {gui::Expanded([&](Context& z) {
                                                      return Dimensions{z.Constraints.Min, 0};
                                                    }),
                                                    gui::Stacked(text)});
    return Dimensions{size, 0};
  };
  Context cc = ctx;
  cc.Constraints = gui::Constraints::Exact(size);
  const std::string lower = base::ToLowerASCII(label);
  // On screen the choice shows just by colour and weight, so the description says it in words.
  return btn.Layout(
      cc, face, fmt::format("Sign in with {}, {}", lower, selected ? "selected" : "not selected"));
}

Dimensions LoginScreen::layoutCountryTrigger(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::P(th);
  auto face = [&](Context& c) {
    // Drops any minimum width, so the trigger is as wide as its text and arrow and no wider.
    c.Constraints.Min.X = 0;
    return gui::Inset{0, 8, 0, 8}.Layout(c, [&](Context& k) {
      auto text = [&](Context& q) {
        return Label(q, th, Scaled(th, 14, components::kWeightMedium, p.TextSecondary),
                     fmt::format("{}  +{}", selectedCountry_.Code, selectedCountry_.CallingCode));
      };
      gui::Spacer g5{5, 0};
      auto chevron = [&](Context& q) {
        return components::LayoutIcon(q, components::IconArrowDropDown, p.TextTertiary, 16);
      };
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          k, {gui::Rigid(text), gui::Rigid(g5), gui::Rigid(chevron)});
    });
  };
  // The face has room for the code alone, such as "GB  +44"; the description gives the country's
  // full name.
  return countryBtn_.Layout(
      ctx, face,
      fmt::format("Phone country: {}, calling code +{}. Open country selector.",
                  selectedCountry_.Name, selectedCountry_.CallingCode));
}

// The controls are laid out into a recording, because the card's press area needs their measured
// size but has to go beneath them.
Dimensions LoginScreen::layoutCountryDialog(Context& ctx, const gui::Theme& th) {
  const components::Palette p = components::P(th);
  auto content = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    // The backdrop first (everything outside the card), then the card's own
    // area, then the card's controls above both.
    {
      const gui::Rect reach{{-kBackdropReach, -kBackdropReach}, {kBackdropReach, kBackdropReach}};
      // Presses outside the card are taken under a tag of their own, which tells them from presses
      // on the card.
      gui::OpStack a =
          gui::PushArea(*c.Ops, reach, gui::AreaSpec{&countryBackdrop_, gui::kTakePress, {}, {}});
      // Popped at once, so that the area stands alone and does not enclose what is added next.
      a.Pop();
    }
    gui::Macro m = c.Ops->Record();
    auto header = [&](Context& k) {
      auto title = [&](Context& q) {
        return Label(q, th, Scaled(th, 20, components::kWeightSemibold, th.Fg), "Choose a country");
      };
      auto close = [&](Context& q) {
        return components::SmallGhostButton(q, th, countryCloseBtn_, "Close");
      };
      return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(
          k, {gui::Flexed(1, title), gui::Rigid(close)});
    };
    auto note = [&](Context& k) {
      return Label(k, th, Scaled(th, 14, components::kWeightRegular, p.TextSecondary),
                   "Select the country for this phone number. Your choice is saved on this "
                   "device.");
    };
    auto search = [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return countrySearch_.Layout(k, th);
    };
    auto results = [&](Context& k) {
      // After the search field has taken this frame's typing.
      const std::vector<int> shown = filteredCountryIndexes();
      const int h = std::min(k.Constraints.Max.Y, k.Dp(kCountryResultsMaxHeightDp));
      Context r = k;
      // The height is exact however many countries match, so the dialog does not change size as
      // staff type. The cap gives way to the space left when the window is short.
      r.Constraints = gui::Constraints::Exact({k.Constraints.Max.X, h});
      if (shown.empty()) {
        auto none = [&](Context& q) {
          return Label(
              q, th,
              Scaled(th, 14, components::kWeightRegular, p.TextSecondary, gui::TextAlign::kMiddle),
              "No countries match your search.");
        };
        gui::Stack{gui::Direction::kCenter}.Layout(r, {gui::Expanded([&](Context& z) {
                                                         return Dimensions{z.Constraints.Min, 0};
                                                       }),
                                                       gui::Stacked(none)});
      } else {
        // Into the card's inset by the scrollbar's gutter: the thumb runs
        // there, clear of the rows.
        Context wide = r;
        wide.Constraints.Min.X = wide.Constraints.Max.X =
            r.Constraints.Max.X + r.Dp(gui::kScrollbarGutterDp);
        // `i` counts matches, and shown[i] turns it into a country index: with matches 4 and 9,
        // row 1 draws country 9.
        countryList_.Layout(wide, int(shown.size()), [&](Context& q, int i) {
          // Takes the gutter off again, so the rows keep the content's width.
          return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
              q, [&](Context& e) { return layoutCountryRow(e, th, shown[std::size_t(i)]); });
        });
      }
      // Reports the size without the gutter, or the list would make the column wider than its
      // other parts.
      return Dimensions{r.Constraints.Min, 0};
    };
    gui::Spacer g4{0, 4}, g16{0, 16}, g12{0, 12};
    // The results are the one flexible part, so a short window costs the list its height and
    // leaves the search field whole.
    const Dimensions d = Flex{Axis::kVertical}.Layout(
        c, {gui::Rigid(header), gui::Rigid(g4), gui::Rigid(note), gui::Rigid(g16),
            gui::Rigid(search), gui::Rigid(g12), gui::Flexed(1, results)});
    const gui::CallOp call = m.Stop();
    {
      // The card's inset lies outside the content: the area covers it too.
      const int in = c.Dp(24);
      const gui::Rect card{{-in, -in}, {d.Size.X + in, d.Size.Y + in}};
      // Lies over the backdrop, so a press on the card's bare space does not count as one outside
      // it. With an inset of 24 pixels and content of 400 by 300, it spans -24 to 424 across and
      // -24 to 324 down.
      gui::OpStack a =
          gui::PushArea(*c.Ops, card, gui::AreaSpec{&countryCard_, gui::kTakePress, {}, {}});
      a.Pop();
    }
    // Replayed last, to put the buttons, the field and the rows above both areas; added earlier,
    // they would lie under the card's area, which takes presses.
    call.Add(*c.Ops);
    return d;
  };
  return components::DialogTransition(ctx, th, content, kCountryDialogMaxWidthDp, 1);
}

// `index` is a position in countries_ and countryBtns_ and is not checked, so the buttons must
// have been made by openCountryDialog before a row is laid out.
Dimensions LoginScreen::layoutCountryRow(Context& ctx, const gui::Theme& th, int index) {
  const auth::PhoneCountry& country = countries_[std::size_t(index)];
  gui::Clickable& btn = countryBtns_[std::size_t(index)];
  const bool selected = country.Code == selectedCountry_.Code;
  const components::Palette p = components::P(th);
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  auto face = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto bg = [&](Context& k) {
      const gui::Color fill = selected        ? WithAlpha(Accent, 29)
                              : btn.Hovered() ? components::RowHoverBg(th)
                                              : gui::Color{};
      // A row neither selected nor hovered has the default colour, whose alpha of 0 means there is
      // nothing to fill.
      if (fill.A != 0) {
        gui::FillShape(*k.Ops, fill,
                       gui::RoundedRectShape(gui::RectOfSize(k.Constraints.Min), float(k.Dp(8))));
      }
      return Dimensions{k.Constraints.Min, 0};
    };
    auto row = [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return gui::Inset{10, 12, 10, 12}.Layout(k, [&](Context& q) {
        auto badge = [&](Context& z) { return countryCodeBadge(z, th, country.Code); };
        gui::Spacer g12{12, 0}, g12b{12, 0};
        auto name = [&](Context& z) {
          gui::TextStyle st =
              Scaled(th, 14, selected ? components::kWeightSemibold : components::kWeightRegular,
                     selected ? Accent : th.Fg);
          // Keeps a long country name from making its row taller than the others.
          st.MaxLines = 1;
          return Label(z, th, st, country.Name);
        };
        auto calling = [&](Context& z) {
          return Label(z, th, Scaled(th, 14, components::kWeightRegular, p.TextSecondary),
                       fmt::format("+{}", country.CallingCode));
        };
        auto mark = [&](Context& z) { return components::SelectionMark(z); };
        // The name takes the spare width, which pushes the calling code to the right. The mark and
        // its gap are added for the selected row alone, so no other row holds space for them.
        std::vector<gui::FlexChild> cells{gui::Rigid(badge), gui::Rigid(g12), gui::Flexed(1, name),
                                          gui::Rigid(calling)};
        if (selected) {
          cells.push_back(gui::Rigid(g12b));
          cells.push_back(gui::Rigid(mark));
        }
        return Flex{Axis::kHorizontal, Spacing::kStart, Alignment::kMiddle}.Layout(q, cells);
      });
    };
    return gui::Background(c, bg, row);
  };
  // The gap lies outside the button, so the space between two rows is neither tinted nor
  // clickable.
  return gui::Inset{0, 0, 4, 0}.Layout(ctx, [&](Context& c) {
    return btn.Layout(c, face,
                      fmt::format("{}, country code {}, calling code +{}", country.Name,
                                  country.Code, country.CallingCode));
  });
}

Dimensions LoginScreen::countryCodeBadge(Context& ctx, const gui::Theme& th,
                                         std::string_view code) {
  const components::Palette p = components::P(th);
  // A fixed size whatever the letters, so that the names beside the badges start in one column.
  const Point size{ctx.Dp(38), ctx.Dp(28)};
  gui::FillShape(*ctx.Ops, p.SurfaceSubtle,
                 gui::RoundedRectShape(gui::RectOfSize(size), float(ctx.Dp(7))));
  Context in = ctx;
  in.Constraints = gui::Constraints::Exact(size);
  auto text = [&](Context& k) {
    return Label(k, th, Scaled(th, 12, components::kWeightSemibold, p.TextSecondary), code);
  };
  gui::Stack{gui::Direction::kCenter}.Layout(in, {gui::Expanded([&](Context& z) {
                                                    return Dimensions{z.Constraints.Min, 0};
                                                  }),
                                                  gui::Stacked(text)});
  return {size, 0};
}

}  // namespace viza::ui::auth_screen
