/*
 * Turns a picked product into a cart line, asking for its price and options first when it has a
 * variable price or option groups. OptionsConfigurator checks stock, looks up the product's groups
 * and parks the answer in pending_; drainStaged then adds the product directly or opens
 * productConfigurator. While the dialog is open, each frame's Layout lets Handle take clicks and
 * keys before anything is drawn, and a confirmed selection goes to the cart. The sale number noted
 * when the look-up starts is compared again before the add and while the dialog is open, so an
 * answer for one sale is not put into another.
 */
#include "internal/ui/panels/checkout/product_configurator.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/ui/components/buttons.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/loading.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/panels/checkout/cart_column.h"

namespace viza::ui::checkout {

namespace c = components;
using gui::Context;
using gui::Dimensions;
using ::viza::checkout::ProductOption;
using ::viza::checkout::ProductOptionGroup;
using ::viza::checkout::SearchResult;
using ::viza::checkout::SelectedOption;

namespace {

// Key shared by selected_ and optionBtns_. The group comes first, so a prefix test on "g1/" finds
// all the choices of group g1, with keys such as "g1/o2"; toggle and validate count that way.
std::string OptionKey(std::string_view group, std::string_view option) {
  return std::string(group) + "/" + std::string(option);
}

// Text that does not parse becomes nullopt, and each caller decides what that means: validate
// refuses it as a selling price, toggle charges zero for it, and the stock checks let the product
// or option through.
std::optional<base::Decimal> ParseDecimal(std::string_view text) {
  auto d = base::Decimal::Parse(base::TrimASCIISpace(text));
  if (!d.ok()) return std::nullopt;
  return *d;
}

// An option price that is not a number is charged as nothing, so its row
// shows none either: nothing sells below the price staff saw.
bool ShowsOptionPrice(std::string_view text) {
  if (text.empty() || text == "0" || text == "0.00") return false;
  return ParseDecimal(text).has_value();
}

// Sizes are given for a theme text size of 16 and scale with it: 12 becomes 15 when TextSize is
// 20.
Dimensions Text(Context& ctx, const gui::Theme& th, std::string_view text, float sp, int weight,
                gui::Color color, std::string_view face = {},
                gui::TextAlign align = gui::TextAlign::kStart) {
  gui::TextStyle st = c::KitStyle(th, sp * th.TextSize / 16, weight, color, align);
  // An empty face keeps the typeface that KitStyle chose.
  if (!face.empty()) st.Typeface = std::string(face);
  return c::KitLabel(ctx, th, st, text);
}

}  // namespace

// The least number of choices validate accepts for a group. Required with MinSelect 0 gives 1;
// MinSelect 3 with MaxSelect 2 gives 2; a MaxSelect of 0 or less sets no upper limit, so the
// minimum stands as it is.
int64_t groupMinimum(const ProductOptionGroup& g) {
  int64_t min = g.MinSelect;
  if (g.Required && min <= 0) min = 1;
  // A minimum above the maximum could never be met: the group would block
  // the product for good.
  if (g.MaxSelect > 0 && min > g.MaxSelect) min = g.MaxSelect;
  return min;
}

// The Available flag decides first, and stock can only take availability away: an option marked
// unavailable stays so whatever its stock.
bool optionAvailable(const ProductOption& o) {
  if (!o.Available) return false;
  if (o.TrackStock) {
    auto stock = ParseDecimal(o.AvailableStock);
    // Stock that cannot be read does not block the option; only a figure of zero or less does.
    if (!stock) return true;
    return stock->Sign() > 0;
  }
  return true;
}

// Enter in the price field only raises a flag, which Handle takes on its next run, so there is one
// path to confirming. The callback holds this, so the object must stay where it was built.
productConfigurator::productConfigurator() {
  priceField_.Label = "Selling price";
  priceField_.Hint = "0.00";
  priceField_.Editor.SingleLine = true;
  priceField_.OnSubmit = [this] { priceSubmitted_ = true; };
}

// Clears what the last product left behind before filling in the new one: option keys may repeat
// between products, and an old key would then show up as a choice nobody made.
void productConfigurator::Open(std::vector<ProductOptionGroup> groups, SearchResult product) {
  reveal_.Reset(0);
  product_ = std::move(product);
  groups_ = std::move(groups);
  selected_.clear();
  optionBtns_.clear();
  errorText_.clear();
  // Forgets the last product's tallest error, so that a long message there leaves no empty space
  // here.
  errorPlaceH_ = 0;
  priceSubmitted_ = false;
  priceField_.Error.clear();
  // A variable price starts at its minimum when there is one: price 12 with minimum 8 opens at 8.
  // Otherwise the field starts at the product's own price.
  const bool open = product_->VariablePrice && !product_->MinimumPrice.empty();
  priceField_.Editor.SetText(open ? product_->MinimumPrice : product_->Price);
  // The price is what staff type next; all of it, so typing replaces it.
  if (product_->VariablePrice) {
    priceField_.Editor.Focus();
    priceField_.Editor.SetCaret(priceField_.Editor.Len(), 0);
  }
  for (const ProductOptionGroup& g : groups_) {
    int available = 0;
    const ProductOption* only = nullptr;
    for (const ProductOption& o : g.Options) {
      // The lookup alone creates the button. Handle only searches the map, so an option without an
      // entry could not be clicked.
      optionBtns_[OptionKey(g.ID, o.ID)];
      if (optionAvailable(o)) {
        ++available;
        only = &o;
      }
    }
    // Chooses for staff only when exactly one option must be taken and exactly one can be.
    // MinSelect is read as it stands, so a required group with MinSelect 0 is left to staff. The
    // pointer is into groups_, which must not change before this call.
    if (g.Required && g.MinSelect == 1 && g.MaxSelect == 1 && available == 1) toggle(g, *only);
  }
}

void productConfigurator::Cancel() {
  product_.reset();
  groups_.clear();
  selected_.clear();
  optionBtns_.clear();
  errorText_.clear();
}

bool productConfigurator::isSelected(std::string_view groupID, std::string_view optionID) const {
  return selected_.contains(OptionKey(groupID, optionID));
}

// Picks an option or takes it back. Taking back is allowed even below the group's minimum, since
// validate checks that on confirming.
void productConfigurator::toggle(const ProductOptionGroup& g, const ProductOption& o) {
  const std::string key = OptionKey(g.ID, o.ID);
  if (auto it = selected_.find(key); it != selected_.end()) {
    selected_.erase(it);
    return;
  }
  const std::string prefix = g.ID + "/";
  if (g.MaxSelect == 1) {
    // In a single-choice group the new pick replaces the old one, so staff need not undo the
    // first.
    std::erase_if(selected_, [&](const auto& kv) { return kv.first.starts_with(prefix); });
  } else if (g.MaxSelect > 1) {
    const auto count = std::count_if(selected_.begin(), selected_.end(),
                                     [&](const auto& kv) { return kv.first.starts_with(prefix); });
    // With MaxSelect 3 and three chosen, a fourth is refused and the three stay as they were.
    if (count >= g.MaxSelect) {
      errorText_ = "Choose up to " + std::to_string(g.MaxSelect) + " from " + g.Name;
      return;
    }
  }
  // Name and price are copied at the moment of choosing, so the selection does not depend on
  // groups_ afterwards. An unreadable price is charged as zero.
  selected_[key] = SelectedOption{
      .OptionID = o.ID,
      .Name = o.Name,
      .GroupName = g.Name,
      .Quantity = base::Decimal(1),
      .UnitPrice = ParseDecimal(o.Price).value_or(base::Decimal(0)),
  };
  errorText_.clear();
}

// Returns the price and a message, where an empty message means accepted. The price is checked
// first, then the groups in their order, and the first failure is the one shown. A price of zero
// passes unless a minimum forbids it.
std::pair<base::Decimal, std::string> productConfigurator::validate() const {
  auto price = ParseDecimal(priceField_.Text());
  if (!price || price->Sign() < 0) return {base::Decimal(0), "Enter a valid selling price"};
  if (product_ && product_->VariablePrice) {
    const std::string& currency = product_->Currency;
    // A minimum that is empty or unreadable sets no lower limit.
    const auto min = ParseDecimal(product_->MinimumPrice);
    if (min && *price < *min) {
      return {*price, "Price must be at least " +
                          ::viza::base::FormatMoneyFixed(decimalText(*min), currency)};
    }
    // A maximum below the minimum would refuse every price: the minimum
    // holds alone.
    if (auto max = ParseDecimal(product_->MaximumPrice);
        max && max->Sign() > 0 && (!min || *max >= *min) && *price > *max) {
      // With minimum 5 and maximum 20, a price of 21 is refused here. With a maximum of 0 or 3 it
      // passes, as neither counts as a limit.
      return {*price, "Price must be no more than " +
                          ::viza::base::FormatMoneyFixed(decimalText(*max), currency)};
    }
  }
  for (const ProductOptionGroup& g : groups_) {
    // Goes through groupMinimum rather than MinSelect, so a required group with MinSelect 0 still
    // needs one choice.
    const int64_t min = groupMinimum(g);
    const std::string prefix = g.ID + "/";
    const auto count = std::count_if(selected_.begin(), selected_.end(),
                                     [&](const auto& kv) { return kv.first.starts_with(prefix); });
    if (count < min) {
      return {*price, "Choose at least " + std::to_string(min) + " from " + g.Name};
    }
    if (g.MaxSelect > 0 && count > g.MaxSelect) {
      return {*price, "Choose up to " + std::to_string(g.MaxSelect) + " from " + g.Name};
    }
  }
  return {*price, ""};
}

// Takes one frame's input and must run before that frame's Layout. The outcome is empty while
// staff are still choosing, done without a selection on cancel, and done with one on confirm.
configuratorOutcome productConfigurator::Handle(Context& ctx) {
  if (!Active()) return {};
  // Escape is the dialog's Cancel, Enter its one primary action.
  static const gui::KeyFilter kKeys[] = {{std::string(gui::kKeyEscape)},
                                         {std::string(gui::kKeyEnter)}};
  // The flag is taken and lowered in one step, so one Enter in the price field confirms once. An
  // Enter that arrives as a key event below joins the same variable.
  bool escape = false, enter = std::exchange(priceSubmitted_, false);
  for (const gui::KeyEvent& k : ctx.KeyEvents(kKeys)) {
    // The release of a key is skipped; otherwise one keystroke would count twice.
    if (k.State != gui::KeyState::kPress) continue;
    (k.Name == gui::kKeyEscape ? escape : enter) = true;
  }
  if (!errorText_.empty() && priceField_.Text() != errorPrice_) errorText_.clear();
  // Tested before confirm, so when both arrive in one frame the dialog closes and nothing is
  // added.
  if (cancelBtn_.Clicked(ctx) || escape) {
    Cancel();
    return {std::nullopt, true};
  }
  // Option clicks are applied before confirm is looked at, so a click and an Enter in the same
  // frame are validated together. Rows of unavailable options are buttons too, and their clicks
  // are turned down here.
  for (const ProductOptionGroup& g : groups_) {
    for (const ProductOption& o : g.Options) {
      auto it = optionBtns_.find(OptionKey(g.ID, o.ID));
      if (it != optionBtns_.end() && it->second.Clicked(ctx) && optionAvailable(o)) toggle(g, o);
    }
  }
  if (!confirmBtn_.Clicked(ctx) && !enter) return {};
  auto [price, msg] = validate();
  if (!msg.empty()) {
    errorText_ = std::move(msg);
    // Remembers the refused text, so that later frames can tell the price was edited and drop the
    // message.
    errorPrice_ = priceField_.Text();
    return {};
  }
  configuredSelection sel{.Product = *product_, .Price = price, .Options = {}};
  // Each chosen key once, even when the catalogue repeats an option id.
  std::set<std::string, std::less<>> taken;
  // Walks the groups instead of selected_, so the options of the line come in catalogue order,
  // whatever order they were picked in.
  for (const ProductOptionGroup& g : groups_) {
    for (const ProductOption& o : g.Options) {
      const std::string key = OptionKey(g.ID, o.ID);
      if (auto it = selected_.find(key); it != selected_.end() && taken.insert(key).second) {
        sel.Options.push_back(it->second);
      }
    }
  }
  // Clears the product and the choices, so it comes after sel has its own copies of them.
  Cancel();
  return {std::move(sel), true};
}

// Draws one option and its click area; the click itself is read by Handle. Needs an open product,
// whose currency the price is shown in.
Dimensions productConfigurator::optionRow(Context& ctx, const gui::Theme& th,
                                          const ProductOptionGroup& g, const ProductOption& o) {
  const c::Palette pal = c::PaletteFor(th);
  const std::string key = OptionKey(g.ID, o.ID);
  gui::Clickable& btn = optionBtns_[key];
  const bool selected = selected_.contains(key);
  const bool available = optionAvailable(o);
  const std::string name = available ? o.Name : o.Name + " \u00b7 unavailable";
  std::string caption = selected ? "Selected" : "Select";
  if (ShowsOptionPrice(o.Price)) {
    // The price text is formatted as it came; ShowsOptionPrice has already made sure that it is a
    // number.
    caption += " \u00b7 +" + ::viza::base::FormatMoneyFixed(o.Price, product_->Currency);
  }
  auto nameW = [&](Context& k) {
    // Fills the whole flexed share, which pushes the mark and the caption to the far edge.
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Text(k, th, name, 14, selected ? c::kWeightSemibold : c::kWeightRegular,
                available ? th.Fg : pal.TextDisabled);
  };
  auto mark = [&](Context& k) { return c::SelectionMark(k); };
  auto captionW = [&](Context& k) {
    // At its natural width: the name takes the rest.
    return Text(k, th, caption, 12, selected ? c::kWeightSemibold : c::kWeightRegular,
                selected ? c::Accent : pal.TextSecondary);
  };
  auto row = [&](Context& k) {
    std::vector<gui::FlexChild> kids{gui::Flexed(1, nameW)};
    const gui::Spacer gap{8, 0};
    if (selected) {
      kids.push_back(gui::Rigid(gap));
      kids.push_back(gui::Rigid(mark));
      kids.push_back(gui::Rigid(gap));
    } else {
      kids.push_back(gui::Rigid(gap));
    }
    kids.push_back(gui::Rigid(captionW));
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kMiddle}.Layout(
        k, kids);
  };
  auto background = [&](Context& k) {
    const gui::Point s = k.Constraints.Min;
    const float r = k.Metric.DpF(11);
    const gui::RectF outer = gui::ToRectF(gui::Rect{{0, 0}, s});
    if (selected) {
      // The ring is what remains of the accent shape after a smaller one is painted over it, so
      // the order of the two fills matters. At two pixels per dp the outer radius is 22, the ring
      // 2 and the inner radius 20, which keeps the ring even around the corners.
      const float ring = k.Metric.DpF(1);
      gui::FillShape(*k.Ops, c::Accent, gui::RoundedRectShape(outer, r));
      gui::FillShape(*k.Ops, c::MixColor(pal.SurfaceSubtle, c::Accent, 0.13f),
                     gui::RoundedRectShape(gui::RectF{{ring, ring}, {s.X - ring, s.Y - ring}},
                                           std::max(0.f, r - ring)));
    } else {
      const gui::Color fill =
          btn.Hovered() && available ? c::RaisedRowHoverBg(th) : c::RaisedRowBg(th);
      gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(outer, r));
    }
    return Dimensions{s, 0};
  };
  return gui::Inset{0, 0, 6, 0}.Layout(ctx, [&](Context& x) {
    x.Constraints.Min.X = x.Constraints.Max.X;
    // Only the minimum is raised, to 48dp, so a row can still grow with its content.
    x.Constraints.Min.Y = std::max(x.Constraints.Min.Y, x.Dp(48));
    return btn.Layout(
        x,
        [&](Context& b) {
          return gui::Background(b, background, [&](Context& y) {
            y.Constraints.Min.X = y.Constraints.Max.X;
            y.Constraints.Min.Y = std::max(y.Constraints.Min.Y, b.Dp(48));
            return gui::Inset{12, 14, 12, 14}.Layout(y, row);
          });
        },
        name + ", " + caption);
  });
}

