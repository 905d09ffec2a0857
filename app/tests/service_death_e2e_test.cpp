// The whole app offscreen against tessardd-sim when its service dies once connected (killed with
// SIGKILL, as a crash would end it): the start screen shows the error with the service's exit and
// Retry, the hub forgets the devices, and what is in view says the service stopped and offers
// Retry, whichever page is shown and whatever is on its way: a device page's gate shows the
// service's error in place of "Not Connected" and its toolbar the service's state, the sidebar
// keeps the devices last seen as faded marks, and the settings page gives way to the start screen.
// A call in flight reports its failure on the page's message bar, and Retry starts the service
// again and brings the devices back on the page the user was on. The app's own shutdown, which
// stops the service, shows none of it.
#include "app/core/app_shutdown.h"
#include "app/core/device_hub.h"
#include "app/core/theme.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/shell/app_shell.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/language.h"
#include "app/tests/support/process_gone.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/whole_app_e2e.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace tessard::app {
namespace {

using test::processGone;

using test::kLastDevicePage;
using test::kPedalsPage;

class ServiceDeathE2e : public test::WholeAppE2e {
 protected:
  void SetUp() override {
    WholeAppE2e::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    _app = std::make_unique<TessardApp>(nullptr);
    _app->resize(1380, 780);
    _app->show();
    _screen = qobject_cast<ConnectionScreen*>(_app->shell()->page(0));
    ASSERT_NE(_screen, nullptr);
    _pedals = qobject_cast<PedalsPage*>(_app->shell()->page(kPedalsPage));
    ASSERT_NE(_pedals, nullptr);
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
        << _screen->error().toStdString();
    ASSERT_TRUE(simWait([&] { return pedalsReady(); }));
    _devices = hub()->connectedCount();
  }

  DeviceHub* hub() const { return _app->hub(); }
  bool pedalsReady() const {
    return _pedals->gate()->connected() && !_pedals->state()->controller()->isLoading();
  }
  qint64 servicePid() { return _screen->state().daemon().processId(); }
  QWidget* homeWidget(const char* name) const { return _screen->home()->findChild<QWidget*>(name); }
  // The device pages whose gate shows a device.
  QList<int> openGates() const {
    QList<int> open;
    for (int i = kPedalsPage; i <= kLastDevicePage; ++i) {
      auto* gate = _app->shell()->page(i)->findChild<DeviceGate*>();
      if (gate && gate->connected()) open << i;
    }
    return open;
  }
  QList<int> sidebarMarks() const {
    QList<int> marks;
    for (int i = 0; i < kPageCount; ++i)
      if (_app->shell()->sidebar()->entry(i)->isConnected()) marks << i;
    return marks;
  }
  QList<int> lastSeenMarks() const {
    QList<int> marks;
    for (int i = 0; i < kPageCount; ++i)
      if (_app->shell()->sidebar()->entry(i)->isLastSeen()) marks << i;
    return marks;
  }
  DeviceGate* gate(int page) const { return _app->shell()->page(page)->findChild<DeviceGate*>(); }
  DeviceToolbar* toolbar(int page) const {
    return _app->shell()->page(page)->findChild<DeviceToolbar*>();
  }
  // On screen, in the window and not covered by anything.
  bool inView(QWidget* w) const {
    if (!w || !w->isVisible() || w->size().isEmpty()) return false;
    const QRect area(w->mapTo(_app.get(), QPoint()), w->size());
    if (!_app->rect().contains(area)) return false;
    QWidget* top = _app->childAt(area.center());
    return top == w || w->isAncestorOf(top);
  }
  QPushButton* homeRetry() const { return qobject_cast<QPushButton*>(homeWidget("retryButton")); }
  // The Retry in view where the user is: the gate's on a device page, the home page's elsewhere.
  QPushButton* retryInView() const {
    const int page = _app->selectedPage();
    QPushButton* retry = page >= kPedalsPage && page <= kLastDevicePage
                             ? gate(page)->retryButton()
                             : homeRetry();
    return inView(retry) ? retry : nullptr;
  }
  // Every device page is loaded, its gate open as its sidebar entry is marked.
  bool devicesShown() const {
    if (_screen->phase() != DaemonPhase::connected || hub()->connectedCount() != _devices)
      return false;
    for (int i = kPedalsPage; i <= kLastDevicePage; ++i)
      if (gate(i)->layer() != nullptr) return false;
    return sidebarMarks() == _marks && lastSeenMarks().isEmpty();
  }
  QString messageText() const {
    MessageBar* bar = MessageBar::find(_pedals);
    return bar && bar->isShowing() ? bar->text() : QString();
  }

