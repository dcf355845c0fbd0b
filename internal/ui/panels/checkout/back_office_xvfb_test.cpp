// The Orders list and detail (at 1039 and 1040 dp), Inventory and Customers
// in a real window on an Xvfb server of this binary's own, over the fake
// cloud, in both themes; kept as pictures (in VIZA_SCREENSHOT_DIR when set)
// and checked at pixels.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "internal/base/matchers.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/connect/connect_fixture_test.h"
#include "internal/testing/fakecloud/catalog.h"
#include "internal/testing/fakecloud/orders.h"
#include "internal/testing/scoped_env.h"
#include "internal/ui/components/colors.h"
#include "internal/ui/components/gallery.h"
#include "internal/ui/gui/testing/xvfb.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/panels/checkout/customers_panel.h"
#include "internal/ui/panels/checkout/inventory_panel.h"
#include "internal/ui/panels/checkout/orders_panel.h"

namespace viza::ui::checkout::back_office_xvfb_test {
namespace {

namespace fs = std::filesystem;
namespace co = ::viza::checkout;
namespace fc = ::viza::testing::fakecloud;
using namespace std::chrono_literals;
using base::testing::IsOk;
using gui::testing::XvfbApp;
using json = nlohmann::json;

// Compares whole pixels packed as RGBA with red in the top byte and alpha fixed at 0xFF, so a
// shade blended at an antialiased edge does not match. One exact pixel anywhere in the picture is
// enough, which means a true result says the colour was drawn but not where.
bool holds(const base::Image& img, gui::Color c) {
  const std::uint32_t want =
      std::uint32_t(c.R) << 24 | std::uint32_t(c.G) << 16 | std::uint32_t(c.B) << 8 | 0xFF;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (img.At(x, y) == want) return true;
    }
  }
  return false;
}

class BackOfficeXvfbTest : public connect::CloudFixture {
 protected:
  // The base fixture runs first because the fakes are built on its cloud_ and the service on its
  // client_. The store ID "7" given to the session is also the key under which the orders, the
  // inventory and the customers are seeded; a different ID here would part the panels from their
  // data.
  void SetUp() override {
    CloudFixture::SetUp();
    SignIn();
    state_.SetSession("sess-1", auth::UserInfo{.ID = "u1"},
                      auth::StoreInfo{.ID = "7", .Name = "Corner", .Currency = "NGN"});
    orders_ = std::make_unique<fc::FakeOrders>(*cloud_);
    catalog_ = std::make_unique<fc::FakeCatalog>(*cloud_);
    // 24 orders are more than the 20 rows the list test waits for. Those with i of 0, 5, 10, 15
    // and 20 are pending and the other 19 completed, so both statuses occur.
    for (int i = 0; i < 24; ++i) {
      orders_->Add("7",
                   json{{"customer_id", std::to_string(i)},
                        {"payment", {{"payment_methods", json::array({{{"amount", "2900.00"}}})}}}}
                       .dump(),
                   i % 5 == 0 ? "pending" : "completed");
    }
    // The sums agree across the detail: five items at 2 × 1450.00 give 2900.00 each, and 5 ×
    // 2900.00 is the 14500.00 used for both the total and the payment.
    json items = json::array();
    for (const char* name : {"Espresso", "Croissant", "Jollof Rice", "Suya", "Cola 35cl"}) {
      items.push_back({{"product", {{"name", name}}},
                       {"quantity", 2},
                       {"item_price", "1450.00"},
                       {"subtotal", "2900.00"}});
    }
    orders_->SetDetail("1",
                       json{{"id", "1"},
                            {"order_number", "ORD-0001"},
                            {"status", "completed"},
                            {"created_at", "2026-03-07T14:05:09Z"},
                            {"created_by", {{"display_name", "Sam Kay"}}},
                            {"customer", {{"display_name", "Ada Obi"}, {"phone_number", "0803"}}},
                            {"cart", {{"id", 1}, {"items", items}}},
                            {"payments", json::array({{{"payment_method", {{"name", "Cash"}}},
                                                       {"amount", "14500.00"},
                                                       {"status", "paid"}}})},
                            {"total_price", "14500.00"},
                            {"discount_amount", "0.00"},
                            {"notes", "Table 4"},
                            {"source_system", "internal"}}
                           .dump());
    json stock = json::array();
    // Stock runs 0 to 6 and then 0 to 4, so products 0 and 7 have none left, and product 3 is the
    // single on-demand one.
    for (int i = 0; i < 12; ++i) {
      stock.push_back({{"id", std::to_string(i)},
                       {"name", "Product " + std::to_string(i)},
                       {"price", "2200.00"},
                       {"barcode", "61500000000" + std::to_string(i)},
                       {"available_stock", std::to_string(i % 7)},
                       {"on_demand", i == 3}});
    }
    catalog_->SetInventory("7", stock.dump());
    json profiles = json::array();
    // 22 customers, again more than the 20 the test waits for. Guests 5, 10, 15 and 20 get zero
    // orders, and the numbers end in 11 to 32.
    for (int i = 1; i <= 22; ++i) {
      profiles.push_back({{"id", i},
                          {"display_name", "Guest " + std::to_string(i)},
                          {"pretty_number", "0803 000 00" + std::to_string(10 + i)},
                          {"total_orders", i % 5}});
    }
    catalog_->SetStoreCustomers("7", profiles.dump());
    orderSvc_ = std::make_unique<co::OrderService>(*client_, state_, logs_.Logger());
  }
  // The service and the fakes were built on objects of the base fixture, so they are released
  // before its TearDown runs.
  void TearDown() override {
    orderSvc_.reset();
    orders_.reset();
    catalog_.reset();
    CloudFixture::TearDown();
  }