Dimensions productConfigurator::layoutGroup(Context& ctx, const gui::Theme& th,
                                            const ProductOptionGroup& g) {
  const c::Palette pal = c::PaletteFor(th);
  // Agrees with groupMinimum: the caption says "Required" exactly when validate asks for at least
  // one choice.
  std::string caption = g.Required || g.MinSelect > 0 ? "Required" : "Optional";
  if (g.MaxSelect > 1) caption += " \u00b7 choose up to " + std::to_string(g.MaxSelect);
  auto nameW = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return Text(k, th, g.Name, 16, c::kWeightSemibold, th.Fg);
  };
  auto captionW = [&](Context& k) {
    return Text(k, th, caption, 12, c::kWeightRegular, pal.TextTertiary);
  };
  auto header = [&](Context& k) {
    return gui::Flex{gui::Axis::kHorizontal, gui::Spacing::kStart, gui::Alignment::kBaseline}
        .Layout(k, {gui::Flexed(1, nameW), gui::Rigid(captionW)});
  };
  std::vector<std::function<Dimensions(Context&)>> rows;
  rows.reserve(g.Options.size());
  for (const ProductOption& o : g.Options) {
    // The callbacks hold references to the theme, group and option, so they are good only within
    // this call.
    rows.emplace_back([this, &th, &g, &o](Context& k) { return optionRow(k, th, g, o); });
  }
  // Named: the children keep references to them until the layout below.
  const gui::Spacer gap8{0, 8};
  std::vector<gui::FlexChild> kids{gui::Rigid(header), gui::Rigid(gap8)};
  // Runs after rows is complete, because the children refer to its elements and a growing vector
  // could move them.
  for (auto& r : rows) kids.push_back(gui::Rigid(r));
  return gui::Inset{0, 0, 18, 0}.Layout(ctx, [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return gui::Flex{gui::Axis::kVertical}.Layout(k, kids);
  });
}

