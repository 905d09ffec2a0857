// The root view and the shell offscreen: panels, badges, page flags, sidebar marks, theme, window
// buttons; screenshots of both themes at both window sizes.
#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/firmware_controller.h"
#include "app/core/page_visibility.h"
#include "app/core/preferences.h"
#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "app/host/app_host.h"
#include "app/l10n/app_language.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/button_box/button_box_page.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/haptics/haptics_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/led_controller/led_controller_page.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/pages/settings/settings_page.h"
#include "app/pages/wheel_hub/wheelhub_page.h"
#include "app/shell/app_shell.h"
#include "app/shell/overlay_frame.h"
#include "app/shell/pages.h"
#include "app/shell/panel_controller.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/shell/title_bar.h"
#include "app/tests/support/language.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/firmware_update_dialog.h"
#include "l10n/app_localizations.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QBackingStore>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace tessard::app {
namespace {

class FakeWindowManager : public host::WindowManager {
 public:
  void setContent(QWidget*) override {}
  void waitUntilReadyToShow(std::function<void()> then) override { then(); }
  void setTitleBarHidden(bool) override {}
  bool isFullScreen() const override { return false; }
  void setFullScreen(bool) override {}
  bool isMaximized() const override { return maximized; }
  void maximize() override { maximized = true; ++maximizes; }
  void unmaximize() override { maximized = false; ++unmaximizes; }
  bool isMinimized() const override { return false; }
  void minimize() override { ++minimizes; }
  void restore() override {}
  QSize size() const override { return {1380, 780}; }
  void setSize(QSize) override {}
  void setPosition(QPoint) override {}
  void setMinimumSize(QSize, qreal) override {}
  void setTitle(const QString&) override {}
  void show() override {}
  void focus() override {}
  void startMove() override { ++moves; }
  void startResize(Qt::Edges) override {}
  void setPreventClose(bool on) override { preventClose = on; }
  void setCloseListener(std::function<void()> f) override { listener = std::move(f); }
  void requestClose() override {
    ++closeRequests;
    if (preventClose && listener) listener();
  }
  void destroy() override { ++destroys; }

  bool maximized = false;
  bool preventClose = false;
  int maximizes = 0, unmaximizes = 0, minimizes = 0, moves = 0, closeRequests = 0, destroys = 0;
  std::function<void()> listener;
};

// A live item with these devices: model id, group, connected.
v1::DeviceUpdate devicesItem(
    std::initializer_list<std::tuple<const char*, const char*, bool>> devices) {
  v1::DeviceUpdate u;
  for (const auto& [model, group, connected] : devices) {
    v1::DevicePresence* p = u.add_devices();
    p->set_model_id(model);
    p->set_group(group);
    p->set_connected(connected);
  }
  return u;
}

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets")); }

  void SetUp() override {
    removePreference(QStringLiteral("app_locale"));  // every case starts in English
    // The start screen on page 0 brings up whatever service it finds, and attaching the hub to
    // it would replace a case's scripted connection at some moment of the case. No service is
    // found here: the bring-up ends in its error phase without touching the hub.
    qputenv("TESSARDD_PATH", service);
    TessardApp::CloseOptions close;
    // The 80 ms and the hooks' limit pass at once; the process stays.
    close.delay = [](std::chrono::milliseconds, std::function<void()> f) { f(); };
    close.endProcess = [this](int code) { exitCodes.append(code); };
    app = std::make_unique<TessardApp>(&wm, nullptr, std::move(close));
    app->resize(1380, 780);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    // Start is done once every page is made. They would come by themselves after the first frame
    // (ShellStartTest); asked for here, they are made at once, and no wait depends on how much of
    // the machine the test gets.
    for (int i = 0; i < kPageCount; ++i) ASSERT_NE(app->shell()->page(i), nullptr) << i;
    ASSERT_TRUE(app->shell()->allPagesMade());
    auto* start = qobject_cast<ConnectionScreen*>(app->shell()->page(0));
    ASSERT_NE(start, nullptr);
    WAIT_COMPARE_WITH_TIMEOUT(start->phase(), DaemonPhase::error, 5000);
    ASSERT_FALSE(app->hub()->isAttached());
  }
  void TearDown() override { qunsetenv("TESSARDD_PATH"); }

  // The hub attached to `fake`: its live stream, which the case feeds.
  FakeCall* attachHub(FakeConnection& fake) {
    app->hub()->attach(&fake, QStringLiteral("3.1.4"));
    return fake.lastCall(TessardMethod::Subscribe);
  }

  QPoint below(int y) const { return QPoint(300, y); }
  // A tap at a point of the window, delivered to whatever widget is there.
  void tapAt(QPoint windowPos) {
    QWidget* target = app->childAt(windowPos);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(app.get(), windowPos));
  }

  QByteArray service = "/nonexistent/tessardd";
  FakeWindowManager wm;
  QList<int> exitCodes;
  std::unique_ptr<TessardApp> app;
};

TEST_F(ShellTest, TitleBarOpensOnePanelAtATime) {
  TessardTitleBar* bar = app->titleBar();
  QTest::mouseClick(bar->firmwareButton(), Qt::LeftButton);
  EXPECT_TRUE(app->firmware()->panelOpen());
  EXPECT_TRUE(bar->firmwareButton()->isEmphasized());

  QTest::mouseClick(bar->updateButton(), Qt::LeftButton);
  EXPECT_FALSE(app->firmware()->panelOpen());
  EXPECT_TRUE(app->updates()->panelOpen());
  EXPECT_FALSE(bar->firmwareButton()->isEmphasized());
  EXPECT_TRUE(bar->updateButton()->isEmphasized());

  QTest::mouseClick(bar->firmwareButton(), Qt::LeftButton);
  EXPECT_TRUE(app->firmware()->panelOpen());
  EXPECT_FALSE(app->updates()->panelOpen());

  // Its own button closes it again.
  QTest::mouseClick(bar->firmwareButton(), Qt::LeftButton);
  EXPECT_FALSE(app->firmware()->panelOpen());
  EXPECT_FALSE(app->updates()->panelOpen());
}

TEST_F(ShellTest, PanelSitsBelowTheTitleBarAtTheRight) {
  app->updates()->openPanel();
  QWidget* panel = app->updateOverlay()->panel();
  ASSERT_NE(panel, nullptr);
  const QRect inWindow(panel->mapTo(app.get(), QPoint(0, 0)), panel->size());
  EXPECT_EQ(inWindow.top(), 44);
  EXPECT_EQ(app->width() - (inWindow.x() + inWindow.width()), 8);
  EXPECT_EQ(app->updateOverlay()->geometry(), QRect(0, 40, app->width(), app->height() - 40));

  app->resize(1100, 680);
  const QRect after(panel->mapTo(app.get(), QPoint(0, 0)), panel->size());
  EXPECT_EQ(app->width() - (after.x() + after.width()), 8);
  EXPECT_EQ(app->updateOverlay()->geometry().width(), 1100);
}

// A panel whose content changes after it opened.
class GrowingPanel : public PanelController {
 public:
  bool panelOpen() const override { return open; }
  void openPanel() override { open = true; emit changed(); }
  void closePanel() override { open = false; emit changed(); }
  bool badge() const override { return false; }
  struct HintPanel : QWidget {
    HintPanel(QWidget* parent, const QSize* hint) : QWidget(parent), hint(hint) {}
    QSize sizeHint() const override { return hint->isValid() ? *hint : QWidget::sizeHint(); }
    const QSize* hint;
  };
  QWidget* createPanel(QWidget* parent) override {
    panel = new HintPanel(parent, &hint);
    panel->setFixedSize(440, 120);
    return panel;
  }
  QSize hint;
  bool open = false;
  QPointer<QWidget> panel;
};

