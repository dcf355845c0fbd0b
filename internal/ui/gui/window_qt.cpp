// The only unit of the layer that sees Qt's windows and events.
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QFocusEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QInputMethodQueryEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/frame_mark.h"
#include "internal/ui/gui/damage.h"
#include "internal/ui/gui/input.h"
#include "internal/ui/gui/paint.h"
#include "internal/ui/gui/window.h"
#include "internal/ui/gui/window_keys.h"

namespace viza::ui::gui {

// ---- App ---------------------------------------------------------------

namespace {

class QtClipboard final : public gui::Clipboard {
 public:
  std::string ReadText() override { return QGuiApplication::clipboard()->text().toStdString(); }
  void WriteText(std::string_view text) override {
    QGuiApplication::clipboard()->setText(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
};

// Qt keeps a reference to argc and argv for the application's life.
int gArgc = 1;
char gName[] = "brisko-viza";
char* gArgv[] = {gName, nullptr};

// The xcb platform warns with these words just before it calls exit(1) on a
// broken connection, from its event dispatch and from Xlib's I/O error
// handler alike; the warning is the one moment left to act.
constexpr char kConnectionBroke[] = "The X11 connection broke";

struct DisplayLoss {
  std::mutex mu;
  std::function<void(std::string_view)> fn;
  QtMessageHandler next = nullptr;
};
DisplayLoss gLoss;

void OnQtMessage(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  gLoss.next(type, ctx, msg);
  if (type != QtWarningMsg || !msg.startsWith(QLatin1String(kConnectionBroke))) return;
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(gLoss.mu);
    fn = gLoss.fn;
  }
  if (fn) fn(msg.toStdString());
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

struct App::Impl {
  std::unique_ptr<QApplication> app;
  QtClipboard clipboard;
};

App::App(std::unique_ptr<Impl> impl, std::shared_ptr<gui::Shaper> shaper)
    : impl_(std::move(impl)), shaper_(std::move(shaper)) {}

App::~App() {
  {
    std::lock_guard lock(gLoss.mu);
    gLoss.fn = nullptr;
  }
  shaper_.reset();
  impl_->app.reset();
  qInstallMessageHandler(gLoss.next);
}

// Qt ends the process when its platform cannot start; a display that does
// not answer is reported as an error instead.
static base::Status CheckDisplay() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0' && std::string_view(platform) != "xcb") return {};
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  if (ok) return {};
  const char* display = std::getenv("DISPLAY");
  return base::Error(std::string("cannot open the display \"") +
                     (display != nullptr ? display : "") + "\"");
}

base::Result<std::unique_ptr<App>> App::New() {
  if (QCoreApplication::instance() != nullptr) {
    return base::Error("the application exists already");
  }
  BASE_TRY(CheckDisplay());
  HideSystemFonts();
  // Once: an App whose start failed leaves it in place.
  if (QtMessageHandler prev = qInstallMessageHandler(OnQtMessage); prev != OnQtMessage) {
    gLoss.next = prev;
  }
  auto impl = std::make_unique<Impl>();
  impl->app = std::make_unique<QApplication>(gArgc, gArgv);
  // The window's close starts the shutdown on the window's task; the loop
  // ends only when the entry asks.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  auto shaper = Shaper::New(EmbeddedFaces());
  if (!shaper.ok()) return base::Wrap(shaper.error(), "load faces");
  return std::unique_ptr<App>(new App(std::move(impl), std::move(*shaper)));
}

gui::Clipboard& App::Clipboard() { return impl_->clipboard; }

void App::OnDisplayLost(std::function<void(std::string_view why)> fn) {
  std::lock_guard lock(gLoss.mu);
  gLoss.fn = std::move(fn);
}

void App::RunMainLoop() { QApplication::exec(); }

void App::QuitMainLoop() {
  Post([] { QCoreApplication::quit(); });
}

void App::Post(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !fn) return;
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool App::OnMainThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app != nullptr && QThread::currentThread() == app->thread();
}

bool App::ProcessEventsUntil(const std::function<bool()>& pred, Duration bound) {
  auto end = Clock::now() + bound;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

// ---- Window ------------------------------------------------------------

namespace {

class QtWindow;
const QEvent::Type kWakeEvent = QEvent::Type(QEvent::registerEventType());

Modifiers ToModifiers(Qt::KeyboardModifiers m) {
  Modifiers out = kModNone;
  if (m & Qt::ControlModifier) out = out | kModCtrl;
  if (m & Qt::ShiftModifier) out = out | kModShift;
  if (m & Qt::AltModifier) out = out | kModAlt;
  if (m & Qt::MetaModifier) out = out | kModSuper;
  return out;
}

// The least time between frames that other threads ask for.
constexpr auto kFramePace = std::chrono::milliseconds(4);

int ToPixels(float dp) { return std::max(0, int(std::lround(dp))); }

}  // namespace

struct Window::Shared {
  std::mutex mu;
  // nullptr once the window is gone.
  QtWindow* qt = nullptr;
  bool wakePending = false;
  // Close was asked for: posts are dropped from now on.
  bool dropping = false;
  std::vector<std::function<void()>> posted;
  // Requests for the window itself (size, mode, close ...), kept in order.
  std::vector<std::function<void(QtWindow&)>> control;
  std::optional<Time> at;
  bool immediate = false;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> repaints{0};

  // With mu held.
  void WakeLocked();
};

namespace {

// Watches the X events for the window's own destruction.
class QtWindow final : public QWindow, public QAbstractNativeEventFilter {
 public:
  QtWindow(std::shared_ptr<Window::Shared> shared, WindowOptions options, Window::FrameFunc frame,
           Window::EventFunc events)
      : shared_(std::move(shared)),
        frame_(std::move(frame)),
        events_(std::move(events)),
        background_(options.Background),
        backing_(this) {
    QCoreApplication::instance()->installNativeEventFilter(this);
    setSurfaceType(QSurface::RasterSurface);
    setTitle(QString::fromStdString(options.Title));
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { Rearm(); });
    QObject::connect(this, &QWindow::windowStateChanged, this,
                     [this](Qt::WindowState) { Configured(); });
    SetMinSize(options.MinSize);
    if (options.Size.X > 0 && options.Size.Y > 0) SetSize(options.Size);
    ApplyMode(options.Mode);
    if (options.PressSettle > Duration::zero()) {
      router_.GuardPresses(options.PressSettle, [] { return Clock::now(); });
    }
  }

  void SetMinSize(PointF dp) {
    minDp_ = {std::max(0.0f, dp.X), std::max(0.0f, dp.Y)};
    setMinimumSize(QSize(ToPixels(minDp_.X), ToPixels(minDp_.Y)));
    QSize s = size();
    if (s.width() < minimumWidth() || s.height() < minimumHeight()) {
      resize(s.expandedTo(minimumSize()));
    }
  }
  void SetSize(PointF dp) {
    if (!(dp.X > 0) || !(dp.Y > 0)) return;
    resize(QSize(ToPixels(dp.X), ToPixels(dp.Y)).expandedTo(minimumSize()));
  }
  void ApplyMode(WindowMode mode) {
    switch (mode) {
      case WindowMode::kMaximized:
        showMaximized();
        break;
      case WindowMode::kMinimized:
        showMinimized();
        break;
      case WindowMode::kWindowed:
        showNormal();
        break;
    }
  }
  void RaiseToFront() {
    if (windowStates() & Qt::WindowMinimized) {
      setWindowStates(windowStates() & ~Qt::WindowMinimized);
    }
    if (!isVisible()) show();
    raise();
    requestActivate();
  }

  ~QtWindow() override {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
  }

  // Closes the window: one DestroyEvent when `notify`, then the object goes.
  void Shut(bool notify) {
    if (inFrame_) {
      shutPending_ = true;
      notifyPending_ = notifyPending_ || notify;
      return;
    }
    if (shut_) return;
    shut_ = true;
    std::vector<std::function<void()>> dropped;
    {
      std::lock_guard lock(shared_->mu);
      shared_->qt = nullptr;
      shared_->dropping = true;
      dropped.swap(shared_->posted);
      shared_->control.clear();
    }
    dropped.clear();
    timer_.stop();
    QCoreApplication::instance()->removeNativeEventFilter(this);
    destroy();
    Window::EventFunc events = std::move(events_);
    frame_ = nullptr;
    if (notify && events) events(DestroyEvent{});
    deleteLater();
  }

  gui::Cursor CurrentCursor() const { return cursor_; }
  PointF MinDp() const { return minDp_; }

  // Another X client may destroy the window; the program would run on with
  // nothing to show and nothing to raise, so that counts as a close.
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (shut_ || type != "xcb_generic_event_t" || handle() == nullptr) return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    if ((ev->response_type & 0x7f) != XCB_DESTROY_NOTIFY) return false;
    auto* gone = reinterpret_cast<xcb_destroy_notify_event_t*>(ev);
    if (gone->window != static_cast<xcb_window_t>(winId())) return false;
    QMetaObject::invokeMethod(
        this, [this] { Shut(true); }, Qt::QueuedConnection);
    return false;
  }

 protected:
  bool event(QEvent* e) override {
    if (shut_) return QWindow::event(e);
    switch (e->type()) {
      case QEvent::UpdateRequest:
        inputFramePosted_ = false;
        RunFrame();
        return true;
      case QEvent::Close:
        e->accept();
        Shut(true);
        return true;
      case QEvent::Leave:
        router_.PointerLeave();
        AfterInput();
        return true;
      case QEvent::InputMethodQuery: {
        auto* q = static_cast<QInputMethodQueryEvent*>(e);
        if (q->queries() & Qt::ImEnabled) q->setValue(Qt::ImEnabled, true);
        q->accept();
        return true;
      }
      case QEvent::InputMethod: {
        auto* im = static_cast<QInputMethodEvent*>(e);
        router_.Text({im->commitString().toStdString(), im->preeditString().toStdString()});
        AfterInput();
        return true;
      }
      default:
        break;
    }
    if (e->type() == kWakeEvent) {
      Woken();
      return true;
    }
    return QWindow::event(e);
  }

  void exposeEvent(QExposeEvent*) override {
    if (!isExposed()) return;
    exposeAll_ = true;
    RunFrame();
  }
  void resizeEvent(QResizeEvent*) override {
    damage_.Forget();
    Configured();
    requestUpdate();
  }
  void focusInEvent(QFocusEvent*) override { Configured(); }
  void focusOutEvent(QFocusEvent*) override { Configured(); }

  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    router_.PointerPress(ToPx(e->position()), ToModifiers(e->modifiers()));
    AfterInput();
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    router_.PointerRelease(ToPx(e->position()), ToModifiers(e->modifiers()));
    AfterInput();
  }
  void mouseMoveEvent(QMouseEvent* e) override {
    router_.PointerMove(ToPx(e->position()), ToModifiers(e->modifiers()));
    AfterInput();
  }
  void wheelEvent(QWheelEvent* e) override {
    QPointF d;
    if (!e->pixelDelta().isNull()) {
      d = QPointF(e->pixelDelta()) * devicePixelRatio();
    } else {
      // One notch of 120 eighths of a degree scrolls three lines of 16 dp.
      d = QPointF(e->angleDelta()) / 120.0 * (48.0 * devicePixelRatio());
    }
    // Qt's deltas are positive towards the start.
    router_.Wheel(ToPx(e->position()), {float(-d.x()), float(-d.y())}, ToModifiers(e->modifiers()));
    AfterInput();
  }
  void keyPressEvent(QKeyEvent* e) override { Key(e, KeyState::kPress); }
  void keyReleaseEvent(QKeyEvent* e) override {
    if (e->isAutoRepeat()) return;
    Key(e, KeyState::kRelease);
  }

