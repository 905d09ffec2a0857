// The calibration dialog on the scripted fake: frames, maxima, the sticky marker, Start and
// Finish with the service's calls, and the ways out (Close, Escape, window close, a failed stop).
#include "app/widgets/calibration_dialog.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// The order of this list is the order of the axes everywhere below: index 0 is Throttle, 1 Brake
// and 2 Clutch, in the readings as in the dialog's bars. Each reader gives no value for a device
// without a pedals message, which keeps "nothing reported" apart from a raw reading of 0.
std::vector<CalibrationAxis> pedalAxes() {
  auto reader = [](int which) {
    return [which](const v1::DevicePresence& p) -> std::optional<int> {
      if (!p.has_pedals()) return std::nullopt;
      const auto& in = p.pedals();
      return static_cast<int>(which == 0   ? in.throttle_raw()
                              : which == 1 ? in.brake_raw()
                                           : in.clutch_raw());
    };
  };
  return {{"Throttle", reader(0)}, {"Brake", reader(1)}, {"Clutch", reader(2)}};
}

// An update with a single connected device. Passing no raw values leaves the pedals message unset,
// so the readers of pedalAxes() find nothing to read.
v1::DeviceUpdate frame(const char* id, std::optional<std::array<int, 3>> raw) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group("pedals");
  p->set_connected(true);
  if (raw) {
    // mutable_pedals() creates the message on first use, so has_pedals() holds even for a frame
    // whose three values are all 0.
    p->mutable_pedals()->set_throttle_raw((*raw)[0]);
    p->mutable_pedals()->set_brake_raw((*raw)[1]);
    p->mutable_pedals()->set_clutch_raw((*raw)[2]);
  }
  return u;
}

TEST(CalibrationMath, FramesKeepTheMaxima) {
  const auto axes = pedalAxes();
  // One slot for each axis, in the order of pedalAxes(). The same readings run through all the
  // steps, so each step's expectation builds on the ones before it.
  CalibrationReadings r{{0, 0, 0}, {0, 0, 0}};
  struct Step {
    v1::DeviceUpdate update;
    bool redraw;
    std::vector<int> current, max;
  };
  // The second step lowers throttle from 100 to 50: the current value follows and the maximum
  // stays at 100. Sending the same frame again asks for no redraw. Another device's 9000s and a
  // frame without pedals leave both lists alone. In the last step brake drops to 0 but keeps its
  // maximum of 200, while clutch moves its maximum by one, from 300 to 301.
  const std::vector<Step> steps = {
      {frame("p1", std::array{100, 200, 300}), true, {100, 200, 300}, {100, 200, 300}},
      {frame("p1", std::array{50, 200, 300}), true, {50, 200, 300}, {100, 200, 300}},
      {frame("p1", std::array{50, 200, 300}), false, {50, 200, 300}, {100, 200, 300}},
      {frame("other", std::array{9000, 9000, 9000}), false, {50, 200, 300}, {100, 200, 300}},
      {frame("p1", std::nullopt), false, {50, 200, 300}, {100, 200, 300}},
      {frame("p1", std::array{65535, 0, 301}), true, {65535, 0, 301}, {65535, 200, 301}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto values = calibrationFrame(steps[i].update, "p1", axes);
    // A frame without values for this device stops at the first operand, so the readings are not
    // touched and no redraw is asked for.
    const bool redraw = values && takeCalibrationFrame(r, *values);
    EXPECT_EQ(redraw, steps[i].redraw);
    EXPECT_EQ(r.current, steps[i].current);
    EXPECT_EQ(r.max, steps[i].max);
  }
}

TEST(CalibrationMath, StickyBarGeometry) {
  struct Case {
    int value;
    double w, fill, marker;
  };
  // The expected marker is the fill less 6, held between 0 and the width less 12. Half way,
  // 150.0023 gives 144.0023; at 1000 the fill of 4.5777 would put it below 0, so it stays at 0; at
  // full scale 294 is cut to 288. A value above 65535 counts as full.
  for (const Case& c : std::vector<Case>{{0, 300, 0, 0},
                                         {65535, 300, 300, 288},
                                         {32768, 300, 150.0023, 144.0023},
                                         {1000, 300, 4.5777, 0},
                                         {70000, 300, 300, 288}}) {
    EXPECT_NEAR(stickyFillWidth(c.value, c.w), c.fill, 1e-3) << c.value;
    EXPECT_NEAR(stickyMarkerLeft(c.value, c.w), c.marker, 1e-3) << c.value;
  }
}

// Opens the dialog for device p1 over a shown window, with its subscription held open so that a
// test can push frames when it chooses.
class CalibrationDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override {
    hub.attach(&fake, "test");
    sub = fake.heldCall(TessardMethod::Subscribe);
    window.resize(1100, 680);
    window.show();
    dialog = CalibrationDialog::show(&window, &hub, "p1", pedalAxes(),
                                     "Press each pedal fully to its limit.",
                                     "Please confirm that the pedals have not been pressed,\nand "
                                     "then click the start calibration button.");
    test::pump();
  }
  // The QPointer is null once the dialog has deleted itself, and deleting null does nothing, so a
  // test may end with the dialog open or gone.
  void TearDown() override { delete dialog.data(); }

  // Members are destroyed from the last to the first, so the window and the hub go before the
  // connection the hub was attached to.
  FakeConnection fake;
  DeviceHub hub;
  std::shared_ptr<FakeCall> sub;
  QWidget window;
  QPointer<CalibrationDialog> dialog;
};

