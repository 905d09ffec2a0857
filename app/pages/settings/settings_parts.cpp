#include "app/pages/settings/settings_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

QColor withAlphaF(QColor c, double alpha) {
  c.setAlphaF(c.alphaF() * alpha);
  return c;
}

// --- Icons (drawn on a 24 x 24 grid) ---

void paintSettingsIcon(QPainter& p, SettingsIcon icon, int size, const QColor& color) {
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto line = [&](double x1, double y1, double x2, double y2) { p.drawLine(QPointF(x1, y1), QPointF(x2, y2)); };
  switch (icon) {
    case SettingsIcon::translate:
      line(3, 6, 12, 6);
      line(7.5, 3.5, 7.5, 6);
      p.drawArc(QRectF(2.5, 0, 9, 14), -20 * 16, -80 * 16);
      line(5, 9, 10.5, 14);
      line(12, 20.5, 16, 10.5);
      line(16, 10.5, 20, 20.5);
      line(13.4, 17, 18.6, 17);
      break;
    case SettingsIcon::palette: {
      QPainterPath path;
      path.moveTo(12, 3);
      path.cubicTo(6.5, 3, 3, 7, 3, 12);
      path.cubicTo(3, 17, 7, 21, 12, 21);
      path.cubicTo(13.5, 21, 14, 20, 13.3, 18.8);
      path.cubicTo(12.5, 17.3, 13.4, 15.8, 15, 15.8);
      path.lineTo(17, 15.8);
      path.cubicTo(19.5, 15.8, 21, 14, 21, 11.5);
      path.cubicTo(21, 6.8, 17, 3, 12, 3);
      p.drawPath(path);
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      for (QPointF c : {QPointF(7.5, 11.5), QPointF(9.5, 7.5), QPointF(14.5, 7.5), QPointF(17, 11)})
        p.drawEllipse(c, 1.4, 1.4);
      break;
    }
    case SettingsIcon::usb:
    case SettingsIcon::usbOff:
      line(12, 3, 12, 18);
      p.drawEllipse(QPointF(12, 19.5), 1.7, 1.7);
      line(12, 13.5, 7, 10.5);
      line(7, 10.5, 7, 8);
      p.drawRect(QRectF(5.8, 5.8, 2.4, 2.4));
      line(12, 15, 17, 12);
      line(17, 12, 17, 9.5);
      p.drawEllipse(QPointF(17, 8.3), 1.2, 1.2);
      line(10.3, 5, 12, 3);
      line(13.7, 5, 12, 3);
      if (icon == SettingsIcon::usbOff) line(3.5, 3.5, 20.5, 20.5);
      break;
    case SettingsIcon::bolt: {
      QPolygonF bolt({QPointF(13, 2.5), QPointF(5, 13.5), QPointF(11.5, 13.5), QPointF(10.5, 21.5),
                      QPointF(19, 10), QPointF(12.5, 10), QPointF(13, 2.5)});
      p.drawPolygon(bolt);
      break;
    }
    case SettingsIcon::systemUpdate:
      p.drawRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
      line(12, 7.5, 12, 15);
      line(9, 12, 12, 15);
      line(15, 12, 12, 15);
      line(10, 18.5, 14, 18.5);
      break;
    case SettingsIcon::chip:
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 1.5, 1.5);
      p.drawRect(QRectF(9.5, 9.5, 5, 5));
      for (double v : {9.0, 12.0, 15.0}) {
        line(v, 3, v, 6);
        line(v, 18, v, 21);
        line(3, v, 6, v);
        line(18, v, 21, v);
      }
      break;
    case SettingsIcon::warning: {
      QPolygonF tri({QPointF(12, 3), QPointF(22, 20.5), QPointF(2, 20.5)});
      p.drawPolygon(tri);
      line(12, 9.5, 12, 14.5);
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 17.5), 1.1, 1.1);
      break;
    }
    case SettingsIcon::cloudOff: {
      QPainterPath path;
      path.moveTo(7, 19);
      path.cubicTo(3.5, 19, 2, 16.5, 2, 14.5);
      path.cubicTo(2, 12, 4, 10, 6.5, 10);
      path.cubicTo(7.5, 6.5, 10, 5, 12.5, 5);
      path.cubicTo(16, 5, 18.5, 7.5, 19, 11);
      path.cubicTo(21, 11.3, 22, 13, 22, 15);
      path.cubicTo(22, 17.5, 20, 19, 18, 19);
      path.closeSubpath();
      p.drawPath(path);
      line(3, 3, 21, 21);
      break;
    }
    case SettingsIcon::checkCircle:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(7.5, 12.3), QPointF(10.5, 15.3), QPointF(16.5, 9)}));
      break;
    case SettingsIcon::moon: {
      QPainterPath outer;
      outer.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath cut;
      cut.addEllipse(QPointF(16.5, 8), 7, 7);
      p.drawPath(outer.subtracted(cut));
      break;
    }
    case SettingsIcon::sun:
      p.drawEllipse(QPointF(12, 12), 4, 4);
      for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        line(12 + 7 * std::cos(a), 12 + 7 * std::sin(a), 12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a));
      }
      break;
    case SettingsIcon::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12.5), 2, 2);
      p.drawPolyline(QPolygonF({QPointF(5.5, 16), QPointF(3.5, 16), QPointF(3.5, 3.5), QPointF(15.5, 3.5),
                                QPointF(15.5, 5.5)}));
      break;
  }
  p.restore();
}

