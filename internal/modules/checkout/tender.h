// Tenders: the store's payment methods as the cloud sends them, and the
// tender state of one payment in progress (how the amount due is split over
// up to four methods, with cash tendered, change and store credit).
//
// Thread-safety: PaymentState has no lock; it belongs to the one payment
// screen that drives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/decimal.h"

namespace viza::checkout {

inline constexpr std::string_view kMethodCash = "cash";
inline constexpr std::string_view kMethodStoreCredit = "store_credit";
// AddSplit refuses a split beyond this many.
inline constexpr size_t kMaxSplits = 4;

struct PaymentMethodType {
  int64_t ID = 0;
  std::string Code;
  std::string Name;
  bool IsActive = false;
};

struct PaymentMethod {
  bool IsInstantConfirmation = false;
  int64_t ID = 0;
  std::string Name;
  bool IsActive = false;
  PaymentMethodType Type;

  const std::string& Code() const { return Type.Code; }
  bool IsCash() const { return Type.Code == kMethodCash; }
  bool IsStoreCredit() const { return Type.Code == kMethodStoreCredit; }
};

// One tender.
struct PaymentSplit {
  int64_t MethodID = 0;
  std::string MethodCode;
  std::string MethodName;
  base::Decimal Amount;
};

struct PaymentState {
  std::vector<PaymentMethod> Methods;
  std::vector<PaymentSplit> Splits;
  base::Decimal CashTendered;
  base::Decimal OrderTotal;
  // Zero whenever UseStoreCredit is false; the payment screen sets both.
  base::Decimal StoreCreditApplied;
  bool UseStoreCredit = false;

  // OrderTotal − StoreCreditApplied − the splits; negative when over-allocated.
  base::Decimal Remaining() const;
  // Only when Remaining is exactly zero.
  bool IsComplete() const;
  // Cash tendered beyond the first cash split's amount; zero otherwise.
  base::Decimal ChangeDue() const;
  bool HasCash() const;
  // Appends a zero split of the method; false (and nothing added) when the
  // state already has kMaxSplits.
  bool AddSplit(const PaymentMethod& method);
  // Removes the split at index; an index out of range changes nothing.
  void RemoveSplit(int64_t index);
};

// A state for the total: one split of the whole total for the first active
// cash method, else for the first active method, else no split.
PaymentState NewPaymentState(const base::Decimal& orderTotal, std::vector<PaymentMethod> methods);

}  // namespace viza::checkout