Dimensions productConfigurator::layoutContent(Context& ctx, const gui::Theme& th) {
  const c::Palette pal = c::PaletteFor(th);
  const bool variable = product_->VariablePrice;
  const std::string title = "Configure " + product_->Name;
  const std::string_view subtitle = variable ? "Set the selling price and options for this line."
                                             : "Choose the options for this line.";
  auto titleW = [&](Context& k) {
    return Text(k, th, title, 24, c::kWeightBold, th.Fg, gui::kDisplayFace);
  };
  auto subtitleW = [&](Context& k) {
    return Text(k, th, subtitle, 14, c::kWeightRegular, pal.TextSecondary);
  };
  auto price = [&](Context& k) {
    k.Constraints.Min.X = k.Constraints.Max.X;
    return priceField_.Layout(k, th);
  };
  // Measured before the list is laid out, because the list's height depends on it.
  const int errorPlace = errorPlaceHeight(ctx, th);
  // What the blocks under the list take at most, so that the buttons stay
  // whole on a short screen: the list gives way.
  const int reserved = ctx.Dp(20 + 52 + 12) + errorPlace;
  auto list = [&](Context& k) {
    // The list gets what is left after the reserve, at most 360dp and at least 96dp. At one pixel
    // per dp with an error place of 20, the reserve is 104: a height of 500 gives 360, 300 gives
    // 196, and 150 would leave 46, so the floor of 96 applies.
    k.Constraints.Max.Y = std::max(k.Dp(96), std::min(k.Constraints.Max.Y - reserved, k.Dp(360)));
    // The maximum was just cut, so the minimum is lowered with it to keep the constraints
    // consistent.
    k.Constraints.Min.Y = std::min(k.Constraints.Min.Y, k.Constraints.Max.Y);
    k.Constraints.Min.X = k.Constraints.Max.X;
    return groupList_.Layout(k, int(groups_.size()), [&](Context& e, int i) -> Dimensions {
      if (i < 0 || i >= int(groups_.size())) return {};
      e.Constraints.Min.X = e.Constraints.Max.X;
      return gui::Inset{0, gui::kScrollbarGutterDp, 0, 0}.Layout(
          e, [&](Context& g) { return layoutGroup(g, th, groups_[std::size_t(i)]); });
    });
  };
  auto error = [&](Context& k) {
    Dimensions d{{0, 0}, 0};
    if (!errorText_.empty()) d = Text(k, th, errorText_, 14, c::kWeightMedium, c::Danger);
    d.Size.Y = std::max(d.Size.Y, errorPlace);
    return d;
  };
  auto buttons = [&](Context& k) {
    // Builds the layout callback of one button. The label and the flag are captured by value
    // because they are parameters of half, gone by the time the callback runs.
    auto half = [&](gui::Clickable& b, std::string_view label, bool primary) {
      return [&th, &b, label, primary](Context& x) {
        x.Constraints.Min.X = x.Constraints.Max.X;
        return primary ? c::PrimaryButton(x, th, b, label) : c::SecondaryButton(x, th, b, label);
      };
    };
    auto cancel = half(cancelBtn_, "Cancel", false);
    auto confirm = half(confirmBtn_, "Add configured item", true);
    return gui::Flex{gui::Axis::kHorizontal}.Layout(
        k, {gui::Flexed(1, cancel), gui::Rigid(gui::Spacer{12, 0}), gui::Flexed(1, confirm)});
  };
  // Named: the children keep references to them until the layout below.
  const gui::Spacer gap6{0, 6}, gap12{0, 12}, gap18{0, 18}, gap20{0, 20};
  std::vector<gui::FlexChild> kids{gui::Rigid(titleW), gui::Rigid(gap6), gui::Rigid(subtitleW),
                                   gui::Rigid(gap20)};
  // A fixed price gets no field on screen, yet priceField_ still holds the text Open put there,
  // and validate reads the price from it.
  if (variable) {
    kids.push_back(gui::Rigid(price));
    kids.push_back(gui::Rigid(gap18));
  }
  if (!groups_.empty()) kids.push_back(gui::Rigid(list));
  kids.push_back(gui::Rigid(gap12));
  kids.push_back(gui::Rigid(error));
  kids.push_back(gui::Rigid(gap20));
  kids.push_back(gui::Rigid(buttons));
  return gui::Flex{gui::Axis::kVertical}.Layout(ctx, kids);
}

