/*
 * Shows the haptics channels as cards on a centred grid of one to three columns, framed by the
 * bars that device pages share. A card's control hands the user's choice to the page state under
 * the card's channel number and keeps no setting of its own. When the state reports a change, the
 * cards are filled again from its model and the grid is laid out anew, because rows that appear or
 * vanish change the card heights. A theme or language change takes the same path. The state has to
 * exist before the cards, and the cards before the first layout.
 */
#include "app/pages/haptics/haptics_page.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/widgets/chevron_combo_box.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/memo_push_button.h"
#include "l10n/app_localizations.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStandardItemModel>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// A column needs at least 360 px, with 16 px between columns. Three therefore start at 3 * 360 +
// 32 = 1112 and two at 2 * 360 + 16 = 736; a width of 1111 gives two.
int hapticsColumns(double w) {
  if ((w - 2 * 16) / 3 >= 360) return 3;
  if ((w - 16) / 2 >= 360) return 2;
  return 1;
}

// Shares out what the gaps leave, up to 420 px a card. With three columns, 1112 gives 360, while
// 1400 would give 456 and is held at 420. The lower bound keeps the result from going negative
// when the gaps alone exceed the width.
double hapticsCardWidth(double w, int n) {
  return std::clamp((w - (n - 1) * 16.0) / n, 0.0, 420.0);
}

namespace {

// A row label, cut with an ellipsis where the row is too narrow; the whole text is then its
// tooltip.
class RowLabel : public QLabel {
 public:
  RowLabel() { setProperty("elides", true); }

  void setLine(const QString& text) {
    setText(text);
    // New text does not have to resize the label, so the tooltip is brought up to date here as
    // well as on a resize.
    updateTip();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    updateTip();
  }
  // Paints the shortened text while `text()` keeps the full one. The size hint thus goes on
  // describing the full text, which the fitting here and in the row relies on.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    style()->drawItemText(&p, contentsRect(), int(alignment()), palette(), isEnabled(), shown(),
                          foregroundRole());
  }

 private:
  // The text as it fits, the ink that reaches past the last advance included.
  QString shown() const {
    // The slack is what the size hint asks for beyond the plain advance. With a hint of 92 and an
    // advance of 90 it is 2, so a label 60 px wide cuts its text to 58.
    const int slack = std::max(0, sizeHint().width() - fontMetrics().horizontalAdvance(text()));
    if (sizeHint().width() <= width()) return text();
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width() - slack);
  }
  void updateTip() {
    const QString tip = shown() == text() ? QString() : text();
    if (toolTip() != tip) setToolTip(tip);
  }
};

// The label must come from `rowLabel()`, as the cast is not checked.
void setRowText(QLabel* label, const QString& text) {
  static_cast<RowLabel*>(label)->setLine(text);
}

QLabel* rowLabel() {
  auto* l = new RowLabel;
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(13);
  l->setFont(f);
  // An explicit minimum lets the layout squeeze the label below its text width. Without it the
  // label would insist on its full text and never be cut.
  l->setMinimumWidth(40);
  return l;
}

QLabel* hintLabel() {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(11);
  l->setFont(f);
  return l;
}

QComboBox* picker() {
  auto* c = new ChevronComboBox;
  // The fixed size also sets the minimum width, which the row reads when it works out the room for
  // label and hint.
  c->setFixedSize(208, 30);
  return c;
}

// label, hint, 10 px, control on one 34 px line. The hint goes on two lines when the label would
// not fit beside it on one; what still does not fit of the label is cut.
class SettingRow : public QWidget {
 public:
   SettingRow(QLabel* label, QLabel* hint, QWidget* control)
       : _label(label), _hint(hint), _control(control) {
     setFixedHeight(34);
     auto* h = new QHBoxLayout(this);
     h->setContentsMargins(0, 0, 0, 0);
     h->setSpacing(0);
     // The label alone has a stretch, so spare width goes to it and the control stays at the right
     // edge.
     h->addWidget(label, 1);
     if (hint) {
       h->addSpacing(8);
       h->addWidget(hint);
     }
     h->addSpacing(10);
     h->addWidget(control);
   }

  void setHint(const QString& text) {
    // The unbroken text is kept, so a row that grows wider can return to one line.
    _hintLine = text;
    fit();
  }

  void fit() {
    if (!_hint) return;
    const QFontMetrics metrics(_hint->font());
    const QMargins m = contentsMargins();
    // 18 is the two gaps, 8 before the hint and 10 before the control. A row of 500 px without
    // margins and with a 208 px control leaves 274, so a label of 200 and a hint of 80 need two
    // lines.
    const int free = width() - m.left() - m.right() - _control->minimumWidth() - 18;
    // Measures the label by its wish and not by its present width, which itself depends on how the
    // hint is broken.
    const bool two = _label->sizeHint().width() + metrics.horizontalAdvance(_hintLine) > free;
    const QString shown = two ? twoLineText(_hintLine, metrics) : _hintLine;
    if (_hint->text() != shown) _hint->setText(shown);
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    fit();
  }

