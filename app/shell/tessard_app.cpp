#include "app/shell/tessard_app.h"

#include "app/core/connection_bring_up.h"
#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/grpc_transport.h"
#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "app/core/window_exposure.h"
#include "app/host/app_host.h"
#include "app/l10n/language_switch.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_right_menu.h"
#include "app/shell/app_shell.h"
#include "app/shell/overlay_frame.h"
#include "app/shell/pages.h"
#include "app/shell/panel_controller.h"
#include "app/shell/sidebar.h"
#include "app/shell/title_bar.h"
#include "app/widgets/firmware_panel.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/software_update_panel.h"
#include "l10n/app_localizations.h"

#include <QBackingStore>
#include <QCoreApplication>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace tessard::app {
namespace {

// `into` made a picture of a widget of this size at dpr, in the format given, reusing its memory
// when it already is one. Its rows start on a page and follow each other, as a window's store
// does: a copy whose target lies a few bytes past its source's place in a page runs six times
// slower on some processors (the loads wait on the stores they seem to alias).
void fit(QImage& into, QSize size, qreal dpr, QImage::Format format) {
  const QSize pixels = (QSizeF(size) * dpr).toSize();
  if (into.size() != pixels || into.format() != format) {
    if (pixels.isEmpty() || QImage::toPixelFormat(format).bitsPerPixel() != 32) {
      into = QImage(pixels, format);
    } else {
      constexpr std::align_val_t kPage{4096};
      const qsizetype row = qsizetype(pixels.width()) * 4;
      void* memory = ::operator new(size_t(row) * size_t(pixels.height()), kPage);
      into = QImage(
          static_cast<uchar*>(memory), pixels.width(), pixels.height(), row, format,
          [](void* m) { ::operator delete(m, kPage); }, memory);
    }
  }
  into.setDevicePixelRatio(dpr);
}

// What the window shows of w now, into `into`: its pixels copied from the window's backing store,
// far cheaper than drawing every widget again; drawn afresh where the store is not a plain image
// of the window's pixels.
void takeShownLook(QWidget* w, QImage& into) {
  QWidget* window = w->window();
  QBackingStore* store = window->backingStore();
  QPaintDevice* device = store ? store->paintDevice() : nullptr;
  if (device && device->devType() == QInternal::Image) {
    const auto* image = static_cast<const QImage*>(device);
    const qreal dpr = image->devicePixelRatio();
    const QRectF area(w->mapTo(window, QPoint(0, 0)), w->size());
    const QRect pixels = QRectF(area.topLeft() * dpr, area.size() * dpr).toAlignedRect();
    if (image->depth() == 32 && qFuzzyCompare(dpr, w->devicePixelRatioF()) &&
        image->rect().contains(pixels)) {
      fit(into, w->size(), dpr, image->format());
      if (into.size() == pixels.size()) {
        const qsizetype row = qsizetype(pixels.width()) * 4;
        for (int y = 0; y < pixels.height(); ++y)
          std::memcpy(into.scanLine(y),
                      image->constScanLine(pixels.y() + y) + qsizetype(pixels.x()) * 4,
                      size_t(row));
        return;
      }
    }
  }
  fit(into, w->size(), w->devicePixelRatioF(), QImage::Format_ARGB32_Premultiplied);
  QPainter p(&into);
  w->render(&p);
}

// Runs `then` once the next frame of `frame` (its next update request or expose) is out, then
// goes; it goes with `owner` too. The frame is a window, or the widget of one: the widgets' own
// repaints come to the widget as its update requests.
class AfterNextFrame : public QObject {
 public:
  AfterNextFrame(QObject* frame, QObject* owner, std::function<void()> then)
      : QObject(owner), _frame(frame), _then(std::move(then)) {
    frame->installEventFilter(this);
  }
  ~AfterNextFrame() override {
    if (_frame) _frame->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if ((e->type() == QEvent::UpdateRequest || e->type() == QEvent::Expose) && _then) {
      // Posted now, delivered once the frame's paint is done.
      QTimer::singleShot(0, this, [this, then = std::exchange(_then, nullptr)] {
        then();
        deleteLater();
      });
    }
    return false;
  }

