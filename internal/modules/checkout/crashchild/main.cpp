// A till process for the offline crash test, which kills it at random
// points:
//   checkout_crash_child capture DB LOG FIRST COUNT
//     rings up COUNT sales while the cloud is unreachable, appending each
//     sale's idempotency key to LOG (synced to disk) once its capture returned;
//   checkout_crash_child replay DB BASEURL
//     re-posts the queue to the cloud at BASEURL until nothing is pending;
//   checkout_crash_child sell DB BASEURL LOG FIRST COUNT
//     rings up COUNT sales online at BASEURL with the active cart saved
//     beside them, as the counter does: first finishes what a killed run
//     left (a sale out at the cloud, a placed sale's ticket, a cart being
//     rung up), then
//     appends each sale's key to LOG (synced) once its placement returned,
//     and relays its kitchen ticket to the cloud.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/base/net/http_client.h"
#include "internal/modules/auth/state.h"
#include "internal/modules/checkout/cart.h"
#include "internal/modules/checkout/draft_tabs.h"
#include "internal/modules/checkout/offline_orders.h"
#include "internal/modules/checkout/orders.h"
#include "internal/modules/checkout/replay_pass_test.h"
#include "internal/modules/connect/api_client.h"
#include "internal/modules/connect/auth_store.h"
#include "internal/modules/connect/reachability.h"
#include "internal/store/store.h"

namespace viza::checkout {
namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "crash child: %s\n", what.c_str());
  return 2;
}

std::unique_ptr<connect::APIClient> newClient(const std::string& baseURL) {
  base::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  auto client = std::make_unique<connect::APIClient>(
      baseURL, std::make_shared<base::HttpClient>(opts), nullptr, base::Logger{}, "1.2.3");
  client->SetUserTokenWithExpiry("id-1", base::Now() + std::chrono::hours(1));
  client->SetSessionToken("sess-1");
  return client;
}

int capture(store::Store& db, const std::string& logPath, int first, int count) {
  auth::AuthState state;
  state.SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "till@example.com"},
                   auth::StoreInfo{.ID = "7", .Currency = "NGN"});
  auto reach = std::make_shared<connect::Reachability>(nullptr);
  reach->Observe(false);
  offline::Repo repo(db);
  auto client = newClient("http://127.0.0.1:9");
  OrderService svc(*client, state, base::Logger{},
                   OrderServiceOptions{.reachability = reach, .offlineRepo = &repo});
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return fail("open log");
  for (int i = first; i < first + count; ++i) {
    Cart cart;
    base::Status st = cart.AddItem(SearchResult{
        .PublicID = "p-" + std::to_string(i), .Price = std::to_string(100 + i), .Currency = "NGN"});
    if (!st.ok()) return fail(st.error().Message());
    PaymentState paid;
    paid.OrderTotal = cart.Total();
    paid.Splits.push_back(PaymentSplit{.MethodID = 1, .Amount = cart.Total()});
    std::string key = cart.StationReference();
    auto placed = svc.PlaceOrderResilient(base::Background(), cart, paid, "");
    if (!placed.ok()) return fail(placed.error().Message());
    if (!placed->Offline) return fail("sale was not captured offline");
    std::string line = key + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      return fail("write log");
    }
  }
  ::close(fd);
  return 0;
}

int appendLine(int fd, const std::string& text) {
  std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
      ::fsync(fd) != 0) {
    return fail("write log");
  }
  return 0;
}

