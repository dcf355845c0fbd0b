/*
 * Checks the facade from the outside, by reading the JSON that reaches an in-memory sink, the
 * captured log and the attribution it reports. A fake clock that moves only when a test advances
 * it makes timestamps and session limits exact. Random ids are checked for shape or compared with
 * each other, while once-only ids are compared with fixed values, because they depend only on
 * their inputs. Identify itself records an event, so tests that call it have to allow for that in
 * their counts and indexes.
 */
#include "internal/modules/analytics/facade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/base/ids.h"
#include "internal/base/log.h"
#include "internal/base/writer.h"
#include "internal/testing/log_capture.h"

namespace viza::analytics::facade_test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class RecordingSink : public Sink {
 public:
  void Enqueue(std::string_view data) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(data);
  }
  void TriggerFlush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Uses at(), so a missing event throws and fails the test instead of reading past the end.
  json Event(size_t i) { return json::parse(Events().at(i)); }
  int Flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
  int flushes_ = 0;
};

using viza::testing::LogCapture;

// Has microseconds on purpose for the exact envelope test, where they must be cut to .123.
const base::Time kStart = base::ParseRFC3339("2024-05-01T12:00:00.123456Z").value();

// Member order matters: facade_ is initialised from the sink, log and clock, so it must be
// declared after them. It is also destroyed first, which keeps the clock alive for as long as the
// facade that points to it.
class FacadeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  LogCapture log_;
  base::FakeClock clock_{kStart};
  Facade facade_ = NewFacade(sink_, "dev-1", "v1.4.6", log_.Logger(), &clock_);
};

// The handle has no state, so each call must return early instead of dereferencing null.
// ForOperator must also give back an absent handle, and Attribution four empty strings.
TEST(AbsentFacadeTest, EveryOperationDoesNothing) {
  Facade f;
  EXPECT_FALSE(f);
  f.Track("order_created", {{"a", 1}});
  f.TrackOnce("order_created", "k");
  f.TrackAttributedOnce({"u", "s", "o", "sess"}, "order_voided", "k");
  f.Screen("till");
  f.Identify("u");
  f.SetContext("s", "o");
  f.Reset();
  f.Flush();
  EXPECT_FALSE(f.ForOperator("u", "s", "o"));
  Attribution a = f.Attribution();
  EXPECT_EQ(json(a), json::parse(R"({"user_id":"","store_id":"","org_id":"","session_id":""})"));
}

TEST_F(FacadeTest, CanonicalEnvelopeIsExact) {
  facade_.SetContext("store-1", "org-1");
  facade_.Identify("user-1");
  json props = {{"total", 12.5},
                {"count", 3},
                {"note", "<b>&</b>\u2028"},
                {"nested", {{"z", true}, {"a", json::array({1, "x"})}}}};
  // Moves the expected client_ts to 12:00:01.123.
  clock_.Advance(1s);
  facade_.Track("order_created", props);

  auto events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);  // identity_linked, order_created
  json e = json::parse(events[1]);
  std::string id = e["event_id"];
  std::string session = e["session_id"];
  EXPECT_TRUE(base::IsUUID(id));
  // Position 14 follows two groups of 8 and 4 digits and two hyphens, and holds the UUID version;
  // 4 means random.
  EXPECT_EQ(id[14], '4');
  // Expects the platform name "linux", so this test passes only where OSName returns that.
  EXPECT_EQ(session.substr(0, 6), "linux.");
  EXPECT_TRUE(base::IsUUID(session.substr(6)));
  // Compares raw text, not parsed JSON, because key order, nested sorting and escaping are part of
  // the form. The random id and session are spliced in from the event itself.
  EXPECT_EQ(
      events[1],
      R"({"anonymous_id":"dev-1","app_version":"v1.4.6","client_ts":"2024-05-01T12:00:01.123Z",)"
      R"("consent":"not_required","event_id":")" +
          id +
          R"(","event_name":"order_created","org_id":"org-1","platform":"linux",)"
          R"("properties":{"count":3,"nested":{"a":[1,"x"],"z":true},)"
          R"("note":"\u003cb\u003e\u0026\u003c/b\u003e\u2028","total":12.5},)"
          R"("schema_version":1,"session_id":")" +
          session + R"(","store_id":"store-1","surface":"viza","user_id":"user-1"})");
}

