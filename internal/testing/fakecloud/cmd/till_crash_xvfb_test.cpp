// The till's sales through a kill and an outage, end to end: the fake cloud
// program with the demo store and the real brisko-viza binary in a window on
// an Xvfb server of the test's own, driven as a cashier would (the pairing
// code, the e-mail sign-in, a scan, the customer and payment steps, Place
// Order). The till is this test's child, so it can be killed with SIGKILL.
// Controls are found by the primary colour's run in a pixel column: the
// banners of the demo store and a customer who checks in move them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "internal/base/fileutil.h"
#include "internal/base/image/image.h"
#include "internal/base/matchers.h"
#include "internal/base/net/http_client.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"
#include "internal/testing/fakecloud/cmd/till_harness.h"
#include "internal/ui/components/palette.h"
#include "internal/ui/gui/testing/xvfb.h"

extern char** environ;

namespace viza::testing::fakecloud::till_crash_xvfb_test {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;
namespace xt = ui::gui::testing;

constexpr char kEmail[] = "cashier@example.com";
constexpr char kPlaceOrder[] = "/v1/api/orders/101/place-order/";
// The demo store's Beef Suya: a kitchen product, scanned by its barcode.
constexpr char kSuya[] = "6150000000198";
std::vector<std::uint32_t> KeysOf(std::string_view text) {
  std::vector<std::uint32_t> keys;
  for (char c : text) keys.push_back(std::uint32_t(static_cast<unsigned char>(c)));
  return keys;
}

// The primary colour (0x8B5CF6) and its hovered and pressed shades.
bool Primary(std::uint32_t c) {
  const int r = int(c >> 24), g = int(c >> 16 & 0xFF), b = int(c >> 8 & 0xFF);
  return r >= 0x78 && r <= 0xA8 && g >= 0x48 && g <= 0x80 && b >= 0xE0;
}

// The middle of the first run of at least 30 pixels of the primary button
// colour in column x that starts between y0 and y1, or -1: where a filled
// button stands.
int ButtonIn(const base::Image& img, int x, int y0, int y1 = 1 << 20) {
  if (x >= img.width) return -1;
  int run = 0;
  for (int y = y0; y < img.height && (run > 0 || y < y1); ++y) {
    if (Primary(img.At(x, y))) {
      ++run;
    } else {
      if (run >= 30) return y - 1 - run / 2;
      run = 0;
    }
  }
  return run >= 30 ? img.height - 1 - run / 2 : -1;
}

// The sell screen's and the next steps' filled buttons in the right column,
// told apart by their extent: Choose payment spans the column, Anonymous
// Checkout (under the customer search, above the set-aside QR) only its left
// part, Place Order (the payment step) only its right part. Each gives the
// button's middle, or -1.
int ChoosePayment(const base::Image& img) {
  const int y = ButtonIn(img, 700, 640);
  return y > 0 && Primary(img.At(900, y)) ? y : -1;
}
int AnonymousCheckout(const base::Image& img) {
  const int y = ButtonIn(img, 700, 100);
  return y > 0 && !Primary(img.At(900, y)) ? y : -1;
}
int PlaceOrder(const base::Image& img) {
  const int y = ButtonIn(img, 852, 250);
  return y > 0 && !Primary(img.At(700, y)) ? y : -1;
}

// The confirm step's check mark stands in a disc of the success tone's fill
// at the top of the right column.
bool Confirmed(const base::Image& img) {
  constexpr std::uint32_t fill = 0xE4F6EEFF;  // the light theme's success fill
  int run = 0;
  for (int y = 80; y < img.height && 822 < img.width; ++y) {
    run = img.At(822, y) == fill ? run + 1 : 0;
    if (run >= 20) return true;
  }
  return false;
}

// Whether two grabs show the same screen but for a text caret: the focused
// field's caret blinks every half second on a screen at rest, so grabs half a
// second apart may never be identical.
bool SameButACaret(const base::Image& a, const base::Image& b) {
  if (a.width != b.width || a.height != b.height) return false;
  if (a.pixels == b.pixels) return true;
  const size_t row = a.pixels.size() / size_t(std::max(1, a.height));
  int x0 = a.width, y0 = a.height, x1 = -1, y1 = -1;
  for (int y = 0; y < a.height; ++y) {
    if (std::equal(a.pixels.begin() + y * row, a.pixels.begin() + (y + 1) * row,
                   b.pixels.begin() + y * row)) {
      continue;
    }
    for (int x = 0; x < a.width; ++x) {
      if (a.At(x, y) == b.At(x, y)) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    }
  }
  // The caret is a bar a pixel or two wide, as tall as a line of text.
  return x1 - x0 < 3 && y1 - y0 < 40;
}

// One place-order post as the fake cloud logged it.
struct Post {
  std::string key;
  int status = 0;
  std::string cart;
  double quantity = 0;
};

class TillCrashTest : public TillHarness {
 protected:
  TillCrashTest()
      : TillHarness(
            {.tempPrefix = "viza-till-crash", .cloudFlags = {"-no-scan-customer"}, .portLane = 1}) {
  }

