/*
 * Checks meal plans from the scanned code to the journalled action. The first tests call the pure
 * helpers directly with tables of inputs: scan payloads, subscriber search, error classes, request
 * paths and keys, fulfilment actions and the QR image. The MealPlanCloudTest cases then run
 * Service against a fake cloud and Cache against a real SQLite store, both set up by the fixture.
 * Some of them go past Cache and read or write the settings table themselves, to see what is
 * stored or to plant rows that Cache would not write. The last test gives Cache no store at all.
 */
#include "internal/modules/incoming_orders/mealplans.h"

#include "internal/base/secret.h"
#include "internal/modules/connect/api_error.h"
#include "internal/modules/incoming_orders/cloud_fixture_test.h"
#include "internal/modules/incoming_orders/service.h"
#include "internal/testing/fakecloud/mealplans.h"

namespace viza::incoming_orders::mealplans_test {
namespace {

using base::testing::HasErrorMessage;
using testing::fakecloud::FakeMealPlans;

TEST(ScanPayloadTest, SixDigitsAreAShortCodeAnythingElseAToken) {
  struct Case {
    std::string scanned, want;
  };
  // Blanks and dashes are dropped only to test for six digits: "  123-456  " leaves 123456, a
  // short code. Five or seven digits make a token, and a token keeps its inner characters, so "
  // ab-12 3 " is trimmed to "ab-12 3". The last row holds six Arabic-Indic digits, which are not
  // ASCII digits and so stay a token.
  const Case cases[] = {
      {"  123-456  ", R"({"short_code":"123456"})"},
      {"12 34 56", R"({"short_code":"123456"})"},
      {"12345", R"({"token":"12345"})"},
      {"1234567", R"({"token":"1234567"})"},
      {" ab-12 3 ", R"({"token":"ab-12 3"})"},
      {"\u0661\u0662\u0663\u0664\u0665\u0666",
       R"({"token":"\u0661\u0662\u0663\u0664\u0665\u0666"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scanned);
    auto got = ScanPayload(c.scanned);
    ASSERT_THAT(got, IsOk());
    // Compared as parsed JSON, because the wanted text writes the non-ASCII digits as escapes
    // while the payload may hold them as UTF-8.
    EXPECT_EQ(nlohmann::json::parse(*got), nlohmann::json::parse(c.want));
  }
}

// nlohmann::json throws when it dumps a string that is not UTF-8, so ScanPayload has to turn such
// input into an error itself. The last row would otherwise look like a short code with one stray
// byte.
TEST(ScanPayloadTest, BytesThatAreNotUTF8AreAnErrorNotAThrow) {
  const std::string cases[] = {
      "\xff",       // never a UTF-8 byte
      "12345\xc3",  // cut short
      "\xc0\xaf"
      "23456",             // overlong "/"
      "tok-\xed\xa0\x80",  // a lone surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      " 123-456\x80 ",     // a stray continuation byte after six digits
  };
  for (const std::string& c : cases) {
    // PrintToString escapes the raw bytes, which keeps the trace readable.
    SCOPED_TRACE(::testing::PrintToString(c));
    EXPECT_THAT(ScanPayload(c), ErrorIs(kScanNotText));
  }
}

// A subscriber with no customer is a valid record, so the helper takes an optional; the search
// must pass over it without reading a name or phone.
PlanSubscriber Sub(std::string id, std::optional<PlanCustomer> c) {
  PlanSubscriber s;
  s.ID = std::move(id);
  s.Customer = std::move(c);
  return s;
}

TEST(MatchSubscribersTest, ByNameOrByPhoneDigits) {
  // "Ada" is a first name in one record and a surname in another, so a name search has two hits
  // and the limit has something to cut. The phones mix the +234 form with the local leading zero.
  const std::vector<PlanSubscriber> subs = {
      Sub("nobody", std::nullopt),
      Sub("ada", PlanCustomer{1, "Ada Obi", "+234 801 234 5678"}),
      Sub("bo", PlanCustomer{2, "Bo Adeyemi", "08099990000"}),
      Sub("cy", PlanCustomer{3, "Cy Ada", "+2348055550123"}),
  };
  struct Case {
    std::string query;
    int limit;
    std::vector<std::string> want;
  };
  // "0801-234 5678" becomes 08012345678, then 8012345678 without its zero, which is found inside
  // 2348012345678. "(0)801" leaves 801, three digits and so too few for a phone search. "000123"
  // and "0123" both leave 123, which cy's number does contain, so these rows fail if the length
  // rule is dropped.
  const Case cases[] = {
      {"  ADA ", 0, {"ada", "cy"}},
      {"ada", 1, {"ada"}},
      {"0801-234 5678", 0, {"ada"}},  // the leading zero against the country code
      {"(0)801 234", 0, {"ada"}},
      {"(0)801", 0, {}},
      {"000123", 0, {}},  // three digits once the zeros go: names only
      {"0123", 0, {}},
      {"", 0, {}},
      {"   ", 0, {}},
      {"adeyemi", -1, {"bo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    for (const PlanSubscriber& s : MatchSubscribers(subs, c.query, c.limit)) got.push_back(s.ID);
    // The order counts too: hits come back in the order of the subscriber list.
    EXPECT_EQ(got, c.want);
  }
  // Only ASCII digits are kept; the Arabic-Indic two between 1 and b is dropped.
  EXPECT_EQ(onlyDigits("a1\u0662b2 3"), "123");
}

TEST(ClassifyScheduledErrorTest, FinalOrWorthRetrying) {
  // Builds the error from a status and a raw body, so the classifier has to read code, message and
  // retryable out of the body itself.
  auto api = [](int status, std::string body) {
    return connect::MakeAPIError({.StatusCode = status, .Body = std::move(body)});
  };
  struct Case {
    std::string name;
    base::Error err;
    ScheduledErrorClass want;
  };
  // An error without an HTTP status has status 0 and may be repeated. A 409 is final even when the
  // body says retryable, while "retryable": false makes even a 408 or 503 final. The code
  // idempotency_in_progress keeps a 400 open. A body that is not JSON still yields its status,
  // detail stands in for an empty message, texts are trimmed, and a wrapped error is classified by
  // the API error inside it.
  const Case cases[] = {
      {"transport failure", base::Error("connection refused"), {false, 0, "", ""}},
      {"409 even when retryable",
       api(409, R"({"code":"conflict","message":" taken ","retryable":true})"),
       {true, 409, "conflict", "taken"}},
      {"429 without retryable", api(429, R"({"code":"throttled"})"), {false, 429, "throttled", ""}},
      {"408 retryable false", api(408, R"({"retryable":false})"), {true, 408, "", ""}},
      {"503 retryable false", api(503, R"({"retryable":false})"), {true, 503, "", ""}},
      {"503", api(503, "<html>down</html>"), {false, 503, "", ""}},
      {"400 idempotency in progress",
       api(400, R"({"code":"idempotency_in_progress"})"),
       {false, 400, "idempotency_in_progress", ""}},
      {"422 detail as the message",
       api(422, R"({"message":"","detail":"  pass expired  "})"),
       {true, 422, "", "pass expired"}},
      {"wrapped", base::Wrap(api(404, R"({"code":"gone"})"), "execute"), {true, 404, "gone", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduledErrorClass got = ClassifyScheduledError(c.err);
    EXPECT_EQ(got.Final, c.want.Final);
    EXPECT_EQ(got.Status, c.want.Status);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.Message, c.want.Message);
  }
}

TEST(ScheduledRequestTest, PathsResourcesAndKeys) {
  // The actor ID holds a blank and a colon on purpose: the colon also separates the parts of a
  // key, so it has to be escaped there.
  auto [req, st] = NewScheduledRequest("staff 1:a", "7", "occurrences/abc/actions/handover",
                                       nlohmann::json{{"idempotency_key", "k1"}});
  ASSERT_THAT(st, IsOk());
  // The constructor adds the store's prefix and the closing slash; the sub-path is given without
  // either.
  EXPECT_EQ(req.Path, "/v1/api/plans/7/occurrences/abc/actions/handover/");
  EXPECT_EQ(req.Body, R"({"idempotency_key":"k1"})");
  EXPECT_EQ(req.Resource(), "/v1/api/plans/7/occurrences/abc");
  EXPECT_EQ(ScheduledRequestKey(req.ActorID, req.StoreID), "scheduled-request:staff+1%3Aa:7");
  // The last part is the escaped resource, without the action. Handover and check-in of one
  // occurrence therefore share a key, and the later one replaces the earlier.
  EXPECT_EQ(ScheduledResourceKey(req),
            "scheduled-request:staff+1%3Aa:7:%2Fv1%2Fapi%2Fplans%2F7%2Foccurrences%2Fabc");

  struct Case {
    std::string sub;
    bool ok;
  };
  // The two accepted rows use the characters that need no escaping: letters, digits, "-", "_", "."
  // and "~". A dot inside an ID is fine, but ".." as a segment is not. The others fail through an
  // extra slash, a percent sign, a query, an empty ID or action, or a collection other than the
  // two allowed.
  const Case cases[] = {
      {"subscriptions/s-1/actions/walk-in", true},
      {"occurrences/occ_2.b~/actions/check-in", true},
      {"occurrences/../../devices/actions/x", false},
      {"occurrences/a/b/actions/handover", false},
      {"occurrences/../actions/handover", false},
      {"occurrences/a%2Fb/actions/handover", false},
      {"occurrences/a?x=1/actions/handover", false},
      {"occurrences//actions/handover", false},
      {"passes/abc/actions/handover", false},
      {"occurrences/abc/actions/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sub);
    auto [r, err] = NewScheduledRequest("a", "7", c.sub, nlohmann::json::object());
    if (c.ok) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorIs(kScheduledPathRefused));
      EXPECT_EQ(r.ActorID, "a");  // filled all the same
    }
  }
  // The path is valid here, so the error can only come from the body, whose bytes are not UTF-8
  // and cannot be dumped as JSON.
  auto [bad, encodeErr] = NewScheduledRequest("a", "7", "occurrences/x/actions/y",
                                              nlohmann::json(std::string("\xff\xfe")));
  EXPECT_THAT(encodeErr, HasErrorMessage(::testing::StartsWith("encode scheduled request body: ")));
}

TEST(SafeFulfillmentActionsTest, ScheduledOrdersAreHandedOverThroughThePass) {
  IncomingOrderDetail d;
  d.AvailableFulfillmentActions = {{"mark_packed", "Packed"}, {"mark_fulfilled", "Fulfilled"}};
  auto values = [](const std::vector<FulfillmentActionOption>& opts) {
    std::vector<std::string> out;
    for (const auto& o : opts) out.push_back(o.Value);
    return out;
  };
  // Without a scheduled link the list passes through unchanged and in order.
  EXPECT_EQ(values(SafeFulfillmentActions(d)),
            (std::vector<std::string>{"mark_packed", "mark_fulfilled"}));
  // The link alone makes the order a scheduled one; the actions offered are the same as before.
  d.ScheduledCommerce = ScheduledLink{.OccurrenceID = "occ-1"};
  EXPECT_EQ(values(SafeFulfillmentActions(d)), std::vector<std::string>{"mark_packed"});
  d.AvailableFulfillmentActions.clear();
  EXPECT_TRUE(SafeFulfillmentActions(d).empty());
}

TEST(GenerateThreadQRTest, WholePixelModulesCentredBlackOnWhite) {
  auto img = GenerateThreadQR("https://brisko.app/7/chat/c-1", 200);
  ASSERT_THAT(img, IsOk());
  ASSERT_EQ(img->Width, 200);
  ASSERT_EQ(img->Height, 200);
  // Find the finder pattern's outer corner, then read its rings.
  int off = 0;
  while (off < 200 && img->At(off, off) == 0xFFFF) ++off;
  // The scan runs down the diagonal from the top left, so off is both the left and the top margin.
  // A value of 100 or more would mean that no symbol was found in that quarter.
  ASSERT_LT(off, 100);
  int scale = 0;
  while (img->At(off + scale, off) == 0) ++scale;  // the 7-module top edge
  // The finder's top edge is seven dark modules followed by a light separator, so the dark run is
  // seven times the module size. A remainder would mean modules of uneven width.
  ASSERT_EQ(scale % 7, 0);
  scale /= 7;
  ASSERT_GE(scale, 2);
  // Takes module coordinates counted from the finder's outer corner and samples near the module's
  // middle, so that a reading does not depend on its edges.
  auto module = [&](int mx, int my) {
    return img->At(off + mx * scale + scale / 2, off + my * scale + scale / 2);
  };
  // The diagonal crosses the finder's rings: (0, 0) lies in the dark outer ring, (1, 1) in the
  // light ring and (3, 3) in the middle of the dark core.
  EXPECT_EQ(module(0, 0), 0);
  EXPECT_EQ(module(1, 1), 0xFFFF);
  EXPECT_EQ(module(3, 3), 0);
  EXPECT_EQ(img->At(0, 0), 0xFFFF);
  // No in-between grey: a scaler that blends neighbouring pixels would fail here.
  for (uint16_t p : img->Pix) ASSERT_TRUE(p == 0 || p == 0xFFFF);
  // Left and right margins are equal: centred.
  int right = 0;
  while (img->At(199 - right, off) == 0xFFFF) ++right;
  // Row off is the symbol's top row, which ends in the dark edge of the right-hand finder. When
  // the spare pixels are odd in number, the extra one falls on the right: 25 modules of 7 pixels
  // fill 175 of 200, leaving 12 on the left and 13 on the right, and (200 - 24) % 7 is that 1.
  EXPECT_EQ(right, off + (200 - 2 * off) % scale);

  // The smallest QR symbol is 21 modules wide, so 20 pixels cannot give each module a whole pixel.
  EXPECT_THAT(GenerateThreadQR("https://brisko.app/7/chat/c-1", 20),
              HasErrorMessage(::testing::StartsWith("scale thread qr: ")));
  // The image is large enough here, but 8000 bytes exceed what the largest symbol holds at level
  // M, so the encoding step fails first.
  EXPECT_THAT(GenerateThreadQR(std::string(8000, 'x'), 4000),
              HasErrorMessage(::testing::StartsWith("encode thread qr: ")));
}

class MealPlanCloudTest : public CloudFixture {
 protected:
  // The base fixture must run first, since it provides the cloud, the client and the store that
  // the objects made here are built on. Signing in gives the calls their staff credential.
  void SetUp() override {
    CloudFixture::SetUp();
    plans_ = std::make_unique<FakeMealPlans>(*cloud_);
    service_ = std::make_unique<Service>(*client_, logs_.Logger());
    cache_ = std::make_unique<Cache>(db_, logs_.Logger());
    SignInStaff();
  }
  // Released before the base fixture takes down the cloud, the client and the store they were
  // built on.
  void TearDown() override {
    cache_.reset();
    service_.reset();
    plans_.reset();
    CloudFixture::TearDown();
  }
  // The key becomes the idempotency key, so two requests for one action with different keys differ
  // only in their body. The fixed "tok-secret" is a marker that later tests look for in stored
  // rows and log lines.
  ScheduledRequest Request(std::string actor, std::string store, std::string sub, std::string key) {
    auto [r, st] = NewScheduledRequest(
        actor, store, sub, {{"idempotency_key", key}, {"resolution_token", "tok-secret"}});
    EXPECT_THAT(st, IsOk());
    return r;
  }
  // Stands in for a restart: the same file is closed and opened again. The cache goes first so
  // that nothing uses the closed store, and a new one is built on the new handle.
  void Reopen() {
    cache_.reset();
    ASSERT_THAT(db_->Close(), IsOk());
    auto db = store::Open((dir_ / "viza.db").string());
    ASSERT_THAT(db, IsOk());
    db_ = std::shared_ptr<store::SQLiteStore>(std::move(db).value());
    cache_ = std::make_unique<Cache>(db_, logs_.Logger());
  }
  std::vector<std::string> Paths(const std::vector<ScheduledRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.Path);
    return out;
  }

  std::unique_ptr<FakeMealPlans> plans_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(MealPlanCloudTest, PassChecksGoWithTheStaffCredentialAndMustBeForThisStore) {
  // A null err means that the pass must resolve.
  struct Case {
    std::string name;
    std::string answer;
    bool assisted;
    const base::Sentinel* err;
  };
  const Case cases[] = {
      {"resolved",
       R"({"store_id": 7, "resolution_token": "tok", "customer": {"id": 3, "name": "Ada"},
                      "occurrence": {"id": "occ-1", "allowed_actions": ["handover"]}})",
       false, nullptr},
      {"assisted", R"({"store_id": 7, "resolution_token": "tok"})", true, nullptr},
      {"another store", R"({"store_id": 12, "resolution_token": "tok"})", false, &kPassOtherStore},
      {"no token", R"({"store_id": 7, "resolution_token": ""})", false, &kPassNoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so that the count of one request below covers this case alone.
    cloud_->ClearRequests();
    plans_->SetResolution("7", Reply::JSON(200, c.answer));
    auto got =
        service_->ResolvePlanPass(base::Background(), "7", *ScanPayload("123-456"), c.assisted);
    if (c.err != nullptr) {
      EXPECT_THAT(got, ErrorIs(*c.err));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->ResolutionToken, "tok");
    }
    std::string path =
        std::string("/v1/api/plans/7/passes/") + (c.assisted ? "assisted-resolve/" : "resolve/");
    // Checked for the refused cases as well: the store and token are judged from the answer, so
    // the request has gone out by then.
    auto reqs = cloud_->RequestsTo("POST", path);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header.Get("Authorization"), "id-1");
    EXPECT_EQ(reqs[0].Header.Get("X-Session-Token"), "sess-1");
    EXPECT_EQ(nlohmann::json::parse(reqs[0].Body),
              nlohmann::json::parse(R"({"short_code":"123456"})"));
  }
  plans_->SetResolution("7", Reply::JSON(200, R"({"store_id": 7, "resolution_token": "tok",
      "occurrence": {"id": "occ-1", "allowed_actions": ["handover"]}})"));
  auto r = service_->ResolvePlanPass(base::Background(), "7", "{}", false);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(r->Occurrence.has_value());
  // Action names are matched whole: "hand" is only the start of "handover" and is not allowed.
  EXPECT_TRUE(r->Occurrence->Allows("handover"));
  EXPECT_FALSE(r->Occurrence->Allows("hand"));

  // A refusal comes back as the cloud's error, without a prefix.
  plans_->SetResolution("7",
                        Reply::JSON(410, R"({"code":"pass_expired","message":"Pass expired"})"));
  auto refused = service_->ResolvePlanPass(base::Background(), "7", "{}", false);
  ASSERT_FALSE(refused.ok());
  const connect::APIError* api = connect::AsAPIError(refused.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->StatusCode, 410);
  // An expired pass stays expired, so the 410 must not lead to another attempt.
  EXPECT_TRUE(ClassifyScheduledError(refused.error()).Final);
}

TEST_F(MealPlanCloudTest, ScheduledActionsSendTheirBodyUnchanged) {
  ScheduledRequest r = Request("staff-1", "7", "occurrences/occ-1/actions/handover", "k1");
  auto occ = service_->ExecuteScheduled(base::Background(), r);
  ASSERT_THAT(occ, IsOk());
  EXPECT_EQ(occ->ID, "occ-1");
  // The second call reuses the same object, as a retry does. The fake cloud must have seen the
  // same path and body twice, byte for byte.
  auto again = service_->ExecuteScheduled(base::Background(), r);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(plans_->Actions(),
            (std::vector<std::string>{r.Path + " " + r.Body, r.Path + " " + r.Body}));
  EXPECT_EQ(cloud_->RequestsTo("POST", r.Path)[0].Header.Get("Authorization"), "id-1");

  // The reply is a 200 that decodes but has no "id", so the action's outcome is unknown. The
  // resulting error carries no HTTP status and is therefore classed as worth repeating.
  plans_->SetActionReply(Reply::JSON(200, R"({"version": 2})"));
  EXPECT_THAT(service_->ExecuteScheduled(base::Background(), r), ErrorIs(kScheduledIncomplete));
  EXPECT_FALSE(
      ClassifyScheduledError(service_->ExecuteScheduled(base::Background(), r).error()).Final);
}

TEST_F(MealPlanCloudTest, SubscribersAndOccurrenceReferences) {
  // The plan holds a "price" that PlanSubscriber has no field for; unknown members must not fail
  // the record.
  const std::string one =
      R"({"id": "s1", "customer": {"id": 1, "name": "Ada", "phone_number": "+2348012345678"},
                              "plan": {"name": "Lunch 20", "price": 5}, "available_units": 4})";
  struct Case {
    std::string name, body;
    size_t want;
    bool ok;
  };
  // An empty array is a valid answer with no subscribers. An object without "results" is an error,
  // so an odd reply is not shown as an empty list.
  const Case cases[] = {
      {"an array", "[" + one + "]", 1, true},
      {"paged", R"({"count": 1, "results": [)" + one + "]}", 1, true},
      {"empty", "[]", 0, true},
      {"neither", R"({"detail": "odd"})", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plans_->SetSubscribers("7", c.body);
    auto got = service_->ListActiveSubscribers(base::Background(), "7");
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      ASSERT_EQ(got->size(), c.want);
      if (c.want > 0) {
        EXPECT_EQ((*got)[0].PlanName, "Lunch 20");
        EXPECT_EQ((*got)[0].AvailableUnits, 4);
      }
    }
  }
  auto reqs = cloud_->RequestsTo("GET", "/v1/api/plans/7/subscriptions/");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].RawQuery, "status=Active");

  // The blank in the ID shows the escaping: it must reach the cloud as "%20" within one path
  // segment.
  plans_->SetOccurrenceReference("7", "occ 1", R"({"execution_order_id": "eo-9"})");
  auto ref = service_->OccurrenceReference(base::Background(), "7", "occ 1");
  ASSERT_THAT(ref, IsOk());
  EXPECT_EQ(ref->ExecutionOrderID, "eo-9");
  // A member the answer leaves out stays unset instead of becoming an empty string.
  EXPECT_FALSE(ref->SubscriptionID.has_value());
  EXPECT_EQ(cloud_->Requests().back().Path,
            "/v1/api/plans/7/occurrences/occ%20"
            "1/");
}

