/*
 * Turns clicks, presses and typed digits into new values, then paints the widgets from those
 * values, so an input shows in the same frame that takes it. The parts a user can press all pass
 * through clickable(), which gives them one hover shade, focus outline and accessible role. An
 * open dropdown records its backdrop and list into a macro that is deferred, which puts them over
 * whatever the screen draws later. The stepper holds its number twice, as Value and as the
 * editor's text, and the button handlers and syncEditor must keep the two in step.
 */
#include "internal/ui/components/choice.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "internal/ui/components/buttons.h"
#include "internal/ui/components/icons.h"
#include "internal/ui/components/text_field.h"
#include "internal/ui/gui/layout.h"

namespace viza::ui::components {

using gui::Alignment;
using gui::Axis;
using gui::Context;
using gui::Dimensions;
using gui::Direction;
using gui::Flex;
using gui::Inset;
using gui::Point;
using gui::Stack;
using gui::WidgetRef;

namespace {

// A list taller than this scrolls: it then fits below a trigger in any
// window the till uses.
constexpr float kListMaxHeightDp = 320;
// The backdrop reaches this far from the trigger in every direction, which
// covers the window wherever the trigger sits.
constexpr int kBackdropReach = 1'000'000;

// Two rounded rectangles giving a 1-pixel border.
void BorderedFill(Context& ctx, Point size, int radius, Color border, Color fill) {
  if (size.X <= 0 || size.Y <= 0) return;
  gui::FillShape(*ctx.Ops, border, gui::RoundedRectShape(gui::RectOfSize(size), float(radius)));
  // The fill is inset by one pixel on each side and its radius shrinks by one, so the border keeps
  // its width around the corners. A 300 × 48 box gets an inner rectangle from (1, 1) to (299, 47).
  // A 2 × 2 box leaves nothing inside and shows the border colour alone.
  const gui::RectF inner{{1, 1}, {float(size.X - 1), float(size.Y - 1)}};
  if (inner.Empty()) return;
  gui::FillShape(*ctx.Ops, fill, gui::RoundedRectShape(inner, float(std::max(0, radius - 1))));
}

// The kit's clickable: the hover or focus shade and the ripples over the
// content, the hand cursor, the 44-dp minimum and the focus outline.
Dimensions clickable(Context& ctx, gui::Clickable& c, float radiusDp, Color under,
                     WidgetRef content, std::string_view description,
                     gui::Role role = gui::Role::kButton) {
  auto decorated = [&](Context& k) {
    auto shade = [&](Context& s) {
      gui::ClickableDecoration(s, c, s.Constraints.Min, float(s.Dp(radiusDp)), ButtonShade(under));
      return Dimensions{s.Constraints.Min, 0};
    };
    // Stack paints its children in the order listed, so the shade lands over the content.
    // layoutTrigger lists its background first for the opposite result. An expanded child takes
    // its size from Constraints.Min.
    return Stack{}.Layout(k, {gui::Stacked(content), gui::Expanded(shade)});
  };
  auto pointer = [&](Context& k) { return PointerClickable(k, c, decorated); };
  // The nested closures hold this function's locals by reference, so they are valid only while
  // this call runs and must not be stored.
  return c.Layout(ctx, pointer, description, role);
}

// Succeeds only when the whole text is one number that fits an int. "12a" fails because parsing
// stops before the end, and an overflowing number fails through ec. On failure out is left
// untouched, so callers can keep their old value. A leading minus is accepted here; it is the
// stepper's Filter that keeps one from being typed.
bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = v;
  return true;
}

}  // namespace

Color dropdownBorderColor(const Theme& th) { return BorderColor(th); }
Color dropdownBgColor(const Theme& th) { return P(th).SurfaceSubtle; }

// At a bound the fill moves towards the page: darker than usual in the dark theme, paler in the
// light one.
Color stepperBg(const Theme& th, bool atBound) {
  if (IsDark(th)) return gui::Rgb(atBound ? 0x18181B : 0x27272A);
  return gui::Rgb(atBound ? 0xF1F5F9 : 0xE2E8F0);
}

Color stepperDisabledText(const Theme& th) { return gui::Rgb(IsDark(th) ? 0x52525B : 0xCBD5E1); }

Color toggleOffColor(const Theme& th) {
  const Palette p = P(th);
  return IsDark(th) ? p.Border : p.TextDisabled;
}

// Dropdown