  void TearDown() override {
    // What the window showed when a step failed, and the logs of the till
    // and the cloud, where the pictures are kept.
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    if (HasFailure() && keep != nullptr && *keep != '\0') {
      const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
      if (tillPID_ > 0) (void)Shot(name + "-failed");
      std::error_code ec;
      for (const fs::path& from : {DataDir() / "brisko-viza.log", root_ / "fakecloud.out",
                                   root_ / "fakecloud-requests.jsonl"}) {
        fs::copy_file(from, fs::path(keep) / (name + "-" + from.filename().string()),
                      fs::copy_options::overwrite_existing, ec);
      }
      std::printf("the window and the logs at the failure: %s/%s-*\n", keep, name.c_str());
    }
    KillTill();
    TillHarness::TearDown();
  }

  // How many sign-in codes this run of the fake cloud has printed for the
  // cashier, and the last one.
  std::pair<int, std::string> SignInCodes() const {
    const std::string text = CloudOutput();
    const std::string prefix = std::string("sign-in code for ") + kEmail + ": ";
    int n = 0;
    std::string last;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
      const size_t start = at + prefix.size();
      const size_t nl = text.find('\n', start);
      if (nl == std::string::npos) break;
      ++n;
      last = text.substr(start, nl - start);
    }
    return {n, last};
  }

