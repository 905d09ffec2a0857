/*
 * Holds the colours, fonts, scroll bar sheets and tinted icons of the light and dark looks, and
 * tells the views when they change. The two colour sets are built once, and the Theme singleton
 * keeps the current mode, the font fallbacks and the animation switch. A new mode or new fallbacks
 * first go to the QApplication as palette, font and scroll bar sheets, and then out through the
 * changed signal, on which followTheme and paintAsDivider restyle their widgets. Work for hidden
 * pages and hidden scroll bars is put off until they are shown. Tinted icons come from a bounded
 * cache that has to be emptied when the asset folder changes.
 */
#include "app/core/theme.h"

#include "app/core/asset_image.h"
#include "app/core/page_visibility.h"

#include <QApplication>
#include <QCache>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>

#include <memory>
#include <utility>

namespace tessard::app {
namespace {

// Keeps the top byte as opacity, which QColor's own QRgb constructor would drop: 0x8A000000
// becomes black at 138/255, about 54 percent.
QColor argb(QRgb v) { return QColor::fromRgba(v); }
// The opacity comes from a (0 to 1) and replaces the top byte of v.
QColor alpha(QRgb v, double a) { return withAlpha(QColor::fromRgba(v), a); }
QColor pick(ThemeMode m, QRgb dark, QRgb light) {
  return argb(m == ThemeMode::dark ? dark : light);
}

// Tones of the seed's tonal palettes (primary, secondary, tertiary at hue + 60, neutral,
// neutral variant, error), taken once and fixed here.
ColorScheme darkScheme() {
  ColorScheme s;
  s.primary = argb(0xFF6DD9C4);
  s.onPrimary = argb(0xFF01372F);
  s.primaryContainer = argb(0xFF005046);
  s.onPrimaryContainer = argb(0xFF8AF5E0);
  s.secondary = argb(0xFFA4CFC5);
  s.onSecondary = argb(0xFF0E3730);
  s.secondaryContainer = argb(0xFF264D46);
  s.onSecondaryContainer = argb(0xFFC0EBE1);
  s.tertiary = argb(0xFF92CFEC);
  s.onTertiary = argb(0xFF003546);
  s.tertiaryContainer = argb(0xFF044D64);
  s.onTertiaryContainer = argb(0xFFBDE9FF);
  s.error = argb(0xFFFFB4AB);
  s.onError = argb(0xFF690005);
  s.errorContainer = argb(0xFF93000A);
  s.onErrorContainer = argb(0xFFFFDAD6);
  s.surface = argb(0xFF0B1513);
  s.onSurface = argb(0xFFDAE5E2);
  s.surfaceVariant = argb(0xFF384A46);
  s.onSurfaceVariant = argb(0xFFB6CBC6);
  s.surfaceContainerLowest = argb(0xFF04100E);
  s.surfaceContainerLow = argb(0xFF151D1B);
  s.surfaceContainer = argb(0xFF19211F);
  s.surfaceContainerHigh = argb(0xFF242C2A);
  s.surfaceContainerHighest = argb(0xFF2E3634);
  s.outline = argb(0xFF819590);
  s.outlineVariant = argb(0xFF384A46);
  s.inverseSurface = argb(0xFFDAE5E2);
  s.onInverseSurface = argb(0xFF2A3230);
  // Equals the primary of lightScheme, whose inversePrimary in turn equals the primary above, so a
  // new primary tone has to be entered in both schemes.
  s.inversePrimary = argb(0xFF036B5D);
  s.shadow = argb(0xFF000000);
  s.scrim = argb(0xFF000000);
  return s;
}

ColorScheme lightScheme() {
  ColorScheme s;
  s.primary = argb(0xFF036B5D);
  s.onPrimary = argb(0xFFFFFFFF);
  s.primaryContainer = argb(0xFF8AF5E0);
  s.onPrimaryContainer = argb(0xFF00201B);
  s.secondary = argb(0xFF3E665D);
  s.onSecondary = argb(0xFFFFFFFF);
  s.secondaryContainer = argb(0xFFC0EBE1);
  s.onSecondaryContainer = argb(0xFF00201B);
  s.tertiary = argb(0xFF20667F);
  s.onTertiary = argb(0xFFFFFFFF);
  s.tertiaryContainer = argb(0xFFBDE9FF);
  s.onTertiaryContainer = argb(0xFF001F2A);
  s.error = argb(0xFFBA1A1A);
  s.onError = argb(0xFFFFFFFF);
  s.errorContainer = argb(0xFFFFDAD6);
  s.onErrorContainer = argb(0xFF410002);
  s.surface = argb(0xFFF1FCF9);
  s.onSurface = argb(0xFF151D1B);
  s.surfaceVariant = argb(0xFFD2E7E2);
  s.onSurfaceVariant = argb(0xFF384A46);
  s.surfaceContainerLowest = argb(0xFFFFFFFF);
  s.surfaceContainerLow = argb(0xFFEBF6F3);
  s.surfaceContainer = argb(0xFFE5F0ED);
  s.surfaceContainerHigh = argb(0xFFE0EAE8);
  s.surfaceContainerHighest = argb(0xFFDAE5E2);
  s.outline = argb(0xFF687B76);
  s.outlineVariant = argb(0xFFB6CBC6);
  s.inverseSurface = argb(0xFF2A3230);
  s.onInverseSurface = argb(0xFFE8F3F0);
  s.inversePrimary = argb(0xFF6DD9C4);
  s.shadow = argb(0xFF000000);
  s.scrim = argb(0xFF000000);
  return s;
}

// The roles the two themes share or pick by mode, after the mode's own roles are set.
void addSharedRoles(ThemeColors& t) {
  // The mode must be set before this function is called, as the picks below depend on it.
  const ThemeMode m = t.mode;
  const bool dark = m == ThemeMode::dark;
  t.deviceBorder = pick(m, 0xFF3C3C3C, 0xFFDCDCDC);
  // A thin veil over whatever lies beneath: white lightens a dark page, black darkens a light one.
  t.deviceCardFill = dark ? alpha(0xFFFFFFFF, 0.045) : alpha(0xFF000000, 0.025);
  t.cardLabel = pick(m, 0xFFF0F0F0, 0xFF11110F);
  // Derived from cardLabel, so it has to stay below that assignment.
  t.cardLabelMuted = withAlpha(t.cardLabel, 0.55);
  t.deviceSurface = pick(m, 0xFF202228, 0xFFFFFFFF);
  t.controlTrack = pick(m, 0xFF2E3038, 0xFFE6E6E6);
  t.handleOutline = pick(m, 0xFF00FFFF, kAccentColor);
  t.gateTint = pick(m, 0xCC101114, 0xCCF4F4F4);
  t.onAccent = argb(0xFF000000);
  t.onAccentDisabled = argb(0x6E000000);
  t.valueBar = argb(0xFFDA566A);
  t.connected = argb(kConnectedColor);
  t.disconnected = argb(0xFFE74C3C);
  t.warningBadge = argb(0xFFB40000);
  t.onWarningBadge = argb(0xFFFFFFFF);
  t.ledSelection = argb(0xFFFFEB3B);
  t.pressMark = argb(0xFFFFD500);
  t.pressMarkFill = argb(0x8AFFD500);
  t.controlFill = pick(m, 0xFF26282F, 0xFFF4F4F6);
  t.controlBorder = pick(m, 0xFF3C3F47, 0xFFD5D7DC);
  t.checkMark = argb(0xFFFFFFFF);
  t.changelogFill = pick(m, 0xFF16181D, 0xFFF5F6F8);
  t.firmwareRowFill = pick(m, 0xFF24262D, 0xFFF4F5F7);
  // A copy taken now: changing deviceSurface after this line would not reach the dialogs.
  t.dialogFill = t.deviceSurface;
  t.dialogScrim = argb(0x8A000000);
  t.throttleLine = pick(m, 0xFF25A995, 0xFF1E8A79);
  t.brakeLine = pick(m, 0xFFDA566A, 0xFFC63F55);
  t.clutchLine = pick(m, 0xFF4F7CFF, 0xFF2F5FE0);
  t.handbrakeLine = pick(m, 0xFFA667F2, 0xFF7E3FD1);
  t.curveGrid = dark ? alpha(0xFFFFFFFF, 0.07) : alpha(0xFF000000, 0.08);
  t.curvePoint = pick(m, 0xFFFFFFFF, 0xFF000000);
  t.knobFill = argb(0xFFFFFFFF);
  t.knobOutline = argb(0x66000000);
  t.wheelOutline = argb(0x40000000);
  t.markedSwatch = argb(0xFFFFFFFF);
  t.focusedThumb = argb(0xFFFFFFFF);
  t.closeHover = argb(kCloseHoverColor);
  t.onCloseHover = argb(0xFFFFFFFF);
}

// The order matters: the scheme is filled before primary, error, text and mutedText are copied
// from it, and the mode is set before addSharedRoles reads it.
ThemeColors makeDark() {
  ThemeColors t;
  t.mode = ThemeMode::dark;
  t.scheme = darkScheme();
  t.accent = argb(kAccentColor);
  t.background = argb(0xFF121419);
  t.divider = argb(0xFF34363C);
  t.titleBar = argb(0xFF181A20);
  t.sidebar = argb(0xFF202228);
  t.titleText = argb(0xFFFFFFFF);
  t.titleHover = alpha(0xFFFFFFFF, 0.24);
  t.sidebarIcon = alpha(0xFFFFFFFF, 0.70);
  t.primary = t.scheme.primary;
  t.error = t.scheme.error;
  t.text = t.scheme.onSurface;
  t.mutedText = t.scheme.onSurfaceVariant;
  // The tone of the scheme's onSurface at 38 percent, written out here, so a change to onSurface
  // has to be repeated. paletteOf uses it for disabled text.
  t.disabled = alpha(0xFFDAE5E2, 0.38);
  t.panelFill = argb(0xFF1C1E24);
  t.panelBorder = argb(0xFF34363C);
  t.cardFill = argb(0xFF202228);
  t.cardBorder = argb(0xFF34363C);
  t.shadow = alpha(0xFF000000, 0.45);
  addSharedRoles(t);
  return t;
}

ThemeColors makeLight() {
  ThemeColors t;
  t.mode = ThemeMode::light;
  t.scheme = lightScheme();
  t.accent = argb(kAccentColor);
  t.background = argb(0xFFF5F5F5);
  t.divider = argb(0xFFE0E0E0);
  t.titleBar = argb(0xFFEDF0F5);
  t.sidebar = argb(0xFFEDF0F5);
  t.titleText = alpha(0xFF000000, 0.87);
  t.titleHover = alpha(0xFF000000, 0.12);
  t.sidebarIcon = alpha(0xFF000000, 0.54);
  t.primary = t.scheme.primary;
  t.error = t.scheme.error;
  t.text = t.scheme.onSurface;
  t.mutedText = t.scheme.onSurfaceVariant;
  t.disabled = alpha(0xFF151D1B, 0.38);
  t.panelFill = argb(0xFFFFFFFF);
  t.panelBorder = argb(0xFFE0E0E0);
  // Translucent, unlike the dark card, so the page shows through: over the background above, each
  // channel comes out at 0.6 * 255 + 0.4 * 245 = 251.
  t.cardFill = alpha(0xFFFFFFFF, 0.6);
  t.cardBorder = argb(0xFFE0E0E0);
  t.shadow = alpha(0xFF000000, 0.18);
  addSharedRoles(t);
  return t;
}

// Sizes are in pixels, to match setPixelSize in Theme::font, and not in points.
struct StyleMetrics {
  int px;
  QFont::Weight weight;
};

StyleMetrics metricsOf(TextStyle s) {
  switch (s) {
    case TextStyle::displayLarge: return {57, QFont::Normal};
    case TextStyle::displayMedium: return {45, QFont::Normal};
    case TextStyle::displaySmall: return {36, QFont::Normal};
    case TextStyle::headlineLarge: return {32, QFont::Normal};
    case TextStyle::headlineMedium: return {28, QFont::Normal};
    case TextStyle::headlineSmall: return {24, QFont::Normal};
    case TextStyle::titleLarge: return {22, QFont::Normal};
    case TextStyle::titleMedium: return {16, QFont::Medium};
    case TextStyle::titleSmall: return {14, QFont::Medium};
    case TextStyle::bodyLarge: return {16, QFont::Normal};
    case TextStyle::bodyMedium: return {14, QFont::Normal};
    case TextStyle::bodySmall: return {12, QFont::Normal};
    case TextStyle::labelLarge: return {14, QFont::Medium};
    case TextStyle::labelMedium: return {12, QFont::Medium};
    case TextStyle::labelSmall: return {11, QFont::Medium};
  }
  // Reached only by a value without a case above; it gets the metrics of bodyMedium.
  return {14, QFont::Normal};
}

}  // namespace

// Made on the first call and never deleted, so code that runs during static destruction can still
// reach it.
Theme& Theme::instance() {
  static Theme* theme = new Theme;  // lives as long as the process
  return *theme;
}

// Both sets are built on the first call and not changed afterwards. A returned reference belongs
// to one mode: after a switch it still shows the old colours, so callers need to ask again.
const ThemeColors& Theme::colorsOf(ThemeMode mode) {
  static const ThemeColors dark = makeDark();
  static const ThemeColors light = makeLight();
  return mode == ThemeMode::dark ? dark : light;
}

void Theme::setMode(ThemeMode mode) {
  if (mode == _mode) return;
  // Sent while _mode still holds the old value, so a listener can still take in the old look, for
  // instance to fade from it.
  emit aboutToChangeMode(_mode, mode);
  _mode = mode;
  // Done before changed is sent, so that listeners find the new palette and font already on the
  // application.
  applyToApplication();
  emit changed();
}

// Has a signal of its own, so switching animations does not make the views restyle.
void Theme::setAnimationsEnabled(bool on) {
  if (on == _animations) return;
  _animations = on;
  emit animationsEnabledChanged(on);
}

// In order of preference: the fallbacks are tried after Noto Sans, in the order they were given.
QStringList Theme::fontFamilies() const {
  QStringList families{QStringLiteral("Noto Sans")};
  families += _fallbacks;
  return families;
}

void Theme::setFontFallbacks(const QStringList& fallbacks) {
  if (fallbacks == _fallbacks) return;
  _fallbacks = fallbacks;
  // The application font carries the family list, so it has to be set anew; changed then lets
  // views rebuild the fonts they made themselves.
  applyToApplication();
  emit changed();
}

QFont Theme::font(int pixelSize, QFont::Weight weight) const {
  QFont f;
  f.setFamilies(fontFamilies());
  f.setPixelSize(pixelSize);
  f.setWeight(weight);
  return f;
}

QFont Theme::font(TextStyle style) const {
  const StyleMetrics m = metricsOf(style);
  return font(m.px, m.weight);
}

namespace {

// The theme's sheet goes on each scroll bar itself, not on the application: an application sheet
// puts every widget under the style-sheet style, which sets saved palettes back on each change of
// the sheet and so undoes the colours the views give their labels.
constexpr char kThemedSheet[] = "_tessardScrollBarSheet";

// The property remembers the sheet set here last, which tells the theme's sheet from a view's own.
// A bar with sheet A and property A takes B on a change of mode; a bar whose sheet differs from
// its property was styled by its view and is left alone.
void themeScrollBar(QScrollBar* bar, const QString& sheet) {
  const QString own = bar->styleSheet();
  if (!own.isEmpty() && own != bar->property(kThemedSheet).toString()) return; // the view styles it
  // Setting even an equal sheet would cost a restyle, and this runs each time a bar is shown.
  if (own == sheet) return;
  // Without this record the next change of mode would take the sheet for the view's own and leave
  // the bar in the old colours.
  bar->setProperty(kThemedSheet, sheet);
  bar->setStyleSheet(sheet);
}

// Themes each scroll bar as it is polished (once, before it is first shown), and as it is shown:
// a change of mode passes hidden bars by (the lists of closed drop-downs, most of them never
// opened), as a new sheet costs each bar a restyle.
class ScrollBarTheming : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The filter sits on the application and sees the events of all kinds of objects, so the cheap
    // test of the type comes before the cast.
    if (event->type() == QEvent::Polish || event->type() == QEvent::Show)
      if (auto* bar = qobject_cast<QScrollBar*>(watched))
        themeScrollBar(bar, scrollBarStyleSheet(Theme::current()));
    // The event is only observed; returning true would keep it from the widget.
    return false;
  }
};

}  // namespace