// The error's place above the buttons is kept whether or not an error shows:
// one line, or the tallest error since the dialog opened (measured in a
// recording that is dropped), so a refusal that comes or clears moves
// neither the buttons nor the centred dialog.
int productConfigurator::errorPlaceHeight(Context& ctx, const gui::Theme& th) {
  gui::Macro probe = ctx.Ops->Record();
  // A copy, so the caller's constraints stay untouched. It still writes to the same operation
  // list, which is recording at this point, so the measured text is not drawn.
  Context k = ctx;
  k.Constraints.Min = {0, 0};
  const int line = Text(k, th, "M", 14, c::kWeightMedium, c::Danger).Size.Y;
  const int shown =
      errorText_.empty() ? 0 : Text(k, th, errorText_, 14, c::kWeightMedium, c::Danger).Size.Y;
  probe.Stop();
  errorPlaceH_ = std::max({errorPlaceH_, line, shown});
  return errorPlaceH_;
}

Dimensions productConfigurator::Layout(Context& ctx, const gui::Theme& th) {
  if (!Active()) return {};
  // Open sets the reveal back to 0, so each opening plays the transition from its start.
  const float progress = reveal_.Value(ctx, 1, kConfiguratorReveal);
  const Dimensions d = c::DialogTransition(
      ctx, th, [&](Context& k) { return layoutContent(k, th); }, 620, progress);
  // Enter, or a price the error no longer fits, is taken by the next frame.
  if (priceSubmitted_ || (!errorText_.empty() && priceField_.Text() != errorPrice_)) {
    ctx.Invalidate();
  }
  return d;
}

