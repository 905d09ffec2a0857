/*
 * Draws the button box picture with its selection outline and lays out the control card beside it.
 * Both work on one shared page state: clicks, keys and the card's controls call into the state,
 * and its signals lead back to the sync methods, which copy the model into the widgets. The
 * picture stacks cached layers, brought up to date when it paints or prepared by a timer while it
 * is hidden. Its height comes from the card, whose resizes the page watches through an event
 * filter. The constructor creates every widget and connects the signals before it fills in texts
 * and values and starts the controller.
 */
#include "app/pages/button_box/button_box_page.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/checkable.h"
#include "app/widgets/color_wheel.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

namespace {

// A layout while hidden is followed by a short wait before the layer is built ahead (the page may
// be shown at once, or laid out again), then by one band of it per turn of the event loop, so
// that it is ready soon after the start while input and frames still come between two bands.
constexpr int kAheadWaitMs = 50;
constexpr int kAheadBandGapMs = 0;

// The largest rectangle of the image's proportions that fits in the box, centred. A 200 × 100
// image in a 100 × 100 box at the origin becomes 100 × 50 at (0, 25). A null image has no
// proportions to keep, so the box itself comes back.
QRectF fitted(const QImage& image, const QRectF& box) {
  if (image.isNull()) return box;
  QSizeF s = QSizeF(image.size()).scaled(box.size(), Qt::KeepAspectRatio);
  return QRectF(box.center().x() - s.width() / 2, box.center().y() - s.height() / 2, s.width(),
                s.height());
}

// `source` fitted into `box` as it is drawn over a transparent picture of the box's size at this
// ratio, into `laid` unless it is that picture already: laid over the others, the same pixels as
// drawing it there directly. True when it drew.
bool layOut(QImage& laid, const QImage& source, const QRectF& box, qreal dpr) {
  if (source.isNull()) return false;
  const QSize px = (box.size() * dpr).toSize();
  // Size and ratio are the whole cache key, as the source images never change after construction.
  // A picture kept from an earlier size fails this test and is drawn anew.
  if (laid.size() == px && laid.devicePixelRatio() == dpr) return false;
  laid = QImage(px, QImage::Format_ARGB32_Premultiplied);
  // Set before the painter opens, so that the painter works in logical pixels and the box needs no
  // scaling by hand.
  laid.setDevicePixelRatio(dpr);
  // A new QImage holds undefined pixels, and the fitted source may leave margins that nothing else
  // would clear.
  laid.fill(Qt::transparent);
  QPainter q(&laid);
  q.setRenderHint(QPainter::Antialiasing);
  q.setRenderHint(QPainter::SmoothPixmapTransform);
  q.drawImage(fitted(source, box), source);
  return true;
}

QLabel* boldLabel(const QString& text, int width = 0) {
  auto* l = new QLabel(text);
  // Plain text keeps QLabel from reading markup into the string. A width of 0 leaves the label to
  // its layout.
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  if (width) l->setFixedWidth(width);
  return l;
}

}  // namespace

// --- ButtonBoxPicture ---

ButtonBoxPicture::ButtonBoxPicture(ButtonBoxPageState* state, QWidget* parent)
    : QWidget(parent),
      _state(state),
      _base(assetPath(QStringLiteral("button_box/base.png"))),
      _top(assetPath(QStringLiteral("button_box/top.png"))),
      _logoSource(assetPath(QStringLiteral("button_box/logo_led.png"))) {
  installControlAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  _height = 520;
  setFixedSize(static_cast<int>(std::round(_height * kButtonBoxAspect)),
               static_cast<int>(std::round(_height)));
  // Single shot, so buildAhead has to start the timer again for each further step, and the chain
  // ends by itself once it does not.
  _ahead.setSingleShot(true);
  connect(&_ahead, &QTimer::timeout, this, &ButtonBoxPicture::buildAhead);
  connect(state, &ButtonBoxPageState::selectionChanged, this,
          [this] { notifyAccessibleValue(this, accessibleValue()); });
  connect(state, &ButtonBoxPageState::colorsChanged, this, &ButtonBoxPicture::colorsChanged);
  // The outline moves from one LED to another and lies partly outside both, so the whole picture
  // is repainted. qOverload picks the update() that takes no arguments.
  connect(state, &ButtonBoxPageState::selectionChanged, this, qOverload<>(&QWidget::update));
}

void ButtonBoxPicture::setBoxHeight(double h) {
  _height = h;
  setFixedSize(static_cast<int>(std::round(h * kButtonBoxAspect)), static_cast<int>(std::round(h)));
  // Starting a running timer begins its wait again, so several layouts in quick succession lead to
  // one build, for the last size.
  update();
  // Laid out while the page is not on screen: the layer of this size is built ahead, so the
  // page's first frame only lays it down.
  if (!isVisible()) _ahead.start(kAheadWaitMs);
}