 private:
  PointF ToPx(QPointF p) const {
    qreal r = devicePixelRatio();
    return {float(p.x() * r), float(p.y() * r)};
  }

  void Key(QKeyEvent* e, KeyState state) {
    Modifiers mods = ToModifiers(e->modifiers());
    if (state == KeyState::kPress && (mods & (kModCtrl | kModAlt | kModSuper)) == 0) {
      QString text = e->text();
      bool printable = !text.isEmpty() &&
                       std::all_of(text.begin(), text.end(), [](QChar c) { return c.isPrint(); });
      if (printable) router_.Text({text.toStdString(), {}});
    }
    std::string name = KeyName(e->key());
    if (!name.empty()) router_.Key(KeyEvent{std::move(name), mods, state});
    AfterInput();
  }

  // The frame comes as soon as the events in hand are handled, not at Qt's
  // update pace (a 5 ms timer on xcb); one request for however many came.
  void AfterInput() {
    ApplyCursor();
    if (inputFramePosted_) return;
    inputFramePosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
  }

  // A post or a redraw from another thread is shown by the next turn of
  // the loop; only one that follows a frame closely waits for Qt's pace, so
  // a thread asking all the time cannot spin the loop.
  void FrameSoon() {
    if (inputFramePosted_) return;
    if (std::chrono::steady_clock::now() - lastFrame_ < kFramePace) {
      requestUpdate();
      return;
    }
    inputFramePosted_ = true;
    QCoreApplication::postEvent(this, new QEvent(QEvent::UpdateRequest));
  }

