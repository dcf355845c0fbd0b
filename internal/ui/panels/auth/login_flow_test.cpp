/*
 * Drives LoginFlow without a window, over a backend whose answers are scripted and a frame the
 * test drains itself. The test thread plays the frame task: a call runs in the background, and its
 * answer changes the flow only once the test drains the frame. Settle repeats that until the
 * attempt shown has no call running, after which the flow and the backend's records can be
 * compared. Tests that walk away from a held call wait on Working instead, since Loading ignores
 * earlier attempts.
 */
#include "internal/ui/panels/auth/login_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/task.h"
#include "internal/modules/auth/service.h"
#include "internal/modules/connect/api_error.h"
#include "internal/testing/eventually.h"

namespace viza::ui::auth_screen::login_flow_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::viza::testing::Eventually;
using namespace std::chrono_literals;

inline constexpr base::Sentinel kOffline{"network is unreachable"};

// Builds a store priced in NGN. With an org name it belongs to an organization whose ID is "7"
// whatever the name; with an empty one the Organization stays unset, which is how the grouping
// test gets its independent store.
auth::UserStore Store(std::string id, std::string name, std::string org = {}) {
  auth::UserStore s{std::move(id), std::move(name), "NGN", std::nullopt};
  if (!org.empty()) s.Organization = auth::Organization{"7", std::move(org)};
  return s;
}

// Answers as scripted; a held call waits until released.
class ScriptedBackend final : public LoginBackend {
 public:
  // Left at their defaults these let the call succeed, so a test scripts just the step it wants to
  // fail. Tests set them while no call is running.
  base::Status request, verify, session;
  base::Result<auth::UserByUIDResult> profile = auth::UserByUIDResult{};
  // Raised by a test to let a held FetchUser go on. The wait also takes the call's context,
  // through which Stop announces its cancel.
  base::Signal release;
  bool holdFetch = false;

  base::Status RequestCode(const base::Context&, const auth::LoginIdentifier& id) override {
    std::lock_guard lk(mu);
    requests.push_back(id);
    return request;
  }
  base::Status VerifyCode(const base::Context&, const auth::LoginIdentifier&,
                          std::string_view code) override {
    std::lock_guard lk(mu);
    codes.emplace_back(code);
    return verify;
  }
  base::Result<auth::UserByUIDResult> FetchUser(const base::Context& ctx) override {
    // The hold sits in the profile lookup alone: RequestCode and VerifyCode still answer at once,
    // so a held verification has already recorded its code.
    if (holdFetch) release.Wait(ctx);
    return profile;
  }
  base::Status CreateSession(const base::Context&, const auth::UserStore& store,
                             auth::UserInfo user) override {
    std::lock_guard lk(mu);
    sessions.emplace_back(store.ID, user.Role);
    return session;
  }
  void RememberStore(const base::Context&, std::string_view id) override {
    std::lock_guard lk(mu);
    remembered.emplace_back(id);
  }

  // Guards the records below, which the flow's background calls write. Tests read them without the
  // lock once the calls have finished.
  std::mutex mu;
  std::vector<auth::LoginIdentifier> requests;
  std::vector<std::string> codes;
  std::vector<std::pair<std::string, std::string>> sessions;
  std::vector<std::string> remembered;
};

// Drains the frame until the flow is idle (bounded).
void Settle(LoginFlow& flow, gui::QueuedFrame& frame) {
  // Drains and looks again every millisecond for up to ten seconds. Without the Drain the flow
  // would stay busy for good, because the answers wait in the frame's queue.
  if (!Eventually(
          [&] {
            frame.Drain();
            return !flow.Loading();
          },
          10s, 1ms)) {
    ADD_FAILURE() << "the flow stayed busy";
  }
}

class LoginFlowTest : public ::testing::Test {
 protected:
  void Settle() { login_flow_test::Settle(flow_, frame_); }
  void ToCodeStep() {
    ASSERT_TRUE(flow_.RequestCode({auth::kLoginEmail, "owner@shop.example"}));
    Settle();
    ASSERT_EQ(flow_.Step(), kStepCode);
  }

