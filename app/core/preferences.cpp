/*
 * Reads, writes and removes single values of one QSettings store, opened anew for each call.
 */
#include "app/core/preferences.h"

#include <QSettings>

namespace tessard::app {

QVariant readPreference(const QString& key, const QVariant& fallback) {
  QSettings s(QStringLiteral("quendral"), QStringLiteral("quendral-tessard"));
  return s.value(key, fallback);
}

bool writePreference(const QString& key, const QVariant& value) {
  QSettings s(QStringLiteral("quendral"), QStringLiteral("quendral-tessard"));
  s.setValue(key, value);
  // setValue() only notes the change; sync() writes it out, and status() can report a failed write
  // only after that.
  s.sync();
  return s.status() == QSettings::NoError;
}

bool removePreference(const QString& key) {
  QSettings s(QStringLiteral("quendral"), QStringLiteral("quendral-tessard"));
  s.remove(key);
  s.sync();
  return s.status() == QSettings::NoError;
}

}  // namespace tessard::app
