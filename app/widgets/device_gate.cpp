#include "app/widgets/device_gate.h"

#include "app/core/theme_styles.h"
#include "app/widgets/device_card.h"
#include "app/widgets/line_icons.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// ---- blur ----

QVector<float> gaussianKernel(double sigma) {
  if (sigma <= 0) return {1.0f};
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  QVector<float> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
    k[i + radius] = static_cast<float>(v);
    sum += v;
  }
  for (float& v : k) v = static_cast<float>(v / sum);
  return k;
}

namespace {

// Pixels of four float channel sums (alpha, red, green, blue).
struct Sums {
  float c[4];
};

inline void addTap(Sums& s, float f, const float* p) {
  s.c[0] += f * p[0];
  s.c[1] += f * p[1];
  s.c[2] += f * p[2];
  s.c[3] += f * p[3];
}

inline void store(float* out, const Sums& s) { std::copy(s.c, s.c + 4, out); }

// out[x] = sum over i of k[i] * taps[i][x], for n pixels: each channel's sum starts at zero and
// takes the taps one by one in kernel order, as a plain per-pixel loop does, so the result is
// the same to the bit. Eight pixels at a time keep the sums in registers (one vector each).
void convolve(float* __restrict out, const float* const* taps, const float* k, int count, int n) {
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    Sums s[8] = {};
    for (int i = 0; i < count; ++i) {
      const float f = k[i];
      const float* p = taps[i] + x * 4;
      addTap(s[0], f, p);
      addTap(s[1], f, p + 4);
      addTap(s[2], f, p + 8);
      addTap(s[3], f, p + 12);
      addTap(s[4], f, p + 16);
      addTap(s[5], f, p + 20);
      addTap(s[6], f, p + 24);
      addTap(s[7], f, p + 28);
    }
    for (int j = 0; j < 8; ++j) store(out + (x + j) * 4, s[j]);
  }
  for (; x < n; ++x) {
    Sums s = {};
    for (int i = 0; i < count; ++i) addTap(s, k[i], taps[i] + x * 4);
    store(out + x * 4, s);
  }
}

// A channel sum as a byte: rounded half away from zero (lround, without its call) and clamped.
// The sums are never negative; double holds float + 0.5 exactly.
inline int toByte(float v) {
  return v <= 0 ? 0 : std::min(static_cast<int>(static_cast<double>(v) + 0.5), 255);
}

// The runs [begin, end) of indices where live(i) holds, in order.
template <typename Live, typename Run>
void forEachRun(int n, Live live, Run run) {
  for (int i = 0; i < n;) {
    if (!live(i)) {
      ++i;
      continue;
    }
    const int begin = i;
    while (i < n && live(i)) ++i;
    run(begin, i);
  }
}

}  // namespace

