/*
 * Compares the scheduled-text functions with literal expected strings, mostly through tables that
 * keep each input beside its text. Meals and pass checks are written as JSON and go through the
 * module's own decoders, so those cases rely on the decoders too; items, extras, subscribers and
 * refusals are filled in directly. The checks are EXPECTs, so one wrong text does not hide the
 * ones after it, and in the loops SCOPED_TRACE names the row that failed.
 */
#include "internal/ui/panels/incoming_orders/scheduled_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace viza::ui::incoming_screen::scheduled_text_test {
namespace {

namespace io = ::viza::incoming_orders;

// Text that does not parse fails the test but still yields an empty value, so a bad literal is
// reported instead of a missing result being dereferenced.
base::JSONValue JSON(std::string_view text) {
  auto v = base::ParseJSONValue(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::JSONValue{};
}

// The decoder takes base::JSONValue, not nlohmann's type, so the object is written out as text and
// parsed again.
io::PlanOccurrence Occurrence(const nlohmann::json& j) {
  auto o = io::DecodePlanOccurrence(JSON(j.dump()));
  EXPECT_TRUE(o.ok()) << j.dump();
  return o.ok() ? *o : io::PlanOccurrence{};
}

// Goes the same way as Occurrence, for a whole pass check.
io::PlanResolution Resolution(const nlohmann::json& j) {
  auto r = io::DecodePlanResolution(JSON(j.dump()));
  EXPECT_TRUE(r.ok()) << j.dump();
  return r.ok() ? *r : io::PlanResolution{};
}

TEST(ScheduledTextTest, PlanTimesInThePlansZone) {
  // Each row is used twice: start alone through planTime, start and end together through
  // planWindow.
  struct Case {
    std::string start, end, zone, time, window;
  } cases[] = {
      // One day: one date, the times joined without blanks.
      {"2024-05-07T11:00:00Z", "2024-05-07T12:00:00Z", "Africa/Lagos", "Tue 7 May, 12:00 WAT",
       "Tue 7 May, 12:00\u201313:00 WAT"},
      // Across midnight in the zone (not in UTC): both in full.
      {"2024-05-07T22:30:00Z", "2024-05-07T23:30:00Z", "Africa/Lagos", "Tue 7 May, 23:30 WAT",
       "Tue 7 May, 23:30 WAT \u2013 Wed 8 May, 00:30 WAT"},
      // An unknown zone falls back to the timestamp's own offset.
      {"2024-05-07T12:30:00+01:00", "2024-05-07T13:30:00+01:00", "Mars/Olympus",
       "Tue 7 May, 12:30 UTC+01:00", "Tue 7 May, 12:30\u201313:30 UTC+01:00"},
      {"2024-05-07T12:30:00Z", "2024-05-07T13:00:00Z", "", "Tue 7 May, 12:30 UTC",
       "Tue 7 May, 12:30\u201313:00 UTC"},
      // Unreadable text is shown as received; a bad end gives the start.
      {"soon", "later", "Africa/Lagos", "soon", "soon"},
      {"2024-05-07T11:00:00Z", "tbc", "Africa/Lagos", "Tue 7 May, 12:00 WAT",
       "Tue 7 May, 12:00 WAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start + " " + c.zone);
    EXPECT_EQ(planTime(c.start, c.zone), c.time);
    EXPECT_EQ(planWindow(c.start, c.end, c.zone), c.window);
  }
  // 11:05 UTC is 12:05 in Lagos; the minute below ten also checks the leading zero.
  EXPECT_EQ(planClock("2024-05-07T11:05:00Z", "Africa/Lagos"), "12:05");
  EXPECT_EQ(planClock("noon", "Africa/Lagos"), "noon");
}

TEST(ScheduledTextTest, CountersPhonesReferencesAndDates) {
  EXPECT_EQ(mealsLeft(1), "1 meal left");
  // Only 1 is singular, so zero takes the plural.
  EXPECT_EQ(mealsLeft(0), "0 meals left");
  EXPECT_EQ(mealsLeft(12), "12 meals left");
  EXPECT_EQ(maskPhone("+234 801 234 4567"), "\u2022\u2022\u20224567");
  EXPECT_EQ(maskPhone("123"), "\u2022\u2022\u2022");
  // No digit at all gives nothing, not even the dots.
  EXPECT_EQ(maskPhone("n/a"), "");
  EXPECT_EQ(orderReference("A17"), "#A17");
  EXPECT_EQ(orderReference("#A17"), "#A17");
  EXPECT_EQ(orderReference(""), "from Incoming Orders");
  EXPECT_EQ(useBy("2026-05-07"), "7 May");
  // The shape is right but February has no 30th, so the calendar check turns it away; "next week"
  // already fails on its length of nine.
  EXPECT_EQ(useBy("2026-02-30"), "2026-02-30");
  EXPECT_EQ(useBy("next week"), "next week");
}

TEST(ScheduledTextTest, NamesAndSentences) {
  EXPECT_TRUE(sameName("  Ada   Obi ", "ada obi"));
  // É and é take two bytes each in UTF-8 and differ in the second, which an ASCII fold would leave
  // alone.
  EXPECT_TRUE(sameName("\u00c9LODIE Martin", "\u00e9lodie martin")) << "not ASCII folding";
  EXPECT_TRUE(sameName("STRASSE", "stra\u00dfe"));
  // A common beginning is not enough; the whole name has to match.
  EXPECT_FALSE(sameName("Ada Obi", "Ada Obiora"));
  EXPECT_EQ(sentenceCase(" choose items from one menu "), "Choose items from one menu.");
  EXPECT_EQ(sentenceCase("done."), "Done.");
  // Blank text must stay empty and not turn into a lone full stop.
  EXPECT_EQ(sentenceCase("  "), "");
  EXPECT_EQ(joinNonEmpty(" \u00b7 ", {" a ", "", "  ", "b"}), "a \u00b7 b");
  EXPECT_EQ(actionTitle("release"), "Send to kitchen");
  EXPECT_EQ(actionTitle("walk-in"), "Send to kitchen");
  EXPECT_EQ(actionTitle("check-in"), "Check in");
  EXPECT_EQ(actionTitle("handover"), "Hand over");
  // This action has no title of its own, so the hyphen becomes a blank and sentenceCase adds the
  // capital and the stop.
  EXPECT_EQ(actionTitle("no-show"), "No show.");
}

TEST(ScheduledTextTest, ItemsAndExtras) {
  io::PlanItem item;
  item.Quantity = "2.000";
  item.Unit = "kg";
  // Name is left empty on purpose, so the label has to use the snapshot.
  item.NameSnapshot = "Jollof rice";
  // The second option has a blank name and no quantity, so it must vanish along with its group
  // name.
  item.OptionLabels = {{.Name = "Plantain", .GroupName = "Sides", .Quantity = {"1"}},
                       {.Name = " ", .GroupName = "Empty", .Quantity = {""}}};
  item.Notes = "No pepper";
  // Provided with an empty list is a statement in itself and must not read like missing
  // information.
  item.AllergenInformationStatus = "provided";
  EXPECT_EQ(planItemLabel(item),
            "2 kg \u00b7 Jollof rice \u00b7 Sides: 1 Plantain \u00b7 No pepper \u00b7 No allergens "
            "declared");
  item.Allergens = {"Peanuts", "Soy"};
  EXPECT_TRUE(planItemLabel(item).ends_with("Allergens: Peanuts, Soy"));
  // The list still holds two entries here: the status alone decides, so they must no longer be
  // shown.
  item.AllergenInformationStatus = "";
  EXPECT_TRUE(planItemLabel(item).ends_with("Allergen information unavailable"));

  // A quantity of 1 is left out, however it is written, and so is an empty one; 3.000 loses its
  // zeros and gains the times sign. Amounts get two decimals and a thousands comma, so 1200 reads
  // 1,200.00 after the currency sign.
  struct Case {
    std::string qty, amount, want;
  } cases[] = {
      {"1.00", "", "Plantain"},
      {"1", "500.00", "Plantain \u00b7 \u20a6500.00"},
      {"3.000", "", "3 \u00d7 Plantain"},
      {"", "1200", "Plantain \u00b7 \u20a61,200.00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qty);
    // The amount's text sits one level deeper than its currency, hence the inner braces.
    io::PlanExtra e{.Name = "Plantain", .Quantity = {c.qty}, .Amount = {{c.amount}, "NGN"}};
    EXPECT_EQ(extraLabel(e), c.want);
  }
}

TEST(ScheduledTextTest, BlockersOfEveryShape) {
  // planBlocker keeps its copy inside the function, so the sentence is repeated here and both must
  // change together.
  constexpr std::string_view kGeneric =
      "This meal needs a manager. Tap Check again for the latest.";
  // The rows go from a known code through objects of falling completeness to values that carry no
  // text. The third row has all three members and proves that message wins and is trimmed.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("customer_skip")", "The customer skipped this meal."},
      {R"("kitchen_on_fire")", "Kitchen on fire. Ask a manager."},
      {R"({"message": " Hold it ", "detail": "d", "code": "customer_skip"})", "Hold it"},
      {R"({"message": "", "detail": "Waiting on payment"})", "Waiting on payment"},
      {R"({"code": "release_failed"})", "The kitchen ticket couldn't be sent. Ask a manager."},
      {R"({"message": 5, "detail": null})", std::string(kGeneric)},
      {R"({})", std::string(kGeneric)},
      {R"(["customer_skip"])", std::string(kGeneric)},
      {R"(42)", std::string(kGeneric)},
      {R"(null)", std::string(kGeneric)},
      {R"(true)", std::string(kGeneric)},
      {R"("")", std::string(kGeneric)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(planBlocker(JSON(c.json)), c.want);
  }
}

TEST(ScheduledTextTest, RefusalTitlesAndDetails) {
  // Neither fallback occurs in the tables of titles, so seeing one proves that it was really used.
  constexpr std::string_view kTitle = "Couldn't check this pass.";
  constexpr std::string_view kDetail = "Check the connection and scan again.";
  // Both functions read the status, code and message of the refusal; neither reads the leading
  // bool.
  struct Case {
    std::string name;
    io::ScheduledErrorClass c;
    std::string title, detail;
  } cases[] = {
      {"known code, no message",
       {true, 409, "version_conflict", ""},
       "Someone else just changed this meal. Tap Check again to see the latest.",
       ""},
      {"known code, server's words below",
       {true, 409, "version_conflict", "Occurrence version 3 != 4"},
       "Someone else just changed this meal. Tap Check again to see the latest.",
       "Occurrence version 3 != 4"},
      {"500 without code", {false, 500, "", ""}, std::string(kTitle), ""},
      {"403",
       {true, 403, "", "Forbidden"},
       "You don't have permission to do this. Ask a manager.",
       "Forbidden"},
      {"429",
       {false, 429, "", ""},
       "Too many checks in a minute. Wait a moment and try again.",
       ""},
      {"server's words once", {true, 400, "weird", "Plan is frozen"}, "Plan is frozen", ""},
      {"no answer", {}, std::string(kTitle), std::string(kDetail)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failureTitle(c.c, kTitle), c.title);
    // Only the last row, where no status is set, gets the fallback detail. The 500 was an answer
    // with nothing to add, so its detail stays empty.
    EXPECT_EQ(failureDetail(c.c, kDetail), c.detail);
  }
}

TEST(ScheduledTextTest, SummariesLabelsAndTheNextAction) {
  io::PlanResolution r = Resolution({{"store_id", 7},
                                     {"resolution_token", "t"},
                                     {"subscription",
                                      {{"id", "sub-1"},
                                       {"available_units", 1},
                                       {"reserved_units", 2},
                                       {"use_by_date", "2026-05-07"}}}});
  // The first item has a name and the second only a snapshot, so "Rice, Stew" shows that both
  // sources are read.
  io::PlanOccurrence o = Occurrence({{"id", "occ-1"},
                                     {"execution_status", "queued"},
                                     {"service_kind", "standing_order"},
                                     {"fulfillment_start_at", "2024-05-07T11:00:00Z"},
                                     {"timezone", "Africa/Lagos"},
                                     {"items", {{{"name", "Rice"}}, {{"name_snapshot", "Stew"}}}}});
  // All five parts are present here, which also fixes their order.
  EXPECT_EQ(summaryLine(r, &o),
            "Sent to the kitchen \u00b7 Standing order \u00b7 1 meal left \u00b7 2 booked \u00b7 "
            "use by 7 May");
  EXPECT_EQ(summaryLine(io::PlanResolution{}, nullptr), "No meal booked for now");
  EXPECT_EQ(occurrenceChoice(o),
            "Tue 7 May, 12:00 WAT \u00b7 Rice, Stew \u00b7 Sent to the kitchen");

  // Zero units must still be counted in the label, and the phone must appear masked.
  io::PlanSubscriber s{.ID = "sub-1",
                       .Customer = io::PlanCustomer{1, "Ada Obi", "+234 801 234 4567"},
                       .PlanName = "Lunch club",
                       .AvailableUnits = 0,
                       .Paused = true};
  EXPECT_EQ(subscriberLabel(s),
            "Ada Obi \u00b7 \u2022\u2022\u20224567 \u00b7 Lunch club \u00b7 0 meals left \u00b7 "
            "paused");

  // From every action allowed down to none. In the fourth row check_in is still allowed, but the
  // meal is already checked in, so nothing is offered.
  struct Case {
    nlohmann::json allowed;
    bool checkedIn;
    std::string want;
  } cases[] = {
      {{"check_in", "release", "handover"}, false, "handover"},
      {{"check_in", "release"}, false, "release"},
      {{"check_in"}, false, "check-in"},
      {{"check_in"}, true, ""},
      {nlohmann::json::array(), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed.dump());
    nlohmann::json j = {{"id", "o"}, {"allowed_actions", c.allowed}};
    // When the meal is not checked in, the member is left out altogether.
    if (c.checkedIn) j["checked_in_at"] = "2024-05-07T11:00:00Z";
    // Needs a name, because nextOccurrenceAction takes a pointer and a temporary has no address to
    // pass.
    io::PlanOccurrence occ = Occurrence(j);
    EXPECT_EQ(nextOccurrenceAction(&occ), c.want);
  }
  io::PlanOccurrence bare = Occurrence({{"id", "o"}});  // no allowed_actions at all
  EXPECT_EQ(nextOccurrenceAction(&bare), "");
  EXPECT_EQ(nextOccurrenceAction(nullptr), "");
}

}  // namespace
}  // namespace viza::ui::incoming_screen::scheduled_text_test