TEST_F(ShellTest, TheSmallestWindowShowsEverySidebarEntryWhole) {
  app->resize(1100, 680);
  QCoreApplication::processEvents();
  EXPECT_EQ(app->size(), QSize(1100, 680));
  const QList<RailButton*> entries = app->shell()->sidebar()->findChildren<RailButton*>();
  ASSERT_EQ(entries.size(), kPageCount);
  for (RailButton* entry : entries) {
    EXPECT_EQ(entry->size(), QSize(78, 78)) << entry->index();
    EXPECT_LE(entry->mapTo(app.get(), QPoint(0, entry->height())).y(), app->height())
        << entry->index();
  }
}

TEST(OverlayFrameTest, FollowsThePanelsSizeAndTheWindowLimit) {
  QWidget window;
  window.resize(1100, 680);
  GrowingPanel controller;
  OverlayFrame overlay(&controller, &window);
  EXPECT_FALSE(overlay.isVisibleTo(&window));
  controller.openPanel();
  EXPECT_TRUE(overlay.isVisibleTo(&window));
  ASSERT_TRUE(controller.panel);
  EXPECT_EQ(controller.panel->geometry(), QRect(1100 - 8 - 440, 4, 440, 120));
  controller.panel->setFixedSize(440, 300);
  WAIT_COMPARE_WITH_TIMEOUT(controller.panel->height(), 300, 5000);
  // Never beyond the window: 8 px kept at the bottom. (A fixed size would forbid any limit, so the
  // content grows the way a real panel's does: through its size hint and a layout request.)
  controller.panel->setMinimumSize(0, 0);
  controller.panel->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  controller.hint = QSize(440, 1000);
  QCoreApplication::postEvent(controller.panel, new QEvent(QEvent::LayoutRequest));
  WAIT_COMPARE_WITH_TIMEOUT(controller.panel->geometry().bottom() + 1 + 40, 680 - 8, 5000);
  controller.closePanel();
  EXPECT_FALSE(controller.panel);
  EXPECT_FALSE(overlay.isVisibleTo(&window));
  EXPECT_EQ(overlayPanelRect(QSize(1380, 780), QSize(440, 480)),
            QRect(1380 - 8 - 440, 44, 440, 480));
}

TEST_F(ShellTest, TapBelowTheTitleBarClosesThePanelTapOnItDoesNot) {
  for (PanelController* c : {static_cast<PanelController*>(app->updates()),
                             static_cast<PanelController*>(app->firmware())}) {
    SCOPED_TRACE(c == app->updates() ? "updates" : "firmware");
    c->openPanel();
    tapAt(QPoint(300, 20));  // the title bar's drag area
    EXPECT_TRUE(c->panelOpen());
    tapAt(QPoint(1380 - 8 - 200, 44 + 40));  // the panel itself
    EXPECT_TRUE(c->panelOpen());
    tapAt(QPoint(300, 40));  // the first row below the bar
    EXPECT_FALSE(c->panelOpen());

    c->openPanel();
    tapAt(QPoint(30, 700));  // over the sidebar
    EXPECT_FALSE(c->panelOpen());
    EXPECT_EQ(app->selectedPage(), 0);  // the tap went to the catcher, not the entry below
  }
}

TEST_F(ShellTest, UpdateBadgeFollowsThePhase) {
  FakeConnection fake;
  app->hub()->attach(&fake, QStringLiteral("3.1.4"));
  UpdateController* updates = app->updateController();
  WindowButton* button = app->titleBar()->updateButton();
  auto checkReply = [&](bool available) {
    v1::UpdateStatus s;
    s.set_available(available);
    s.set_current_version("3.1.4");
    s.set_latest_version(available ? "3.1.5" : "3.1.4");
    fake.lastCall(TessardMethod::CheckForUpdate)->answer(s);
    WAIT_VERIFY_WITH_TIMEOUT(updates->phase() != UpdatePhase::checking, 5000);
  };
  auto expectBadge = [&](UpdatePhase phase, bool badge) {
    ASSERT_EQ(updates->phase(), phase);
    EXPECT_EQ(button->hasBadge(), badge) << static_cast<int>(phase);
    EXPECT_FALSE(app->titleBar()->firmwareButton()->hasBadge());
  };
  WAIT_VERIFY_WITH_TIMEOUT(
      updates->phase() == UpdatePhase::idle || updates->phase() == UpdatePhase::checking, 5000);
  if (updates->phase() == UpdatePhase::idle) updates->check();  // unless the start-up check runs
  expectBadge(UpdatePhase::checking, false);
  checkReply(false);
  expectBadge(UpdatePhase::upToDate, false);
  updates->check();
  fake.lastCall(TessardMethod::CheckForUpdate)->fail(kStatusUnavailable, "offline");
  WAIT_COMPARE_WITH_TIMEOUT(updates->phase(), UpdatePhase::error, 5000);
  expectBadge(UpdatePhase::error, false);
  updates->check();
  checkReply(true);
  expectBadge(UpdatePhase::available, true);
  updates->download();
  expectBadge(UpdatePhase::downloading, true);
  v1::UpdateProgress ready;
  ready.set_stage(v1::UpdateProgress::READY);
  ready.set_progress(1);
  fake.lastCall(TessardMethod::DownloadUpdate)->push(ready);
  WAIT_COMPARE_WITH_TIMEOUT(updates->phase(), UpdatePhase::downloaded, 5000);
  expectBadge(UpdatePhase::downloaded, true);
  updates->install();
  expectBadge(UpdatePhase::installing, false);
  app.reset();  // before the connection goes
}

TEST(TitleBarTest, BadgesAndEmphasisMirrorTheControllers) {
  if (!AppLocalizations::current()) test::useEnglish();
  PlaceholderPanelController updates([] { return QStringLiteral("u"); });
  PlaceholderPanelController firmware([] { return QStringLiteral("f"); });
  TessardTitleBar bar(nullptr, &updates, &firmware, [] {});
  firmware.setBadge(true);
  EXPECT_TRUE(bar.firmwareButton()->hasBadge());
  EXPECT_FALSE(bar.updateButton()->hasBadge());
  updates.setBadge(true);
  firmware.setBadge(false);
  EXPECT_TRUE(bar.updateButton()->hasBadge());
  EXPECT_FALSE(bar.firmwareButton()->hasBadge());
  updates.openPanel();
  EXPECT_TRUE(bar.updateButton()->isEmphasized());
  EXPECT_FALSE(bar.firmwareButton()->isEmphasized());
  // No window manager: the window buttons do nothing, and nothing breaks.
  QTest::mouseClick(bar.closeButton(), Qt::LeftButton);
  QTest::mouseClick(bar.maximizeButton(), Qt::LeftButton);
}

TEST_F(ShellTest, ButtonGeometryAndBadgePlace) {
  const struct {
    WindowButton* button;
    int iconSize;
  } cases[] = {
      {app->titleBar()->firmwareButton(), 17}, {app->titleBar()->updateButton(), 15},
      {app->titleBar()->themeButton(), 16},    {app->titleBar()->minimizeButton(), 16},
      {app->titleBar()->maximizeButton(), 14}, {app->titleBar()->closeButton(), 16},
  };
  int x = app->width();
  for (auto it = std::rbegin(cases); it != std::rend(cases); ++it) {
    EXPECT_EQ(it->button->size(), QSize(46, 40));
    EXPECT_EQ(it->button->iconPixelSize(), it->iconSize);
    EXPECT_EQ(it->button->geometry().right() + 1, x);  // packed against the right edge
    x -= 46;
    EXPECT_FALSE(it->button->accessibleName().isEmpty());
  }
  EXPECT_EQ(app->titleBar()->height(), 40);
  WindowButton* b = app->titleBar()->updateButton();
  const QRect icon = b->iconRect();
  const QRectF dot = b->badgeRect();
  EXPECT_EQ(dot.size(), QSizeF(7, 7));
  EXPECT_EQ(dot.top(), icon.top() - 2);
  EXPECT_EQ(dot.right(), icon.x() + icon.width() + 3);
}

