/*
 * Runs the module through Init, Start and Stop against a fake cloud, a database file and an event
 * bus, then judges it by the recorded topics, the requests and the stored rows. Make wires up a
 * module, and Start does so with the fixture's own state and client. A sign-in yields two topics,
 * logged in and then permissions loaded; waiting for both is how a test knows that the refresh has
 * finished. A test that stops the module itself also resets module_, so that TearDown does not
 * stop it again.
 */
#include "internal/modules/auth/module.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/config/config.h"
#include "internal/modules/auth/cloud_fixture_test.h"
#include "internal/testing/eventually.h"
#include "internal/testing/scoped_env.h"

namespace viza::auth::module_test {
namespace {

using base::testing::HasErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::fakecloud::Reply;
using namespace std::chrono_literals;

class ModuleTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Comes after the base SetUp, which prepares dir_; the key file then lives in the test's own
    // directory.
    base::secret::SetKeyFileForTesting((dir_ / "keys" / "secret.key").string());
  }
  void TearDown() override {
    // Stopped while the fixture's cloud, bus and database still exist, because stopping may sign
    // out through them.
    if (module_) {
      EXPECT_THAT(module_->Stop(ctx_), IsOk());
    }
    module_.reset();
    base::secret::SetKeyFileForTesting("");
    CloudTest::TearDown();
  }

  // A null client also leaves out the connect module, which gives the case without a cloud link.
  // Otherwise a bare connect module satisfies Start's check while the fixture's client does the
  // work. Uses EXPECT throughout, as ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<Module> Make(std::shared_ptr<AuthState> state, std::string key,
                               std::shared_ptr<connect::APIClient> client) {
    auto cfg = config::NewProvider("");
    if (!key.empty()) {
      EXPECT_THAT(cfg->Set("auth.firebase_api_key", key), IsOk());
    }
    EXPECT_THAT(cfg->Set("auth.identity_toolkit_url", accounts_.IdentityToolkitURL()), IsOk());
    EXPECT_THAT(cfg->Set("auth.secure_token_url", accounts_.SecureTokenURL()), IsOk());
    auto m = NewModule(std::move(state), nullptr, client ? connect::NewModule() : nullptr);
    // Has to precede Start, which settles on its client once.
    m->SetAPIClient(std::move(client));
    core::ModuleDeps deps;
    deps.Store = db_;
    deps.EventBus = bus_;
    // The module reads its keys without the prefix: "auth.firebase_api_key" set above is
    // "firebase_api_key" in this view.
    deps.Config = cfg->Sub("auth");
    deps.Logger = log_.Logger();
    EXPECT_THAT(m->Init(ctx_, deps), IsOk());
    EXPECT_THAT(m->Start(ctx_), IsOk());
    return m;
  }
  void Start(std::string key = kAPIKey) {
    module_ = Make(state_, std::move(key), client_);
    service_ = module_->Service();
    // A fatal failure here returns only from this helper; the calling test goes on.
    ASSERT_NE(service_, nullptr);
  }
  int PermissionCalls() {
    return static_cast<int>(cloud_->RequestsTo("GET", "/v1/api/users/permissions/42/").size());
  }

  std::shared_ptr<Module> module_;
};

// A cloud that cannot answer gives the built-in defaults, while a 403 gives an empty table.
// Without either user mark both modes are open, which is why "refused" denies order creation and
// still expects checkout and tools. In "vuzur only" the empty finance list still counts as a
// domain.
TEST_F(ModuleTest, PermissionsLoadedAfterEverySignIn) {
  struct Case {
    const char* name;
    Reply reply;
    bool createOrder;
    bool finance;
    bool checkout;
    bool tools;
  };
  const Case cases[] = {
      {"offline", Reply::Dropped(), true, false, true, true},
      {"cloud error", Reply::JSON(503, "{}"), true, false, true, true},
      {"dedoz only", Reply::JSON(200, R"({"permissions": {"core": [{"code": "dedoz_user"}]}})"),
       false, false, true, false},
      {"vuzur only",
       Reply::JSON(200, R"({"permissions": {"core": [{"code": "vuzur_user"}], "finance": []}})"),
       false, true, false, true},
      {"refused", Reply::JSON(403, R"({"code":"permission_denied"})"), false, false, true, true},
  };
  Start();
  // Topics recorded before the current row. Each row adds three, so the third row starts at 6 and
  // waits for 8 before its sign-out.
  size_t topics = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->Respond("GET", "/v1/api/users/permissions/42/", c.reply);
    SignIn();
    auto seen = recorder_->WaitFor(topics + 2);
    // Fatal, because the next lines index into the list.
    ASSERT_EQ(seen.size(), topics + 2);
    EXPECT_EQ(seen[topics], "dedoz.user.logged_in");
    EXPECT_EQ(seen[topics + 1], "dedoz.permissions.loaded");
    // The loaded topic is published after the table is replaced, so no further wait is needed.
    auto p = module_->Permissions();
    EXPECT_EQ(p->Can("order", "create"), c.createOrder);
    EXPECT_EQ(p->HasDomain("finance"), c.finance);
    EXPECT_EQ(p->CanAccessCheckoutMode(), c.checkout);
    EXPECT_EQ(p->CanAccessToolsMode(), c.tools);
    EXPECT_EQ(p->StoreID(), "42");

    service_->SignOut(ctx_);
    EXPECT_EQ(recorder_->WaitFor(topics + 3).back(), "dedoz.user.logged_out");
    topics += 3;
  }
}