 private:
  QLabel* _label;
  QLabel* _hint;
  QWidget* _control;
  QString _hintLine;
};

SettingRow* settingRow(QLabel* label, QLabel* hint, QWidget* control) {
  return new SettingRow(label, hint, control);
}

// Works only for a hint placed in a `SettingRow`, whose layout makes the row its parent.
void setHint(QLabel* hint, const QString& text) {
  static_cast<SettingRow*>(hint->parentWidget())->setHint(text);
}

// Fills a picker: the items in order (with their disabled texts), the current one selected.
template <typename T>
void fillPicker(QComboBox* box, const QList<T>& items, T current,
                const std::function<QString(T)>& label, const std::map<T, QString>& disabled = {}) {
  // Clearing and refilling move the current index; listeners must not take those steps for a
  // choice.
  const QSignalBlocker block(box);
  box->clear();
  auto* model = qobject_cast<QStandardItemModel*>(box->model());
  for (T item : items) {
    const auto d = disabled.find(item);
    // The enum value travels as the item's data. The card's handlers cast it back, so the order
    // and wording of the items do not matter to them.
    box->addItem(d != disabled.end() ? d->second : label(item), static_cast<int>(item));
    if (d != disabled.end() && model) model->item(box->count() - 1)->setEnabled(false);
  }
  // A value missing from the items would leave the box with nothing selected, so the caller has to
  // put the current one in the list.
  box->setCurrentIndex(box->findData(static_cast<int>(current)));
}

}  // namespace

// --- HapticsStepper ---

HapticsStepper::HapticsStepper(QWidget* parent) : QWidget(parent) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(0);
  _minus = new QToolButton;
  _minus->setText(QStringLiteral("\u2212"));
  _plus = new QToolButton;
  _plus->setText(QStringLiteral("+"));
  for (QToolButton* b : {_minus, _plus}) b->setFixedSize(28, 30);
  _minus->setAccessibleName(QStringLiteral("\u2212"));
  _box = new QLabel;
  _box->setTextFormat(Qt::PlainText);
  _box->setAlignment(Qt::AlignCenter);
  _box->setFixedSize(54, 30);
  QFont f = _box->font();
  f.setPixelSize(13);
  _box->setFont(f);
  h->addWidget(_minus);
  h->addSpacing(6);
  h->addWidget(_box);
  h->addSpacing(6);
  h->addWidget(_plus);
  connect(_minus, &QToolButton::clicked, this, [this] {
    // Only announces the wish: `_value` stays as it is until `setValues()` brings the new one.
    // Steps are cut at the limits, so 3 with a minimum of 0 goes to 0, and at the limit nothing is
    // sent.
    if (_min < _value) emit changed(std::clamp(_value - 5, _min, _max));
  });
  connect(_plus, &QToolButton::clicked, this, [this] {
    // A value below the range is lifted into it: 10 with a minimum of 40 becomes 15 and is then
    // clamped to 40.
    if (_value < _max) emit changed(std::clamp(_value + 5, _min, _max));
  });
}

QString HapticsStepper::text() const { return QString::number(_value) + _suffix; }

void HapticsStepper::setValues(int value, int min, int max, const QString& suffix) {
  // The fields come first, because `text()` builds the shown text from them.
  _value = value, _min = min, _max = max, _suffix = suffix;
  _box->setText(text());
  setStyleSheetIfChanged(_box, stepperValueStyle());
  _minus->setEnabled(_min < _value);
  _plus->setEnabled(_value < _max);
}

// --- HapticsChannelCard ---

