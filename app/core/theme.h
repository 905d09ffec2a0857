#pragma once
// The app's two themes and the one current theme mode. Every view reads its colours and fonts
// from here and repaints on Theme::changed (standard widgets follow the application palette,
// which the theme keeps in step).

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPalette>
#include <QPixmap>
#include <QStringList>

#include <functional>

class QWidget;

namespace tessard::app {

struct AssetPicture;

enum class ThemeMode { dark, light };

// Fixed colours with one meaning in both themes.
inline constexpr QRgb kAccentColor = 0xFF25A995;     // selected, live, links; the scheme's seed
inline constexpr QRgb kConnectedColor = 0xFF2ECC40;  // connected mark
inline constexpr QRgb kBadgeColor = 0xFFE53935;      // title-bar badge
inline constexpr QRgb kCloseHoverColor = 0xFFE81123; // close button under the pointer
inline constexpr QRgb kLedFactoryColor = 0xFF9400D3; // the LEDs' colour out of the box
inline constexpr QRgb kTriggerPressedColor = 0xFFFF8C00;  // a handbrake's button held

// The colour scheme generated from the seed 0xFF25A995 (tonal palettes, Material 3 roles).
struct ColorScheme {
  QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
  QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
  QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
  QColor error, onError, errorContainer, onErrorContainer;
  QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
  QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
      surfaceContainerHighest;
  QColor outline, outlineVariant;
  QColor inverseSurface, onInverseSurface, inversePrimary;
  QColor shadow, scrim;
};

struct ThemeColors {
  ThemeMode mode;
  ColorScheme scheme;
  // Palette of the frame.
  QColor accent;          // kAccentColor
  QColor background;      // page background
  QColor divider;         // 1 px dividers
  QColor titleBar;        // title bar background
  QColor sidebar;         // sidebar background
  QColor titleText;       // title-bar text and icons
  QColor titleHover;      // hover background of title-bar buttons
  QColor sidebarIcon;     // sidebar icons not selected
  // Roles the pages name.
  QColor primary;         // scheme.primary
  QColor error;           // scheme.error
  QColor text;            // normal text (scheme.onSurface)
  QColor mutedText;       // secondary text (scheme.onSurfaceVariant)
  QColor disabled;        // disabled text and icons
  QColor panelFill;       // drop-down panels (update, firmware)
  QColor panelBorder;
  QColor cardFill;        // cards on a page
  QColor cardBorder;
  QColor shadow;          // drop shadows of panels and dialogs
  // Device pages: their cards, the small boxes and tracks on them, the gate over them.
  QColor deviceBorder;
  QColor deviceCardFill;
  QColor cardLabel;       // text on a device card
  QColor cardLabelMuted;
  QColor deviceSurface;   // small boxes (fields, drop-downs, keys)
  QColor controlTrack;    // slider and bar tracks
  QColor handleOutline;   // slider handles
  QColor gateTint;        // over a page whose device is absent
  QColor onAccent;        // text and icons on the accent colour
  QColor onAccentDisabled;
  QColor valueBar;        // an input bar's value over its raw reading
  QColor connected; // the toolbar's status dot
  QColor disconnected;
  QColor warningBadge;    // "Max Force"
  QColor onWarningBadge;
  QColor ledSelection;    // outline of the selected LED on the button box
  QColor pressMark;       // wheel hub controls while pressed
  QColor pressMarkFill;
  // Settings: the framed boxes around drop-downs, the rows of the analogue dialogs.
  QColor controlFill;
  QColor controlBorder;
  QColor checkMark;       // the tick in a filled check circle
  // Update and firmware panels and dialogs.
  QColor changelogFill;
  QColor firmwareRowFill;
  QColor dialogFill;      // the box of a barrier dialog
  QColor dialogScrim;     // the window behind it
  // Telemetry chart lines.
  QColor throttleLine, brakeLine, clutchLine, handbrakeLine;
  // Painted controls.
  QColor curveGrid;       // the curve editor's grid
  QColor curvePoint;
  QColor knobFill;        // colour wheel knobs
  QColor knobOutline;
  QColor wheelOutline;    // the colour wheel's square
  QColor markedSwatch;    // the palette colour shown now
  QColor focusedThumb;    // the outline of a slider thumb with the keyboard focus
  // The title bar's close button under the pointer.
  QColor closeHover;
  QColor onCloseHover;
};

// The colour with alpha (0..1) in place of its own.
QColor withAlpha(QColor color, qreal alpha);
// The colour as a style sheet writes it (#aarrggbb).
QString cssColor(const QColor& color);

// Type scale (pixel sizes and weights of Material 3).
enum class TextStyle {
  displayLarge, displayMedium, displaySmall,
  headlineLarge, headlineMedium, headlineSmall,
  titleLarge, titleMedium, titleSmall,
  bodyLarge, bodyMedium, bodySmall,
  labelLarge, labelMedium, labelSmall,
};

class Theme : public QObject {
  Q_OBJECT

