/*
 * Each service builds an argument vector and hands it to base::Run, which gives back exit code and
 * output, or to base::StartDetached when nothing waits for the program. Dialogs first look for
 * zenity on PATH; without it the pickers return an empty path and the error box falls back to
 * standard error and a notification. OpenPath goes through OpenURL, so both share one check and
 * one launch. The updater starts the installer before it ends the process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/process.h"
#include "internal/platform/desktop.h"
#include "internal/platform/notify.h"

namespace viza::platform {

namespace fs = std::filesystem;

namespace {

// Walks PATH entry by entry. With "/usr/bin:/bin" it takes positions 0 to 8, then 9 to 13, and
// stops when start becomes 14, past the size of 13. An empty entry is skipped and does not stand
// for the working directory as it does in a shell.
bool HaveZenity() {
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && ::access((dir + "/zenity").c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// What a zenity selection printed; empty when it was cancelled or failed.
std::string ChosenPath(const base::Context& ctx, std::vector<std::string> argv) {
  auto run = base::Run(ctx, base::ProcessSpec{.argv = std::move(argv)});
  // A failed run, a non-zero exit and an ended ctx all give the same empty path, which callers
  // receive as a success and not as an error.
  if (!run.ok() || run->exitCode != 0 || ctx.Done()) return std::string();
  std::string path = run->stdOut;
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
  return path;
}

}  // namespace

base::Status OpenURL(const std::string& target) {
  // xdg-open reads a leading "-" as an option of its own.
  if (!target.empty() && target[0] == '-') {
    return base::Error("open \"" + target + "\": a target may not begin with \"-\"");
  }
  return base::StartDetached({"xdg-open", target});
}

base::Status OpenPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return base::Wrap(base::Error(ec.message()), "open " + path);
  // An absolute path starts with "/", so a file named "-x" passes the check in OpenURL that would
  // refuse the bare name.
  return OpenURL(abs.string());
}

void ShowErrorDialog(const std::string& title, const std::string& message) {
  if (HaveZenity()) {
    // With --no-markup zenity shows characters such as < and & in the message as they are.
    auto run = base::Run(base::Background(),
                         base::ProcessSpec{.argv = {"zenity", "--error", "--no-markup",
                                                    "--title=" + title, "--text=" + message}});
    // zenity exits 0 on OK; anything else (no display) falls back below.
    if (run.ok() && run->exitCode == 0) return;
  }
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
  // Without a dialog program a desktop notification still reaches whoever
  // looks at the screen; standard error above is all there is without one.
  if (base::Status shown = NewDesktopToaster(title)->Show(title, message); !shown.ok()) {
    std::fprintf(stderr, "%s: no desktop notification either: %s\n", title.c_str(),
                 shown.error().Message().c_str());
  }
}

std::vector<std::string> FileDialogArgs(const std::string& title,
                                        const std::vector<std::string>& extensions) {
  std::vector<std::string> argv = {
      "zenity", "--file-selection",
      "--title=" + (title.empty() ? std::string("Select a file") : title)};
  if (!extensions.empty()) {
    std::string patterns;
    // {"png", "jpg"} becomes "*.png *.jpg"; the space is added only when a pattern precedes it.
    for (const std::string& e : extensions) {
      if (!patterns.empty()) patterns += ' ';
      patterns += "*." + e;
    }
    argv.push_back("--file-filter=Supported Files | " + patterns);
  }
  argv.push_back("--file-filter=All Files | *");
  return argv;
}

base::Result<std::string> OpenFileDialog(const std::string& title,
                                         const std::vector<std::string>& extensions) {
  return OpenFileDialog(base::Background(), title, extensions);
}

base::Result<std::string> OpenFileDialog(const base::Context& ctx, const std::string& title,
                                         const std::vector<std::string>& extensions) {
  if (!HaveZenity()) return std::string();
  return ChosenPath(ctx, FileDialogArgs(title, extensions));
}

std::vector<std::string> FolderDialogArgs(const std::string& title) {
  return {"zenity", "--file-selection", "--directory",
          "--title=" + (title.empty() ? std::string("Select a folder") : title)};
}

base::Result<std::string> OpenFolderDialog(const base::Context& ctx, const std::string& title) {
  if (!HaveZenity()) return std::string();
  return ChosenPath(ctx, FolderDialogArgs(title));
}

void AttachConsole() {}

// The default, _Exit, runs no destructors or atexit handlers.
SystemSelfUpdater::SystemSelfUpdater(std::function<void(int)> exitFn)
    : exit_(exitFn ? std::move(exitFn) : [](int code) { std::_Exit(code); }) {}

base::Status SystemSelfUpdater::Apply(const std::string& installerPath) {
  struct stat st;
  // Checked first, so that a missing file is reported apart from a failed launch.
  if (::stat(installerPath.c_str(), &st) != 0) {
    return base::Wrap(base::Error(std::strerror(errno)), "installer missing");
  }
  // A failed launch returns here, before exit_, so the program keeps running.
  BASE_TRY_WRAP(base::StartDetached({installerPath, "/S"}), "launch installer");
  exit_(0);
  // Reached only when exit_ returns, as a test's replacement does.
  return {};
}

}  // namespace viza::platform