 private:
  QPointer<QObject> _frame;
  std::function<void()> _then;
};

// The cross-fade of a theme change: the old look fades out over a picture of the new one. Both
// are pictures on an opaque overlay, so nothing beneath it paints while it runs; the new look is
// drawn once, in the turn of the event loop after the change, when its restyling has been done.
class FadeOverlay : public QWidget {
 public:
  // old holds the old look; fresh gets the new one. Both are the root's, kept between fades.
   FadeOverlay(const QImage* old, QImage* fresh, QWidget* parent)
       : QWidget(parent), _old(old), _fresh(fresh) {
     setAttribute(Qt::WA_TransparentForMouseEvents);
     setAttribute(Qt::WA_OpaquePaintEvent);
     setObjectName(QStringLiteral("themeFade"));
     setGeometry(parent->rect());
     _animation.setStartValue(1.0);
     _animation.setEndValue(0.0);
     _animation.setDuration(200);
     connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
       _opacity = v.toReal();
       update();
     });
     connect(&_animation, &QVariantAnimation::finished, this, &FadeOverlay::uncover);
     connect(
         &Theme::instance(), &Theme::changed, this,
         [this] { QTimer::singleShot(0, this, &FadeOverlay::start); }, Qt::SingleShotConnection);
     show();
     raise();
   }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (_drawingNewLook) return;
    QPainter p(this);
    // The new look beneath the old one only once the old one lets it through.
    if (_started && _opacity < 1.0) p.drawImage(QPointF(0, 0), *_fresh);
    p.setOpacity(_started ? _opacity : 1.0);
    p.drawImage(QPointF(0, 0), *_old);
  }

 private:
  void start() {
    // The root's picture without this overlay in it: see-through while it is taken, so the
    // widgets beneath are drawn into it.
    _drawingNewLook = true;
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    QWidget* root = parentWidget();
    fit(*_fresh, root->size(), _old->devicePixelRatio(), _old->format());
    {
      QPainter p(_fresh);
      root->render(&p);
    }
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    _drawingNewLook = false;
    _started = true;
    _animation.start();
  }

  // Once the new look shows alone, the widgets beneath, which have not painted since the fade
  // began, take its place a band a frame: the whole window painted at once is several frames'
  // time at scale 2. What the window shows does not change.
  void uncover() {
    constexpr int kBands = 3;
    QWindow* frame = window()->windowHandle();
    if (++_uncovered >= kBands || !frame || !frame->isExposed()) {
      deleteLater();
      return;
    }
    const int top = height() * _uncovered / kBands;
    setMask(QRegion(0, top, width(), height() - top));
    new AfterNextFrame(window(), this, [this] { uncover(); });
  }

  const QImage* _old;
  QImage* _fresh;
  int _uncovered = 0;  // bands of the window given back to the widgets beneath
  QVariantAnimation _animation;
  qreal _opacity = 1.0;
  bool _drawingNewLook = false;
  bool _started = false;
};

// Only with TESSARD_FRAME_TIMES set (the app bench): once the first frame painted after the start
// screen connected is drawn, one standard-error line "TESSARD_FRAME_TIMES first={ns}
// connected={ns}", when the first frame and that frame were drawn (CLOCK_MONOTONIC). Unset, it is
// never made.
class FrameTimes : public QObject {
 public:
  explicit FrameTimes(TessardApp* app) : QObject(app), _app(app) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() != QEvent::UpdateRequest && e->type() != QEvent::Expose) return false;
    // Posted now, delivered once the frame's paint is done.
    if (!_first && !std::exchange(_firstPosted, true))
      QTimer::singleShot(0, this, [this] { _first = now(); });
    auto* screen = qobject_cast<ConnectionScreen*>(_app->shell()->page(0));
    if (screen && screen->phase() == DaemonPhase::connected && !std::exchange(_done, true)) {
      QTimer::singleShot(0, this, [this] {
        std::fprintf(stderr, "TESSARD_FRAME_TIMES first=%lld connected=%lld\n", _first, now());
        qApp->removeEventFilter(this);
      });
    }
    return false;
  }

 private:
  static long long now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
  }
  TessardApp* _app;
  long long _first = 0;
  bool _firstPosted = false;
  bool _done = false;
};

}  // namespace

// The two window-sized pictures of the theme fade, kept from the first fade on: a new picture of
// that size is fresh memory, whose first writes cost more than a frame; copying into a kept one
// costs almost nothing.
struct TessardApp::FadeLooks {
  QImage old;
  QImage fresh;
};

