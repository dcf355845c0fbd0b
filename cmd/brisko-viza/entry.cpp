#include "cmd/brisko-viza/entry.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/brisko-viza/app_window.h"
#include "cmd/brisko-viza/build_info.h"
#include "cmd/brisko-viza/command_gate.h"
#include "cmd/brisko-viza/flags.h"
#include "cmd/brisko-viza/modules.h"
#include "cmd/brisko-viza/signals.h"
#include "cmd/brisko-viza/window_services.h"
#include "internal/base/log.h"
#include "internal/base/task.h"
#include "internal/base/textform.h"
#include "internal/core/app.h"
#include "internal/localapi/server.h"
#include "internal/modules/auth/module.h"
#include "internal/modules/telemetry/telemetry.h"
#include "internal/platform/appid/appid.h"
#include "internal/platform/datadir.h"
#include "internal/platform/desktop.h"
#include "internal/platform/logfile.h"
#include "internal/platform/singleinstance/singleinstance.h"

namespace viza::entry {

namespace si = platform::singleinstance;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDialogTitle = "Brisko Viza";
constexpr const char* kNotResponding =
    "Another instance appears to be running but is not responding.\nPlease check the system "
    "monitor for the process brisko-viza and end it, then try again.";

// A start that finds the lock held but gets no answer is most often racing an
// instance that is itself starting (it listens a moment after it locks) or
// ending. The lock stays held only while its holder lives, so it is asked
// again for this long before it is taken for stuck.
constexpr auto kStartingHolderGrace = 5s;
constexpr auto kStartingHolderPoll = 50ms;

// The process-wide logger as it stands now: it is replaced by NewApp and
// again when crash reporting starts.
base::Logger L() { return base::DefaultLogger(); }

// Moves the loopback API off its usual port, so that a second windowed run on
// the machine (a test's, a developer's) does not fight a till for it; 0 takes
// any free port.
constexpr const char* kAPIPortEnv = "BRISKO_VIZA_API_PORT";

std::optional<int> APIPortFromEnv() {
  const char* raw = std::getenv(kAPIPortEnv);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  base::Result<int64_t> port = base::ParseInt(raw);
  if (!port.ok() || *port < 0 || *port > 65535) {
    L().Warn("ignoring an API port that is not a port number",
             {{"variable", kAPIPortEnv}, {"value", raw}, {"port", localapi::DefaultConfig().Port}});
    return std::nullopt;
  }
  return static_cast<int>(*port);
}

bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Ends the process at once with the log closed; no destructor runs.
[[noreturn]] void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::CloseLogFile();
  std::_Exit(code);
}

void ReleaseLock(si::Instance& instance) {
  if (base::Status st = instance.Release(); !st.ok()) {
    L().Warn("lock release error during shutdown", {{"error", st.error()}});
  }
}

class Runner {
 public:
  explicit Runner(Flags flags) : flags_(flags) {}
  int Run();

 private:
  // A message for staff. A headless service, or a machine without a
  // display, never waits for a dialog: the text goes to standard error.
  void ShowError(const std::string& given) const {
    const std::string message = WithDiskHint(given);
    if (flags_.headless || !HaveDisplay()) {
      std::fprintf(stderr, "%s: %s\n", kDialogTitle, message.c_str());
      return;
    }
    platform::ShowErrorDialog(kDialogTitle, message);
  }
  // A full disk, told in words staff can act on, with the folder to free.
  std::string WithDiskHint(const std::string& message) const {
    if (message.find(std::strerror(ENOSPC)) == std::string::npos &&
        message.find("database or disk is full") == std::string::npos) {
      return message;
    }
    std::string folder = dataDir_;
    if (app_ != nullptr) {
      if (auto cfg = app_->GetDeps().Config; cfg != nullptr) {
        std::string configured = cfg->GetString("app.data_dir");
        if (!configured.empty()) folder = configured;
      }
    }
    return message + "\n\nThe disk that holds " + folder +
           " is full. Free some space on it, then start Brisko Viza again.";
  }