void Theme::applyToApplication() const {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  // A process without a QApplication, such as a test with only a QCoreApplication, can still
  // change the mode; there is just nothing to apply it to.
  if (!app) return;
  // Has to come before the palette and the font are set, as those calls notify the widgets.
  PageVisibility::holdHiddenLooks();  // hidden pages take the new look when shown
  QApplication::setPalette(paletteOf(colors()));
  QApplication::setFont(font(TextStyle::bodyMedium));
  // The filter is a child of the application and dies with it. The QPointer then becomes null, so
  // a later QApplication in the same process gets a new filter, while repeated calls under one
  // application install it once.
  static QPointer<ScrollBarTheming> theming;
  if (!theming) {
    theming = new ScrollBarTheming(app);
    app->installEventFilter(theming);
  }
  // A hidden page's bars take the sheet when the page is shown again (themeScrollBars), a hidden
  // bar's when it is shown (ScrollBarTheming).
  const QString sheet = scrollBarStyleSheet(colors());
  for (QWidget* w : QApplication::allWidgets())
    if (auto* bar = qobject_cast<QScrollBar*>(w);
        bar && bar->isVisible() && PageVisibility::of(bar))
      themeScrollBar(bar, sheet);
}

// Replaces the colour's opacity and does not multiply it; alpha runs from 0 to 1.
QColor withAlpha(QColor color, qreal alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}