  LookupServices Services() {
    LookupServices s;
    // The shared_ptr has a deleter that does nothing: client_ remains the owner, and the panels
    // must be gone before the fixture lets go of it. Shoot releases its panel before it returns,
    // which keeps to that.
    s.Client = [this] {
      return std::shared_ptr<connect::APIClient>(client_.get(), [](connect::APIClient*) {});
    };
    s.Store = [this] { return state_.Store(); };
    return s;
  }

  // Shows the screen `make` builds over the window in a window `width` dp
  // wide until ready() holds, then keeps and gives the picture.
  template <class P>
  base::Result<base::Image> Shoot(const std::string& name, bool dark, int width,
                                  const std::function<std::shared_ptr<P>(gui::Frame&)>& make,
                                  const std::function<bool(P&)>& ready,
                                  const std::function<void(P&)>& before = {}) {
    const gui::Theme th = components::KitThemeFor(XvfbApp().Shaper(), dark);
    // Stays null until the posted task has run `before`, and the layout callback draws nothing of
    // the panel while it is null. No frame can therefore show the panel in its state ahead of that
    // preparation.
    std::atomic<P*> shown{nullptr};
    gui::WindowOptions options;
    options.Title = name;
    options.Size = {static_cast<float>(width), 900};
    options.Background = th.Bg;
    auto window = gui::Window::New(
        XvfbApp(), options,
        [&](gui::Context& ctx) {
          if (P* p = shown.load()) p->Layout(ctx, th);
        },
        nullptr);
    // The panel needs the window as its frame, so it can only be made after the window, whose
    // layout callback reaches it through `shown`.
    std::shared_ptr<P> panel = make(*window);
    window->Post([&, p = panel.get()] {
      if (before) before(*p);
      shown = p;
    });
    window->Invalidate();
    auto pump = [&](const std::function<bool()>& pred) {
      return XvfbApp().ProcessEventsUntil(pred, 15s);
    };
    EXPECT_TRUE(pump([&] { return shown.load() != nullptr && window->Frames() > 2; }));
    EXPECT_TRUE(pump([&] { return ready(*panel); }));
    // The data may have arrived after the last frame was drawn. A new frame is asked for and
    // awaited, so that the picture shows the state ready() accepted.
    std::uint64_t seen = window->Frames();
    window->Invalidate();
    EXPECT_TRUE(pump([&] { return window->Frames() > seen; }));
    const char* keep = std::getenv("VIZA_SCREENSHOT_DIR");
    // An unset variable and an empty one both fall back to the fixture's own directory.
    const fs::path out = keep != nullptr && *keep != '\0' ? fs::path(keep) : dir_;
    const std::string file = name + (dark ? "-dark.png" : "-light.png");
    // A failed write is only remembered here and given back by BASE_TRY at the end, so the panel
    // and window are still taken down in order.
    base::Status written = gui::testing::WriteWindowPNG(*window, (out / file).string());
    auto shot = gui::testing::GrabWindow(*window);
    // The window's callback holds a raw pointer to the panel. It is cleared, and a frame is
    // pumped, before the panel is stopped and released; the window goes last because the panel was
    // made with it as its frame.
    shown = nullptr;
    window->Invalidate();
    seen = window->Frames();
    pump([&] { return window->Frames() > seen; });
    if (auto* s = dynamic_cast<Stoppable*>(panel.get())) s->Stop();
    panel.reset();
    window.reset();
    // The condition never holds, so this simply runs the event loop for 20 ms to handle what is
    // left over from the closed window.
    XvfbApp().ProcessEventsUntil([] { return false; }, 20ms);
    BASE_TRY(written);
    return shot;
  }

