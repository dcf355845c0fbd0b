/*
 * Drives the router and the clickable widgets through whole frames and checks who received which
 * event. The usual order is a frame that lays out areas, input that is routed against them, then
 * another frame whose widgets read the queued events and whose end drops the rest; without the
 * first frame there would be nothing to hit. Local ints serve as tags by their address alone, so
 * their values do not matter. Time stands still unless a test calls Advance, which lets the timing
 * tests count exact milliseconds. The key filter table calls Matches directly and needs no frame.
 */
#include "internal/ui/gui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ui/gui/clickable.h"
#include "internal/ui/gui/context.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::input_test {
namespace {

using gui::testing::FrameRunner;
using namespace std::chrono_literals;

// Registers `tag` over `r`.
void Area(Context& ctx, const void* tag, Rect r, std::uint8_t filters = kTakePress | kTakeHover,
          Cursor cursor = Cursor::kDefault, std::vector<KeyFilter> keys = {}) {
  // Popped at once, so the area encloses nothing: two calls in a row give siblings, and the later
  // one occludes the earlier where they overlap. The hover test, which needs an enclosing area,
  // pushes it by hand and pops it after its child.
  OpStack a = PushArea(*ctx.Ops, r, AreaSpec{tag, filters, cursor, std::move(keys)});
  a.Pop();
}

// Other event types and other pointer kinds are passed over, so a hover enter queued beside a
// press does not change the result.
int Count(const std::vector<Event>& events, PointerKind kind) {
  int n = 0;
  for (const Event& e : events) {
    if (const auto* p = std::get_if<PointerEvent>(&e); p != nullptr && p->Kind == kind) ++n;
  }
  return n;
}

TEST(Routing, ALaterAreaOccludesAnEarlierOne) {
  FrameRunner run({200, 200});
  int under = 0, over = 0;
  auto layout = [&](Context& ctx) {
    Area(ctx, &under, {{0, 0}, {100, 100}});
    Area(ctx, &over, {{50, 50}, {150, 150}});
    return Dimensions{};
  };
  run.Frame(layout);
  run.Click({75, 75});  // where both are
  run.Click({25, 25});  // the earlier one alone
  std::vector<Event> u, o;
  // The events are already queued when this frame starts, so they can be read before the areas are
  // laid out again.
  run.Frame([&](Context& ctx) {
    u = ctx.Events(&under);
    o = ctx.Events(&over);
    return layout(ctx);
  });
  // Two clicks were made and each area must see just one: (75, 75) goes to the later area, while
  // (25, 25) lies outside its 50..150 square. Were the earlier area also served at the shared
  // point, its count would be 2.
  EXPECT_EQ(Count(o, PointerKind::kPress), 1);
  EXPECT_EQ(Count(o, PointerKind::kRelease), 1);
  EXPECT_EQ(Count(u, PointerKind::kPress), 1);
}

TEST(Routing, ScrimUnderACardTakesPressesOutsideItAndNothingBeneathGetsAny) {
  // The button spans 10..390 by 10..290, the card 100..300 by 100..200, and the scrim is laid out
  // between them. (150, 150) is over all three and goes to the card; (20, 20) is over the button
  // and the scrim and must stop at the scrim.
  FrameRunner run({400, 300});
  Clickable screenButton;  // the screen under the dialog
  int scrim = 0;
  Clickable card;
  auto layout = [&](Context& ctx) {
    AtOffset(ctx, {10, 10}, [&](Context& c) {
      return screenButton.Layout(c, [](Context&) { return Dimensions{{380, 280}}; });
    });
    // The scrim is laid over the whole window before the card.
    Area(ctx, &scrim, {{0, 0}, {400, 300}}, kTakePress);
    return AtOffset(ctx, {100, 100}, [&](Context& c) {
      return card.Layout(c, [](Context&) { return Dimensions{{200, 100}}; });
    });
  };
  run.Frame(layout);
  run.Click({150, 150});  // on the card
  run.Click({20, 20});    // on the scrim, over the screen's button
  int cardClicks = 0, screenClicks = 0;
  std::vector<Event> scrimEvents;
  run.Frame([&](Context& ctx) {
    // The clicks are asked for after the layout here, while the Clicks tests ask before it; both
    // orders must see the clicks of the frame.
    Dimensions d = layout(ctx);
    while (card.Clicked(ctx)) ++cardClicks;
    while (screenButton.Clicked(ctx)) ++screenClicks;
    scrimEvents = ctx.Events(&scrim);
    return d;
  });
  EXPECT_EQ(cardClicks, 1);
  EXPECT_EQ(screenClicks, 0);
  // The scrim takes the press outside the card (a dialog closes on it).
  EXPECT_EQ(Count(scrimEvents, PointerKind::kPress), 1);
  // The hand cursor of the button does not show through the scrim.
  run.Move({20, 20});
  // The scrim takes presses but no hover, and still it hides the button's cursor: an area occludes
  // by its place in the order, not by what it asks for.
  EXPECT_EQ(run.Cursor(), Cursor::kDefault);
  run.Move({150, 150});
  EXPECT_EQ(run.Cursor(), Cursor::kPointer);
}

TEST(Routing, ByThePreviousFrame) {
  FrameRunner run({200, 100});
  int a = 0, b = 0;
  bool moved = false;
  auto layout = [&](Context& ctx) {
    Area(ctx, &a, moved ? Rect{{100, 0}, {200, 100}} : Rect{{0, 0}, {100, 100}});
    Area(ctx, &b, moved ? Rect{{0, 0}, {100, 100}} : Rect{{100, 0}, {200, 100}});
    return Dimensions{};
  };
  run.Frame(layout);
  moved = true;
  std::vector<Event> ea, eb;
  run.Frame(layout);  // the areas swap here
  // No guard is set, so an area that has just changed places takes a press at once. The press
  // follows the frame with the swap and belongs to b, which now holds 0..100; routing by the first
  // frame would give it to a.
  run.Press({10, 10});
  run.Frame([&](Context& ctx) {
    ea = ctx.Events(&a);
    eb = ctx.Events(&b);
    return layout(ctx);
  });
  EXPECT_EQ(Count(ea, PointerKind::kPress), 0);
  EXPECT_EQ(Count(eb, PointerKind::kPress), 1);
}

TEST(Routing, EventsForTagsNotLaidOutAreDropped) {
  FrameRunner run({100, 100});
  int shown = 0, gone = 0;
  run.Frame([&](Context& ctx) {
    Area(ctx, &shown, {{0, 0}, {100, 100}});
    return Dimensions{};
  });
  run.Click({5, 5});
  std::vector<Event> late;
  run.Frame([&](Context& ctx) {
    late = ctx.Events(&gone);
    return Dimensions{};  // `shown` is not read and not laid out
  });
  EXPECT_TRUE(late.empty());
  std::vector<Event> stale;
  // The press and release were queued for `shown` before the previous frame, which did not read
  // them. The end of that frame dropped them, so asking one frame later finds neither.
  run.Frame([&](Context& ctx) {
    stale = ctx.Events(&shown);
    return Dimensions{};
  });
  EXPECT_EQ(Count(stale, PointerKind::kPress), 0);
  EXPECT_EQ(Count(stale, PointerKind::kRelease), 0);
  // With no areas at all, input goes nowhere.
  run.Click({5, 5});
  run.Wheel({5, 5}, {0, 30});
  EXPECT_EQ(run.Cursor(), Cursor::kDefault);
}

TEST(Hover, TopmostAndEnclosingAreasAndClearedWhenThePointerLeaves) {
  FrameRunner run({200, 200});
  int outer = 0, inner = 0, sibling = 0;
  auto layout = [&](Context& ctx) {
    // Inner is laid out between this push and its pop, which makes outer its encloser. Sibling
    // comes after the pop and merely overlaps outer.
    OpStack o = PushArea(*ctx.Ops, Rect{{0, 0}, {100, 100}}, AreaSpec{&outer, kTakeHover});
    Area(ctx, &inner, {{10, 10}, {50, 50}}, kTakeHover, Cursor::kPointer);
    o.Pop();
    Area(ctx, &sibling, {{80, 80}, {150, 150}}, kTakeHover);
    return Dimensions{};
  };
  run.Frame(layout);
  // At (90, 90) both outer (0..100) and sibling (80..150) lie under the pointer. Sibling is on top
  // and outer does not enclose it, so outer is not hovered. The steps share one router, so they
  // also check that hover left from an earlier step is cleared.
  struct Step {
    const char* name;
    PointF at;
    bool leave;
    bool outer, inner, sibling;
    Cursor cursor;
  } steps[] = {
      {"inner and its encloser", {20, 20}, false, true, true, false, Cursor::kPointer},
      {"outer alone", {60, 20}, false, true, false, false, Cursor::kDefault},
      {"the sibling over the outer", {90, 90}, false, false, false, true, Cursor::kDefault},
      {"left the window", {}, true, false, false, false, Cursor::kDefault},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.leave) {
      run.Leave();
    } else {
      // No frame runs between the steps: hover must follow the move itself, against the areas
      // already laid out.
      run.Move(s.at);
    }
    EXPECT_EQ(run.Input().Hovered(&outer), s.outer);
    EXPECT_EQ(run.Input().Hovered(&inner), s.inner);
    EXPECT_EQ(run.Input().Hovered(&sibling), s.sibling);
    EXPECT_EQ(run.Cursor(), s.cursor);
  }
}