  // Step C. -1 with instance_ set when the lock was won, else the status.
  int HandOff();
  int WithLock();
  base::Status BuildAndRun();
  base::Status RunHeadless();
  base::Status RunWindowed();
  [[noreturn]] void OnClose();

  Flags flags_;
  std::string dataDir_;
  std::unique_ptr<si::Instance> instance_;

  std::unique_ptr<core::App> app_;
  Modules modules_;
  base::CancelContext root_;
  SignalWatch signals_;
  CommandGate commands_;
  std::function<void()> closeListener_;

  // Built before the window and destroyed after it: its screens read them.
  std::unique_ptr<WindowServices> services_;
  std::unique_ptr<AppWindow> window_;
  std::atomic<AppWindow*> signalTarget_{nullptr};
  std::function<void()> trayEnd_;
  base::Signal coreDone_;
  // The status of a guarded shutdown: 1 when the run did not end by choice.
  std::atomic<int> closeStatus_{0};
};

int Runner::Run() {
  if (flags_.debug) platform::AttachConsole();
  dataDir_ = si::DataDir();
  base::Status privateDir = platform::MakePrivateDir(dataDir_);
  platform::InitLogFile(dataDir_);
  std::shared_ptr<base::Writer> writer = platform::GetLogWriter();
  if (flags_.debug) {
    base::SetDefaultLogger(
        base::Logger(base::NewJSONHandler(writer ? writer : base::StderrWriter(),
                                          std::make_shared<base::LevelVar>(base::Level::kDebug))));
  } else if (writer) {
    base::SetDefaultLogger(base::Logger(base::NewJSONHandler(writer)));
  }

  L().Info("brisko-viza starting", {{"version", Version()},
                                    {"commit", Commit()},
                                    {"build_date", BuildTime()},
                                    {"pid", static_cast<int64_t>(::getpid())},
                                    {"data_dir", dataDir_},
                                    {"debug", flags_.debug}});
  if (!privateDir.ok()) {
    L().Warn("could not make the data directory private", {{"error", privateDir.error()}});
  }
  L().Debug("phase: acquiring single-instance lock");
  auto acquired = si::TryAcquire(dataDir_);
  if (!acquired.ok()) {
    L().Error("single-instance check failed", {{"error", acquired.error()}});
    ShowError("Failed to start: " + acquired.error().Message());
    platform::CloseLogFile();
    return 1;
  }
  instance_ = std::move(*acquired);
  if (instance_ == nullptr) {
    int code = HandOff();
    if (code >= 0) {
      platform::CloseLogFile();
      return code;
    }
  }
  return WithLock();
}

int Runner::HandOff() {
  L().Info("another instance is already running, signalling activation");
  base::Status notified = si::NotifyExisting(dataDir_);
  for (auto end = std::chrono::steady_clock::now() + kStartingHolderGrace;
       !notified.ok() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(kStartingHolderPoll);
    auto again = si::TryAcquire(dataDir_);
    if (!again.ok()) break;  // the recovery below reports it
    if (*again != nullptr) {
      L().Info("the other instance ended before it answered");
      instance_ = std::move(*again);
      return -1;
    }
    notified = si::NotifyExisting(dataDir_);
  }
  if (notified.ok()) return 0;
  L().Warn("could not notify existing instance", {{"error", notified.error()}});

  auto retry = [&](std::chrono::milliseconds pause) {
    std::this_thread::sleep_for(pause);
    return si::TryAcquire(dataDir_);
  };
  auto stillHeld = [](const base::Result<std::unique_ptr<si::Instance>>& r) {
    return r.ok() ? base::Error("the lock is held by another process") : r.error();
  };

  if (si::TryRecoverFromZombie(dataDir_)) {
    L().Info("zombie recovery succeeded, retrying lock acquisition");
    auto again = retry(500ms);
    if (!again.ok()) {
      L().Error("single-instance re-check failed", {{"error", again.error()}});
      ShowError("Failed to start: " + again.error().Message());
      return 1;
    }
    if (*again != nullptr) {
      instance_ = std::move(*again);
      return -1;
    }
    L().Warn("lock still held after zombie recovery, force-removing lock file");
    si::ForceRemoveLock(dataDir_);
    auto last = retry(200ms);
    if (!last.ok() || *last == nullptr) {
      L().Error("lock still held after force removal", {{"error", stillHeld(last)}});
      ShowError(kNotResponding);
      return 1;
    }
    instance_ = std::move(*last);
    return -1;
  }
  L().Warn("zombie recovery failed, attempting force-remove as last resort");
  si::ForceRemoveLock(dataDir_);
  auto last = retry(500ms);
  if (!last.ok() || *last == nullptr) {
    L().Error("cannot recover from stuck instance", {{"error", stillHeld(last)}});
    ShowError(kNotResponding);
    return 1;
  }
  L().Info("force-remove recovery succeeded");
  instance_ = std::move(*last);
  return -1;
}