// One step per turn, with the event loop free between them: the base and the top at this size,
// then the LED layer band by band; once on screen, the paint builds what is left.
void ButtonBoxPicture::buildAhead() {
  // Size and ratio are read afresh at each step. If either changes between two steps, the laid
  // pictures no longer match and the work starts over for the new values.
  const QRectF box(QPointF(0, 0), QSizeF(size()));
  const qreal dpr = devicePixelRatioF();
  if (isVisible()) return;
  // layOut returns true only when it drew, and || stops there, so the base and the top take
  // separate turns. With both images present, turn 1 draws the base, turn 2 the top, and the bands
  // start at turn 3. A missing image costs no turn.
  const bool stepped = layOut(_baseLaid, _base, box, dpr) || layOut(_topLaid, _top, box, dpr);
  // isBuiltFor compares size and ratio but not colours. A finished layer whose colours have
  // changed since still counts as done, and syncLayers brings it to the current ones at the first
  // paint.
  const bool done = !stepped && (_leds.isBuiltFor(box.size(), dpr) ||
                                 _leds.buildStep(_state->model().colors, box.size(), dpr));
  if (!done) _ahead.start(kAheadBandGapMs);
}

void ButtonBoxPicture::colorsChanged() {
  // The layer catches up at the next paint; only what that changes is repainted.
  if (!_leds.isBuiltFor(QSizeF(size()), devicePixelRatioF())) {
    update();
    return;
  }
  // The layer keeps the colours it was last drawn with until the next paint, so the area is
  // measured against those, and several changes before one paint add up. A change of LED 0 gives
  // the whole box, which also covers the logo tinted with it.
  const QRect area = _leds.changedArea(_state->model().colors);
  if (!area.isEmpty()) update(area);
}