TEST_F(ShellTest, HoverColoursOfTheWindowButtons) {
  auto hoverPixel = [this](WindowButton* b) {
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), b->mapToGlobal(QPointF(2, 2)));
    QCoreApplication::sendEvent(b, &enter);
    // As drawn in the bar, over the bar's own background.
    const QColor c = app->titleBar()->grab(b->geometry()).toImage().pixelColor(2, 2);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(b, &leave);
    return c;
  };
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    app->setThemeMode(mode);
    const ThemeColors& t = Theme::colorsOf(mode);
    EXPECT_EQ(hoverPixel(app->titleBar()->closeButton()), QColor::fromRgba(kCloseHoverColor));
    // The others: the hover colour over the title bar.
    const QColor h = t.titleHover;
    const QColor b = t.titleBar;
    const QColor expected = QColor::fromRgbF(b.redF() + (h.redF() - b.redF()) * h.alphaF(),
                                             b.greenF() + (h.greenF() - b.greenF()) * h.alphaF(),
                                             b.blueF() + (h.blueF() - b.blueF()) * h.alphaF());
    const QColor got = hoverPixel(app->titleBar()->minimizeButton());
    EXPECT_NEAR(got.red(), expected.red(), 2);
    EXPECT_NEAR(got.green(), expected.green(), 2);
    EXPECT_NEAR(got.blue(), expected.blue(), 2);
    EXPECT_FALSE(app->titleBar()->minimizeButton()->isHovered());
  }
}

TEST_F(ShellTest, WindowButtonsDriveTheWindow) {
  TessardTitleBar* bar = app->titleBar();
  QTest::mouseClick(bar->minimizeButton(), Qt::LeftButton);
  EXPECT_EQ(wm.minimizes, 1);
  QTest::mouseClick(bar->maximizeButton(), Qt::LeftButton);
  EXPECT_TRUE(wm.maximized);
  QTest::mouseDClick(bar->dragArea(), Qt::LeftButton, {}, QPoint(20, 20));
  EXPECT_FALSE(wm.maximized);
  EXPECT_EQ(wm.maximizes, 1);
  EXPECT_EQ(wm.unmaximizes, 1);

  QTest::mousePress(bar->dragArea(), Qt::LeftButton, {}, QPoint(20, 20));
  QTest::mouseMove(bar->dragArea(), QPoint(60, 22));
  QTest::mouseRelease(bar->dragArea(), Qt::LeftButton, {}, QPoint(60, 22));
  EXPECT_EQ(wm.moves, 1);
}

TEST_F(ShellTest, CloseButtonRunsTheCloseSequenceOnce) {
  EXPECT_TRUE(wm.preventClose);
  QSignalSpy closing(app.get(), &TessardApp::closingChanged);
  QTest::mouseClick(app->titleBar()->closeButton(), Qt::LeftButton);
  QTest::mouseClick(app->titleBar()->closeButton(), Qt::LeftButton);
  EXPECT_EQ(wm.closeRequests, 2);
  EXPECT_EQ(closing.count(), 1);
  EXPECT_TRUE(app->isClosing());
  EXPECT_FALSE(Theme::instance().animationsEnabled());
  EXPECT_EQ(wm.destroys, 1);
  EXPECT_EQ(exitCodes, QList<int>({0}));
  // No cross-fade once closing.
  app->toggleTheme();
  EXPECT_EQ(app->findChild<QWidget*>(QStringLiteral("themeFade")), nullptr);
  app->toggleTheme();
}

TEST_F(ShellTest, ManageLinkClosesFirmwarePanelAndSelectsSettings) {
  app->firmware()->openPanel();
  app->manageFirmware();
  EXPECT_FALSE(app->firmware()->panelOpen());
  EXPECT_EQ(app->selectedPage(), 7);
  EXPECT_TRUE(app->shell()->sidebar()->entry(7)->isSelected());
  EXPECT_FALSE(app->shell()->sidebar()->entry(0)->isSelected());
  EXPECT_TRUE(app->shell()->pageVisibility(7)->isPageVisible());
}

TEST_F(ShellTest, FirmwareUpdateWithoutAConnectionDoesNothing) {
  app->firmware()->openPanel();
  v1::FirmwareInfo info;
  info.set_model_id("QP1");
  info.set_update_available(true);
  app->startFirmwareUpdate(info);
  EXPECT_TRUE(app->firmware()->panelOpen());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// The firmware panel's Update: the dialog runs to its end, then Close after a success refreshes
// the device's entry in rounds (the first check comes after the round's wait), while any other
// end checks at once.
TEST_F(ShellTest, AfterTheFirmwareDialogASuccessRefreshesAndAnythingElseChecks) {
  FakeConnection fake;
  app->hub()->attach(&fake, QStringLiteral("3.1.4"));
  FirmwareController* firmware = app->firmwareController();
  v1::FirmwareInfo info;
  info.set_model_id("QP1");
  info.set_display_name("Pedals QP1");
  info.set_current_version(0x0102);
  info.set_latest_version(0x0105);
  info.set_update_available(true);
  enum class End { closeAfterSuccess, closeAfterError, escapeAfterSuccess };
  const struct {
    const char* name;
    End end;
    bool refreshes;
  } cases[] = {
      {"Close after a success", End::closeAfterSuccess, true},
      {"Close after a failure", End::closeAfterError, false},
      {"Escape after a success", End::escapeAfterSuccess, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearCalls();
    // Inside the dialog's own loop: finish the stream, then close the final view.
    auto* poll = new QTimer;
    bool pushed = false;
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      auto* dialog = qobject_cast<FirmwareUpdateDialog*>(QApplication::activeModalWidget());
      FakeCall* stream = fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate);
      if (!dialog || !stream) return;
      if (!pushed) {
        v1::FirmwareProgress last;
        last.set_stage(c.end == End::closeAfterError ? v1::FirmwareProgress::ERROR
                                                     : v1::FirmwareProgress::SUCCESS);
        stream->push(last);
        pushed = true;
        return;
      }
      if (dialog->isRunning()) return;
      poll->stop();
      poll->deleteLater();
      if (c.end == End::escapeAfterSuccess) {
        QTest::keyClick(dialog, Qt::Key_Escape);
      } else if (auto* close = dialog->findChild<QPushButton*>(QStringLiteral("closeButton"))) {
        QTest::mouseClick(close, Qt::LeftButton);
      }
    });
    poll->start(10);
    app->startFirmwareUpdate(info);
    ASSERT_EQ(fake.lastRequest<v1::StartDeviceFirmwareUpdateRequest>(
                      TessardMethod::StartDeviceFirmwareUpdate)
                  .model_id(),
              "QP1");
    EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), c.refreshes ? 0 : 1)
        << "checked at once";
    if (c.refreshes) {
      // The first round's check, after its wait.
      WAIT_COMPARE_WITH_TIMEOUT(fake.callCount(TessardMethod::CheckDeviceFirmware), 1, 10000);
    }
    // The device is back on the new version: a refresh ends with this round.
    v1::FirmwareStatusReply back;
    v1::FirmwareInfo* now = back.add_devices();
    *now = info;
    now->set_current_version(0x0105);
    now->set_update_available(false);
    fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(back);
    WAIT_VERIFY(!firmware->checking());
    ASSERT_EQ(firmware->devices().size(), 1u);
    EXPECT_EQ(firmware->devices()[0].current_version(), 0x0105u);
  }
  app.reset();  // before the connection goes
}

