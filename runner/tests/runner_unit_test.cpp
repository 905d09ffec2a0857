#include "runner/arguments.h"
#include "runner/inline_fills.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tessard::runner {
namespace {

QStringList decode(std::vector<const char*> args) {
  args.insert(args.begin(), "quendral_tessard");
  return decodeArguments(static_cast<int>(args.size()), args.data());
}

TEST(DecodeArguments, ProgramNameDroppedInvalidUtf8BecomesEmptyInPlace) {
  EXPECT_EQ(decode({}), QStringList());
  EXPECT_EQ(decode({"a", "b"}), (QStringList{"a", "b"}));
  EXPECT_EQ(decode({"\xff", "x"}), (QStringList{"", "x"}));
  EXPECT_EQ(decode({"ok\xc3", "z"}), (QStringList{"", "z"}));          // cut multi-byte sequence
  EXPECT_EQ(decode({"\xed\xa0\x80"}), (QStringList{""}));             // an encoded lone surrogate
  EXPECT_EQ(decode({"Gr\xc3\xbc\xc3\x9f" "e"}), (QStringList{QString::fromUtf8("Grüße")}));
  EXPECT_EQ(decode({""}), (QStringList{""}));
}

TEST(ResizeEdges, SixPixelBorder) {
  const QSize s(100, 80);
  struct Case { QPoint pos; Qt::Edges edges; };
  const Case cases[] = {
      {{50, 40}, {}},
      {{0, 40}, Qt::LeftEdge},
      {{5, 40}, Qt::LeftEdge},
      {{6, 40}, {}},
      {{94, 40}, Qt::RightEdge},
      {{93, 40}, {}},
      {{50, 0}, Qt::TopEdge},
      {{50, 79}, Qt::BottomEdge},
      {{2, 2}, Qt::LeftEdge | Qt::TopEdge},
      {{99, 79}, Qt::RightEdge | Qt::BottomEdge},
      {{-1, 40}, {}},
      {{100, 40}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resizeEdgesAt(s, c.pos), c.edges) << c.pos.x() << "," << c.pos.y();
}

TEST(ThemeVariant, PortalColorScheme) {
  EXPECT_EQ(themeVariantForColorScheme(1), QByteArray("dark"));
  EXPECT_EQ(themeVariantForColorScheme(2), QByteArray("light"));
  EXPECT_EQ(themeVariantForColorScheme(0), std::nullopt);
  EXPECT_EQ(themeVariantForColorScheme(7), std::nullopt);
}

// Every thread counts as the global pool's own (so Qt's fills stay where they are painted); any
// other pool is asked as Qt asks it.
TEST(InlineFills, GlobalPoolClaimsEveryThreadOtherPoolsAnswerAsQt) {
  ASSERT_TRUE(fillsRunInline());
  EXPECT_TRUE(QThreadPool::globalInstance()->contains(QThread::currentThread()));
  QThreadPool own;
  EXPECT_FALSE(own.contains(QThread::currentThread()));
  std::atomic<int> inside{-1};
  own.start([&] { inside = own.contains(QThread::currentThread()) ? 1 : 0; });
  ASSERT_TRUE(own.waitForDone(10000));
  EXPECT_EQ(inside.load(), 1);
}

}  // namespace
}  // namespace tessard::runner
