/*
 * Holds the shared parts of the device pages: theme colours and style sheets, a Gaussian blur,
 * line icons, the card, the gate over a disconnected page and the two toolbars. Many widgets copy
 * colours and texts into labels and style sheets, so a theme change goes through restyle() and a
 * language change through retranslate() or changeEvent(). The gate renders its child into an
 * image, blurs it and shows it on a layer above the disabled child. The device toolbar keeps the
 * whole button texts in a map and breaks them over two lines as room runs out. The profile toolbar
 * shows localised names but emits wire names.
 */
#include "app/widgets/device_controls.h"

#include "l10n/app_localizations.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QApplication>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {
namespace {

bool dark(ThemeMode m) { return m == ThemeMode::dark; }

// Scales the alpha the colour already has instead of replacing it: a factor of 0.5 on a colour at
// alpha 0.8 gives 0.4.
QColor withAlpha(QColor c, double a) {
  c.setAlphaF(static_cast<float>(c.alphaF() * a));
  return c;
}

// Alpha is written as an integer from 0 to 255, like the channels, so a half-transparent colour
// ends in 128 and not in 0.5.
QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QFont fontOf(int px, QFont::Weight w = QFont::Normal) { return Theme::instance().font(px, w); }

const AppLocalizations& l10n(const QWidget* w) { return AppLocalizations::of(w); }

}  // namespace

// ---- colours ----

QColor deviceBorder(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF3C3C3C : 0xFFDCDCDC); }
// The fill is a faint veil, light in dark mode and dark in light mode, so what lies beneath the
// card shows through it.
QColor deviceCardFill(ThemeMode m) {
  return dark(m) ? withAlpha(Qt::white, 0.045) : withAlpha(Qt::black, 0.025);
}
QColor cardLabel(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFFF0F0F0 : 0xFF11110F); }
QColor cardLabelMuted(ThemeMode m) { return withAlpha(cardLabel(m), 0.55); }
QColor deviceSurface(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF202228 : 0xFFFFFFFF); }
QColor controlTrack(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF2E3038 : 0xFFE6E6E6); }
QColor handleOutline(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF00FFFF : kAccentColor); }
// The tint's alpha byte 0xCC is 204 of 255, or 80 percent, so a fifth of the blurred picture stays
// visible. fromRgba() keeps that byte, where fromRgb() would make the colour opaque.
QColor gateTint(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xCC101114 : 0xCCF4F4F4); }

// The marks are numbered by argument, not by place: %5, the focus colour, stands before %4, the
// disabled colour, which is used twice. A new colour has to be added at the matching place in
// arg().
QString outlinedButtonStyle(ThemeMode m) {
  return QStringLiteral(
             "QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:6px;"
             "padding:6px 14px;font-size:14px;font-weight:600;}"
             "QPushButton:hover{background:%3;}"
             "QPushButton:focus{border-color:%5;}"
             "QPushButton:disabled{color:%4;border-color:%4;}")
      .arg(css(cardLabel(m)), css(deviceBorder(m)), css(withAlpha(cardLabel(m), 0.08)),
           css(withAlpha(cardLabel(m), 0.3)), css(QColor::fromRgba(kAccentColor)));
}

// The border has the fill's own colour and so stays unseen until focus recolours it. Leaving it
// out would make the button smaller than an outlined one and let it jump when it gets focus.
QString filledButtonStyle(ThemeMode m) {
  const QColor accent = QColor::fromRgba(kAccentColor);
  return QStringLiteral(
             "QPushButton{background:%1;color:black;border:1px solid %1;border-radius:6px;"
             "padding:6px 14px;font-size:14px;font-weight:600;}"
             "QPushButton:hover{background:%2;}"
             "QPushButton:focus{border-color:%4;}"
             "QPushButton:disabled{background:%3;border-color:transparent;color:rgba(0,0,0,110);}")
      .arg(css(accent), css(accent.lighter(115)), css(withAlpha(accent, 0.35)),
           css(cardLabel(m)));
}

// ---- profile names ----

QString profileDisplayName(const QString& wireName, const QString& localisedDefault) {
  // The default profile alone has a translated name; other names pass unchanged, whatever the
  // language.
  return wireName == kDefaultProfile ? localisedDefault : wireName;
}

// The reverse of profileDisplayName(): the localised default name turns back into the wire name,
// so saving under it addresses the default profile. The comparison is exact, spaces included,
// which is why the save button trims the text first.
QString profileWireName(const QString& text, const QString& localisedDefault) {
  return text == localisedDefault ? kDefaultProfile : text;
}

QString profileDisplayName(const QString& wireName) {
  const AppLocalizations* l = AppLocalizations::current();
  // Without a catalogue the wire name stands in for the translation, so the default profile is
  // shown by its wire name instead of an empty text.
  return profileDisplayName(wireName, l ? l->profileDefault() : kDefaultProfile);
}

QString profileWireName(const QString& text) {
  const AppLocalizations* l = AppLocalizations::current();
  return profileWireName(text, l ? l->profileDefault() : kDefaultProfile);
}

// ---- blur ----