TEST_F(ShellTest, PageFlagsFollowSelectionNotMinimising) {
  AppShell* shell = app->shell();
  // A page that follows its flag from its constructor on, as real pages do.
  auto* marker = shell->pageVisibility(3);
  auto* page = new QWidget(marker);
  auto* child = new QWidget(page);
  QList<bool> seen;
  EXPECT_FALSE(PageVisibility::listen(child, [&](bool v) { seen.append(v); }));
  shell->setPage(3, page);

  auto flags = [&] {
    QList<bool> f;
    for (int i = 0; i < kPageCount; ++i) f.append(shell->pageVisibility(i)->isPageVisible());
    return f;
  };
  EXPECT_EQ(flags(), QList<bool>({true, false, false, false, false, false, false, false}));

  QTest::mouseClick(shell->sidebar()->entry(3), Qt::LeftButton);
  EXPECT_EQ(app->selectedPage(), 3);
  EXPECT_EQ(shell->stack()->currentIndex(), 3);
  EXPECT_EQ(flags(), QList<bool>({false, false, false, true, false, false, false, false}));
  EXPECT_TRUE(PageVisibility::of(child));
  EXPECT_EQ(seen, QList<bool>({true}));

  // Minimising hides every widget; the flags stay.
  app->showMinimized();
  app->hide();
  QCoreApplication::processEvents();
  EXPECT_EQ(flags(), QList<bool>({false, false, false, true, false, false, false, false}));
  app->show();
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, QList<bool>({true}));

  // Selecting the page already shown changes nothing.
  QTest::mouseClick(shell->sidebar()->entry(3), Qt::LeftButton);
  EXPECT_EQ(seen, QList<bool>({true}));

  QTest::mouseClick(shell->sidebar()->entry(7), Qt::LeftButton);
  EXPECT_EQ(flags(), QList<bool>({false, false, false, false, false, false, false, true}));
  EXPECT_EQ(seen, QList<bool>({true, false}));
  EXPECT_FALSE(PageVisibility::of(child));
  // The same pages stay: made once and kept.
  EXPECT_EQ(shell->page(3), page);

  QWidget outside;
  EXPECT_TRUE(PageVisibility::of(&outside));
}

// A page off screen holds its updates (the switch of pages passes it by); shown again it paints,
// and it repaints on its own changes.
TEST_F(ShellTest, APageShownAgainPaintsAndRepaintsOnItsOwnChanges) {
  struct Counting : QWidget {
    int paints = 0;
    void paintEvent(QPaintEvent*) override { ++paints; }
  };
  AppShell* shell = app->shell();
  auto* page = new Counting;
  auto* child = new Counting;
  auto* column = new QVBoxLayout(page);
  column->addWidget(child);
  shell->setPage(3, page);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int pagePaints = page->paints, childPaints = child->paints;
    QTest::mouseClick(shell->sidebar()->entry(3), Qt::LeftButton);
    WAIT_VERIFY(page->paints > pagePaints && child->paints > childPaints);
    const int before = child->paints;
    child->update();
    WAIT_VERIFY(child->paints > before);
    QTest::mouseClick(shell->sidebar()->entry(0), Qt::LeftButton);
    EXPECT_FALSE(page->isVisible());
  }
  // Shown by the stack alone, as at the start: it paints all the same.
  const int pagePaints = page->paints;
  shell->stack()->setCurrentIndex(3);
  WAIT_VERIFY(page->paints > pagePaints);
  shell->stack()->setCurrentIndex(0);
}

TEST(SidebarTest, MarksOnlyEntriesOfConnectedGroups) {
  test::useEnglish();
  QSet<QString> groups;
  Sidebar sidebar([&] { return groups; });
  auto marked = [&] {
    QList<int> m;
    for (int i = 0; i < kPageCount; ++i)
      if (sidebar.entry(i)->isConnected()) m.append(i);
    return m;
  };
  const struct {
    QSet<QString> groups;
    QList<int> marked;
  } cases[] = {
      {{}, {}},
      {{"shifter"}, {}},
      {{"shifter", "wheel_hub"}, {4}},
      {{"pedals", "handbrake", "button_box", "wheel_hub", "haptics", "led_controller", "shifter"},
       {1, 2, 3, 4, 5, 6}},
      {{"home", "settings", ""}, {}},
  };
  for (const auto& c : cases) {
    groups = c.groups;
    sidebar.refresh();
    EXPECT_EQ(marked(), c.marked) << QStringList(c.groups.values()).join(',').toStdString();
  }
  groups = {"wheel_hub"};
  sidebar.refresh();
  EXPECT_EQ(sidebar.entry(4)->toolTipText(), QStringLiteral("Wheel Hub — connected"));
  EXPECT_EQ(sidebar.entry(1)->toolTipText(), QStringLiteral("Pedals"));
  EXPECT_EQ(sidebar.entry(5)->item().label, QStringLiteral("Immersion Box"));
  EXPECT_EQ(sidebar.entry(7)->item().icon, QStringLiteral("settings"));
}

TEST_F(ShellTest, SidebarMarksFollowTheHub) {
  FakeConnection fake;
  FakeCall* sub = attachHub(fake);
  ASSERT_NE(sub, nullptr);
  Sidebar* sidebar = app->shell()->sidebar();
  auto marked = [&] {
    QList<int> m;
    for (int i = 0; i < kPageCount; ++i)
      if (sidebar->entry(i)->isConnected()) m.append(i);
    return m;
  };
  sub->push(devicesItem({{"QS1", "shifter", true}}));
  WAIT_VERIFY_WITH_TIMEOUT(app->hub()->connectedModels().contains("QS1"), 5000);
  EXPECT_EQ(marked(), QList<int>());
  sub->push(devicesItem({{"QS1", "shifter", true}, {"QP1", "pedals", true}}));
  WAIT_COMPARE_WITH_TIMEOUT(marked(), QList<int>({1}), 5000);
  sub->push(devicesItem({{"QS1", "shifter", true}, {"QP1", "pedals", false}}));
  WAIT_COMPARE_WITH_TIMEOUT(marked(), QList<int>(), 5000);
  // The items came through the hub's own subscription all along.
  EXPECT_FALSE(sub->isCancelled());
  EXPECT_EQ(app->hub()->connection(), &fake);
  app.reset();  // the hub lets go of the stream before the connection goes
}

// Off screen the live views show nothing, on whatever page: the items wait on the client's side,
// and come once the window is back, in their order, none lost. On screen they come at once.
TEST_F(ShellTest, OffScreenTheStreamWaitsOnAnyPageAndComesInOrderOnceBack) {
  FakeConnection fake;
  DeviceHub* hub = app->hub();
  FakeCall* sub = attachHub(fake);
  ASSERT_NE(sub, nullptr);
  auto item = [](bool pedals) { return devicesItem({{"QP1", "pedals", pedals}}); };
  Sidebar* sidebar = app->shell()->sidebar();
  sub->push(item(false));
  WAIT_VERIFY_WITH_TIMEOUT(hub->device(QStringLiteral("QP1")) != nullptr, 5000);
  QTest::mouseClick(sidebar->entry(2), Qt::LeftButton);
  ASSERT_EQ(app->selectedPage(), 2);
  EXPECT_FALSE(hub->isStreamHeld());
  sub->push(item(true));
  WAIT_VERIFY_WITH_TIMEOUT(sidebar->entry(1)->isConnected(), 5000);

  app->setWindowState(Qt::WindowMinimized);
  WAIT_VERIFY(hub->isStreamHeld());
  QSignalSpy items(hub, &DeviceHub::updateReceived);
  for (bool pedals : {false, true, false}) sub->push(item(pedals));
  for (int k = 0; k < 3; ++k) QCoreApplication::processEvents();
  EXPECT_EQ(items.count(), 0) << "held off screen";
  EXPECT_TRUE(sidebar->entry(1)->isConnected());

  app->setWindowState(Qt::WindowNoState);
  WAIT_COMPARE_WITH_TIMEOUT(items.count(), 3, 5000);
  EXPECT_FALSE(hub->isStreamHeld());
  QList<bool> order;
  for (const QList<QVariant>& args : items)
    order.append(args[0].value<DeviceHub::UpdatePtr>()->devices(0).connected());
  EXPECT_EQ(order, QList<bool>({false, true, false}));
  EXPECT_FALSE(sidebar->entry(1)->isConnected());
  sub->push(item(true));
  WAIT_VERIFY_WITH_TIMEOUT(sidebar->entry(1)->isConnected(), 5000);
  app.reset();  // the hub lets go of the stream before the connection goes
}