TEST_F(MealPlanCloudTest, TheJournalSurvivesARestartSealedAtRest) {
  ScheduledRequest a = Request("staff-1", "7", "occurrences/occ-1/actions/handover", "k1");
  ScheduledRequest b = Request("staff-1", "7", "subscriptions/s-1/actions/walk-in", "k2");
  a.Label = "Hand over lunch";
  ASSERT_THAT(cache_->SaveScheduledRequest(base::Background(), a), IsOk());
  ASSERT_THAT(cache_->SaveScheduledRequest(base::Background(), b), IsOk());
  // Saving the resource again replaces its request.
  ScheduledRequest a2 = Request("staff-1", "7", "occurrences/occ-1/actions/check-in", "k3");
  ASSERT_THAT(cache_->SaveScheduledRequest(base::Background(), a2), IsOk());

  // Read from the table directly, because Cache would hand back the opened text. The row must be
  // marked as sealed and must not show the token.
  std::string stored;
  ASSERT_THAT(db_->QueryRow(base::Background(), "SELECT value FROM settings WHERE key = ?",
                            ScheduledResourceKey(a2))
                  .Scan(stored),
              IsOk());
  EXPECT_TRUE(base::secret::IsProtected(stored));
  EXPECT_EQ(stored.find("tok-secret"), std::string::npos);

  Reopen();
  auto loaded = cache_->LoadScheduledRequests(base::Background(), "staff-1", "7");
  ASSERT_THAT(loaded, IsOk());
  std::vector<std::string> paths = Paths(*loaded);
  // Sorted because the test makes no claim about the order in which rows are listed.
  std::sort(paths.begin(), paths.end());
  // Three saves leave two rows: a2 has the same occurrence as a, hence the same key, and took its
  // place.
  EXPECT_EQ(paths, (std::vector<std::string>{a2.Path, b.Path}));
  for (const ScheduledRequest& r : *loaded) {
    if (r.Path == a2.Path) {
      EXPECT_EQ(r.Body, a2.Body);
    }
  }
  // Another actor at the same store has another key and sees none of these requests.
  auto others = cache_->LoadScheduledRequests(base::Background(), "staff-2", "7");
  ASSERT_THAT(others, IsOk());
  EXPECT_TRUE(others->empty());

  ASSERT_THAT(cache_->ClearScheduledRequest(base::Background(), b), IsOk());
  auto after = cache_->LoadScheduledRequests(base::Background(), "staff-1", "7");
  ASSERT_THAT(after, IsOk());
  EXPECT_EQ(Paths(*after), std::vector<std::string>{a2.Path});
}