TessardApp::TessardApp(host::WindowManager* wm, QWidget* parent, CloseOptions close)
    : QWidget(parent), _wm(wm) {
  setObjectName(QStringLiteral("tessardApp"));
  setWindowTitle(QStringLiteral("Quendral Tessard"));  // the same in every language
  _hub = new DeviceHub(this);
  // The service first: it starts while the views are made and the first frame is drawn.
  _bringUp = ConnectionScreen::startBringUp(_hub, grpcConnectionFactory());
  _startState = _bringUp.get();
  connect(_startState, &ConnectionBringUp::changed, this, [this] {
    if (_drawn && startSettled()) makePagesAfterNextFrame();
  });
  _locale = new LocaleController(this);
  // The stored choice, then the catalogue and fonts, before any view asks for a text: views are
  // made in the language they show.
  _locale->loadStoredLanguage();
  applyAppLanguage(_locale->active());

  followThemeFades();
  // The start screen's icons are decoded and scaled on a thread of their own while the views
  // before them are made.
  HomeRightMenu::prepareIcons(devicePixelRatioF());

  makeControllerPanels();

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _titleBar = new TessardTitleBar(wm, _updates, _firmware, [this] { toggleTheme(); }, this);
  column->addWidget(_titleBar);
  _divider = new QWidget(this);
  _divider->setObjectName(QStringLiteral("titleDivider"));
  _divider->setFixedHeight(1);
  _divider->setAutoFillBackground(true);
  column->addWidget(_divider);

  makeShell(column);

  paintAsDivider(_divider);

  _updateOverlay = new OverlayFrame(_updates, this);
  _updateOverlay->setObjectName(QStringLiteral("updateOverlay"));
  _firmwareOverlay = new OverlayFrame(_firmware, this);
  _firmwareOverlay->setObjectName(QStringLiteral("firmwareOverlay"));

  if (_wm) {
    QPointer<TessardApp> self(this);
    _close = std::make_unique<CloseSequence>(
        CloseSequence::Steps{[self] {
                               if (self) self->setClosing();
                             },
                             [wm] { wm->destroy(); }, std::move(close.endProcess)},
        std::move(close.delay));
    _close->attach(_wm);
  }

  connect(_locale, &LocaleController::changed, this, &TessardApp::onLocale);
  // Off screen (minimised, unmapped) nothing of the live views is seen, on any page: the stream's
  // items wait on the client's side until the window is back, or until so many wait that they
  // come together, so they do not wake the app one by one. Not before the window has been on
  // screen: the views of a window being made take each item as it comes.
  _exposure = new WindowExposure(this, [this] { followExposure(); });
  followExposure();
  if (qEnvironmentVariableIsSet("TESSARD_FRAME_TIMES")) new FrameTimes(this);
}

void TessardApp::followExposure() {
  if (_exposure->exposed()) {
    _exposedOnce = true;
    _hub->releaseStream(this);
  } else if (_exposedOnce) {
    _hub->holdStream(this);
  }
}

void TessardApp::followThemeFades() {
  Theme& theme = Theme::instance();
  theme.setFontFallbacks(_locale->active().fontFamilyFallback());
  theme.setAnimationsEnabled(true);
  theme.setMode(ThemeMode::dark);  // every start is dark
  theme.applyToApplication();
  connect(&theme, &Theme::aboutToChangeMode, this, [this] {
    if (_closing || !isVisible() || !Theme::instance().animationsEnabled()) return;
    // What is on screen, a fade still running included, is what fades out.
    if (!_fadeLooks) _fadeLooks = std::make_unique<FadeLooks>();
    takeShownLook(this, _fadeLooks->old);
    delete findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly);
    new FadeOverlay(&_fadeLooks->old, &_fadeLooks->fresh, this);
  });
  connect(&theme, &Theme::changed, this, qOverload<>(&QWidget::update));
}

void TessardApp::makeControllerPanels() {
  _updateController = new UpdateController(_hub, this);
  _firmwareController = new FirmwareController(_hub, this);
  _updates = new ControllerPanel<UpdateController>(
      _updateController,
      [this](QWidget* parent) { return new SoftwareUpdatePanel(_updateController, parent); }, this);
  _firmware = new ControllerPanel<FirmwareController>(
      _firmwareController,
      [this](QWidget* parent) {
        return new FirmwarePanel(
            _firmwareController,
            [this](const v1::FirmwareInfo& info) { startFirmwareUpdate(info); },
            [this] { manageFirmware(); }, parent);
      },
      this);
}

