/*
 * Checks recording, painting, image output and semantics by running small frames and looking at
 * the results. Most tests lay out one frame through a FrameRunner, then query the fills, areas or
 * strokes it collected and sample pixels from Paint. Two paint straight into a byte buffer
 * instead, where premultiplied values and exact bytes matter. Tags are addresses of local
 * variables, used only as identities, so those locals must outlive the frames that name them.
 */
#include "internal/ui/gui/ops.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/fileutil.h"
#include "internal/base/matchers.h"
#include "internal/ui/gui/layout.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/testing/frame_runner.h"

namespace viza::ui::gui::ops_test {
namespace {

constexpr Color kAccent = Rgb(0x8B5CF6);
constexpr Color kRed = Rgb(0xFF0000);
constexpr Color kBlue = Rgb(0x0000FF);

// Pixels read as 0xRRGGBBAA, so masking with 0xFF leaves the alpha, and 0 is an untouched
// transparent pixel.
std::uint32_t Px(const base::Image& img, int x, int y) { return img.At(x, y); }

// A 20 × 10 red box with an input area, recorded under `tag`.
Dimensions RedBox(Context& ctx, const void* tag) {
  FillShape(*ctx.Ops, kRed, RectShape(Rect{{0, 0}, {20, 10}}));
  OpStack a = PushArea(*ctx.Ops, Rect{{0, 0}, {20, 10}}, AreaSpec{tag, kTakePress});
  // Popped at once: the area encloses nothing, but it still covers its own rectangle.
  a.Pop();
  return {{20, 10}};
}

TEST(Recording, MeasuredAndDiscardedLeavesNothing) {
  gui::testing::FrameRunner run({100, 100});
  int tag = 0;
  Dimensions measured;
  run.Frame([&](Context& ctx) {
    Macro m = ctx.Ops->Record();
    measured = RedBox(ctx, &tag);
    // The list still holds the macro, the fill and the area's push and pop; the checks below
    // expect the walk to skip them all.
    m.Stop();  // never added: the measuring pass only
    return Dimensions{ctx.Constraints.Max};
  });
  EXPECT_EQ(measured.Size, (Point{20, 10}));
  EXPECT_EQ(run.OpCount(), 0);
  EXPECT_TRUE(run.Areas().empty());
  base::Image img = run.Paint();
  EXPECT_EQ(Px(img, 5, 5), 0u);
}

TEST(Recording, ReplayedAtAnOffsetAndAgain) {
  gui::testing::FrameRunner run({100, 100});
  int tag = 0;
  run.Frame([&](Context& ctx) {
    Macro m = ctx.Ops->Record();
    RedBox(ctx, &tag);
    CallOp call = m.Stop();
    // The recording was made at the origin and holds no offset, so each call takes the one pushed
    // around it. At {30, 40} the 20 by 10 box ends at {50, 50}.
    OpStack at = PushOffset(*ctx.Ops, {30, 40});
    call.Add(*ctx.Ops);
    at.Pop();
    OpStack again = PushOffset(*ctx.Ops, {60, 80});
    call.Add(*ctx.Ops);
    again.Pop();
    return Dimensions{ctx.Constraints.Max};
  });
  auto fills = run.FillsOf(kRed);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].Bounds, (RectF{{30, 40}, {50, 50}}));
  EXPECT_EQ(fills[1].Bounds, (RectF{{60, 80}, {80, 90}}));
  ASSERT_EQ(run.Areas().size(), 2u);
  EXPECT_EQ(run.Areas()[0].Bounds, (RectF{{30, 40}, {50, 50}}));

  base::Image img = run.Paint();
  EXPECT_EQ(Px(img, 35, 45), 0xFF0000FFu);
  // One pixel left of the first copy. The next check, at {79, 89}, is the last pixel inside the
  // second, whose far edges at 80 and 90 are exclusive.
  EXPECT_EQ(Px(img, 29, 45), 0u);
  EXPECT_EQ(Px(img, 79, 89), 0xFF0000FFu);
  // Inside the box as recorded at the origin, so colour here would mean the recording also ran in
  // place.
  EXPECT_EQ(Px(img, 5, 5), 0u);
}

