#include "app/widgets/device_gate.h"

#include "app/core/theme_styles.h"
#include "app/widgets/blur.h"
#include "app/widgets/cached_height_label.h"
#include "app/widgets/device_card.h"
#include "app/widgets/line_icons.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPicture>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <memory>
#include <utility>

namespace tessard::app {

namespace {

// A plug with a slash through it, drawn in one colour; for a notice a warning mark.
class UsbOffIcon : public QWidget {
 public:
  explicit UsbOffIcon(QWidget* parent) : QWidget(parent) { setFixedSize(40, 40); }
  QColor color;
  bool warning = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (warning) {
      paintSettingsIcon(p, SettingsIcon::warning, width(), color);
      return;
    }
    p.scale(width() / 24.0, height() / 24.0);
    paintDeviceIcon(p, DeviceIcon::usbOff, color);
  }
};

}  // namespace

class GateLayer : public QWidget {
 public:
  explicit GateLayer(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("gateCard"));
    auto* v = new QVBoxLayout(_card);
    v->setContentsMargins(32, 28, 32, 28);
    v->setSpacing(12);
    _icon = new UsbOffIcon(_card);
    v->addWidget(_icon, 0, Qt::AlignHCenter);
    title = new CachedHeightLabel(_card);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    v->addWidget(title);
    body = new CachedHeightLabel(_card);
    body->setTextFormat(Qt::PlainText);
    body->setAlignment(Qt::AlignCenter);
    body->setWordWrap(true);
    v->addWidget(body);
    retry = new QPushButton(_card);
    retry->setObjectName(QStringLiteral("gateRetry"));
    retry->setCursor(Qt::PointingHandCursor);
    retry->hide();
    v->addWidget(retry, 0, Qt::AlignHCenter);
    restyle();
  }
  void setWarning(bool on) {
    _icon->warning = on;
    _icon->update();
  }

  void restyle() {
    const ThemeColors& t = Theme::current();
    _card->setStyleSheet(
        QStringLiteral("#gateCard{background:%1;border:1px solid %2;border-radius:10px;}")
            .arg(cssColor(t.deviceSurface), cssColor(t.deviceBorder)));
    _icon->color = withAlpha(t.cardLabel, 0.65);
    _icon->update();
    title->setFont(deviceFont(20, QFont::Bold));
    title->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;").arg(cssColor(t.cardLabel)));
    body->setFont(deviceFont(14));
    body->setStyleSheet(QStringLiteral("color:%1;background:transparent;")
                            .arg(cssColor(withAlpha(t.cardLabel, 0.7))));
    retry->setFont(Theme::instance().font(14, QFont::Medium));
    retry->setStyleSheet(retryButtonStyle());
    place();
    update();
  }

  void place() {
    const int w = std::max(0, std::min(420, width() - 32));
    _card->setFixedWidth(w);
    _card->adjustSize();
    const QSize s(w, _card->heightForWidth(w) > 0 ? _card->heightForWidth(w)
                                                  : _card->sizeHint().height());
    _card->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
  }

  QImage picture;  // the blurred grab of the child, in pixels
  // A picture of the given size over the pixels of the last one. They are kept while the gate is
  // closed, with room to grow: a fresh picture at scale 2 is 15 MB that the kernel hands over
  // page by page, about as long as the blur itself, on every step of a resize.
  QImage& canvas(QSize size, qreal dpr) {
    const size_t bytes = static_cast<size_t>(size.width()) * 4 * size.height();
    if (bytes > _bytes) {
      picture = QImage();
      _bytes = bytes + bytes / 8;
      _pixels.reset(new uchar[_bytes]);
    }
    picture = QImage(_pixels.get(), size.width(), size.height(), size.width() * 4,
                     QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    return picture;
  }
  bool showsSize(QSize size) const { return !picture.isNull() && picture.size() == size; }
  void dropPicture() {
    picture = QImage();
    _pixels.reset();
    _bytes = 0;
  }
  QLabel* title;
  QLabel* body;
  QPushButton* retry;

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setClipRect(rect());
    if (!picture.isNull()) p.drawImage(QPointF(0, 0), picture);
    p.fillRect(rect(), Theme::current().gateTint);
  }
  // The layer takes every pointer event so none reaches the child beneath.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override { e->accept(); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { e->accept(); }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void wheelEvent(QWheelEvent* e) override { e->accept(); }

 private:
  QFrame* _card;
  UsbOffIcon* _icon;
  std::unique_ptr<uchar[]> _pixels;
  size_t _bytes = 0;
};

DeviceGate::DeviceGate(QWidget* child, QWidget* parent)
    : QWidget(parent), _layer(new GateLayer(this)) {
  _layer->hide();
  // A gate that covers nothing restyles its card when it next covers the page: a card of sheets
  // and wrapped texts laid out again costs a theme change a millisecond on every device page.
  followTheme(this, [this] {
    _pictureStale = true;
    if (!covered()) {
      _layerStale = true;
      return;
    }
    _layer->restyle();
    refreshPicture();
  });
  connect(_layer->retry, &QPushButton::clicked, this, &DeviceGate::retryClicked);
  if (child) setChild(child);
  setDeviceName(QString());
}

void DeviceGate::setChild(QWidget* child) {
  if (_child == child) return;
  if (_child) delete _child.data();
  _child = child;
  if (child) {
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
    _layer->raise();
  }
  apply();
}

void DeviceGate::setConnected(bool connected) {
  if (_connected == connected) return;
  const bool wasCovered = covered();
  _connected = connected;
  if (covered() != wasCovered) apply();
}

