/*
 * Exercises HttpClient, HttpHeaders and the query and form encoders, mostly end to end against a
 * loopback server in the same process. A typical test registers replies on the server, builds a
 * client with the options under test, calls Do, and then checks both the Result and the requests
 * the server recorded. Looking at both sides shows what went over the wire as well as what came
 * back. Replies have to be registered before Do, because the call blocks until the exchange ends.
 * The encoding test needs no server, and the TLS test starts its own because it needs a
 * certificate.
 */
#include "internal/base/net/http_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/base/matchers.h"
#include "internal/testing/loopback/server.h"

namespace viza::base::http_client_test {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ElementsAre;
using testing::ErrorIs;
using testing::HasErrorMessage;
using testing::HasErrorText;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::Pair;
using ::testing::StartsWith;
using viza::testing::loopback::Request;
using viza::testing::loopback::Response;
using viza::testing::loopback::Server;
using Params = std::vector<std::pair<std::string, std::string>>;

// googletest builds a new fixture for each test, so recorded requests and hit counts start from
// nothing and tests may reuse paths such as /from.
class HttpClientTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_THAT(server_.Start(), IsOk()); }

  // A handler that stalls until the server stops.
  void Stall(const std::string& path) {
    // The wait hangs on the handler's own context instead of a fixed sleep, so a test decides when
    // its request ends and shutdown is not held up.
    server_.Handle(path, [](const Context& ctx, const Request&) {
      ctx.Wait();
      return Response{200, {}, "late"};
    });
  }

  // Lives in the fixture and so outlives the clients, which are locals of the test bodies.
  Server server_;
};

