/*
 * Shows one timed message over the bottom of a root widget. The root carries a pointer to its bar
 * in a dynamic property, which is how a widget further down finds it by walking up its parents.
 * Showing a message sets the text, places the bar and starts the timer, whose end hides the bar
 * again. An event filter on the root keeps the bar in place while it is visible.
 */
#include "app/widgets/message_bar.h"

#include "app/core/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

namespace tessard::app {

namespace {
const char* kHostProperty = "tessardMessageBar";
}

MessageBar::MessageBar(QWidget* root) : QFrame(root) {
  setObjectName(QStringLiteral("messageBar"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  _label = new QLabel(this);
  _label->setObjectName(QStringLiteral("messageBarText"));
  _label->setTextFormat(Qt::PlainText);
  _label->setWordWrap(true);
  _label->setFont(Theme::instance().font(14));
  layout->addWidget(_label);
  restyle();
  followTheme(this, [this] { restyle(); });
  _timer.setSingleShot(true);
  connect(&_timer, &QTimer::timeout, this, &MessageBar::dismiss);
  // The bar is a child and isn't told when its root is resized, so it watches the root's events.
  root->installEventFilter(this);
  root->setProperty(kHostProperty, QVariant::fromValue<QObject*>(this));
  hide();
}

MessageBar* MessageBar::host(QWidget* root) {
  if (!root) return nullptr;
  if (auto* bar = qobject_cast<MessageBar*>(root->property(kHostProperty).value<QObject*>()))
    return bar;
  return new MessageBar(root);
}

MessageBar* MessageBar::find(const QWidget* from) {
  for (const QWidget* w = from; w; w = w->parentWidget()) {
    if (auto* bar = qobject_cast<MessageBar*>(w->property(kHostProperty).value<QObject*>()))
      return bar;
  }
  return nullptr;
}

MessageBar* MessageBar::show(QWidget* from, const QString& text) {
  if (!from) return nullptr;
  MessageBar* bar = find(from);
  // The walk up doesn't stop at a window's edge: a dialog with a parent can find the bar of its
  // owner's window. Only when no ancestor has a bar is one made for the window of `from`.
  if (!bar) bar = host(from->window());
  bar->showMessage(text);
  return bar;
}

QString MessageBar::text() const { return _label->text(); }

void MessageBar::showMessage(const QString& text) {
  _label->setText(text);
  // Placed at every message, since resizes of the root are ignored while the bar is hidden and the
  // new text may need another height.
  place();
  raise();
  QFrame::show();
  // Starting a running timer restarts it, so a replacing message gets its full time.
  _timer.start(_duration);
}

void MessageBar::dismiss() {
  _timer.stop();
  hide();
}

QRect MessageBar::barRect(QSize root, QSize hint) {
  // A root 1000 wide and a hint of 200 give min(640, 968, 320) = 320, at x 340. A root 300 wide
  // gives 268, at x 16. A root narrower than both margins gives 0 and not a negative width.
  const int width =
      std::max(0, std::min({kMaxWidth, root.width() - 2 * kMargin, std::max(hint.width(), 320)}));
  const int height = hint.height();
  return {(root.width() - width) / 2, root.height() - kMargin - height, width, height};
}

void MessageBar::place() {
  QWidget* root = parentWidget();
  if (!root) return;
  const int maxWidth = std::min(kMaxWidth, root->width() - 2 * kMargin);
  // 32 is the layout's left and right margin of 16 each, so the label wraps at 608 when the bar
  // may be 640 wide.
  _label->setMaximumWidth(std::max(0, maxWidth - 32));
  adjustSize();
  setGeometry(barRect(root->size(), sizeHint()));
}

bool MessageBar::eventFilter(QObject* o, QEvent* e) {
  if (o == parentWidget() && e->type() == QEvent::Resize && isVisible()) place();
  return QFrame::eventFilter(o, e);
}

void MessageBar::restyle() {
  QPalette pal = _label->palette();
  pal.setColor(QPalette::WindowText, Theme::current().scheme.onInverseSurface);
  _label->setPalette(pal);
  update();
}

void MessageBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 6, 6);
  p.fillPath(path, Theme::current().scheme.inverseSurface);
}

}  // namespace tessard::app

#include "moc_message_bar.cpp"
