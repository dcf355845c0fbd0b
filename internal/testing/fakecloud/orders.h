// The order side of the fake cloud: place-order (a paid sale, "completed";
// a repeated "idempotency_key" folds into the order it first made),
// save-order (drafts), the store's order list and one order's detail.
//
//   auto cloud = FakeCloud::Start();
//   FakeOrders orders(*cloud);
//   ... place sales ...
//   EXPECT_EQ(orders.Orders().size(), 3u);
//
// Orders get ids "1", "2", … and numbers "ORD-0001", … in arrival order,
// whatever the store. Until a catalogue is set, an order's total is the sum
// of its payments and it carries no tax. Routes are registered on the cloud when constructed.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/fakecloud/fakecloud.h"

namespace viza::testing::fakecloud {

class FakeOrders {
 public:
  struct Order {
    std::string StoreID;
    std::string ID;
    std::string OrderNumber;
    std::string IdempotencyKey;
    std::string Status;     // "completed" placed, "draft" saved, or as added or set
    std::string Body;       // the body that made it
    int Posts = 0;          // place-order posts folded into it, the first included
    std::string CreatedAt;  // when it was made, RFC 3339 in UTC
  };

  explicit FakeOrders(FakeCloud& cloud);
  FakeOrders(const FakeOrders&) = delete;
  FakeOrders& operator=(const FakeOrders&) = delete;

  // Every order made, in arrival order.
  std::vector<Order> Orders() const;
  // An order made elsewhere before (a past sale, an open tab as a draft):
  // kept as if its body had been posted, at the time given (RFC 3339; now
  // when empty).
  void Add(std::string storeID, std::string bodyJSON, std::string status,
           std::string createdAt = "");
  // Answers given to the next place-order posts instead of placing, one each.
  void QueuePlaceReplies(std::vector<Reply> replies);
  // Places the next n posts as usual but answers with text that is not JSON.
  void GarbleNextAnswers(int n);
  // Waited before answering each place-order post.
  void SetPlaceDelay(std::chrono::milliseconds delay);
  // While held, place-order posts wait for ReleasePlace (at most 20 s)
  // before they are placed and answered.
  void HoldPlace();
  void ReleasePlace();
  // The detail answer for one order id, replacing the one built from its body.
  void SetDetail(std::string orderID, std::string detailJSON);
  // Moves an order to a status, in the list and the detail alike (a set
  // detail answer included); an unknown id does nothing.
  void SetStatus(std::string_view orderID, std::string status);

  // The store's products as the cloud prices them: a JSON array of
  // {"id", "name", "price"} and a JSON object of option groups by product
  // id, as the catalogue answers them. Once set, orders are priced from it:
  // each line's price, options and subtotal, the total less the discount,
  // and the tax in it at the rate set below; the details name each line's
  // product and each payment's method.
  void SetCatalog(std::string productsJSON, std::string optionsJSON);
  // The tax of priced orders: a rate in percent, its label, and whether
  // prices include it.
  void SetTax(double ratePercent, std::string label, bool inclusive);
  // The payment methods by id, a JSON array of {"id", "name"}.
  void SetPaymentMethods(std::string methodsJSON);
  // An order body (JSON text) as priced above: its total, and the detail an
  // order made from it would have, for an order made by another route.
  std::string Total(std::string_view bodyJSON) const;
  std::string DetailFor(std::string orderID, std::string orderNumber, std::string bodyJSON,
                        std::string status) const;

  // Every order and set detail as JSON text, and the same put back in place
  // of those held (numbering goes on from the restored orders).
  std::string Save() const;
  base::Status Restore(std::string_view text);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace viza::testing::fakecloud
