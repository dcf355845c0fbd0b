// Crash consistency of the print queues, measured: a child process runs a
// queue over a real database file, the real ledger and a driver that records
// every print durably; the parent feeds it jobs (some with several copies),
// kills it with SIGKILL at random points, restarts it over the same file
// until every job has been acknowledged and worked, and then checks each job
// row: printed exactly once with the copies asked for, or never printed and
// visibly "unconfirmed" (one per worker in flight per kill at most). No job
// may print twice or be lost.
//
// The bounded run is a normal test. VIZA_CRASH_JOBS, VIZA_CRASH_KILLS and
// VIZA_CRASH_SEED set a longer or repeated run (`make crash-test`).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/matchers.h"
#include "internal/base/timeutil.h"
#include "internal/modules/print/activity.h"
#include "internal/modules/print/crashtest/crash_child.h"
#include "internal/modules/print/crashtest/durable_print_driver.h"
#include "internal/modules/print/printer.h"
#include "internal/store/store.h"
#include "internal/testing/eventually.h"

extern char** environ;

namespace viza::print::crashtest::crash_consistency_test {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorIs;
using base::testing::IsOk;
using ::viza::testing::Eventually;

// Bounds on each child run; far above what a run needs.
constexpr auto kRunDeadline = std::chrono::minutes(3);
constexpr auto kFinalDeadline = std::chrono::minutes(6);

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::atoi(v);
}

uint64_t Seed() {
  if (const char* v = std::getenv("VIZA_CRASH_SEED"); v != nullptr && *v != '\0') {
    return std::strtoull(v, nullptr, 10);
  }
  return std::random_device{}();
}

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

size_t CountLines(const fs::path& p) {
  const std::string s = ReadAll(p);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

std::string Tail(const fs::path& p) {
  std::string s = ReadAll(p);
  return s.size() > 3000 ? s.substr(s.size() - 3000) : s;
}

// The job numbers whose Submit returned, from the acknowledgement file.
std::set<int> Acked(const fs::path& p) {
  std::set<int> out;
  std::istringstream in(ReadAll(p));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(std::stoi(line));
  }
  return out;
}

// A running child; killed and reaped by the end of its scope.
class Child {
 public:
  Child(const fs::path& dir, const std::string& queue, const std::string& printerID,
        const std::string& input) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      err_ = "pipe failed";
      return;
    }
    // All of the input goes in at once; the pipe must hold it.
    if (::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) < static_cast<int>(input.size())) {
      err_ = "the job list does not fit the pipe";
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(fmt::format("{}={}", kChildQueueEnv, queue));
    env.push_back(fmt::format("{}={}", kChildDirEnv, dir.string()));
    env.push_back(fmt::format("{}={}", kChildPrinterEnv, printerID));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // This very binary, even when a rebuild has replaced the file meanwhile.
    std::string exe = "/proc/self/exe";
    std::vector<char*> argv{exe.data(), nullptr};
    const std::string log = (dir / "child.err").string();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
      pid_ = -1;
      err_ = fmt::format("spawn: {}", std::strerror(rc));
      ::close(fds[1]);
      return;
    }
    if (::write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      err_ = fmt::format("write job list: {}", std::strerror(errno));
    }
    ::close(fds[1]);
  }
  ~Child() {
    if (pid_ > 0) Kill();
  }

  const std::string& Err() const { return err_; }
  bool Running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = status;
      return false;
    }
    return true;
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    pid_ = -1;
  }
  // The wait status once the child has ended.
  int Status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  std::string err_;
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return fmt::format("exit {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("status {}", status);
}

struct Figures {
  // Requests submitted, and the job rows they make.
  int jobs = 0;
  int items = 0;
  int kills = 0;
  int printedOnce = 0;
  // Printed once while the job row itself never reached "printed".
  int printedRowBehind = 0;
  int unconfirmed = 0;
  int duplicates = 0;
  int lost = 0;
};