  // The order matters: members are destroyed in reverse, so flow_ goes first and stops its calls
  // while the backend and frame they use still exist.
  ScriptedBackend backend_;
  gui::QueuedFrame frame_;
  LoginFlow flow_{backend_, frame_, base::Logger()};
};

TEST_F(LoginFlowTest, ACodeSentMovesToTheCodeStepWithAConfirmation) {
  // Compared before and after rather than with a fixed number, as the counter is just promised to
  // grow when the field is to be emptied.
  const std::uint64_t clears = flow_.CodeClears();
  ToCodeStep();
  EXPECT_EQ(flow_.StatusMsg(), "Code sent. Check your email.");
  EXPECT_FALSE(flow_.StatusErr());
  EXPECT_GT(flow_.CodeClears(), clears);
  // A resend keeps the step.
  ASSERT_TRUE(flow_.RequestCode({auth::kLoginPhone, "+447400123456"}));
  Settle();
  EXPECT_EQ(flow_.Step(), kStepCode);
  EXPECT_EQ(flow_.StatusMsg(), "Code sent. Check your text messages.");
}

// Runs each failure against a flow of its own. The cases marked verify first need a code request
// that succeeds, so they end on the code step; the others fail at the request and stay on the
// identifier step.
TEST_F(LoginFlowTest, EachFailureShowsItsSentenceAndKeepsTheStep) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&)> script;
    bool verify;  // fails at verification rather than the request
    std::string want;
    LoginStep step;
  } cases[] = {
      {"service not started", [](ScriptedBackend& b) { b.request = base::Error(kSignInStarting); },
       false, kMsgStarting, kStepIdentifier},
      {"request offline", [](ScriptedBackend& b) { b.request = base::Error(kOffline); }, false,
       "Couldn't send the code: signing in needs the store's internet connection, and "
       "Brisko can't be reached from this till right now. Tools mode still works without "
       "signing in (printing, labels, printers, the scale), and sales already taken offline "
       "stay on this till and are sent once the connection is back and someone signs in.",
       kStepIdentifier},
      {"verify answered 400 without a code",
       [](ScriptedBackend& b) {
         // An API error whose body is an empty JSON object, so the sentence has to be chosen
         // without an error code from the server.
         b.verify = connect::MakeAPIError({400, "{}", "http://x/", "POST"});
       },
       true, "That code couldn't be verified. Request a new code and try again.", kStepCode},
      {"profile lookup fails", [](ScriptedBackend& b) { b.profile = base::Error(kOffline); }, true,
       auth::FriendlyMagicCodeError(base::Error(kOffline), "store_load"), kStepCode},
      {"no store", [](ScriptedBackend& b) { b.profile = auth::UserByUIDResult{}; }, true,
       kMsgNoStore, kStepCode},
      {"session refused",
       [](ScriptedBackend& b) {
         b.profile = auth::UserByUIDResult{.Stores = {Store("12", "Alpha")}};
         b.session = base::Error(kOffline);
       },
       true, auth::FriendlyMagicCodeError(base::Error(kOffline), "session"), kStepCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case so no status or record carries over, and declared in the order that
    // destroys the flow first.
    ScriptedBackend backend;
    gui::QueuedFrame frame;
    LoginFlow flow(backend, frame, base::Logger());
    c.script(backend);
    ASSERT_TRUE(flow.RequestCode({auth::kLoginEmail, "a@b.example"}));
    auto settle = [&] { login_flow_test::Settle(flow, frame); };
    settle();
    if (c.verify) {
      // The spaces around the code check the trimming: " 123456 " must reach the backend as
      // "123456".
      ASSERT_TRUE(flow.VerifyCode(" 123456 "));
      // Holds however fast the backend answers, because nothing has drained the frame since
      // VerifyCode began.
      EXPECT_TRUE(flow.CodeDisabled());
      settle();
      EXPECT_THAT(backend.codes, ElementsAre("123456"));
    }
    EXPECT_EQ(flow.StatusMsg(), c.want);
    EXPECT_TRUE(flow.StatusErr());
    EXPECT_EQ(flow.Step(), c.step);
    EXPECT_FALSE(flow.Loading());
    EXPECT_FALSE(flow.CodeDisabled());
  }
}

