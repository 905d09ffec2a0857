#pragma once
// Style sheets by purpose, built from the theme's roles. A view that styles a standard widget by
// sheet asks here for it, so every sheet's colours come from one place.

#include "app/core/theme.h"

#include <QString>

class QWidget;

namespace tessard::app {

// Device pages: the two button kinds of the bars and dialogs (outlined; filled with the accent),
// in a mode (default: the current one), and the "Max Force" badge.
QString outlinedButtonStyle(ThemeMode mode = Theme::instance().mode());
QString filledButtonStyle(ThemeMode mode = Theme::instance().mode());
QString maxForceBadgeStyle();

// Settings: a drop-down inside its framed box (flat, no frame, menu corners of 6 px).
QString denseComboStyle(ThemeMode mode);
// Settings: the filled button in the accent colour, the outlined one in the primary colour, the
// text-only button, and one segment of the theme selector.
QString settingsFilledStyle(ThemeMode mode);
QString settingsOutlinedStyle(ThemeMode mode);
QString settingsTextButtonStyle(ThemeMode mode);
QString segmentStyle(ThemeMode mode, bool first);

// The service's Retry (the home page's header, a device page's gate): a tonal filled pill.
QString retryButtonStyle();

// The home page's slim scroll bar: a rounded thumb in the card label colour, no arrows.
QString homeScrollBarStyle(int width);

// Haptics: a stepper's value and a channel's drop-down (its chevron rules follow it), each in a
// 1 px device-border frame with 5 px corners.
QString stepperValueStyle();
QString framedComboStyle();

// A channel tab of the analogue settings dialog.
QString analogTabStyle(bool selected);

// Gives `widget` this sheet unless it has it already: Qt polishes a widget (and each of its
// children) again on every setStyleSheet, even with the sheet it has, and a page that refreshes
// its rows on each reply would pay that for nothing.
void setStyleSheetIfChanged(QWidget* widget, const QString& sheet);

}  // namespace tessard::app
