// The till end to end: the fake cloud program with the demo store and the
// real brisko-viza binary in a window on an Xvfb server of the test's own.
// The pairing code the program prints is typed into the pairing screen as a
// person would; then the dashboard shows, and the cloud has the pairing, a
// heartbeat and the registration of the till's printer. A restarted cloud
// still takes the till's token. The store's side of a shift and a sale, as a
// till signed in as the cashier drives them, outlives a restart too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/base/process.h"
#include "internal/base/task.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/cmd/till_harness.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"

namespace viza::testing::fakecloud::till_xvfb_test {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
namespace xt = ui::gui::testing;

class TillAgainstFakeCloudTest : public TillHarness {
 protected:
  TillAgainstFakeCloudTest() : TillHarness({.tempPrefix = "viza-fakecloud-till"}) {}

  void TearDown() override {
    // What the window showed when a step failed, where the pictures are kept.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    if (HasFailure() && till_ && keep != nullptr && *keep != '\0') {
      auto shot = Grab();
      if (auto png = shot.ok() ? base::EncodePNG(*shot) : base::EncodePNG({}); png.ok()) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string path = fs::path(keep) / (std::string(info->name()) + "-failed.png");
        (void)base::WriteFileAtomic(path, *png, 0644);
        std::printf("the window at the failure: %s\n", path.c_str());
      }
    }
    if (till_) {
      till_->ctx.cancel();
      till_->thread.join();
    }
    TillHarness::TearDown();
  }

  struct Till {
    base::CancelContext ctx = base::WithCancel(base::Background());
    base::Signal done;
    base::ProcessResult result;
    std::jthread thread;
  };

  void StartTill() {
    base::ProcessSpec spec{.argv = {VIZA_BINARY}, .env = TillEnv()};
    till_ = std::make_unique<Till>();
    Till* t = till_.get();
    t->thread = base::Spawn("till", [t, spec] {
      auto r = base::Run(t->ctx.ctx, spec);
      if (r.ok()) t->result = *r;
      t->done.Raise();
    });
  }

  // The end of the till's log, for a failure's message.
  std::string TillLog() const {
    auto text = base::ReadFile((DataDir() / "brisko-viza.log").string());
    return text.ok() ? Tail(*text) : std::string();
  }

  // One call to the fake cloud: the status and the body as JSON (null when
  // it is not JSON).
  std::pair<int, nlohmann::json> Call(
      const std::string& method, const std::string& path, const nlohmann::json& body = nullptr,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpClient http(base::HttpClientOptions{.timeout = kBound + 10s});
    base::HttpRequest req;
    req.method = method;
    req.url = baseURL_ + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.Set("Content-Type", "application/json");
    }
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto res = http.Do(base::Background(), req);
    if (!res.ok()) return {0, nullptr};
    return {res->status, nlohmann::json::parse(res->body, nullptr, false)};
  }

  // The first request the fake cloud had to method and path, waiting for it.
  std::optional<nlohmann::json> CloudRequest(const std::string& method, const std::string& path) {
    base::HttpClient http(base::HttpClientOptions{.timeout = kBound + 10s});
    base::HttpRequest req;
    req.method = "GET";
    req.url = baseURL_ + "/fakecloud/wait?" +
              base::EncodeQuery({{"method", method},
                                 {"path", path},
                                 {"timeout_ms", std::to_string(kBound.count() * 1000)}});
    auto res = http.Do(base::Background(), req);
    if (!res.ok() || res->status != 200) return std::nullopt;
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // The window below the top banner, whose waiting time ticks.
  std::vector<std::uint32_t> Region() const {
    std::vector<std::uint32_t> out;
    auto shot = Grab();
    if (!shot.ok() || shot->width == 0) return out;
    for (int y = 220; y < shot->height; y += 2) {
      for (int x = 0; x < shot->width; x += 2) out.push_back(shot->At(x, y));
    }
    return out;
  }

  // The middle of the topmost button in the accent colour within the box,
  // found on the screen as it is, so a click does not hang on where a
  // layout puts it; {-1, -1} when there is none.
  std::pair<int, int> AccentButton(int x0, int y0, int x1, int y1) const {
    auto shot = Grab();
    if (!shot.ok()) return {-1, -1};
    const std::uint32_t accent = Hex(ui::components::Accent);
    x1 = std::min(x1, shot->width);
    y1 = std::min(y1, shot->height);
    for (int y = y0; y < y1; y += 2) {
      for (int x = x0; x < x1; x += 2) {
        if (shot->At(x, y) != accent) continue;
        // A button is a filled run a few dozen pixels wide and high.
        int right = x, bottom = y;
        while (right + 1 < x1 && shot->At(right + 1, y) == accent) ++right;
        const int mid = (x + right) / 2;
        while (bottom + 1 < y1 && shot->At(mid, bottom + 1) == accent) ++bottom;
        if (right - x >= 40 && bottom - y >= 20) return {mid, (y + bottom) / 2};
        x = right;
      }
    }
    return {-1, -1};
  }

  // Whether two pictures of the region differ by more than a blinking caret,
  // which changes about ten of the sampled pixels (a character a couple of
  // hundred).
  static bool Differs(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    if (a.size() != b.size()) return true;
    size_t changed = 0;
    for (size_t i = 0; i < a.size(); ++i) changed += a[i] != b[i];
    return changed > 60;
  }

  // Waits until the window has stopped changing, unlike `from` when given:
  // the screen asked for is drawn and its entrance over. Still means still
  // for longer than the window's press guard, which lets a press through
  // only to a control that has not moved for 300 ms: a click sooner would
  // do nothing.
  bool Settled(const std::vector<std::uint32_t>* from = nullptr) {
    std::vector<std::uint32_t> before;
    auto since = std::chrono::steady_clock::now();
    return Eventually(
        [&] {
          std::vector<std::uint32_t> now = Region();
          const auto t = std::chrono::steady_clock::now();
          // A blinking caret does not count as a change.
          if (now.empty() || before.empty() || Differs(now, before)) {
            before = std::move(now);
            since = t;
            return false;
          }
          return t - since >= 600ms && (from == nullptr || Differs(now, *from));
        },
        kBound, 150ms);
  }

  // Remembers the screen as it is now, once still.
  void Mark() {
    ASSERT_TRUE(Settled()) << TillLog();
    shown_ = Region();
  }

  // A click on the screen as it is (Act), or on the next screen once the
  // one marked or last clicked has given way to it (ActOnNew).
  void Act(int x, int y) {
    ASSERT_NO_FATAL_FAILURE(Mark());
    ASSERT_THAT(xt::Click(xvfb_->Display(), kTitle, x, y), IsOk());
  }
  void ActOnNew(int x, int y) {
    ASSERT_TRUE(Settled(&shown_)) << TillLog();
    ASSERT_NO_FATAL_FAILURE(Act(x, y));
  }

  // A click into a field, then the text: a key typed before the click's
  // frame goes nowhere, so the click is made again until the first key shows.
  // The caret's blink is not taken for a key.
  void TypeInto(int x, int y, std::string_view text) {
    bool took = false;
    for (int attempt = 0; attempt < 10 && !took; ++attempt) {
      // A key that shows only after the wait is taken back, so that it is not
      // typed twice.
      if (attempt > 0) {
        ASSERT_THAT(xt::TypeKeys(xvfb_->Display(), kTitle, {kBackSpace}), IsOk());
      }
      ASSERT_NO_FATAL_FAILURE(Act(x, y));
      ASSERT_TRUE(Settled()) << TillLog();
      const std::vector<std::uint32_t> clicked = Region();
      ASSERT_THAT(xt::TypeKeys(xvfb_->Display(), kTitle, {std::uint32_t(text[0])}), IsOk());
      took = Eventually([&] { return Differs(Region(), clicked); }, 2s, kPoll);
    }
    ASSERT_TRUE(took) << "the field at " << x << "," << y << " never took a key";
    ASSERT_NO_FATAL_FAILURE(Type(text.substr(1)));
  }

  // A code typed into its cells until the cloud has it: a key lost while the
  // window was busy leaves the code short, so the cells are emptied and the
  // code typed again.
  void TypeCode(int x, int y, const std::string& code, const std::string& path) {
    auto sent = [&](size_t from) {
      auto all = Call("GET", "/fakecloud/requests").second;
      if (!all.is_array()) return false;
      for (size_t i = from; i < all.size(); ++i) {
        if (all[i].value("method", "") != "POST" || all[i].value("path", "") != path) continue;
        auto body = nlohmann::json::parse(all[i].value("body", ""), nullptr, false);
        std::string got = body.is_object() ? body.value("code", "") : "";
        for (char& c : got) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (got == code) return true;
      }
      return false;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t from = Seen();
      ASSERT_NO_FATAL_FAILURE(TypeInto(x, y, code));
      if (Eventually([&] { return sent(from); }, 20s, kPoll)) return;
      std::printf("the cloud did not have the code %s at %s: typing it again\n", code.c_str(),
                  path.c_str());
      ASSERT_THAT(xt::TypeKeys(xvfb_->Display(), kTitle,
                               std::vector<std::uint32_t>(code.size() + 2, kBackSpace)),
                  IsOk());
    }
    FAIL() << "the cloud never had the code " << code << " at " << path << "\n" << TillLog();
  }

  void Type(std::string_view text) {
    std::vector<std::uint32_t> keys(text.begin(), text.end());
    ASSERT_THAT(xt::TypeKeys(xvfb_->Display(), kTitle, keys), IsOk());
  }

  // How many requests the fake cloud has had.
  size_t Seen() {
    auto all = Call("GET", "/fakecloud/requests").second;
    return all.is_array() ? all.size() : 0;
  }

  // Waits for a request to method and path after the first `from` ones and
  // gives how many there were up to it (0 when none came).
  size_t AskedAfter(size_t from, const std::string& method, const std::string& path) {
    size_t at = 0;
    Eventually(
        [&] {
          auto all = Call("GET", "/fakecloud/requests").second;
          if (!all.is_array()) return false;
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i].value("method", "") == method && all[i].value("path", "") == path) {
              at = i + 1;
              return true;
            }
          }
          return false;
        },
        kBound, kPoll);
    return at;
  }

  // The body of the first request to method and path, waiting for it.
  nlohmann::json BodyOf(const std::string& method, const std::string& path) {
    auto r = CloudRequest(method, path);
    if (!r) return nullptr;
    return nlohmann::json::parse((*r)["body"].get<std::string>(), nullptr, false);
  }

  std::unique_ptr<Till> till_;
  std::vector<std::uint32_t> shown_;
};