TEST(Recording, DeferredPaintsOverLaterContentAtItsOffset) {
  gui::testing::FrameRunner run({100, 100});
  int chip = 0, below = 0;
  run.Frame([&](Context& ctx) {
    OpStack at = PushOffset(*ctx.Ops, {10, 10});
    Macro m = ctx.Ops->Record();
    FillShape(*ctx.Ops, kRed, RectShape(Rect{{0, 0}, {30, 30}}));
    OpStack a = PushArea(*ctx.Ops, Rect{{0, 0}, {30, 30}}, AreaSpec{&chip, kTakePress});
    a.Pop();
    // The transform must be captured here: the offset is popped on the next line, long before the
    // deferred range runs.
    Defer(*ctx.Ops, m.Stop());
    at.Pop();
    // Laid out after the deferral, under a clip that must not cut the chip.
    OpStack clip = PushClip(*ctx.Ops, RectShape(Rect{{0, 0}, {15, 15}}));
    FillShape(*ctx.Ops, kBlue, RectShape(Rect{{0, 0}, {100, 100}}));
    OpStack b = PushArea(*ctx.Ops, Rect{{0, 0}, {100, 100}}, AreaSpec{&below, kTakePress});
    b.Pop();
    clip.Pop();
    return Dimensions{ctx.Constraints.Max};
  });
  auto fills = run.Fills();
  ASSERT_EQ(fills.size(), 2u);
  // Red was recorded first but comes second, since deferred ranges run after the main list.
  EXPECT_EQ(fills[1].Color, kRed);
  EXPECT_TRUE(fills[1].Deferred);
  EXPECT_EQ(fills[1].Bounds, (RectF{{10, 10}, {40, 40}}));

  base::Image img = run.Paint();
  EXPECT_EQ(Px(img, 12, 12), 0xFF0000FFu);  // over the blue
  EXPECT_EQ(Px(img, 35, 35), 0xFF0000FFu);  // outside the later clip
  // Inside the 15 by 15 clip but outside the chip, which starts at 10, so the blue shows.
  EXPECT_EQ(Px(img, 5, 5), 0x0000FFFFu);

  // The deferred area is on top for presses too.
  run.Press({12, 12});
  std::vector<Event> chipEvents, belowEvents;
  // The press is read in a following frame, by tag. That frame records no areas, so the events
  // must come from the areas of the frame before.
  run.Frame([&](Context& ctx) {
    chipEvents = ctx.Events(&chip);
    belowEvents = ctx.Events(&below);
    return Dimensions{};
  });
  EXPECT_EQ(chipEvents.size(), 1u);
  EXPECT_TRUE(belowEvents.empty());
}

TEST(Paint, RoundedClipHasTransparentCornersAndOpaqueCentre) {
  gui::testing::FrameRunner run({60, 40});
  run.Frame([&](Context& ctx) {
    // The limit is half of 40, so radius 12 is kept. The bottom right arc is centred on {48, 28};
    // the centre of pixel {59, 39} is 11.5 away on both axes, about 16.3 in all, and so lies
    // outside it.
    OpStack clip = PushClip(*ctx.Ops, RoundedRectShape(RectF{{0, 0}, {60, 40}}, 12));
    PaintColor(*ctx.Ops, kAccent);
    clip.Pop();
    // A fill with a radius on one corner only.
    FillShape(*ctx.Ops, kRed, RoundedRectShape(RectF{{0, 0}, {20, 20}}, 0, 10, 0, 0));
    return Dimensions{ctx.Constraints.Max};
  });
  base::Image img = run.Paint();
  EXPECT_EQ(Px(img, 59, 39) & 0xFF, 0u);  // corner
  EXPECT_EQ(Px(img, 59, 0) & 0xFF, 0u);
  EXPECT_EQ(Px(img, 30, 20), 0x8B5CF6FFu);  // centre
  EXPECT_EQ(Px(img, 0, 0), 0xFF0000FFu);    // square corner of the red fill
  // The red arc is centred on {10, 10} and this pixel's centre is about 13.4 from it, beyond the
  // radius of 10, so the accent beneath shows through.
  EXPECT_NE(Px(img, 19, 0), 0xFF0000FFu);   // its rounded one
  EXPECT_EQ(Px(img, 10, 10), 0xFF0000FFu);
}