// Passes an empty object, not the default null, to reach the other case in which properties are
// dropped.
TEST_F(FacadeTest, EmptyFieldsAndPropertiesAreLeftOut) {
  facade_.Track("page_viewed", json::object());
  json e = sink_->Event(0);
  for (const char* key : {"user_id", "store_id", "org_id", "properties", "context"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(e.contains(key));
  }
  EXPECT_EQ(e["schema_version"], 1);
}

TEST_F(FacadeTest, UnregisteredNameWarnsAndIsStillRecorded) {
  facade_.Track("made_up_event");
  ASSERT_EQ(sink_->Events().size(), 1u);
  auto warns = log_.Named("analytics: unregistered event name");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0]["level"], "WARN");
  EXPECT_EQ(warns[0]["event"], "made_up_event");

  // A registered name must add no warning, so the count stays at one.
  facade_.Track("order_created");
  EXPECT_EQ(log_.Named("analytics: unregistered event name").size(), 1u);
}

// NaN has no JSON form, so serialising fails after the envelope is built and nothing may reach the
// sink. The two calls differ only in how loudly the loss is logged.
TEST_F(FacadeTest, PropertyWithoutJSONFormDropsTheEvent) {
  json bad = {{"x", std::numeric_limits<double>::quiet_NaN()}};
  facade_.Track("order_created", bad);
  facade_.TrackOnce("order_created", "k", bad);
  EXPECT_TRUE(sink_->Events().empty());
  auto fails = log_.Named("analytics: envelope marshal failed");
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0]["level"], "ERROR");
  EXPECT_TRUE(fails[0].contains("error"));
  EXPECT_EQ(fails[1]["level"], "WARN");
  EXPECT_EQ(fails[1]["event"], "order_created");
  EXPECT_FALSE(fails[1].contains("error"));
}

TEST_F(FacadeTest, OnceOnlyIdFollowsDeviceStoreNameAndKey) {
  facade_.TrackOnce("order_created", "");
  EXPECT_TRUE(sink_->Events().empty());

  // This event has an empty store in its id text, so its id differs from the next one, which has
  // the same name and key.
  facade_.TrackOnce("order_created", "sale-42");  // no store yet: two colons together
  facade_.SetContext("store-1", "");
  facade_.TrackOnce("order_created", "sale-42");
  clock_.Advance(5s);
  // Later time and different properties must not alter the id, since neither is part of it.
  facade_.TrackOnce("order_created", "sale-42", {{"n", 1}});
  facade_.SetContext("store-2", "");
  facade_.TrackOnce("order_created", "sale-42");

  ASSERT_EQ(sink_->Events().size(), 4u);
  EXPECT_EQ(sink_->Event(0)["event_id"], "65ca88fc-5090-5e85-ad25-5df234511f5d");
  EXPECT_EQ(sink_->Event(1)["event_id"], "bf8bfaa3-9d71-5332-b2b5-d36d8a951e2b");
  EXPECT_EQ(sink_->Event(2)["event_id"], "bf8bfaa3-9d71-5332-b2b5-d36d8a951e2b");
  EXPECT_NE(sink_->Event(1)["client_ts"], sink_->Event(2)["client_ts"]);
  EXPECT_NE(sink_->Event(3)["event_id"], sink_->Event(2)["event_id"]);
}

