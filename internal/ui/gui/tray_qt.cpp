// The only unit of the layer that sees Qt's tray and menus.
#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/task.h"
#include "internal/ui/gui/tray.h"
#include "internal/ui/gui/window.h"

namespace viza::ui::gui {
namespace {

using namespace std::chrono_literals;

// How long End waits for the main thread to remove the icon.
constexpr auto kEndBound = 2s;

// The widgets, living on the main thread.
struct TrayWidgets {
  QSystemTrayIcon icon;
  QMenu menu;
  bool shown = false;
};

// A menu item handed out before its QAction exists. action_ is touched only on the main thread, by
// Bind and by posted retitles, while clicked_ may be set from any thread and so needs mu_. Posted
// tasks hold the item through shared_from_this, so it must be owned by a shared_ptr.
class QtTrayItem final : public TrayItem, public std::enable_shared_from_this<QtTrayItem> {
 public:
  QtTrayItem(App& app, std::shared_ptr<std::atomic<bool>> ended)
      : app_(app), ended_(std::move(ended)) {}

  void SetTitle(std::string_view title) override {
    std::string t(title);
    app_.Post([self = shared_from_this(), t] {
      // The action is missing if the tray ended before AddMenuItem's task could bind it.
      if (!self->ended_->load() && self->action_ != nullptr)
        self->action_->setText(QString::fromStdString(t));
    });
  }
  void OnClicked(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    clicked_ = std::move(fn);
  }

  // Main thread.
  void Bind(QAction* action) {
    action_ = action;
    // The connection holds the item weakly, so a caller must keep the pointer from AddMenuItem for
    // as long as it wants clicks reported.
    QObject::connect(action, &QAction::triggered, action, [w = weak_from_this()] {
      auto item = w.lock();
      if (!item) return;
      std::function<void()> fn;
      {
        // The callback is copied under the lock and run outside it, so it may itself call
        // OnClicked, and a slow one does not hold up the menu.
        std::lock_guard lock(item->mu_);
        fn = item->clicked_;
      }
      if (fn) base::Go("tray.click", fn);
    });
  }

 private:
  App& app_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::mutex mu_;
  std::function<void()> clicked_;
  QAction* action_ = nullptr;
};

// Every change to the widgets runs on the main thread. Posted tasks hold the widgets and flags by
// shared_ptr, never the tray itself, so a task still queued when the tray is destroyed has live
// objects to work on.
class QtTray final : public Tray {
 public:
  explicit QtTray(App& app) : app_(app), widgets_(std::make_shared<TrayWidgets>()) {
    widgets_->icon.setContextMenu(&widgets_->menu);
  }
  ~QtTray() override { End(); }

  void Start(std::function<void()> onReady, std::function<void()> onExit) override {
    if (started_->exchange(true)) return;
    onExit_ = std::move(onExit);
    app_.Post([w = widgets_, ended = ended_, onReady = std::move(onReady)] {
      if (ended->load()) return;
      // The icon is shown once it has a picture.
      if (!w->icon.icon().isNull()) Show(*w);
      if (onReady) base::Go("tray.ready", onReady);
    });
  }

  void End() override {
    // The flag is set before the icon goes, so tasks still queued find it and do nothing. Only the
    // first call gets further; the destructor's call after an explicit End returns here.
    if (ended_->exchange(true)) return;
    auto remove = [w = widgets_] {
      w->icon.hide();
      w->icon.setContextMenu(nullptr);
    };
    // Waiting here for a posted task would block the very loop that has to run it.
    if (App::OnMainThread()) {
      remove();
    } else {
      auto done = std::make_shared<base::Signal>();
      // Both are captured by value because the wait below may give up first and the task run
      // later.
      app_.Post([remove, done] {
        remove();
        done->Raise();
      });
      // A main loop that no longer runs cannot remove it; the process is
      // ending then anyway.
      done->WaitFor(kEndBound);
    }
    if (onExit_) base::Go("tray.exit", onExit_);
  }

  void SetIcon(std::span<const std::uint8_t> png) override {
    // Copies the bytes, since the caller's span need not last until the task runs.
    QByteArray bytes(reinterpret_cast<const char*>(png.data()), qsizetype(png.size()));
    app_.Post([w = widgets_, ended = ended_, started = started_, bytes] {
      if (ended->load()) return;
      QImage img = QImage::fromData(bytes, "PNG");
      if (img.isNull()) return;
      w->icon.setIcon(QIcon(QPixmap::fromImage(img)));
      // Start and SetIcon may come in either order: the icon appears once both have happened, and
      // Show ignores repeats.
      if (started->load()) Show(*w);
    });
  }

  void SetTooltip(std::string_view text) override {
    std::string t(text);
    app_.Post([w = widgets_, ended = ended_, t] {
      if (!ended->load()) w->icon.setToolTip(QString::fromStdString(t));
    });
  }

  std::shared_ptr<TrayItem> AddMenuItem(std::string_view title, std::string_view tooltip) override {
    auto item = std::make_shared<QtTrayItem>(app_, ended_);
    std::string t(title), tip(tooltip);
    app_.Post([w = widgets_, ended = ended_, item, t, tip] {
      if (ended->load()) return;
      // Tasks run in order, so a SetTitle made on the returned item is carried out after this has
      // bound its action.
      QAction* a = w->menu.addAction(QString::fromStdString(t));
      a->setToolTip(QString::fromStdString(tip));
      item->Bind(a);
    });
    return item;
  }

  void AddSeparator() override {
    app_.Post([w = widgets_, ended = ended_] {
      if (!ended->load()) w->menu.addSeparator();
    });
  }

 private:
  static void Show(TrayWidgets& w) {
    if (w.shown) return;
    w.shown = true;
    w.icon.show();
  }

  App& app_;
  std::shared_ptr<TrayWidgets> widgets_;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> onExit_;
};

}  // namespace

std::unique_ptr<Tray> NewSystemTray(App& app) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  return std::make_unique<QtTray>(app);
}

}  // namespace viza::ui::gui