QVector<float> gaussianKernel(double sigma) {
  // The single weight 1 leaves pixels as they are, and returning here keeps a zero sigma out of
  // the division below.
  if (sigma <= 0) return {1.0f};
  // Three sigmas on each side hold nearly the whole bell. A sigma of 2 gives radius 6 and 13
  // weights, a sigma of 0.5 gives radius 2 and 5 weights.
  const int radius = static_cast<int>(std::ceil(3.0 * sigma));
  QVector<float> k(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double v = std::exp(-(i * i) / (2.0 * sigma * sigma));
    k[i + radius] = static_cast<float>(v);
    sum += v;
  }
  // The weights have to add up to 1, or an evenly coloured area would change its brightness.
  // Dividing by the sum also makes up for the tails cut off beyond the radius.
  for (float& v : k) v = static_cast<float>(v / sum);
  return k;
}

namespace {

// Pixels of four float channel sums (alpha, red, green, blue).
struct Sums {
  // The order is that of a pixel in the float buffers, so store() can copy the four values as one
  // block.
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
      // Each tap is the first pixel of its own row or shifted row; x counts pixels and the buffers
      // hold four floats for each, hence the factor 4.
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
  // The pixels left over from the blocks go one at a time: 19 pixels are two blocks of eight and
  // three single ones.
  for (; x < n; ++x) {
    Sums s = {};
    for (int i = 0; i < count; ++i) addTap(s, k[i], taps[i] + x * 4);
    store(out + x * 4, s);
  }
}

// A channel sum as a byte: rounded half away from zero (lround, without its call) and clamped.
// The sums are never negative; double holds float + 0.5 exactly.
inline int toByte(float v) { return v <= 0 ? 0 : std::min(static_cast<int>(static_cast<double>(v) + 0.5), 255); }

// The runs [begin, end) of indices where live(i) holds, in order.
template <typename Live, typename Run>
void forEachRun(int n, Live live, Run run) {
  // With live indices 2, 3 and 6 out of 8 this calls run(2, 4) and run(6, 7). The end is the first
  // index that failed, so the scan goes on from there.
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

// Blurs in two passes, rows and then columns, which for a Gaussian equals the square kernel but
// costs 2(2r + 1) taps a pixel instead of (2r + 1) squared. The result has the size of the region
// clipped to the image, and a region wholly outside gives a null image. Working on premultiplied
// pixels keeps transparent ones from bleeding their colour into the edges.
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
  // The vertical pass reads r rows beyond the output on both sides. For output rows 10 to 19 of a
  // 100-row image and r = 6 these are rows 4 to 25, so y0 is 4 and rows is 22.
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
        // The clamp repeats the border pixel for places left or right of the image, so the blur
        // does not fade towards the image's edges.
        const QRgb p = in[std::clamp(out.left() - r + i, 0, w - 1)];
        float* f = line.data() + static_cast<qsizetype>(i) * 4;
        f[0] = qAlpha(p); f[1] = qRed(p); f[2] = qGreen(p); f[3] = qBlue(p);
        // A running count turns the question whether a span holds a non-zero pixel into one
        // comparison: the counts at its two ends differ exactly when it does.
        lit[i + 1] = lit[i] + (p != 0);
      }
      // tmp and live were filled with zeros, so a wholly transparent row is already right and can
      // be left alone.
      if (lit[span] == 0) continue;
      float* acc = tmp.data() + static_cast<qsizetype>(y - y0) * ow * 4;
      quint8* alive = live.data() + static_cast<qsizetype>(y - y0) * ow;
      // Output x reads line indices x .. x + 2r.
      forEachRun(ow, [&](int x) { return lit[x + 2 * r + 1] > lit[x]; }, [&](int a, int b) {
        // Tap i is the line shifted by i pixels. Output x stands at line index x + r, so weight i
        // falls on the pixel i - r away from it, and the middle weight on the pixel itself.
        for (int i = 0; i <= 2 * r; ++i) taps[i] = line.constData() + static_cast<qsizetype>(a + i) * 4;
        convolve(acc + a * 4, taps.constData(), k.constData(), 2 * r + 1, b - a);
        std::fill(alive + a, alive + b, quint8(1));
      });
    }
  }
  QImage dst(ow, out.height(), QImage::Format_ARGB32_Premultiplied);
  // A new QImage has ratio 1; without the source's ratio a picture from a high-density screen
  // would be painted too large.
  dst.setDevicePixelRatio(source.devicePixelRatio());
  dst.fill(Qt::transparent);
  // Per column, how many live pixels the rows of the current output row's window hold.
  QVector<int> count(ow, 0);
  // An empty window: hi lies before lo, so the first output row adds all the rows it needs.
  int lo = 0, hi = -1;  // the window's rows, relative to y0
  QVector<float> acc(static_cast<qsizetype>(ow) * 4);
  for (int y = out.top(); y <= out.bottom(); ++y) {
    // The window slides down with y, adding rows that enter and taking off rows that leave, so its
    // cost does not grow with the radius. With r = 2, a tall image and output from row 0, the
    // window is rows 0 to 2 at y = 0 and rows 1 to 5 at y = 3. Rows are added before others are
    // taken off, so the counts do not fall below zero.
    const int wantLo = std::max(y - r, 0) - y0, wantHi = std::min(y + r, h - 1) - y0;
    for (; hi < wantHi; ++hi)
      for (int x = 0; x < ow; ++x) count[x] += live[static_cast<qsizetype>(hi + 1) * ow + x];
    for (; lo < wantLo; ++lo)
      for (int x = 0; x < ow; ++x) count[x] -= live[static_cast<qsizetype>(lo) * ow + x];
    QRgb* line = reinterpret_cast<QRgb*>(dst.scanLine(y - out.top()));
    forEachRun(ow, [&](int x) { return count[x] > 0; }, [&](int a, int b) {
      for (int i = -r; i <= r; ++i) {
        // Taps above or below the image repeat its border row. The index stays inside tmp because
        // y0 and y1 were clamped to the same limits.
        const qsizetype row = std::clamp(y + i, 0, h - 1) - y0;
        taps[i + r] = tmp.constData() + (row * ow + a) * 4;
      }
      convolve(acc.data() + a * 4, taps.constData(), k.constData(), 2 * r + 1, b - a);
      for (int x = a; x < b; ++x) {
        const float* p = acc.constData() + x * 4;
        const int ai = toByte(p[0]);
        // A premultiplied colour must not exceed its alpha. The four sums are rounded apart from
        // one another, so a colour could end just above the alpha without this cap.
        line[x] = qRgba(std::min(toByte(p[1]), ai), std::min(toByte(p[2]), ai), std::min(toByte(p[3]), ai), ai);
      }
    });
  }
  return dst;
}