namespace {

// A local read; the bound only ends a hang.
constexpr std::chrono::seconds kLookupDeadline{30};

// Uses the caller's frame if there is one and otherwise creates a queue that the configurator
// owns. A set own pointer later tells drainStaged and Layout that they must drain the queue
// themselves.
gui::Frame& FrameOf(gui::Frame* given, std::unique_ptr<gui::QueuedFrame>& own) {
  if (given != nullptr) return *given;
  own = std::make_unique<gui::QueuedFrame>();
  return *own;
}

}  // namespace

// The initialiser of lookup_ reads deps_ and fills ownFrame_, so the class must declare both
// before lookup_.
OptionsConfigurator::OptionsConfigurator(OptionsConfiguratorDeps deps)
    : deps_(std::move(deps)),
      lookup_(FrameOf(deps_.Frame, ownFrame_), gui::ActionOptions{
                                                   .Name = "Options look-up",
                                                   .Deadline = kLookupDeadline,
                                                   .Logger = deps_.Logger,
                                                   .Shown = [this] { return saleID(); },
                                               }) {}

// Stops the look-up before the members go, since its callbacks hold this.
OptionsConfigurator::~OptionsConfigurator() { Stop(); }

void OptionsConfigurator::Stop() { lookup_.Stop(); }

// Ties a look-up to the sale it was started for, as in "sale:7". Run gets this tag at the start,
// and Shown gives the current one for comparison.
std::string OptionsConfigurator::saleID() const {
  return deps_.Cart != nullptr ? "sale:" + std::to_string(deps_.Cart->Sale()) : std::string();
}

