// The till screen against the fake cloud: a signed-in staff member of store
// "7" (currency NGN) on a real database file, the fake cloud's register,
// shift and safe-drop routes, the real till service, and the screen over a
// frame without a window, drawn headless.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/till.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/pospay.h"
#include "internal/ui/components/kit_test.h"
#include "internal/ui/gui/testing/frame_runner.h"
#include "internal/ui/panels/till/till_panel.h"

namespace viza::ui::till::testing {

using namespace std::chrono_literals;

inline constexpr const char* kRegisters =
    R"([{"id":"reg-1","register_number":"R1","status":"ACTIVE","default_opening_float":"20000.00"},)"
    R"({"id":"reg-2","register_number":"R2","status":"ACTIVE","default_opening_float":"5.00"}])";

// A shift as the cloud lists it.
inline nlohmann::json ShiftJSON(std::string id, std::string status, std::string variance = "",
                                std::string varianceStatus = "") {
  nlohmann::json j{{"id", id},
                   {"status", status},
                   {"cash_register", {{"id", "reg-1"}, {"register_number", "R1"}}},
                   {"opening_float", "20000.00"},
                   {"expected_cash", "45000.00"},
                   {"total_sales", "25000.00"},
                   {"total_safe_drops", "0.00"},
                   {"opened_at", "2026-03-07T08:00:00Z"}};
  if (!variance.empty()) {
    j["variance"] = variance;
    j["variance_status"] = varianceStatus;
  }
  if (status != "OPEN") {
    j["actual_cash"] = "44995.00";
    j["closed_at"] = "2026-03-07T17:30:00Z";
  }
  return j;
}

class TillFixture : public connect::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    SignIn();
    till_ = std::make_unique<::viza::testing::fakecloud::FakeTill>(*cloud_);
    till_->SetRegisters("7", kRegisters);
    till_->SetMyShifts("7", "[]");
    state_->SetFirebaseUID("uid-1");
    state_->SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "ada@example.com"},
                       auth::StoreInfo{.ID = "7", .Currency = "NGN"});
    service_ = std::make_shared<::viza::checkout::till::Service>(*client_, *state_, logs_.Logger());
    panel_ = NewTillPanel(service_, state_, frame_, logs_.Logger());
  }
  void TearDown() override {
    if (panel_) panel_->Stop();
    panel_.reset();
    frame_.Close();
    service_.reset();
    till_.reset();
    CloudFixture::TearDown();
  }

  void Frame() {
    fr_.Frame([&](gui::Context& ctx) { return panel_->Layout(ctx, th_); });
  }
  // Lets every action answer and applies the answers, twice over (a
  // submission's answer starts a load), then draws.
  void Settle() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(::viza::testing::Eventually([&] {
        frame_.Drain();
        return !panel_->Busy();
      }));
      Frame();
    }
  }
  bool HasText(const std::string& s) const { return !components::TextsOf(fr_, s).empty(); }
  // Clicks the last text drawn with this string (a form's button comes
  // after its title) and takes the click in a frame.
  void Click(const std::string& label) {
    auto all = components::TextsOf(fr_, label);
    ASSERT_FALSE(all.empty()) << label;
    const gui::RectF b = all.back().Bounds;
    fr_.Click({(b.Min.X + b.Max.X) / 2, (b.Min.Y + b.Max.Y) / 2});
    Frame();
  }
  size_t Requests(std::string_view method, std::string_view path) const {
    return cloud_->RequestsTo(method, path).size();
  }
  nlohmann::json LastBody(std::string_view method, std::string_view path) const {
    auto reqs = cloud_->RequestsTo(method, path);
    if (reqs.empty()) return nullptr;
    return nlohmann::json::parse(reqs.back().Body);
  }
  void SetShifts(const std::vector<nlohmann::json>& shifts) {
    till_->SetMyShifts("7", nlohmann::json(shifts).dump());
  }
  // The first load done, the home view drawn.
  void Home() {
    Frame();
    Settle();
  }

  static constexpr const char* kOpenPath = "/v1/api/cash-shifts/7/";
  static constexpr const char* kMyShiftsPath = "/v1/api/cash-shifts/7/my-shifts/";
  static constexpr const char* kDropPath = "/v1/api/safe-drops/7/";

  std::shared_ptr<auth::AuthState> state_ = std::make_shared<auth::AuthState>();
  std::unique_ptr<::viza::testing::fakecloud::FakeTill> till_;
  std::shared_ptr<::viza::checkout::till::Service> service_;
  gui::QueuedFrame frame_;
  std::shared_ptr<TillPanel> panel_;
  gui::testing::FrameRunner fr_{{1200, 900}};
  gui::Theme th_ = components::KitTheme(false);
};

}  // namespace viza::ui::till::testing