QImage gaussianBlur(const QImage& source, double sigma) {
  // Even without a blur the image is converted, so the caller gets the premultiplied format either
  // way.
  if (sigma <= 0 || source.isNull()) return source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return gaussianBlur(source, sigma, source.rect());
}

// ---- icons ----

namespace {

void paintIcon(QPainter& p, DeviceIcon kind, const QColor& color) {
  // Drawn on a 24 x 24 grid.
  p.setRenderHint(QPainter::Antialiasing);
  // The pen is measured in grid units and scales with the icon: at 48 pixels the 2 unit stroke is
  // 4 pixels wide.
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case DeviceIcon::tune:
      for (int i = 0; i < 3; ++i) {
        const double y = 6 + i * 6;
        p.drawLine(QPointF(4, y), QPointF(20, y));
        p.setBrush(color);
        // The three knobs sit at x = 8, 15 and 11 from top to bottom. The brush is filled for the
        // knob alone and cleared again after it.
        p.drawEllipse(QPointF(i == 1 ? 15 : (i == 0 ? 8 : 11), y), 2.2, 2.2);
        p.setBrush(Qt::NoBrush);
      }
      break;
    case DeviceIcon::outlet:
      p.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
      p.drawLine(QPointF(9.5, 9), QPointF(9.5, 12));
      p.drawLine(QPointF(14.5, 9), QPointF(14.5, 12));
      p.drawLine(QPointF(12, 15.5), QPointF(12, 16.5));
      break;
    case DeviceIcon::restart: {
      // Angles are in sixteenths of a degree, anticlockwise from three o'clock. The arc starts at
      // 100 degrees and runs on for 290, which leaves a gap of 70 degrees at the upper right, with
      // the arrow head near the arc's start.
      p.drawArc(QRectF(5, 5, 14, 14), 100 * 16, 290 * 16);
      QPainterPath head;
      head.moveTo(8.5, 3.5);
      head.lineTo(12.5, 5.2);
      head.lineTo(9.5, 8.5);
      p.drawPath(head);
      break;
    }
    case DeviceIcon::save:
      p.drawRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
      p.drawRect(QRectF(8, 4, 8, 5));
      p.drawRect(QRectF(7.5, 13, 9, 7));
      break;
    case DeviceIcon::undo: {
      QPainterPath arc;
      arc.moveTo(5, 10);
      arc.lineTo(15, 10);
      arc.cubicTo(22, 10, 22, 20, 15, 20);
      arc.lineTo(9, 20);
      p.drawPath(arc);
      p.drawLine(QPointF(5, 10), QPointF(9, 6));
      p.drawLine(QPointF(5, 10), QPointF(9, 14));
      break;
    }
    case DeviceIcon::trash:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(9.5, 4), QPointF(14.5, 4));
      p.drawRoundedRect(QRectF(6.5, 7, 11, 13), 1.5, 1.5);
      p.drawLine(QPointF(10.5, 11), QPointF(10.5, 16));
      p.drawLine(QPointF(13.5, 11), QPointF(13.5, 16));
      break;
    case DeviceIcon::usbOff:
      p.drawRoundedRect(QRectF(8, 2.5, 8, 6), 1.5, 1.5);
      p.drawRoundedRect(QRectF(6, 8.5, 12, 7), 2, 2);
      p.drawLine(QPointF(12, 15.5), QPointF(12, 21.5));
      p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
      break;
  }
}

}  // namespace