// Stays true from the start of the look-up until the dialog closes; pending_ covers the time
// between an answer arriving and drainStaged acting on it.
bool OptionsConfigurator::choosing() const {
  return dialog_.Active() || lookup_.Busy() || pending_.has_value();
}

// An empty text withdraws the message shown before.
void OptionsConfigurator::refuse(std::string text, bool scanned) {
  if (deps_.Refused) deps_.Refused(std::move(text), scanned);
}

// Entry point for a picked or scanned product. It never adds to the cart itself: it refuses,
// ignores a repeat, or starts a look-up whose answer finishConfigure handles.
void OptionsConfigurator::addOrConfigure(const SearchResult& product, bool scanned) {
  if (deps_.Cart == nullptr) return;
  if (product.StockStatus == 2 && !product.OnDemand) {
    refuse(product.Name + " is out of stock", scanned);
    return;
  }
  // Counts what the cart already holds: with stock 3, a product with 3 in the cart is refused and
  // one with 2 goes on. Unreadable stock does not block, and on-demand products skip the check.
  if (!product.OnDemand) {
    if (auto stock = ParseDecimal(product.AvailableStock);
        stock && deps_.Cart->QuantityForProduct(product.PublicID) >= *stock) {
      refuse(product.Name + " has reached available stock", scanned);
      return;
    }
  }
  if (lookup_.Busy()) {
    // The product being looked up again is that look-up; another one is
    // not dropped without a word.
    if (lookupFor_ != product.PublicID) {
      refuse("Still loading the options of " + lookup_.Subject().Label + ": pick " + product.Name +
                 " again after it",
             scanned);
      // Lets drainStaged withdraw this message as soon as the look-up is over.
      saidBusy_ = true;
    }
    return;
  }
  // The sale at the time of the pick. It travels with the answer, and finishConfigure compares it
  // with the sale in the cart by then.
  const uint64_t sale = deps_.Cart->Sale();
  // The work gets copies of the look-up function and the product ID, so it uses nothing of this
  // object while it runs.
  auto lookup = deps_.Lookup;
  auto work = [lookup, id = product.PublicID](const base::Context& ctx,
                                              const std::string&) -> base::Result<Groups> {
    if (!lookup) return base::Error("the catalogue is not ready");
    return lookup(ctx, id);
  };
  // Only stores the answer; drainStaged acts on it. A failed look-up is stored in the same way
  // with its message, so both outcomes pass the same sale check.
  auto reply = [this, product, scanned, sale](gui::Outcome<Groups> got) {
    pendingConfigure p{
        .result = product, .groups = {}, .errMsg = {}, .scanned = scanned, .sale = sale};
    if (got.Ok()) {
      p.groups = std::move(*got.Value);
    } else {
      p.errMsg = "Could not load product options: " + got.Value.error().Message();
    }
    pending_ = std::move(p);
  };
  // Answered for a sale no longer in the cart: staff may think the
  // product is in the sale they moved away from.
  auto unseen = [](const Groups&) { return std::string(kNotAddedSaleChanged); };
  // The product is noted only when the look-up was accepted, so that the busy check above compares
  // against the one really running.
  if (lookup_.Run({saleID(), product.Name}, std::move(work), std::move(reply), std::move(unseen))) {
    lookupFor_ = product.PublicID;
  }
  if (deps_.Frame != nullptr) deps_.Frame->Invalidate();
}

