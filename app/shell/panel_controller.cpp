/*
 * Supplies a titled card and a controller that keeps its open flag and badge in memory. Each
 * setter stores the new value and then emits changed, and does neither when the value stays the
 * same. A listener such as OverlayFrame answers by reading panelOpen and, when it is open, asking
 * createPanel for a new card.
 */
#include "app/shell/panel_controller.h"

#include "app/core/theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

// A rounded card in the panel colours holding a title: stands where a real panel goes.
class PlaceholderPanel : public QWidget {
 public:
  // title must hold a function: retranslate calls it before the constructor ends.
  PlaceholderPanel(std::function<QString()> title, QWidget* parent)
      : QWidget(parent), _title(std::move(title)) {
    setObjectName(QStringLiteral("placeholderPanel"));
    // Minimum and maximum become equal, so OverlayFrame::relayout, which expands the hint to the
    // minimum, asks for at least 440 x 160 however short the title.
    setFixedSize(440, 160);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(Theme::current().shadow);
    setGraphicsEffect(shadow);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    _label = new QLabel(this);
    _label->setTextFormat(Qt::PlainText);
    _label->setFont(Theme::instance().font(TextStyle::titleMedium));
    layout->addWidget(_label);
    layout->addStretch();
    retranslate();
  }

 protected:
  void changeEvent(QEvent* e) override {
    if (e->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(e);
  }
  void paintEvent(QPaintEvent*) override {
    const ThemeColors& t = Theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.panelBorder, 1));
    p.setBrush(t.panelFill);
    // A 1 px pen straddles its path, so the half-pixel inset keeps the border whole: at 440 wide
    // the path runs from 0.5 to 439.5 and the stroke fills 0 to 440.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
  }

 private:
  void retranslate() { _label->setText(_title()); }
  std::function<QString()> _title;
  QLabel* _label;
};

}  // namespace

QWidget* makePlaceholderPanel(std::function<QString()> title, QWidget* parent) {
  return new PlaceholderPanel(std::move(title), parent);
}

PlaceholderPanelController::PlaceholderPanelController(std::function<QString()> title,
                                                       QObject* parent)
    : PanelController(parent), _title(std::move(title)) {}

void PlaceholderPanelController::openPanel() {
  if (_open) return;
  // Set before the signal, because directly connected slots read panelOpen() during the emit.
  _open = true;
  emit changed();
}

void PlaceholderPanelController::closePanel() {
  if (!_open) return;
  _open = false;
  // A connected OverlayFrame deletes its panel within this emit.
  emit changed();
}

// Shares changed with the open flag, so listeners cannot tell which one moved and must read both.
void PlaceholderPanelController::setBadge(bool on) {
  if (on == _badge) return;
  _badge = on;
  emit changed();
}

}  // namespace tessard::app

#include "moc_panel_controller.cpp"
