#pragma once
// Profile names as the service has them (wire names) and as the user sees them.

#include <QString>

namespace tessard::app {

// The reserved wire name of a model's default profile.
inline const QString kDefaultProfile = QStringLiteral("Default Profile");
// "Default Profile" shown as the catalogue's profileDefault text; other names as they are.
QString profileDisplayName(const QString& wireName, const QString& localisedDefault);
// A typed text equal to the localised default name is sent as "Default Profile".
QString profileWireName(const QString& text, const QString& localisedDefault);
// Same, with the current catalogue.
QString profileDisplayName(const QString& wireName);
QString profileWireName(const QString& text);

}  // namespace tessard::app