TEST_F(LoginFlowTest, AnEmptyCodeIsRefusedAndNothingIsSent) {
  ToCodeStep();
  // Three spaces trim down to nothing and are refused just as the empty code is.
  for (const char* code : {"", "   "}) {
    EXPECT_FALSE(flow_.VerifyCode(code));
    EXPECT_EQ(flow_.StatusMsg(), kMsgEnterCode);
    EXPECT_TRUE(flow_.StatusErr());
  }
  EXPECT_THAT(backend_.codes, IsEmpty());
}

// The store is "12". The role for "13" does not match, "12.0" does because the ids are compared as
// flex ids, and being listed before "12" it wins, so the session is created as cashier and not
// owner. The step stays on the code: with one store there is nothing to choose.
TEST_F(LoginFlowTest, OneStoreSignsInAtOnceWithItsRole) {
  backend_.profile =
      auth::UserByUIDResult{.ID = "17",
                            .Stores = {Store("12", "Alpha")},
                            .StoreRoles = {{"viewer", "13"}, {"cashier", "12.0"}, {"owner", "12"}}};
  ToCodeStep();
  ASSERT_TRUE(flow_.VerifyCode("123456"));
  Settle();
  EXPECT_EQ(flow_.Step(), kStepCode);
  EXPECT_THAT(backend_.sessions, ElementsAre(std::pair<std::string, std::string>{"12", "cashier"}));
  EXPECT_THAT(backend_.remembered, ElementsAre("12"));
  EXPECT_EQ(flow_.StatusMsg(), "");
}

// Acme's stores come first, sorted by name, and Zulu, which has no organization, closes the list
// in the independent group. Stores() has the same flat order, which the screen relies on to match
// buttons to stores.
TEST_F(LoginFlowTest, SeveralStoresAreGroupedAndASecondPickWhileBusyIsIgnored) {
  backend_.profile = auth::UserByUIDResult{
      .Stores = {Store("1", "Zulu"), Store("2", "Beta", "Acme"), Store("3", "Alpha", "Acme")}};
  ToCodeStep();
  ASSERT_TRUE(flow_.VerifyCode("123456"));
  Settle();
  ASSERT_EQ(flow_.Step(), kStepStore);
  std::vector<std::string> names;
  for (const auto& s : flow_.Stores()) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("Alpha", "Beta", "Zulu"));
  ASSERT_EQ(flow_.StoreGroups().size(), 2u);
  EXPECT_EQ(flow_.StoreGroups().back().OrgName, auth::kIndependentOrg);

  // No drain happens between the two picks, so the first still counts as running when the second
  // arrives, and one session is created.
  flow_.SelectStore(flow_.Stores()[0]);
  flow_.SelectStore(flow_.Stores()[1]);
  Settle();
  EXPECT_EQ(backend_.sessions.size(), 1u);
}