QIcon settingsIcon(SettingsIcon icon, int size, const QColor& color) {
  QIcon result;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintSettingsIcon(p, icon, size, color);
    p.end();
    result.addPixmap(pm);
  }
  return result;
}

IconView::IconView(SettingsIcon icon, int size, double alpha, QWidget* parent)
    : QWidget(parent), _icon(icon), _size(size), _alpha(alpha) {
  setFixedSize(size, size);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(SettingsIcon icon) {
  _icon = icon;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintSettingsIcon(p, _icon, _size, _fixed.isValid() ? _fixed : withAlphaF(Theme::current().text, _alpha));
}

// --- Colours ---

QColor settingCardFill(ThemeMode mode) {
  return mode == ThemeMode::dark ? QColor(0xFF202228) : QColor(255, 255, 255, 153);
}
QColor settingCardBorder(ThemeMode mode) {
  return mode == ThemeMode::dark ? QColor(0xFF34363C) : QColor(0xFFE0E0E0);
}
QColor controlBoxFill(ThemeMode mode) {
  return mode == ThemeMode::dark ? QColor(0xFF26282F) : QColor(0xFFF4F4F6);
}
QColor controlBoxBorder(ThemeMode mode) {
  return mode == ThemeMode::dark ? QColor(0xFF3C3F47) : QColor(0xFFD5D7DC);
}

// --- Labels ---

ThemedLabel::ThemedLabel(TextStyle style, QFont::Weight weight, double alpha, QWidget* parent, Tone tone)
    : QLabel(parent), _style(style), _weight(weight), _alpha(alpha), _tone(tone) {
  setTextFormat(Qt::PlainText);
  restyle();
}

void ThemedLabel::restyle() {
  _restyling = true;
  QFont f = Theme::instance().font(_style);
  f.setWeight(_weight);
  setFont(f);
  const ThemeColors& t = Theme::current();
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, withAlphaF(_tone == Tone::primary ? t.primary : t.text, _alpha));
  setPalette(pal);
  _restyling = false;
}

void ThemedLabel::changeEvent(QEvent* e) {
  // The application palette and font change with the theme and the language's fonts.
  if (!_restyling && (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ApplicationFontChange))
    restyle();
  QLabel::changeEvent(e);
}

ThemedLabel* makeSectionHeader(QWidget* parent) {
  auto* label = new ThemedLabel(TextStyle::titleMedium, QFont::Bold, 1.0, parent, ThemedLabel::Tone::primary);
  label->setContentsMargins(0, 0, 0, 12);
  return label;
}

// --- SettingCard ---