// Brings the LED layer and the tinted logo to the model's colours. paintEvent calls it first,
// since it then draws both as they are.
void ButtonBoxPicture::syncLayers() {
  const auto& colors = _state->model().colors;
  const QSizeF box(size());
  const qreal dpr = devicePixelRatioF();
  if (_leds.isBuiltFor(box, dpr))
    _leds.setColors(colors);
  else
    _leds.build(colors, box, dpr);
  // The logo in LED 0's colour: each pixel multiplied by it, its own alpha kept.
  if (!_logo.isNull() && _logoColor == colors[0]) return;
  _logoColor = colors[0];
  _logo = _logoSource.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (_logo.isNull()) return;
  QImage tint(_logo.size(), QImage::Format_ARGB32_Premultiplied);
  // QColor made from a QRgb ignores the alpha byte, so the tint is opaque whatever that byte
  // holds.
  tint.fill(QColor(colors[0]));
  QPainter p(&_logo);
  // Multiply works per channel: a logo value of 200 under a tint of 128 gives 200 × 128 / 255,
  // about 100. The opaque tint also fills the logo's transparent pixels, so the DestinationIn step
  // below is needed to cut the result back to the source's alpha.
  p.setCompositionMode(QPainter::CompositionMode_Multiply);
  p.drawImage(0, 0, tint);
  p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
  p.drawImage(0, 0, _logoSource.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void ButtonBoxPicture::paintEvent(QPaintEvent*) {
  syncLayers();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF box(QPointF(0, 0), QSizeF(size()));
  if (!_base.isNull()) {
    // Usually returns at once, because the picture is already laid out. It draws here when the
    // size or ratio is new and buildAhead has not got to it.
    layOut(_baseLaid, _base, box, devicePixelRatioF());
    p.drawImage(QPointF(0, 0), _baseLaid);
  }
  p.drawImage(QPointF(0, 0), _leds.image());
  const LedPos& logo = buttonBoxLeds[0];
  const QRectF logoBox((logo.x - logo.width / 2) * box.width(),
                       (logo.y - logo.height / 2) * box.height(), logo.width * box.width(),
                       logo.height * box.height());
  // The logo lies over the glow and under the top, so this order of draws must stay.
  if (!_logo.isNull()) p.drawImage(fitted(_logo, logoBox), _logo);
  if (!_top.isNull()) {
    layOut(_topLaid, _top, box, devicePixelRatioF());
    p.drawImage(QPointF(0, 0), _topLaid);
  }
  const auto& m = _state->model();
  // No single LED is outlined while all are being set. The upper bound protects the lookup in
  // buttonBoxLeds.
  if (m.selectedLed && !m.setAll && *m.selectedLed < kButtonBoxLedCount) {
    const LedPos& pos = buttonBoxLeds[*m.selectedLed];
    const QPointF c(pos.x * box.width(), pos.y * box.height());
    const double w = pos.width * box.width(), h = pos.height * box.height();
    p.setPen(QPen(Theme::current().ledSelection, 2));
    p.setBrush(Qt::NoBrush);
    switch (pos.shape) {
      case LedShape::circle:
      case LedShape::image: {
        // Half the mean of the two sides, plus a gap of 3 px: an LED of 20 × 24 gets a radius of
        // 11 + 3 = 14. The other shapes grow by the same 3 px on each side, hence the + 6 on their
        // widths and heights.
        const double r = (w + h) / 4 + 3;
        p.drawEllipse(c, r, r);
        break;
      }
      case LedShape::rect:
      case LedShape::strip:
        p.drawRoundedRect(QRectF(c.x() - w / 2 - 3, c.y() - h / 2 - 3, w + 6, h + 6), 5, 5);
        break;
      default:
        p.drawPath(ledTriangle(c, pos.shape, w + 6, h + 6));
        break;
    }
  }
}

void ButtonBoxPicture::mousePressEvent(QMouseEvent* e) {
  _state->tap(e->position(), QSizeF(size()));
}

double ButtonBoxPicture::accessibleValue() const {
  const auto& m = _state->model();
  // Selection indices start at 0 but the reported numbers start at 1, which leaves 0 free to mean
  // that nothing is selected.
  return m.selectedLed ? *m.selectedLed + 1 : 0;
}

QString ButtonBoxPicture::accessibleDefaultName() const {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->buttonBoxLeds() : QString();
}

QString ButtonBoxPicture::accessibleValueText() const {
  const auto& m = _state->model();
  if (!m.selectedLed) return QString();
  // LED number and colour, as in "5 #FF8000" for index 4. The mask drops the alpha byte, and zero
  // padding keeps six digits for dark colours.
  return QString::number(*m.selectedLed + 1) + QStringLiteral(" #") +
         QStringLiteral("%1")
             .arg(m.colors[*m.selectedLed] & 0xFFFFFF, 6, 16, QLatin1Char('0'))
             .toUpper();
}

void ButtonBoxPicture::accessibleSetValue(double v) {
  // The reverse of accessibleValue: a value of 5 selects index 4.
  _state->selectLed(static_cast<int>(std::lround(v)) - 1);
}

void ButtonBoxPicture::keyPressEvent(QKeyEvent* e) {
  const auto& m = _state->model();
  // With nothing selected this is -1, which makes Left or Up go to the last LED and Right or Down
  // to index 0. Both directions wrap at the ends.
  const int at = m.selectedLed.value_or(-1);
  switch (e->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up: _state->selectLed(at <= 0 ? kButtonBoxLedCount - 1 : at - 1); break;
    case Qt::Key_Right:
    case Qt::Key_Down: _state->selectLed(at + 1 >= kButtonBoxLedCount ? 0 : at + 1); break;
    // Other keys go to the base class, which ignores them so that they can reach the parent
    // widget.
    default: QWidget::keyPressEvent(e);
  }
}

// --- ButtonBoxPage ---

ButtonBoxPage::ButtonBoxPage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers)
    : QWidget(parent) {
  _state = new ButtonBoxPageState(hub, this, std::move(timers));
  DevicePageController* pattern = _state->controller();

  _picture = new ButtonBoxPicture(_state);

  _card = new DeviceCard(nullptr, 12);
  _card->setMaximumWidth(430);
  auto* cardBody = new QWidget;
  auto* col = new QVBoxLayout(cardBody);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  auto* head = new QHBoxLayout;
  _title = boldLabel(QString());
  _title->setFont(Theme::instance().font(TextStyle::titleMedium));
  QFont tf = _title->font();
  tf.setBold(true);
  _title->setFont(tf);
  head->addWidget(_title);
  head->addStretch(1);
  _swatch = new QLabel;
  _swatch->setFixedSize(28, 16);
  head->addWidget(_swatch);
  head->addSpacing(8);
  _selection = new QLabel;
  _selection->setTextFormat(Qt::PlainText);
  head->addWidget(_selection);
  col->addLayout(head);
  col->addSpacing(14);

  auto* section = new QHBoxLayout;
  section->setSpacing(16);
  _wheel = new ColorWheel;
  section->addWidget(_wheel, 0, Qt::AlignTop);
  auto* fields = new QVBoxLayout;
  fields->setSpacing(8);
  const char* letters[3] = {"R", "G", "B"};
  for (int i = 0; i < 3; ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(boldLabel(QString::fromLatin1(letters[i]), 32));
    _channels[i] = new DragValueField;
    _channels[i]->setMaximum(255);
    _channels[i]->setDragFactor(1);
    _channels[i]->setBoxWidth(52);
    _channels[i]->setAccessibleName(QString::fromLatin1(letters[i]));
    row->addWidget(_channels[i], 1);
    fields->addLayout(row);
    connect(_channels[i], &DragValueField::changed, this,
            [this, i](int v) { _state->setChannel(i, v); });
  }
  auto* hexRow = new QHBoxLayout;
  hexRow->setSpacing(8);
  auto* hexLabel = boldLabel(QString(), 32);
  // retranslate finds the label by this name, as no member holds it.
  hexLabel->setObjectName(QStringLiteral("hexLabel"));
  hexRow->addWidget(hexLabel);
  _hex = new QLabel;
  _hex->setTextFormat(Qt::PlainText);
  _hex->setAlignment(Qt::AlignCenter);
  _hex->setFixedHeight(30);
  QFont hf = _hex->font();
  hf.setPixelSize(13);
  hf.setWeight(QFont::DemiBold);
  _hex->setFont(hf);
  hexRow->addWidget(_hex, 1);
  fields->addLayout(hexRow);
  fields->addSpacing(4);
  auto* allRow = new QHBoxLayout;
  _setAllLabel = new QLabel;
  _setAllLabel->setTextFormat(Qt::PlainText);
  allRow->addWidget(_setAllLabel, 1);
  _setAll = new QCheckBox;
  allRow->addWidget(_setAll);
  fields->addLayout(allRow);
  fields->addStretch(1);
  section->addLayout(fields, 1);
  col->addLayout(section);
  col->addSpacing(16);
  _palette = new PaletteGrid;
  col->addWidget(_palette);
  auto* divider = new QWidget;
  divider->setFixedHeight(24);
  // eventFilter recognises the divider by this name and paints its line.
  divider->setObjectName(QStringLiteral("divider"));
  col->addWidget(divider);
  _brightness = new LabeledSlider;
  _brightness->setRange(0, 100);
  _brightness->setSuffix(QStringLiteral("%"));
  col->addWidget(_brightness);
  static_cast<DeviceCard*>(_card)->setChild(cardBody);
  // The card's resizes set the picture's height, so the picture has to exist before this filter is
  // installed.
  _card->installEventFilter(this);
  divider->installEventFilter(this);

  auto* content = new QWidget;
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(20);
  row->addStretch(1);
  row->addWidget(_picture, 0, Qt::AlignTop);
  row->addWidget(_card, 0, Qt::AlignTop);
  row->addStretch(1);

  DevicePageBarsOptions bars;
  bars.content = content;
  bars.dirty = [this] { return _state->canApply(); };
  bars.apply = [this] { _state->apply(); };
  bars.saveProfile = [this](const QString& name) { _state->saveProfile(name); };
  bars.deleteProfile = [this] { _state->deleteProfile(); };
  _bars = new DevicePageBars(this, pattern, std::move(bars));

  connect(_wheel, &ColorWheel::changed, _state, &ButtonBoxPageState::applyColor);
  connect(_palette, &PaletteGrid::picked, _state, &ButtonBoxPageState::applyColor);
  onToggled(_setAll, this, [this](bool on) { _state->setSetAll(on); });
  connect(_brightness, &LabeledSlider::changed, _state, &ButtonBoxPageState::setBrightness);
  connect(pattern, &DevicePageController::frameChanged, this, &ButtonBoxPage::syncFrame);
  connect(pattern, &DevicePageController::toolbarChanged, this, &ButtonBoxPage::syncFrame);
  // syncSelection runs as well because the swatch shows the selected LED's colour.
  connect(_state, &ButtonBoxPageState::colorsChanged, this, [this] {
    syncFrame();
    syncSelection();
  });
  connect(_state, &ButtonBoxPageState::brightnessChanged, this, [this] {
    _brightness->setValue(_state->model().brightness);
    syncFrame();
  });
  connect(_state, &ButtonBoxPageState::currentColorChanged, this, &ButtonBoxPage::syncColor);
  connect(_state, &ButtonBoxPageState::selectionChanged, this, &ButtonBoxPage::syncSelection);
  // The style sheets contain theme colours written out as text, so they have to be composed again
  // when the theme changes.
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    syncSelection();
    syncColor();
    update();
  });

  // Needs _bars and all the labels to exist, as it sets their texts and then calls syncSelection
  // and syncFrame. The signals above report only later changes, so the starting values are copied
  // in by hand here.
  retranslate();
  _brightness->setValue(_state->model().brightness);
  syncColor();
  syncSelection();
  pattern->start();
  syncFrame();
}