  PedalsPage* _pedals = nullptr;
  int _devices = 0;
  QList<int> _marks;  // the sidebar's marks with every device connected
};

TEST_F(ServiceDeathE2e, TheErrorAndRetryShowThePagesGateAndRetryBringsTheDevicesBack) {
  const AppLocalizations& l = *AppLocalizations::current();
  ASSERT_GE(_devices, 2);
  ASSERT_TRUE(simWait([&] { return chip("devicesChip") == l.homeDevicesConnected(_devices); }));
  // A page opens its gate once its own load has answered, which may come after the sidebar's mark.
  ASSERT_TRUE(simWait([&] { return openGates() == sidebarMarks(); }));
  const QList<int> gates = openGates();
  const QList<int> marks = sidebarMarks();
  ASSERT_TRUE(gates.contains(kPedalsPage));
  ASSERT_EQ(marks, gates);
  const qint64 first = servicePid();
  ASSERT_NE(first, 0);

  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::error; }));
  EXPECT_EQ(_screen->error(), "Service error: daemon exited (code -9)");
  EXPECT_TRUE(processGone(first));
  // The home page: the error chip with the exit as its tooltip, Retry, no device.
  EXPECT_TRUE(homeWidget("errorChip")->isVisible());
  EXPECT_TRUE(homeWidget("errorChip")->toolTip().contains("daemon exited (code -9)"));
  auto* retry = qobject_cast<QPushButton*>(homeWidget("retryButton"));
  ASSERT_NE(retry, nullptr);
  EXPECT_TRUE(retry->isVisible());
  EXPECT_EQ(chip("devicesChip"), "No devices connected");
  // Nothing anywhere shows a device: every page its gate, the sidebar no connected mark, only the
  // faded ones of the devices last seen.
  EXPECT_EQ(hub()->connectedCount(), 0);
  EXPECT_EQ(openGates(), QList<int>());
  EXPECT_EQ(sidebarMarks(), QList<int>());
  EXPECT_EQ(lastSeenMarks(), marks);
  EXPECT_EQ(_pedals->toolbar()->connected(), false);
  // The pedals page, shown now, under its gate: the picture beneath the card is the page as laid
  // out at its size (not as last laid out while hidden), as one taken afresh shows it.
  _app->selectPage(kPedalsPage);
  DeviceGate* pedalsGate = gate(kPedalsPage);
  ASSERT_TRUE(simWait([&] { return inView(pedalsGate->retryButton()); }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  const QImage shown = pedalsGate->layer()->grab().toImage();
  pedalsGate->hide();
  pedalsGate->show();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_TRUE(shown == pedalsGate->layer()->grab().toImage());
  _app->selectPage(0);

  QTest::mouseClick(retry, Qt::LeftButton);
  EXPECT_NE(_screen->phase(), DaemonPhase::error);
  EXPECT_TRUE(_screen->error().isEmpty());
  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
      << _screen->error().toStdString();
  const qint64 second = servicePid();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_FALSE(retry->isVisible());
  EXPECT_TRUE(simWait([&] { return hub()->connectedCount() == _devices; }))
      << hub()->connectedCount();
  EXPECT_TRUE(simWait([&] { return chip("devicesChip") == l.homeDevicesConnected(_devices); }));
  EXPECT_TRUE(simWait([&] { return openGates() == gates && pedalsReady(); }));
  EXPECT_EQ(sidebarMarks(), marks);
  EXPECT_EQ(lastSeenMarks(), QList<int>());
}

// Closing the window runs the shutdown hooks: the start screen's teardown stops the service, and
// that end is the app's own: the error phase never shows.
TEST_F(ServiceDeathE2e, TheAppsOwnShutdownStopsTheServiceWithoutShowingAnError) {
  QList<DaemonPhase> phases;
  QObject::connect(&_screen->state(), &ConnectionBringUp::changed, _app.get(),
                   [&] { phases << _screen->phase(); });
  const qint64 pid = servicePid();
  ASSERT_NE(pid, 0);
  bool completed = false;
  runShutdownHooks([&] { completed = true; });
  ASSERT_TRUE(simWait([&] { return completed && processGone(pid); }));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(phases, QList<DaemonPhase>());
  EXPECT_EQ(_screen->phase(), DaemonPhase::connected);
  EXPECT_FALSE(homeWidget("errorChip")->isVisible());
  EXPECT_FALSE(homeWidget("retryButton")->isVisible());
  EXPECT_EQ(_pedals->gate()->connected(), true) << "the devices stay as they were shown to the end";
}

// A call on its way when the service goes fails with the call's own error, shown on the page's
// message bar after the catalogue's text: Apply ("Apply failed: …") and a profile's Save ("Save
// failed: …").
TEST_F(ServiceDeathE2e, ACallInFlightWhenTheServiceDiesShowsItsFailure) {
  const struct {
    const char* name;
    std::function<void(PedalsPage*)> prepare;  // makes the action possible
    std::function<QPushButton*(PedalsPage*)> button;
    const char* shown;
    bool edited;
  } cases[] = {
      {"Apply",
       [](PedalsPage* p) { emit p->card(PedalAxis::brake)->bottomDeadzone()->changed(23); },
       [](PedalsPage* p) { return p->toolbar()->applyButton(); },
       "Apply failed: UNAVAILABLE: ", true},
      {"Save", [](PedalsPage* p) { QTest::keyClicks(p->profileBar()->nameField(), "Race"); },
       [](PedalsPage* p) { return p->profileBar()->saveButton(); },
       "Save failed: UNAVAILABLE: ", false},
  };
  _app->selectPage(kPedalsPage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (_screen->phase() != DaemonPhase::connected) {
      QTest::mouseClick(qobject_cast<QPushButton*>(homeWidget("retryButton")), Qt::LeftButton);
      ASSERT_TRUE(
          simWait([&] { return _screen->phase() == DaemonPhase::connected && pedalsReady(); }));
    }
    if (MessageBar* bar = MessageBar::find(_pedals)) bar->dismiss();
    c.prepare(_pedals);
    QPushButton* button = c.button(_pedals);
    ASSERT_TRUE(simWait([&] { return button->isEnabled(); }));
    const qint64 pid = servicePid();
    // Held, so the call is surely on its way when the service goes.
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    QTest::mouseClick(button, Qt::LeftButton);
    QCoreApplication::processEvents();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The catalogue's text and the call's own error ("UNAVAILABLE: recvmsg:Connection reset by
    // peer").
    ASSERT_TRUE(simWait([&] { return !messageText().isEmpty(); }));
    EXPECT_TRUE(messageText().startsWith(c.shown)) << messageText().toStdString();
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::error; }));
    EXPECT_FALSE(_pedals->gate()->connected());
    // An edit is kept while the service is gone.
    EXPECT_EQ(_pedals->state()->controller()->dirty(), c.edited);
  }
}