SettingCard::SettingCard(SettingsIcon icon, QWidget* parent) : QFrame(parent) {
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(16, 16, 16, 16);
  _row->setSpacing(0);
  _icon = new IconView(icon, 22, 0.8, this);
  _row->addWidget(_icon, 0, Qt::AlignVCenter);
  _row->addSpacing(14);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(3);
  _title = new ThemedLabel(TextStyle::titleSmall, QFont::DemiBold, 1.0, this);
  _title->setObjectName(QStringLiteral("cardTitle"));
  _description = new ThemedLabel(TextStyle::bodySmall, QFont::Normal, 0.6, this);
  _description->setObjectName(QStringLiteral("cardDescription"));
  _description->setWordWrap(true);
  texts->addStretch(1);  // the texts stay together, centred beside a taller control
  texts->addWidget(_title);
  texts->addWidget(_description);
  texts->addStretch(1);
  _row->addLayout(texts, 1);
  _row->addSpacing(16);
}

void SettingCard::setTexts(const QString& title, const QString& description) {
  _title->setText(title);
  _description->setText(description);
}

void SettingCard::setControl(QWidget* control) {
  if (_control) delete _control;
  _control = control;
  if (control) _row->addWidget(control, 0, Qt::AlignVCenter);
}

void SettingCard::paintEvent(QPaintEvent*) {
  const ThemeMode mode = Theme::instance().mode();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(settingCardBorder(mode), 1));
  p.setBrush(settingCardFill(mode));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// --- ControlBox ---

ControlBox::ControlBox(QWidget* child, QWidget* parent) : QWidget(parent) {
  setFixedHeight(36);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(10, 0, 10, 0);
  l->addWidget(child, 0, Qt::AlignCenter);
}

void ControlBox::paintEvent(QPaintEvent*) {
  const ThemeMode mode = Theme::instance().mode();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(controlBoxBorder(mode), 1));
  p.setBrush(controlBoxFill(mode));
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

// --- Styles ---

QString denseComboStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral(
             "QComboBox { background: transparent; border: none; color: %1; padding: 0 2px; min-height: 28px; }"
             "QComboBox::drop-down { border: none; width: 18px; }"
             "QComboBox QAbstractItemView { background: %2; color: %1; border: 1px solid %3; border-radius: 6px;"
             " padding: 4px; selection-background-color: %4; outline: none; }")
      .arg(t.text.name(), controlBoxFill(mode).name(), controlBoxBorder(mode).name(),
           withAlphaF(t.accent, 0.3).name(QColor::HexArgb));
}

QString settingsFilledStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px;"
                        " padding: 0 18px; min-height: 36px; }"
                        "QPushButton:disabled { background: %3; color: %4; }")
      .arg(t.accent.name(), t.scheme.onPrimary.name(), t.scheme.surfaceContainerHighest.name(), t.disabled.name());
}

QString settingsOutlinedStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %1; border-radius: 18px;"
                        " padding: 0 16px; min-height: 34px; }"
                        "QPushButton:hover { background: %2; }"
                        "QPushButton:disabled { color: %3; border-color: %3; }")
      .arg(t.primary.name(), withAlphaF(t.primary, 0.1).name(QColor::HexArgb), t.disabled.name());
}

QString settingsTextButtonStyle(ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: none; border-radius: 18px;"
                        " padding: 0 12px; min-height: 36px; }"
                        "QPushButton:hover { background: %2; }"
                        "QPushButton:disabled { color: %3; }")
      .arg(t.accent.name(), t.titleHover.name(), t.disabled.name());
}

QString segmentStyle(ThemeMode mode, bool first) {
  const ThemeColors& t = Theme::colorsOf(mode);
  const QString radius = first ? QStringLiteral("border-top-left-radius: 18px; border-bottom-left-radius: 18px;")
                               : QStringLiteral("border-top-right-radius: 18px; border-bottom-right-radius: 18px;");
  return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; %3"
                        " padding: 0 14px; min-height: 34px; }"
                        "QPushButton:checked { background: %4; color: %5; }")
      .arg(t.text.name(), t.scheme.outline.name(), radius, t.scheme.secondaryContainer.name(),
           t.scheme.onSecondaryContainer.name());
}

}  // namespace tessard::app