// The order matters. Draining the queue may fill pending_, so it comes first. The busy message is
// withdrawn before the answer is handled, or the empty text would wipe out a refusal that
// finishConfigure has just shown.
void OptionsConfigurator::drainStaged() {
  if (ownFrame_) ownFrame_->Drain();
  std::optional<pendingConfigure> p = std::exchange(pending_, std::nullopt);
  if (saidBusy_ && !lookup_.Busy()) {
    saidBusy_ = false;
    refuse("", false);
  }
  if (p) finishConfigure(std::move(*p));
}

// Called after the cart has changed, so the quantity shown includes the item just added.
void OptionsConfigurator::addedFlash(const SearchResult& product) {
  if (deps_.Added) {
    deps_.Added("Added " + product.Name + " \u00b7 " +
                ::viza::base::FormatQuantity(deps_.Cart->QuantityForProduct(product.PublicID)) +
                " in cart");
  }
  if (deps_.FocusSearch) deps_.FocusSearch();
}

// Settles one answer: dropped if the sale changed, refused if the look-up failed, passed to the
// dialog if there is something to ask, and otherwise added at once. A cart is taken for granted,
// since addOrConfigure starts no look-up without one.
void OptionsConfigurator::finishConfigure(pendingConfigure p) {
  if (deps_.Cart->Sale() != p.sale) {
    // The sale changed between the answer and this frame.
    lookup_.Notify(std::string(kNotAddedSaleChanged));
    return;
  }
  if (!p.errMsg.empty()) {
    refuse(std::move(p.errMsg), p.scanned);
    return;
  }
  if (p.result.VariablePrice || !p.groups.empty()) {
    // Kept for dropDialogOfGoneSale, which closes the dialog once the cart moves to another sale.
    dialogSale_ = p.sale;
    dialog_.Open(std::move(p.groups), std::move(p.result));
    refuse("", false);
    return;
  }
  if (base::Status st = deps_.Cart->AddItem(p.result); !st.ok()) {
    refuse(p.result.Name + ": " + st.error().Message(), p.scanned);
    return;
  }
  addedFlash(p.result);
}