// Opacity comes first, as Qt style sheets read it (#AARRGGBB): opaque white is #ffffffff and black
// at 138/255 is #8a000000. Web CSS puts it last.
QString cssColor(const QColor& color) { return color.name(QColor::HexArgb); }

// Does not call restyle itself, so the caller has to style the view once on its own. The
// connection ends with the view, so restyle may use the view's pointer.
void followTheme(QWidget* view, std::function<void()> restyle) {
  // Shared by the slot and the callback it queues, both of which outlive this call. It is true
  // while a restyle waits for the page to be shown.
  auto pending = std::make_shared<bool>(false);
  QObject::connect(&Theme::instance(), &Theme::changed, view,
                   [view, restyle = std::move(restyle), pending] {
                     // Looked up at each change and not once, as a view may be put on a page after
                     // this call. A view without a marker is restyled at once.
                     PageVisibility* marker = PageVisibility::find(view);
                     if (!marker || marker->isPageVisible()) {
                       restyle();
                       return;
                     }
                     // Several changes while the page is hidden lead to one restyle: dark to light
                     // to dark queues a single callback, which reads the colours current when it
                     // runs.
                     if (std::exchange(*pending, true)) return;
                     marker->beforeShown(view, [restyle, pending] {
                       *pending = false;
                       // The flag is cleared before this, so that a change after the page is
                       // hidden again can queue a new restyle.
                       restyle();
                     });
                   });
}