int sell(store::Store& db, const std::string& baseURL, const std::string& logPath, int first,
         int count) {
  const base::Context& bg = base::Background();
  connect::AuthStore creds(db, base::Logger{});
  if (!creds
           .Save(bg, {"dev-1", "42", "acc-1", "ref-1", base::Now() + std::chrono::hours(1),
                      base::Now()})
           .ok()) {
    return fail("save device credentials");
  }
  base::HttpClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  connect::APIClient client(baseURL, std::make_shared<base::HttpClient>(opts), &creds,
                            base::Logger{}, "1.2.3");
  client.SetUserTokenWithExpiry("id-1", base::Now() + std::chrono::hours(1));
  client.SetSessionToken("sess-1");
  auth::AuthState state;
  state.SetSession("sess-1", auth::UserInfo{.ID = "u1", .Email = "till@example.com"},
                   auth::StoreInfo{.ID = "7", .Currency = "NGN"});
  Cart cart;
  ActiveCart active(&db, &cart, base::Logger{});
  OrderService svc(client, state, base::Logger{}, OrderServiceOptions{.journal = &active});
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return fail("open log");

  // The ticket of a placed sale, handed over under the sale's own key.
  auto ticket = [&](const std::string& key) -> int {
    auto sent = client.RelayPrintJob(bg, "order-" + key + "-station-k1", "station_ticket", "k1",
                                     std::nullopt, "{}", "");
    if (!sent.ok()) return fail("relay: " + sent.error().Message());
    active.Printed(bg, key);
    return 0;
  };
  auto place = [&]() -> int {
    PaymentState paid;
    paid.OrderTotal = cart.Total();
    paid.Splits.push_back(PaymentSplit{.MethodID = 1, .Amount = cart.Total()});
    auto placed = svc.PlaceOrderResilient(bg, cart, paid, "");
    if (!placed.ok()) return fail(placed.error().Message());
    std::string key = cart.StationReference();
    if (int rc = appendLine(fd, key); rc != 0) return rc;
    if (int rc = ticket(key); rc != 0) return rc;
    cart.Clear();
    return 0;
  };

  // What the module does at start: a sale the killed run left out at the
  // cloud is queued and sent under its key, as the replayer would, and
  // then waits for its ticket like any placed sale.
  offline::Repo queue(db);
  if (!queue.ResetSyncing(bg).ok()) return fail("reset syncing");
  OrderService settler(client, state, base::Logger{}, OrderServiceOptions{.offlineRepo = &queue});
  for (const UnsettledSale& out : active.UnsettledSales(bg)) {
    auto queued = settler.QueueSubmitted(bg, out.Sale);
    if (!queued.ok()) return fail("queue submitted: " + queued.error().Message());
    if (!active
             .Settled(bg, PlacedSale{.Key = out.Sale.Key,
                                     .Cart = out.Cart,
                                     .Order = *queued,
                                     .Payment = out.Payment})
             .ok()) {
      return fail("settle submitted");
    }
  }
  for (int pass = 0; pass < 50; ++pass) {
    auto pending = queue.CountPending(bg);
    if (!pending.ok()) return fail(pending.error().Message());
    if (*pending == 0) break;
    auto handled = ReplayPass(bg, queue, settler);
    if (!handled.ok()) return fail(handled.error().Message());
  }
  // Then what staff do on the restored cart.
  for (const PlacedSale& sale : active.PlacedSales(bg)) {
    if (int rc = ticket(sale.Key); rc != 0) return rc;
  }
  active.Restore(bg);
  // The save pass runs beside the sales, as its task does.
  base::CancelContext passes = base::WithCancel(bg);
  std::jthread saver([&] { active.Run(passes.ctx, std::chrono::milliseconds(3)); });
  int rc = 0;
  if (!cart.IsEmpty()) rc = place();
  for (int i = first; rc == 0 && i < first + count; ++i) {
    base::Status st = cart.AddItem(SearchResult{
        .PublicID = "p-" + std::to_string(i), .Price = std::to_string(100 + i), .Currency = "NGN"});
    if (!st.ok()) return fail(st.error().Message());
    // Long enough for a pass to save the cart before it is paid.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    rc = place();
  }
  passes.cancel();
  saver.join();
  ::close(fd);
  return rc;
}

int replay(store::Store& db, const std::string& baseURL) {
  auth::AuthState state;
  offline::Repo repo(db);
  if (!repo.ResetSyncing(base::Background()).ok()) return fail("reset syncing");
  auto client = newClient(baseURL);
  OrderService svc(*client, state, base::Logger{});
  for (int pass = 0; pass < 50; ++pass) {
    auto handled = ReplayPass(base::Background(), repo, svc);
    if (!handled.ok()) return fail(handled.error().Message());
    auto pending = repo.CountPending(base::Background());
    if (!pending.ok()) return fail(pending.error().Message());
    if (*pending == 0) return 0;
  }
  return fail("queue did not drain");
}

int run(int argc, char** argv) {
  if (argc < 4) return fail("usage");
  std::string mode = argv[1];
  auto db = store::Open(argv[2]);
  if (!db.ok()) return fail(db.error().Message());
  if (!store::RunMigrations(base::Background(), **db).ok()) return fail("migrations");
  int rc = 2;
  if (mode == "capture" && argc == 6) {
    rc = capture(**db, argv[3], std::stoi(argv[4]), std::stoi(argv[5]));
  } else if (mode == "sell" && argc == 7) {
    rc = sell(**db, argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]));
  } else if (mode == "replay") {
    rc = replay(**db, argv[3]);
  } else {
    rc = fail("unknown mode");
  }
  if (!(*db)->Close().ok()) return fail("close");
  return rc;
}

}  // namespace
}  // namespace viza::checkout

int main(int argc, char** argv) { return viza::checkout::run(argc, argv); }
