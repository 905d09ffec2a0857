#include "app/shell/pages.h"

#include "app/core/firmware_controller.h"
#include "app/core/grpc_transport.h"
#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "app/pages/button_box/button_box_page.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/haptics/haptics_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/led_controller/led_controller_page.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/pages/settings/settings_page.h"
#include "app/pages/wheel_hub/wheelhub_page.h"
#include "app/shell/panel_controller.h"
#include "app/shell/sidebar.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QPainter>

namespace tessard::app {

namespace {

// The settings page drives the controllers themselves (the frame sees them as panels) and the
// root's theme, which is the app-wide Theme's mode.
QWidget* makeSettingsPage(const PageContext& context) {
  SettingsPage::Context c;
  c.hub = context.hub;
  // A PanelController may be of another kind, such as PlaceholderPanelController, or null: the
  // cast then gives null and c.updates keeps its default.
  if (auto* p = dynamic_cast<ControllerPanel<UpdateController>*>(context.updates))
    c.updates = p->controller();
  if (auto* p = dynamic_cast<ControllerPanel<FirmwareController>*>(context.firmware))
    c.firmware = p->controller();
  c.themeMode = Theme::instance().mode();
  // Captures nothing, so the page may keep it after the context is gone.
  c.onThemeChanged = [](ThemeMode mode) { Theme::instance().setMode(mode); };
  c.locale = context.locale;
  return new SettingsPage(std::move(c), context.parent);
}

}  // namespace

QWidget* createPage(int index, const PageContext& context) {
  // The numbers must follow the order of sidebarItems: its entry 3 is the button box, so case 3
  // must build that page.
  switch (index) {
    // Plug pages in here, e.g.: case 1: return new PedalsPage(context.hub, context.parent);
    case 0:
      // An empty std::function throws when called, hence the test first. The bring-up is handed
      // over, not shared: TessardApp moves its own out, so a second start screen would get null
      // and begin one from the factory.
      if (auto started = context.takeBringUp ? context.takeBringUp() : nullptr)
        return new ConnectionScreen(context.hub, context.parent, std::move(started));
      return new ConnectionScreen(context.hub, context.parent, grpcConnectionFactory());
    case 1:
      return new PedalsPage(context.hub, context.parent);
    case 3:
      return new ButtonBoxPage(context.hub, context.parent);
    case 5:
      return new HapticsPage(context.hub, context.parent);
    case 6:
      return new LedControllerPage(context.hub, context.parent);
    case 2:
      return new HandbrakePage(context.hub, context.parent);
    case 4:
      return new WheelHubPage(context.hub, context.parent);
    case kSettingsPage:
      return makeSettingsPage(context);
    default:
      return new PagePlaceholder(index, context.parent);
  }
}

PagePlaceholder::PagePlaceholder(int index, QWidget* parent) : QWidget(parent), _index(index) {
  setObjectName(QStringLiteral("pagePlaceholder%1").arg(index));
  retranslate();
}

// Settings is not among the seven items of sidebarItems and is asked for separately. An index
// outside the list, say 9, gives a default item and so an empty text.
QString PagePlaceholder::text() const {
  const AppLocalizations& l10n = AppLocalizations::of(this);
  return _index == kSettingsPage ? settingsItem(l10n).label
                                 : sidebarItems(l10n).value(_index).label;
}

// The accessible name is a stored copy and has to be set again; the painted text is read afresh by
// paintEvent.
void PagePlaceholder::retranslate() {
  setAccessibleName(text());
  update();
}

void PagePlaceholder::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void PagePlaceholder::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.fillRect(rect(), t.background);
  p.setFont(Theme::instance().font(TextStyle::headlineSmall));
  p.setPen(t.mutedText);
  p.drawText(rect(), Qt::AlignCenter, text());
}

}  // namespace tessard::app

#include "moc_pages.cpp"