  // Every place-order post the fake cloud logged, over all its runs.
  std::vector<Post> PlaceOrderPosts() const {
    std::vector<Post> out;
    for (const nlohmann::json& r : Requests(kPlaceOrder)) {
      auto body = nlohmann::json::parse(r.value("body", ""), nullptr, false);
      Post p;
      p.status = r.value("status", 0);
      if (body.is_object()) {
        p.key = body.value("idempotency_key", "");
        p.cart = body["cart_items"].dump();
        for (const auto& it : body["cart_items"]) {
          p.quantity += std::strtod(it.value("quantity", "0").c_str(), nullptr);
        }
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // Starts the till as a child of the test, its output added to till.out.
  void SpawnTill() {
    std::vector<std::string> env = TillEnv();
    std::set<std::string> named;
    for (const std::string& e : env) named.insert(e.substr(0, e.find('=')));
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (!named.contains(v.substr(0, v.find('=')))) env.push_back(v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string out = (root_ / "till.out").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = VIZA_BINARY;
    char* argv[] = {bin.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&tillPID_, VIZA_BINARY, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  void KillTill() {
    if (tillPID_ <= 0) return;
    ::kill(tillPID_, SIGKILL);
    ::waitpid(tillPID_, nullptr, 0);
    tillPID_ = 0;
  }

  // The window's close button; the till ends cleanly.
  void CloseTill() {
    ASSERT_THAT(xt::AskToClose(display_, kTitle), IsOk());
    int st = -1;
    const bool ended =
        Eventually([&] { return ::waitpid(tillPID_, &st, WNOHANG) == tillPID_; }, kBound, kPoll);
    if (ended) tillPID_ = 0;
    ASSERT_TRUE(ended) << "the till did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "till status " << st;
  }

  std::string FullLog() const {
    auto text = base::ReadFile((DataDir() / "brisko-viza.log").string());
    return text.ok() ? *text : std::string();
  }

  int LogCount(std::string_view what) const {
    const std::string log = FullLog();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  // The last lines of the till's log, for a failure's message.
  std::string TillLog() const {
    auto text = base::ReadFile((DataDir() / "brisko-viza.log").string());
    if (!text.ok()) return "";
    size_t at = text->size();
    for (int n = 0; n < 15 && at != std::string::npos && at > 0; ++n)
      at = text->rfind('\n', at - 1);
    return "\nthe till's log ends:\n" + text->substr(at == std::string::npos ? 0 : at);
  }

  // The window as a PNG in VIZA_SCREENSHOT_DIR, for a failure's message.
  std::string Shot(const std::string& name) const {
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    if (keep == nullptr || *keep == '\0') return "";
    auto shot = Grab();
    if (!shot.ok()) return "";
    auto png = base::EncodePNG(*shot);
    const std::string path = (fs::path(keep) / (name + ".png")).string();
    if (!png.ok() || !base::WriteFileAtomic(path, *png, 0644).ok()) return "";
    return "\nscreen: " + path;
  }

  // A click at (x, y), then the first of `text` until the pixels in `probe`
  // change (a key typed before the click's frame goes nowhere), then the rest.
  void TypeAt(int x, int y, std::string_view text, int px0, int py0, int px1, int py1) {
    auto probe = [&](const base::Image& img) {
      std::vector<std::uint32_t> px;
      for (int py = py0; py < py1 && py < img.height; ++py) {
        for (int pxx = px0; pxx < px1 && pxx < img.width; ++pxx) px.push_back(img.At(pxx, py));
      }
      return px;
    };
    auto before = Grab();
    ASSERT_THAT(before, IsOk());
    const std::vector<std::uint32_t> empty = probe(*before);
    const std::vector<std::uint32_t> keys = KeysOf(text);
    bool again = false;
    ASSERT_TRUE(Eventually(
        [&] {
          // A key that shows only after the wait is taken back, so that it is
          // not typed twice.
          if (std::exchange(again, true)) (void)xt::TypeKeys(display_, kTitle, {kBackSpace});
          (void)xt::Click(display_, kTitle, x, y);
          (void)xt::TypeKeys(display_, kTitle, {keys[0]});
          return Eventually(
              [&] {
                auto shot = Grab();
                return shot.ok() && probe(*shot) != empty;
              },
              2s, kPoll);
        },
        kBound, kPoll))
        << "the field at " << x << "," << y << " never took a key" << Shot("no-key");
    ASSERT_THAT(xt::TypeKeys(display_, kTitle, {keys.begin() + 1, keys.end()}), IsOk());
  }

  // The requests the fake cloud logged to `path`, over all its runs.
  std::vector<nlohmann::json> Requests(std::string_view path) const {
    std::vector<nlohmann::json> out;
    auto log = base::ReadFile((root_ / "fakecloud-requests.jsonl").string());
    if (!log.ok()) return out;
    std::istringstream lines(*log);
    for (std::string line; std::getline(lines, line);) {
      auto r = nlohmann::json::parse(line, nullptr, false);
      if (r.is_object() && r.value("path", "") == path) out.push_back(std::move(r));
    }
    return out;
  }

  // A code typed into its cells (the first at x, y; its inside probed) until
  // the cloud has it at `path`: a key lost while the window was busy leaves
  // the code short or wrong, so the cells are emptied and it is typed again.
  void TypeCode(int x, int y, const std::string& code, std::string_view path) {
    auto sent = [&](size_t from) {
      const std::vector<nlohmann::json> all = Requests(path);
      for (size_t i = from; i < all.size(); ++i) {
        auto body = nlohmann::json::parse(all[i].value("body", ""), nullptr, false);
        std::string got = body.is_object() ? body.value("code", "") : "";
        for (char& c : got) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (got == code) return true;
      }
      return false;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t from = Requests(path).size();
      ASSERT_NO_FATAL_FAILURE(TypeAt(x, y, code, x - 12, y - 12, x + 12, y + 12));
      if (Eventually([&] { return sent(from); }, 20s, kPoll)) return;
      std::printf("the cloud did not have the code %s at %s: typing it again\n", code.c_str(),
                  std::string(path).c_str());
      ASSERT_THAT(
          xt::TypeKeys(display_, kTitle, std::vector<std::uint32_t>(code.size() + 2, kBackSpace)),
          IsOk());
    }
    FAIL() << "the cloud never had the code " << code << " at " << path << TillLog();
  }

  // The first start's pairing screen, with the printed code typed into its
  // first cell (where it stands in the window's first size), in lower case.
  void Pair() {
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
    ASSERT_EQ(before.width, 1024);
    ASSERT_EQ(before.height, 768);
    std::string code;
    for (char c : code_) code += char(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_NO_FATAL_FAILURE(TypeCode(326, 447, code, "/v1/public/viza/pair/"));
    ASSERT_TRUE(Eventually(
        [&] { return CloudOutput().find("a till paired as") != std::string::npos; }, kBound, kPoll))
        << "the cloud never took the pairing" << TillLog();
  }

  // Waits for the sign-in screen's Send code standing still, past the press
  // settling time, and gives its middle.
  int SendCodeButton() {
    int send = -1;
    base::Image prev;
    Eventually(
        [&] {
          auto shot = Grab();
          if (!shot.ok()) return false;
          const bool still = SameButACaret(*shot, prev);
          prev = std::move(shot).value();
          return still && (send = ButtonIn(prev, 350, 480, 580)) > 0;
        },
        kBound, 400ms);
    return send;
  }

  // Fills in the cashier's e-mail: typed the first time, after that the
  // recent sign-in the screen offers under the field.
  void FillEmail(int send, bool typed) {
    if (typed) {
      // The field's caret blinks, so what shows the click was taken is its
      // focus ring: a primary-coloured border above the middle of the field.
      auto ringed = [&](const base::Image& img) {
        for (int y = send - 100; y < send - 60; ++y) {
          if (Primary(img.At(500, y))) return true;
        }
        return false;
      };
      ASSERT_TRUE(Eventually(
          [&] {
            (void)xt::Click(display_, kTitle, 500, send - 65);
            return Eventually(
                [&] {
                  auto shot = Grab();
                  return shot.ok() && ringed(*shot);
                },
                3s, kPoll);
          },
          kBound, kPoll))
          << "the e-mail field never showed its focus" << Shot("no-email-focus");
      ASSERT_THAT(xt::TypeKeys(display_, kTitle, KeysOf(kEmail)), IsOk());
    } else {
      ASSERT_THAT(xt::Click(display_, kTitle, 450, send - 71), IsOk());
    }
  }

  // Presses Send code (found again each time: a refusal shown above it
  // moves it) until `done`.
  bool PressSendCodeUntil(const std::function<bool()>& done) {
    return Eventually(
        [&] {
          if (done()) return true;
          auto shot = Grab();
          if (int send = -1; shot.ok() && (send = ButtonIn(*shot, 350, 480, 580)) > 0) {
            (void)xt::Click(display_, kTitle, 511, send);
          }
          return false;
        },
        kBound, 500ms);
  }

  // From a code on its way to the sell screen: the code typed into its first
  // cell above Verify code, then the sell screen's sidebar.
  void EnterCode() {
    const int verify =
        Standing([](const base::Image& img) { return ButtonIn(img, 350, 420, 490); });
    ASSERT_GT(verify, 0) << "no Verify code" << TillLog() << Shot("no-verify");
    const std::string code = SignInCodes().second;
    ASSERT_NO_FATAL_FAILURE(TypeCode(359, verify - 69, code, "/v1/public/auth/magic-link/verify/"));
    const std::uint32_t sidebar = Hex(ui::components::LightPalette().SidebarBg);
    ASSERT_TRUE(Eventually(
        [&] {
          auto shot = Grab();
          return shot.ok() && shot->At(3, shot->height / 2) == sidebar;
        },
        kBound, kPoll))
        << "the sell screen never showed after the code" << TillLog() << Shot("no-sell");
  }

  void SignIn(bool typed) {
    const int send = SendCodeButton();
    ASSERT_GT(send, 0) << "no Send code" << TillLog() << Shot("no-sign-in");
    ASSERT_NO_FATAL_FAILURE(FillEmail(send, typed));
    const int codes = SignInCodes().first;
    ASSERT_TRUE(PressSendCodeUntil([&] { return SignInCodes().first > codes; }))
        << "the cloud printed no new sign-in code" << TillLog() << Shot("no-code");
    ASSERT_NO_FATAL_FAILURE(EnterCode());
  }

  // Waits until `find` gives the same place for past the press settling
  // time (a control that has just appeared or moved takes no press), with
  // `poke` before each look; -1 when it never did.
  int Standing(const std::function<int(const base::Image&)>& find,
               const std::function<void()>& poke = {}) {
    int at = -1;
    auto since = std::chrono::steady_clock::now();
    const bool stood = Eventually(
        [&] {
          if (poke) poke();
          auto shot = Grab();
          if (!shot.ok()) return false;
          const int y = find(*shot);
          const auto now = std::chrono::steady_clock::now();
          if (y < 0 || y != at) {
            at = y;
            since = now;
            return false;
          }
          return now - since >= 500ms;
        },
        kBound, kPoll);
    return stood ? at : -1;
  }

  // Presses the control `find` gives until it is gone.
  bool PressUntilGone(const std::function<int(const base::Image&)>& find, int x) {
    return Eventually(
        [&] {
          auto shot = Grab();
          if (!shot.ok()) return false;
          const int y = find(*shot);
          if (y < 0) return true;
          (void)xt::Click(display_, kTitle, x, y);
          return false;
        },
        kBound, 1s);
  }

  // One Beef Suya scanned unless `scan` is false; Choose payment (F2); the
  // customer step scrolled down to Anonymous Checkout, pressed.
  void ToPayment(bool scan = true) {
    if (scan) {
      ASSERT_THAT(xt::TypeKeys(display_, kTitle, KeysOf(kSuya)), IsOk());
      ASSERT_THAT(xt::TypeKeys(display_, kTitle, {kReturn}), IsOk());
    }
    ASSERT_GT(Standing(ChoosePayment), 0) << "no Choose payment" << TillLog() << Shot("no-pay");
    ASSERT_TRUE(Eventually(
        [&] {
          auto shot = Grab();
          if (!shot.ok()) return false;
          if (ChoosePayment(*shot) < 0) return true;
          (void)xt::TypeKeys(display_, kTitle, {kF2});
          return false;
        },
        kBound, 1s))
        << "F2 left the sell screen as it was" << TillLog() << Shot("no-f2");
    ASSERT_GT(
        Standing(AnonymousCheckout, [&] { (void)xt::Scroll(display_, kTitle, 820, 500, 10); }), 0)
        << "no Anonymous Checkout" << TillLog() << Shot("no-anonymous");
    ASSERT_TRUE(PressUntilGone(AnonymousCheckout, 767))
        << "Anonymous Checkout took no press" << TillLog() << Shot("anonymous-stays");
  }

  // The payment step scrolled down to Place Order, standing; gives its
  // middle.
  int FindPlaceOrder() {
    const int y = Standing(PlaceOrder, [&] { (void)xt::Scroll(display_, kTitle, 820, 500, 10); });
    EXPECT_GT(y, 0) << "no Place Order" << TillLog() << Shot("no-place-order");
    return y;
  }

  // "Use remaining" of the cash row, the first tender row: the topmost
  // line of text in the primary colour in the tenders' button column within
  // four rows above Place Order (how many rows stand between depends on the
  // tenders offered, fewer offline; the coupon's Apply stands higher).
  void UseRemaining(int place) {
    ASSERT_GT(place, 0);
    auto shot = Grab();
    ASSERT_THAT(shot, IsOk());
    int top = -1, bottom = -1;
    for (int y = std::max(0, place - 260); y < place - 30 && y < shot->height; ++y) {
      int inked = 0;
      for (int x = 870; x < 966 && x < shot->width; ++x) inked += Primary(shot->At(x, y)) ? 1 : 0;
      if (inked > 0) {
        if (top < 0) top = y;
        bottom = y;
      } else if (top >= 0) {
        break;
      }
    }
    ASSERT_GE(top, 0) << "no Use remaining above Place Order" << Shot("no-use-remaining");
    ASSERT_THAT(xt::Click(display_, kTitle, 916, (top + bottom) / 2), IsOk());
  }

  bool WaitConfirmed() {
    return Eventually(
        [&] {
          auto shot = Grab();
          return shot.ok() && Confirmed(*shot);
        },
        kBound, kPoll);
  }

  // What the till still owes of the sales before the running one: sales
  // queued to send, and sales sent or placed whose prints are not handed
  // over; -1 while the store does not read.
  int Owed() {
    auto opened = store::OpenReader((DataDir() / "viza.db").string());
    if (!opened.ok()) return -1;
    std::unique_ptr<store::SQLiteStore> db = std::move(opened).value();
    int64_t n = -1;
    const bool read =
        db->QueryRow(base::Background(),
                     "SELECT (SELECT COUNT(*) FROM offline_orders WHERE status IN "
                     "('queued', 'syncing')) + (SELECT COUNT(*) FROM active_cart WHERE id LIKE "
                     "'placed:%' OR id LIKE 'submitting:%')")
            .Scan(n)
            .ok();
    (void)db->Close();
    return read ? int(n) : -1;
  }

  // Rows of the till's store, once the till has ended.
  std::vector<std::string> Column(const std::string& query) {
    std::vector<std::string> out;
    auto opened = store::Open((DataDir() / "viza.db").string());
    EXPECT_THAT(opened, IsOk());
    if (!opened.ok()) return out;
    std::shared_ptr<store::Store> db = std::move(opened).value();
    auto rows = db->Query(base::Background(), query);
    EXPECT_THAT(rows, IsOk());
    while (rows.ok() && rows->Next()) {
      std::string v;
      EXPECT_THAT(rows->Scan(v), IsOk());
      out.push_back(v);
    }
    EXPECT_THAT(db->Close(), IsOk());
    return out;
  }

  pid_t tillPID_ = 0;
};

// One suite each, so that the test list names what failed.
class TillKilledAroundPlaceOrderTest : public TillCrashTest {};
class TillRestartedDuringAnOutageTest : public TillCrashTest {};

long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The till killed with SIGKILL at a random moment around Place Order,
// started again, and the cashier sells on, scanning into whatever cart the
// start gives; a last sale ends with the window closed once the sales
// before it are sent and printed. Every scan is sold exactly once (a sold
// cart that came back and was sold again counts twice, a scan lost or
// folded into an earlier order is missing), each key carries one cart, each
// sale has one kitchen ticket and no ticket is without a sale, and a sale
// the screen confirmed is at the cloud. VIZA_TILL_CRASH_KILLS sets the
// number of kills (2), VIZA_TILL_CRASH_SEED repeats a run.
TEST_F(TillKilledAroundPlaceOrderTest, EverySaleIsOneOrderWithOneKitchenTicket) {
  const int kills = int(EnvOr("VIZA_TILL_CRASH_KILLS", 2));
  const auto seed = std::uint32_t(EnvOr("VIZA_TILL_CRASH_SEED", long(std::random_device{}())));
  SCOPED_TRACE("VIZA_TILL_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedTill("checkout"));

  int scans = 0;
  int confirmed = 0;
  for (int round = 0; round <= kills; ++round) {
    const bool last = round == kills;
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(SpawnTill());
    if (round == 0) {
      ASSERT_NO_FATAL_FAILURE(Pair());
    }
    ASSERT_NO_FATAL_FAILURE(SignIn(round == 0));
    if (last) {
      // The sale a kill left out at the cloud goes after the sign-in.
      ASSERT_TRUE(Eventually([&] { return Owed() == 0; }, kBound, kPoll))
          << "the sales before this start were not all sent and printed: " << Owed() << " owed"
          << TillLog();
    }
    ASSERT_NO_FATAL_FAILURE(ToPayment());
    ++scans;
    ASSERT_NO_FATAL_FAILURE(UseRemaining(FindPlaceOrder()));
    // The filled cash row may move it.
    const int place = FindPlaceOrder();
    ASSERT_GT(place, 0);

    // The confirm step shows some 200-500 ms after the press: every other
    // kill falls before it (the post, the journal), the others after it
    // (the receipt and the tickets being queued).
    const int from = round % 2 == 0 ? 0 : 500, to = round % 2 == 0 ? 500 : 1500;
    const auto killAt =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(from, to)(rng));
    const int queued = LogCount("receipt queued for printing");
    const auto pressed = std::chrono::steady_clock::now();
    ASSERT_THAT(xt::Click(display_, kTitle, 913, place), IsOk());
    bool seen = false;
    if (last) {
      seen = WaitConfirmed();
      ASSERT_TRUE(seen) << "the last sale was never confirmed" << TillLog() << Shot("no-confirm");
      // The window closes once the sale's receipt and tickets are queued: a
      // close before cuts their queueing short, and the sale waits for the
      // next start to print.
      ASSERT_TRUE(Eventually([&] { return LogCount("receipt queued for printing") > queued; },
                             kBound, kPoll))
          << "the last sale's receipt was never queued" << TillLog();
      ASSERT_NO_FATAL_FAILURE(CloseTill());
    } else {
      while (std::chrono::steady_clock::now() - pressed < killAt) {
        auto shot = Grab();
        seen = seen || (shot.ok() && Confirmed(*shot));
      }
      KillTill();
    }
    if (seen) ++confirmed;
  }

  // The orders as the cloud took them: a key's first accepted cart, and
  // every cart posted under it.
  std::map<std::string, std::set<std::string>> carts;
  std::map<std::string, double> sold;
  for (const Post& p : PlaceOrderPosts()) {
    carts[p.key].insert(p.cart);
    if (p.status == 200 && !sold.contains(p.key)) sold[p.key] = p.quantity;
  }
  double total = 0;
  for (const auto& [key, q] : sold) total += q;
  std::printf("%d kills, %d scans, %zu orders, %d sales confirmed on screen\n", kills, scans,
              sold.size(), confirmed);
  EXPECT_EQ(total, double(scans)) << "suya sold over " << sold.size() << " orders";
  for (const auto& [key, set] : carts) {
    EXPECT_EQ(set.size(), 1u) << "key " << key << " carried " << set.size() << " carts";
  }
  EXPECT_GE(int(sold.size()), confirmed) << "a sale the screen confirmed is not at the cloud";

  // The kitchen tickets the till queued: one per order, none without one.
  std::map<std::string, int> tickets;
  for (const std::string& k :
       Column("SELECT idempotency_key FROM receipt_jobs WHERE station_id = 'st-kitchen'")) {
    ++tickets[k];
  }
  for (const auto& [key, q] : sold) {
    const std::string ticket = "order-client:" + key + "-station-st-kitchen";
    EXPECT_EQ(tickets.contains(ticket) ? tickets[ticket] : 0, 1) << "kitchen tickets of " << key;
  }
  EXPECT_EQ(tickets.size(), sold.size()) << "kitchen tickets against orders";
  EXPECT_THAT(Column("SELECT id FROM active_cart WHERE id NOT LIKE 'pos-pay:%'"),
              ::testing::IsEmpty())
      << "left in the active cart";
}

// A sale taken while the cloud is down, then a power cut: the till starts
// again with the cloud still down, and its sign-in screen says signing in
// needs the internet (the long explanation, not a bare refusal). The queued
// sale waits for a staff session; once the cloud is back and the cashier
// signs in, it is sent at once, under its own key, exactly once.
TEST_F(TillRestartedDuringAnOutageTest, TheSignInSaysWhyAndTheQueuedSaleGoesOnceBack) {
  ASSERT_NO_FATAL_FAILURE(StartCloud());
  ASSERT_NO_FATAL_FAILURE(SeedTill("checkout"));
  ASSERT_NO_FATAL_FAILURE(SpawnTill());
  ASSERT_NO_FATAL_FAILURE(Pair());
  ASSERT_NO_FATAL_FAILURE(SignIn(true));
  // The payment step opens while the cloud is there (it lists the store's
  // tenders), then the cloud goes; once the till has seen it gone and its
  // screen has taken the offline notices, the sale is placed.
  ASSERT_NO_FATAL_FAILURE(ToPayment());
  ASSERT_GT(FindPlaceOrder(), 0);
  const std::string port = Port();
  StopCloud();
  ASSERT_TRUE(Eventually([&] { return LogCount(R"("reachable":false)") > 0; }, kBound, kPoll))
      << "the till never saw the cloud gone" << TillLog();
  ASSERT_NO_FATAL_FAILURE(UseRemaining(FindPlaceOrder()));
  const int place = FindPlaceOrder();
  ASSERT_GT(place, 0);
  ASSERT_THAT(xt::Click(display_, kTitle, 913, place), IsOk());
  ASSERT_TRUE(WaitConfirmed()) << "the offline sale was never confirmed" << TillLog()
                               << Shot("no-offline-confirm");
  KillTill();
  const std::vector<std::string> queued =
      Column("SELECT idempotency_key FROM offline_orders WHERE status = 'queued'");
  ASSERT_EQ(queued.size(), 1u) << "offline sales queued";

  // The cloud still down: the sign-in screen's refusal is a danger banner
  // several lines tall, where a bare "Couldn't send the code" is one.
  ASSERT_NO_FATAL_FAILURE(SpawnTill());
  const int send = SendCodeButton();
  ASSERT_GT(send, 0) << "no Send code" << TillLog() << Shot("no-sign-in-offline");
  ASSERT_NO_FATAL_FAILURE(FillEmail(send, false));
  // The light theme's danger fill.
  constexpr std::uint32_t kDangerFill = 0xFCE7ECFF;
  int banner = 0;
  ASSERT_TRUE(PressSendCodeUntil([&] {
    auto shot = Grab();
    if (!shot.ok()) return false;
    int rows = 0;
    for (int y = 0; y < shot->height; ++y) {
      bool any = false;
      for (int x = 300; x < 720 && x < shot->width && !any; x += 2) {
        any = shot->At(x, y) == kDangerFill;
      }
      rows += any ? 1 : 0;
    }
    // Once its entrance is over.
    const bool still = rows > 0 && rows == banner;
    banner = rows;
    return still;
  })) << "no refusal on the sign-in screen"
      << TillLog() << Shot("no-refusal");
  EXPECT_GT(banner, 90) << "the refusal's banner is " << banner << " px tall: not the explanation"
                        << Shot("short-refusal");
  EXPECT_GE(LogCount("magic-code request failed"), 1);

  // The cloud is back; nothing goes before someone signs in, then at once.
  ASSERT_NO_FATAL_FAILURE(StartCloud(port));
  ASSERT_THAT(CloudOutput(), HasSubstr("(restored)"));
  ASSERT_TRUE(PressSendCodeUntil([&] { return SignInCodes().first > 0; }))
      << "the cloud printed no sign-in code" << TillLog() << Shot("no-code-back");
  EXPECT_TRUE(PlaceOrderPosts().empty()) << "the sale went before anyone signed in";
  ASSERT_NO_FATAL_FAILURE(EnterCode());
  ASSERT_TRUE(
      Eventually([&] { return LogCount("offline order sync complete") > 0; }, kBound, kPoll))
      << "the queued sale was not sent after the sign-in" << TillLog();
  ASSERT_NO_FATAL_FAILURE(CloseTill());
  const std::vector<Post> posts = PlaceOrderPosts();
  ASSERT_EQ(posts.size(), 1u) << "place-order posts";
  EXPECT_EQ(posts[0].key, queued[0]);
  EXPECT_EQ(posts[0].status, 200);
  EXPECT_EQ(Column("SELECT status FROM offline_orders"), (std::vector<std::string>{"synced"}));
}

}  // namespace
}  // namespace viza::testing::fakecloud::till_crash_xvfb_test