TEST_F(HttpClientTest, PostCarriesHeadersAndBodyAndReadsResponse) {
  server_.Handle("/echo", [](const Context&, const Request& r) {
    // The two reply fields differ only in case. They must come back as one name with two values,
    // in the order sent.
    return Response{201, {{"X-Reply", "one"}, {"x-reply", "two"}}, "got " + r.body};
  });
  HttpClient client({.userAgent = "BriskoViza/1.2.3"});
  HttpRequest req{.method = "POST", .url = server_.URL("/echo"), .body = "hello"};
  req.headers.Add("X-Many", "a");
  req.headers.Add("X-Many", "b");
  req.headers.Add("Authorization", "Bearer t");

  auto resp = client.Do(Background(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "got hello");
  // Without a redirect the response URL is the request's own.
  EXPECT_EQ(resp->url, server_.URL("/echo"));
  EXPECT_EQ(resp->headers.Get("X-REPLY"), "one");
  EXPECT_THAT(resp->headers.Values("x-Reply"), ElementsAre("one", "two"));

  auto seen = server_.Requests();
  // An ASSERT, because seen[0] below would read past the end of an empty list.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_THAT(seen[0].headers.Values("x-many"), ElementsAre("a", "b"));
  EXPECT_EQ(seen[0].headers.Get("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "BriskoViza/1.2.3");
  // No content type or Expect that the caller did not ask for.
  EXPECT_FALSE(seen[0].headers.Has("Content-Type"));
  // libcurl can add Expect: 100-continue to an upload by itself, and the sender then waits for an
  // interim reply before it sends the body.
  EXPECT_FALSE(seen[0].headers.Has("Expect"));
}

TEST_F(HttpClientTest, MethodsAndOwnUserAgent) {
  server_.Reply("/m", 204, "");
  HttpClient client({.userAgent = "default-agent"});
  for (std::string method : {"GET", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    HttpRequest req{.method = method, .url = server_.URL("/m")};
    // The request's own agent has to replace the client's default. Sending both would show up
    // below as two values.
    req.headers.Add("User-Agent", "own");
    auto resp = client.Do(Background(), req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 204);
    Request seen = server_.Requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_THAT(seen.headers.Values("User-Agent"), ElementsAre("own"));
  }
}

TEST_F(HttpClientTest, QueryAndFormArriveDecoded) {
  server_.Reply("/q", 200, "ok");
  // Each value breaks if one escape is missing: "a b&c=d" must travel as a+b%26c%3Dd or it splits
  // into two pairs, and a bare "1+1" would decode as "1 1". The empty value checks that the pair
  // itself survives.
  const Params params = {{"q", "a b&c=d"},
                         {"plus", "1+1"},
                         {"utf", "caf\xc3\xa9 / ?#"},
                         {"empty", ""},
                         {"k y", "~._-"}};
  HttpClient client;
  auto get = client.Do(Background(), {.url = AppendQuery(server_.URL("/q"), params)});
  ASSERT_THAT(get, IsOk());
  // The content type is given by hand, since the client adds none for a body.
  auto post =
      client.Do(Background(), {.method = "POST",
                               .url = server_.URL("/q"),
                               .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                               .body = EncodeForm(params)});
  ASSERT_THAT(post, IsOk());
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].QueryParams(), params);
  EXPECT_EQ(seen[1].FormFields(), params);
}

TEST(HttpEncodingTest, ExactForms) {
  // Order and the repeated name "a" are kept. A space becomes "+", and the reserved characters
  // &=+/? become %26%3D%2B%2F%3F with upper-case digits.
  EXPECT_EQ(EncodeQuery({{"a", "1"}, {"b", "x y"}, {"c", "&=+/?"}, {"a", "2"}}),
            "a=1&b=x+y&c=%26%3D%2B%2F%3F&a=2");
  // Escaping works on bytes, so the two UTF-8 bytes of one letter give two escapes, %C3%BC.
  EXPECT_EQ(EncodeForm({{"name", "J\xc3\xbcrgen Smith"}}), "name=J%C3%BCrgen+Smith");
  EXPECT_EQ(QueryEscape("A-z_0.9~"), "A-z_0.9~");

  struct Case {
    std::string url;
    std::string want;
  };
  // The joiner depends on how the URL ends before its fragment: "?" when there is no query yet,
  // nothing after a trailing "?" or "&", and "&" otherwise. A fragment stays last, so "#frag" ends
  // up behind "?k=v".
  for (const Case& c : std::vector<Case>{
           {"https://h/p", "https://h/p?k=v"},
           {"https://h/p?", "https://h/p?k=v"},
           {"https://h/p?a=1", "https://h/p?a=1&k=v"},
           {"https://h/p?a=1&", "https://h/p?a=1&k=v"},
           {"https://h/p#frag", "https://h/p?k=v#frag"},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AppendQuery(c.url, {{"k", "v"}}), c.want);
  }
  // With nothing to add, no stray "?" may appear.
  EXPECT_EQ(AppendQuery("https://h/p", {}), "https://h/p");

  // Decoding takes lower-case hex digits too, though the encoder writes upper case.
  EXPECT_EQ(QueryUnescape("a+b%2Fc%c3%A9").value(), "a b/c\xc3\xa9");
  // The message quotes the input from the percent sign on: "%2" when the text ends too early,
  // "%zz" when the digits are not hex.
  EXPECT_THAT(QueryUnescape("bad%2"), HasErrorText("invalid URL escape \"%2\""));
  EXPECT_THAT(QueryUnescape("bad%zz"), HasErrorText("invalid URL escape \"%zz\""));
}

TEST_F(HttpClientTest, CancelWhileServerStallsReturnsPromptly) {
  Stall("/stall");
  HttpClient client;
  auto [ctx, cancel] = WithCancel(Background());
  // Written by the caller thread and read after join, which orders the accesses, so neither
  // variable needs a lock.
  std::optional<Result<HttpResponse>> result;
  std::chrono::steady_clock::time_point returned;
  std::thread caller([&, ctx = ctx] {
    result = client.Do(ctx, {.url = server_.URL("/stall")});
    returned = std::chrono::steady_clock::now();
  });
  // Cancelling once the request has reached the handler makes sure that Do is waiting for a reply,
  // not still connecting.
  ASSERT_TRUE(server_.WaitForHits("/stall", 1, 10s));
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  caller.join();
  // The end time was taken on the caller thread right after Do returned, so the cost of the join
  // is not counted.
  auto took = returned - cancelled;
  RecordProperty(
      "cancel_to_return_us",
      static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  // Typically a few milliseconds; the bound leaves room for a loaded machine
  // yet stays below the client's 1 s poll fallback, so only the wake-up passes.
  EXPECT_LT(took, 500ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, ErrorIs(kCanceled));
  EXPECT_EQ(result->error().Message(), "GET \"" + server_.URL("/stall") + "\": context canceled");
}

TEST_F(HttpClientTest, ContextDeadlineEndsStalledRequest) {
  Stall("/stall");
  HttpClient client;
  // The client has no time-out of its own here and the handler does not answer, which leaves the
  // context's 200 ms deadline to end the call.
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  auto resp = client.Do(ctx, {.url = server_.URL("/stall")});
  EXPECT_THAT(resp, ErrorIs(kDeadlineExceeded));
  EXPECT_THAT(resp.error().Message(), HasSubstr("context deadline exceeded"));
}

TEST_F(HttpClientTest, WholeRequestTimeOutCoversASlowBody) {
  // Headers come at once; the body drips, so only a whole-request limit ends it.
  server_.Handle("/drip", [](const Context&, const Request&) {
    return Response{200, {}, std::string(1000, 'x'), 20ms};
  });
  HttpClient client({.timeout = 300ms});
  auto resp = client.Do(Background(), {.url = server_.URL("/drip")});
  EXPECT_THAT(resp, ErrorIs(kDeadlineExceeded));
  // Both kinds of time-out satisfy kDeadlineExceeded. The text tells them apart: the client's own
  // limit names its length, while a context's deadline reads "context deadline exceeded".
  EXPECT_THAT(resp.error().Message(), HasSubstr("request time-out of 300ms exceeded"));
}

TEST_F(HttpClientTest, BodySizeCap) {
  server_.Reply("/ten", 200, std::string(10, 'a'));
  server_.Reply("/eleven", 200, std::string(11, 'a'));
  // The cap is inclusive: with a limit of 10, a body of 10 bytes passes and one of 11 fails.
  HttpClient client({.maxBodyBytes = 10});
  auto ok = client.Do(Background(), {.url = server_.URL("/ten")});
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->body.size(), 10u);
  auto big = client.Do(Background(), {.url = server_.URL("/eleven")});
  EXPECT_THAT(big, ErrorIs(kResponseTooLarge));
  EXPECT_THAT(big.error().Message(), HasSubstr("response body too large"));
}

TEST_F(HttpClientTest, ConnectionRefused) {
  int port = viza::testing::loopback::UnusedPort();
  ASSERT_NE(port, 0);
  HttpClient client;
  // The prefix is the client's and is matched in full. The reason comes from libcurl, so a part of
  // it is enough.
  EXPECT_THAT(client.Do(Background(), {.url = fmt::format("http://127.0.0.1:{}/", port)}),
              HasErrorMessage(AllOf(StartsWith(fmt::format("GET \"http://127.0.0.1:{}/\": ", port)),
                                    HasSubstr("Couldn't connect to server"))));
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsSchemes) {
  HttpClient client;
  // libcurl can serve file URLs itself, so unless the schemes are restricted this call would read
  // a local file.
  EXPECT_THAT(
      client.Do(Background(), {.url = "file:///etc/hostname"}),
      HasErrorText(
          "GET \"file:///etc/hostname\": Protocol \"file\" not supported or disabled in libcurl"));
}

TEST_F(HttpClientTest, RedirectsFollowMethodRules) {
  struct Case {
    int status;
    std::string method;
    std::string wantMethod;
    bool keepsBody;
  };
  server_.Reply("/target", 200, "arrived");
  HttpClient client;
  // 301 and 302 turn a POST into a GET and 303 does the same to a PUT, all dropping the body. 307
  // and 308 repeat the method and the body unchanged. The GET row has no body to begin with, so
  // its keepsBody is false.
  for (const Case& c : std::vector<Case>{{301, "POST", "GET", false},
                                         {302, "POST", "GET", false},
                                         {303, "PUT", "GET", false},
                                         {302, "GET", "GET", false},
                                         {307, "POST", "POST", true},
                                         {308, "PUT", "PUT", true}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.status, c.method));
    // A relative Location resolves against the request URL.
    server_.Reply("/from", c.status, "", {{"Location", "/target?x=1"}});
    HttpRequest req{
        .method = c.method, .url = server_.URL("/from"), .headers = {{"Authorization", "k"}}};
    if (c.method != "GET") {
      req.headers.Add("Content-Type", "text/plain");
      req.body = "payload";
    }
    auto resp = client.Do(Background(), req);
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "arrived");
    // The response URL is absolute and keeps the query of the relative Location.
    EXPECT_EQ(resp->url, server_.URL("/target?x=1"));
    // Each round adds two requests, the one to /from and the redirected one, so the last entry is
    // the one to inspect.
    Request seen = server_.Requests().back();
    EXPECT_EQ(seen.path, "/target");
    EXPECT_EQ(seen.method, c.wantMethod);
    EXPECT_EQ(seen.body, c.keepsBody ? "payload" : "");
    // Content-Type describes the body, so it has to go and stay together with it.
    EXPECT_EQ(seen.headers.Has("Content-Type"), c.keepsBody);
    EXPECT_EQ(seen.headers.Get("Authorization"), "k");  // same origin
  }
}