TEST_F(ModuleTest, OtherLoggedInPayloadsAreIgnored) {
  Start();
  accounts_.SetPermissions("42", R"({"permissions": {}})");
  SignIn();
  recorder_->WaitFor(2);
  ASSERT_EQ(PermissionCalls(), 1);
  // The same topic name with another payload type: the typed subscriber must skip it instead of
  // misreading it.
  const events::Topic<std::string> imposter{"dedoz.user.logged_in"};
  ASSERT_THAT(bus_->Publish(ctx_, imposter, std::string("not a payload")), IsOk());
  // Handled in order on the one worker: once this one is seen, the imposter was too.
  ASSERT_THAT(bus_->Publish(ctx_, kTopicUserLoggedIn, UserLoggedInPayload{.StoreID = "42"}),
              IsOk());
  auto seen = recorder_->WaitFor(4);
  EXPECT_THAT(seen, ElementsAre("dedoz.user.logged_in", "dedoz.permissions.loaded",
                                "dedoz.user.logged_in", "dedoz.permissions.loaded"));
  // One request for the sign-in and one for the payload published above; the imposter added none.
  EXPECT_EQ(PermissionCalls(), 2);
}

TEST_F(ModuleTest, StopSignsOutOnlyWithoutPersistence) {
  testing::ScopedEnv profile("BRISKO_VIZA_PROFILE", nullptr);
  Start();
  SignIn();
  // Copied now, because the sign-out clears it from the state.
  const std::string session = state_->SessionToken();
  // Lets the first two topics arrive, so that the third one checked below is the sign-out.
  recorder_->WaitFor(2);
  ASSERT_THAT(module_->Stop(ctx_), IsOk());
  module_.reset();
  EXPECT_THAT(accounts_.DeletedSessions(), ElementsAre(session));
  EXPECT_FALSE(state_->IsAuthenticated());
  EXPECT_EQ(recorder_->WaitFor(3).back(), "dedoz.user.logged_out");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'dev_auth_session'"), 0)
      << "the production profile writes nothing";
}

// A network that hangs at shutdown holds the stop only as long as the
// sign-out's own limit, so the host's later stop steps still run.
TEST_F(ModuleTest, AStopWithTheCloudHungEndsAtItsSignOutLimit) {
  testing::ScopedEnv profile("BRISKO_VIZA_PROFILE", nullptr);
  Start();
  SignIn();
  recorder_->WaitFor(2);
  // Shared: the request may reach the cloud only after the test let it go.
  auto answer = std::make_shared<base::Signal>();
  // The handler holds its answer for up to 60 s, far beyond the 6 s allowed below, so a stop seen
  // in time cannot be due to the cloud replying.
  cloud_->Handle("DELETE", "/v1/api/auth/sessions/current/",
                 [answer](const testing::fakecloud::RecordedRequest&) {
                   answer->WaitFor(60s);
                   return Reply{.Status = 204, .Body = ""};
                 });
  std::atomic<bool> stopped{false};
  // Run on its own thread so the test can watch for the end of Stop while the cloud hangs.
  std::thread stop([&] {
    EXPECT_THAT(module_->Stop(ctx_), IsOk());
    stopped = true;
  });
  // Not an ASSERT: returning here would destroy a joinable thread, which ends the process. The 6 s
  // leave slack above the 2 s sign-out limit.
  EXPECT_TRUE(viza::testing::Eventually([&] { return stopped.load(); }, 6s))
      << "the stop waited on the hung cloud";
  answer->Raise();
  stop.join();
  module_.reset();
  EXPECT_FALSE(state_->IsAuthenticated()) << "signed out here whatever the cloud said";
}