Dimensions Dropdown::Layout(Context& ctx, const Theme& th) {
  changed = false;
  // The backdrop is read before the trigger and the rows, so a press outside closes the list first
  // and a row's click still gets handled below. The address of the backdrop member is the tag, so
  // a Dropdown that moves in memory while open would lose these events.
  for (const gui::Event& e : ctx.Events(&backdrop)) {
    const auto* p = std::get_if<gui::PointerEvent>(&e);
    if (p != nullptr && p->Kind == gui::PointerKind::kPress) expanded = false;
  }
  while (items.size() < Items.size()) items.emplace_back();
  while (toggle.Clicked(ctx)) expanded = !expanded;
  // Runs over Items, not items: the clickables are never removed, so after the list shrinks the
  // surplus ones are simply not read. The growth loop above makes items[i] valid for each index
  // here.
  for (std::size_t i = 0; i < Items.size(); ++i) {
    while (items[i].Clicked(ctx)) {
      // Picking the current item again closes the list without reporting a change.
      if (int(i) != Selected) {
        Selected = int(i);
        changed = true;
      }
      expanded = false;
    }
  }
  auto caption = [&](Context& c) { return fieldCaption(c, th, Label, false, kWeightRegular); };
  auto trigger = [&](Context& c) { return layoutTrigger(c, th); };
  std::vector<gui::FlexChild> rows;
  if (!Label.empty()) rows.push_back(gui::Rigid(caption));
  rows.push_back(gui::Rigid(trigger));
  return Flex{Axis::kVertical, gui::Spacing::kStart, Alignment::kStart}.Layout(ctx, rows);
}

Dimensions Dropdown::layoutTrigger(Context& outer, const Theme& th) {
  Context ctx = outer;
  ctx.Constraints.Min.X = ctx.Constraints.Max.X;
  ctx.Constraints.Min.Y = std::max(ctx.Constraints.Min.Y, ctx.Dp(48));
  ctx.Constraints = ctx.Constraints.Normalized();
  // Guards both reads of Items[Selected] below. With three items, -1 and 7 both give an empty
  // trigger and an empty description, while Selected itself is left as the owner set it.
  const bool hasSelection = Selected >= 0 && Selected < int(Items.size());
  auto text = [&](Context& c) {
    c.Constraints.Min.X = 0;
    if (!hasSelection) return Dimensions{c.Constraints.Constrain({0, 0}), 0};
    gui::TextStyle st = KitStyle(th, th.TextSize * 14 / 16, kWeightRegular, th.Fg);
    st.MaxLines = 1;
    return KitLabel(c, th, st, Items[std::size_t(Selected)]);
  };
  auto arrow = [&](Context& c) {
    return LayoutIcon(c, expanded ? IconArrowDropUp : IconArrowDropDown, TextTer(th), 22);
  };
  auto row = [&](Context& c) {
    c.Constraints.Min.X = c.Constraints.Max.X;
    return Inset{13, 14, 13, 14}.Layout(c, [&](Context& k) {
      return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(
          k, {gui::Flexed(1, text), gui::Rigid(arrow)});
    });
  };
  auto content = [&](Context& c) {
    auto bg = [&](Context& k) {
      BorderedFill(k, k.Constraints.Min, k.Dp(10), dropdownBorderColor(th), dropdownBgColor(th));
      return Dimensions{k.Constraints.Min, 0};
    };
    return Stack{}.Layout(c, {gui::Expanded(bg), gui::Stacked(row)});
  };
  const Dimensions d =
      clickable(ctx, toggle, 10, dropdownBgColor(th), content,
                hasSelection ? std::string_view(Items[std::size_t(Selected)]) : "");
  // With no items the trigger still flips expanded and its arrow, but no backdrop is laid, so the
  // next click reaches the trigger itself and flips it back.
  if (expanded && !Items.empty()) {
    gui::Macro m = ctx.Ops->Record();
    {
      const gui::Rect reach{{-kBackdropReach, -kBackdropReach}, {kBackdropReach, kBackdropReach}};
      // The backdrop goes in before the list so that the list lies above it and the rows get their
      // own presses. It also covers the trigger, so a press there closes the list through the
      // backdrop and does not reach toggle, which would open it again.
      gui::OpStack area =
          gui::PushArea(*ctx.Ops, reach, gui::AreaSpec{&backdrop, gui::kTakePress, {}, {}});
      area.Pop();
    }
    layoutOverlay(ctx, th, d.Size);
    gui::Defer(*ctx.Ops, m.Stop());
  }
  // Only the trigger's size is reported, so opening the list does not push the widgets below it.
  return d;
}