 public:
  // The app-wide theme. The root sets it to dark when it starts.
  static Theme& instance();
  // Colours of the current mode; of a given mode.
  static const ThemeColors& current() { return instance().colors(); }
  static const ThemeColors& colorsOf(ThemeMode mode);
  static ThemeMode toggled(ThemeMode mode) {
    return mode == ThemeMode::dark ? ThemeMode::light : ThemeMode::dark;
  }

  ThemeMode mode() const { return _mode; }
  const ThemeColors& colors() const { return colorsOf(_mode); }
  bool isDark() const { return _mode == ThemeMode::dark; }

  void setMode(ThemeMode mode);  // emits changed() when it differs
  void toggle() { setMode(toggled(_mode)); }

  // "Noto Sans" followed by the active language's fallback fonts.
  QStringList fontFamilies() const;
  void setFontFallbacks(const QStringList& fallbacks);  // emits changed() when it differs
  QFont font(TextStyle style) const;
  QFont font(int pixelSize, QFont::Weight weight = QFont::Normal) const;

  // Puts the current colours and font on the application (palette, font) and the theme's sheet on
  // every scroll bar that has none of its own, so standard widgets follow (those of a hidden page
  // when it is shown again, see page_visibility.h). setMode and setFontFallbacks call it.
  void applyToApplication() const;

  // Off once the app is closing: animations and ticking views stop.
  bool animationsEnabled() const { return _animations; }
  void setAnimationsEnabled(bool on);

 signals:
  // Before a mode change takes effect (the root takes its cross-fade picture here).
  void aboutToChangeMode(ThemeMode from, ThemeMode to);
  void changed();
  void animationsEnabledChanged(bool on);

 private:
  Theme() = default;
  ThemeMode _mode = ThemeMode::dark;
  QStringList _fallbacks;
  bool _animations = true;
};

// Calls restyle() after every theme change, as long as view lives: the way views that do more
// than repaint follow the theme. A view on a page the shell hides is restyled once, before the
// page is next shown, however many changes came meanwhile.
void followTheme(QWidget* view, std::function<void()> restyle);

// The current theme's scroll bar sheet on the shown bars below root that have none of their own
// (a page shown again after a theme change while it was hidden); hidden ones take it when shown.
void themeScrollBars(QWidget* root);

// Fills line (a 1 px divider) with the theme's divider colour, now and after every theme change.
void paintAsDivider(QWidget* line);

// A palette for standard widgets from a theme.
QPalette paletteOf(const ThemeColors& colors);

// The scroll bars of a theme: slim, a rounded thumb in the text colour on a clear track. Every
// scroll bar gets it unless its view gives it a sheet of its own.
QString scrollBarStyleSheet(const ThemeColors& colors);

// Pictures delivered with the app, by their name under assets/ ("icons/home.svg"). They are
// compiled into the app; tests point the "assets" search path at the source folder instead.
QString assetPath(const QString& name);
void useAssetsFrom(const QString& folder);  // replaces the search path (tests)

// An SVG (a file or a ":/" resource) drawn at size logical pixels in one colour, for the device
// pixel ratio dpr. An unreadable file gives a transparent pixmap. Rendered once per (path, colour,
// size, dpr) and kept, so views may call it from every paint.
QPixmap tintedSvg(const QString& path, QSize size, const QColor& color, qreal dpr = 1.0);
// The asset picture tintedSvg() makes for the same call: a view's start may have it made ahead
// (prepareAssetPictures, app/core/asset_image.h), and its first paint then takes it.
AssetPicture tintedSvgPicture(const QString& path, QSize size, const QColor& color, qreal dpr);

}  // namespace tessard::app