// The service lost: the entries connected when it went keep their dot, faded, as last seen, and
// claim neither connected nor unplugged (their tooltip is the plain label); the settings page
// gives way to the start screen, which says so, and comes back once the restarted service serves.
TEST_F(ShellTest, ALostServiceLeavesLastSeenMarksAndBringsTheStartScreenIntoView) {
  FakeConnection fake;
  DeviceHub* hub = app->hub();
  FakeCall* sub = attachHub(fake);
  ASSERT_NE(sub, nullptr);
  const v1::DeviceUpdate u = devicesItem({{"QP1", "pedals", true}, {"QW1", "wheel_hub", true}});
  sub->push(u);
  Sidebar* sidebar = app->shell()->sidebar();
  auto marks = [&](bool lastSeen) {
    QList<int> m;
    for (int i = 0; i < kPageCount; ++i)
      if (lastSeen ? sidebar->entry(i)->isLastSeen() : sidebar->entry(i)->isConnected())
        m.append(i);
    return m;
  };
  WAIT_COMPARE_WITH_TIMEOUT(marks(false), QList<int>({1, 4}), 5000);
  const QString exited = QStringLiteral("Service error: daemon exited (code -9)");
  const QColor connectedDot = sidebar->entry(1)->grab().toImage().pixelColor(78 - 10, 78 - 32);
  app->selectPage(kSettingsPage);

  hub->setServicePhase(DaemonPhase::error, exited);
  hub->forgetDevices();
  EXPECT_EQ(marks(false), QList<int>());
  EXPECT_EQ(marks(true), QList<int>({1, 4}));
  EXPECT_EQ(sidebar->entry(1)->toolTipText(), QStringLiteral("Pedals"));
  // Faded into the dark sidebar.
  const QColor lastSeenDot = sidebar->entry(1)->grab().toImage().pixelColor(78 - 10, 78 - 32);
  EXPECT_EQ(connectedDot.rgb(), QColor::fromRgba(kConnectedColor).rgb());
  EXPECT_LT(lastSeenDot.green(), connectedDot.green() - 60);
  EXPECT_EQ(app->selectedPage(), 0);

  hub->setServicePhase(DaemonPhase::starting);
  FakeConnection next;
  hub->attach(&next, QStringLiteral("3.1.4"));
  hub->setServicePhase(DaemonPhase::connected);
  EXPECT_EQ(marks(true), QList<int>({1, 4})) << "until the restarted service's first item";
  EXPECT_EQ(app->selectedPage(), 0);
  FakeCall* again = next.lastCall(TessardMethod::Subscribe);
  ASSERT_NE(again, nullptr);
  again->push(u);
  WAIT_COMPARE_WITH_TIMEOUT(marks(false), QList<int>({1, 4}), 5000);
  EXPECT_EQ(marks(true), QList<int>());
  EXPECT_EQ(app->selectedPage(), kSettingsPage) << "back on the page the user was on";

  // Lost again, and the user goes elsewhere meanwhile: that page stays.
  hub->setServicePhase(DaemonPhase::error, exited);
  hub->forgetDevices();
  EXPECT_EQ(app->selectedPage(), 0);
  app->selectPage(2);
  hub->setServicePhase(DaemonPhase::connected);
  FakeConnection third;
  hub->attach(&third, QStringLiteral("3.1.4"));
  third.lastCall(TessardMethod::Subscribe)->push(u);
  WAIT_COMPARE_WITH_TIMEOUT(marks(false), QList<int>({1, 4}), 5000);
  EXPECT_EQ(app->selectedPage(), 2);
  app.reset();
}

TEST_F(ShellTest, SidebarEntriesAreButtonsReachableByKeyboard) {
  Sidebar* sidebar = app->shell()->sidebar();
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(sidebar->entry(1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Pedals"));
  EXPECT_FALSE(a->state().checked);
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(sidebar->entry(0))->state().checked);
  ASSERT_NE(a->actionInterface(), nullptr);
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(app->selectedPage(), 1);
  EXPECT_TRUE(a->state().checked);
  app->selectPage(0);

  app->activateWindow();
  sidebar->entry(0)->setFocus(Qt::TabFocusReason);
  WAIT_VERIFY_WITH_TIMEOUT(sidebar->entry(0)->hasFocus(), 5000);
  QTest::keyClick(sidebar->entry(0), Qt::Key_Down);
  EXPECT_TRUE(sidebar->entry(1)->hasFocus());
  QTest::keyClick(sidebar->entry(1), Qt::Key_Space);
  EXPECT_EQ(app->selectedPage(), 1);
}

TEST_F(ShellTest, ThemeTogglesBetweenDarkAndLightOnlyAndStartsDark) {
  EXPECT_EQ(app->themeMode(), ThemeMode::dark);
  EXPECT_EQ(app->titleBar()->themeButton()->iconName(), QStringLiteral("light_mode"));
  QTest::mouseClick(app->titleBar()->themeButton(), Qt::LeftButton);
  EXPECT_EQ(app->themeMode(), ThemeMode::light);
  EXPECT_EQ(app->titleBar()->themeButton()->iconName(), QStringLiteral("dark_mode"));
  EXPECT_EQ(QApplication::palette().color(QPalette::Window),
            Theme::colorsOf(ThemeMode::light).background);
  // The change fades over from the old look.
  EXPECT_NE(app->findChild<QWidget*>(QStringLiteral("themeFade")), nullptr);
  WAIT_COMPARE_WITH_TIMEOUT(app->findChild<QWidget*>(QStringLiteral("themeFade")), nullptr, 5000);
  QTest::mouseClick(app->titleBar()->themeButton(), Qt::LeftButton);
  EXPECT_EQ(app->themeMode(), ThemeMode::dark);
  QTest::mouseClick(app->titleBar()->themeButton(), Qt::LeftButton);
  EXPECT_EQ(app->themeMode(), ThemeMode::light);

  // The settings page sets a mode directly; a new root starts dark again.
  app->setThemeMode(ThemeMode::light);
  EXPECT_EQ(app->themeMode(), ThemeMode::light);
  app.reset();
  TessardApp again(&wm);
  EXPECT_EQ(again.themeMode(), ThemeMode::dark);
}

TEST_F(ShellTest, ViewsRetextOnALanguageChangeTitleStays) {
  app->updates()->openPanel();
  // A placeholder where a page may already be plugged in.
  app->shell()->setPage(4, new PagePlaceholder(4, app->shell()->pageVisibility(4)));
  LocaleController* locale = app->localeController();
  struct BackToEnglish {
    ~BackToEnglish() {
      removePreference(QStringLiteral("app_locale"));
      test::useEnglish();
    }
  } backToEnglish;
  locale->setLanguage(kAppLanguages[0]);  // Deutsch

  Sidebar* sidebar = app->shell()->sidebar();
  EXPECT_EQ(sidebar->entry(1)->accessibleName(), QStringLiteral("Pedale"));
  EXPECT_EQ(sidebar->entry(7)->accessibleName(), QStringLiteral("Einstellungen"));
  EXPECT_EQ(app->titleBar()->closeButton()->accessibleName(), QStringLiteral("Schließen"));
  auto* placeholder = qobject_cast<PagePlaceholder*>(app->shell()->page(4));
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->text(), QStringLiteral("Lenkradnabe"));
  EXPECT_EQ(app->windowTitle(), QStringLiteral("Quendral Tessard"));

  const AppLanguage* english = nullptr;
  for (const AppLanguage& l : kAppLanguages)
    if (l.tag() == QLatin1String("en")) english = &l;
  ASSERT_NE(english, nullptr);
  locale->setLanguage(*english);
  EXPECT_EQ(sidebar->entry(1)->accessibleName(), QStringLiteral("Pedals"));
}

