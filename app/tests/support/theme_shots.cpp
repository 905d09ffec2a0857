/*
 * Grabs widgets as pictures, writes them as PNG files and holds each against a committed picture
 * pixel by pixel. A shot runs from the theme loop through the window sizes to a grab, which is
 * saved first and compared second; that order matters, because redrawing copies the file just
 * saved over the committed one. The theme belongs to the whole application, so the loops set it
 * before each callback and put the dark one back at the end. Mismatches are recorded as non-fatal
 * GoogleTest failures, so one run can report several differing pictures.
 */
#include "app/tests/support/theme_shots.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace tessard::app::test {
namespace {

// Sidebar 78 px and title bar 40 px, each with its 1 px divider.
constexpr QSize kShellFrame(78 + 1, 40 + 1);

QString builtFile(const QString& name) {
  return QStringLiteral(TESSARD_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
}
QString diffFile(const QString& name) {
  return QStringLiteral(TESSARD_SCREENSHOT_DIR "/") + name + QStringLiteral(".diff.png");
}
QString committedFile(const QString& name) {
  return QStringLiteral(TESSARD_SOURCE_DIR "/app/tests/screenshots/") + name +
         QStringLiteral(".png");
}

bool redrawing() { return qEnvironmentVariable("TESSARD_REDRAW_SHOTS") == QLatin1String("1"); }

// A name may hold a subfolder, and QImage::save creates no folders, so the path is made first.
bool write(const QImage& picture, const QString& file) {
  QDir().mkpath(QFileInfo(file).absolutePath());
  const bool saved = picture.save(file);
  EXPECT_TRUE(saved) << file.toStdString();
  return saved;
}

struct Difference {
  qint64 pixels = 0; // pixels whose colour or alpha differ at all (outside either picture included)
  int largest = 0;    // the largest difference of one channel, 0..255
  QImage picture;     // the committed picture faded to grey, the differing pixels red
};

// Both in ARGB32, as PNG keeps them; a pixel differs when any channel differs at all.
Difference compare(const QImage& committed, const QImage& actual) {
  Difference d;
  // Covers both pictures: 100x50 against 80x60 is walked as 100x60, so what only one of them has
  // is visited too.
  const QSize size = committed.size().expandedTo(actual.size());
  d.picture = QImage(size, QImage::Format_ARGB32);
  d.picture.fill(Qt::white);
  for (int y = 0; y < size.height(); ++y) {
    const bool inCommitted = y < committed.height();
    const bool inActual = y < actual.height();
    // Rows below a picture's end have no scan line; the pointer stays null and hasC or hasA keeps
    // it from being read.
    const auto* c =
        inCommitted ? reinterpret_cast<const QRgb*>(committed.constScanLine(y)) : nullptr;
    const auto* a = inActual ? reinterpret_cast<const QRgb*>(actual.constScanLine(y)) : nullptr;
    auto* out = reinterpret_cast<QRgb*>(d.picture.scanLine(y));
    for (int x = 0; x < size.width(); ++x) {
      const bool hasC = inCommitted && x < committed.width();
      const bool hasA = inActual && x < actual.width();
      // Stays 255 unless both pictures have the pixel, so a difference in size counts as the
      // largest possible difference.
      int largest = 255;
      if (hasC && hasA) {
        const QRgb p = c[x], q = a[x];
        largest = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                            std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      }
      if (largest > 0) {
        ++d.pixels;
        d.largest = std::max(d.largest, largest);
        out[x] = qRgb(255, 0, 0);
      } else {
        // Reached only when both pictures have the pixel, so c is not null here. A quarter of the
        // darkness is kept, weighted by alpha: opaque black gives 255 - 63 = 192, a fully
        // transparent pixel gives 255.
        const int grey = 255 - (255 - qGray(c[x])) * qAlpha(c[x]) / 255 / 4;
        out[x] = qRgb(grey, grey, grey);
      }
    }
  }
  return d;
}

// Compares the picture with its committed counterpart, if there is one.
void check(const QImage& picture, const QString& name) {
  const QString committedPath = committedFile(name);
  // Without a committed picture nothing is compared, and redrawing does not create one either.
  if (!QFileInfo::exists(committedPath)) return;
  QImage committed(committedPath);
  EXPECT_FALSE(committed.isNull()) << "cannot read " << committedPath.toStdString();
  if (committed.isNull()) return;
  // compare() reads the rows as QRgb, so both pictures must have 32 bits per pixel, whatever
  // format the file was loaded in.
  committed = committed.convertToFormat(QImage::Format_ARGB32);
  const Difference d = compare(committed, picture);
  if (d.pixels == 0) {
    // A diff picture left by an earlier failing run would no longer be true.
    QFile::remove(diffFile(name));
    return;
  }
  // QFile::copy does not overwrite an existing file, so the committed one is removed first.
  if (redrawing()) {
    // The committed file becomes this run's, byte for byte.
    const bool redrawn =
        QFile::remove(committedPath) && QFile::copy(builtFile(name), committedPath);
    EXPECT_TRUE(redrawn) << "cannot redraw " << committedPath.toStdString();
    if (redrawn) std::cout << "redrawn: " << committedPath.toStdString() << std::endl;
    return;
  }
  write(d.picture, diffFile(name));
  ADD_FAILURE()
      << name.toStdString() << ": " << d.pixels << " pixels differ from the committed picture "
      << committedPath.toStdString() << " (largest difference " << d.largest << " of 255"
      << (committed.size() == picture.size()
              ? std::string()
              : ", size " + std::to_string(picture.width()) + "x" +
                    std::to_string(picture.height()) + " instead of " +
                    std::to_string(committed.width()) + "x" + std::to_string(committed.height()))
      << "); this run's picture: " << builtFile(name).toStdString()
      << ", the differences in red: " << diffFile(name).toStdString()
      << ". A deliberate change of look redraws the committed pictures: TESSARD_REDRAW_SHOTS=1";
}

}  // namespace

void settle() {
  // Layout requests and repaints post further events; a few rounds let them all run.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QSize pageSizeIn(QSize window) { return window - kShellFrame; }

void useTheme(ThemeMode mode) {
  Theme& theme = Theme::instance();
  theme.setMode(mode);
  theme.applyToApplication();
}

QString themeTag(ThemeMode mode) {
  return mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void forEachTheme(const std::function<void(ThemeMode)>& take) {
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    useTheme(mode);
    settle();
    take(mode);
  }
  useTheme(ThemeMode::dark);
  settle();
}

void forEachShot(const std::function<void(const Shot&)>& take) {
  forEachTheme([&](ThemeMode mode) {
    for (QSize window : kShotWindowSizes)
      take(Shot{
          mode, window,
          QStringLiteral("%1_%2x%3").arg(themeTag(mode)).arg(window.width()).arg(window.height())});
  });
}

QPixmap grabShown(QWidget* view) {
  settle();
  return view->grab();
}

// The result tells only whether the file was written; a picture that differs from the committed
// one records a failure and still gives true.
bool saveShot(const QPixmap& picture, const QString& name) {
  const QImage image = picture.toImage();
  const bool saved = write(image, builtFile(name));
  // As the PNG keeps it: premultiplied colours are stored, and so compared, unpremultiplied.
  check(image.convertToFormat(QImage::Format_ARGB32), name);
  return saved;
}

bool saveUncomparedShot(const QPixmap& picture, const QString& name) {
  return write(picture.toImage(), builtFile(name));
}

void shootThemes(QWidget* view, const QString& name, const std::function<void(QSize window)>& fit) {
  forEachShot([&](const Shot& shot) {
    if (fit)
      fit(shot.window);
    else
      view->resize(pageSizeIn(shot.window));
    saveShot(grabShown(view), name + QLatin1Char('_') + shot.tag);
  });
}

}  // namespace tessard::app::test