TEST_F(MealPlanCloudTest, ForeignAndUnreadableRowsAreSkippedAndKept) {
  const std::string bare = ScheduledRequestKey("staff-1", "7");
  ScheduledRequest own = Request("staff-1", "7", "occurrences/o1/actions/handover", "k1");
  // Actor and store match the key, and only the path points to store 8. This row can be caught by
  // the path check alone.
  ScheduledRequest otherStorePath = own;
  otherStorePath.Path = "/v1/api/plans/8/occurrences/o1/actions/handover/";
  // Writes to the table directly, since Cache seals its rows and picks their keys itself.
  auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_THAT(
        db_->Exec(
            base::Background(),
            "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, '2026-01-01 00:00:00')",
            key, value),
        IsOk());
  };
  // A sealed row that opens to JSON cut short inside the pass
  // authorisation: the parse error quotes the string it was reading.
  const std::string broken =
      R"({"Path": "/v1/api/plans/7/occurrences/o2/actions/handover/", )"
      R"("Body": {"idempotency_key": "k9", "resolution_token": "tok-secret and more)";
  // Changes one character in the middle of the sealed text, leaving its start alone so that the
  // row is still recognised as sealed. The choice between 'A' and 'B' makes sure that the
  // character really changes.
  std::string tampered = *base::secret::Protect(*EncodeScheduledRequest(own));
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  put(bare + ":junk", "not json at all");
  put(bare + ":sealed-junk", *base::secret::Protect(broken));
  put(bare + ":tampered", tampered);
  put(bare + ":foreign", *EncodeScheduledRequest(otherStorePath));
  put(bare + ":plain", *EncodeScheduledRequest(own));   // a row written unsealed is still read
  // The listing by prefix returns this row and the store 70 row too, since both keys begin with
  // the bare key. Neither continues with a colon, so both are passed over without a log line.
  put(bare + "x:other", *EncodeScheduledRequest(own));  // another actor's prefix: never read
  put(ScheduledRequestKey("staff-1", "70") + ":o", *EncodeScheduledRequest(own));  // store 70

  auto got = cache_->LoadScheduledRequests(base::Background(), "staff-1", "7");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(Paths(*got), std::vector<std::string>{own.Path});
  auto skipped = logs_.Named("skipped unusable scheduled-action journal row");
  // Junk, sealed-junk, tampered and foreign. Of the seven rows planted, one is loaded, these four
  // are logged and two belong to other keys.
  ASSERT_EQ(skipped.size(), 4u);
  std::map<std::string, std::string> reasons, errors;
  for (const auto& s : skipped) {
    reasons[s["key"]] = s["reason"];
    errors[s["key"]] = s["error"];
    const std::string line = s.dump();
    SCOPED_TRACE(line);
    // Pieces of the rows' contents, from the plain junk and from the sealed row that breaks off
    // inside its token. None may turn up anywhere in a log line.
    for (std::string_view body : {"not json", "tok-secret", "resolution_token", "o2", "k9"}) {
      EXPECT_EQ(line.find(body), std::string::npos) << body;
    }
  }
  EXPECT_EQ(reasons[bare + ":junk"], "undecodable");
  // This row opens properly and fails only when its text is decoded, whereas the tampered one
  // already fails at opening. The two reasons keep these cases apart in the log.
  EXPECT_EQ(reasons[bare + ":sealed-junk"], "undecodable");
  EXPECT_EQ(reasons[bare + ":tampered"], "unsealable");
  // The same words for two different rows: nothing of either is quoted.
  EXPECT_EQ(errors[bare + ":junk"], errors[bare + ":sealed-junk"]);
  EXPECT_EQ(reasons[bare + ":foreign"], "identity mismatch");
  int64_t rows = 0;
  ASSERT_THAT(db_->QueryRow(base::Background(),
                            "SELECT COUNT(*) FROM settings WHERE key LIKE 'scheduled-request:%'")
                  .Scan(rows),
              IsOk());
  // All seven are still there: loading skips rows but deletes none.
  EXPECT_EQ(rows, 7);
}