  void ApplyCursor() {
    gui::Cursor c = router_.Cursor();
    if (c == cursor_) return;
    cursor_ = c;
    switch (c) {
      case gui::Cursor::kDefault:
        unsetCursor();
        break;
      case gui::Cursor::kPointer:
        setCursor(Qt::PointingHandCursor);
        break;
      case gui::Cursor::kText:
        setCursor(Qt::IBeamCursor);
        break;
      case gui::Cursor::kGrab:
        setCursor(Qt::OpenHandCursor);
        break;
    }
  }

  void Configured() {
    if (shut_ || !events_) return;
    ConfigEvent c;
    c.Size = {float(width()), float(height())};
    Qt::WindowStates s = windowStates();
    c.Mode = (s & Qt::WindowMinimized)   ? WindowMode::kMinimized
             : (s & Qt::WindowMaximized) ? WindowMode::kMaximized
                                         : WindowMode::kWindowed;
    c.Focused = isActive();
    if (lastConfig_ && lastConfig_->Size == c.Size && lastConfig_->Mode == c.Mode &&
        lastConfig_->Focused == c.Focused) {
      return;
    }
    lastConfig_ = c;
    events_(c);
  }

  // A wake-up from another thread: window requests, posts, redraws.
  void Woken() {
    std::vector<std::function<void(QtWindow&)>> control;
    bool redraw = false;
    {
      std::lock_guard lock(shared_->mu);
      shared_->wakePending = false;
      control.swap(shared_->control);
      redraw = shared_->immediate || !shared_->posted.empty();
    }
    for (auto& c : control) {
      if (shut_) return;
      c(*this);
    }
    if (shut_) return;
    // A window that cannot draw still keeps the state its frames read.
    if (!isExposed()) ApplyPosted();
    if (redraw) FrameSoon();
    Rearm();
  }

