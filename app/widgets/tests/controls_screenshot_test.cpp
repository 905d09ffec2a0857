// Pictures of the shared controls on a card, with the device and profile bars, open and gated,
// in both themes (written to the screenshot folder to be looked at).
#include "app/core/theme.h"
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/theme_shots.h"
#include "app/widgets/centered_page_body.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/device_card.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/profile_toolbar.h"
#include "app/widgets/value_controls.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// One pedal card as the pages build it.
DeviceCard* pedalCard(const QString& title, bool brake, int preset, const QList<double>& curve) {
  // The brake flag chooses between two layouts: the brake gets a force field and a bottom deadzone
  // slider, the other pedals a single slider for both deadzones. The card is returned without a
  // parent; the layout it is added to gives it one.
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->addWidget(new CardTitle(title));
  head->addStretch(1);
  auto* presets = new CurvePresetBar;
  presets->setSelected(preset);
  head->addWidget(presets);
  v->addLayout(head);
  auto* editor = new CurveEditor;
  editor->setPoints(curve);
  v->addWidget(editor);
  // Each card has this 34-pixel line, though only the brake puts anything in it, so the sliders
  // below start at the same height in cards that stand side by side.
  auto* line = new QWidget;
  line->setFixedHeight(34);
  auto* lh = new QHBoxLayout(line);
  lh->setContentsMargins(0, 0, 0, 0);
  lh->addStretch(1);
  if (brake) {
    lh->addWidget(new MaxForceLabel);
    auto* field = new DragValueField;
    field->setMaximum(200);
    field->setSuffix(QStringLiteral("kg"));
    field->setValue(60);
    lh->addWidget(field);
  }
  v->addWidget(line);
  auto* accuracy = new LabeledSlider;
  accuracy->setLabel(AppLocalizations::current()->controlAccuracyLevels());
  accuracy->setRange(0, 25);
  accuracy->setValue(20);
  v->addWidget(accuracy);
  if (brake) {
    auto* bottom = new LabeledSlider;
    bottom->setLabel(AppLocalizations::current()->controlBottomDeadzone());
    bottom->setRange(0, 50);
    bottom->setSuffix(QStringLiteral("%"));
    bottom->setValue(5);
    v->addWidget(bottom);
  } else {
    auto* dz = new DeadzonesSlider;
    dz->setValues(10, 12);
    v->addWidget(dz);
  }
  v->addSpacing(12);
  auto* input = new InputBar;
  input->setValues(0.35, 0.42);
  v->addWidget(input);
  return new DeviceCard(body, 12);
}

// A whole device page: toolbar, three cards and profile bar inside one content widget, which the
// gate wraps. The outer layout holds only the gate. The texts are read from the current language
// while the page is built, so the language has to be set first.
class Page : public QWidget {
 public:
  Page() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget;
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(20, 16, 20, 16);
    v->setSpacing(0);
    toolbar = new DeviceToolbar;
    toolbar->setConnected(true);
    toolbar->setDirty(true);
    toolbar->setDeviceName(QStringLiteral("Sim Pedals"));
    toolbar->setCalibrateAvailable(true);
    toolbar->setAnalogSettingsAvailable(true);
    v->addWidget(toolbar);
    v->addWidget(new DeviceToolbarDivider);
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(16);
    const AppLocalizations& l = *AppLocalizations::current();
    // The three curves differ on purpose of the picture: an even straight line, one that falls
    // back from 75 to 30, and one with a fractional point at 33.5.
    h->addWidget(pedalCard(l.axisClutch(), false, 1, {0, 20, 40, 60, 80, 100}));
    h->addWidget(pedalCard(l.axisBrake(), true, 5, {0, 25, 75, 30, 60, 100}));
    h->addWidget(pedalCard(l.axisThrottle(), false, 0, {0, 12, 33.5, 70, 91, 100}));
    // The stretch gives the cards all the spare height, which keeps the profile bar at the bottom
    // of the page.
    v->addWidget(new CenteredPageBody(row), 1);
    v->addSpacing(16);
    profiles = new ProfileToolbar;
    profiles->setProfiles({kDefaultProfile, QStringLiteral("Race")});
    v->addWidget(profiles);
    gate = new DeviceGate(content);
    gate->setDeviceName(l.navPedals());
    outer->addWidget(gate);
  }
  // Kept so that a test can switch the page's state. The widgets belong to the Qt parent tree and
  // are deleted with the page, not through these pointers.
  DeviceToolbar* toolbar;
  ProfileToolbar* profiles;
  DeviceGate* gate;

 protected:
  // The colour is looked up at each paint, so the page follows whichever theme is current.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Theme::current().background);
  }
};

TEST(ControlsScreenshots, CardsBarsAndGateInBothThemes) {
  test::useEnglish();
  test::forEachShot([](const test::Shot& shot) {
    // A new page for each shot, because the steps below leave it disconnected and in an outage,
    // and the next shot must begin with a connected one.
    Page page;
    page.resize(test::pageSizeIn(shot.window));
    page.show();
    // On failure this returns from the lambda only, so the current shot is dropped and the
    // remaining ones still run.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    test::saveShot(test::grabShown(&page), QStringLiteral("device_controls_") + shot.tag);
    // The toolbar and the gate each keep their own connected state, so both have to be told, or
    // the picture would show them disagreeing.
    page.toolbar->setConnected(false);
    page.toolbar->setDeviceName(AppLocalizations::current()->deviceNone());
    page.gate->setConnected(false);
    test::saveShot(test::grabShown(&page), QStringLiteral("device_gate_") + shot.tag);
    // The service gone: its state and Retry in place of the device's, whose name stays.
    page.toolbar->setDeviceName(QStringLiteral("Quendral Pedals (DAC)"));
    page.toolbar->setServiceStatus(AppLocalizations::current()->homeDaemonError());
    // The outage is set on a gate that is already disconnected from the step above, so this
    // picture shows which of the two states the gate puts first.
    page.gate->setOutage(ServiceOutage{DaemonPhase::error,
                                       QStringLiteral("Service error: daemon exited (code -9)")});
    test::saveShot(test::grabShown(&page), QStringLiteral("device_gate_service_") + shot.tag);
  });
}

}  // namespace
}  // namespace tessard::app
