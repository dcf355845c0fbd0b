// The seeded demo store of the fake cloud program: one organisation and its
// store (currency, tax ruleset, receipt profile, opening hours), an owner and
// a cashier with their permissions, a catalogue, two kitchen stations,
// payment methods, past orders, an open tab, a void waiting for a manager,
// and online orders that arrive on their own.
//
// What a person would receive by e-mail or from the back office goes to
// `say`: the pairing code the cloud takes (a fresh one after each pairing)
// and each one-time sign-in code it "sends".
//
// The store checks what the cloud checks: the device token on device
// routes, the staff ID token and session on staff routes, and JSON bodies.
//
// Thread-safety: the constructor and destructor on one thread; `say` is
// called from the server's threads and the store's own task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud::demo {

inline constexpr int64_t kStoreID = 101;
inline constexpr char kDeviceID[] = "demo-till";
inline constexpr char kAPIKey[] = "demo-web-key";
inline constexpr char kOwnerEmail[] = "owner@example.com";
// The registration code of the one card reader waiting to be paired.
inline constexpr char kReaderCode[] = "simulated-wpe-demo";
inline constexpr char kCashierEmail[] = "cashier@example.com";

struct Options {
  // The time between online orders; zero: none arrive on their own.
  std::chrono::seconds MinOrderGap{60};
  std::chrono::seconds MaxOrderGap{120};
  // The receipt profile's "auto_print_enabled": a receipt prints after each
  // sale.
  bool AutoPrint = true;
  // A while after a scan checkout's QR code shows, the demo's customer
  // scans it and the till's customer step moves on to her.
  bool ScanCustomer = true;
  std::function<void(const std::string&)> Say;
};

class DemoStore {
 public:
  DemoStore(FakeCloud& cloud, Options options);
  // Ends the store's task.
  ~DemoStore();
  DemoStore(const DemoStore&) = delete;
  DemoStore& operator=(const DemoStore&) = delete;

  // The pairing code the cloud takes now.
  std::string PairingCode() const;
  // An online order arrives now: listed and pushed on the store's channel.
  void ArriveOnlineOrder();

  // What a restart keeps, as JSON text: the paired tills' tokens, the staff
  // sign-ins, the orders with their numbering, and the cash shifts.
  std::string Save() const;
  // Puts saved state back in place of the seeded one.
  base::Status Restore(std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A six-character pairing code of letters and digits that are hard to mix up.
std::string NewPairingCode();
// The code with its EAN-13 check digit appended (twelve digits in).
std::string EAN13(std::string_view twelveDigits);

}  // namespace viza::testing::fakecloud::demo
