#pragma once
// The short message bar at the bottom of the window that every page uses for its texts (a failed
// Apply, a refused profile): one line of plain text on a dark box for 4 s; a newer message
// replaces the one shown.
//
// The shell hosts one bar over its root view: MessageBar::host(root). A page calls
// MessageBar::show(this, text); without a host in its window, a bar is made over the window.

#include <QFrame>
#include <QPointer>
#include <QTimer>

class QLabel;

namespace tessard::app {

class MessageBar : public QFrame {
  Q_OBJECT

 public:
  static constexpr int kDurationMs = 4000;
  static constexpr int kMargin = 16;
  static constexpr int kMaxWidth = 640;

  // The bar of `root` (made when it has none); it stays at root's bottom edge.
  static MessageBar* host(QWidget* root);
  // Shows the text in the bar of from's window (the nearest host above it, else its window).
  static MessageBar* show(QWidget* from, const QString& text);
  // The bar that serves `from`, or null.
  static MessageBar* find(const QWidget* from);

  QString text() const;
  bool isShowing() const { return isVisible(); }
  void setDuration(int ms) { _duration = ms; }

  void showMessage(const QString& text);
  void dismiss();

  // Where the bar goes in a root of that size for a bar that would like `hint`.
  static QRect barRect(QSize root, QSize hint);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  explicit MessageBar(QWidget* root);
  void place();
  void restyle();

  QLabel* _label;
  QTimer _timer;
  int _duration = kDurationMs;
};

}  // namespace tessard::app
