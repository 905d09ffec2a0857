// The paint memo: what it lays down again is what drawing again gives, pixel for pixel, and it
// draws again whenever the look, the pixels beneath or the device differ.
#include "app/widgets/paint_memo.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/tests/support/language.h"
#include "app/tests/support/wait.h"
#include "app/widgets/chevron_combo_box.h"
#include "app/widgets/color_wheel.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/memo_push_button.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace tessard::app {
namespace {

// Large glyphs, a see-through shape and a thin line: all antialiased, all blended over what lies
// beneath.
class Sketch : public QWidget {
 public:
  using QWidget::QWidget;
  int variant = 0;
  PaintMemo memo;

 protected:
  void paintEvent(QPaintEvent* e) override {
    memo.paint(this, e, lookOf(variant), [this](QPainter& p) {
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor(40, 160, 220, 90 + 40 * variant));
      p.drawRoundedRect(QRectF(3.5, 4.5, width() - 9.0, height() - 11.0), 9, 9);
      p.setPen(QPen(QColor(250, 120, 0, 200), 1.5));
      p.drawLine(QPointF(2, height() - 3.5), QPointF(width() - 4.5, 6));
      QFont f = font();
      f.setPixelSize(40);
      f.setWeight(QFont::ExtraBold);
      p.setFont(f);
      p.setPen(variant ? QColor(240, 240, 240) : QColor(20, 20, 20));
      p.drawText(QPointF(8, height() - 14), QStringLiteral("Strip %1").arg(160 + variant));
    });
  }
};

// What the sketch lies on: one colour, or a gradient.
class Backdrop : public QWidget {
 public:
  Backdrop() {
    resize(260, 90);
    sketch = new Sketch(this);
    sketch->setGeometry(17, 9, 220, 70);
  }
  QColor colour{30, 32, 36};
  bool gradient = false;
  Sketch* sketch;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    if (!gradient) return p.fillRect(rect(), colour);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, colour);
    g.setColorAt(1, colour.lighter(180));
    p.fillRect(rect(), g);
  }
};