// Centred above the entry; by the screen's left edge (a maximised window) moved onto the screen,
// where it can be read whole.
TEST_F(ShellTest, SidebarTooltipShowsAboveTheEntryAfterHovering) {
  RailButton* entry = app->shell()->sidebar()->entry(6);  // the widest name
  const QRect screen = entry->screen()->availableGeometry();
  for (int windowX : {screen.left() + 200, screen.left()}) {
    SCOPED_TRACE(windowX);
    app->move(windowX, screen.top() + 40);
    test::pump();
    QEnterEvent enter(QPointF(30, 30), QPointF(30, 30), entry->mapToGlobal(QPointF(30, 30)));
    QCoreApplication::sendEvent(entry, &enter);
    QLabel* tip = nullptr;
    WAIT_VERIFY_WITH_TIMEOUT(
        (tip = entry->findChild<QLabel*>(QStringLiteral("railTip"))) && tip->isVisible(), 5000);
    EXPECT_EQ(tip->text(), QStringLiteral("LED Controller"));
    EXPECT_GT(tip->width(), entry->width()) << "wider than the rail, or nothing to test";
    EXPECT_LE(tip->geometry().bottom(), entry->mapToGlobal(QPoint(0, 0)).y());
    EXPECT_GE(tip->geometry().left(), screen.left());
    const int entryCentre = entry->mapToGlobal(entry->rect().center()).x();
    if (entryCentre - tip->width() / 2 >= screen.left()) {
      EXPECT_NEAR(tip->geometry().center().x(), entryCentre, 1);
    }
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(entry, &leave);
    EXPECT_FALSE(tip->isVisible());
  }
}

TEST(ThemeTest, FontsAreNotoSansWithTheLanguageFallbacks) {
  Theme& theme = Theme::instance();
  QSignalSpy changed(&theme, &Theme::changed);
  theme.setFontFallbacks({"Noto Sans KR", "Noto Sans JP"});
  EXPECT_EQ(theme.fontFamilies(), QStringList({"Noto Sans", "Noto Sans KR", "Noto Sans JP"}));
  EXPECT_EQ(theme.font(TextStyle::titleMedium).families(), theme.fontFamilies());
  EXPECT_EQ(theme.font(TextStyle::titleMedium).pixelSize(), 16);
  theme.setFontFallbacks({"Noto Sans KR", "Noto Sans JP"});
  EXPECT_EQ(changed.count(), 1);
  theme.setFontFallbacks({});
}

// The sidebar and the title bar draw their icons from the tint cache: once drawn, an icon whose
// file has changed still looks the same, while a colour not drawn before is rendered anew.
TEST_F(ShellTest, SidebarAndTitleBarIconsAreDrawnFromTheTintCache) {
  QTemporaryDir dir;
  for (const char* folder : {"icons", "title_bar"}) {
    const QString from = QStringLiteral(TESSARD_SOURCE_DIR "/app/assets/") + QLatin1String(folder);
    QDir(dir.path()).mkpath(QLatin1String(folder));
    for (const QString& name : QDir(from).entryList({QStringLiteral("*.svg")}, QDir::Files))
      ASSERT_TRUE(QFile::copy(from + QLatin1Char('/') + name,
                              dir.filePath(QLatin1String(folder) + QLatin1Char('/') + name)));
  }
  struct Restore {
    ~Restore() { useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets")); }
  } restore;
  useAssetsFrom(dir.path());
  Sidebar* sidebar = app->shell()->sidebar();
  WindowButton* close = app->titleBar()->closeButton();
  const QImage sidebarBefore = sidebar->grab().toImage();
  const QImage closeBefore = close->grab().toImage();
  // Every icon file now draws nothing.
  for (const char* folder : {"icons", "title_bar"})
    for (const QString& name : QDir(dir.filePath(QLatin1String(folder)))
                                   .entryList({QStringLiteral("*.svg")}, QDir::Files)) {
      QFile f(dir.filePath(QLatin1String(folder) + QLatin1Char('/') + name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"></svg>)");
    }
  EXPECT_EQ(sidebar->grab().toImage(), sidebarBefore);
  EXPECT_EQ(close->grab().toImage(), closeBefore);
  // Selecting an entry tints its icon in the accent colour: that one is rendered now, from the
  // changed file, so the entry shows its selected background alone.
  app->selectPage(2);
  const QImage selected = sidebar->entry(2)->grab().toImage();
  const QRect icon(25, 25, 28, 28);  // the 28 px icon in the middle of the 78 px entry
  const QColor background = selected.pixelColor(icon.center().x(), 8);
  int drawn = 0;
  for (int y = icon.top(); y <= icon.bottom(); ++y)
    for (int x = icon.left(); x <= icon.right(); ++x)
      drawn += selected.pixelColor(x, y) != background;
  EXPECT_EQ(drawn, 0);
}

// Start: the start screen (and with it the service) comes with the root, before its first frame;
// the other pages after that frame, by themselves, or at once when they are asked for first.
TEST(ShellStartTest, TheStartScreenStartsTheServiceAtOnceAndEveryPageFollows) {
  useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  // A stand-in service that starts and never becomes ready.
  qputenv("TESSARDD_PATH", TESSARD_SOURCE_DIR "/app/tests/data/fake_tessardd.sh");
  struct Unset {
    ~Unset() { qunsetenv("TESSARDD_PATH"); }
  } unset;
  FakeWindowManager wm;
  auto app = std::make_unique<TessardApp>(&wm);
  AppShell* shell = app->shell();
  // No turn of the event loop yet: the service child is running already.
  auto* start = qobject_cast<ConnectionScreen*>(shell->pageVisibility(0)->page());
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->phase(), DaemonPhase::starting);
  EXPECT_NE(start->state().daemon().processId(), 0);
  for (int i = 1; i < kPageCount; ++i) EXPECT_EQ(shell->pageVisibility(i)->page(), nullptr) << i;

  app->resize(1380, 780);
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  // One per turn, in order: each is waited for in turn, so the bound is on making one page, and a
  // chain that stops shows as the page that never came.
  for (int i = 1; i < kPageCount; ++i) WAIT_VERIFY(shell->pageVisibility(i)->page() != nullptr);
  EXPECT_TRUE(shell->allPagesMade());
  const char* const kinds[kPageCount] = {
      "tessard::app::ConnectionScreen",  "tessard::app::PedalsPage",
      "tessard::app::HandbrakePage",     "tessard::app::ButtonBoxPage",
      "tessard::app::WheelHubPage",      "tessard::app::HapticsPage",
      "tessard::app::LedControllerPage", "tessard::app::SettingsPage"};
  QAccessibleInterface* stack = QAccessible::queryAccessibleInterface(shell->stack());
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->childCount(), kPageCount);
  for (int i = 0; i < kPageCount; ++i) {
    QWidget* page = shell->pageVisibility(i)->page();
    ASSERT_NE(page, nullptr) << i;
    EXPECT_STREQ(page->metaObject()->className(), kinds[i]);
    EXPECT_EQ(page->parentWidget(), shell->pageVisibility(i));
    // Each page is in the accessibility tree below its place in the stack.
    QAccessibleInterface* place = stack->child(i);
    ASSERT_NE(place, nullptr) << i;
    EXPECT_EQ(place->object(), shell->pageVisibility(i));
    EXPECT_GE(place->childCount(), 1) << i;
  }
  // The same page, kept: nothing is made twice.
  QWidget* pedals = shell->page(1);
  app->selectPage(1);
  EXPECT_EQ(shell->page(1), pedals);

  // Asked for before their turn: made then, and shown by the sidebar with their flag.
  TessardApp early(&wm);
  EXPECT_EQ(early.shell()->pageVisibility(5)->page(), nullptr);
  QTest::mouseClick(early.shell()->sidebar()->entry(5), Qt::LeftButton);
  ASSERT_NE(early.shell()->pageVisibility(5)->page(), nullptr);
  EXPECT_TRUE(early.shell()->pageVisibility(5)->isPageVisible());
  EXPECT_EQ(early.shell()->stack()->currentIndex(), 5);
  EXPECT_NE(qobject_cast<LedControllerPage*>(early.shell()->page(6)), nullptr);
  EXPECT_EQ(early.shell()->pageVisibility(6)->page(), early.shell()->page(6));
}