// Sets only the Window role, so the widget has to fill its background from that role for the
// colour to show. Unlike followTheme, it also repaints lines on hidden pages at once.
void paintAsDivider(QWidget* line) {
  auto paint = [line] {
    QPalette pal = line->palette();
    pal.setColor(QPalette::Window, Theme::current().divider);
    line->setPalette(pal);
  };
  paint();
  // With the line as context the connection ends when it is destroyed, so the captured pointer is
  // not used afterwards.
  QObject::connect(&Theme::instance(), &Theme::changed, line, paint);
}

// Catches up the bars below root that applyToApplication passed by while their page was hidden.
// Bars that are themselves hidden are left to ScrollBarTheming, which themes them on their Show
// event.
void themeScrollBars(QWidget* root) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
  const QString sheet = scrollBarStyleSheet(Theme::current());
  for (QScrollBar* bar : root->findChildren<QScrollBar*>())
    if (bar->isVisible()) themeScrollBar(bar, sheet);
}

// themeScrollBar compares these sheets as text, so the same colours must always give the same
// string.
QString scrollBarStyleSheet(const ThemeColors& t) {
  QColor thumb = t.text;
  thumb.setAlphaF(t.mode == ThemeMode::dark ? 0.30 : 0.34);
  QColor hover = t.text;
  hover.setAlphaF(0.50);
  // The 4px radius is half the bar's 8px, which rounds the handle's ends. The minimum lengths keep
  // the handle large enough to grab in a very long list, and the zero-sized add-line and sub-line
  // take away the arrow buttons.
  return QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; border: none; }"
             "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0; border: "
             "none; }"
             "QScrollBar::handle { background: %1; border-radius: 4px; }"
             "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %2; }"
             "QScrollBar::handle:vertical { min-height: 24px; }"
             "QScrollBar::handle:horizontal { min-width: 24px; }"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; "
             "background: none; }"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }")
      .arg(thumb.name(QColor::HexArgb), hover.name(QColor::HexArgb));
}