// This body runs before ~QWidget deletes the child widgets, so the controller is torn down while
// they still exist.
ButtonBoxPage::~ButtonBoxPage() { _state->controller()->teardown(); }

bool ButtonBoxPage::eventFilter(QObject* o, QEvent* e) {
  if (o == _card && e->type() == QEvent::Resize) {
    // The picture follows the card's height; changes of half a pixel or less are ignored.
    const double h = _card->height();
    // The first resize passes because no height is stored yet. Widget heights are whole pixels, so
    // from then on this skips resizes that change the width alone: 520 to 520 is ignored, 520 to
    // 521 is passed on.
    if (!_cardHeight || std::fabs(*_cardHeight - h) > 0.5) {
      _cardHeight = h;
      _picture->setBoxHeight(h);
    }
  } else if (o->objectName() == QLatin1String("divider") && e->type() == QEvent::Paint) {
    auto* w = static_cast<QWidget*>(o);
    QPainter p(w);
    p.fillRect(QRectF(0, w->height() / 2.0 - 0.5, w->width(), 1), Theme::current().deviceBorder);
    // Stops the divider's own paint event. The card's resize above falls through instead, so the
    // card still handles it.
    return true;
  }
  return QWidget::eventFilter(o, e);
}

void ButtonBoxPage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void ButtonBoxPage::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _title->setText(l.navButtonBox());
  // The name must match the one set in the constructor, and the label must already be inside the
  // page's widget tree when this runs.
  findChild<QLabel*>(QStringLiteral("hexLabel"))->setText(l.buttonBoxHex());
  _setAllLabel->setText(l.buttonBoxSetAll());
  _setAll->setAccessibleName(l.buttonBoxSetAll());
  _brightness->setLabel(l.buttonBoxLedBrightness());
  _bars->setPageName(l.navButtonBox());
  syncSelection();
  syncFrame();
}

