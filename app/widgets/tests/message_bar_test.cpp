// The message bar: one host per root, plain text, a newer message replacing the shown one, the
// bar at the root's bottom edge, gone after its time.
#include "app/widgets/message_bar.h"

#include "app/tests/support/wait.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

TEST(MessageBar, HostedOncePerRootAndFoundFromBelow) {
  QWidget root;
  root.resize(1100, 680);
  auto* page = new QWidget(&root);
  auto* deep = new QWidget(page);
  root.show();
  MessageBar* bar = MessageBar::host(&root);
  EXPECT_EQ(MessageBar::host(&root), bar);
  EXPECT_EQ(MessageBar::find(deep), bar);
  EXPECT_EQ(MessageBar::show(deep, "Apply failed: <b>x</b>"), bar);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->text(), "Apply failed: <b>x</b>");
  EXPECT_EQ(bar->findChild<QLabel*>("messageBarText")->textFormat(), Qt::PlainText);
  MessageBar::show(page, "Save failed: y");
  EXPECT_EQ(bar->text(), "Save failed: y");
  EXPECT_EQ(bar->geometry().bottom(), root.height() - MessageBar::kMargin - 1);
  EXPECT_LE(bar->width(), MessageBar::kMaxWidth);
  bar->setDuration(30);
  MessageBar::show(page, "again");
  WAIT_VERIFY_WITH_TIMEOUT(!bar->isShowing(), 5000);
}

TEST(MessageBar, WithoutAHostTheWindowGetsOne) {
  QWidget window;
  window.resize(800, 500);
  auto* child = new QWidget(&window);
  window.show();
  MessageBar* bar = MessageBar::show(child, "text");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->parentWidget(), &window);
}

TEST(MessageBar, BarRectCentredAtTheBottom) {
  const QRect r = MessageBar::barRect(QSize(1000, 600), QSize(400, 44));
  EXPECT_EQ(r, QRect(300, 540, 400, 44));
  // Never wider than the root less its margins.
  EXPECT_EQ(MessageBar::barRect(QSize(300, 600), QSize(900, 44)).width(),
            300 - 2 * MessageBar::kMargin);
}

}  // namespace
}  // namespace tessard::app