int Runner::WithLock() {
  L().Info("single-instance lock acquired");
  // Checked once the lock is ours, so that a second start still hands off to
  // a running instance from a session without a display.
  if (!flags_.headless && !HaveDisplay()) {
    L().Error("no display for the window");
    std::fprintf(stderr,
                 "brisko-viza: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                 "Start it with -headless to run without a window.\n");
    ReleaseLock(*instance_);
    platform::CloseLogFile();
    return 1;
  }
  // Listening at once, before the run can act: commands wait in the gate.
  auto listener = instance_->ListenForCommands(commands_.Handlers());
  if (!listener.ok()) {
    L().Warn("could not start activation listener", {{"error", listener.error()}});
  } else {
    closeListener_ = *listener;
  }
  int code = 1;
  std::optional<base::Panic> panic = base::CatchPanic([&] {
    base::Status st = BuildAndRun();
    if (st.ok()) {
      code = 0;
      return;
    }
    L().Error("app exited with error", {{"error", st.error()}});
    ShowError("Application error: " + st.error().Message());
    code = 1;
  });
  if (panic) {
    L().Error("panic escaped the run", {{"panic", panic->value}, {"stack", panic->stack}});
    telemetry::ReportPanic(base::Background(), *panic);
    code = 1;
  }
  if (closeListener_) closeListener_();
  telemetry::Flush(2s);
  ReleaseLock(*instance_);
  platform::CloseLogFile();
  return code;
}

base::Status Runner::BuildAndRun() {
  L().Info("phase: creating core app");
  auto app = core::App::NewApp();
  if (!app.ok()) return base::Wrap(app.error(), "create app");
  app_ = std::move(*app);
  L().Info("phase: core app created");
  app_->SetAppVersion(Version());
  modules_ = RegisterModules(*app_, Version(), app_->DeviceID(), flags_.headless);

  root_ = base::WithCancel(base::Background());
  // A signal ends a windowed run through the window's shutdown, which ends
  // the process; until the window exists (and headless) it cancels the run.
  signals_.Start([this] {
    if (AppWindow* w = signalTarget_.load()) {
      L().Info("signal received, shutting the window down");
      w->shutdown();
      return;
    }
    root_.cancel();
  });
  L().Info("brisko-viza run", {{"version", Version()},
                               {"commit", Commit()},
                               {"build_date", BuildTime()},
                               {"headless", flags_.headless}});
  return flags_.headless ? RunHeadless() : RunWindowed();
}

base::Status Runner::RunHeadless() {
  base::CancelFunc cancel = root_.cancel;
  commands_.Open({
      .Activate =
          [] { L().Info("activation signal received (headless mode, no window to raise)"); },
      .Stop =
          [cancel] {
            L().Info("stop signal received (headless mode)");
            cancel();
          },
  });
  base::Status st = app_->Run(root_.ctx);
  if (st.ok()) L().Info("brisko-viza shutdown complete");
  if (closeListener_) closeListener_();
  signals_.Stop();
  return st;
}

base::Status Runner::RunWindowed() {
  L().Info("phase: preparing core (db, migrations, modules)");
  if (base::Status st = app_->Prepare(root_.ctx); !st.ok()) {
    app_->Shutdown();
    root_.cancel();
    signals_.Stop();
    return base::Wrap(st.error(), "prepare");
  }
  L().Info("phase: core prepared successfully");
  auto startTime = std::chrono::system_clock::now();
  core::Deps deps = app_->GetDeps();

  // The services the window runs, wired into the modules before any starts.
  services_ = std::make_unique<WindowServices>(WindowServicesDeps{
      .Store = deps.Store,
      .EventBus = deps.EventBus,
      .Config = deps.Config,
      .Logger = deps.Logger,
      .Version = VersionDisplay(),
      .ConnectModule = modules_.Connect,
      .AuthModule = modules_.Auth,
      .CheckoutModule = modules_.Checkout,
      .APIPort = APIPortFromEnv(),
  });

  L().Info("phase: creating UI window");
  auto window = NewAppWindow(
      AppWindowConfig{
          .Store = deps.Store,
          .EventBus = deps.EventBus,
          .Config = deps.Config,
          .Logger = deps.Logger,
          .LogLevel = deps.LogLevel,
          .Version = VersionDisplay(),
          .StartTime = startTime,
          .OnClose = [this] { OnClose(); },
          .ConnectModule = modules_.Connect,
          .AuthModule = modules_.Auth,
          .CheckoutModule = modules_.Checkout,
          .IncomingOrdersModule = modules_.IncomingOrders,
      },
      *services_);
  if (!window.ok()) {
    app_->Shutdown();
    root_.cancel();
    signals_.Stop();
    return base::Wrap(window.error(), "create window");
  }
  window_ = std::move(*window);
  L().Info("phase: UI window created");

  telemetry::SafeGo(root_.ctx, L(), "coreApp.Start", [this] {
    // Raised however Start ends, so that the shutdown never waits in vain.
    struct Done {
      base::Signal& s;
      ~Done() { s.Raise(); }
    } done{coreDone_};
    if (base::Status st = app_->Start(root_.ctx); !st.ok()) {
      L().Error("module start error", {{"error", st.error()}});
    }
  });

  signalTarget_ = window_.get();
  // A signal that came while the window was being built.
  if (!root_.ctx.Err().ok()) window_->shutdown();
  // A till that loses its screen cannot be served: it stops as on a close,
  // here on the main thread, which must not go back to the toolkit, and
  // says that it did not end by choice.
  window_->OnDisplayLost([this](std::string_view why) {
    const char* display = std::getenv("DISPLAY");
    L().Error("display connection lost",
              {{"display", display != nullptr ? display : ""}, {"error", std::string(why)}});
    closeStatus_ = 1;
    window_->shutdown();
  });

  L().Info("phase: setting up IPC activation listener");
  AppWindow* w = window_.get();
  commands_.Open({
      .Activate =
          [w] {
            L().Info("activation signal received, raising window");
            w->Show();
          },
      .Stop =
          [w] {
            L().Info("stop signal received, closing window");
            w->shutdown();
          },
  });

  L().Info("phase: setting up system tray");
  SetupTray(*window_);
  trayEnd_ = window_->TrayEnd;
  L().Info("phase: system tray ready");

  L().Info("phase: starting the window's event-loop task");
  base::Go("window", [this, w] {
    std::optional<base::Panic> p = base::CatchPanic([&] {
      if (base::Status st = w->Run(); !st.ok()) {
        L().Error("window error", {{"error", st.error()}});
      }
      root_.cancel();
    });
    if (!p) return;
    L().Error("panic in window event loop — exiting", {{"panic", p->value}, {"stack", p->stack}});
    telemetry::ReportPanic(root_.ctx, *p);
    telemetry::Flush(5s);
    ReleaseLock(*instance_);
    ExitNow(1);
  });

  L().Info("phase: main thread entering the GUI main loop, blocked there until exit");
  if (auto p = base::CatchPanic([&] { window_->RunMainLoop(); })) {
    L().Error("panic in the GUI main loop", {{"panic", p->value}, {"stack", p->stack}});
    telemetry::ReportPanic(root_.ctx, *p);
    telemetry::Flush(2s);
  }
  L().Info("phase: GUI main loop returned unexpectedly");
  window_->shutdown();
  root_.cancel();
  return {};
}

void Runner::OnClose() {
  L().Info("phase: OnClose — beginning shutdown");
  // Whichever ends first settles it: the watchdog at ten seconds, or the
  // cleanup. A cleanup that ends past the ten seconds has timed out too,
  // even when a loaded machine has not yet woken the watchdog's task.
  struct Watch {
    base::Signal disarm;
    std::atomic<bool> settled{false};
  };
  auto watch = std::make_shared<Watch>();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  si::Instance* instance = instance_.get();
  auto timedOut = [instance] {
    L().Error("shutdown timed out after 10s, force-exiting");
    ReleaseLock(*instance);
    ExitNow(1);
  };
  base::Go("shutdown.watchdog", [watch, timedOut] {
    if (watch->disarm.WaitFor(10s)) return;
    if (watch->settled.exchange(true)) return;
    timedOut();
  });

  std::optional<base::Panic> p = base::CatchPanic([&] {
    root_.cancel();
    coreDone_.Wait();
    app_->Shutdown();
    if (closeListener_) closeListener_();
    if (trayEnd_) trayEnd_();
  });
  const bool late = std::chrono::steady_clock::now() >= deadline;
  if (watch->settled.exchange(true)) {
    // The watchdog has it and is ending the process.
    for (;;) std::this_thread::sleep_for(1h);
  }
  watch->disarm.Raise();
  if (late) timedOut();
  if (p) {
    L().Error("panic during OnClose cleanup", {{"panic", p->value}, {"stack", p->stack}});
    telemetry::ReportPanic(root_.ctx, *p);
    telemetry::Flush(2s);
  }
  if (base::Status st = instance_->Release(); !st.ok()) {
    L().Warn("lock release error during shutdown", {{"error", st.error()}});
  }
  L().Info("brisko-viza shutdown complete");
  ExitNow(closeStatus_.load());
}

int StopRunning() {
  std::string profile = platform::appid::Profile();
  if (profile.empty()) profile = "production";
  si::StopResult r = si::StopExisting(si::DataDir(), 5s);
  if (!r.err.ok()) {
    std::fprintf(stderr, "Failed to stop Brisko Viza (%s profile): %s\n", profile.c_str(),
                 r.err.error().Message().c_str());
    return 1;
  }
  if (!r.found) {
    std::printf("No Brisko Viza runtime is running for the %s profile.\n", profile.c_str());
  } else if (r.signalled && !r.channelErr.empty()) {
    std::printf(
        "Stopped Brisko Viza runtime for the %s profile (PID %d, by SIGTERM: its command channel "
        "could not be reached: %s).\n",
        profile.c_str(), r.pid, r.channelErr.c_str());
  } else if (r.signalled) {
    std::printf("Stopped Brisko Viza runtime for the %s profile (PID %d, by SIGTERM).\n",
                profile.c_str(), r.pid);
  } else {
    std::printf("Stopped Brisko Viza runtime for the %s profile (PID %d).\n", profile.c_str(),
                r.pid);
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  // Whatever the program creates (the store and its -wal and -shm files, the
  // log, the lock, the analytics queue) is its user's only; files meant for
  // others set their mode themselves.
  ::umask(077);
  // A standard stream or socket whose reader has gone fails that one write
  // (EPIPE) instead of ending the till mid-sale with the lock left behind.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedFlags parsed = ParseFlags(args, argc > 0 ? argv[0] : "brisko-viza");
  if (parsed.exitCode >= 0) {
    std::fputs(parsed.errorText.c_str(), stderr);
    return parsed.exitCode;
  }
  const Flags& f = parsed.flags;
  auth::SetPersistAuthDisabled(f.noPersistAuth);

  if (f.version) {
    std::printf("brisko-viza %s (commit: %s, built: %s)\n", Version().c_str(), Commit().c_str(),
                BuildTime().c_str());
    return 0;
  }
  if (f.paths) {
    std::printf("profile=%s\nconfig_file=%s\ndata_dir=%s\n", platform::appid::Profile().c_str(),
                platform::appid::ConfigPath().c_str(), si::DataDir().c_str());
    return 0;
  }
  if (f.stopRunning) return StopRunning();
  return Runner(f).Run();
}

}  // namespace viza::entry