// Once every page is made, those not on screen are laid out at the stack's size ahead of their
// first showing (the button box picture builds its LED layer for it meanwhile), and each shows
// then as it does when laid out while on screen.
TEST_F(ShellTest, PagesNotOnScreenAreLaidOutAheadAndShowAsWhenLaidOutOnScreen) {
  Theme::instance().setAnimationsEnabled(false);
  const QSize size = app->shell()->stack()->contentsRect().size();
  for (int i = 1; i < kPageCount; ++i) {
    SCOPED_TRACE(i);
    WAIT_COMPARE(app->shell()->page(i)->size(), size);
    EXPECT_FALSE(app->shell()->page(i)->isVisible());
  }
  ButtonBoxPicture* picture = qobject_cast<ButtonBoxPage*>(app->shell()->page(3))->picture();
  WAIT_VERIFY(
      picture->ledLayer().isBuiltFor(QSizeF(picture->size()), picture->devicePixelRatioF()));
  EXPECT_FALSE(picture->isVisible());
  auto settle = [] {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  };
  for (int i = 1; i < kPageCount; ++i) {
    SCOPED_TRACE(i);
    app->selectPage(i);
    settle();
    QWidget* page = app->shell()->page(i);
    const QImage ahead = page->grab().toImage();
    // Laid out again while on screen: another width and back.
    app->resize(1300, 780);
    settle();
    app->resize(1380, 780);
    settle();
    EXPECT_EQ(page->size(), size);
    EXPECT_EQ(page->grab().toImage(), ahead);
  }
  Theme::instance().setAnimationsEnabled(true);
}

// Laid out ahead, a page has nothing left to lay out at its first showing: none of its widgets is
// resized then. (A scroll area that shows its bar once its content has grown narrows its viewport
// in a queued call, and a widget hidden inside a page waits for its size too; left for the first
// showing, the settings page's whole column was laid out anew then.)
TEST_F(ShellTest, APageLaidOutAheadResizesNothingAtItsFirstShowing) {
  const QSize size = app->shell()->stack()->contentsRect().size();
  for (int i = 1; i < kPageCount; ++i) WAIT_COMPARE(app->shell()->page(i)->size(), size);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  struct Resizes : QObject {
    QWidget* page = nullptr;
    QStringList seen;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() != QEvent::Resize || !o->isWidgetType()) return false;
      auto* w = static_cast<QWidget*>(o);
      if (!w->window()->isAncestorOf(page) || !page->isAncestorOf(w)) return false;
      seen << QStringLiteral("%1 %2").arg(o->metaObject()->className(), o->objectName());
      return false;
    }
  };
  for (int i = 1; i < kPageCount; ++i) {
    SCOPED_TRACE(i);
    Resizes resizes;
    resizes.page = app->shell()->page(i);
    qApp->installEventFilter(&resizes);
    app->selectPage(i);
    for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
    qApp->removeEventFilter(&resizes);
    EXPECT_TRUE(resizes.seen.isEmpty()) << resizes.seen.join(QStringLiteral(", ")).toStdString();
  }
}

// A switch of pages with nothing changed meanwhile restyles nothing: no widget of the page
// shown or of the page hidden hears of a palette or font change (each lays its widget out again).
TEST_F(ShellTest, ASwitchOfPagesWithNothingChangedRestylesNoWidget) {
  for (int i = 1; i < kPageCount; ++i) app->shell()->page(i);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  struct Restyles : QObject {
    QWidget* stack = nullptr;
    QStringList seen;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() != QEvent::PaletteChange && e->type() != QEvent::FontChange) return false;
      if (!o->isWidgetType() || !stack->isAncestorOf(static_cast<QWidget*>(o))) return false;
      seen << QStringLiteral("%1 %2 %3")
                  .arg(e->type() == QEvent::FontChange ? "font" : "palette",
                       o->metaObject()->className(), o->objectName());
      return false;
    }
  };
  // Every page shown once, then each shown again after another.
  for (int round = 0; round < 2; ++round) {
    for (int i : {1, 2, 3, 4, 5, 6, 7, 0}) {
      SCOPED_TRACE(std::to_string(round) + " page " + std::to_string(i));
      Restyles restyles;
      restyles.stack = app->shell()->stack();
      qApp->installEventFilter(&restyles);
      app->selectPage(i);
      for (int k = 0; k < 5; ++k) QCoreApplication::processEvents();
      qApp->removeEventFilter(&restyles);
      EXPECT_TRUE(restyles.seen.isEmpty())
          << restyles.seen.size() << ": " << restyles.seen.mid(0, 5).join(", ").toStdString();
    }
  }
}