// Back begins another sign-in: the verification staff walked back from
// neither keeps the screen busy nor opens the store step when it answers,
// and a new verification waits for it with a word.
TEST_F(LoginFlowTest, BackDuringAVerificationDropsItsAnswer) {
  // Two stores, so that an answer wrongly applied would show itself by opening the store step.
  backend_.profile = auth::UserByUIDResult{.Stores = {Store("1", "A"), Store("2", "B")}};
  backend_.holdFetch = true;
  ToCodeStep();
  ASSERT_TRUE(flow_.VerifyCode("123456"));
  EXPECT_TRUE(flow_.CodeDisabled());
  flow_.Back();
  EXPECT_EQ(flow_.Step(), kStepIdentifier);
  // The held call is still running here. Loading is false because that call belongs to the attempt
  // Back left.
  EXPECT_FALSE(flow_.Loading());
  EXPECT_FALSE(flow_.CodeDisabled());
  ASSERT_TRUE(flow_.RequestCode({auth::kLoginEmail, "b@b.example"}));
  Settle();
  ASSERT_EQ(flow_.Step(), kStepCode);
  // Refused because the verification of the earlier attempt has not ended; the code "654321" must
  // not reach the backend.
  EXPECT_FALSE(flow_.VerifyCode("654321"));
  EXPECT_EQ(flow_.StatusMsg(), kMsgStillFinishing);
  EXPECT_TRUE(flow_.StatusErr());
  backend_.release.Raise();
  // Waits on Working, since Loading is already false and would let the checks run before the old
  // answer had been dropped.
  ASSERT_TRUE(Eventually(
      [&] {
        frame_.Drain();
        return !flow_.Working();
      },
      10s, 1ms));
  EXPECT_EQ(flow_.Step(), kStepCode);
  EXPECT_THAT(flow_.Stores(), IsEmpty());
  EXPECT_EQ(backend_.requests.size(), 2u);
  EXPECT_EQ(backend_.codes, std::vector<std::string>{"123456"});
  EXPECT_THAT(backend_.sessions, IsEmpty());
}

TEST_F(LoginFlowTest, ASecondRequestWhileBusySendsNothing) {
  ASSERT_TRUE(flow_.RequestCode({auth::kLoginEmail, "a@b.example"}));
  // Refused even if the backend has already answered, as that answer has not been drained yet.
  EXPECT_FALSE(flow_.RequestCode({auth::kLoginEmail, "a@b.example"}));
  Settle();
  EXPECT_EQ(backend_.requests.size(), 1u);
}

TEST_F(LoginFlowTest, AnAnswerBegunBeforeAResetIsDropped) {
  backend_.profile = auth::UserByUIDResult{.Stores = {Store("1", "A"), Store("2", "B")}};
  backend_.holdFetch = true;
  // The step changes at once, before the stores arrive, so the Reset below has both a step and a
  // running load to undo.
  flow_.ShowStoreSelector();
  EXPECT_EQ(flow_.Step(), kStepStore);
  EXPECT_TRUE(flow_.Loading());
  flow_.Reset();
  EXPECT_FALSE(flow_.Loading());
  backend_.release.Raise();
  ASSERT_TRUE(Eventually(
      [&] {
        frame_.Drain();
        return !flow_.Working();
      },
      10s, 1ms));
  EXPECT_EQ(flow_.Step(), kStepIdentifier);
  EXPECT_THAT(flow_.Stores(), IsEmpty());
  EXPECT_FALSE(flow_.Loading());
}

// Loads two stores, then fails a second load: the rows must survive it, along with the error on
// the status line and the store step.
TEST_F(LoginFlowTest, AFailedSwitchKeepsTheEarlierRows) {
  backend_.profile = auth::UserByUIDResult{.Stores = {Store("1", "A"), Store("2", "B")}};
  flow_.ShowStoreSelector();
  Settle();
  ASSERT_EQ(flow_.Stores().size(), 2u);
  backend_.profile = base::Error(kOffline);
  flow_.ShowStoreSelector();
  Settle();
  EXPECT_EQ(flow_.Stores().size(), 2u);
  EXPECT_TRUE(flow_.StatusErr());
  EXPECT_EQ(flow_.Step(), kStepStore);
  // A switch to an account with one store signs in again without a list.
  backend_.profile = auth::UserByUIDResult{.Stores = {Store("9", "Solo")}};
  flow_.ShowStoreSelector();
  Settle();
  // The two earlier loads created no session, so the single one recorded here comes from the
  // switch to "Solo".
  ASSERT_EQ(backend_.sessions.size(), 1u);
  EXPECT_EQ(backend_.sessions[0].first, "9");
}

}  // namespace
}  // namespace viza::ui::auth_screen::login_flow_test