Dimensions Dropdown::layoutOverlay(Context& outer, const Theme& th, Point trigger) {
  Context ctx = outer;
  const int width = trigger.X;
  // Equal minimum and maximum widths make the list exactly as wide as the trigger; its height may
  // be anything up to the cap.
  ctx.Constraints = gui::Constraints{{width, 0}, {width, ctx.Dp(kListMaxHeightDp)}};
  const Color bg = dropdownBgColor(th);
  const Color selectedBg = MixColor(bg, Accent, 0.13f);
  const Color hoverBg = MulAlpha(Accent, 13);
  auto rowAt = [&](Context& c, int i) -> Dimensions {
    gui::Clickable& click = items[std::size_t(i)];
    const bool selected = i == Selected;
    c.Constraints.Min.X = c.Constraints.Max.X;
    auto highlight = [&](Context& k) {
      // Selection wins over hover, so a hovered selected row gets one tint, not two. A transparent
      // colour means that nothing is painted.
      const Color fill = selected ? selectedBg : click.Hovered() ? hoverBg : Color{};
      if (fill.A != 0) {
        gui::FillShape(*k.Ops, fill,
                       gui::RoundedRectShape(gui::RectOfSize(k.Constraints.Min), float(k.Dp(6))));
      }
      return Dimensions{k.Constraints.Min, 0};
    };
    auto label = [&](Context& k) {
      const int share = k.Constraints.Max.X;
      k.Constraints.Min.X = 0;
      gui::TextStyle st =
          KitStyle(th, th.TextSize * 14 / 16, selected ? kWeightSemibold : kWeightRegular,
                   selected ? Accent : th.Fg);
      // The text keeps its share of the row, so the mark stands at the end
      // rather than against the last letter.
      Dimensions d = KitLabel(k, th, st, Items[std::size_t(i)]);
      d.Size.X = std::max(d.Size.X, share);
      return d;
    };
    auto mark = [&](Context& k) { return SelectionMark(k); };
    auto front = [&](Context& k) {
      k.Constraints.Min.X = k.Constraints.Max.X;
      return Inset{12, 14, 12, 14}.Layout(k, [&](Context& r) {
        std::vector<gui::FlexChild> cells{gui::Flexed(1, label)};
        if (selected) cells.push_back(gui::Rigid(mark));
        return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(r, cells);
      });
    };
    auto content = [&](Context& k) {
      return Stack{}.Layout(k, {gui::Expanded(highlight), gui::Stacked(front)});
    };
    return clickable(c, click, 6, selected ? selectedBg : bg, content, Items[std::size_t(i)]);
  };
  auto rows = [&](Context& c) {
    return Inset::Uniform(4).Layout(
        c, [&](Context& k) { return list_.Layout(k, int(Items.size()), rowAt); });
  };
  auto background = [&](Context& c) {
    BorderedFill(c, c.Constraints.Min, c.Dp(10), dropdownBorderColor(th), bg);
    return Dimensions{c.Constraints.Min, 0};
  };
  return gui::AtOffset(ctx, {0, trigger.Y + ctx.Dp(4)},
                       [&](Context& c) { return gui::Background(c, background, rows); });
}

// Stepper

void Stepper::syncEditor() {
  int v = 0;
  // The owner's own value stays as set, even outside the range: only a
  // typed number is brought into it.
  if (ParseDecimal(editor.Text(), v) && v != Value) {
    // Clamps a typed number: with a range of 1 to 100, "1500" becomes 100 and "0" becomes 1.
    // Unlike std::clamp, this form is defined even if Min exceeds Max.
    v = v < Min ? Min : std::min(v, Max);
    if (v != Value) {
      Value = v;
      changed = true;
    }
  }
  // Also restores the text when it did not parse: an emptied field shows the last Value again. The
  // comparison avoids resetting an editor that is already right.
  const std::string shown = std::to_string(Value);
  if (editor.Text() != shown) editor.SetText(shown);
}

Dimensions Stepper::Layout(Context& ctx, const Theme& th) {
  changed = false;
  if (!editorInit) {
    editor.SingleLine = true;
    editor.MaxLen = 4;
    editor.Filter = "0123456789";
    editor.Alignment = gui::TextAlign::kMiddle;
    editor.Submit = true;
    editor.SetText(std::to_string(Value));
    editorInit = true;
  }
  while (minus.Clicked(ctx)) {
    if (Value > Min) {
      --Value;
      changed = true;
      // The text must follow at once. If Value went from 2 to 1 while the field still said "2",
      // the syncEditor call further down would read that as a typed number and put 2 back.
      editor.SetText(std::to_string(Value));
    }
  }
  while (plus.Clicked(ctx)) {
    if (Value < Max) {
      ++Value;
      changed = true;
      editor.SetText(std::to_string(Value));
    }
  }
  EditorStyle style = DefaultEditorStyle(th, editor, "");
  for (const gui::EditorEvent& e : style.Update(ctx)) {
    if (e.Kind == gui::EditorEventKind::kChange) {
      int v = 0;
      // While the user types, only numbers inside the range are taken and the text is left alone,
      // so passing through "" or "150" on the way to another number disturbs nothing. Clamping
      // waits for syncEditor.
      if (ParseDecimal(editor.Text(), v) && v >= Min && v <= Max && v != Value) {
        Value = v;
        changed = true;
      }
    } else if (e.Kind == gui::EditorEventKind::kSubmit) {
      syncEditor();
    }
  }
  // Runs on each frame in which the field is not being edited, which is how leaving it settles a
  // half-typed number. Syncing a focused field here would rewrite the text under the caret.
  if (!editor.Focused() || !ctx.Enabled()) syncEditor();

  // The comparisons are not plain equality, so a Value beyond the range also greys the button
  // leading further out.
  auto minusButton = [&](Context& c) { return stepButton(c, th, minus, "\u2212", Value <= Min); };
  auto plusButton = [&](Context& c) { return stepButton(c, th, plus, "+", Value >= Max); };
  auto field = [&](Context& c) {
    return Inset{0, 6, 0, 6}.Layout(c, [&](Context& k) {
      const int w = k.Dp(52);
      k.Constraints = gui::Constraints{{w, 0}, {w, k.Constraints.Max.Y}};
      return style.Layout(k);
    });
  };
  return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(
      ctx, {gui::Rigid(minusButton), gui::Rigid(field), gui::Rigid(plusButton)});
}