  void ApplyPosted() {
    std::vector<std::function<void()>> posted;
    {
      std::lock_guard lock(shared_->mu);
      posted.swap(shared_->posted);
    }
    base::FrameScope frame;
    for (auto& fn : posted) fn();
  }

  // The earliest timed redraw: from the last frame or from other threads.
  void Rearm() {
    if (shut_) return;
    std::optional<Time> at = frameAt_;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->at && (!at || *shared_->at < *at)) at = shared_->at;
    }
    // A blink before any layout is due is painted from the last frame.
    if (paintAt_ && (!at || *paintAt_ < *at)) {
      if (*paintAt_ <= Clock::now()) {
        RunPaint();
        return;
      }
      at = paintAt_;
    }
    if (!at) {
      timer_.stop();
      return;
    }
    Time now = Clock::now();
    if (*at <= now) {
      timer_.stop();
      requestUpdate();
      return;
    }
    // Whole milliseconds, rounded up: the frame never comes early.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*at - now).count();
    timer_.start(int(std::min<std::int64_t>(ms, 24 * 3600 * 1000)));
  }

  void RunFrame() {
    if (shut_ || inFrame_) return;
    inFrame_ = true;
    base::FrameScope frame;
    Time now = Clock::now();
    {
      std::lock_guard lock(shared_->mu);
      shared_->immediate = false;
      if (shared_->at && *shared_->at <= now) shared_->at.reset();
    }
    ApplyPosted();
    if (!shutPending_ && isExposed()) {
      lastFrame_ = std::chrono::steady_clock::now();
      backing_.resize(size());
      const float ratio = float(devicePixelRatio());
      const Point px{int(std::lround(width() * devicePixelRatio())),
                     int(std::lround(height() * devicePixelRatio()))};
      ops_.Reset();
      router_.BeginFrame(now);
      Context ctx(Constraints::Exact(px), Metric{ratio, ratio}, now, ops_, &router_);
      if (frame_) frame_(ctx);
      router_.EndFrame(ops_);
      shared_->frames.fetch_add(1);
      Present(px);
      lastPx_ = px;
      paintAt_ = ops_.NextBlinkChange();
      std::optional<Time> next = router_.LayoutAt();
      frameAt_ = next;
      // A redraw asked through the window while this frame was built (by
      // the frame itself, or a thread meanwhile) follows it at Qt's pace,
      // with the one the frame may have asked: posted on its own beside
      // that, it would be a second frame once this one outlasted the pace.
      bool askedMeanwhile = false;
      {
        std::lock_guard lock(shared_->mu);
        askedMeanwhile = std::exchange(shared_->immediate, false);
      }
      if (askedMeanwhile || (next && *next <= now)) {
        if (next && *next <= now) frameAt_.reset();
        requestUpdate();
      }
      ApplyCursor();
    } else {
      // Nothing is drawn while hidden; the frame after the next exposure
      // asks again for what it needs.
      frameAt_.reset();
      paintAt_.reset();
    }
    inFrame_ = false;
    if (shutPending_) {
      Shut(notifyPending_);
      return;
    }
    Rearm();
  }

  // The last frame painted again at the current time (its blinks), without
  // a layout.
  void RunPaint() {
    paintAt_.reset();
    if (!shut_ && !inFrame_ && !shutPending_ && isExposed()) {
      const Point px{int(std::lround(width() * devicePixelRatio())),
                     int(std::lround(height() * devicePixelRatio()))};
      if (px != lastPx_) {
        // Resized since: the next layout paints it.
        requestUpdate();
        return;
      }
      ops_.PaintAt(Clock::now());
      Present(px, /*blinksOnly=*/true);
      shared_->repaints.fetch_add(1);
      paintAt_ = ops_.NextBlinkChange();
    }
    Rearm();
  }

  // Paints and uploads what the frame changed (with blinksOnly, the same
  // ops at a new paint time: what their blinks changed, from the pixels of
  // the same phase when it was painted before); after an exposure the whole
  // window goes up again, changed or not.
  void Present(Point px, bool blinksOnly = false) {
    const std::vector<Rect>& damage =
        blinksOnly ? damage_.Repaint(ops_, px) : damage_.Update(ops_, px);
    const QRect whole(QPoint(0, 0), size());
    if (!damage.empty()) {
      const qreal ratio = devicePixelRatio();
      QRegion region;
      for (const Rect& r : damage) {
        // Window coordinates, rounded out to cover every device pixel.
        const int x0 = int(std::floor(r.Min.X / ratio)), y0 = int(std::floor(r.Min.Y / ratio));
        const int x1 = int(std::ceil(r.Max.X / ratio)), y1 = int(std::ceil(r.Max.Y / ratio));
        region += QRect(x0, y0, x1 - x0, y1 - y0);
      }
      backing_.beginPaint(region);
      QPaintDevice* dev = backing_.paintDevice();
      QImage* img = dev != nullptr && dev->devType() == QInternal::Image ? static_cast<QImage*>(dev)
                                                                         : nullptr;
      if (img != nullptr) {
        const Point stored{img->width(), img->height()};
        const int stride = int(img->bytesPerLine());
        if (!blinksOnly || img->depth() != 32 ||
            !damage_.RestoreBlinks(img->bits(), stored, stride)) {
          if (Paint(*img, px, damage) && blinksOnly)
            damage_.KeepBlinks(img->bits(), stored, stride);
        }
      }
      backing_.endPaint();
      if (!exposeAll_) backing_.flush(region);
    }
    if (exposeAll_) {
      exposeAll_ = false;
      backing_.flush(whole);
    }
  }

  // True when only the damage was painted, from the ops.
  bool Paint(QImage& img, Point px, const std::vector<Rect>& damage) {
    const Point size{img.width(), img.height()};
    PixelFormat format = PixelFormat::kARGB32Premultiplied;
    switch (img.format()) {
      case QImage::Format_ARGB32_Premultiplied:
      case QImage::Format_RGB32:
        format = PixelFormat::kARGB32Premultiplied;
        break;
      case QImage::Format_RGBA8888_Premultiplied:
      case QImage::Format_RGBX8888:
        format = PixelFormat::kRGBA8888Premultiplied;
        break;
      default:
        PaintConverted(img);
        return false;
    }
    if (size != px) {
      // Laid out for another size than the store has: all of it, and all
      // again next time.
      damage_.Forget();
      img.fill(QColor(background_.R, background_.G, background_.B, background_.A));
      PaintInto(ops_, img.bits(), size, int(img.bytesPerLine()), format);
      return false;
    }
    RepaintInto(ops_, img.bits(), size, int(img.bytesPerLine()), format, damage, background_);
    return true;
  }

  // A store in a format of its own: the frame is painted whole and drawn
  // over it.
  void PaintConverted(QImage& img) {
    damage_.Forget();
    img.fill(QColor(background_.R, background_.G, background_.B, background_.A));
    const Point size{img.width(), img.height()};
    QImage tmp(img.width(), img.height(), QImage::Format_ARGB32_Premultiplied);
    tmp.fill(Qt::transparent);
    PaintInto(ops_, tmp.bits(), size, int(tmp.bytesPerLine()), PixelFormat::kARGB32Premultiplied);
    QPainter p(&img);
    p.resetTransform();
    p.drawImage(
        QRectF(0, 0, img.width() / img.devicePixelRatio(), img.height() / img.devicePixelRatio()),
        tmp);
  }

  std::shared_ptr<Window::Shared> shared_;
  Window::FrameFunc frame_;
  Window::EventFunc events_;
  Color background_;
  QBackingStore backing_;
  QTimer timer_;
  Ops ops_;
  DamageTracker damage_;
  // The whole window goes up with the next frame (it was exposed).
  bool exposeAll_ = true;
  std::chrono::steady_clock::time_point lastFrame_;
  Router router_;
  std::optional<Time> frameAt_;
  // When the last frame's blinks next change.
  std::optional<Time> paintAt_;
  Point lastPx_;
  gui::Cursor cursor_ = gui::Cursor::kDefault;
  std::optional<ConfigEvent> lastConfig_;
  PointF minDp_;
  bool inFrame_ = false;
  // An input's frame request is posted and not yet run.
  bool inputFramePosted_ = false;
  bool shut_ = false;
  bool shutPending_ = false;
  bool notifyPending_ = false;
};