// The service killed while each page is shown, idle, and on the pedals page at moments of a burst
// of keyboard edits and of a profile load, each moment taken from what the test sees: every time
// what is in view says the service stopped and offers Retry, no page says its device is not
// connected, and Retry brings the devices back on the page the user was on.
TEST_F(ServiceDeathE2e, WhereverTheUserIsTheServicesEndIsShownWithRetry) {
  const AppLocalizations& l = *AppLocalizations::current();
  ASSERT_GE(_devices, 6);
  ASSERT_TRUE(simWait([&] { return openGates().size() == kLastDevicePage; }));
  _marks = sidebarMarks();
  ASSERT_TRUE(simWait([&] { return devicesShown(); }));
  DevicePageController* pattern = _pedals->state()->controller();
  LabeledSlider* accuracy = _pedals->card(PedalAxis::throttle)->accuracy();
  // One step of the throttle's accuracy by keyboard, up or, at the top, down.
  auto keyEdit = [&] {
    accuracy->setFocus(Qt::TabFocusReason);
    QTest::keyClick(accuracy,
                    accuracy->value() < accuracy->maximum() ? Qt::Key_Right : Qt::Key_Left);
  };
  auto throttleLevelOnDevice = [&] {
    return _rig.deviceState(QStringLiteral("pedals_dac"))["config"]
        .toObject()["pedals"]
        .toObject()["throttle"]
        .toObject()["filter_level"]
        .toInt(-1);
  };
  // A stored profile to load.
  _app->selectPage(kPedalsPage);
  _pedals->state()->edit(PedalAxis::brake, [](PedalEdit& e) { e.filterLevel = 7; });
  pattern->saveProfile(QStringLiteral("Race"));
  ASSERT_TRUE(simWait([&] { return pattern->profiles().contains(QStringLiteral("Race")); }));

  // The connections a case makes end with this body, whether or not they were used.
  QObject scope;
  // Each case kills the service (SIGKILL) at its moment; `pid` is the service's. The device names
  // the toolbars show at that moment.
  using Kill = std::function<void(qint64 pid)>;
  QStringList namesAtKill;
  auto now = [&](qint64 pid) {
    namesAtKill.clear();
    for (int i = kPedalsPage; i <= kLastDevicePage; ++i) namesAtKill << toolbar(i)->deviceName();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  };
  struct Case {
    std::string name;
    int page;
    Kill kill;
  };
  std::vector<Case> cases;
  for (int page = 0; page < kPageCount; ++page)
    cases.push_back({"idle on page " + std::to_string(page), page, now});
  cases.push_back({"a live write armed", kPedalsPage, [&](qint64 pid) {
                     keyEdit();
                     ASSERT_TRUE(pattern->writeArmed());
                     now(pid);
                   }});
  cases.push_back({"a live write on its way, the next armed", kPedalsPage, [&](qint64 pid) {
                     ::kill(static_cast<pid_t>(pid), SIGSTOP);  // it takes the write, never answers
                     keyEdit();
                     ASSERT_TRUE(simWait([&] { return !pattern->writeArmed(); }));
                     keyEdit();
                     ASSERT_TRUE(pattern->writeArmed());
                     now(pid);
                   }});
  cases.push_back({"a burst of live writes carried out", kPedalsPage, [&](qint64 pid) {
                     for (int k = 0; k < 3; ++k) keyEdit();
                     const int level = _pedals->state()->model().throttle.filterLevel;
                     ASSERT_TRUE(simWait([&] { return throttleLevelOnDevice() == level; }));
                     now(pid);
                   }});
  cases.push_back({"a profile load on its way", kPedalsPage, [&](qint64 pid) {
                     ::kill(static_cast<pid_t>(pid), SIGSTOP);
                     pattern->selectProfile(QStringLiteral("Race"));
                     now(pid);
                   }});
  cases.push_back({"a profile load's reply taken", kPedalsPage, [&](qint64 pid) {
                     QObject::connect(
                         pattern, &DevicePageController::modelsChanged, &scope,
                         [pid, &now] { now(pid); }, Qt::SingleShotConnection);
                     pattern->selectProfile(QStringLiteral("Race"));
                     ASSERT_TRUE(simWait([&] { return processGone(pid); }));
                   }});
  cases.push_back({"the device's load on its way", kPedalsPage, [&](qint64 pid) {
                     ASSERT_TRUE(_rig.control("unplug pedals_dac"));
                     ASSERT_TRUE(simWait([&] { return !pattern->isShown(); }));
                     // Held as the page starts loading the plugged-in device.
                     bool held = false;
                     QObject holding;  // the connection ends with this case's step
                     QObject::connect(pattern, &DevicePageController::frameChanged, &holding,
                                      [&, pid] {
                                        if (!held && pattern->isLoading())
                                          held = ::kill(static_cast<pid_t>(pid), SIGSTOP) == 0;
                                      });
                     ASSERT_TRUE(_rig.control("plug pedals_dac"));
                     ASSERT_TRUE(simWait([&] { return held; }));
                     EXPECT_TRUE(pattern->isLoading());
                     now(pid);
                   }});
  cases.push_back({"a Subscribe item taken", kPedalsPage, [&](qint64 pid) {
                     QObject::connect(
                         hub(), &DeviceHub::updateReceived, &scope,
                         [pid, &now] { now(pid); }, Qt::SingleShotConnection);
                     ASSERT_TRUE(simWait([&] { return processGone(pid); }));
                   }});

  const QString stopped = QStringLiteral("Service error: daemon exited (code -9)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _app->selectPage(c.page);
    ASSERT_TRUE(simWait([&] { return devicesShown() && !pattern->isLoading(); }));
    const qint64 pid = servicePid();
    ASSERT_NE(pid, 0);
    c.kill(pid);
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::error; }));
    EXPECT_EQ(_screen->error(), stopped);

    // In view: the service's error and Retry, where the user is or on the start screen.
    ASSERT_TRUE(simWait([&] { return retryInView() != nullptr; }))
        << "on page " << _app->selectedPage();
    const bool onDevicePage = c.page >= kPedalsPage && c.page <= kLastDevicePage;
    EXPECT_EQ(_app->selectedPage(), onDevicePage ? c.page : 0);
    if (onDevicePage) {
      EXPECT_EQ(gate(c.page)->titleText(), l.homeDaemonError());
      EXPECT_EQ(gate(c.page)->bodyText(), stopped);
    } else {
      EXPECT_TRUE(inView(homeWidget("errorChip")));
      EXPECT_TRUE(homeWidget("errorChip")->toolTip().contains(QStringLiteral("(code -9)")));
    }
    // Nothing claims the devices unplugged: no gate says "Not Connected", no toolbar
    // "Disconnected", none loses its device's name, and the sidebar keeps the devices last seen,
    // faded.
    for (int i = kPedalsPage; i <= kLastDevicePage; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NE(gate(i)->layer(), nullptr);
      EXPECT_EQ(gate(i)->titleText(), l.homeDaemonError());
      EXPECT_EQ(toolbar(i)->statusText(), l.homeDaemonError());
      EXPECT_EQ(toolbar(i)->deviceName(), namesAtKill.value(i - kPedalsPage));
    }
    EXPECT_EQ(sidebarMarks(), QList<int>());
    EXPECT_EQ(lastSeenMarks(), _marks);

    QTest::mouseClick(retryInView(), Qt::LeftButton);
    ASSERT_TRUE(simWait([&] { return devicesShown(); }))
        << "phase " << static_cast<int>(_screen->phase()) << ", "
        << _screen->error().toStdString() << ", " << hub()->connectedCount() << " devices";
    EXPECT_EQ(_app->selectedPage(), c.page) << "back on the page the user was on";
    EXPECT_TRUE(processGone(pid));
  }
}

}  // namespace
}  // namespace tessard::app
