/*
 * Runs the client's endpoint calls against a fake cloud and checks both directions: the method,
 * path, query, headers and body that were sent, and what the client makes of scripted answers. The
 * fixture pairs the device before each test, so device calls carry its token. Most tests walk a
 * table of cases, with the recorded requests cleared wherever a count or an index matters. Label
 * downloads use a second local server, which lets the last test show that the cloud was not
 * contacted at all.
 */
#include <thread>

#include "internal/modules/connect/connect_fixture_test.h"

namespace viza::connect::api_endpoints_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::HasSubstr;
using testing::fakecloud::RecordedRequest;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

// Drops the value and keeps the outcome, so calls with different result types fit the one function
// type in the case table.
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  return r.ok() ? base::OkStatus() : base::Status(r.error());
}

class EndpointsTest : public CloudFixture {
 protected:
  void SetUp() override {
    // The base fixture must be set up first, since Pair uses what it creates.
    CloudFixture::SetUp();
    Pair();
  }
  RecordedRequest Last() {
    auto reqs = cloud_->Requests();
    EXPECT_FALSE(reqs.empty());
    // EXPECT_FALSE records a failure but does not stop, so the empty case needs its own answer;
    // back() on an empty vector is undefined.
    return reqs.empty() ? RecordedRequest{} : reqs.back();
  }
};

// Pins down what each device call sends. The answers do not matter here, so no routes are set up
// and the calls are free to fail.
TEST_F(EndpointsTest, RequestsOnTheWire) {
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    std::string method, path, query;
    std::string body;  // compared as JSON; empty: no body
  };
  // The lambdas capture the fixture by reference and run later in the loop, within this same test
  // body.
  const Case cases[] = {
      {"heartbeat",
       [&] {
         return StatusOf(client_->PostHeartbeat(base::Background(), "1.2.3",
                                                {{"p1", "online", ""}, {"p2", "offline", "jam"}},
                                                R"({"uptime_seconds":12.50})"));
       },
       "POST", "/v1/api/viza/heartbeat/", "",
       R"({"app_version":"1.2.3","printer_statuses":[{"printer_id":"p1","status":"online"},)"
       R"({"printer_id":"p2","status":"offline","status_text":"jam"}],"diagnostics":{"uptime_seconds":12.50}})"},
      {"heartbeat without extras",
       [&] { return StatusOf(client_->PostHeartbeat(base::Background(), "1.2.3", {}, "")); },
       "POST", "/v1/api/viza/heartbeat/", "", R"({"app_version":"1.2.3"})"},
      {"get device", [&] { return StatusOf(client_->GetDevice(base::Background())); }, "GET",
       "/v1/api/viza/device/", "", ""},
      {"rename", [&] { return StatusOf(client_->RenameDevice(base::Background(), "Bar")); },
       "PATCH", "/v1/api/viza/device/", "", R"({"name":"Bar"})"},
      {"register printer",
       [&] {
         // The last field, Capabilities, is empty, so the expected body has no "capabilities" key.
         return StatusOf(client_->RegisterPrinter(
             base::Background(), {"Kitchen", "10.0.0.9", "escpos", "thermal", "tcp", ""}));
       },
       "POST", "/v1/api/viza/printers/register/", "",
       R"({"name":"Kitchen","address":"10.0.0.9","driver":"escpos","printer_type":"thermal","connection":"tcp"})"},
      {"list printers", [&] { return StatusOf(client_->ListPrinterIDs(base::Background())); },
       "GET", "/v1/api/viza/printers/", "", ""},
      {"statuses",
       [&] {
         // The empty third field is a status text, which is expected to be left out of the JSON
         // rather than sent as "".
         return StatusOf(client_->PostPrinterStatuses(base::Background(), {{"p1", "online", ""}}));
       },
       "POST", "/v1/api/viza/printers/status/", "",
       R"({"statuses":[{"printer_id":"p1","status":"online"}]})"},
      {"sync receipt",
       [&] {
         // The printer id is empty and the station id is set, so the body holds "station_id" alone
         // of the two.
         return client_->SyncReceiptJobDirect(
             base::Background(), {"order-1", "customer_receipt", R"({"total":"12.50"})", "", "st-1",
                                  "2026-05-01T09:30:00Z"});
       },
       "POST", "/v1/api/viza/jobs/sync-receipt/", "",
       R"({"idempotency_key":"order-1","kind":"customer_receipt","payload":{"total":"12.50"},"station_id":"st-1","printed_at":"2026-05-01T09:30:00Z"})"},
      {"shipping labels since",
       [&] {
         // A time with an offset shows the escaping: each ':' becomes %3A and the '+' becomes %2B.
         return StatusOf(
             client_->GetShippingLabels(base::Background(), "2026-05-01T09:30:00+02:00"));
       },
       "GET", "/v1/api/viza/shipping/labels/", "since=2026-05-01T09%3A30%3A00%2B02%3A00", ""},
      {"shipping labels",
       [&] { return StatusOf(client_->GetShippingLabels(base::Background(), "")); }, "GET",
       "/v1/api/viza/shipping/labels/", "", ""},
      {"one shipping label escaped",
       [&] { return StatusOf(client_->GetShippingLabel(base::Background(), "sh/1 x?")); }, "GET",
       "/v1/api/viza/shipping/labels/sh%2F1%20x%3F/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes reqs[0] the request of this case and not one left from pairing or an
    // earlier row.
    cloud_->ClearRequests();
    base::Status st = c.call();
    // Unrouted paths answer 404; what was sent is what counts here.
    auto reqs = cloud_->Requests();
    // ASSERT rather than EXPECT, because the lines below index reqs[0]. Exactly one request also
    // shows that the 404 answer is not retried.
    ASSERT_EQ(reqs.size(), 1u) << (st.ok() ? "" : st.error().Message());
    EXPECT_EQ(reqs[0].Method, c.method);
    EXPECT_EQ(reqs[0].Path, c.path);
    EXPECT_EQ(reqs[0].RawQuery, c.query);
    // The token comes from the pairing done in SetUp.
    EXPECT_EQ(reqs[0].Header.Get("Authorization"), "VizaBearer acc-1");
    if (c.body.empty()) {
      EXPECT_EQ(reqs[0].Body, "");
    } else {
      // Compared as parsed JSON, so key order and spacing do not matter. The raw body is printed
      // on a mismatch.
      EXPECT_EQ(nlohmann::json::parse(reqs[0].Body), nlohmann::json::parse(c.body)) << reqs[0].Body;
    }
  }
  // Raw members keep their literal text.
  cloud_->ClearRequests();
  // The table cannot catch a rewritten number, because parsed 12.50 equals parsed 12.5. This call
  // therefore looks for the literal text in the body.
  base::Status st = client_->SyncReceiptJobDirect(
      base::Background(), {"k", "customer_receipt", R"({"n":12.50})", "", "", "t"});
  // The route is unknown to the fake cloud, so the call fails, yet its body has been recorded.
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(Last().Body, HasSubstr(R"("payload":{"n":12.50})"));
}