TEST(Clicks, PressAndReleaseBetweenFramesIsOneClickAndReleaseOutsideIsNone) {
  FrameRunner run({200, 100});
  Clickable button;
  int clicks = 0;
  auto layout = [&](Context& ctx) {
    while (button.Clicked(ctx)) ++clicks;
    return button.Layout(
        ctx,
        [](Context&) {
          return Dimensions{{100, 50}};
        },
        "Save");
  };
  run.Frame(layout);
  // The button covers 0..100 by 0..50, so x = 150 is outside. Press and release arrive with no
  // frame between them and must still pair up, and a click needs both ends on the button.
  struct Case {
    const char* name;
    PointF press, release;
    int want;
  } cases[] = {
      {"inside", {10, 10}, {90, 40}, 1},
      {"released outside", {10, 10}, {150, 40}, 0},
      {"pressed outside", {150, 10}, {10, 10}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clicks = 0;
    run.Press(c.press);
    run.Release(c.release);
    run.Frame(layout);
    EXPECT_EQ(clicks, c.want);
    // Whatever the outcome, the release ends the press; a button still pressed after a release
    // outside would carry that state into the next case.
    EXPECT_FALSE(button.Pressed());
  }
  // Pressed across frames, then released: one click, reported once.
  clicks = 0;
  run.Press({10, 10});
  run.Frame(layout);
  EXPECT_TRUE(button.Pressed());
  run.Release({10, 10});
  run.Frame(layout);
  // This frame gets no new input and would raise the count to 2 if the click were reported again.
  run.Frame(layout);
  EXPECT_EQ(clicks, 1);
  // A click nobody asked for in its frame is gone by the next, even at the
  // same frame time.
  run.Click({10, 10});
  // This layout does not call Clicked, yet the click is still counted for the frame, as Clicks()
  // shows. The next frame then has to find nothing left over.
  run.Frame([&](Context& ctx) {
    return button.Layout(
        ctx,
        [](Context&) {
          return Dimensions{{100, 50}};
        },
        "Save");
  });
  EXPECT_EQ(button.Clicks(), 1);
  clicks = 0;
  run.Frame(layout);
  EXPECT_EQ(clicks, 0);
  auto sem = run.Semantics();
  // One button gives one semantic entry, described by the text passed to Layout and tagged with
  // the button's address.
  ASSERT_EQ(sem.size(), 1u);
  EXPECT_EQ(sem[0].Description, "Save");
  EXPECT_EQ(sem[0].Tag, &button);
}

// The second click of a double click is the same press; a click after the
// double-click time is another.
TEST(Clicks, ClickedOnceTakesADoubleClickAsOnePress) {
  FrameRunner run({200, 100});
  Clickable button;
  int presses = 0;
  auto layout = [&](Context& ctx) {
    if (button.ClickedOnce(ctx)) ++presses;
    return button.Layout(
        ctx,
        [](Context&) {
          return Dimensions{{100, 50}};
        },
        "Print");
  };
  run.Frame(layout);
  // `after` is the wait since the previous step and `want` a running total, as presses is not
  // reset. The third step puts both clicks into one frame, so ClickedOnce has to fold them with no
  // frame between; the total goes from 1 to 2, not to 3.
  struct Step {
    const char* name;
    std::chrono::milliseconds after;
    int clicks;
    int want;
  } steps[] = {
      {"first click", 0ms, 1, 1},
      {"its double click's second, a frame later", 80ms, 1, 1},
      {"a frame with both clicks of a double click, later", 2s, 2, 2},
      {"just inside the double-click time", 419ms, 1, 2},
      {"past it", 500ms, 1, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    run.Advance(s.after);
    for (int i = 0; i < s.clicks; ++i) run.Click({10, 10});
    run.Frame(layout);
    EXPECT_EQ(presses, s.want);
  }
}

TEST(Keys, FiltersByNameAndModifiers) {
  // The fields are the key name, the modifiers that must be held and those that may be. With Alt
  // required and Shift optional, Alt+Shift passes, while Ctrl+Alt fails because a held modifier
  // found in neither set rejects the key. A fourth field, off unless given, lets releases through.
  const KeyFilter altBack{std::string(kKeyLeft), kModAlt, kModShift};
  const KeyFilter commandBracket{"[", kModCommand};
  struct Case {
    const char* name;
    KeyFilter filter;
    KeyEvent key;
    bool want;
  } cases[] = {
      {"Alt+Left", altBack, {std::string(kKeyLeft), kModAlt}, true},
      {"Alt+Shift+Left: Shift is allowed",
       altBack,
       {std::string(kKeyLeft), kModAlt | kModShift},
       true},
      {"Left alone: Alt is required", altBack, {std::string(kKeyLeft), kModNone}, false},
      {"Ctrl+Alt+Left: Ctrl is not allowed",
       altBack,
       {std::string(kKeyLeft), kModAlt | kModCtrl},
       false},
      {"Alt+Right", altBack, {std::string(kKeyRight), kModAlt}, false},
      {"Ctrl+[ is not Command+[", commandBracket, {"[", kModCtrl}, false},
      {"Super+[ is not Command+[", commandBracket, {"[", kModSuper}, false},
      {"Command+[", commandBracket, {"[", kModCommand}, true},
      {"a release needs a filter that asks",
       commandBracket,
       {"[", kModCommand, KeyState::kRelease},
       false},
      {"asked for",
       KeyFilter{"[", kModCommand, kModNone, true},
       {"[", kModCommand, KeyState::kRelease},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Matches(c.filter, c.key), c.want);
  }
}

TEST(Keys, TheFocusedAreaIsServedFirst) {
  FrameRunner run({200, 100});
  int editor = 0;
  const std::vector<KeyFilter> arrows = {{std::string(kKeyLeft)}, {std::string(kKeyRight)}};
  auto layout = [&](Context& ctx) {
    Area(ctx, &editor, {{0, 0}, {100, 20}}, kTakeFocus, Cursor::kText, arrows);
    return Dimensions{};
  };
  run.Frame(layout);
  // Keys are matched on arrival with the filters the focused area had in the last frame, so the
  // layout and the focus both have to come before the first key.
  run.Input().RequestFocus(&editor);
  run.Key(kKeyLeft);
  run.Key(kKeyEscape);
  run.Key(kKeyRight);
  std::vector<Event> editorEvents;
  std::vector<KeyEvent> frameKeys;
  // Left is named both here and by the editor. The editor has the focus and takes it, so Escape,
  // which the editor does not name, is the one key left for the frame.
  const KeyFilter frameFilters[] = {{std::string(kKeyEscape)}, {std::string(kKeyLeft)}};
  run.Frame([&](Context& ctx) {
    editorEvents = ctx.Events(&editor);
    frameKeys = ctx.KeyEvents(frameFilters);
    return layout(ctx);
  });
  std::vector<std::string> editorKeys;
  for (const Event& e : editorEvents) {
    if (const auto* k = std::get_if<KeyEvent>(&e)) editorKeys.push_back(k->Name);
  }
  EXPECT_EQ(editorKeys, (std::vector<std::string>{"Left", "Right"}));
  ASSERT_EQ(frameKeys.size(), 1u);
  EXPECT_EQ(frameKeys[0].Name, kKeyEscape);

  // Without the focus the frame's filter sees the arrow.
  run.Input().RequestFocus(nullptr);
  run.Key(kKeyLeft);
  run.Frame([&](Context& ctx) {
    frameKeys = ctx.KeyEvents(frameFilters);
    return layout(ctx);
  });
  ASSERT_EQ(frameKeys.size(), 1u);
  EXPECT_EQ(frameKeys[0].Name, kKeyLeft);
}

// With the guard a press lands only on an area that stood where it is for
// the guard's time: one that moved or just appeared takes nothing, and
// takes presses again once it has stood still.
TEST(Routing, TheGuardDropsPressesOnWhatJustMovedOrAppeared) {
  FrameRunner run({300, 200});
  // The steps share one timeline and the counts are running totals. The button appears at 0 ms, so
  // the first press finds age 0 and is dropped; the second finds age 300, which is just enough. It
  // moves at 300 ms: presses at ages 100 and 250 are dropped and the one at 350 lands.
  run.GuardPresses(300ms);
  Clickable button, newcomer;
  int y = 0;
  bool second = false;
  int clicks = 0, newClicks = 0;
  auto layout = [&](Context& ctx) {
    while (button.Clicked(ctx)) ++clicks;
    while (newcomer.Clicked(ctx)) ++newClicks;
    AtOffset(ctx, {0, y}, [&](Context& k) {
      return button.Layout(k, [](Context&) { return Dimensions{{100, 40}}; });
    });
    if (second) {
      AtOffset(ctx, {150, 0}, [&](Context& k) {
        return newcomer.Layout(k, [](Context&) { return Dimensions{{100, 40}}; });
      });
    }
    return Dimensions{};
  };
  struct Step {
    std::string what;
    int moveTo;
    bool addNewcomer;
    Duration wait;
    PointF at;
    int wantClicks, wantNew;
  };
  // The shift from 60 to 58 keeps the old age, so that press lands with no wait. The newcomer is
  // then judged by its own time: age 0 drops the press, age 400 lets it land, and the button's
  // total stays at 3.
  const Step steps[] = {
      {"just shown", 0, false, 0ms, {50, 20}, 0, 0},
      {"stood still long enough", 0, false, 300ms, {50, 20}, 1, 0},
      {"moved in the last frame", 60, false, 100ms, {50, 80}, 1, 0},
      {"still too soon after the move", 60, false, 150ms, {50, 80}, 1, 0},
      {"settled after the move", 60, false, 100ms, {50, 80}, 2, 0},
      {"a hover lift of two pixels is no move", 58, false, 0ms, {50, 80}, 3, 0},
      {"a newcomer where the press lands", 60, true, 0ms, {200, 20}, 3, 0},
      {"the newcomer settled", 60, true, 400ms, {200, 20}, 3, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    y = s.moveTo;
    second = s.addNewcomer;
    // The first frame puts the areas in place and starts their time; the one after the wait lays
    // them out unchanged, which must not restart it. The click is routed against that second frame
    // and read by the third.
    run.Frame(layout);
    run.Advance(s.wait);
    run.Frame(layout);
    run.Click(s.at);
    run.Frame(layout);
    EXPECT_EQ(clicks, s.wantClicks);
    EXPECT_EQ(newClicks, s.wantNew);
  }
}

// An area keeps the time it took its place while it stays there, whatever
// comes, goes or changes order around it; one that moves starts again.
TEST(Routing, AnAreaKeepsItsPlaceTimeWhileOthersComeGoAndReorder) {
  FrameRunner run({400, 400});
  int a = 0, b = 0, c = 0, d = 0, banner = 0;
  struct Drawn {
    const int* tag;
    int y;
  };
  struct Step {
    std::string what;
    std::vector<Drawn> areas;
    // Milliseconds since the first frame at which each area took its place.
    std::vector<std::pair<const int*, int>> want;
  };
  // Frames come 100 ms apart, so a `want` of 200 means the third frame. b is missing from two
  // frames and counts from 300 on its return, though its place is the same; d counts from 200
  // after moving from 120 to 160. The leading banner and the reversed order change the positions
  // in the list, so matching areas by index would lose their times.
  const Step steps[] = {
      {"first frame",
       {{&a, 0}, {&b, 40}, {&c, 80}, {&d, 120}},
       {{&a, 0}, {&b, 0}, {&c, 0}, {&d, 0}}},
      {"a banner drawn first, b gone",
       {{&banner, 300}, {&a, 0}, {&c, 80}, {&d, 120}},
       {{&banner, 100}, {&a, 0}, {&c, 0}, {&d, 0}}},
      {"drawn in reverse, d moved",
       {{&d, 160}, {&c, 80}, {&a, 0}, {&banner, 300}},
       {{&d, 200}, {&c, 0}, {&a, 0}, {&banner, 100}}},
      {"b back where it was", {{&a, 0}, {&b, 40}, {&c, 80}}, {{&a, 0}, {&b, 300}, {&c, 0}}},
  };
  const Time start = run.Now();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    run.Frame([&](Context& ctx) {
      for (const Drawn& dr : s.areas) Area(ctx, dr.tag, {{0, dr.y}, {100, dr.y + 30}}, kTakePress);
      return Dimensions{};
    });
    for (const auto& [tag, ms] : s.want) {
      const auto areas = run.Input().Areas();
      // The laid-out order differs between steps, so the area is found by its tag. A missing one
      // ends the test here, before the iterator is read.
      auto it =
          std::find_if(areas.begin(), areas.end(), [&](const auto& x) { return x.Tag == tag; });
      ASSERT_NE(it, areas.end());
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(it->Since - start).count(),
                ms)
          << "area "
          << (tag == &a   ? "a"
              : tag == &b ? "b"
              : tag == &c ? "c"
              : tag == &d ? "d"
                          : "banner");
    }
    run.Advance(100ms);
  }
}

// A scanner types into whatever has the focus: its code goes, with the
// focus, to the stray-text area unless a text field has it; a space or "/"
// typed over a focused button stays with the button.
TEST(Focus, StrayTextFindsTheScanField) {
  struct Case {
    std::string name;
    const void* focus;  // filled below
    std::string text;
    bool wantScan;
  };
  int scan = 0, other = 0, button = 0;
  const std::vector<KeyFilter> enter = {{std::string(kKeyEnter)}};
  auto layout = [&](Context& ctx) {
    // Only the scan field asks for stray text, but both text fields filter Enter, so the Enter
    // that follows the code shows who held the focus when it arrived.
    Area(ctx, &scan, {{0, 0}, {100, 20}}, kTakeFocus | kTakeText | kTakeStrayText, Cursor::kText,
         enter);
    Area(ctx, &other, {{0, 30}, {100, 50}}, kTakeFocus | kTakeText, Cursor::kText, enter);
    Area(ctx, &button, {{0, 60}, {100, 80}}, kTakePress | kTakeFocus | kTakeActivate);
    return Dimensions{};
  };
  const Case cases[] = {
      {"nothing focused", nullptr, "4006", true},
      {"a button focused", &button, "4006", true},
      {"a letter over a button", &button, "A1", true},
      {"another text field focused", &other, "4006", false},
      {"a space over a button", &button, " ", false},
      {"a slash over a button", &button, "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, as the focus moved by one case would decide the next.
    FrameRunner run({200, 100});
    run.Frame(layout);
    run.Input().RequestFocus(c.focus);
    run.Frame(layout);
    // Text and Enter arrive with no frame between them. The focus has to move on the text itself,
    // or the Enter would still go to the focused button and activate it.
    run.Type(c.text);
    run.Key(kKeyEnter);
    std::vector<Event> scanEvents;
    run.Frame([&](Context& ctx) {
      scanEvents = ctx.Events(&scan);
      return layout(ctx);
    });
    bool stray = false, typed = false, entered = false;
    for (const Event& e : scanEvents) {
      // A later focus event overwrites an earlier one, so `stray` tells how the focus last came or
      // went.
      if (const auto* f = std::get_if<FocusEvent>(&e)) stray = f->Focus && f->Stray;
      if (const auto* t = std::get_if<TextInputEvent>(&e)) typed = t->Commit == c.text;
      if (const auto* k = std::get_if<KeyEvent>(&e)) entered = k->Name == kKeyEnter;
    }
    // The scan field must be told that the focus came with stray text, receive the whole text and
    // get the Enter as well. In the cases where it must not, the focus check below shows that
    // nothing moved.
    EXPECT_EQ(stray && typed && entered, c.wantScan);
    EXPECT_EQ(run.Input().Focus(), c.wantScan ? &scan : c.focus);
  }
}

TEST(Focus, TabOrderAndActivation) {
  FrameRunner run({300, 100});
  Clickable a, b, c;
  int clicks[3] = {0, 0, 0};
  auto layout = [&](Context& ctx) {
    Clickable* all[] = {&a, &b, &c};
    for (int i = 0; i < 3; ++i) {
      while (all[i]->Clicked(ctx)) ++clicks[i];
      AtOffset(ctx, {i * 100, 0}, [&](Context& k) {
        return all[i]->Layout(k, [](Context&) { return Dimensions{{90, 40}}; });
      });
    }
    return Dimensions{};
  };
  run.Frame(layout);
  // With nothing focused, Tab enters at the first area. From the last it wraps to the first, and
  // Shift+Tab from the first wraps to the last. The walk is a, b, c, a, c, b, which leaves b
  // focused for the activation part.
  struct Step {
    std::string_view key;
    Modifiers mods;
    const Clickable* focused;
  } steps[] = {
      {kKeyTab, kModNone, &a}, {kKeyTab, kModNone, &b},  {kKeyTab, kModNone, &c},
      {kKeyTab, kModNone, &a}, {kKeyTab, kModShift, &c}, {kKeyTab, kModShift, &b},
  };
  for (const Step& s : steps) {
    run.Key(s.key, s.mods);
    run.Frame(layout);
    EXPECT_EQ(run.Input().Focus(), s.focused);
  }
  EXPECT_TRUE(b.Focused());
  // Three keys are queued for one frame. Enter and Space count as a click each, so b reaches 2;
  // Ctrl+Enter must add none.
  run.Key(kKeyEnter);
  run.Key(kKeySpace);
  run.Key(kKeyEnter, kModCtrl);  // not an activation
  run.Frame(layout);
  EXPECT_EQ(clicks[0], 0);
  EXPECT_EQ(clicks[1], 2);
  EXPECT_EQ(clicks[2], 0);
  // A focused area that is no longer laid out loses the focus.
  run.Frame([](Context&) { return Dimensions{}; });
  EXPECT_EQ(run.Input().Focus(), nullptr);
}

TEST(Decoration, HoverShadeAndRippleThatSettles) {
  FrameRunner run({200, 100});
  Clickable button;
  const Color shade{0, 0, 0, 40};
  auto layout = [&](Context& ctx) {
    return button.Layout(ctx, [&](Context& c) {
      ClickableDecoration(c, button, {100, 50}, 8, shade);
      return Dimensions{{100, 50}};
    });
  };
  run.Frame(layout);
  EXPECT_TRUE(run.FillsOf(shade).empty());
  run.Move({10, 10});
  run.Frame(layout);
  ASSERT_EQ(run.FillsOf(shade).size(), 1u);
  // A steady hover asks for no further frame; the ripple started by the press below does.
  EXPECT_EQ(run.RedrawAt(), std::nullopt);

  run.Press({10, 10});
  run.Frame(layout);
  run.Release({10, 10});
  // The frame drawn while pressed asked for the next ripple step 16 ms on. The clock has not moved
  // since, so Now is still that frame's time.
  EXPECT_EQ(run.RedrawAt(), run.Now() + 16ms);
  int frames = 0;
  // Plays the animation by its own redraw requests until none is left. The limit of 100 turns a
  // ripple that never settles into a failed count instead of a hang.
  while (run.RedrawAt() && frames < 100) {
    run.Advance(16ms);
    run.Frame(layout);
    ++frames;
  }
  // 600 ms in steps of 16 ms is about 38 frames, and the two bounds leave some room around that.
  EXPECT_GT(frames, 30);  // 300 ms of growth, then 300 ms of fading
  EXPECT_LT(frames, 45);
  EXPECT_TRUE(button.History().empty() || run.FillsOf(shade).size() == 1u);
}

}  // namespace
}  // namespace viza::ui::gui::input_test