void OptionsConfigurator::dropDialogOfGoneSale() {
  // The dialog is tested first, so the cart is not touched while no dialog is open; there may be
  // no cart at all then.
  if (!dialog_.Active() || deps_.Cart->Sale() == dialogSale_) return;
  // Parked, cleared or restored under the dialog: its line belongs to a
  // sale no longer here.
  refuse(dialog_.productName() + " was not added: the sale changed while its options were open",
         true);
  // Comes after the refusal, which still asks the dialog for the product's name.
  dialog_.Cancel();
}

// The check for a gone sale runs before Handle; the other way round, an Enter in this frame could
// add the line to the new sale. An answer drained here stays in pending_ until drainStaged picks
// it up.
Dimensions OptionsConfigurator::Layout(Context& ctx, const gui::Theme& th) {
  if (ownFrame_) ownFrame_->Drain();
  dropDialogOfGoneSale();
  configuratorOutcome out = dialog_.Handle(ctx);
  // The dialog has already closed itself by now, so everything is read from the selection it
  // returned.
  if (out.Selection) {
    deps_.Cart->AddConfiguredItem(out.Selection->Product, out.Selection->Price,
                                  out.Selection->Options);
    addedFlash(out.Selection->Product);
  }
  // Asks for another frame after the dialog closes, whether by confirm or by cancel.
  if (out.Done) ctx.Invalidate();
  if (!dialog_.Active()) return {ctx.Constraints.Min, 0};
  return dialog_.Layout(ctx, th);
}

}  // namespace viza::ui::checkout