QImage shot(QWidget& root, double dpr, const QRegion& region = {}) {
  QImage image(QSize(qCeil(root.width() * dpr), qCeil(root.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(dpr);
  image.fill(0xFF102030);
  // A part is drawn where it lies in the whole, as a window repaints a part.
  root.render(&image, region.boundingRect().topLeft(), region, QWidget::DrawChildren);
  return image;
}

// The same scene drawn by widgets that never painted.
QImage freshShot(const Backdrop& like, double dpr, const QRegion& region = {}) {
  Backdrop fresh;
  fresh.resize(like.size());
  fresh.sketch->setGeometry(like.sketch->geometry());
  fresh.colour = like.colour;
  fresh.gradient = like.gradient;
  fresh.sketch->variant = like.sketch->variant;
  return shot(fresh, dpr, region);
}

class PaintMemoTest : public ::testing::TestWithParam<double> {};

// Only at a whole ratio is anything laid down again: a ratio like 1.5 draws every time.
int copiesExpected(double dpr) { return dpr == std::floor(dpr) ? 1 : 0; }

TEST_P(PaintMemoTest, LaysDownWhatDrawingGivesAndDrawsWhenAnythingBeneathOrInItChanges) {
  const double dpr = GetParam();
  Backdrop scene;
  PaintMemo& memo = scene.sketch->memo;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool draws;  // at a whole ratio
  } steps[] = {
      {"the first paint", [] {}, true},
      {"the same again", [] {}, false},
      {"a new colour beneath", [&] { scene.colour = QColor(230, 230, 226); }, true},
      {"that again", [] {}, false},
      {"a gradient beneath", [&] { scene.gradient = true; }, true},
      {"the gradient again", [] {}, false},
      {"a new look", [&] { scene.sketch->variant = 1; }, true},
      {"that look again", [] {}, true},  // kept only once the look held for two paints
      {"and again", [] {}, false},
      {"a new size", [&] { scene.sketch->resize(200, 66); }, true},
      {"that size again", [] {}, true},
      {"a new place", [&] { scene.sketch->move(21, 12); }, true},  // gradients round by place
      {"that place again", [] {}, true},
      {"and again there", [] {}, false},
  };
  for (const Step& step : steps) {
    step.change();
    const int before = memo.draws();
    const QImage image = shot(scene, dpr);
    EXPECT_EQ(image, freshShot(scene, dpr)) << step.what;
    const bool copied = memo.draws() == before;
    EXPECT_EQ(copied, !step.draws && copiesExpected(dpr)) << step.what;
  }
}

// A shot of `part`, with the pixels of a shot of the whole within the part.
QImage within(const QImage& whole, const QImage& ofPart, const QRegion& part, double dpr) {
  QImage out = ofPart;
  QPainter p(&out);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  for (const QRect& r : part)
    p.drawImage(QRectF(r), whole, QRectF(QRect(r.topLeft() * dpr, r.size() * dpr)));
  return out;
}

// A paint of part of the widget lays down that part, and nothing of it beyond. Laid down, it is
// what a paint of the whole gave there: a paint clipped to the part may differ from that by a unit
// along a thin line.
TEST_P(PaintMemoTest, APartialPaintLaysDownOnlyItsPart) {
  const double dpr = GetParam();
  Backdrop scene;
  shot(scene, dpr);
  const QRegion part = QRegion(60, 20, 50, 30) + QRegion(140, 0, 30, 90);
  const int before = scene.sketch->memo.draws();
  const QImage cut = freshShot(scene, dpr, part);
  EXPECT_EQ(shot(scene, dpr, part),
            copiesExpected(dpr) ? within(freshShot(scene, dpr), cut, part, dpr) : cut);
  EXPECT_EQ(scene.sketch->memo.draws(), before + 1 - copiesExpected(dpr));
  // A part that differs beneath draws, and what is kept still serves the whole.
  scene.colour = QColor(90, 20, 20);
  EXPECT_EQ(shot(scene, dpr, part), freshShot(scene, dpr, part));
  scene.colour = QColor(30, 32, 36);
  EXPECT_EQ(shot(scene, dpr), freshShot(scene, dpr));
}

// Where the parent cuts the widget off, nothing of it is laid down.
TEST_P(PaintMemoTest, AWidgetCutOffByItsParentStaysCutOff) {
  const double dpr = GetParam();
  Backdrop scene;
  scene.resize(150, 60);  // the sketch reaches past both edges
  shot(scene, dpr);
  shot(scene, dpr);
  EXPECT_EQ(shot(scene, dpr), freshShot(scene, dpr));
  scene.resize(260, 90);
  EXPECT_EQ(shot(scene, dpr), freshShot(scene, dpr));
  EXPECT_EQ(shot(scene, dpr), freshShot(scene, dpr));
}

INSTANTIATE_TEST_SUITE_P(Ratios, PaintMemoTest, ::testing::Values(1.0, 1.5, 2.0),
                         [](const auto& info) {
                           return "x" + std::to_string(int(info.param * 10));
                         });

// Through a painter with an opacity of its own, Qt paints the widgets into a picture of their
// own first, and the memo works there.
TEST(PaintMemo, ThroughAPainterWithItsOwnOpacity) {
  auto faded = [](Backdrop& scene) {
    QImage image(scene.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setOpacity(0.5);
    scene.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
  };
  Backdrop scene, fresh;
  faded(scene);
  EXPECT_EQ(faded(scene), faded(fresh));
  EXPECT_EQ(scene.sketch->memo.draws(), 1);
}

// The controls that keep their pixels show every change of what they draw: a look that left a
// change out would lay down the picture from before it.
class MemoisedControls : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    test::useEnglish();
    Theme::instance().setMode(ThemeMode::dark);
    auto* column = new QVBoxLayout(&window);
    column->addWidget(wheel = new ColorWheel);
    column->addWidget(palette = new PaletteGrid);
    column->addWidget(preset = new CurvePresetButton);
    auto* row = new QWidget;  // style sheets reach the button and the box through it
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->addWidget(button = new MemoPushButton(QStringLiteral("Apply")));
    rowLayout->addWidget(box = new ChevronComboBox);
    column->addWidget(row);
    button->setStyleSheet(outlinedButtonStyle(ThemeMode::dark));
    box->addItems({QStringLiteral("Sine"), QStringLiteral("Square")});
    box->setStyleSheet(framedComboStyle() + QLatin1String(kChevronComboStyle));
    wheel->setFixedSize(190, 190);
    preset->setPreset(curvePresets(*AppLocalizations::current()).value(2));
    window.resize(420, 700);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  void TearDown() override { Theme::instance().setMode(ThemeMode::dark); }

  QImage shotOf(QWidget* control) {
    const double dpr = GetParam();
    QImage image(QSize(qCeil(window.width() * dpr), qCeil(window.height() * dpr)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(0xFF202226);
    window.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRect r(control->mapTo(&window, QPoint()), control->size());
    return image.copy(QRect(r.topLeft() * dpr, r.size() * dpr));
  }

  QWidget window;
  ColorWheel* wheel = nullptr;
  PaletteGrid* palette = nullptr;
  CurvePresetButton* preset = nullptr;
  MemoPushButton* button = nullptr;
  ChevronComboBox* box = nullptr;
};

TEST_P(MemoisedControls, ShowEveryChangeOfWhatTheyDraw) {
  struct Step {
    const char* what;
    QWidget* control;
    std::function<void()> change;
  } steps[] = {
      {"a colour on the wheel", wheel, [&] { wheel->setColor(0xFF20C040); }},
      {"a swatch marked", palette, [&] { palette->setCurrent(paletteColors()[30]); }},
      {"a preset highlighted", preset, [&] { preset->setHighlighted(true); }},
      {"a preset unhighlighted", preset, [&] { preset->setHighlighted(false); }},
      {"a preset under the pointer", preset,
       [&] {
         preset->setAttribute(Qt::WA_UnderMouse, true);
         preset->update();
       }},
      {"a preset's focus", preset, [&] { preset->setFocus(); }},
      {"a button's text", button, [&] { button->setText(QStringLiteral("Save")); }},
      {"a button's focus", button, [&] { button->setFocus(); }},
      {"a button under the pointer", button,
       [&] {
         button->setAttribute(Qt::WA_UnderMouse, true);
         button->update();
       }},
      {"a button held down", button, [&] { button->setDown(true); }},
      {"a button's icon", button,
       [&] {
         QPixmap dot(12, 12);
         dot.fill(Qt::red);
         button->setIcon(QIcon(dot));
       }},
      {"a button's own style sheet", button,
       [&] { button->setStyleSheet(filledButtonStyle(ThemeMode::dark)); }},
      {"a style sheet of its parent", button,
       [&] { button->parentWidget()->setStyleSheet(QStringLiteral("QPushButton{color:red;}")); }},
      {"a button disabled", button, [&] { button->setEnabled(false); }},
      {"a box's choice", box, [&] { box->setCurrentIndex(1); }},
      {"a box's focus", box, [&] { box->setFocus(); }},
      {"a box under the pointer", box,
       [&] {
         box->setAttribute(Qt::WA_UnderMouse, true);
         box->update();
       }},
      {"a box's placeholder", box,
       [&] {
         box->setPlaceholderText(QStringLiteral("Pick one"));
         box->setCurrentIndex(-1);
       }},
      {"a box's palette", box,
       [&] {
         QPalette pal = box->palette();
         pal.setColor(QPalette::ButtonText, Qt::green);
         box->setPalette(pal);
       }},
      {"a box disabled", box, [&] { box->setEnabled(false); }},
  };
  // Each picture twice (the second from the memo where it kept one), then drawn without memos.
  auto expectAsDrawn = [&](QWidget* control, const char* what) {
    shotOf(control);
    const QImage laidDown = shotOf(control);
    PaintMemo::setActive(false);
    const QImage drawn = shotOf(control);
    PaintMemo::setActive(true);
    EXPECT_EQ(laidDown, drawn) << what;
  };
  QWidget* const controls[] = {wheel, palette, preset, button, box};
  for (QWidget* control : controls) expectAsDrawn(control, "as made");
  for (const Step& step : steps) {
    step.change();
    expectAsDrawn(step.control, step.what);
  }
  Theme::instance().setMode(ThemeMode::light);
  for (QWidget* control : controls)
    expectAsDrawn(control, qPrintable(QStringLiteral("the light theme: ") +
                                      control->metaObject()->className()));
}

// Keeping its pixels changes nothing of what the button does: a click, Space and an assistive
// tool's Press each click it once, and it is named by its text.
TEST(MemoPushButtonTest, IsPressedAsAPushButtonIs) {
  QWidget window;
  auto* button = new MemoPushButton(QStringLiteral("Apply Config"), &window);
  int clicks = 0;
  QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(clicks, 1);
  button->setFocus(Qt::TabFocusReason);
  QTest::keyClick(button, Qt::Key_Space);
  EXPECT_EQ(clicks, 2);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Apply Config"));
  ASSERT_NE(iface->actionInterface(), nullptr);
  iface->actionInterface()->doAction(
      QAccessibleActionInterface::pressAction());  // an animated click
  WAIT_COMPARE(clicks, 3);
}

INSTANTIATE_TEST_SUITE_P(Ratios, MemoisedControls, ::testing::Values(1.0, 2.0),
                         [](const auto& info) { return "x" + std::to_string(int(info.param)); });

}  // namespace
}  // namespace tessard::app
