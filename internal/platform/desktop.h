// Desktop services: opening links, folders and files with their default
// handler, a blocking error message box, the open-file dialog, the console of
// debug runs, and starting a downloaded installer.
//
// On this platform the handler is xdg-open and the dialogs are zenity when it
// is installed; every program is started from an argument vector, never
// through a shell, so no character of a target or text has a meaning to it.
//
// Thread-safety: every function may be called from any thread; the dialogs
// block their caller, so callers run them off the frame loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace viza::platform {

// Opens a web address, folder or file with its default handler; does not wait
// for it. Fails when the handler could not be started.
base::Status OpenURL(const std::string& target);
// The same for a folder or file path.
base::Status OpenPath(const std::string& path);

// Shows a modal error box and returns when it is dismissed. Without a dialog
// program it writes "title: message" to standard error and shows it as a
// desktop notification when the desktop has a notification service.
void ShowErrorDialog(const std::string& title, const std::string& message);

// The chosen file, or an empty path when the user cancels or no dialog can be
// shown. Extensions are given without dots ("png").
base::Result<std::string> OpenFileDialog(const std::string& title,
                                         const std::vector<std::string>& extensions);

// As above; the dialog is closed, as if cancelled, when ctx ends.
base::Result<std::string> OpenFileDialog(const base::Context& ctx, const std::string& title,
                                         const std::vector<std::string>& extensions);

// The argument vector OpenFileDialog runs, for tests.
std::vector<std::string> FileDialogArgs(const std::string& title,
                                        const std::vector<std::string>& extensions);

// The chosen folder, or an empty path when the user cancels, ctx ends or no
// dialog can be shown.
base::Result<std::string> OpenFolderDialog(const base::Context& ctx, const std::string& title);

// The argument vector OpenFolderDialog runs, for tests.
std::vector<std::string> FolderDialogArgs(const std::string& title);

// Debug runs on this platform already write to the terminal they came from.
void AttachConsole();

// Starts a verified installer and ends the process.
class SystemSelfUpdater {
 public:
  // exitFn ends the process; tests replace it.
  explicit SystemSelfUpdater(std::function<void(int)> exitFn = nullptr);

  // Starts the installer with the single argument "/S" as a detached process
  // and ends this process with status 0 at once; returns only with an error.
  base::Status Apply(const std::string& installerPath);

 private:
  std::function<void(int)> exit_;
};

}  // namespace viza::platform