  OrdersPanelOptions OrdersOptions() {
    OrdersPanelOptions o;
    o.Orders = [this] { return orderSvc_.get(); };
    o.Receipt = [] { return static_cast<co::ReceiptService*>(nullptr); };
    o.StoreCurrency = [] { return std::string("NGN"); };
    o.Services = VoidServices{};
    return o;
  }

  // As a member it is constructed before SetUp and outlives TearDown, so the setting covers each
  // window a test opens.
  viza::testing::ScopedEnv motion_{"BRISKO_VIZA_REDUCED_MOTION", "1"};
  auth::AuthState state_;
  std::unique_ptr<fc::FakeOrders> orders_;
  std::unique_ptr<fc::FakeCatalog> catalog_;
  std::unique_ptr<co::OrderService> orderSvc_;
};

TEST_F(BackOfficeXvfbTest, OrdersListAndDetailInEachTheme) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    auto make = [&](gui::Frame& f) {
      return NewOrdersPanel(nullptr, &f, logs_.Logger(), OrdersOptions());
    };
    // Waits for exactly 20 of the 24 seeded orders, and the wait fails after 15 s if the count is
    // never met.
    auto list = Shoot<OrdersPanel>("orders-list", dark, 1280, make,
                                   [](OrdersPanel& p) { return p.Orders().size() == 20; });
    ASSERT_THAT(list, IsOk());
    EXPECT_TRUE(holds(*list, components::Accent)) << "the chosen pill";
    for (int width : {1039, 1040}) {
      // `before` opens order 1, the one order given a detail in SetUp, ahead of the panel's first
      // frame. The width is part of the name, so the two pictures do not overwrite each other.
      auto detail = Shoot<OrdersPanel>(
          "order-detail-" + std::to_string(width), dark, width, make,
          [](OrdersPanel& p) { return p.Detail().has_value(); },
          [](OrdersPanel& p) { p.OpenOrder("1"); });
      ASSERT_THAT(detail, IsOk());
      EXPECT_TRUE(holds(*detail, components::Accent)) << "the order number";
    }
  }
}

// Both panels must have their rows and have finished loading before the picture is kept: all 12
// products, and 20 of the 22 customers. The final colour checks look for one exact pixel in each
// picture.
TEST_F(BackOfficeXvfbTest, LookupsInEachTheme) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    auto inventory = Shoot<InventoryPanel>(
        "inventory", dark, 1280,
        [&](gui::Frame& f) {
          return std::make_shared<InventoryPanel>(Services(), &f, logs_.Logger());
        },
        [](InventoryPanel& p) { return p.Products().size() == 12 && !p.Loading(); });
    ASSERT_THAT(inventory, IsOk());
    EXPECT_TRUE(holds(*inventory, components::Accent)) << "the chosen pill";
    auto customers = Shoot<CustomersPanel>(
        "customers", dark, 1280,
        [&](gui::Frame& f) {
          return std::make_shared<CustomersPanel>(Services(), &f, logs_.Logger());
        },
        [](CustomersPanel& p) { return p.Customers().size() == 20 && !p.Loading(); });
    ASSERT_THAT(customers, IsOk());
    EXPECT_TRUE(holds(*customers, components::Magenta)) << "the kicker's bar";
  }
}

}  // namespace
}  // namespace viza::ui::checkout::back_office_xvfb_test