TEST(Paint, TranslucentRoundedFillIsEvenAcrossItsRows) {
  gui::testing::FrameRunner run({40, 40});
  run.Frame([&](Context& ctx) {
    // Half alpha exposes double painting: a row covered by two overlapping bands would come out
    // near 192 instead of 128. Four different radii put the band edges at different heights, such
    // as 6 for the top left and 30 for the bottom right.
    FillShape(*ctx.Ops, Color{0, 0, 255, 128},
              RoundedRectShape(RectF{{0, 0}, {40, 40}}, 6, 0, 10, 3));
    return Dimensions{ctx.Constraints.Max};
  });
  base::Image img = run.Paint();
  // Rows at, beside and between the corner bands, away from the arcs.
  for (int y : {0, 5, 6, 7, 20, 29, 30, 31, 39}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(Px(img, 20, y) & 0xFF, 128u);
  }
  EXPECT_EQ(Px(img, 0, 0) & 0xFF, 0u);
  EXPECT_EQ(Px(img, 39, 0) & 0xFF, 128u);  // the square corner
  EXPECT_EQ(Px(img, 39, 39) & 0xFF, 0u);
}

TEST(Paint, PillsOfAnOddHeightHaveNoSeamAcrossTheMiddle) {
  const struct {
    float height;
    float radius;
  } cases[] = {{21, 12}, {21, 10.5f}, {23, 8}, {20, 10}, {9, 3.5f}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.height << " / " << tc.radius);
    gui::testing::FrameRunner run({80, 30});
    run.Frame([&](Context& ctx) {
      FillShape(*ctx.Ops, kAccent, RoundedRectShape(RectF{{0, 0}, {80, tc.height}}, tc.radius));
      return Dimensions{ctx.Constraints.Max};
    });
    base::Image img = run.Paint();
    for (int y = 0; y < int(tc.height); ++y) {
      SCOPED_TRACE(y);
      // Column 40 is far from the round ends, so each row must be fully opaque.
      EXPECT_EQ(Px(img, 40, y), 0x8B5CF6FFu);
    }
    EXPECT_EQ(Px(img, 0, 0) & 0xFF, 0u);
  }
}

TEST(Paint, EllipsesStrokesAndImages) {
  base::Image src = base::NewImage(2, 1);
  // Left pixel opaque green, right half-transparent white.
  src.pixels = {0, 255, 0, 255, 255, 255, 255, 128};
  ImageRef image = MakeImage(src);
  ASSERT_EQ(image->Pixels.size(), 8u);
  // Red of the second pixel: 255 at alpha 128 becomes 128. Multiplying by alpha twice would give
  // 64.
  EXPECT_EQ(image->Pixels[4], 128);  // premultiplied once

  gui::testing::FrameRunner run({100, 40});
  run.Frame([&](Context& ctx) {
    FillShape(*ctx.Ops, kBlue, EllipseShape(RectF{{0, 0}, {40, 40}}));
    Path p(*ctx.Ops);
    p.MoveTo({50, 5}).LineTo({90, 5});
    // The stroke is centred on the line, so width 4 at y = 5 covers 3 to 7. That is why {70, 5} is
    // red below and {70, 9} is empty.
    StrokeShape(*ctx.Ops, kRed, 4, p.End());
    // Each source pixel becomes a 10 by 10 block: green from x = 50, white from x = 60. Nearest
    // sampling keeps the two from blending where they meet.
    DrawImage(*ctx.Ops, image, RectF{{50, 20}, {70, 30}}, ImageFilter::kNearest);
    // A null image must add no operation, which is why one image is expected below.
    DrawImage(*ctx.Ops, nullptr, RectF{{0, 0}, {10, 10}});
    return Dimensions{ctx.Constraints.Max};
  });
  ASSERT_EQ(run.Images().size(), 1u);
  EXPECT_EQ(run.Images()[0].Filter, ImageFilter::kNearest);
  ASSERT_EQ(run.Strokes().size(), 1u);
  EXPECT_EQ(run.Strokes()[0].Width, 4);

  base::Image img = run.Paint();
  EXPECT_EQ(Px(img, 20, 20), 0x0000FFFFu);
  EXPECT_EQ(Px(img, 1, 1) & 0xFF, 0u);  // outside the ellipse
  EXPECT_EQ(Px(img, 70, 5), 0xFF0000FFu);
  EXPECT_EQ(Px(img, 70, 9) & 0xFF, 0u);
  EXPECT_EQ(Px(img, 52, 25), 0x00FF00FFu);
  std::uint32_t right = Px(img, 68, 25);
  // The sampled colour is full white again, so the image returned by Paint is not premultiplied;
  // only the alpha carries the translucency.
  EXPECT_EQ(right >> 8, 0xFFFFFFu);
  EXPECT_NEAR(int(right & 0xFF), 128, 1);
}