TEST_F(HttpClientTest, CredentialsDroppedOnRedirectToAnotherOrigin) {
  // A second server listens on its own port, and a different port is enough to make another
  // origin.
  Server other;
  ASSERT_THAT(other.Start(), IsOk());
  other.Reply("/there", 200, "ok");
  server_.Reply("/away", 302, "", {{"Location", other.URL("/there")}});
  HttpClient client;
  HttpRequest req{
      .url = server_.URL("/away"),
      .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Kept", "yes"}}};
  // Authorization and Cookie above are dropped by name. These two names mean nothing special to
  // the client and are dropped because SetCredential marks them.
  req.headers.SetCredential("X-Write-Key", "wk");
  req.headers.SetCredential("X-Other-Auth", "oa");
  ASSERT_THAT(client.Do(Background(), req), IsOk());
  // at(0) throws if the redirect was not followed, where an index would be undefined behaviour.
  Request seen = other.Requests().at(0);
  for (const char* name : {"Authorization", "Cookie", "X-Write-Key", "X-Other-Auth"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(seen.headers.Has(name));
  }
  EXPECT_EQ(seen.headers.Get("X-Kept"), "yes");

  // The same origin gets every field.
  server_.Reply("/near", 302, "", {{"Location", "/here"}});
  server_.Reply("/here", 200, "ok");
  // The same request object is sent again. Do takes it by const reference, so the fields dropped
  // for the first redirect are still there.
  req.url = server_.URL("/near");
  ASSERT_THAT(client.Do(Background(), req), IsOk());
  Request near = server_.Requests().back();
  EXPECT_EQ(near.path, "/here");
  EXPECT_EQ(near.headers.Get("X-Write-Key"), "wk");
  EXPECT_EQ(near.headers.Get("Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, RefusedRedirectIsNotFollowed) {
  server_.Reply("/target", 200, "arrived");
  server_.Reply("/from", 302, "moved", {{"Location", "/target"}});

  std::vector<std::string> offered;
  // The hook sees the request as it would be sent, with Location already resolved to a full URL.
  HttpClient refusing({.redirectHook = [&](const HttpRequest& next, const HttpResponse& r) {
    offered.push_back(fmt::format("{} {} {}", r.status, next.method, next.url));
    return Status(Error("redirect refused"));
  }});
  auto refused = refusing.Do(Background(), {.url = server_.URL("/from")});
  // The exact text shows that a hook's error comes back without the "GET url:" prefix.
  EXPECT_THAT(refused, testing::HasErrorText("redirect refused"));
  EXPECT_THAT(offered, ElementsAre("302 GET " + server_.URL("/target")));

  HttpClient lastResponse({.redirectHook = [](const HttpRequest&, const HttpResponse&) {
    return Status(kUseLastResponse);
  }});
  auto resp = lastResponse.Do(Background(), {.url = server_.URL("/from")});
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 302);
  // The body of the 3xx response is read and handed back too, not just its head.
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(resp->headers.Get("location"), "/target");

  // Two calls were made and both stopped at the redirect, so /from has two hits and /target none.
  EXPECT_EQ(server_.Hits("/target"), 0);
  EXPECT_EQ(server_.Hits("/from"), 2);
}

TEST_F(HttpClientTest, RedirectChainStopsAfterTenRequests) {
  server_.Reply("/loop", 302, "", {{"Location", "/loop"}});
  HttpClient client;
  auto resp = client.Do(Background(), {.url = server_.URL("/loop")});
  EXPECT_THAT(resp, testing::HasErrorText("GET \"" + server_.URL("/loop") +
                                          "\": stopped after 10 redirects"));
  // The default maxRequests of 10 counts requests, not redirects: the tenth 302 would need an
  // eleventh request, so the call fails after ten hits.
  EXPECT_EQ(server_.Hits("/loop"), 10);
}

TEST_F(HttpClientTest, BodySinkReceivesFinalBodyPastTheCapAndCanStop) {
  std::string big(100000, 'x');
  server_.Reply("/big", 200, big);
  server_.Handle("/moved", [&](const Context&, const Request&) {
    return Response{302, {{"Location", server_.URL("/big")}}, "redirect body"};
  });
  // The body is a hundred times this cap, so the call can succeed only if the cap is not applied
  // to a sink.
  HttpClient client({.maxBodyBytes = 1000});

  std::string got;
  std::vector<int> statuses;
  HttpRequest req{.url = server_.URL("/moved")};
  req.onBody = [&](const HttpResponse& head, std::string_view chunk) -> Status {
    statuses.push_back(head.status);
    // Pieces of the redirect's body arrive through the same sink. Without the status check, got
    // would begin with "redirect body".
    if (head.status == 200) got.append(chunk);
    return {};
  };
  auto resp = client.Do(Background(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status, 200);
  EXPECT_TRUE(resp->body.empty());
  EXPECT_EQ(got, big);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), 302);
  EXPECT_EQ(statuses.back(), 200);

  // Static storage lets the sink below name the sentinel without a capture.
  static constexpr Sentinel kDiskFull{"disk full"};
  req.url = server_.URL("/big");
  req.onBody = [](const HttpResponse&, std::string_view) -> Status { return Error(kDiskFull); };
  // The sink's own error must come out, not libcurl's report of a failed write.
  EXPECT_THAT(client.Do(Background(), req), ErrorIs(kDiskFull));
}

TEST_F(HttpClientTest, OneClientFromManyThreads) {
  // Echoing the query lets each thread tell its own answer from one meant for another.
  server_.Handle("/n", [](const Context&, const Request& r) { return Response{200, {}, r.query}; });
  HttpClient client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string q = fmt::format("t={}&i={}", t, i);
        auto resp = client.Do(Background(), {.url = server_.URL("/n?" + q)});
        if (resp.ok() && resp->body == q) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Six threads with five requests each make 30.
  EXPECT_EQ(good.load(), 30);
}

TEST(HttpClientTlsTest, TrustsExtraCaFileAndVerifiesOtherwise) {
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a string
  // literal.
  char dirTemplate[] = "/tmp/viza-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  auto certs = viza::testing::loopback::MakeSelfSignedCert(dir);
  ASSERT_THAT(certs, IsOk());
  {
    // The inner scope ends the server and the clients before the directory with their certificate
    // files is removed.
    Server server;
    ASSERT_THAT(server.StartTLS(certs->cert, certs->key), IsOk());
    server.Reply("/secure", 200, "over tls");

    // A self-signed certificate is its own issuer, so adding it as a trusted one is enough to
    // verify the server.
    HttpClient trusting({.extraCaFile = certs->cert});
    auto ok = trusting.Do(Background(), {.url = server.URL("/secure")});
    ASSERT_THAT(ok, IsOk());
    EXPECT_EQ(ok->body, "over tls");

    HttpClient plain;
    EXPECT_THAT(plain.Do(Background(), {.url = server.URL("/secure")}),
                HasErrorMessage(AllOf(StartsWith("GET \"" + server.URL("/secure") + "\": "),
                                      HasSubstr("certificate"))));
    // The refused handshake ended before any HTTP request was sent, so the count still comes from
    // the trusting client alone.
    EXPECT_EQ(server.Hits("/secure"), 1);

    // A URL without a port reaches the test server through the mapping, and
    // the certificate is still checked against the URL's host name.
    HttpClient mapped({.extraCaFile = certs->cert,
                       .connectTo = {fmt::format("localhost:443:127.0.0.1:{}", server.Port())}});
    auto viaMap = mapped.Do(Background(), {.url = "https://localhost/secure"});
    ASSERT_THAT(viaMap, IsOk());
    EXPECT_EQ(viaMap->body, "over tls");
    // The Host header comes from the URL, so the mapped port does not show in it.
    EXPECT_EQ(server.Requests().back().headers.Get("Host"), "localhost");
    // The mapping does lead to the running server, but the certificate does not cover this name,
    // so the call fails and the hit count stays at two.
    HttpClient misnamed(
        {.extraCaFile = certs->cert,
         .connectTo = {fmt::format("example.invalid:443:127.0.0.1:{}", server.Port())}});
    EXPECT_THAT(misnamed.Do(Background(), {.url = "https://example.invalid/secure"}),
                HasErrorMessage(HasSubstr("certificate")));
    EXPECT_EQ(server.Hits("/secure"), 2);

    // The constructor has no way to return an error, so a missing file is reported by Do.
    HttpClient missing({.extraCaFile = dir + "/absent.pem"});
    EXPECT_THAT(missing.Do(Background(), {.url = server.URL("/secure")}),
                HasErrorText("GET \"" + server.URL("/secure") + "\": extra CA file: open " + dir +
                             "/absent.pem: No such file or directory"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace viza::base::http_client_test
