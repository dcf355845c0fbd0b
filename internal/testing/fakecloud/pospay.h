// The app-payment and till-shift side of the fake cloud.
//
// FakePosPay keeps app-payment sessions in memory: a mint (idempotent on its
// request key) opens a session for the amount set with SetMintAmount, a till
// collection lowers the remainder and, at zero, completes the session with a
// placed, paid order. A test can patch any session's answer to make it
// malformed, patch every new session, or fail the shown call.
//
// FakeTill answers the cash-register, cash-shift and safe-drop routes: the
// registers are set by the test; an opened shift is "OPEN" with the float as
// sent (one open shift a register), its expected cash is the float plus the
// cash sales since it opened less its safe drops, and a close makes it
// "CLOSED" with the counted total as "actual_cash" and the variance from the
// expected cash. "My shifts" lists the shifts opened here, newest first,
// then those the test set.
//
// Routes are registered on the cloud when constructed; a test may still
// script a path afterwards (a later registration wins).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakePosPay {
 public:
  explicit FakePosPay(FakeCloud& cloud);
  FakePosPay(const FakePosPay&) = delete;
  FakePosPay& operator=(const FakePosPay&) = delete;

  // "amount_minor" of the next minted sessions (2500 unless set).
  void SetMintAmount(int64_t amountMinor);
  // JSON object merged into every session minted from now on.
  void SetMintPatch(std::string patchJSON);
  // JSON object merged into the session's record (its later answers too).
  void PatchSession(const std::string& sessionID, std::string patchJSON);
  // Forgets the session, as a restarted cloud does: its calls answer 404.
  void ForgetSession(const std::string& sessionID);
  // Adds a till refund the cloud owes back ("pending" until confirmed).
  void AddTillRefund(const std::string& sessionID, int64_t paymentID, int64_t amountMinor);
  // While on, the shown call answers 503.
  void FailShown(bool on);
  // The next n collections answer 503 without changing the session.
  void FailCollects(int n);
  // The order id the next collection that pays the rest gives the session
  // (a new one when empty).
  void SetNextOrderID(std::string orderID);
  // Called with the order id, the session and the draft order it was minted
  // with (JSON texts) whenever a collection pays the rest, under the fake's
  // lock: fn must not call back.
  void OnOrderPaid(
      std::function<void(const std::string&, const std::string&, const std::string&)> fn);
  // The "amount_minor" of a new session from its draft order (JSON text),
  // in place of the amount set above when it gives more than zero. Called
  // under the fake's lock.
  void SetMintPricing(std::function<int64_t(const std::string& draftJSON)> fn);
  // Called with the id of each new session (not a repeated mint), under the
  // fake's lock: fn must not call back.
  void OnMinted(std::function<void(const std::string&)> fn);
  // The session as JSON text, if minted.
  std::optional<std::string> Session(const std::string& sessionID) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeTill {
 public:
  explicit FakeTill(FakeCloud& cloud);
  FakeTill(const FakeTill&) = delete;
  FakeTill& operator=(const FakeTill&) = delete;

  // The JSON list under "results" of the store's registers.
  void SetRegisters(std::string storeID, std::string registersJSON);
  // The JSON list under "results" of the signed-in cashier's shifts.
  void SetMyShifts(std::string storeID, std::string shiftsJSON);
  // The shift as JSON text, if opened here.
  std::optional<std::string> Shift(const std::string& shiftID) const;
  // The cash taken in the store since a time (RFC 3339), for the expected
  // cash of its open shifts; none set: nothing. Called under the fake's lock.
  void SetCashSales(std::function<double(const std::string& storeID, const std::string& since)> fn);
  // The shifts opened here as JSON text, and the same put back.
  std::string Save() const;
  base::Status Restore(std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