TEST_F(FacadeTest, AttributedOnceUsesTheKeptAttribution) {
  facade_.SetContext("store-1", "org-own");
  facade_.Identify("user-own");
  // Already 1 here, from the link event that Identify recorded.
  size_t before = sink_->Events().size();

  struct Case {
    Attribution who;
    std::string key;
  };
  // Each case lacks one required value, in turn the user, the store and the key, and must record
  // nothing.
  for (const Case& c : std::vector<Case>{{{"", "store-9", "", ""}, "void-7"},
                                         {{"user-9", "", "", ""}, "void-7"},
                                         {{"user-9", "store-9", "", ""}, ""}}) {
    SCOPED_TRACE(c.who.UserID + "/" + c.who.StoreID + "/" + c.key);
    facade_.TrackAttributedOnce(c.who, "order_voided", c.key);
    EXPECT_EQ(sink_->Events().size(), before);
  }

  // The two calls differ in organisation and session only, so they must share one id. The first
  // keeps the session it was given and leaves out the empty organisation instead of using
  // "org-own"; the second falls back to the facade's session.
  facade_.TrackAttributedOnce({"user-9", "store-9", "", "sess-old"}, "order_voided", "void-7");
  facade_.TrackAttributedOnce({"user-9", "store-9", "org-9", ""}, "order_voided", "void-7");
  ASSERT_EQ(sink_->Events().size(), before + 2);
  json a = sink_->Event(before);
  EXPECT_EQ(a["event_id"], "2ce3419b-1f93-532b-83a5-9e5ff5f547f3");
  EXPECT_EQ(a["user_id"], "user-9");
  EXPECT_EQ(a["store_id"], "store-9");
  EXPECT_FALSE(a.contains("org_id"));
  EXPECT_EQ(a["session_id"], "sess-old");
  json b = sink_->Event(before + 1);
  EXPECT_EQ(b["event_id"], a["event_id"]);
  EXPECT_EQ(b["org_id"], "org-9");
  EXPECT_EQ(b["session_id"], facade_.Attribution().SessionID);
  // The facade's own identity is untouched.
  EXPECT_EQ(facade_.Attribution().UserID, "user-own");
}

