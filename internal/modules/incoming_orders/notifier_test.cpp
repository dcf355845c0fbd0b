/*
 * Checks the notification texts as plain strings, then what the notifier sends for waiting orders
 * and how it reports a refused toast. The notifier gets a fake toaster that shares its log with
 * the test, so the toasts can still be read after the toaster has been handed over.
 */
#include "internal/modules/incoming_orders/notifier.h"

#include <gtest/gtest.h>

#include "internal/modules/incoming_orders/alert_fixture_test.h"
#include "internal/testing/log_capture.h"

namespace viza::incoming_orders::notifier_test {
namespace {

// Entries count as unaccepted by default; pass unresolved as false for one the escalations must
// skip.
IncomingOrderEntry Order(std::string ref, std::string customer, std::string currency,
                         std::string total, std::string channel = "", bool unresolved = true) {
  IncomingOrderEntry e;
  e.ID = "id-" + ref;
  e.Reference = std::move(ref);
  e.CustomerName = std::move(customer);
  e.Currency = std::move(currency);
  e.Total.text = std::move(total);
  e.Channel = std::move(channel);
  e.Capabilities.IsUnresolved = unresolved;
  return e;
}

TEST(NotificationTextTest, TitleAndBodyOfNewOrders) {
  // Body parts are set apart by two spaces on each side of the dot, while the title and the
  // escalation lines use one.
  const std::string dot = "  \u00b7  ";
  struct Case {
    std::string name;
    int64_t delta, total;
    std::string channel;
    std::optional<IncomingOrderEntry> entry;
    std::string title, body;
  };
  // A delta of 2 gives the plural title with its number, while 1 and 0 both give the singular. A
  // total of 0 leaves out the waiting part, and blanks around a field are trimmed, so "  A12 "
  // becomes "#A12".
  const Case cases[] = {
      {"two brisko menu orders", 2, 3, "brisko_menu", Order("  A12 ", " Ada ", "NGN", "1500"),
       "2 New Incoming Orders \u00b7 Brisko Menu",
       "#A12" + dot + "Ada" + dot + "NGN 1500" + dot + "3 orders waiting"},
      {"nothing known", 1, 0, "", std::nullopt, "New Incoming Order",
       "Open Brisko Viza to review."},
      {"no currency leaves the total alone", 0, 1, "custom", Order("", "", "", " 900 "),
       "New Incoming Order \u00b7 Assisted", "900" + dot + "1 order waiting"},
      {"an unknown channel as it stands", 1, 0, "web_shop", Order("B1", "", "", ""),
       "New Incoming Order \u00b7 web_shop", "#B1"},
      {"the test alert", 1, 0, "", Order("TEST", "Test alert", "", ""), "New Incoming Order",
       "#TEST" + dot + "Test alert"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [title, body] =
        notificationText(c.delta, c.total, c.channel, c.entry ? &*c.entry : nullptr);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(body, c.body);
  }
}

TEST(NotificationTextTest, EscalationsNameTheFirstUnaccepted) {
  testing::LogCapture logs;
  auto toasts = std::make_shared<ToastLog>();
  notifier n(nullptr, logs.Logger(), std::make_unique<FakeToaster>(toasts));

  IncomingOrderEntry chat = Order("R7", "Bo", "", "", "chat");
  chat.TimeSincePlaced = "5 min";
  IncomingOrderEntry accepted = Order("Z9", "Zed", "", "", "marketplace", false);
  // The accepted order stands first but is passed over, so the text names R7. The 3 counts R7, R8
  // and R9, the named order included.
  n.notifyWaiting(kAlertUrgent,
                  {accepted, chat, Order("R8", "Cy", "", ""), Order("R9", "", "", "")});
  // With no channel, reference or customer the body falls back to a general sentence.
  n.notifyWaiting(kAlertWaiting, {Order("", "", "", "", "")});
  n.notifyWaiting(kAlertUrgent, {accepted});  // nothing unaccepted: nothing sent
  auto got = toasts->All();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "URGENT \u2014 order not accepted");
  EXPECT_EQ(got[0].body,
            "Chat \u00b7 R7 \u00b7 Bo \u00b7 waiting 5 min\n3 orders are still unaccepted.");
  EXPECT_EQ(got[1].title, "Order still waiting");
  EXPECT_EQ(got[1].body, "An order is waiting to be reviewed.");

  toasts->Refuse("no notification daemon");
  // notifyWaiting returns nothing, so a refused toast shows only as a debug record.
  n.notifyWaiting(kAlertWaiting, {chat});
  auto failed = logs.Named("failed to send OS notification");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "DEBUG");
  EXPECT_EQ(failed[0]["error"], "no notification daemon");
  // notify hands the same refusal back to its caller, with a prefix.
  EXPECT_EQ(n.notify(1, 0, "", nullptr).error().Message(),
            "os notification rejected: no notification daemon");
}

}  // namespace
}  // namespace viza::incoming_orders::notifier_test