TEST_F(TillAgainstFakeCloudTest, TypedPairingCodeBringsTheDashboardAndTheCloudHearsTheTill) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedTill("tools"));
  StartTill();

  // The pairing screen is up once the window holds more than its background
  // and has stopped moving (its entrance is over).
  base::Image before;
  ASSERT_TRUE(Eventually(
      [&] {
        auto shot = Grab();
        if (!shot.ok() || shot->width == 0) return false;
        const std::uint32_t bg = shot->At(0, 0);
        bool drawn = false;
        for (int y = 0; y < shot->height && !drawn; y += 4) {
          for (int x = 0; x < shot->width && !drawn; x += 4) drawn = shot->At(x, y) != bg;
        }
        const bool still = drawn && shot->pixels == before.pixels;
        before = std::move(shot).value();
        return still;
      },
      kBound, kPoll))
      << TillLog();
  const std::uint32_t sidebar = Hex(ui::components::LightPalette().SidebarBg);
  EXPECT_NE(before.At(3, before.height / 2), sidebar) << "the pairing screen covers the window";

  // A click into the code field's first cell (where the pairing screen puts
  // it in the window's first size), then the code as printed, in lower case.
  ASSERT_EQ(before.width, 1024);
  ASSERT_EQ(before.height, 768);
  std::string lower;
  for (char c : code_) lower += char(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_NO_FATAL_FAILURE(TypeCode(326, 447, lower, "/v1/public/viza/pair/"));

  auto pair = CloudRequest("POST", "/v1/public/viza/pair/");
  ASSERT_TRUE(pair.has_value()) << TillLog();
  auto body = nlohmann::json::parse((*pair)["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.value("code", std::string()), code_);

  auto heartbeat = CloudRequest("POST", "/v1/api/viza/heartbeat/");
  ASSERT_TRUE(heartbeat.has_value()) << TillLog();
  auto registration = CloudRequest("POST", "/v1/api/viza/printers/register/");
  ASSERT_TRUE(registration.has_value()) << TillLog();
  auto printer = nlohmann::json::parse((*registration)["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(printer.is_object());
  EXPECT_EQ(printer.value("name", std::string()), "Front Receipt");
  EXPECT_EQ(printer.value("address", std::string()), "front-receipt");
  // Once paired, the program hands out a fresh code for the next till.
  EXPECT_TRUE(Eventually(
      [&] { return CloudOutput().find("a till paired as") != std::string::npos; }, kBound, kPoll))
      << CloudTail();

  // The dashboard: the sidebar at the window's left edge.
  base::Image dashboard;
  ASSERT_TRUE(Eventually(
      [&] {
        auto shot = Grab();
        if (!shot.ok() || shot->At(3, shot->height / 2) != sidebar) return false;
        dashboard = std::move(shot).value();
        return true;
      },
      kBound, kPoll))
      << TillLog();
  const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
  const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : root_;
  auto png = base::EncodePNG(dashboard);
  ASSERT_THAT(png, IsOk());
  ASSERT_THAT(base::WriteFileAtomic((dir / "till-paired-dashboard.png").string(), *png, 0644),
              IsOk());
  EXPECT_THAT(TillLog(), HasSubstr("device paired"));

  // The cloud stops and starts again, as in an outage: it still knows the
  // till, whose realtime channel opens again with the token it already has.
  ASSERT_EQ(Call("GET", "/fakecloud/device-channel?device=demo-till&timeout_ms=60000").first, 200);
  const std::string port = Port();
  StopCloud();
  ASSERT_NO_FATAL_FAILURE(StartCloud(port));
  EXPECT_THAT(CloudOutput(), HasSubstr("(restored)"));
  EXPECT_EQ(Call("GET", "/fakecloud/device-channel?device=demo-till&timeout_ms=60000").first, 200)
      << TillLog();
  auto seen = Call("GET", "/fakecloud/requests").second;
  ASSERT_TRUE(seen.is_array());
  for (const auto& r : seen) {
    EXPECT_NE(r.value("path", ""), "/v1/public/viza/pair/") << "the till paired again";
  }
  // Each request is in the request log with the status it was answered.
  auto log = base::ReadFile((root_ / "fakecloud-requests.jsonl").string());
  ASSERT_THAT(log, IsOk());
  EXPECT_THAT(*log, HasSubstr(R"("path":"/v1/api/viza/heartbeat/","query":"","status":200)"));

  // The window's close button ends the run cleanly.
  ASSERT_THAT(xt::AskToClose(xvfb_->Display(), kTitle), IsOk());
  ASSERT_TRUE(till_->done.WaitFor(kBound));
  EXPECT_EQ(till_->result.exitCode, 0) << Tail(till_->result.stdErr);
}

// The store's side of a cashier's day as the till drives it: signed in with
// the code the program prints, the cashier opens a shift, sells, and finds
// the sale named and taxed and the shift expecting its cash; the cloud
// restarts and still has the session, the shift and the order, whose
// numbering goes on; the shift closes with the cloud's variance.
TEST_F(TillAgainstFakeCloudTest, AShiftAndASaleOutliveARestartOfTheCloud) {
  using nlohmann::json;
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_EQ(
      Call("POST", "/v1/public/auth/magic-link/request/", {{"email", "cashier@example.com"}}).first,
      200);
  std::string code;
  ASSERT_TRUE(Eventually(
      [&] { return !(code = Printed("sign-in code for cashier@example.com: ")).empty(); }, kBound,
      kPoll));
  auto [verified, custom] = Call("POST", "/v1/public/auth/magic-link/verify/",
                                 {{"email", "cashier@example.com"}, {"code", code}});
  ASSERT_EQ(verified, 200) << custom;
  auto [signedIn, idp] = Call("POST", "/v1/accounts:signInWithCustomToken?key=demo-web-key",
                              {{"token", custom["custom_token"]}, {"returnSecureToken", true}});
  ASSERT_EQ(signedIn, 200) << idp;
  const std::string idToken = idp["idToken"];
  // Staff routes take no request without the session.
  EXPECT_EQ(Call("GET", "/v1/api/cash-shifts/101/my-shifts/", nullptr, {{"Authorization", idToken}})
                .first,
            403);
  auto [created, session] =
      Call("POST", "/v1/api/auth/sessions/", json::object(), {{"Authorization", idToken}});
  ASSERT_EQ(created, 201) << session;
  const std::vector<std::pair<std::string, std::string>> staff = {
      {"Authorization", idToken}, {"X-Session-Token", session["session_token"]}};

  auto [opened, shift] =
      Call("POST", "/v1/api/cash-shifts/101/",
           {{"cash_register_id", "reg-1"}, {"opening_float", "20000.00"}}, staff);
  ASSERT_EQ(opened, 201) << shift;
  const std::string shiftID = shift["id"];
  const json sale = {
      {"cart_items",
       {{{"product_id", "p-latte"},
         {"quantity", "1"},
         {"product_type", "PRODUCT"},
         {"options", {{{"option_id", "size-m"}, {"quantity", "1"}}}}},
        {{"product_id", "p-beans-loose"}, {"quantity", "0.25"}, {"product_type", "PRODUCT"}}}},
      {"fulfillment", {{"channel_id", "1"}}},
      {"payment", {{"payment_methods", {{{"payment_method_id", 1}, {"amount", "8500.00"}}}}}},
      {"idempotency_key", "e2e-sale-1"},
      {"placed_via", "viza"}};
  EXPECT_EQ(Call("POST", "/v1/api/orders/101/place-order/", sale).first, 401)
      << "a sale without the staff session";
  auto [placed, order] = Call("POST", "/v1/api/orders/101/place-order/", sale, staff);
  ASSERT_EQ(placed, 200) << order;
  // 2200 + 300 for the size, and a quarter of a kilo at 24000.
  EXPECT_EQ(order["total_price"], "8500.00");
  EXPECT_EQ(order["tax_total"], "593.02");
  const std::string orderID = order["id"];
  const std::string number = order["order_number"];

  const std::string port = Port();
  StopCloud();
  ASSERT_NO_FATAL_FAILURE(StartCloud(port));
  EXPECT_THAT(CloudOutput(), HasSubstr("(restored)"));

  auto [got, detail] = Call("GET", "/v1/api/orders/101/order/" + orderID + "/", nullptr, staff);
  ASSERT_EQ(got, 200) << detail;
  std::vector<std::string> names;
  for (const auto& item : detail["cart"]["items"]) names.push_back(item["product"]["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Caffè Latte", "Loose Coffee Beans (per kg)"}));
  EXPECT_EQ(detail["payments"][0]["payment_method"]["name"], "Cash");
  EXPECT_EQ(detail["tax_lines"][0]["label"], "VAT");

  auto [listed, mine] = Call("GET", "/v1/api/cash-shifts/101/my-shifts/", nullptr, staff);
  ASSERT_EQ(listed, 200) << mine;
  ASSERT_FALSE(mine["results"].empty());
  EXPECT_EQ(mine["results"][0]["id"], shiftID);
  EXPECT_EQ(mine["results"][0]["status"], "OPEN");
  EXPECT_EQ(mine["results"][0]["expected_cash"], "28500.00");

  auto [next, again] =
      Call("POST", "/v1/api/orders/101/place-order/",
           {{"cart_items", {{{"product_id", "p-water"}, {"quantity", "1"}}}},
            {"payment", {{"payment_methods", {{{"payment_method_id", 1}, {"amount", "400.00"}}}}}},
            {"idempotency_key", "e2e-sale-2"}},
           staff);
  ASSERT_EQ(next, 200) << again;
  EXPECT_GT(again["order_number"].get<std::string>(), number);

  auto [closed, done] = Call("POST", "/v1/api/cash-shifts/101/" + shiftID + "/close/",
                             {{"total", "28800.00"}}, staff);
  ASSERT_EQ(closed, 200) << done;
  EXPECT_EQ(done["status"], "CLOSED");
  EXPECT_EQ(done["expected_cash"], "28900.00");
  EXPECT_EQ(done["variance"], "-100.00");
  EXPECT_EQ(done["variance_status"], "SHORT");
}

// A cashier's start in the till's window, at the places the screens put
// their controls in the window's first size: Checkout, the pairing code, the
// e-mail sign-in with the printed code, the Till screen's Open Shift with the
// register's float, and an order of the history opened from the Orders
// screen (its picture is kept with the others).
TEST_F(TillAgainstFakeCloudTest, ACashierOpensAShiftAndAnOrderInTheWindow) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedTill(""));
  StartTill();
  ASSERT_NO_FATAL_FAILURE(Act(372, 420));  // Checkout
  ASSERT_TRUE(Settled(&shown_)) << TillLog();
  std::string code;
  for (char c : code_) code += char(std::tolower(static_cast<unsigned char>(c)));
  // The pairing code's first cell.
  ASSERT_NO_FATAL_FAILURE(TypeCode(326, 447, code, "/v1/public/viza/pair/"));

  ASSERT_TRUE(Settled(&shown_)) << TillLog();
  ASSERT_NO_FATAL_FAILURE(TypeInto(511, 481, "cashier@example.com"));  // the e-mail field
  ASSERT_NO_FATAL_FAILURE(Act(511, 546));                              // Send code
  auto sent = BodyOf("POST", "/v1/public/auth/magic-link/request/");
  ASSERT_TRUE(sent.is_object()) << TillLog();
  EXPECT_EQ(sent.value("email", ""), "cashier@example.com");
  std::string signIn;
  ASSERT_TRUE(Eventually(
      [&] { return !(signIn = Printed("sign-in code for cashier@example.com: ")).empty(); }, kBound,
      kPoll))
      << CloudTail();
  ASSERT_TRUE(Settled(&shown_)) << TillLog();
  // The sign-in code's first cell; the code goes on its sixth character, and
  // a reflexive click on Verify code after it does no harm.
  ASSERT_NO_FATAL_FAILURE(TypeCode(359, 385, signIn, "/v1/public/auth/magic-link/verify/"));
  ASSERT_NO_FATAL_FAILURE(Act(511, 454));  // Verify code
  ASSERT_TRUE(CloudRequest("POST", "/v1/api/auth/sessions/").has_value()) << TillLog();

  ASSERT_NO_FATAL_FAILURE(ActOnNew(32, 365));  // Till, from the sell screen
  ASSERT_TRUE(Settled(&shown_)) << TillLog();
  // Open Shift, the Till screen's accent button below the banners.
  auto [openX, openY] = AccentButton(600, 150, 1024, 768);
  ASSERT_GT(openX, 0) << "no Open Shift button on the Till screen";
  ASSERT_NO_FATAL_FAILURE(Act(openX, openY));
  ASSERT_TRUE(CloudRequest("GET", "/v1/api/cash-registers/101/").has_value()) << TillLog();
  const size_t before = Seen();
  // Open Shift in the dialog, with the register's float.
  ASSERT_TRUE(Settled(&shown_)) << TillLog();
  auto [confirmX, confirmY] = AccentButton(70, 100, 1024, 768);
  ASSERT_GT(confirmX, 0) << "no Open Shift button in the dialog";
  ASSERT_NO_FATAL_FAILURE(Act(confirmX, confirmY));
  // The screen shows the open shift once it has listed the shifts again.
  const size_t opened = AskedAfter(before, "POST", "/v1/api/cash-shifts/101/");
  ASSERT_GT(opened, 0u) << TillLog();
  EXPECT_EQ(BodyOf("POST", "/v1/api/cash-shifts/101/"),
            (nlohmann::json{{"cash_register_id", "reg-1"}, {"opening_float", "20000.00"}}));
  ASSERT_GT(AskedAfter(opened, "GET", "/v1/api/cash-shifts/101/my-shifts/"), 0u);
  // The cloud's open shift, as its state file keeps it.
  ASSERT_TRUE(Eventually(
      [&] {
        auto saved = base::ReadFile((root_ / "fakecloud-state.json").string());
        if (!saved.ok()) return false;
        auto j = nlohmann::json::parse(*saved, nullptr, false);
        if (!j.is_object() || !j.contains("till") || j["till"]["shifts"].empty()) return false;
        const auto& shift = j["till"]["shifts"][0];
        return shift.value("status", "") == "OPEN" &&
               shift.value("expected_cash", "") == "20000.00";
      },
      kBound, kPoll));

  // Orders: the newest one's page, whose lines the cloud names.
  ASSERT_NO_FATAL_FAILURE(ActOnNew(32, 181));  // Orders
  const size_t listed = Seen();
  ASSERT_NO_FATAL_FAILURE(ActOnNew(400, 420));  // an order of the list
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = Call("GET", "/fakecloud/requests").second;
        if (!all.is_array()) return false;
        for (size_t i = listed; i < all.size(); ++i) {
          const std::string path = all[i].value("path", "");
          if (all[i].value("method", "") == "GET" &&
              path.starts_with("/v1/api/orders/101/order/")) {
            return true;
          }
        }
        return false;
      },
      kBound, kPoll))
      << "no order page was asked for\n"
      << TillLog();
  ASSERT_TRUE(Settled());
  auto shot = Grab();
  ASSERT_THAT(shot, IsOk());
  const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
  const fs::path dir = keep != nullptr && *keep != '\0' ? fs::path(keep) : root_;
  auto png = base::EncodePNG(*shot);
  ASSERT_THAT(png, IsOk());
  ASSERT_THAT(base::WriteFileAtomic((dir / "till-order-page.png").string(), *png, 0644), IsOk());
}

}  // namespace
}  // namespace viza::testing::fakecloud::till_xvfb_test