// Checks how answers are decoded and which prefix each failure carries.
TEST_F(EndpointsTest, AnswersAndPrefixes) {
  // The server's "detail" text ends up behind the call's own prefix; the next case shows the same
  // for "message".
  cloud_->Respond("GET", "/v1/api/viza/device/", Reply::JSON(500, R"({"detail":"db down"})"));
  EXPECT_THAT(client_->GetDevice(base::Background()), HasErrorText("get device: db down"));
  cloud_->Respond("PATCH", "/v1/api/viza/device/", Reply::JSON(400, R"({"message":"too long"})"));
  EXPECT_THAT(client_->RenameDevice(base::Background(), "x"),
              HasErrorText("rename device: too long"));
  // An object where a list is expected must fail in decoding. Just the start of the message is
  // checked, since the rest is the decoder's wording.
  cloud_->Respond("GET", "/v1/api/viza/shipping/labels/", Reply::JSON(200, "{}"));
  EXPECT_THAT(client_->GetShippingLabels(base::Background(), "").error().Message(),
              HasSubstr("get shipping labels: unmarshal response: "));

  cloud_->Respond("POST", "/v1/api/viza/heartbeat/",
                  Reply::JSON(200, R"({"ok":true,"device":{"id":"dev-1","name":"Front"}})"));
  auto hb = client_->PostHeartbeat(base::Background(), "1", {}, "");
  ASSERT_THAT(hb, IsOk());
  EXPECT_TRUE(hb->OK);
  ASSERT_TRUE(hb->Device);
  EXPECT_EQ(hb->Device->Name, "Front");

  // One numeric and one text id in the same list: both must come out as strings.
  cloud_->Respond("GET", "/v1/api/viza/printers/", Reply::JSON(200, R"([{"id":9},{"id":"p-2"}])"));
  auto ids = client_->ListPrinterIDs(base::Background());
  ASSERT_THAT(ids, IsOk());
  EXPECT_EQ(*ids, (std::vector<std::string>{"9", "p-2"}));

  cloud_->Respond("POST", "/v1/api/viza/printers/register/",
                  Reply::JSON(201, R"({"id":17,"created":true})"));
  // An empty request is enough, as this part looks at the answer: 201 counts as success and the
  // numeric id 17 reads as "17".
  auto reg = client_->RegisterPrinter(base::Background(), {});
  ASSERT_THAT(reg, IsOk());
  EXPECT_EQ(reg->ID.String(), "17");
  EXPECT_TRUE(reg->Created);

  struct Count {
    std::string body;
    int64_t want;
  };
  // -1 stands for an answer without "updated", which must stay distinct from a reported 0.
  for (const Count& c :
       {Count{"{}", -1}, Count{R"({"updated":0})", 0}, Count{R"({"updated":3})", 3}}) {
    SCOPED_TRACE(c.body);
    cloud_->Respond("POST", "/v1/api/viza/printers/status/", Reply::JSON(200, c.body));
    auto n = client_->PostPrinterStatuses(base::Background(), {});
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(*n, c.want);
  }

  cloud_->Respond(
      "GET", "/v1/api/viza/shipping/labels/sh-1/",
      Reply::JSON(200, R"({"shipment_public_id":"sh-1","label_format":"ZPL","label_zpl":"^XA"})"));
  auto label = client_->GetShippingLabel(base::Background(), "sh-1");
  ASSERT_THAT(label, IsOk());
  // The format match is exact: "ZPL" is refused and "zpl" accepted. The label text must be present
  // too, and a null pointer gives false.
  EXPECT_FALSE(IsZPL(&*label));
  label->LabelFormat = "zpl";
  EXPECT_TRUE(IsZPL(&*label));
  label->LabelZPL.clear();
  EXPECT_FALSE(IsZPL(&*label));
  EXPECT_FALSE(IsZPL(nullptr));
}