HapticsChannelCard::HapticsChannelCard(int channel, HapticsPageState* state, QWidget* parent)
    : QWidget(parent), _channel(channel), _state(state) {
  _test = new MemoPushButton;
  _test->setFixedSize(92, 30);
  const TitledCard card = makeTitledCard(this, _test);
  _title = card.title;
  QVBoxLayout* v = card.column;
  v->addSpacing(14);

  _typeLabel = rowLabel();
  _typeHint = hintLabel();
  _actuator = picker();
  v->addWidget(settingRow(_typeLabel, _typeHint, _actuator));
  _fanLabel = rowLabel();
  _fanHint = hintLabel();
  _fan = picker();
  _fanRow = settingRow(_fanLabel, _fanHint, _fan);
  // The 8 px gap lies inside the row, so it disappears with the row when that is hidden; spacing
  // in the column would remain. The height grows to 34 + 8 = 42 to match.
  _fanRow->setContentsMargins(0, 8, 0, 0);
  _fanRow->setFixedHeight(42);
  v->addWidget(_fanRow);
  _intensityLabel = rowLabel();
  _intensity = picker();
  _intensityRow = settingRow(_intensityLabel, nullptr, _intensity);
  _intensityRow->setContentsMargins(0, 8, 0, 0);
  _intensityRow->setFixedHeight(42);
  v->addWidget(_intensityRow);
  v->addSpacing(8);
  _amplitudeLabel = rowLabel();
  _amplitude = new HapticsStepper;
  v->addWidget(settingRow(_amplitudeLabel, nullptr, _amplitude));
  v->addSpacing(18);
  _frequencyLabel = rowLabel();
  _frequency = new HapticsStepper;
  _frequencyRow = settingRow(_frequencyLabel, nullptr, _frequency);
  v->addWidget(_frequencyRow);
  // Takes up the extra height when a taller neighbour sets the height of the grid row.
  v->addStretch(1);

  connect(_test, &QPushButton::clicked, this, [this] { _state->runTest(_channel); });
  // `activated` fires for the user's choice and not when a refresh sets the index, so filling the
  // pickers cannot write back to the state.
  connect(_actuator, &QComboBox::activated, this, [this](int index) {
    _state->setActuator(_channel,
                        static_cast<v1::ActuatorType>(_actuator->itemData(index).toInt()));
  });
  connect(_fan, &QComboBox::activated, this, [this](int index) {
    auto* model = qobject_cast<QStandardItemModel*>(_fan->model());
    // A position held by another channel is listed but disabled, and must not reach the state.
    if (model && !model->item(index)->isEnabled()) return;
    _state->setFan(_channel, static_cast<v1::FanPosition>(_fan->itemData(index).toInt()));
  });
  connect(_intensity, &QComboBox::activated, this, [this](int index) {
    _state->setIntensity(_channel, static_cast<v1::Intensity>(_intensity->itemData(index).toInt()));
  });
  connect(_amplitude, &HapticsStepper::changed, this,
          [this](int v) { _state->setAmplitude(_channel, v); });
  connect(_frequency, &HapticsStepper::changed, this,
          [this](int v) { _state->setTestFrequency(_channel, v); });
  refresh();
}

// Rebuilds what the card shows from the model and can run at any time after construction.
// Visibility is set before the styling at the end, which skips hidden pickers and hints.
void HapticsChannelCard::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  // The constructor already refreshes, so the model needs an entry for this channel before the
  // card is made.
  const v1::HapticsChannel& ch = _state->model().config.channels(_channel);
  const bool bridge = _state->isBridge(_channel);
  const auto band = hapticsBand(ch.actuator());
  _title->setText(l.hapticsChannel(_channel + 1));
  _test->setText(_state->isTesting(_channel) ? l.hapticsTesting() : l.hapticsTest());
  _test->setEnabled(_state->canTest(_channel));
  setStyleSheetIfChanged(_test, filledButtonStyle());

  setRowText(_typeLabel, l.hapticsHapticType());
  _typeHint->setVisible(band.has_value());
  if (band) setHint(_typeHint, l.hapticsBand(band->first, band->second));
  fillPicker<v1::ActuatorType>(_actuator, actuatorOptions(bridge, ch.actuator()), ch.actuator(),
                               actuatorLabel);

  const bool fanRow = !bridge && ch.actuator() == v1::ACTUATOR_TYPE_FAN;
  _fanRow->setVisible(fanRow);
  if (fanRow) {
    setRowText(_fanLabel, l.hapticsFanPosition());
    _fanHint->setVisible(ch.fan() == v1::FAN_POSITION_UNSPECIFIED);
    setHint(_fanHint, l.hapticsFanFollowsMotor());
    // Positions that other channels hold get a text naming the holder, which the picker shows in
    // place of the usual label.
    std::map<v1::FanPosition, QString> disabled;
    for (const auto& [pos, holder] :
         positionsTakenExcept(_state->model().config, _state->model().bridgeMask, _channel))
      disabled[pos] = l.hapticsFanTakenBy(fanLabel(pos), holder);
    QList<v1::FanPosition> positions{v1::FAN_POSITION_UNSPECIFIED, v1::FAN_POSITION_LEFT,
                                     v1::FAN_POSITION_CENTER, v1::FAN_POSITION_RIGHT};
    // A value outside the usual four is added, so that the picker can still show what the model
    // holds.
    if (!positions.contains(ch.fan())) positions << ch.fan();
    fillPicker<v1::FanPosition>(_fan, positions, ch.fan(), fanLabel, disabled);
  }
  _intensityRow->setVisible(bridge);
  if (bridge) {
    setRowText(_intensityLabel, l.hapticsIntensity());
    QList<v1::Intensity> options{v1::INTENSITY_STRONG, v1::INTENSITY_QUIET};
    if (!options.contains(ch.intensity())) options << ch.intensity();
    fillPicker<v1::Intensity>(_intensity, options, ch.intensity(), intensityLabel);
  }
  setRowText(_amplitudeLabel, l.hapticsAmplitude());
  _amplitude->setValues(static_cast<int>(ch.amplitude()), 0, 100, QStringLiteral("%"));
  _frequencyRow->setVisible(bridge);
  if (bridge) {
    setRowText(_frequencyLabel, l.hapticsFrequency());
    // The actuator's band limits the test frequency; an actuator without one gets 1 to 255.
    _frequency->setValues(_state->model().testFreq.value(_channel), band ? band->first : 1,
                          band ? band->second : 255, QString());
  }
  // A picker or hint that is hidden takes the theme's style when it shows: a picker's new style
  // restyles its list too, about a millisecond each.
  for (QComboBox* c : {_actuator, _fan, _intensity})
    if (c->isVisibleTo(this))
      setStyleSheetIfChanged(c, framedComboStyle() + QLatin1String(kChevronComboStyle));
  const QColor muted = Theme::current().mutedText;
  for (QLabel* hint : {_typeHint, _fanHint})
    if (hint->isVisibleTo(this))
      setStyleSheetIfChanged(hint, QStringLiteral("color: %1;").arg(muted.name()));
}

