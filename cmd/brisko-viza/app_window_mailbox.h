// The window's mailbox: closures that bus handlers and tasks post for the
// next frame, applied first thing in it.
//
// Thread-safety: Post, Invalidate and Close from any thread; Take on the
// frame task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cmd/brisko-viza/app_window.h"

namespace viza::entry {

// Closures posted by bus handlers and tasks for the next frame. Handlers
// hold it, never the window, so one that runs late finds it closed.
struct AppWindow::Mailbox {
  std::mutex mu;
  std::vector<std::function<void()>> queue;
  bool closed = false;
  std::shared_ptr<gui::Window> window;

  void Post(std::function<void()> fn) {
    std::shared_ptr<gui::Window> w;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      queue.push_back(std::move(fn));
      w = window;
    }
    if (w) w->Invalidate();
  }
  void Invalidate() {
    std::shared_ptr<gui::Window> w;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      w = window;
    }
    if (w) w->Invalidate();
  }
  std::vector<std::function<void()>> Take() {
    std::lock_guard lock(mu);
    std::vector<std::function<void()>> out;
    out.swap(queue);
    return out;
  }
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    queue.clear();
  }
};

}  // namespace viza::entry