void DeviceGate::setDeviceName(const QString& name) {
  _deviceName = name;
  showTexts();
}

QString outageTitle(const AppLocalizations& l, const ServiceOutage& outage) {
  switch (outage.phase) {
    case DaemonPhase::error: return l.homeDaemonError();
    case DaemonPhase::starting: return l.homeDaemonStarting();
    case DaemonPhase::connecting:
    case DaemonPhase::connected: break;  // connected: until the restarted service's first item
  }
  return l.homeDaemonConnecting();
}

void DeviceGate::setOutage(const std::optional<ServiceOutage>& outage) {
  if (outage == _outage) return;
  const bool wasCovered = covered();
  _outage = outage;
  showTexts();
  if (covered() != wasCovered) {
    apply();
  } else if (covered()) {
    // Once the page beneath has taken the new state (its toolbar's status).
    refreshPictureLater();
  }
}

void DeviceGate::refreshPictureLater() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!covered() || !isVisible()) {
          _pictureStale = true;
          return;
        }
        // A page just shown or just changed may still have layouts to redo (a stack sizes its
        // page after showing it, a bar refits its texts on its resize): the picture shows the
        // page as they leave it. When they left it as it was pictured, the picture stands.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (!pictureCurrent()) return refreshPicture();
        const size_t signature = pageSignature();
        if (signature != _pictureSignature) refreshPicture(signature);
      },
      Qt::QueuedConnection);
}

void DeviceGate::showTexts() {
  const AppLocalizations* l = AppLocalizations::current();
  if (!l) return;
  const bool failed = _outage && _outage->phase == DaemonPhase::error;
  if (_outage) {
    _layer->title->setText(outageTitle(*l, *_outage));
    _layer->body->setText(failed ? _outage->error : QString());
  } else {
    _layer->title->setText(l->deviceGateTitle(_deviceName));
    _layer->body->setText(l->deviceGateBody(_deviceName));
  }
  _layer->body->setVisible(!_layer->body->text().isEmpty());
  _layer->setWarning(_outage.has_value());
  _layer->retry->setText(l->actionRetry());
  _layer->retry->setVisible(failed);
  _layer->place();
}

QPushButton* DeviceGate::retryButton() const { return _layer->retry; }

QWidget* DeviceGate::layer() const { return covered() ? _layer : nullptr; }
QString DeviceGate::titleText() const { return _layer->title->text(); }
QString DeviceGate::bodyText() const { return _layer->body->text(); }

QSize DeviceGate::sizeHint() const { return _child ? _child->sizeHint() : QSize(420, 300); }
QSize DeviceGate::minimumSizeHint() const { return _child ? _child->minimumSizeHint() : QSize(); }

void DeviceGate::apply() {
  if (!covered()) {
    _layer->hide();
    _layer->dropPicture();
    _pictureStale = true;
    if (_child) _child->setEnabled(true);
    return;
  }
  if (_child) {
    // The picture shows the page as it was; then the page stops taking input and focus.
    refreshPicture();
    // Again once the page has laid out what changed with the disconnect.
    refreshPictureLater();
    _child->setEnabled(false);
    if (_child->isAncestorOf(QApplication::focusWidget()))
      QApplication::focusWidget()->clearFocus();
  }
  if (std::exchange(_layerStale, false)) _layer->restyle();
  _layer->setGeometry(rect());
  _layer->show();
  _layer->raise();
}

bool DeviceGate::pictureCurrent() const {
  return !_pictureStale && _child && _layer->showsSize(_child->size() * devicePixelRatioF());
}

void DeviceGate::refreshPicture(std::optional<size_t> signature) {
  // render() of a widget not shown yet first lays out and resizes its whole window (which may be
  // still in its constructor) and brings the gate's own resize back here; showEvent pictures it.
  if (!isVisible()) {
    _pictureStale = true;
    return;
  }
  if (!_child || _child->size().isEmpty()) {
    _layer->dropPicture();
    return;
  }
  _pictureStale = false;
  _pictureSignature = signature ? *signature : pageSignature();
  // The page on the theme's background (a grab would put the palette's behind it), blurred where
  // it lies.
  const qreal dpr = devicePixelRatioF();
  QImage& picture = _layer->canvas(_child->size() * dpr, dpr);
  picture.fill(Theme::current().background);
  {
    QPainter p(&picture);
    _child->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  blurInPlace(picture, kGateBlurSigma * dpr);
  _layer->update();
}

// What the page paints, as a hash of its painting recorded (a few milliseconds, where the
// picture and its blur take tens): the same painting gives the same pixels.
size_t DeviceGate::pageSignature() const {
  QPicture painting;
  {
    QPainter p(&painting);
    _child->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  return qHashMulti(qHashBits(painting.data(), painting.size()), _child->size(), devicePixelRatioF(),
                    Theme::current().background.rgba());
}

void DeviceGate::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
  _layer->setGeometry(rect());
  if (covered()) refreshPicture();
}

void DeviceGate::showEvent(QShowEvent*) {
  if (!covered()) return;
  // Shown again with nothing changed meanwhile, the first frame shows the last picture: a blur
  // at scale 2 takes most of a hundred milliseconds, and the one below follows a turn later.
  if (!pictureCurrent()) refreshPicture();
  refreshPictureLater();
}

void DeviceGate::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) {
    showTexts();
    _pictureStale = true;  // the page's texts change with it
  }
}

}  // namespace tessard::app

#include "moc_device_gate.cpp"