QtWindow* Live(const std::shared_ptr<Window::Shared>& s) {
  std::lock_guard lock(s->mu);
  return s->qt;
}

void Request(const std::shared_ptr<Window::Shared>& s, std::function<void(QtWindow&)> fn) {
  std::lock_guard lock(s->mu);
  if (s->qt == nullptr) return;
  s->control.push_back(std::move(fn));
  s->WakeLocked();
}

}  // namespace

void Window::Shared::WakeLocked() {
  if (qt == nullptr || wakePending) return;
  wakePending = true;
  QCoreApplication::postEvent(qt, new QEvent(kWakeEvent));
}

Window::Window(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

std::shared_ptr<Window> Window::New(App&, WindowOptions options, FrameFunc frame,
                                    EventFunc events) {
  auto shared = std::make_shared<Shared>();
  auto* qt = new QtWindow(shared, std::move(options), std::move(frame), std::move(events));
  {
    std::lock_guard lock(shared->mu);
    shared->qt = qt;
  }
  return std::make_shared<Window>(shared);
}

Window::~Window() {
  if (QtWindow* qt = Live(shared_)) qt->Shut(false);
}

void Window::Post(std::function<void()> fn) {
  if (!fn) return;
  std::function<void()> dropped;
  std::lock_guard lock(shared_->mu);
  if (shared_->qt == nullptr || shared_->dropping) {
    // Destroyed outside the lock's scope, after it is released.
    dropped = std::move(fn);
    return;
  }
  shared_->posted.push_back(std::move(fn));
  shared_->WakeLocked();
}

void Window::Invalidate() {
  std::lock_guard lock(shared_->mu);
  if (shared_->qt == nullptr || shared_->immediate) return;
  shared_->immediate = true;
  shared_->WakeLocked();
}

void Window::InvalidateAt(Time t) {
  std::lock_guard lock(shared_->mu);
  if (shared_->qt == nullptr) return;
  if (shared_->at && *shared_->at <= t) return;
  shared_->at = t;
  shared_->WakeLocked();
}

void Window::SetTitle(std::string title) {
  Request(shared_,
          [title = std::move(title)](QtWindow& w) { w.setTitle(QString::fromStdString(title)); });
}
void Window::SetSize(PointF dp) {
  Request(shared_, [dp](QtWindow& w) { w.SetSize(dp); });
}
void Window::SetMinSize(PointF dp) {
  Request(shared_, [dp](QtWindow& w) { w.SetMinSize(dp); });
}
void Window::SetMode(WindowMode mode) {
  Request(shared_, [mode](QtWindow& w) { w.ApplyMode(mode); });
}
void Window::Raise() {
  Request(shared_, [](QtWindow& w) { w.RaiseToFront(); });
}
void Window::Close() {
  std::vector<std::function<void()>> dropped;
  std::lock_guard lock(shared_->mu);
  if (shared_->qt == nullptr) return;
  shared_->dropping = true;
  dropped.swap(shared_->posted);
  shared_->control.push_back([](QtWindow& w) { w.Shut(true); });
  shared_->WakeLocked();
}

bool Window::IsOpen() const { return Live(shared_) != nullptr; }

std::string Window::Title() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr ? qt->title().toStdString() : std::string();
}

PointF Window::Size() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr ? PointF{float(qt->width()), float(qt->height())} : PointF{};
}

PointF Window::MinSize() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr ? qt->MinDp() : PointF{};
}

float Window::PixelRatio() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr ? float(qt->devicePixelRatio()) : 1.0f;
}

WindowMode Window::Mode() const {
  QtWindow* qt = Live(shared_);
  if (qt == nullptr) return WindowMode::kWindowed;
  Qt::WindowStates s = qt->windowStates();
  if (s & Qt::WindowMinimized) return WindowMode::kMinimized;
  if (s & Qt::WindowMaximized) return WindowMode::kMaximized;
  return WindowMode::kWindowed;
}

gui::Cursor Window::Cursor() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr ? qt->CurrentCursor() : gui::Cursor::kDefault;
}

std::uint64_t Window::Frames() const { return shared_->frames.load(); }

std::uint64_t Window::Repaints() const { return shared_->repaints.load(); }

std::uint64_t Window::NativeId() const {
  QtWindow* qt = Live(shared_);
  return qt != nullptr && qt->handle() != nullptr ? std::uint64_t(qt->winId()) : 0;
}

}  // namespace viza::ui::gui
