#include "app/shell/tessard_app.h"

#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/update_controller.h"
#include "app/core/theme.h"
#include "app/host/app_host.h"
#include "app/shell/app_shell.h"
#include "app/shell/overlay_frame.h"
#include "app/shell/pages.h"
#include "app/shell/panel_controller.h"
#include "app/shell/sidebar.h"
#include "app/shell/title_bar.h"
#include "app/widgets/firmware_panel.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/software_update_panel.h"
#include "app/l10n/language_switch.h"
#include "app/l10n/locale_controller.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QLocale>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tessard::app {
namespace {

// The old look, fading out over the new one.
class FadeOverlay : public QWidget {
 public:
  FadeOverlay(QPixmap picture, QWidget* parent) : QWidget(parent), _picture(std::move(picture)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setObjectName(QStringLiteral("themeFade"));
    setGeometry(parent->rect());
    _animation.setStartValue(1.0);
    _animation.setEndValue(0.0);
    _animation.setDuration(200);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
      _opacity = v.toReal();
      update();
    });
    connect(&_animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
    show();
    raise();
    _animation.start();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setOpacity(_opacity);
    p.drawPixmap(0, 0, _picture);
  }

 private:
  QPixmap _picture;
  QVariantAnimation _animation;
  qreal _opacity = 1.0;
};

}  // namespace

TessardApp::TessardApp(host::WindowManager* wm, QWidget* parent, CloseOptions close)
    : QWidget(parent), _wm(wm) {
  setObjectName(QStringLiteral("tessardApp"));
  setWindowTitle(QStringLiteral("Quendral Tessard"));  // the same in every language
  _hub = new DeviceHub(this);
  _locale = new LocaleController(this);
  applyAppLanguage(_locale->active());  // the catalogue before any view asks for a text

  Theme& theme = Theme::instance();
  theme.setAnimationsEnabled(true);
  theme.setMode(ThemeMode::dark);  // every start is dark
  theme.applyToApplication();
  connect(&theme, &Theme::aboutToChangeMode, this, [this] {
    if (_closing || !isVisible() || !Theme::instance().animationsEnabled()) return;
    if (auto* old = findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly)) delete old;
    new FadeOverlay(grab(), this);
  });
  connect(&theme, &Theme::changed, this, qOverload<>(&QWidget::update));

  _updateController = new UpdateController(_hub, this);
  _firmwareController = new FirmwareController(_hub, this);
  _updates = new ControllerPanel<UpdateController>(
      _updateController,
      [this](QWidget* parent) { return new SoftwareUpdatePanel(_updateController, parent); }, this);
  _firmware = new ControllerPanel<FirmwareController>(
      _firmwareController,
      [this](QWidget* parent) {
        return new FirmwarePanel(
            _firmwareController, [this](const v1::FirmwareInfo& info) { startFirmwareUpdate(info); },
            [this] { manageFirmware(); }, parent);
      },
      this);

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

  DeviceHub* hub = _hub;
  _shell = new AppShell([hub] { return hub->connectedGroups(); },
                        [this](int index, QWidget* parent) {
                          return createPage(index, PageContext{parent, _hub, _locale, _updates, _firmware});
                        },
                        this);
  connect(_hub, &DeviceHub::changed, _shell->sidebar(), &Sidebar::refresh);
  column->addWidget(_shell, 1);
  connect(_shell, &AppShell::selectedIndexChanged, this, &TessardApp::selectedPageChanged);

  auto paintDivider = [this] {
    QPalette pal = _divider->palette();
    pal.setColor(QPalette::Window, Theme::current().divider);
    _divider->setPalette(pal);
  };
  paintDivider();
  connect(&theme, &Theme::changed, this, paintDivider);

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
  Theme::instance().setFontFallbacks(_locale->active().fontFamilyFallback());
  _locale->_load();
}

TessardApp::~TessardApp() {
  // Views first (they use the controllers and the hub), then the controllers, then the hub.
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
  const bool flashed = FirmwareUpdateDialog::show(this, connection, QString::fromStdString(device.display_name()),
                                                  QString::fromStdString(device.model_id()));
  if (!self) return;
  if (flashed) {
    _firmwareController->refreshAfterFlash(QString::fromStdString(device.model_id()), device.latest_version());
  } else {
    _firmwareController->check();
  }
}

void TessardApp::setClosing() {
  if (_closing) return;
  _closing = true;
  Theme::instance().setAnimationsEnabled(false);
  if (auto* fade = findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly)) delete fade;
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
  if (auto* fade = findChild<QWidget*>(QStringLiteral("themeFade"), Qt::FindDirectChildrenOnly)) fade->setGeometry(rect());
}

void TessardApp::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().background);
}

}  // namespace tessard::app