TEST(Paint, IntoAPremultipliedBuffer) {
  gui::testing::EnsureGuiApplication();
  Ops ops;
  FillShape(ops, Color{255, 0, 0, 128}, RectShape(Rect{{0, 0}, {2, 2}}));
  std::vector<std::uint8_t> px(4 * 4 * 4, 0);
  // A row is 4 pixels of 4 bytes, hence the stride of 16.
  PaintInto(ops, px.data(), {4, 4}, 16, PixelFormat::kRGBA8888Premultiplied);
  EXPECT_NEAR(px[0], 128, 1);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[3], 128);
  // The alpha byte of the fourth pixel in the first row, past the 2 by 2 fill.
  EXPECT_EQ(px[4 * 3 + 3], 0);  // x = 3: untouched
}

// A fill followed by an opaque one is painted without the pixels the
// second covers whole; the frame must come out byte for byte as when each
// is painted in full (a semantics op between them keeps them apart).
TEST(Paint, AFillUnderAnOpaqueOneLooksTheSame) {
  gui::testing::EnsureGuiApplication();
  struct Layer {
    const char* name;
    Shape under;
    Color underColor;
    Shape over;
  };
  // The pairs vary how the upper shape covers the lower: shifted, inset by one, partly overlapping
  // on fractional edges, and covering it whole.
  const Layer layers[] = {
      {"shadow under a card", RoundedRectShape(RectF{{4, 7}, {60, 52}}, 9), Color{0, 0, 0, 20},
       RoundedRectShape(RectF{{4, 4}, {60, 49}}, 9)},
      {"border under a face", RoundedRectShape(RectF{{3, 3}, {61, 50}}, 8),
       Color{200, 200, 210, 255}, RoundedRectShape(RectF{{4, 4}, {60, 49}}, 7)},
      {"rectangles", RectShape(RectF{{2.5f, 1.25f}, {40.75f, 30.5f}}), Color{10, 120, 90, 140},
       RectShape(RectF{{10.3f, 5.6f}, {50.2f, 20.1f}})},
      {"the face larger than the fill", RectShape(RectF{{10, 10}, {20, 20}}), Color{9, 9, 9, 90},
       RoundedRectShape(RectF{{0, 0}, {64, 64}}, 4)},
      {"a pill", RoundedRectShape(RectF{{5, 5}, {55, 25}}, 10), Color{90, 0, 0, 200},
       RoundedRectShape(RectF{{6, 6}, {54, 24}}, 9)},
  };
  // Scale then offset. Fractional values move edges off the pixel grid, where partly covered
  // pixels must not be skipped. The last one maps the card's 4 to 60 onto -2 to 110, past both
  // sides of the 64 pixel buffer.
  const Affine placements[] = {{1, 1, 0, 0},
                               {1, 1, 0.5f, 0.25f},
                               {1, 1, 3.3f, -2.7f},
                               {1.25f, 1.25f, 0.4f, 0.6f},
                               {2, 2, -10, -20}};
  auto paint = [](const Layer& l, const Affine& at, bool apart) {
    Ops ops;
    // An opaque background gives the translucent fills something to blend with, so a wrongly
    // skipped pixel changes the bytes.
    PaintColor(ops, Color{250, 250, 250, 255});
    {
      OpStack t = PushTransform(ops, at);
      FillShape(ops, l.underColor, l.under);
      if (apart) Semantics(ops, Role::kNone, "apart");
      FillShape(ops, Color{255, 255, 255, 255}, l.over);
      t.Pop();
    }
    std::vector<std::uint8_t> px(64 * 64 * 4, 0);
    PaintInto(ops, px.data(), {64, 64}, 64 * 4, PixelFormat::kARGB32Premultiplied);
    return px;
  };
  for (const Layer& l : layers) {
    for (const Affine& at : placements) {
      SCOPED_TRACE(
          fmt::format("{} at scale {} offset {},{}", l.name, at.ScaleX, at.OffsetX, at.OffsetY));
      const std::vector<std::uint8_t> whole = paint(l, at, true);
      const std::vector<std::uint8_t> skipped = paint(l, at, false);
      size_t differ = 0;
      // Counting differences keeps a failure to one number instead of printing two buffers of
      // 16384 bytes.
      for (size_t i = 0; i < whole.size(); ++i) differ += whole[i] != skipped[i];
      EXPECT_EQ(differ, 0u);
    }
  }
}