TEST_F(MealPlanCloudTest, ClearingTakesTheBareRowOnlyWhenItHoldsTheSameRequest) {
  const std::string bare = ScheduledRequestKey("staff-1", "7");
  ScheduledRequest r = Request("staff-1", "7", "occurrences/o1/actions/handover", "k1");
  // Same path as r, another idempotency key, so only the comparison of bodies can tell the two
  // apart.
  ScheduledRequest different = Request("staff-1", "7", "occurrences/o1/actions/handover", "k2");
  struct Case {
    std::string name;
    ScheduledRequest held;
    bool bareRemains;
  };
  const Case cases[] = {{"same request", r, false}, {"a different body", different, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Plants the bare row directly, as Save writes only under the resource key. The upsert lets a
    // case start from its own row whatever an earlier one left behind.
    ASSERT_THAT(
        db_->Exec(base::Background(),
                  "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE "
                  "SET value = excluded.value",
                  bare, *base::secret::Protect(*EncodeScheduledRequest(c.held))),
        IsOk());
    ASSERT_THAT(cache_->SaveScheduledRequest(base::Background(), r), IsOk());
    ASSERT_THAT(cache_->ClearScheduledRequest(base::Background(), r), IsOk());
    int64_t n = 0;
    ASSERT_THAT(
        db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM settings WHERE key = ?", bare)
            .Scan(n),
        IsOk());
    EXPECT_EQ(n, c.bareRemains ? 1 : 0);
    ASSERT_THAT(db_->QueryRow(base::Background(), "SELECT COUNT(*) FROM settings WHERE key = ?",
                              ScheduledResourceKey(r))
                    .Scan(n),
                IsOk());
    // The resource's own row goes in both cases; only the bare row depends on what it holds.
    EXPECT_EQ(n, 0);
  }
}

TEST(JournalWithoutStoreTest, EveryCallSaysRecoveryStorageIsUnavailable) {
  testing::LogCapture logs;
  Cache cache(nullptr, logs.Logger());
  // An empty request is enough, because each call checks for the store before it looks at the
  // request.
  ScheduledRequest r;
  EXPECT_THAT(cache.SaveScheduledRequest(base::Background(), r),
              ErrorIs(kRecoveryStorageUnavailable));
  EXPECT_THAT(cache.LoadScheduledRequests(base::Background(), "a", "7"),
              ErrorIs(kRecoveryStorageUnavailable));
  EXPECT_THAT(cache.ClearScheduledRequest(base::Background(), r),
              ErrorIs(kRecoveryStorageUnavailable));
}

}  // namespace
}  // namespace viza::incoming_orders::mealplans_test
