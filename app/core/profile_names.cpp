/*
 * Swaps the reserved profile name for its localised text on the way to the user and back on the
 * way out, by exact comparison.
 */
#include "app/core/profile_names.h"

#include "l10n/app_localizations.h"

namespace tessard::app {

QString profileDisplayName(const QString& wireName, const QString& localisedDefault) {
  return wireName == kDefaultProfile ? localisedDefault : wireName;
}

QString profileWireName(const QString& text, const QString& localisedDefault) {
  return text == localisedDefault ? kDefaultProfile : text;
}

QString profileDisplayName(const QString& wireName) {
  const AppLocalizations* l = AppLocalizations::current();
  // With no catalogue the default name stands for its own translation, so both directions leave
  // text unchanged.
  return profileDisplayName(wireName, l ? l->profileDefault() : kDefaultProfile);
}

QString profileWireName(const QString& text) {
  const AppLocalizations* l = AppLocalizations::current();
  return profileWireName(text, l ? l->profileDefault() : kDefaultProfile);
}

}  // namespace tessard::app