QPalette paletteOf(const ThemeColors& t) {
  QPalette p;
  const ColorScheme& s = t.scheme;
  p.setColor(QPalette::Window, t.background);
  p.setColor(QPalette::WindowText, t.text);
  p.setColor(QPalette::Base,
             t.mode == ThemeMode::dark ? s.surfaceContainerHigh : QColor(Qt::white));
  p.setColor(QPalette::AlternateBase, s.surfaceContainer);
  p.setColor(QPalette::Text, t.text);
  p.setColor(QPalette::PlaceholderText, t.mutedText);
  p.setColor(QPalette::Button,
             t.mode == ThemeMode::dark ? s.surfaceContainerHighest : s.surfaceContainerHigh);
  p.setColor(QPalette::ButtonText, t.text);
  p.setColor(QPalette::BrightText, s.error);
  p.setColor(QPalette::Highlight, t.accent);
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, t.accent);
  p.setColor(QPalette::LinkVisited, t.accent);
  p.setColor(QPalette::ToolTipBase, s.inverseSurface);
  p.setColor(QPalette::ToolTipText, s.onInverseSurface);
  p.setColor(QPalette::Light, s.surfaceContainerHighest);
  p.setColor(QPalette::Midlight, s.surfaceContainerHigh);
  p.setColor(QPalette::Mid, t.divider);
  p.setColor(QPalette::Dark, s.outlineVariant);
  p.setColor(QPalette::Shadow, s.shadow);
  // setColor without a group, as used above, writes all groups, so this has to come last or the
  // disabled colours would be overwritten.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, t.disabled);
  }
  return p;
}