void TessardApp::makeShell(QVBoxLayout* column) {
  DeviceHub* hub = _hub;
  _shell = new AppShell([hub] { return hub->connectedGroups(); },
                        [this](int index, QWidget* parent) {
                          return createPage(index,
                                            PageContext{parent, _hub, _locale, _updates, _firmware,
                                                        [this] { return std::move(_bringUp); }});
                        },
                        this);
  connect(_hub, &DeviceHub::changed, _shell->sidebar(), &Sidebar::refresh);
  _shell->sidebar()->setLastSeenSource([hub]() -> std::optional<QSet<QString>> {
    if (!hub->outage()) return std::nullopt;
    return hub->lastSeenGroups();
  });
  connect(_hub, &DeviceHub::outageChanged, _shell->sidebar(), &Sidebar::refresh);
  column->addWidget(_shell, 1);
  connect(_shell, &AppShell::selectedIndexChanged, this, &TessardApp::selectedPageChanged);
  // The settings page has no place that could say the service is down: the start screen, which
  // says it, is brought into view, and the page comes back once the restarted service serves,
  // unless the user has gone elsewhere meanwhile.
  connect(_hub, &DeviceHub::outageChanged, this, [this] {
    if (_hub->outage()) {
      if (!_pageBeforeOutage && selectedPage() == kSettingsPage) {
        _pageBeforeOutage = kSettingsPage;
        selectPage(0);
      }
    } else if (const std::optional<int> page = std::exchange(_pageBeforeOutage, std::nullopt)) {
      if (selectedPage() == 0) selectPage(*page);
    }
  });
  connect(_shell, &AppShell::selectedIndexChanged, this, [this](int index) {
    if (index != 0) _pageBeforeOutage.reset();
  });
}

TessardApp::~TessardApp() {
  // Views first (they use the controllers and the hub), then the controllers, then the hub. A
  // fade still running goes before the pictures it shows. Nothing follows the window from here.
  delete _exposure;
  delete findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly);
  delete _firmwareOverlay;
  delete _updateOverlay;
  delete _titleBar;
  delete _shell;
  delete _updates;
  delete _firmware;
  delete _updateController;
  delete _firmwareController;
  _hub->dispose();
}

void TessardApp::onLocale() {
  const AppLanguage language = _locale->active();
  applyAppLanguage(language);
  Theme::instance().setFontFallbacks(language.fontFamilyFallback());
}

ThemeMode TessardApp::themeMode() const { return Theme::instance().mode(); }

void TessardApp::toggleTheme() { setThemeMode(Theme::toggled(themeMode())); }

void TessardApp::setThemeMode(ThemeMode mode) { Theme::instance().setMode(mode); }

int TessardApp::selectedPage() const { return _shell->selectedIndex(); }

void TessardApp::selectPage(int index) { _shell->setSelectedIndex(index); }

void TessardApp::manageFirmware() {
  _firmware->closePanel();
  selectPage(kSettingsPage);
}

void TessardApp::startFirmwareUpdate(const v1::FirmwareInfo& info) {
  TessardConnection* connection = _hub->connection();
  if (!connection) return;
  // A copy: the controller's list may change while the dialog runs.
  const v1::FirmwareInfo device = info;
  _firmwareController->closePanel();
  QPointer<TessardApp> self(this);
  const bool flashed =
      FirmwareUpdateDialog::show(this, connection, QString::fromStdString(device.display_name()),
                                 QString::fromStdString(device.model_id()));
  if (!self) return;
  if (flashed) {
    _firmwareController->refreshAfterFlash(QString::fromStdString(device.model_id()),
                                           device.latest_version());
  } else {
    _firmwareController->check();
  }
}

void TessardApp::setClosing() {
  if (_closing) return;
  _closing = true;
  Theme::instance().setAnimationsEnabled(false);
  if (auto* fade = findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly))
    delete fade;
  update();
  emit closingChanged();
}

void TessardApp::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutOverlays();
}

void TessardApp::layoutOverlays() {
  _updateOverlay->relayout();
  _firmwareOverlay->relayout();
  // Its pictures are of the old size.
  delete findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly);
}

void TessardApp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().background);
  // Posted now, so that they start once this frame is out.
  if (!std::exchange(_drawn, true) && startSettled() && !std::exchange(_pagesStarted, true))
    QTimer::singleShot(0, _shell, &AppShell::makeRemainingPages);
}

bool TessardApp::startSettled() const {
  // A start screen of a test's own, or none: nothing to wait for.
  if (!_startState) return true;
  const DaemonPhase phase = _startState->phase();
  return phase == DaemonPhase::connected || phase == DaemonPhase::error;
}

void TessardApp::makePagesAfterNextFrame() {
  if (_pagesStarted) return;
  QWindow* frame = window()->windowHandle();
  if (!frame) return;  // not shown: the shell makes them by itself
  _pagesStarted = true;
  new AfterNextFrame(frame, _shell, [shell = QPointer<AppShell>(_shell)] {
    if (shell) shell->makeRemainingPages();
  });
}

}  // namespace tessard::app

#include "moc_tessard_app.cpp"
