/*
 * Lays out a device page's frame and moves data both ways between the bars and the controller.
 * User actions travel from the bars' signals to the page's own function when it gave one,
 * otherwise to the controller. State comes back by pulling: syncFrame() and syncToolbar() read the
 * controller and hub afresh and pass the values to the gate and bars. Here only a change of the
 * service's outage starts a sync by itself, so after other changes the page has to call sync().
 */
#include "app/widgets/device_page_bars.h"

#include "app/widgets/centered_page_body.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"
#include "l10n/app_localizations.h"

#include <QVBoxLayout>

namespace tessard::app {

// The options are moved into _options before the body runs, so the body must read _options and not
// the moved-from parameter.
DevicePageBars::DevicePageBars(QWidget* page, DevicePageController* controller,
                               DevicePageBarsOptions options)
    : QObject(page), _controller(controller), _options(std::move(options)) {
  auto* frame = new QWidget(page);
  auto* v = new QVBoxLayout(frame);
  v->setContentsMargins(20, 16, 20, 16);
  v->setSpacing(0);
  _toolbar = new DeviceToolbar(frame);
  // Whether Calibrate is there is settled once, here; Analog Settings is decided again in each
  // syncToolbar().
  _toolbar->setCalibrateAvailable(static_cast<bool>(_options.calibrate));
  v->addWidget(_toolbar);
  v->addWidget(new DeviceToolbarDivider(frame));
  if (_options.scrolls) {
    _body = new CenteredPageBody(_options.content, frame);
    v->addWidget(_body, 1);
  } else {
    v->addWidget(_options.content, 1);
  }
  v->addSpacing(_options.profileGap);
  _profiles = new ProfileToolbar(frame);
  v->addWidget(_profiles);
  // The gate takes the whole frame as its child, so the toolbar and profile bar are covered
  // together with the content.
  _gate = new DeviceGate(frame, page);
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(_gate);

  // An empty std::function tests false and gives way to the fallback. A page that sets only
  // `reset` runs its own reset, while Apply and the profile actions still reach the controller.
  auto action = [](auto own, auto fallback) { return own ? own : fallback; };
  const auto reset = action(_options.reset, std::function<void()>([controller] { controller->reset(); }));
  const auto apply = action(_options.apply, std::function<void()>([controller] { controller->apply(); }));
  const auto select = action(_options.selectProfile,
                             std::function<void(const QString&)>(
                                 [controller](const QString& n) { controller->selectProfile(n); }));
  const auto save =
      action(_options.saveProfile, std::function<void(const QString&)>(
                                       [controller](const QString& n) { controller->saveProfile(n); }));
  const auto remove = action(_options.deleteProfile,
                             std::function<void()>([controller] { controller->deleteProfile(); }));
  // Connected only when given, since calling an empty std::function throws std::bad_function_call.
  if (_options.calibrate)
    connect(_toolbar, &DeviceToolbar::calibrateClicked, page, _options.calibrate);
  if (_options.analogSettings)
    connect(_toolbar, &DeviceToolbar::analogSettingsClicked, page, _options.analogSettings);
  // With the controller as context, Qt drops these connections when it is destroyed, so the
  // fallbacks cannot run on a dangling captured pointer.
  connect(_toolbar, &DeviceToolbar::resetClicked, controller, reset);
  connect(_toolbar, &DeviceToolbar::applyClicked, controller, apply);
  connect(_profiles, &ProfileToolbar::selected, controller, select);
  connect(_profiles, &ProfileToolbar::saveRequested, controller, save);
  connect(_profiles, &ProfileToolbar::deleteRequested, controller, remove);
  connect(controller, &DevicePageController::messageForBar, page,
          [page](const QString& text) { MessageBar::show(page, text); });
  // While the service is down the gate and the toolbar say so, and the gate offers its retry.
  if (DeviceHub* hub = controller->hub()) {
    connect(hub, &DeviceHub::outageChanged, this, &DevicePageBars::sync);
    connect(_gate, &DeviceGate::retryClicked, hub, &DeviceHub::retryService);
  }
}

void DevicePageBars::setPageName(const QString& name) {
  _gate->setDeviceName(name);
  // _body stays null when the content does not scroll.
  if (_body) _body->setAccessibleName(name);
}

void DevicePageBars::syncToolbar() {
  const bool shown = _controller->isShown();
  _toolbar->setConnected(shown);
  const std::optional<ServiceOutage> outage = this->outage();
  // The empty text outside an outage gives the status label back to the connected or disconnected
  // wording.
  _toolbar->setServiceStatus(outage ? outageTitle(AppLocalizations::of(_toolbar), *outage)
                                    : QString());
  // While the service is down the device last shown keeps its name: nothing says it went.
  if (!outage || _controller->deviceName())
    _toolbar->setDeviceName(
        _controller->deviceName().value_or(AppLocalizations::of(_toolbar).deviceNone()));
  // A page's own test replaces the controller's; the two are not combined.
  _toolbar->setDirty(_options.dirty ? _options.dirty() : _controller->dirty());
  // Without a handler the button keeps the toolbar's default and stays hidden. With a handler but
  // no `analogAvailable` it is offered at all times.
  if (_options.analogSettings)
    _toolbar->setAnalogSettingsAvailable(!_options.analogAvailable || _options.analogAvailable());
}

std::optional<ServiceOutage> DevicePageBars::outage() const {
  const DeviceHub* hub = _controller->hub();
  // A controller without a hub counts as having no outage.
  return hub ? hub->outage() : std::nullopt;
}

void DevicePageBars::syncFrame() {
  _gate->setConnected(_controller->isShown());
  _gate->setOutage(outage());
  _profiles->setProfiles(_controller->profiles());
  _profiles->setActive(_controller->activeProfile());
}

}  // namespace tessard::app

#include "moc_device_page_bars.cpp"