// --- the grid ---

namespace {

class ChannelGrid : public QWidget {
 public:
  // Takes the address of the page's array, since the cards are created later with this grid as
  // their parent.
  explicit ChannelGrid(std::array<HapticsChannelCard*, kHapticsChannels>* cards) : _cards(cards) {}
  // Sets the geometry by hand, so the array must be filled before the first call.
  void place() {
    const double w = width();
    const int n = hapticsColumns(w);
    const double cw = hapticsCardWidth(w, n);
    const double total = n * cw + (n - 1) * 16;
    // Centres the columns once the cards have reached their largest width: at 1400, three cards of
    // 420 and two gaps make 1292, leaving 54 on the left.
    const double left = std::max(0.0, (w - total) / 2);
    int y = 0;
    for (int row = 0; row * n < kHapticsChannels; ++row) {
      // The tallest card sets the height for its whole row, so neighbours end on the same line.
      int rowHeight = 0;
      for (int c = 0; c < n && row * n + c < kHapticsChannels; ++c)
        rowHeight = std::max(rowHeight, (*_cards)[row * n + c]->sizeHint().height());
      for (int c = 0; c < n && row * n + c < kHapticsChannels; ++c)
        (*_cards)[row * n + c]->setGeometry(int(left + c * (cw + 16)), y, int(cw), rowHeight);
      y += rowHeight + 16;
    }
    // Drops the gap after the last row. The height follows from the width and the cards, so a
    // change in height alone gives the same layout again.
    setMinimumHeight(std::max(0, y - 16));
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }

 private:
  std::array<HapticsChannelCard*, kHapticsChannels>* _cards;
};

}  // namespace

HapticsPage::HapticsPage(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers)
    : QWidget(parent) {
  _state = new HapticsPageState(hub, this, std::move(timers));
  DevicePageController* pattern = _state->controller();
  auto* grid = new ChannelGrid(&_cards);
  _grid = grid;
  // The grid owns the cards as their parent; the array just points to them.
  for (int i = 0; i < kHapticsChannels; ++i) _cards[i] = new HapticsChannelCard(i, _state, grid);

  DevicePageBarsOptions bars;
  bars.content = grid;
  _bars = new DevicePageBars(this, pattern, std::move(bars));
  // The signals are connected before `start()`, so changes it reports are not lost. The direct
  // calls after it fill the page even if it reports none.
  connect(pattern, &DevicePageController::frameChanged, this, &HapticsPage::syncFrame);
  connect(pattern, &DevicePageController::toolbarChanged, this, &HapticsPage::syncFrame);
  connect(_state, &HapticsPageState::channelsChanged, this, &HapticsPage::refreshCards);
  followTheme(this, [this] { refreshCards(); });
  pattern->start();
  syncFrame();
  refreshCards();
}

// Runs while the state, a child of this page, still exists; Qt deletes the children after this
// body.
HapticsPage::~HapticsPage() { _state->controller()->teardown(); }

void HapticsPage::refreshCards() {
  for (HapticsChannelCard* c : _cards) c->refresh();
  // Follows the refresh of the cards, because their size hints depend on which rows are now
  // visible.
  static_cast<ChannelGrid*>(_grid)->place();
}

void HapticsPage::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    // The texts are plain strings set during a refresh, so a new language shows only once cards
    // and bars are filled again.
    refreshCards();
    syncFrame();
  }
  QWidget::changeEvent(e);
}

void HapticsPage::syncFrame() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _bars->setPageName(l.navHaptics());
  _bars->sync();
}

}  // namespace tessard::app

#include "moc_haptics_page.cpp"
