// A desktop portal stand-in for tests: answers org.freedesktop.portal.Settings Read for the
// appearance color-scheme and sends SettingChanged for each number read from standard input.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QSocketNotifier>

#include <unistd.h>

#include <cstdio>

class Settings : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  explicit Settings(uint scheme) : _scheme(scheme) {}
  // Stored before the signal goes out, so a Read prompted by it gets the new value. The signal
  // wraps the number once, unlike Read, so a client meets both depths.
  void set(uint scheme) {
    _scheme = scheme;
    emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                        QDBusVariant(QVariant::fromValue(_scheme)));
  }

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) return {};
    // The real portal wraps the value twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(_scheme))));
  }

 signals:
  void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  uint _scheme;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qRegisterMetaType<QDBusVariant>();
  // With no argument, or one that is not a number, the scheme starts at 0.
  Settings settings(argc > 1 ? QString::fromLocal8Bit(argv[1]).toUInt() : 0);
  QDBusConnection bus = QDBusConnection::sessionBus();
  // The object is registered before the name is claimed, so a client that sees the service appear
  // finds the object already there.
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "fake portal: cannot register on the session bus\n");
    return 1;
  }
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[64];
    // One byte is kept back for the terminator written below.
    const ssize_t n = ::read(0, buf, sizeof buf - 1);
    // End of input or a read error ends the program, so closing the pipe is enough to stop it.
    if (n <= 0) {
      app.quit();
      return;
    }
    buf[n] = 0;
    // The line "1\n" is trimmed to "1" and sets 1.
    settings.set(QString::fromLatin1(buf).trimmed().toUInt());
  });
  // Printed only once both registrations have succeeded, and flushed because output to a pipe is
  // buffered and a waiting parent would not see it.
  std::puts("ready");
  std::fflush(stdout);
  return app.exec();
}

#include "fake_portal.moc"
