#pragma once
// The app's per-user preference store (organisation "quendral", application "quendral-tessard").
// Every write reaches the disk at once: the app ends its process without running destructors.

#include <QString>
#include <QVariant>

namespace tessard::app {

QVariant readPreference(const QString& key, const QVariant& fallback = {});
// Returns false when the store could not be written.
bool writePreference(const QString& key, const QVariant& value);
bool removePreference(const QString& key);

}  // namespace tessard::app