TEST_F(FacadeTest, SessionLimitsAreStrict) {
  facade_.Track("page_viewed");
  std::string first = sink_->Event(0)["session_id"];

  // Exactly at the idle limit, so the session must survive. This event restarts the idle count for
  // the next step.
  clock_.Advance(30min);
  facade_.Track("page_viewed");
  EXPECT_EQ(sink_->Event(1)["session_id"], first);

  clock_.Advance(30min + 1ns);
  facade_.Track("page_viewed");
  std::string second = sink_->Event(2)["session_id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), std::string("linux.").size() + 36);

  // Busy for twelve hours: the session is replaced at the first event past it.
  size_t n = 3;
  // Adds 720 events a minute apart, so the idle limit is not reached. The second session began
  // with event 2, and the last event of the loop, at index 722, falls exactly 12 hours later,
  // still within the age limit.
  for (int minute = 1; minute <= 12 * 60; ++minute, ++n) {
    clock_.Advance(1min);
    facade_.Track("page_viewed");
  }
  EXPECT_EQ(sink_->Event(n - 1)["session_id"], second);  // exactly 12 h
  // At 12 hours and 1 minute the age limit is exceeded although the last event was only a minute
  // ago.
  clock_.Advance(1min);
  facade_.Track("page_viewed");
  EXPECT_NE(sink_->Event(n)["session_id"], second);
}

// Of the four Identify calls, the empty id and the repeat record nothing, leaving two events.
TEST_F(FacadeTest, IdentifyLinksOncePerChangeAndForOperatorAlwaysLinks) {
  facade_.Identify("");
  facade_.Identify("user-1");
  facade_.Identify("user-1");
  facade_.Identify("user-2");
  auto events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  json link = json::parse(events[0]);
  EXPECT_EQ(link["event_name"], "identity_linked");
  EXPECT_EQ(link["properties"], json({{"anonymous_id", "dev-1"}, {"user_id", "user-1"}}));
  EXPECT_EQ(link["user_id"], "user-1");

  EXPECT_FALSE(facade_.ForOperator("", "store-1", ""));
  EXPECT_FALSE(facade_.ForOperator("user-3", "", ""));
  // Two facades for the same operator each start without link memory, so both record a link and
  // the total rises from 2 to 4.
  Facade op1 = facade_.ForOperator("user-3", "store-1", "org-1");
  Facade op2 = facade_.ForOperator("user-3", "store-1", "org-1");
  ASSERT_TRUE(op1);
  events = sink_->Events();
  ASSERT_EQ(events.size(), 4u);
  json opLink = json::parse(events[2]);
  EXPECT_EQ(opLink["event_name"], "identity_linked");
  EXPECT_EQ(opLink["store_id"], "store-1");
  EXPECT_EQ(opLink["org_id"], "org-1");
  // Sessions are separate from the parent's and from each other, and the parent keeps its own
  // operator.
  EXPECT_NE(op1.Attribution().SessionID, facade_.Attribution().SessionID);
  EXPECT_NE(op1.Attribution().SessionID, op2.Attribution().SessionID);
  EXPECT_EQ(facade_.Attribution().UserID, "user-2");
}

TEST_F(FacadeTest, ScreenSetsTheScreenProperty) {
  facade_.Screen("till");
  facade_.Screen("orders", {{"from", "tray"}});
  EXPECT_EQ(sink_->Event(0)["event_name"], "screen_viewed");
  EXPECT_EQ(sink_->Event(0)["properties"], json({{"screen", "till"}}));
  EXPECT_EQ(sink_->Event(1)["properties"], json({{"from", "tray"}, {"screen", "orders"}}));
}

TEST_F(FacadeTest, SetContextResetAndFlush) {
  facade_.SetContext("store-1", "org-1");
  // The empty store must leave "store-1" in place while the organisation changes.
  facade_.SetContext("", "org-2");
  Attribution a = facade_.Attribution();
  EXPECT_EQ(a.StoreID, "store-1");
  EXPECT_EQ(a.OrgID, "org-2");

  facade_.Identify("user-1");
  std::string session = facade_.Attribution().SessionID;
  facade_.Reset();
  facade_.Track("page_viewed");
  // Index 0 is the link event from Identify. With any other count the null value makes the session
  // comparison below fail instead of throwing.
  json e = sink_->Events().size() == 2 ? sink_->Event(1) : json();
  EXPECT_FALSE(e.contains("user_id"));
  EXPECT_FALSE(e.contains("store_id"));
  EXPECT_FALSE(e.contains("org_id"));
  EXPECT_EQ(e["session_id"], session);

  facade_.Flush();
  EXPECT_EQ(sink_->Flushes(), 1);
}

TEST(AttributionTest, JSONFormHasAllFourKeys) {
  Attribution a{"u", "s", "", "sess"};
  // The library's default object type sorts its keys, so the dumped order differs from the order
  // in to_json.
  EXPECT_EQ(json(a).dump(), R"({"org_id":"","session_id":"sess","store_id":"s","user_id":"u"})");
  // Organisation and session are absent here and must load without an exception.
  Attribution back = json::parse(R"({"user_id":"u2","store_id":"s2"})").get<Attribution>();
  EXPECT_EQ(back.UserID, "u2");
  EXPECT_EQ(back.StoreID, "s2");
  EXPECT_EQ(back.OrgID, "");
}

// Takes the first and last names as listed, which both move when the table is sorted. Matching is
// case-sensitive, and the empty name would be found if the table had an unfilled slot.
TEST(KnownEventsTest, RegistryHasTheNames) {
  EXPECT_TRUE(IsKnownEvent("signup_started"));
  EXPECT_TRUE(IsKnownEvent("suggestion_edited"));
  EXPECT_TRUE(IsKnownEvent("identity_linked"));
  EXPECT_FALSE(IsKnownEvent("Signup_started"));
  EXPECT_FALSE(IsKnownEvent(""));
}

}  // namespace
}  // namespace viza::analytics::facade_test