// Paints the icon for device ratios 1 and 2, so that QIcon can choose a sharp pixmap for either
// kind of screen. The size is in logical pixels.
QIcon deviceIcon(DeviceIcon kind, const QColor& color, int size) {
  QIcon icon;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    // A painter on a pixmap with a ratio already applies that ratio, so the scale is the same in
    // both rounds: for size 18 it is 0.75, on 18 as on 36 real pixels.
    p.scale(size / 24.0, size / 24.0);
    paintIcon(p, kind, color);
    // Painting has to end before the pixmap is handed over, so that the icon receives the finished
    // picture.
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

// ---- DeviceCard ----

DeviceCard::DeviceCard(QWidget* child, int inset, QWidget* parent)
    : QFrame(parent), _layout(new QVBoxLayout(this)), _inset(inset) {
  _layout->setContentsMargins(inset, inset, inset, inset);
  _layout->setSpacing(0);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  if (child) setChild(child);
}

void DeviceCard::setChild(QWidget* child) {
  // Passing the current child again has to do nothing, or the delete below would destroy the very
  // widget that is then added.
  if (_child == child) return;
  if (_child) delete _child.data();
  _child = child;
  if (child) _layout->addWidget(child);
}

void DeviceCard::setInset(int inset) {
  _inset = inset;
  _layout->setContentsMargins(inset, inset, inset, inset);
}

void DeviceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(deviceBorder(), 1));
  p.setBrush(deviceCardFill());
  // The pen is centred on the path, so half its width is taken off each side to keep the outline
  // whole at the widget's edge.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- CardTitle ----

CardTitle::CardTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  restyle();
  followTheme(this, [this] { restyle(); });
}

void CardTitle::restyle() {
  setFont(fontOf(20, QFont::Bold));
  // One role is changed in a copy of the palette, which leaves the other colours as they were.
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, cardLabel());
  setPalette(pal);
}

// ---- DeviceGate ----

namespace {

// A plug with a slash through it, drawn in one colour.
class UsbOffIcon : public QWidget {
 public:
  explicit UsbOffIcon(QWidget* parent) : QWidget(parent) { setFixedSize(40, 40); }
  // The icon does not follow the theme by itself: GateLayer::restyle() sets this and asks for the
  // repaint.
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.scale(width() / 24.0, height() / 24.0);
    paintIcon(p, DeviceIcon::usbOff, color);
  }
};

}  // namespace

// Covers the gate's child with its blurred picture, a tint and a message card. DeviceGate drives
// it: it calls restyle() on a theme change and place() after new texts, and it fills the picture.
class GateLayer : public QWidget {
 public:
  explicit GateLayer(QWidget* parent) : QWidget(parent) {
    // Qt paints no background here, so while there is no picture the child itself shows through
    // the tint.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    _card = new QFrame(this);
    // The #gateCard selector in restyle() matches this name. Without it the fill and border would
    // also reach the labels inside, since QLabel is a QFrame too and style sheets pass down to
    // children.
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
    restyle();
  }

  void restyle() {
    const ThemeMode m = Theme::instance().mode();
    _card->setStyleSheet(QStringLiteral("#gateCard{background:%1;border:1px solid %2;border-radius:10px;}")
                             .arg(css(deviceSurface(m)), css(deviceBorder(m))));
    _icon->color = withAlpha(cardLabel(m), 0.65);
    _icon->update();
    title->setFont(fontOf(20, QFont::Bold));
    title->setStyleSheet(QStringLiteral("color:%1;background:transparent;").arg(css(cardLabel(m))));
    body->setFont(fontOf(14));
    body->setStyleSheet(
        QStringLiteral("color:%1;background:transparent;").arg(css(withAlpha(cardLabel(m), 0.7))));
    // New fonts change how the texts wrap and how high they are, so the card has to be measured
    // and centred again.
    place();
    update();
  }

  void place() {
    // The card is at most 420 wide and keeps 16 pixels free on each side: a layer of 800 gives
    // 420, one of 300 gives 268. The lower bound of 0 is for a layer narrower than 32.
    const int w = std::max(0, std::min(420, width() - 32));
    _card->setFixedWidth(w);
    _card->adjustSize();
    // Wrapped text gets higher as it gets narrower, so the height is asked for at the final width.
    // The size hint serves if the layout gives no height for a width.
    const QSize s(w, _card->heightForWidth(w) > 0 ? _card->heightForWidth(w) : _card->sizeHint().height());
    _card->setGeometry(QRect(QPoint((width() - s.width()) / 2, (height() - s.height()) / 2), s));
  }