Dimensions Stepper::stepButton(Context& outer, const Theme& th, gui::Clickable& c,
                               std::string_view label, bool atBound) {
  Context ctx = outer;
  const int s = ctx.Dp(36);
  ctx.Constraints = gui::Constraints::Exact({s, s});
  const Color fill = stepperBg(th, atBound);
  auto content = [&](Context& k) {
    const Point size{s, s};
    gui::FillShape(*k.Ops, fill, gui::RoundedRectShape(gui::RectOfSize(size), float(k.Dp(8))));
    Context l = k;
    l.Constraints.Min = {0, 0};
    // The label's size is known only after layout, so it is recorded first and replayed at the
    // centring offset. A 10 × 20 label in a 36-pixel square goes to (13, 8). The zero minimum
    // above lets the label report its own size; at the full 36 the offset would come out as zero.
    gui::Macro m = k.Ops->Record();
    const Dimensions d = KitLabel(
        l, th, KitStyle(th, th.TextSize, kWeightRegular, atBound ? stepperDisabledText(th) : th.Fg),
        label);
    const gui::CallOp call = m.Stop();
    gui::OpStack at = gui::PushOffset(*k.Ops, gui::AlignIn(Direction::kCenter, d.Size, size));
    call.Add(*k.Ops);
    at.Pop();
    return Dimensions{size, 0};
  };
  return clickable(ctx, c, 8, fill, content, label == "+" ? "Increase" : "Decrease");
}

// Toggle

Dimensions Toggle::Layout(Context& ctx, const Theme& th) {
  changed = false;
  while (click.Clicked(ctx)) {
    Value = !Value;
    // Flips rather than sets, so two clicks in one frame, which bring Value back to where it
    // began, report no change.
    changed = !changed;
  }
  auto caption = [&](Context& c) {
    return Inset{0, 12, 0, 0}.Layout(c, [&](Context& k) {
      return KitLabel(k, th, KitStyle(th, th.TextSize * 14 / 16, kWeightMedium, TextSec(th)),
                      Label);
    });
  };
  auto sw = [&](Context& c) { return layoutSwitch(c, th); };
  std::vector<gui::FlexChild> cells;
  if (!Label.empty()) cells.push_back(gui::Rigid(caption));
  cells.push_back(gui::Rigid(sw));
  return Flex{Axis::kHorizontal, gui::Spacing::kStart, Alignment::kMiddle}.Layout(ctx, cells);
}

Dimensions Toggle::layoutSwitch(Context& outer, const Theme& th) {
  Context ctx = outer;
  const int w = ctx.Dp(44), h = ctx.Dp(24), d = ctx.Dp(20), p = ctx.Dp(2);
  ctx.Constraints = gui::Constraints::Exact({w, h});
  const Color track = Value ? Accent : toggleOffColor(th);
  auto content = [&](Context& k) {
    gui::FillShape(*k.Ops, track, gui::RoundedRectShape(gui::RectOfSize({w, h}), float(h) / 2));
    // The knob keeps the same margin at either end: in dp, off is at 2 and on is at 44 - 20 - 2 =
    // 22. The shadow is painted first, one pixel lower, so the knob covers all but its edge.
    const float x = float(Value ? w - d - p : p);
    const float y = float(p);
    gui::FillShape(*k.Ops, gui::Rgba(0x0000001A),
                   gui::EllipseShape({{x, y + 1}, {x + float(d), y + 1 + float(d)}}));
    gui::FillShape(*k.Ops, White, gui::EllipseShape({{x, y}, {x + float(d), y + float(d)}}));
    return Dimensions{{w, h}, 0};
  };
  // Only the switch is wrapped as clickable; the caption beside it takes no clicks.
  return clickable(ctx, click, 12, track, content, AccessibleName.empty() ? Label : AccessibleName,
                   gui::Role::kSwitch);
}

}  // namespace viza::ui::components
