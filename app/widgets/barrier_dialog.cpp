/*
 * Provides a frameless modal dialog that covers its parent's window with a scrim and centres a
 * fixed-width box on it, plus a text label that follows the theme. Derived dialogs put their
 * content into the box's layout. The dialog watches the parent's window through an event filter
 * and takes on its geometry again when that window moves or resizes.
 */
#include "app/widgets/barrier_dialog.h"

#include "app/core/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

namespace tessard::app {

QLabel* themedLabel(const QString& text, int px, int weight, double alpha, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  // Plain text keeps any markup in the string from being interpreted.
  l->setTextFormat(Qt::PlainText);
  l->setFont(Theme::instance().font(px, static_cast<QFont::Weight>(weight)));
  auto restyle = [l, alpha] {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, withAlpha(Theme::current().text, alpha));
    l->setPalette(pal);
  };
  restyle();
  // With the label as context, the connection ends when the label is destroyed, so restyle never
  // runs on a dead pointer.
  QObject::connect(&Theme::instance(), &Theme::changed, l, restyle);
  return l;
}

DialogBox::DialogBox(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("dialogBox"));
  setAttribute(Qt::WA_StyledBackground, false);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void DialogBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 10, 10);
  p.fillPath(path, Theme::current().dialogFill);
}

BarrierDialog::BarrierDialog(QWidget* parent, int boxWidth, int padding, bool dismissible)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), _dismissible(dismissible) {
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  auto* row = new QHBoxLayout();
  outer->addStretch(1);
  outer->addLayout(row);
  outer->addStretch(1);
  _box = new DialogBox(this);
  _box->setFixedWidth(boxWidth);
  row->addStretch(1);
  row->addWidget(_box);
  row->addStretch(1);
  _boxLayout = new QVBoxLayout(_box);
  _boxLayout->setContentsMargins(padding, padding, padding, padding);
  _boxLayout->setSpacing(0);
  if (parent) {
    _window = parent->window();
    _window->installEventFilter(this);
  }
  fitToWindow();
}

// Without a parent window the dialog covers the primary screen's available area.
void BarrierDialog::fitToWindow() {
  if (_window) {
    setGeometry(QRect(_window->mapToGlobal(QPoint(0, 0)), _window->size()));
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    setGeometry(screen->availableGeometry());
  }
}

void BarrierDialog::showEvent(QShowEvent* e) {
  fitToWindow();
  QDialog::showEvent(e);
}

bool BarrierDialog::eventFilter(QObject* o, QEvent* e) {
  if (o == _window && (e->type() == QEvent::Resize || e->type() == QEvent::Move)) fitToWindow();
  // The event is only observed here; the window still handles it itself.
  return QDialog::eventFilter(o, e);
}

void BarrierDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Theme::current().dialogScrim);
}

void BarrierDialog::mousePressEvent(QMouseEvent* e) {
  // A press on the scrim rejects a dismissible dialog. Other presses that arrive here are accepted
  // and go no further.
  if (!_box->geometry().contains(e->position().toPoint()) && _dismissible) {
    reject();
    return;
  }
  e->accept();
}

}  // namespace tessard::app

#include "moc_barrier_dialog.cpp"