  QImage picture;  // the blurred grab of the child
  QLabel* title;
  QLabel* body;

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setClipRect(rect());
    if (!picture.isNull()) p.drawImage(QPointF(0, 0), picture);
    p.fillRect(rect(), gateTint());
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

DeviceGate::DeviceGate(QWidget* child, QWidget* parent) : QWidget(parent), _layer(new GateLayer(this)) {
  _layer->hide();
  // The layer's colours and the blurred picture both hold the old theme, so both are made anew.
  // While connected there is no picture to keep up to date.
  followTheme(this, [this] {
    _layer->restyle();
    if (!_connected) refreshPicture();
  });
  if (child) setChild(child);
  setDeviceName(QString());
}

void DeviceGate::setChild(QWidget* child) {
  if (_child == child) return;
  if (_child) delete _child.data();
  _child = child;
  if (child) {
    child->setParent(this);
    // The gate has no layout, so the child's area is set by hand, here and in resizeEvent().
    child->setGeometry(rect());
    child->show();
    // A widget given a new parent lands on top of its siblings, so the layer has to be raised
    // above it again.
    _layer->raise();
  }
  apply();
}

void DeviceGate::setConnected(bool connected) {
  if (_connected == connected) return;
  _connected = connected;
  apply();
}

void DeviceGate::setDeviceName(const QString& name) {
  // The name is stored before the catalogue is looked up, so a later language change can still
  // build the texts from it.
  _deviceName = name;
  const AppLocalizations* l = AppLocalizations::current();
  if (!l) return;
  _layer->title->setText(l->deviceGateTitle(name));
  _layer->body->setText(l->deviceGateBody(name));
  // Other texts can need more or fewer lines, which changes the height of the card.
  _layer->place();
}

// Null while connected, so the pointer also tells whether the gate covers the page.
QWidget* DeviceGate::layer() const { return _connected ? nullptr : _layer; }
QString DeviceGate::titleText() const { return _layer->title->text(); }
QString DeviceGate::bodyText() const { return _layer->body->text(); }

// Without a layout Qt would not look at the child, so both hints are passed on by hand, with a
// fixed size as long as there is no child.
QSize DeviceGate::sizeHint() const { return _child ? _child->sizeHint() : QSize(420, 300); }
QSize DeviceGate::minimumSizeHint() const { return _child ? _child->minimumSizeHint() : QSize(); }

// Brings the layer, the picture and the child's enabled state in line with _connected. It runs
// after a change of the connection and after a new child, which has to be covered at once if the
// device is away.
void DeviceGate::apply() {
  if (_connected) {
    _layer->hide();
    // The picture can be as large as the page, so its memory is given back once the layer is
    // hidden.
    _layer->picture = QImage();
    if (_child) _child->setEnabled(true);
    return;
  }
  if (_child) {
    // The picture shows the page as it was; then the page stops taking input and focus.
    refreshPicture();
    // Again once the page has laid out what changed with the disconnect.
    QMetaObject::invokeMethod(this, [this] { if (!_connected) refreshPicture(); }, Qt::QueuedConnection);
    _child->setEnabled(false);
    if (_child->isAncestorOf(QApplication::focusWidget())) QApplication::focusWidget()->clearFocus();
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
  // The image is sized in real pixels: a child of 400 x 300 at ratio 1.5 gives 600 x 450, as sharp
  // as the screen.
  QImage grab(_child->size() * dpr, QImage::Format_ARGB32_Premultiplied);
  grab.setDevicePixelRatio(dpr);
  grab.fill(Theme::current().background);
  {
    // The inner block ends the painter before the image is read by the blur.
    QPainter p(&grab);
    _child->render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
  }
  // The blur counts real pixels, so sigma grows with the ratio and the blur looks equally wide on
  // a screen of any density.
  _layer->picture = gaussianBlur(grab, kGateBlurSigma * dpr);
  _layer->update();
}

void DeviceGate::resizeEvent(QResizeEvent*) {
  // The child is resized before the picture is taken, so the picture shows the page in its new
  // layout.
  if (_child) _child->setGeometry(rect());
  _layer->setGeometry(rect());
  if (!_connected) refreshPicture();
}

void DeviceGate::showEvent(QShowEvent*) {
  if (!_connected) refreshPicture();
}

void DeviceGate::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // Passing the stored name again rebuilds title and body in the new language.
  if (e->type() == QEvent::LanguageChange) setDeviceName(_deviceName);
}

// ---- ChevronComboBox ----

void ChevronComboBox::paintEvent(QPaintEvent* e) {
  QComboBox::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(palette().color(QPalette::ButtonText), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  // The chevron is centred 13 pixels from the right edge. On a box of 180 x 32 its points are
  // (163, 14), (167, 18) and (171, 14).
  const QPointF c(width() - 13.0, height() / 2.0);
  p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
}

// ---- DeviceToolbar ----

namespace {

class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }
  QColor color;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(rect());
  }
};

QPushButton* makeButton(QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
}

}  // namespace

// Tries the breaks at spaces and after hyphens and keeps the one whose wider line is narrowest.
// With letters of equal width, "Save all changes" could give lines of up to 11 letters or of up to
// 8, so it breaks before "changes". The first break wins a tie, and a text without a break comes
// back unchanged.
QString twoLineText(const QString& text, const QFontMetrics& metrics) {
  QString best = text;
  int bestWidth = -1;
  for (int i = 1; i < text.size(); ++i) {
    const bool space = text[i] == QLatin1Char(' ');
    // The break falls behind the hyphen, which stays on the first line. A hyphen followed by a
    // space is left to the space case.
    const bool hyphen = text[i - 1] == QLatin1Char('-') && text[i] != QLatin1Char(' ');
    if (!space && !hyphen) continue;
    const QString first = text.left(i).trimmed();
    const QString second = text.mid(i).trimmed();
    // A space at the very start or end would leave one line empty, which is no real break.
    if (first.isEmpty() || second.isEmpty()) continue;
    const int wider = std::max(metrics.horizontalAdvance(first), metrics.horizontalAdvance(second));
    if (bestWidth < 0 || wider < bestWidth) {
      bestWidth = wider;
      best = first + QLatin1Char('\n') + second;
    }
  }
  return best;
}

