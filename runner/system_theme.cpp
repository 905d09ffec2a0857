/*
 * Carries the desktop's colour scheme from the session bus to a property on the X11 window.
 * Construction subscribes to changes and then asks for the current value. The reply and later
 * signals both go through schemeFrom to strip D-Bus wrapping, then to apply, which writes the
 * property. A failure on the way, such as no bus, an error reply or no X11 connection, leaves the
 * property as it was.
 */
#include "runner/system_theme.h"

#include "runner/arguments.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace tessard::runner {

namespace {
constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";

// The portal wraps the value in one or two variants.
std::optional<quint32> schemeFrom(QVariant v) {
  // A Read reply wrapped twice takes two passes to reach the number, and a signal's bare number
  // takes none. The bound ends the loop on deeper nesting, where the conversion below then fails.
  for (int i = 0; i < 3 && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const quint32 n = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  return n;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  // The 0 has the server create the atom if no client has interned the name yet. Waiting for the
  // reply is a round trip that blocks the calling thread.
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  free(reply);
  return a;
}
}  // namespace

SystemTheme::SystemTheme(QWidget* window, QObject* parent) : QObject(parent), _window(window) {
  qRegisterMetaType<QDBusVariant>();  // the signal's value argument
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // Subscribed before the first read, so a change made while that read is under way still arrives.
  bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
              QString::fromLatin1(kSettings), QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  readPortal();
}

void SystemTheme::readPortal() {
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService),
                                                     QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kSettings), QStringLiteral("Read"));
  call << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
  // Asynchronous: a slow or absent portal must not hold up the window.
  auto* watcher = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call, 2000), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    // Deleted later because the watcher is still emitting this signal.
    w->deleteLater();
    QDBusPendingReply<QDBusVariant> reply = *w;
    if (reply.isError()) return;
    if (auto scheme = schemeFrom(QVariant::fromValue(reply.value()))) apply(*scheme);
  });
}

void SystemTheme::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme)) return;
  if (auto scheme = schemeFrom(value.variant())) apply(*scheme);
}

void SystemTheme::apply(quint32 scheme) {
  const auto variant = themeVariantForColorScheme(scheme);
  // The window is tracked weakly: a reply or signal can arrive after it is gone.
  if (!variant || !_window) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* c = x11->connection();
  const xcb_atom_t prop = atom(c, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
  if (prop == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  // Format 8 makes the length a count of bytes, with no terminator sent.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(_window->winId()), prop, utf8, 8,
                      static_cast<uint32_t>(variant->size()), variant->constData());
  // xcb buffers requests, so without a flush the change could sit unsent while the program is
  // idle.
  xcb_flush(c);
}

}  // namespace tessard::runner

#include "moc_system_theme.cpp"
