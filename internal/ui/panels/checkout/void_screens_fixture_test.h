// The cancellation screens over real void records: the void manager on a
// database file and the inbox, both talking to the fake cloud's void routes,
// services made from them, and frame helpers that click by text.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "internal/modules/checkout/voids/cloud_fixture_test.h"
#include "internal/modules/checkout/voids/inbox.h"
#include "internal/ui/brisko_theme.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/checkout/void_ui.h"

namespace viza::ui::checkout {

class VoidScreensFixture : public ::viza::checkout::voids::VoidCloudTest {
 protected:
  void SetUp() override {
    VoidCloudTest::SetUp();
    gui::testing::EnsureGuiApplication();
    ideps_.API = [this] { return apiOn_.load() ? api_.get() : nullptr; };
    ideps_.StoreID = [] { return std::string("s1"); };
    ideps_.Approver = [this] { return isManagerRole(Role()); };
    ideps_.UserKey = [this] {
      std::lock_guard lock(mu_);
      return actor_.signedIn() ? actor_.key() : std::string();
    };
    ideps_.Offline = [this] { return offline_.load(); };
    ideps_.Voids = [this] { return mgr_; };
  }
  void TearDown() override {
    if (inbox_) inbox_->Stop();
    inbox_.reset();
    VoidCloudTest::TearDown();
  }

  std::string Role() {
    std::lock_guard lock(mu_);
    return actor_.Role;
  }

  ::viza::checkout::voids::VoidInbox& Inbox() {
    inbox_ = ::viza::checkout::voids::NewVoidInbox(ideps_, bus_.get(), log_.Logger(), {&now_});
    return *inbox_;
  }

  VoidServices Services() {
    VoidServices s;
    s.Voids = [this] { return mgr_; };
    s.Inbox = [this] { return inbox_; };
    s.Online = [this] { return !offline_.load(); };
    s.Store = [] {
      return std::optional<auth::StoreInfo>(auth::StoreInfo{"s1", "Mama Put", "NGN"});
    };
    s.User = [this] {
      std::lock_guard lock(mu_);
      return std::optional<auth::UserInfo>(
          auth::UserInfo{actor_.ID, actor_.Email, "", actor_.Name, "", actor_.Role});
    };
    return s;
  }

  // The copy of this till's only record.
  ::viza::checkout::voids::VoidRecord OnlyRecord() {
    auto all = *mgr_->Records();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ::viza::checkout::voids::VoidRecord{} : *all.front();
  }

  // A loader over a target made without a context.
  template <class F>
  static VoidTargetLoader Loads(F f) {
    return [f = std::move(f)](
               const base::Context&) -> base::Result<::viza::checkout::voids::VoidTarget> {
      return f();
    };
  }

  static BriskoTheme Theme(std::string_view mode) {
    auto th = NewBriskoTheme(mode);
    EXPECT_TRUE(th.ok());
    return *th;
  }
  static std::vector<std::string> Texts(const gui::testing::FrameRunner& fr) {
    std::vector<std::string> out;
    for (const auto& t : fr.Texts()) out.push_back(t.Text);
    return out;
  }
  static std::optional<gui::testing::TextRecord> TextOf(const gui::testing::FrameRunner& fr,
                                                        std::string_view text) {
    for (const auto& t : fr.Texts()) {
      if (t.Text == text) return t;
    }
    return std::nullopt;
  }
  // Where the control labelled by the last text run that reads `text` takes
  // presses (the smallest such area under the label's middle), as text a
  // failure can show: "[x0, y0 - x1, y1]".
  static std::string PlaceOf(const gui::testing::FrameRunner& fr, std::string_view text) {
    std::optional<gui::testing::TextRecord> t;
    for (const auto& r : fr.Texts()) {
      if (r.Text == text) t = r;
    }
    std::optional<gui::RectF> best;
    if (t) {
      const gui::PointF mid{(t->Bounds.Min.X + t->Bounds.Max.X) / 2,
                            (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2};
      for (const auto& a : fr.Areas()) {
        if ((a.Filters & gui::kTakePress) == 0 || !a.Bounds.Contains(mid)) continue;
        if (!best || a.Bounds.Dx() * a.Bounds.Dy() < best->Dx() * best->Dy()) best = a.Bounds;
      }
    }
    if (!best) return "no control labelled \"" + std::string(text) + "\"";
    return "[" + std::to_string(best->Min.X) + ", " + std::to_string(best->Min.Y) + " - " +
           std::to_string(best->Max.X) + ", " + std::to_string(best->Max.Y) + "]";
  }
  // Presses and releases on the middle of the last text run that reads
  // `text` (a button comes after a title of the same words); false when the
  // last frame shows no such text.
  static bool ClickText(gui::testing::FrameRunner& fr, std::string_view text) {
    std::optional<gui::testing::TextRecord> t;
    for (const auto& r : fr.Texts()) {
      if (r.Text == text) t = r;
    }
    if (!t) return false;
    fr.Click({(t->Bounds.Min.X + t->Bounds.Max.X) / 2, (t->Bounds.Min.Y + t->Bounds.Max.Y) / 2});
    return true;
  }
  // Clicks the area of the nth control described as `description` (icon
  // buttons).
  static bool ClickDescribed(gui::testing::FrameRunner& fr, std::string_view description,
                             int nth = 0) {
    for (const auto& s : fr.Semantics()) {
      if (s.Description != description || s.Tag == nullptr || nth-- != 0) continue;
      // Bounds are in window pixels; the last area of a tag is the one
      // that takes presses.
      const gui::RectF* r = nullptr;
      for (const auto& a : fr.Areas()) {
        if (a.Tag == s.Tag) r = &a.Bounds;
      }
      if (r == nullptr) continue;
      fr.Click({(r->Min.X + r->Max.X) / 2, (r->Min.Y + r->Max.Y) / 2});
      return true;
    }
    return false;
  }
  static int CountDescribed(const gui::testing::FrameRunner& fr, std::string_view description) {
    int n = 0;
    for (const auto& s : fr.Semantics()) n += s.Description == description ? 1 : 0;
    return n;
  }

  ::viza::checkout::voids::VoidInboxDeps ideps_;
  std::shared_ptr<::viza::checkout::voids::VoidInbox> inbox_;
  gui::QueuedFrame frame_;
};

}  // namespace viza::ui::checkout