struct QueueCase {
  std::string name;
  std::string table;
  std::string printerType;
  // One job row per copy (receipts) or one for all copies (labels).
  bool jobPerCopy = false;
};

void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

class CrashConsistencyTest : public ::testing::TestWithParam<QueueCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("viza-crash-{}-{}", ::getpid(), GetParam().name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto opened = store::Open((dir_ / kDatabaseFile).string());
    ASSERT_THAT(opened, IsOk());
    auto db = std::move(opened).value();
    ASSERT_THAT(store::RunMigrations(ctx_, *db), IsOk());
    PrinterRepo printers(*db);
    Printer p;
    p.Name = "Crash";
    p.Driver = std::string(drivers::kOSDriverID);
    p.Address = std::string(kPrinterAddress);
    p.Type = GetParam().printerType;
    p.LabelWidthMM = 50;
    p.LabelHeightMM = 30;
    p.DPI = 203;
    p.Status = "unknown";
    ASSERT_THAT(printers.Save(ctx_, p), IsOk());
    printerID_ = p.ID;
    ASSERT_THAT(db->Close(), IsOk());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cout << "crash harness files kept in " << dir_ << "\n";
    } else {
      fs::remove_all(dir_);
    }
  }

  // Waits until the child has made `target` steps (acknowledgements plus
  // prints) or has ended; false when the run's deadline passed.
  bool WaitProgress(Child& child, size_t target) {
    const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
    while (child.Running()) {
      if (CountLines(dir_ / kAckFile) + CountLines(dir_ / kPrintLogFile) >= target) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  // The job list for the next child: every job not yet acknowledged.
  std::string Remaining(int jobs) {
    const std::set<int> acked = Acked(dir_ / kAckFile);
    std::string input;
    for (int n = 0; n < jobs; ++n) {
      if (!acked.contains(n)) input += fmt::format("{}\n", n);
    }
    return input;
  }

  // What a staff member would see a little later: the ledger's monitor has
  // settled every row the crashed processes left in the print system's hands.
  void SettleLedger(int jobs) {
    auto opened = store::Open((dir_ / kDatabaseFile).string());
    ASSERT_THAT(opened, IsOk());
    auto db = std::move(opened).value();
    DurablePrintDriver driver(std::string(kPrinterAddress), (dir_ / kPrintLogFile).string());
    base::FakeClock later(base::DefaultClock().Now() + std::chrono::minutes(10));
    Activity activity(*db, driver, nullptr, later);
    auto openRows = [&] {
      int64_t n = -1;
      EXPECT_THAT(db->QueryRow(ctx_,
                               "SELECT count(*) FROM print_activity "
                               "WHERE status IN ('submitting', 'submitted', 'processing')")
                      .Scan(n),
                  IsOk());
      return n;
    };
    // A pass ends at its own time limit, which a loaded machine can reach
    // before a page is done; the next pass goes on with the rows not yet
    // checked. Only a full pass counts towards the bound.
    int64_t open = openRows();
    for (int full = 0, tries = 0; open != 0 && full < jobs / Activity::kPageSize + 3 && tries < 200;
         ++tries) {
      base::Status st = activity.Monitor(ctx_);
      if (st.ok()) {
        ++full;
      } else {
        ASSERT_THAT(st, ErrorIs(base::kDeadlineExceeded));
      }
      open = openRows();
    }
    EXPECT_EQ(open, 0) << "rows the monitor should have settled";
    ASSERT_THAT(db->Close(), IsOk());
  }

  // What each job number should leave: the keys of its job rows and the
  // copies each of them prints.
  std::vector<std::pair<std::string, int>> Expected(int n) const {
    const int copies = JobCopies(n);
    if (!GetParam().jobPerCopy) return {{JobKey(n), copies}};
    std::vector<std::pair<std::string, int>> out{{JobKey(n), 1}};
    for (int c = 2; c <= copies; ++c) out.emplace_back(fmt::format("{}:copy:{}", JobKey(n), c), 1);
    return out;
  }

  // Classifies every job by its prints and its ledger state.
  Figures Check(int jobs, int kills) {
    Figures f{.jobs = jobs, .kills = kills};
    auto printed = ReadPrintLog((dir_ / kPrintLogFile).string());
    EXPECT_THAT(printed, IsOk());
    auto prints = printed.ok() ? *printed : std::map<std::string, std::vector<int>>{};

    auto opened = store::Open((dir_ / kDatabaseFile).string());
    EXPECT_THAT(opened, IsOk());
    if (!opened.ok()) return f;
    auto db = std::move(opened).value();
    struct Row {
      std::string id, status, ledger, reason;
    };
    std::map<std::string, std::vector<Row>> byKey;
    auto q = db->Query(ctx_, fmt::format("SELECT j.id, j.idempotency_key, j.status, "
                                         "COALESCE(a.status, ''), COALESCE(a.reason, '') "
                                         "FROM {} j LEFT JOIN print_activity a ON a.job_id = j.id",
                                         GetParam().table));
    EXPECT_THAT(q, IsOk());
    std::set<std::string> known;
    while (q.ok() && q->Next()) {
      Row r;
      std::string key;
      EXPECT_THAT(q->Scan(r.id, key, r.status, r.ledger, r.reason), IsOk());
      known.insert(std::string(drivers::kJobPrefix) + r.id);
      byKey[key].push_back(r);
    }
    if (q.ok()) {
      EXPECT_THAT(q->Err(), IsOk());
    }
    EXPECT_THAT(db->Close(), IsOk());

    for (const auto& [doc, copies] : prints) {
      EXPECT_TRUE(known.contains(doc)) << "printed a document no job names: " << doc;
    }
    for (int n = 0; n < jobs; ++n) {
      for (const auto& [key, copies] : Expected(n)) {
        ++f.items;
        const auto& rows = byKey[key];
        std::vector<int> made;
        std::string states;
        for (const Row& r : rows) {
          const auto& p = prints[std::string(drivers::kJobPrefix) + r.id];
          made.insert(made.end(), p.begin(), p.end());
          states += fmt::format(" [{} job={} ledger={} reason=\"{}\"]", r.id, r.status, r.ledger,
                                r.reason);
        }
        if (rows.size() != 1) {
          ADD_FAILURE() << key << " has " << rows.size() << " job rows:" << states;
        }
        if (made.size() == 1) {
          ++f.printedOnce;
          // A kill between the print system's answer and the queue's own
          // update leaves the row as it was; the ledger holds the outcome.
          if (rows.size() == 1 && rows[0].status != "printed") ++f.printedRowBehind;
          EXPECT_EQ(made[0], copies) << key << " printed with the wrong copies:" << states;
        } else if (made.size() > 1) {
          ++f.duplicates;
          ADD_FAILURE() << key << " printed " << made.size() << " times:" << states;
        } else if (rows.size() == 1 && rows[0].ledger == kActivityUnconfirmed) {
          ++f.unconfirmed;
        } else {
          ++f.lost;
          ADD_FAILURE() << key
                        << " was acknowledged but neither printed nor unconfirmed:" << states;
        }
      }
    }
    return f;
  }

  base::Context ctx_ = base::Background();
  fs::path dir_;
  std::string printerID_;
};

TEST_P(CrashConsistencyTest, EveryReturnedSubmitPrintsOnceOrStandsUnconfirmed) {
  const int jobs = EnvInt("VIZA_CRASH_JOBS", 200);
  const int kills = EnvInt("VIZA_CRASH_KILLS", 10);
  const uint64_t seed = Seed();
  ASSERT_GT(jobs, 0);
  ASSERT_GE(kills, 0);
  SCOPED_TRACE(
      fmt::format("queue {} seed {} (VIZA_CRASH_SEED={} repeats it)", GetParam().name, seed, seed));
  std::cout << fmt::format("crash run: queue={} jobs={} kills={} seed={}\n", GetParam().name, jobs,
                           kills, seed);
  std::mt19937_64 rng(seed);
  // Each request makes its acknowledgement and the prints of its job rows;
  // the kills fall anywhere in that stream, restarts included, short of the
  // prints that unconfirmed jobs may never make.
  size_t steps = 0;
  for (int n = 0; n < jobs; ++n) steps += 1 + Expected(n).size();
  const size_t reachable = static_cast<size_t>(kills * kWorkers) + 1;
  std::uniform_int_distribution<size_t> point(1, steps > reachable * 2 ? steps - reachable : 1);
  std::vector<size_t> points;
  for (int i = 0; i < kills; ++i) points.push_back(point(rng));
  std::sort(points.begin(), points.end());
  std::uniform_int_distribution<int> jitterUS(0, 3000);

  int done = 0;
  for (size_t target : points) {
    Child child(dir_, GetParam().name, printerID_, Remaining(jobs));
    ASSERT_EQ(child.Err(), "");
    ASSERT_TRUE(WaitProgress(child, target)) << "no progress before the deadline; child log:\n"
                                             << Tail(dir_ / "child.err");
    if (!child.Running()) {
      // It finished everything before the kill point.
      ASSERT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0)
          << Describe(child.Status()) << "; child log:\n"
          << Tail(dir_ / "child.err");
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(jitterUS(rng)));
    child.Kill();
    if (WIFSIGNALED(child.Status())) {
      ++done;
    } else {
      ASSERT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0)
          << Describe(child.Status()) << "; child log:\n"
          << Tail(dir_ / "child.err");
    }
  }

  // The last run is left to finish: it submits what is left and drains.
  {
    Child child(dir_, GetParam().name, printerID_, Remaining(jobs));
    ASSERT_EQ(child.Err(), "");
    Eventually([&] { return !child.Running(); }, kFinalDeadline);
    ASSERT_FALSE(child.Running()) << "the last run did not finish; child log:\n"
                                  << Tail(dir_ / "child.err");
    ASSERT_TRUE(WIFEXITED(child.Status()) && WEXITSTATUS(child.Status()) == 0)
        << Describe(child.Status()) << "; child log:\n"
        << Tail(dir_ / "child.err");
  }
  ASSERT_EQ(Acked(dir_ / kAckFile).size(), static_cast<size_t>(jobs));

  SettleLedger(jobs);
  Figures f = Check(jobs, done);
  std::cout << fmt::format(
      "crash figures: queue={} jobs={} job_rows={} kills={} printed_once={} "
      "(row_left_behind={}) unconfirmed={} duplicates={} lost={} seed={}\n",
      GetParam().name, f.jobs, f.items, f.kills, f.printedOnce, f.printedRowBehind, f.unconfirmed,
      f.duplicates, f.lost, seed);
  RecordProperty("printed_once", f.printedOnce);
  RecordProperty("unconfirmed", f.unconfirmed);
  EXPECT_EQ(f.duplicates, 0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.printedOnce + f.unconfirmed, f.items);
  // A kill can catch at most one job per worker between its printing status
  // and the print system's answer.
  EXPECT_LE(f.unconfirmed, f.kills * kWorkers);
}

INSTANTIATE_TEST_SUITE_P(Queues, CrashConsistencyTest,
                         ::testing::Values(QueueCase{"receipt", "receipt_jobs", "receipt", true},
                                           QueueCase{"label", "print_jobs", "label", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace viza::print::crashtest::crash_consistency_test

int main(int argc, char** argv) {
  using namespace viza::print::crashtest;
  if (const char* queue = std::getenv(kChildQueueEnv); queue != nullptr) {
    const char* dir = std::getenv(kChildDirEnv);
    const char* printer = std::getenv(kChildPrinterEnv);
    if (dir == nullptr || printer == nullptr) return 2;
    return RunChild(queue, dir, printer);
  }
  // A child that dies before reading its input must not take the parent along.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