// Covers the pairing of route and job: which answers may lack a job, and which then count as
// errors.
TEST_F(EndpointsTest, RelayAnswers) {
  struct Case {
    std::string name;
    std::string answer;
    std::string wantErr;  // empty: ok
    bool wantJob;
  };
  // The odd spacing around null in one row checks that the job's text is trimmed before it is
  // compared with "null".
  const Case cases[] = {
      {"local, null job", R"({"route":"local","job":null})", "", false},
      {"local, no job", R"({"route":"cloud_fallback"})", "", false},
      {"remote with job",
       R"({"route":"remote","job":{"id":"j-1","kind":"station_ticket"},"target_device":{"id":"d2","name":"Bar","online":true}})",
       "", true},
      {"remote, null job", R"({"route":"remote","job":  null })",
       "relay print job: remote route without a job", false},
      {"remote, missing job", R"({"route":"remote"})",
       "relay print job: remote route without a job", false},
      {"job without id", R"({"route":"remote","job":{"kind":"x"}})",
       "relay print job: job has no id", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Respond("POST", "/v1/api/viza/print-jobs/relay/", Reply::JSON(200, c.answer));
    // The same arguments are used for each row, so the body checks after the loop hold whichever
    // row ran last.
    auto r = client_->RelayPrintJob(base::Background(), "order-s1-station-3", "station_ticket", "3",
                                    std::nullopt, R"({"lines":[1.50]})", "");
    if (!c.wantErr.empty()) {
      // The continue matters: a failed Result has no value to look into below.
      EXPECT_THAT(r, HasErrorText(c.wantErr));
      continue;
    }
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Job.has_value(), c.wantJob);
    if (c.wantJob) {
      EXPECT_EQ(r->Job->ID, "j-1");
      ASSERT_TRUE(r->TargetDevice);
      EXPECT_EQ(r->TargetDevice->Name, "Bar");
      EXPECT_TRUE(r->TargetDevice->Online);
    }
  }
  // Last() is the request of the final row. nullopt must appear as null, and an empty reprint_of
  // as "".
  auto body = nlohmann::json::parse(Last().Body);
  EXPECT_TRUE(body["order_id"].is_null());
  EXPECT_EQ(body["reprint_of"], "");
  // Checked on the text, not the parsed body, because parsing would hide a change from 1.50 to
  // 1.5.
  EXPECT_THAT(Last().Body, HasSubstr(R"("payload":{"lines":[1.50]})"));
  cloud_->Respond("POST", "/v1/api/viza/print-jobs/relay/", Reply::JSON(503, "{}"));
  auto failed =
      client_->RelayPrintJob(base::Background(), "k", "station_ticket", "3", "o-1", "{}", "");
  EXPECT_THAT(failed.error().Message(), HasSubstr("relay print job: "));
  // The API error must still be found beneath the added prefix, so that callers can read its
  // status code.
  EXPECT_NE(AsAPIError(failed.error()), nullptr);
}