void ButtonBoxPage::syncFrame() { _bars->sync(); }

QString ButtonBoxPage::hexText() const {
  const QRgb c = _state->model().currentColor;
  // Two padded digits per channel, so 255, 128, 0 reads #FF8000 and a channel of 5 reads 05.
  return QStringLiteral("#%1%2%3")
      .arg(qRed(c), 2, 16, QLatin1Char('0'))
      .arg(qGreen(c), 2, 16, QLatin1Char('0'))
      .arg(qBlue(c), 2, 16, QLatin1Char('0'))
      .toUpper();
}

void ButtonBoxPage::syncColor() {
  const QRgb c = _state->model().currentColor;
  _wheel->setColor(c);
  _channels[0]->setValue(qRed(c));
  _channels[1]->setValue(qGreen(c));
  _channels[2]->setValue(qBlue(c));
  _hex->setText(hexText());
  const QString border = Theme::current().deviceBorder.name();
  setStyleSheetIfChanged(
      _hex, QStringLiteral("QLabel { border: 1px solid %1; border-radius: 4px; }").arg(border));
  _palette->setCurrent(c);
}

QString ButtonBoxPage::selectionText() const {
  const AppLocalizations& l = AppLocalizations::of(this);
  const auto& m = _state->model();
  // Setting all wins over a selected LED, in the same way that it hides the outline and the
  // swatch.
  if (m.setAll) return l.buttonBoxSettingAll();
  if (m.selectedLed) return l.buttonBoxSettingLed(*m.selectedLed + 1);
  return l.buttonBoxNoneSelected();
}

void ButtonBoxPage::syncSelection() {
  const auto& m = _state->model();
  _selection->setText(selectionText());
  QColor muted = Theme::current().text;
  muted.setAlphaF(0.6);
  // HexArgb keeps the alpha in the name, where the default format would drop it: 0.6 becomes 99 in
  // front of the colour digits.
  setStyleSheetIfChanged(_selection, QStringLiteral("color: %1;").arg(muted.name(QColor::HexArgb)));
  // The swatch stands for one LED, and this condition also guards the use of selectedLed below.
  const bool swatch = !m.setAll && m.selectedLed;
  _swatch->setVisible(swatch);
  if (swatch)
    setStyleSheetIfChanged(
        _swatch,
        QStringLiteral("background: %1; border: 1px solid %2; border-radius: 2px;")
            .arg(QColor(m.colors[*m.selectedLed]).name(), Theme::current().deviceBorder.name()));
  setCheckedQuietly(_setAll, m.setAll);
}

}  // namespace tessard::app

#include "moc_button_box_page.cpp"