DeviceToolbar::DeviceToolbar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  _dot = new StatusDot(this);
  row->addWidget(_dot);
  _status = new QLabel(this);
  _status->setTextFormat(Qt::PlainText);
  row->addWidget(_status);
  row->addSpacing(4);
  _name = new QLabel(this);
  _name->setTextFormat(Qt::PlainText);
  // As high as a button of one line, also beside buttons of two.
  row->addWidget(_name, 0, Qt::AlignVCenter);
  row->addStretch(1);
  _calibrate = makeButton(this);
  _analog = makeButton(this);
  _reset = makeButton(this);
  _apply = makeButton(this);
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply}) row->addWidget(b);
  connect(_calibrate, &QPushButton::clicked, this, &DeviceToolbar::calibrateClicked);
  connect(_analog, &QPushButton::clicked, this, &DeviceToolbar::analogSettingsClicked);
  connect(_reset, &QPushButton::clicked, this, &DeviceToolbar::resetClicked);
  connect(_apply, &QPushButton::clicked, this, &DeviceToolbar::applyClicked);
  followTheme(this, [this] { restyle(); });
  // The map of texts is still empty here, so the fitTexts() at the end of restyle() returns at
  // once. retranslate() then fills the map, and sync() settles which buttons show and fits them
  // again.
  restyle();
  retranslate();
  sync();
}

void DeviceToolbar::setConnected(bool connected) {
  _connected = connected;
  // The status word depends on the connection as well as on the language, so it is set again here.
  retranslate();
  sync();
}

void DeviceToolbar::setDeviceName(const QString& name) {
  _name->setText(name);
  // A longer or shorter name changes the room left for the buttons.
  fitTexts();
}

QString DeviceToolbar::deviceName() const { return _name->text(); }

void DeviceToolbar::setDirty(bool dirty) {
  _dirty = dirty;
  sync();
}

void DeviceToolbar::setCalibrateAvailable(bool available) {
  _hasCalibrate = available;
  sync();
}

void DeviceToolbar::setAnalogSettingsAvailable(bool available) {
  _hasAnalog = available;
  sync();
}

QString DeviceToolbar::statusText() const { return _status->text(); }

// The cast holds because the constructor puts a StatusDot here and the pointer is not changed
// afterwards.
QColor DeviceToolbar::statusColor() const { return static_cast<StatusDot*>(_dot)->color; }

// Availability decides which buttons are shown, the connection which of them can be pressed, and
// applying also needs a change to apply. Since hiding or showing a button changes the width of the
// row, the texts are fitted last.
void DeviceToolbar::sync() {
  _calibrate->setVisible(_hasCalibrate);
  _analog->setVisible(_hasAnalog);
  _calibrate->setEnabled(_connected);
  _analog->setEnabled(_connected);
  _reset->setEnabled(_connected);
  _apply->setEnabled(_connected && _dirty);
  auto* dot = static_cast<StatusDot*>(_dot);
  dot->color = QColor::fromRgba(_connected ? 0xFF2ECC40 : 0xFFE74C3C);
  dot->update();
  fitTexts();
}

// Gives the whole text even while the button shows it broken over two lines, so callers need not
// deal with line breaks.
QString DeviceToolbar::buttonText(const QPushButton* button) const { return _texts.value(button, button->text()); }

// The layout's minimum follows the texts as they stand, and whole texts would keep the window from
// becoming narrow enough for them to break. So the width reported is at most _narrowest, the width
// with all shown buttons broken.
QSize DeviceToolbar::minimumSizeHint() const {
  const QSize own = QWidget::minimumSizeHint();
  return {std::min(own.width(), _narrowest), own.height()};
}

// Measures by doing: the texts are really set, so the last call made decides what the buttons
// show.
int DeviceToolbar::lineWidthWith(const QVector<QPushButton*>& broken) {
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply}) {
    const QString line = _texts.value(b);
    b->setText(broken.contains(b) ? twoLineText(line, b->fontMetrics()) : line);
  }
  // The layout keeps its sizes from before, so they are dropped to get the minimum for the texts
  // just set.
  layout()->invalidate();
  return layout()->minimumSize().width();
}

void DeviceToolbar::fitTexts() {
  // Setting texts and heights can cause a resize that leads back here; the flag stops that round.
  // An empty map means the constructor has not yet set the texts.
  if (_fitting || _texts.isEmpty()) return;
  _fitting = true;
  QVector<QPushButton*> shown;
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply})
    if (!b->isHidden()) shown << b;
  lineWidthWith({});
  // Measured while the texts are whole, so the name keeps the height of a one-line button even
  // when the buttons grow to two lines.
  _name->setFixedHeight(_reset->sizeHint().height());
  _narrowest = lineWidthWith(shown);
  // The widest texts first: each break saves the most there.
  std::sort(shown.begin(), shown.end(), [this](QPushButton* a, QPushButton* b) {
    return a->fontMetrics().horizontalAdvance(_texts.value(a)) > b->fontMetrics().horizontalAdvance(_texts.value(b));
  });
  // Buttons are broken one by one until the row fits or none is left. If it needs 700 whole, 660
  // with one break and 610 with two, a toolbar 640 wide breaks two.
  QVector<QPushButton*> broken;
  while (lineWidthWith(broken) > width() && broken.size() < shown.size()) broken << shown[broken.size()];
  // The text of a broken button holds a line break, so the whole text is set as its accessible
  // name. An empty name lets the button's own text serve again.
  for (QPushButton* b : {_calibrate, _analog, _reset, _apply})
    b->setAccessibleName(broken.contains(b) ? _texts.value(b) : QString());
  _fitting = false;
  // _narrowest may have changed, so the layout around the toolbar has to ask for the minimum size
  // again.
  updateGeometry();
}