TEST_F(CalibrationDialogTest, StartMeasureFinish) {
  EXPECT_TRUE(dialog->isModal());
  // Holding the call keeps the dialog waiting until the test answers it, which makes the state
  // between the click and the reply observable.
  fake.setHold(TessardMethod::StartCalibration);
  dialog->startButton()->click();
  ASSERT_EQ(fake.callCount(TessardMethod::StartCalibration), 1);
  // While the start is awaited the dialog cannot be left.
  EXPECT_FALSE(dialog->startButton()->isEnabled());
  EXPECT_FALSE(dialog->closeButton()->isEnabled());
  dialog->reject();
  EXPECT_TRUE(dialog->isVisible());
  fake.lastCall(TessardMethod::StartCalibration)->answer(test::command(true));
  test::pump();
  ASSERT_EQ(dialog->phase(), CalibrationDialog::Phase::measuring);
  EXPECT_TRUE(dialog->isMeasuringView());

  sub->push(frame("p1", std::array{100, 200, 300}));
  sub->push(frame("p1", std::array{50, 200, 300}));
  test::pump();
  EXPECT_EQ(dialog->bars()[0]->current(), 50);
  EXPECT_EQ(dialog->bars()[0]->max(), 100);
  EXPECT_EQ(dialog->bars()[2]->max(), 300);

  fake.setReply(TessardMethod::StopCalibration, test::command(true));
  dialog->finishButton()->click();
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::StopCalibration), 1);
  EXPECT_TRUE(dialog.isNull());  // closed and deleted
}

TEST_F(CalibrationDialogTest, AFailingStopStillCloses) {
  fake.setReply(TessardMethod::StartCalibration, test::command(true));
  dialog->startButton()->click();
  test::pump();
  fake.setFailure(TessardMethod::StopCalibration, {14, "gone"});
  // Escape while measuring acts as Finish.
  QTest::keyClick(dialog, Qt::Key_Escape);
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::StopCalibration), 1);
  EXPECT_TRUE(dialog.isNull());
}

// A refused start is not a dead end: both buttons work again, so the user can retry or leave.
TEST_F(CalibrationDialogTest, AFailingStartStaysInTheStartView) {
  fake.setFailure(TessardMethod::StartCalibration, {14, "gone"});
  dialog->startButton()->click();
  test::pump();
  EXPECT_EQ(dialog->phase(), CalibrationDialog::Phase::start);
  EXPECT_TRUE(dialog->startButton()->isEnabled());
  EXPECT_TRUE(dialog->closeButton()->isEnabled());
}

TEST_F(CalibrationDialogTest, CloseBeforeStartSendsNothing) {
  // A press outside the box does nothing.
  QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
  test::pump();
  // This has to stop the test on failure, since the next check goes through the pointer.
  ASSERT_FALSE(dialog.isNull());
  EXPECT_TRUE(dialog->isVisible());
  // The window's close acts as Close.
  dialog->close();
  test::pump();
  EXPECT_TRUE(dialog.isNull());
  EXPECT_EQ(fake.callCount(TessardMethod::StartCalibration), 0);
  EXPECT_EQ(fake.callCount(TessardMethod::StopCalibration), 0);
}

TEST_F(CalibrationDialogTest, FinishRightAfterStartWithAllReadingsZero) {
  fake.setReply(TessardMethod::StartCalibration, test::command(true));
  // With the stop held, the dialog stays in its stopping phase long enough to be examined; it
  // closes only after the answer further down.
  fake.setHold(TessardMethod::StopCalibration);
  dialog->startButton()->click();
  test::pump();
  EXPECT_EQ(dialog->readings().max, (std::vector<int>{0, 0, 0}));
  // The window's close while measuring acts as Finish.
  dialog->close();
  test::pump();
  ASSERT_FALSE(dialog.isNull());
  EXPECT_EQ(dialog->phase(), CalibrationDialog::Phase::stopping);
  EXPECT_FALSE(dialog->finishButton()->isEnabled());
  // Frames after Finish are not taken.
  sub->push(frame("p1", std::array{100, 200, 300}));
  test::pump();
  EXPECT_EQ(dialog->readings().max, (std::vector<int>{0, 0, 0}));
  fake.lastCall(TessardMethod::StopCalibration)->answer(test::command(true));
  test::pump();
  EXPECT_TRUE(dialog.isNull());
}

}  // namespace
}  // namespace tessard::app