QImage gaussianBlur(const QImage& source, double sigma, const QRect& region) {
  QImage src = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QRect out = region & src.rect();
  if (src.isNull() || out.isEmpty()) return QImage();
  if (sigma <= 0) return src.copy(out);
  const QVector<float> k = gaussianKernel(sigma);
  const int r = (k.size() - 1) / 2;
  const int w = src.width(), h = src.height(), ow = out.width();
  // Horizontal pass into floats for the rows the vertical pass reads, vertical pass back. A pixel
  // whose taps all read transparent pixels is transparent: such pixels are skipped, which gives
  // the same result as summing their zeros.
  const int y0 = std::max(out.top() - r, 0), y1 = std::min(out.bottom() + r, h - 1);
  const qsizetype rows = y1 - y0 + 1;
  QVector<float> tmp(rows * ow * 4, 0.0f);
  QVector<quint8> live(rows * ow, 0);  // the pixel of tmp may be other than zero
  QVector<const float*> taps(2 * r + 1);
  {
    // One source row from out.left() - r to out.right() + r, the border pixel repeated outside.
    const int span = ow + 2 * r;
    QVector<float> line(static_cast<qsizetype>(span) * 4);
    QVector<int> lit(span + 1);  // lit[i]: opaque-or-coloured pixels before index i
    for (int y = y0; y <= y1; ++y) {
      const QRgb* in = reinterpret_cast<const QRgb*>(src.constScanLine(y));
      lit[0] = 0;
      for (int i = 0; i < span; ++i) {
        const QRgb p = in[std::clamp(out.left() - r + i, 0, w - 1)];
        float* f = line.data() + static_cast<qsizetype>(i) * 4;
        f[0] = qAlpha(p); f[1] = qRed(p); f[2] = qGreen(p); f[3] = qBlue(p);
        lit[i + 1] = lit[i] + (p != 0);
      }
      if (lit[span] == 0) continue;
      float* acc = tmp.data() + static_cast<qsizetype>(y - y0) * ow * 4;
      quint8* alive = live.data() + static_cast<qsizetype>(y - y0) * ow;
      // Output x reads line indices x .. x + 2r.
      forEachRun(
          ow, [&](int x) { return lit[x + 2 * r + 1] > lit[x]; },
          [&](int a, int b) {
            for (int i = 0; i <= 2 * r; ++i)
              taps[i] = line.constData() + static_cast<qsizetype>(a + i) * 4;
            convolve(acc + a * 4, taps.constData(), k.constData(), 2 * r + 1, b - a);
            std::fill(alive + a, alive + b, quint8(1));
          });
    }
  }
  QImage dst(ow, out.height(), QImage::Format_ARGB32_Premultiplied);
  dst.setDevicePixelRatio(source.devicePixelRatio());
  dst.fill(Qt::transparent);
  // Per column, how many live pixels the rows of the current output row's window hold.
  QVector<int> count(ow, 0);
  int lo = 0, hi = -1;  // the window's rows, relative to y0
  QVector<float> acc(static_cast<qsizetype>(ow) * 4);
  for (int y = out.top(); y <= out.bottom(); ++y) {
    const int wantLo = std::max(y - r, 0) - y0, wantHi = std::min(y + r, h - 1) - y0;
    for (; hi < wantHi; ++hi)
      for (int x = 0; x < ow; ++x) count[x] += live[static_cast<qsizetype>(hi + 1) * ow + x];
    for (; lo < wantLo; ++lo)
      for (int x = 0; x < ow; ++x) count[x] -= live[static_cast<qsizetype>(lo) * ow + x];
    QRgb* line = reinterpret_cast<QRgb*>(dst.scanLine(y - out.top()));
    forEachRun(ow, [&](int x) { return count[x] > 0; }, [&](int a, int b) {
      for (int i = -r; i <= r; ++i) {
        const qsizetype row = std::clamp(y + i, 0, h - 1) - y0;
        taps[i + r] = tmp.constData() + (row * ow + a) * 4;
      }
      convolve(acc.data() + a * 4, taps.constData(), k.constData(), 2 * r + 1, b - a);
      for (int x = a; x < b; ++x) {
        const float* p = acc.constData() + x * 4;
        const int ai = toByte(p[0]);
        line[x] = qRgba(std::min(toByte(p[1]), ai), std::min(toByte(p[2]), ai),
                        std::min(toByte(p[3]), ai), ai);
      }
    });
  }
  return dst;
}

QImage gaussianBlur(const QImage& source, double sigma) {
  if (sigma <= 0 || source.isNull())
    return source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return gaussianBlur(source, sigma, source.rect());
}

// ---- DeviceGate ----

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
    title = new QLabel(_card);
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    v->addWidget(title);
    body = new QLabel(_card);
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

  QImage picture;  // the blurred grab of the child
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
};

DeviceGate::DeviceGate(QWidget* child, QWidget* parent)
    : QWidget(parent), _layer(new GateLayer(this)) {
  _layer->hide();
  followTheme(this, [this] {
    _layer->restyle();
    if (covered()) refreshPicture();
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
        if (!covered() || !isVisible()) return;
        // A page just shown or just changed may still have layouts to redo (a stack sizes its
        // page after showing it, a bar refits its texts on its resize): the picture shows the
        // page as they leave it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        refreshPicture();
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
    _layer->picture = QImage();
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
  _layer->setGeometry(rect());
  _layer->show();
  _layer->raise();
}

void DeviceGate::refreshPicture() {
  // render() of a widget not shown yet first lays out and resizes its whole window (which may be
  // still in its constructor) and brings the gate's own resize back here; showEvent pictures it.
  if (!isVisible()) return;
  if (!_child || _child->size().isEmpty()) {
    _layer->picture = QImage();
    return;
  }
  // The page on the theme's background (a grab would put the palette's behind it).
  const qreal dpr = devicePixelRatioF();
  QImage grab(_child->size() * dpr, QImage::Format_ARGB32_Premultiplied);
  grab.setDevicePixelRatio(dpr);
  grab.fill(Theme::current().background);
  {
    QPainter p(&grab);
    _child->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  _layer->picture = gaussianBlur(grab, kGateBlurSigma * dpr);
  _layer->update();
}

void DeviceGate::resizeEvent(QResizeEvent*) {
  if (_child) _child->setGeometry(rect());
  _layer->setGeometry(rect());
  if (covered()) refreshPicture();
}

void DeviceGate::showEvent(QShowEvent*) {
  if (!covered()) return;
  refreshPicture();
  refreshPictureLater();
}

void DeviceGate::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) showTexts();
}

}  // namespace tessard::app

#include "moc_device_gate.cpp"