TEST(Paint, WritesAPNGOfTheFrame) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("viza-gui-png-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  gui::testing::FrameRunner run({8, 6});
  run.Frame([&](Context& ctx) {
    FillShape(*ctx.Ops, kAccent, RectShape(Rect{{2, 2}, {4, 4}}));
    return Dimensions{ctx.Constraints.Max};
  });
  const std::string path = (dir / "frame.png").string();
  // The background given here replaces transparency, so the untouched corner reads as opaque white
  // below.
  ASSERT_THAT(run.WritePNG(path, Rgb(0xFFFFFF)), base::testing::IsOk());
  auto bytes = base::ReadFile(path);
  ASSERT_THAT(bytes, base::testing::IsOk());
  auto img = base::DecodeImage(*bytes);
  ASSERT_THAT(img, base::testing::IsOk());
  EXPECT_EQ(img->width, 8);
  EXPECT_EQ(img->height, 6);
  // The last pixel of the square, which covers 2 and 3 on each axis.
  EXPECT_EQ(img->At(3, 3), 0x8B5CF6FFu);
  EXPECT_EQ(img->At(0, 0), 0xFFFFFFFFu);
  std::filesystem::remove_all(dir);
}

TEST(Semantics, AttachToTheEnclosingArea) {
  gui::testing::FrameRunner run({100, 100});
  int tag = 0;
  run.Frame([&](Context& ctx) {
    Semantics(*ctx.Ops, Role::kImage, "logo");
    OpStack a = PushArea(*ctx.Ops, Rect{{0, 0}, {10, 10}}, AreaSpec{&tag, kTakePress});
    Semantics(*ctx.Ops, Role::kButton, "Sign in with email, selected");
    a.Pop();
    return Dimensions{};
  });
  auto s = run.Semantics();
  ASSERT_EQ(s.size(), 2u);
  // Recorded before the area was pushed, so there is no enclosing tag to attach to.
  EXPECT_EQ(s[0].Tag, nullptr);
  EXPECT_EQ(s[1].Role, Role::kButton);
  EXPECT_EQ(s[1].Description, "Sign in with email, selected");
  EXPECT_EQ(s[1].Tag, &tag);
}

TEST(Ops, ResetReusesTheList) {
  Ops ops;
  for (int frame = 0; frame < 3; ++frame) {
    ops.Reset();
    for (int i = 0; i < 100; ++i) {
      FillShape(ops, kRed, RectShape(Rect{{i, 0}, {i + 1, 1}}));
      Semantics(ops, Role::kButton, "row");
    }
    // 100 fills and 100 semantics operations. Without a working Reset the second frame would show
    // 400.
    EXPECT_EQ(ops.List().size(), 200u);
    // Index 99 is the last string of this frame, as numbering restarts at 0 after each Reset.
    EXPECT_EQ(ops.String(99), "row");
  }
}

}  // namespace
}  // namespace viza::ui::gui::ops_test