namespace {

// Tinted icons by (path, colour, size, device pixel ratio): a view repaints its icons often (hover,
// selection, every theme fade frame) and the SVG is rendered once per combination. The app has a
// few dozen combinations; the bound only guards against a caller that varies them endlessly.
struct TintKey {
  QString path;
  // QColor compares unequal when the same colour is held as HSV and as RGB; in this form the two
  // can share an entry.
  QRgba64 color;
  QSize size;
  qreal dpr;
  bool operator==(const TintKey& o) const {
    return path == o.path && color == o.color && size == o.size && dpr == o.dpr;
  }
};

// QCache needs this together with operator==. Keys that compare equal must hash equal, so no field
// may be hashed here that operator== leaves out.
size_t qHash(const TintKey& k, size_t seed = 0) {
  return qHashMulti(seed, k.path, quint64(k.color), k.size.width(), k.size.height(), k.dpr);
}

QCache<TintKey, QPixmap>& tintCache() {
  // Entries are inserted at the default cost of 1, so the bound counts pixmaps, not bytes; past
  // 256 the least recently used ones go.
  static QCache<TintKey, QPixmap> cache(256);
  return cache;
}

}  // namespace

// Sets the built-in folder only if no search path is there yet, so a folder given earlier to
// useAssetsFrom stays in force. The result is a name such as "assets:icon.svg", which Qt's file
// classes resolve when it is opened.
QString assetPath(const QString& name) {
  if (QDir::searchPaths(QStringLiteral("assets")).isEmpty())
    QDir::setSearchPaths(QStringLiteral("assets"), {QStringLiteral(":/assets")});
  return QStringLiteral("assets:") + name;
}

void useAssetsFrom(const QString& folder) {
  // Replaces the search path and does not add to it, so a file lacking in the folder is not looked
  // up in the built-in assets.
  QDir::setSearchPaths(QStringLiteral("assets"), {folder});
  // The same "assets:" names now mean other files.
  tintCache().clear();
  forgetAssetPictures();
}

AssetPicture tintedSvgPicture(const QString& path, QSize size, const QColor& color, qreal dpr) {
  // From logical to device pixels, rounded: 24x24 at 1.5 gives 36x36, and 15x15 gives 22.5, so
  // 23x23.
  return {path, (QSizeF(size) * dpr).toSize(), color};
}

QPixmap tintedSvg(const QString& path, QSize size, const QColor& color, qreal dpr) {
  // Size and ratio are kept apart: 24 at ratio 2 and 48 at ratio 1 are both 48 pixels wide, but
  // their pixmaps differ in the ratio they carry.
  TintKey key{path, color.rgba64(), size, dpr};
  // Returned as a copy, as the cache owns its entry and may drop it at a later insert; the pixel
  // data is shared, so this is cheap.
  if (const QPixmap* cached = tintCache().object(key)) return *cached;
  // Made ahead, or drawn now.
  QPixmap pixmap = QPixmap::fromImage(assetPicture(tintedSvgPicture(path, size, color, dpr)));
  // Without the ratio, an icon of 24 at ratio 2 would be drawn 48 logical pixels wide. It is set
  // before the insert so that the cached copy carries it too.
  pixmap.setDevicePixelRatio(dpr);
  // The cache takes ownership of the new pixmap and may delete it, so the caller gets the local
  // one.
  tintCache().insert(std::move(key), new QPixmap(pixmap));
  return pixmap;
}

}  // namespace tessard::app

#include "moc_theme.cpp"
