// The cached-height label: the heights it keeps follow every change that moves its text.
#include "app/widgets/cached_height_label.h"

#include <QFont>
#include <QLabel>

#include <gtest/gtest.h>

#include <functional>

namespace tessard::app {
namespace {

// Each answer, asked again after a change or not, is the one the label works out afresh.
TEST(CachedHeightLabel, HeightForWidthFollowsTheTextAndItsLook) {
  CachedHeightLabel label;
  label.setTextFormat(Qt::PlainText);
  label.setWordWrap(true);
  label.setText(QStringLiteral("Set the language you want to use in the application."));
  const QString longer = QStringLiteral(
      "Devices need a rule, but automatic setup isn't available. Copy the command and run it in "
      "a terminal, then plug the devices in again.");
  struct Step {
    const char* change;
    std::function<void(QLabel*)> apply;
  } steps[] = {
      {"as made", [](QLabel*) {}},
      {"a longer text", [&](QLabel* l) { l->setText(longer); }},
      {"a larger font",
       [](QLabel* l) {
         QFont f = l->font();
         f.setPixelSize(20);
         l->setFont(f);
       }},
      {"contents margins", [](QLabel* l) { l->setContentsMargins(10, 0, 14, 0); }},
      {"a frame",
       [](QLabel* l) {
         l->setFrameStyle(QFrame::Box | QFrame::Plain);
         l->setLineWidth(3);
       }},
      {"a margin", [](QLabel* l) { l->setMargin(6); }},
      {"an indent", [](QLabel* l) { l->setIndent(12); }},
      {"centred", [](QLabel* l) { l->setAlignment(Qt::AlignCenter); }},
      {"no wrapping", [](QLabel* l) { l->setWordWrap(false); }},
  };
  const QLabel& afresh = label;  // QLabel's own answer, kept nowhere
  for (const Step& step : steps) {
    SCOPED_TRACE(step.change);
    step.apply(&label);
    // Widths asked again (answered from what it kept, after a change from what it kept before
    // the change), then more widths than it keeps, twice over.
    for (int width : {60, 140, 320, 60, 140, 320})
      EXPECT_EQ(label.heightForWidth(width), afresh.QLabel::heightForWidth(width)) << width;
    for (int round = 0; round < 2; ++round)
      for (int width : {60, 90, 140, 200, 320, 480})
        EXPECT_EQ(label.heightForWidth(width), afresh.QLabel::heightForWidth(width)) << width;
  }
}

}  // namespace
}  // namespace tessard::app