TEST_F(EndpointsTest, DeviceThenStaffReads) {
  // The second try needs a user session beside the device pairing; this supplies the "id-1" and
  // "sess-1" values expected below.
  SignIn();
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // device answer, then staff answer
    std::string wantErr;
    size_t wantSent;
  };
  // The number of requests is part of each expectation. A 500 must send one, which shows that it
  // does not fall back, while 401 and 403 lead to a second.
  const Case cases[] = {
      {"device ok",
       {Reply::JSON(200, R"({"timezone":"Europe/Oslo","alert_grace_minutes":5})")},
       "",
       1},
      {"403 then staff ok",
       {Reply::JSON(403, "{}"),
        Reply::JSON(200, R"({"timezone":"Europe/Oslo","alert_grace_minutes":5})")},
       "",
       2},
      {"500 fails at once",
       {Reply::JSON(500, R"({"message":"boom"})")},
       "operating hours: boom",
       1},
      {"both fail",
       {Reply::JSON(401, R"({"message":"no device"})"),
        Reply::JSON(403, R"({"message":"no staff"})")},
       "operating hours (both auth methods failed): viza=no device, user=no staff",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->ClearRequests();
    // The replies are given out in order, the first to the device try and the second to the staff
    // try.
    cloud_->Script("GET", "/v1/api/operating-hours/{store}/", c.replies);
    auto hours = client_->GetOperatingHours(base::Background(), "42");
    auto sent = cloud_->RequestsTo("GET", "/v1/api/operating-hours/42/");
    // Stops the test on a wrong count, since sent[0] and perhaps sent[1] are read next.
    ASSERT_EQ(sent.size(), c.wantSent);
    EXPECT_EQ(sent[0].Header.Get("Authorization"), "VizaBearer acc-1");
    if (c.wantSent == 2) {
      // The second request carries the user's token bare, without the VizaBearer scheme, plus the
      // session header.
      EXPECT_EQ(sent[1].Header.Get("Authorization"), "id-1");
      EXPECT_EQ(sent[1].Header.Get("X-Session-Token"), "sess-1");
    }
    if (!c.wantErr.empty()) {
      EXPECT_THAT(hours, HasErrorText(c.wantErr));
      continue;
    }
    ASSERT_THAT(hours, IsOk());
    ASSERT_TRUE(hours->has_value());
    EXPECT_EQ((*hours)->Timezone, "Europe/Oslo");
    EXPECT_EQ((*hours)->GraceMinutes, 5);
  }
  // A null answer is a success with no hours, so the outer Result is ok and the inner optional is
  // empty.
  cloud_->Respond("GET", "/v1/api/operating-hours/{store}/", Reply::JSON(200, "null"));
  auto none = client_->GetOperatingHours(base::Background(), "42");
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->has_value());

  // The same fallback through the other caller: 401 for the device, then a count of 4 for the
  // staff session.
  cloud_->Script("GET", "/v1/api/stores/incoming-orders/{store}/count/",
                 {Reply::JSON(401, "{}"), Reply::JSON(200, R"({"count":4})")});
  auto count = client_->GetIncomingOrderCount(base::Background(), "42");
  ASSERT_THAT(count, IsOk());
  EXPECT_EQ(*count, 4);
  // The message names the call, so the fallbacks logged above for "operating hours" are not
  // counted.
  EXPECT_EQ(
      logs_.Named("VizaBearer auth failed for incoming orders count, falling back to user session")
          .size(),
      1u);

  // An id never changes the path.
  cloud_->ClearRequests();
  // The slashes must arrive as %2F. With those escaped, the dots are plain characters inside one
  // segment and cannot climb to another path.
  auto odd = client_->GetIncomingOrderCount(base::Background(), "42/../../admin");
  EXPECT_THAT(odd, IsOk());  // the store route took it as one id
  // Guards the index on the next line.
  ASSERT_FALSE(cloud_->Requests().empty());
  EXPECT_EQ(cloud_->Requests()[0].Path,
            "/v1/api/stores/incoming-orders/42%2F..%2F..%2Fadmin/count/");
}

