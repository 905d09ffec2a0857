#include "runner/arguments.h"
#include "runner/inline_fills.h"
#include "runner/page_warmer.h"

#include <QThreadPool>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace tessard::runner {
namespace {

QStringList decode(std::vector<const char*> args) {
  args.insert(args.begin(), "quendral_tessard");
  return decodeArguments(static_cast<int>(args.size()), args.data());
}

// Pages of [data, data + bytes) in memory now.
size_t residentPages(unsigned char* data, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (::mincore(data, bytes, in.data()) != 0) return 0;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Fresh memory is faulted in whole, and what its pages held is kept: the partial pages at the
// ends of a block that does not start on a page boundary belong to its neighbours, and are left
// as they are.
TEST(PageWarmer, FaultsInWholePagesAndKeepsTheirBytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = 1024; // 4 MB, the app's window at scale 1
  void* mapped =
      ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  // Page by page: a huge page would bring in the neighbours' pages with the block's.
  ::madvise(mapped, pages * page, MADV_NOHUGEPAGE);
  auto* block = static_cast<unsigned char*>(mapped);
  ASSERT_EQ(residentPages(block, pages * page), 0u);
  // A few pages written before, in the middle: their bytes survive.
  std::memset(block + 100 * page, 0x5a, 3 * page);
  {
    PageWarmer warmer;
    // From the middle of the first page to the middle of the last: pages 1 .. pages-2 whole.
    warmer.start(block + page / 2, (pages - 1) * page);
    warmer.finish();
    EXPECT_EQ(residentPages(block + page, (pages - 2) * page), pages - 2);
    EXPECT_EQ(residentPages(block, page), 0u) << "the first page is only partly the block's";
    EXPECT_EQ(residentPages(block + (pages - 1) * page, page), 0u);
    for (size_t i = 100 * page; i < 103 * page; i += 997) ASSERT_EQ(block[i], 0x5a) << i;
    EXPECT_EQ(block[50 * page], 0) << "fresh memory reads as zero";
    // A new start after one that was finished, and one left running at the end: both joined.
    warmer.start(block, pages * page);
    warmer.start(block, page);
  }
  EXPECT_EQ(residentPages(block, pages * page), pages);
  // Nothing to do: no thread.
  PageWarmer idle;
  idle.start(nullptr, 100);
  idle.start(block, 0);
  idle.finish();
  ::munmap(mapped, pages * page);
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