// The persistence variable holds "no", which does not switch persistence off, whereas "False" in a
// later test does. Stop therefore leaves the session open, and a second module picks it up from
// the database.
TEST_F(ModuleTest, NamedProfileSignInSurvivesRestart) {
  testing::ScopedEnv profile("BRISKO_VIZA_PROFILE", "dev");
  testing::ScopedEnv persist("BRISKO_VIZA_PERSIST_AUTH", "no");
  Start();
  SignIn();
  recorder_->WaitFor(2);
  const std::string session = state_->SessionToken();
  ASSERT_THAT(module_->Stop(ctx_), IsOk());
  module_.reset();
  EXPECT_THAT(accounts_.DeletedSessions(), IsEmpty()) << "the session stays open";
  EXPECT_THAT(cloud_->RequestsTo("DELETE", "/v1/api/auth/sessions/current/"), IsEmpty());
  const std::string stored = Text("SELECT value FROM settings WHERE key = 'dev_auth_session'");
  // The row must not hold the session as plain JSON.
  EXPECT_FALSE(base::IsValidJSON(stored));

  // A new process: another state, client and module on the reopened file.
  Reopen();
  // Fresh objects, so whatever sign-in they show can only have come from the database.
  auto state = std::make_shared<AuthState>();
  auto client = std::make_shared<connect::APIClient>(cloud_->BaseURL(), http_, nullptr,
                                                     log_.Logger(), "1.2.3");
  module_ = Make(state, kAPIKey, client);
  EXPECT_TRUE(state->IsAuthenticated());
  EXPECT_EQ(state->SessionToken(), session);
  // The recorder still holds the two topics of the first sign-in, and the restore adds two more.
  auto seen = recorder_->WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], "dedoz.user.logged_in");
  EXPECT_EQ(recorder_->LoggedIn().back(),
            (UserLoggedInPayload{"17", "ada@example.com", "", "42", "cashier"}));
  EXPECT_EQ(log_.Named("restored dedoz session from the dev profile").size(), 1u);
  std::string body;
  ASSERT_THAT(client->Get(ctx_, "/v1/api/users/uid-1/uid/", connect::JSONTarget::Raw(&body)),
              IsOk())
      << "the client got the restored tokens";
  // The wait for four topics means the permission request is already recorded, so the last request
  // is the Get just made.
  EXPECT_EQ(cloud_->Requests().back().Header.Get("X-Session-Token"), session);
}

// The counterpart to the restart test: the profile is named, but with persistence off Stop closes
// the cloud session and no row remains.
TEST_F(ModuleTest, SwitchedOffPersistenceSignsOutAtStop) {
  testing::ScopedEnv profile("BRISKO_VIZA_PROFILE", "dev");
  testing::ScopedEnv persist("BRISKO_VIZA_PERSIST_AUTH", "False");
  Start();
  SignIn();
  ASSERT_THAT(module_->Stop(ctx_), IsOk());
  module_.reset();
  EXPECT_EQ(accounts_.DeletedSessions().size(), 1u);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM settings WHERE key = 'dev_auth_session'"), 0);
}

// Only what Start builds is absent. The repositories come from Init, and health follows the state
// directly, so a session set by hand shows up at once.
TEST_F(ModuleTest, WithoutTheCloudLink) {
  auto state = std::make_shared<AuthState>();
  module_ = Make(state, kAPIKey, nullptr);
  EXPECT_EQ(module_->Service(), nullptr);
  EXPECT_EQ(module_->Permissions(), nullptr);
  EXPECT_EQ(log_.Named("connect module not set — auth module cannot function").size(), 1u);
  EXPECT_EQ(module_->HealthCheck().State, "ok");
  EXPECT_EQ(module_->HealthCheck().Message, "not authenticated");
  state->SetSession("s", UserInfo{.ID = "17"}, StoreInfo{.ID = "42"});
  EXPECT_EQ(module_->HealthCheck().Message, "authenticated");
  EXPECT_NE(module_->RecentEmails(), nullptr);
}

// The key is needed only to exchange the token, so requesting a code succeeds and the failure
// appears when the code is verified.
TEST_F(ModuleTest, EmptyKeyWarnsAndFailsAtVerification) {
  Start("");
  EXPECT_EQ(log_.Named("firebase_api_key not set — magic code auth will not work").size(), 1u);
  ASSERT_THAT(service_->RequestCode(ctx_, Ada()), IsOk());
  EXPECT_THAT(service_->VerifyCode(ctx_, Ada(), *accounts_.CodeFor("ada@example.com")),
              HasErrorText("exchange firebase token: firebase API key not configured"));
}

// The revocation alone must end the sign-in: its handler calls the service, which publishes the
// sign-out as the fourth topic.
TEST_F(ModuleTest, RealtimeRevocationSignsOut) {
  Start();
  SignIn();
  recorder_->WaitFor(2);
  ASSERT_THAT(bus_->Publish(ctx_, kTopicWSSessionRevoked), IsOk());
  auto seen = recorder_->WaitFor(4);
  EXPECT_THAT(seen, ElementsAre("dedoz.user.logged_in", "dedoz.permissions.loaded",
                                "dedoz.session.revoked", "dedoz.user.logged_out"));
  EXPECT_FALSE(state_->IsAuthenticated());
}

// Only the addresses unused for more than ninety days go.
TEST_F(ModuleTest, InitPrunesOldRecentEmails) {
  auto daysAgo = [](int days) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (base::Now() - std::chrono::hours(24 * days)).time_since_epoch())
        .count();
  };
  // Inserted before Start, since pruning happens in the Init it runs. The rows of 91 and 400 days
  // go, and those of 89 and 0 days stay.
  Exec(fmt::format(
      "INSERT INTO recent_emails (email, last_used) VALUES ('old@example.com', {}), "
      "('older@example.com', {}), ('recent@example.com', {}), ('today@example.com', {})",
      daysAgo(91), daysAgo(400), daysAgo(89), daysAgo(0)));
  Start();
  EXPECT_EQ(Text("SELECT group_concat(email, ' ') FROM (SELECT email FROM recent_emails "
                 "ORDER BY email)"),
            "recent@example.com today@example.com");
}

}  // namespace
}  // namespace viza::auth::module_test