// A second local server stands in for the label host.
class LabelHost {
 public:
  // Sets up four routes: a label, a missing file, a redirect to a plain-http host outside
  // loopback, and a redirect within this server.
  LabelHost() {
    Reply pdf = Reply::JSON(200, "%PDF-1.4 label");
    pdf.ContentType = "application/pdf";
    server_->Respond("GET", "/label.pdf", pdf);
    server_->Respond("GET", "/missing.pdf", Reply::Text(404, "gone"));
    Reply away = Reply::Text(302, "");
    away.Headers = {{"Location", "http://example.invalid/label.pdf"}};
    server_->Respond("GET", "/away", away);
    // The Location is relative, so the client has to resolve it against this server before the URL
    // check can accept it.
    Reply hop = Reply::Text(302, "");
    hop.Headers = {{"Location", "/label.pdf"}};
    server_->Respond("GET", "/hop", hop);
  }
  std::string URL(std::string_view path) const { return server_->BaseURL() + std::string(path); }
  // Tells three outcomes apart: "unasked" if the label was not requested, "none" if it was
  // requested without the header, and "sent" if the header was there. It looks at the first
  // request for the label.
  std::string Authorization() const {
    auto reqs = server_->RequestsTo("GET", "/label.pdf");
    if (reqs.empty()) return "unasked";
    return reqs[0].Header.Has("Authorization") ? "sent" : "none";
  }

 private:
  // Owned here, so the server lasts as long as the LabelHost that a test declares.
  std::unique_ptr<testing::fakecloud::FakeCloud> server_ = testing::fakecloud::FakeCloud::Start();
};

// The local server is reached over plain http, so the successful fetches also exercise the
// loopback exception.
TEST_F(EndpointsTest, FetchLabelFile) {
  LabelHost host;
  auto file = client_->FetchLabelFile(base::Background(), host.URL("/label.pdf"));
  ASSERT_THAT(file, IsOk());
  EXPECT_EQ(*file, "%PDF-1.4 label");
  // Comes after the first fetch on purpose; before it the answer would be "unasked".
  EXPECT_EQ(host.Authorization(), "none");
  // A redirect to an allowed address is followed, and the caller gets the file, not the 302.
  auto hopped = client_->FetchLabelFile(base::Background(), host.URL("/hop"));
  ASSERT_THAT(hopped, IsOk());
  EXPECT_EQ(*hopped, "%PDF-1.4 label");

  struct Case {
    std::string url;
    std::string want;
  };
  // The wording shows where a URL was refused. A bad first URL carries "build request", as it
  // fails before anything is sent; the "/away" row lacks it, because there the redirect hook
  // refuses the second address.
  const Case cases[] = {
      {"", "fetch label file: empty URL"},
      {host.URL("/missing.pdf"), "fetch label file: unexpected status 404"},
      {"http://example.invalid/label.pdf",
       "fetch label file: build request: only https label URLs are fetched"},
      {"file:///etc/passwd", "fetch label file: build request: only https label URLs are fetched"},
      {host.URL("/away"), "fetch label file: only https label URLs are fetched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_THAT(client_->FetchLabelFile(base::Background(), c.url), HasErrorText(c.want));
  }
  // The cloud itself saw none of it: no credential left the till.
  EXPECT_TRUE(cloud_->Requests().empty());
}

}  // namespace
}  // namespace viza::connect::api_endpoints_test