// The theme's cross-fade: an opaque overlay over everything, first with the look that was on
// screen; while it runs the page beneath is drawn once (into the picture of the new look), not
// once per frame. Once the new look shows alone, the widgets beneath take its place a band at a
// time: no repaint then is of the whole window, and the window ends as its widgets draw it.
TEST_F(ShellTest, TheThemeFadeIsOpaqueAndThePageBeneathIsDrawnOnceWhileItRuns) {
  app->selectPage(1);
  QWidget* page = app->shell()->page(1);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const QImage before = app->grab().toImage().convertToFormat(QImage::Format_RGB32);

  struct PaintCounter : QObject {
    QPointer<QWidget> fade;
    QWidget* page = nullptr;
    QWidget* root = nullptr;
    int fadePaints = 0;
    std::map<QObject*, int> pagePaints;  // while the overlay covers the whole window
    std::vector<QRect> uncovering;       // the root's repaints after that
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() != QEvent::Paint || !fade) return false;
      const bool covers = fade->mask().isEmpty();
      if (o == fade) {
        ++fadePaints;
      } else if (!covers) {
        if (o == root) uncovering.push_back(static_cast<QPaintEvent*>(e)->rect());
      } else if (auto* w = qobject_cast<QWidget*>(o); w && (w == page || page->isAncestorOf(w))) {
        ++pagePaints[o];
      }
      return false;
    }
  } counter;
  counter.page = page;
  counter.root = app.get();
  qApp->installEventFilter(&counter);
  QTest::mouseClick(app->titleBar()->themeButton(), Qt::LeftButton);
  counter.fade = app->findChild<QWidget*>(QStringLiteral("themeFade"));
  ASSERT_NE(counter.fade, nullptr);
  EXPECT_TRUE(counter.fade->testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_EQ(counter.fade->geometry(), app->rect());
  EXPECT_EQ(counter.fade->grab().toImage().convertToFormat(QImage::Format_RGB32), before);
  WAIT_COMPARE(counter.fade.isNull(), true);
  qApp->removeEventFilter(&counter);

  EXPECT_GE(counter.fadePaints, 3);
  ASSERT_FALSE(counter.pagePaints.empty());
  for (const auto& [widget, paints] : counter.pagePaints)
    EXPECT_EQ(paints, 1) << widget->metaObject()->className() << " "
                         << widget->objectName().toStdString();
  EXPECT_FALSE(counter.uncovering.empty());
  for (const QRect& r : counter.uncovering) EXPECT_LT(r.height(), app->height() * 2 / 3 + 1);
  // What the window's store holds is what the widgets draw now.
  QCoreApplication::processEvents();
  const auto* store = dynamic_cast<QImage*>(app->backingStore()->paintDevice());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->convertToFormat(QImage::Format_RGB32),
            app->grab().toImage().convertToFormat(QImage::Format_RGB32));
  app->setThemeMode(ThemeMode::dark);
}

// What a page shows of the theme and the language, widget by widget: colours, font, sheet, texts.
QStringList lookOf(QWidget* page) {
  QList<QWidget*> widgets{page};
  widgets += page->findChildren<QWidget*>();
  QStringList look;
  for (QWidget* w : widgets) {
    if (w != page && w->isWindow()) continue;  // tooltips and popups come with their own showing
    QStringList parts{QString::fromLatin1(w->metaObject()->className()), w->objectName()};
    const QPalette palette = w->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled})
      for (int role = 0; role < QPalette::NColorRoles; ++role)
        parts << palette.color(group, QPalette::ColorRole(role)).name(QColor::HexArgb);
    parts << w->font().toString() << w->styleSheet() << w->accessibleName() << w->toolTip();
    if (auto* label = qobject_cast<QLabel*>(w)) parts << label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w))
      parts << button->text() << QString::number(button->isChecked());
    if (auto* box = qobject_cast<QComboBox*>(w))
      for (int i = 0; i < box->count(); ++i) parts << box->itemText(i);
    look << parts.join(QLatin1Char('|'));
  }
  return look;
}

// The first line where two looks differ, for a failure that can be read.
std::string firstDifference(const QStringList& a, const QStringList& b) {
  for (qsizetype i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i])
      return "line " + std::to_string(i) + ":\n  " + a[i].toStdString() + "\n  " +
             b[i].toStdString();
  return a.size() == b.size()
             ? std::string()
             : "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
}

// The start screen here fails at once ("tessardd not found"), so page 0 shows the same all along.
class HiddenPageTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    WAIT_VERIFY(qobject_cast<ConnectionScreen*>(app->shell()->page(0))->phase() ==
                DaemonPhase::error);
  }
  void TearDown() override {
    app.reset();
    ShellTest::TearDown();
    removePreference(QStringLiteral("app_locale"));
    test::useEnglish();
    Theme::instance().setMode(ThemeMode::dark);
  }
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
};

// A page hidden while the theme or the language changes shows the new theme and texts at its
// first frame: taken at once when it is shown again (no turn of the event loop, so before any
// paint), its look equals the look it takes when the change comes while it is shown.
TEST_F(HiddenPageTest, APageHiddenDuringAChangeShowsItAtItsFirstFrame) {
  const AppLanguage& english = kFallbackLanguage;
  const AppLanguage& german = kAppLanguages[0];
  struct Change {
    const char* name;
    std::function<void()> apply, undo;
  };
  LocaleController* locale = app->localeController();
  const Change changes[] = {
      {"theme", [this] { app->toggleTheme(); }, [this] { app->toggleTheme(); }},
      {"language", [&] { locale->setLanguage(german); }, [&] { locale->setLanguage(english); }},
  };
  for (const Change& change : changes) {
    for (int index = 0; index < kPageCount; ++index) {
      SCOPED_TRACE(std::string(change.name) + " page " + std::to_string(index));
      QWidget* page = app->shell()->page(index);
      app->selectPage(index);
      settle();
      change.apply();
      settle();
      const QStringList shownChange = lookOf(page);
      change.undo();
      settle();
      const QStringList before = lookOf(page);
      ASSERT_NE(before, shownChange) << "the change shows nowhere on the page";

      app->selectPage(index == 0 ? 1 : 0);
      change.apply();
      settle();
      app->selectPage(index);
      const QStringList atShow = lookOf(page);
      EXPECT_TRUE(atShow == shownChange) << firstDifference(shownChange, atShow);
      change.undo();
      settle();
    }
  }
}

// Pictures compare only while nothing in them moves: the start screen rests in its error (no
// service is found), and with animations off no spinner turns and the chart's sampler (whose LIVE
// pill follows the clock) stays still.
class ShellShotsTest : public ShellTest {};

// Pictures of the frame: dark and light at the default and the minimum size, with and without a
// panel open and a connected mark.
TEST_F(ShellShotsTest, Screenshots) {
  auto* start = app->findChild<ConnectionScreen*>();
  ASSERT_NE(start, nullptr);
  WAIT_COMPARE(start->phase(), DaemonPhase::error);
  Theme::instance().setAnimationsEnabled(false);
  FakeConnection fake;
  app->hub()->attach(&fake, QStringLiteral("3.1.4"));
  v1::DeviceUpdate connected;
  for (const char* group : {"pedals", "wheel_hub"}) {
    v1::DevicePresence* p = connected.add_devices();
    p->set_model_id(std::string("M-") + group);
    p->set_group(group);
    p->set_connected(true);
  }
  fake.lastCall(TessardMethod::Subscribe)->push(connected);
  WAIT_VERIFY_WITH_TIMEOUT(app->shell()->sidebar()->entry(1)->isConnected(), 5000);
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    app->setThemeMode(mode);
    WAIT_COMPARE_WITH_TIMEOUT(app->findChild<QWidget*>(QStringLiteral("themeFade")), nullptr, 5000);
    // The title bar with the pointer over a window button.
    app->resize(1380, 780);
    WindowButton* minimize = app->titleBar()->minimizeButton();
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), minimize->mapToGlobal(QPointF(2, 2)));
    QCoreApplication::sendEvent(minimize, &enter);
    ASSERT_TRUE(minimize->isHovered());
    test::saveShot(test::grabShown(app->titleBar()),
                   QStringLiteral("shell_title_hover_") + test::themeTag(mode));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(minimize, &leave);
    for (QSize size : {QSize(1380, 780), QSize(1100, 680)}) {
      app->resize(size);
      app->selectPage(0);
      app->updates()->closePanel();
      const QString tag = QStringLiteral("shell_%1_%2x%3")
                              .arg(test::themeTag(mode))
                              .arg(size.width())
                              .arg(size.height());
      test::saveShot(test::grabShown(app.get()), tag);
      app->selectPage(3);
      app->updates()->openPanel();
      test::saveShot(test::grabShown(app.get()), tag + QStringLiteral("_panel"));
      app->firmware()->openPanel();
      test::saveShot(test::grabShown(app.get()), tag + QStringLiteral("_firmware"));
      app->firmware()->closePanel();
    }
  }
  app.reset();
  Theme::instance().setAnimationsEnabled(true);
}

}  // namespace
}  // namespace tessard::app