void DeviceToolbar::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The breaks depend on the width alone. They change the toolbar's height, so reacting to that as
  // well would repeat the work for nothing.
  if (e->size().width() != e->oldSize().width()) fitTexts();
}

void DeviceToolbar::retranslate() {
  const AppLocalizations& l = l10n(this);
  _status->setText(_connected ? l.deviceConnected() : l.deviceDisconnected());
  // The whole texts go into the map; fitTexts() is what puts them on the buttons.
  _texts[_calibrate] = l.deviceCalibrate();
  _texts[_analog] = l.deviceAnalogSettings();
  _texts[_reset] = l.deviceResetConfig();
  _texts[_apply] = l.deviceApplyConfig();
  fitTexts();
}

void DeviceToolbar::restyle() {
  const ThemeMode m = Theme::instance().mode();
  _status->setFont(fontOf(16));
  _status->setStyleSheet(QStringLiteral("color:%1;").arg(css(cardLabel(m))));
  _name->setFont(fontOf(14));
  _name->setStyleSheet(QStringLiteral("color:%1;background:%2;border:1px solid %3;border-radius:4px;"
                                      "padding:4px 10px;")
                           .arg(css(cardLabel(m)), css(deviceSurface(m)), css(deviceBorder(m))));
  for (QPushButton* b : {_calibrate, _analog, _reset}) b->setStyleSheet(outlinedButtonStyle(m));
  _apply->setStyleSheet(filledButtonStyle(m));
  // An icon is painted in one fixed colour, so it has to be made again when the theme changes.
  _calibrate->setIcon(deviceIcon(DeviceIcon::tune, cardLabel(m)));
  _analog->setIcon(deviceIcon(DeviceIcon::outlet, cardLabel(m)));
  _reset->setIcon(deviceIcon(DeviceIcon::restart, cardLabel(m)));
  // Black in both themes, like the text of the filled button.
  _apply->setIcon(deviceIcon(DeviceIcon::save, Qt::black));
  fitTexts();
}

void DeviceToolbar::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

// ---- DeviceToolbarDivider ----

DeviceToolbarDivider::DeviceToolbarDivider(QWidget* parent) : QWidget(parent) {
  setFixedHeight(27);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void DeviceToolbarDivider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Of the 27 pixels, 12 lie above the line and 14 below it.
  p.fillRect(QRect(0, 12, width(), 1), deviceBorder());
}

// ---- CenteredPageBody ----

CenteredPageBody::CenteredPageBody(QWidget* child, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  // The holder follows the width of the viewport, so the page lays itself out again instead of
  // scrolling sideways.
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page background shows through.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  if (child) setChild(child);
}

void CenteredPageBody::setChild(QWidget* child) {
  auto* holder = new QWidget;

  auto* v = new QVBoxLayout(holder);
  v->setContentsMargins(0, 0, 0, 0);
  // Equal stretches above and below centre the child while there is room to spare. When the child
  // is higher than the viewport they shrink to nothing and the area scrolls.
  v->addStretch(1);
  v->addWidget(child);
  v->addStretch(1);
  _child = child;
  setWidget(holder);  // deletes the previous holder
  holder->setAutoFillBackground(false);  // setWidget turned it on
}

// ---- ProfileToolbar ----

ProfileToolbar::ProfileToolbar(QWidget* parent) : QFrame(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);
  _label = new QLabel(this);
  _label->setTextFormat(Qt::PlainText);
  row->addWidget(_label);
  _dropdown = new ChevronComboBox(this);
  _dropdown->setFixedHeight(32);
  _dropdown->setMinimumWidth(180);
  _dropdown->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  row->addWidget(_dropdown);
  _field = new QLineEdit(this);
  _field->setFixedSize(160, 32);
  _field->installEventFilter(this);
  row->addWidget(_field);
  row->addStretch(1);
  _revert = makeButton(this);
  _save = makeButton(this);
  _delete = makeButton(this);
  row->addWidget(_revert);
  row->addWidget(_save);
  row->addWidget(_delete);

  // activated() reports a choice made by the user and not a change made by setCurrentIndex(), so
  // refilling the list emits nothing. The index leads back to the wire name, because the item's
  // text may be translated.
  connect(_dropdown, &QComboBox::activated, this, [this](int index) {
    emit selected(index >= 0 && index < _profiles.size() ? _profiles.at(index) : _active);
  });
  connect(_field, &QLineEdit::textChanged, this, &ProfileToolbar::updateButtons);
  connect(_revert, &QPushButton::clicked, this, [this] {
    _field->setText(_lastSyncedName);
    updateButtons();
  });
  connect(_save, &QPushButton::clicked, this, [this] {
    const QString name = _field->text().trimmed();
    // Spaces alone count as no name. If the field holds the localised default name, the request
    // carries the wire name of the default profile.
    if (!name.isEmpty()) emit saveRequested(profileWireName(name, l10n(this).profileDefault()));
  });
  connect(_delete, &QPushButton::clicked, this, [this] {
    // The same condition as in updateButtons(), tested again at the click so that the default
    // profile is not put up for deletion.
    if (_active != kDefaultProfile) emit deleteRequested();
  });
  followTheme(this, [this] { restyle(); });
  restyle();
  retranslate();
}

