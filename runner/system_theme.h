#pragma once
// The window frame follows the desktop's light or dark preference (the portal's
// org.freedesktop.appearance color-scheme), never the app's own theme toggle. On X11 the choice
// goes to the window as _GTK_THEME_VARIANT, which window-manager frames read.

#include <QObject>
#include <QPointer>
#include <QWidget>

class QDBusVariant;

namespace tessard::runner {

class SystemTheme : public QObject {
  Q_OBJECT
 public:
  explicit SystemTheme(QWidget* window, QObject* parent = nullptr);

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void readPortal();
  void apply(quint32 scheme);

  QPointer<QWidget> _window;
};

}  // namespace tessard::runner