void ProfileToolbar::setProfiles(const QStringList& wireNames) {
  _profiles = wireNames;
  fillDropdown();
}

void ProfileToolbar::setActive(const QString& wireName) {
  if (wireName == _active) return;
  _active = wireName;
  fillDropdown();
  syncName();
}

void ProfileToolbar::fillDropdown() {
  const QString def = l10n(this).profileDefault();
  // Clearing and filling the list moves its current index, and the signals of those passing states
  // must not get out.
  QSignalBlocker block(_dropdown);
  _dropdown->clear();
  for (const QString& n : _profiles) _dropdown->addItem(profileDisplayName(n, def));
  // An active profile missing from the list gives -1, which leaves the box without a selection.
  // The profiles and the active name can therefore be set in either order.
  _dropdown->setCurrentIndex(static_cast<int>(_profiles.indexOf(_active)));
  updateButtons();
}

// Makes the field follow the active profile unless the user has typed something else.
// _lastSyncedName is the name last shown for a profile, so an equal text means an untouched field.
// Going from "Race" to "City", a field holding "Race" becomes "City", while "Race 2" stays and the
// revert button now leads to "City".
void ProfileToolbar::syncName() {
  const QString d = profileDisplayName(_active, l10n(this).profileDefault());
  if (d != _lastSyncedName) {
    if (_field->text() == _lastSyncedName || _field->text().isEmpty()) {
      _field->setText(d);
      _field->setCursorPosition(0);  // a name longer than the field shows its start
    }
    _lastSyncedName = d;
  }
  updateButtons();
}

void ProfileToolbar::updateButtons() {
  _revert->setEnabled(_field->text() != _lastSyncedName);
  _save->setEnabled(!_field->text().trimmed().isEmpty());
  _delete->setEnabled(_active != kDefaultProfile);
}

void ProfileToolbar::retranslate() {
  const AppLocalizations& l = l10n(this);
  _label->setText(l.profileLabel());
  _revert->setText(l.profileRevert());
  _save->setText(l.actionSave());
  _delete->setText(l.actionDelete());
  // The name of the default profile is translated too, so the list is filled again and an unedited
  // field takes the new word.
  fillDropdown();
  syncName();
}

void ProfileToolbar::restyle() {
  const ThemeMode m = Theme::instance().mode();
  _label->setFont(fontOf(14, QFont::DemiBold));
  _label->setStyleSheet(QStringLiteral("color:%1;").arg(css(QColor::fromRgba(kAccentColor))));
  _dropdown->setFont(fontOf(14));
  _dropdown->setStyleSheet(
      (QStringLiteral("QComboBox{background:%1;color:%2;border:1px solid %3;border-radius:4px;padding:0 10px;}"
                      "QComboBox:focus{border-color:%4;}"
                      "QComboBox QAbstractItemView{background:%1;color:%2;selection-background-color:%5;}") +
       QLatin1String(kChevronComboStyle))
          .arg(css(deviceSurface(m)), css(cardLabel(m)), css(deviceBorder(m)),
               css(QColor::fromRgba(kAccentColor)), css(withAlpha(QColor::fromRgba(kAccentColor), 0.3))));
  _field->setFont(fontOf(15));
  _field->setStyleSheet(QStringLiteral("QLineEdit{background:%1;color:%2;border:1px solid transparent;"
                                       "border-radius:4px;padding:0 8px;}"
                                       "QLineEdit:focus{border-color:%3;}")
                            .arg(css(controlTrack(m)), css(cardLabel(m)),
                                 css(QColor::fromRgba(kAccentColor))));
  _revert->setStyleSheet(outlinedButtonStyle(m));
  _save->setStyleSheet(filledButtonStyle(m));
  _delete->setStyleSheet(outlinedButtonStyle(m));
  _revert->setIcon(deviceIcon(DeviceIcon::undo, cardLabel(m)));
  _save->setIcon(deviceIcon(DeviceIcon::save, Qt::black));
  _delete->setIcon(deviceIcon(DeviceIcon::trash, cardLabel(m)));
  update();
}

bool ProfileToolbar::eventFilter(QObject* o, QEvent* e) {
  if (o == _field && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) update();
  return QFrame::eventFilter(o, e);
}

void ProfileToolbar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(deviceBorder(), 2));
  p.setBrush(deviceCardFill());
  // Half of the 2 px pen is 1, so the inset keeps the whole stroke inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
}

void ProfileToolbar::changeEvent(QEvent* e) {
  QFrame::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

// ---- MaxForceLabel ----

MaxForceLabel::MaxForceLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(fontOf(14, QFont::DemiBold));
  // These colours are the same in both themes, so the label has no need to follow theme changes.
  setStyleSheet(QStringLiteral("color:white;background:#B40000;border-radius:4px;padding:5px 10px;"));
  setText(l10n(this).controlMaxForce());
}

void MaxForceLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) setText(l10n(this).controlMaxForce());
}

}  // namespace tessard::app
