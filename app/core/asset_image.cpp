#include "app/core/asset_image.h"

#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QPainter>
#include <QSvgRenderer>

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace tessard::app {
namespace {

bool isSvg(const QString& path) {
  return path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive);
}

QImage tint(QImage image, const QColor& color) {
  QPainter p(&image);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color);
  return image;
}

QImage make(const AssetPicture& picture) {
  if (isSvg(picture.path)) {
    // A picture of `pixels` (one see-through pixel when there are none), blank when the file is
    // no SVG.
    const QSize px = picture.pixels;
    QImage image(px.isEmpty() ? QSize(1, 1) : px, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer svg(picture.path);
    if (!svg.isValid() || px.isEmpty()) return image;
    {
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      svg.render(&p, QRectF(QPointF(0, 0), QSizeF(px)));
    }
    return picture.tint ? tint(std::move(image), *picture.tint) : image;
  }
  QImage image = readPng(picture.path);
  if (image.isNull()) return image;
  image = image.scaled(picture.pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (picture.tint)
    image = tint(image.convertToFormat(QImage::Format_ARGB32_Premultiplied), *picture.tint);
  return image;
}

struct Job {
  AssetPicture picture;
  std::promise<QImage> image;
};

struct Prepared {
  AssetPicture picture;
  std::future<QImage> image;
};

// What was asked for ahead and not yet taken (main thread only), and the one thread that makes
// it, in the order asked, while there is work: it ends when its queue is empty, and is joined
// once all is taken (or when more is asked for after it ended, or when the assets change, or as
// the application goes at the latest: its painter needs the application), so that its own end,
// Qt's cleanup of what it used included, is over before anything of the process goes.
struct Ahead {
  std::vector<Prepared> pictures;
  std::mutex lock;
  std::deque<Job> queue;  // under lock
  bool making = false;    // under lock
  std::thread maker;
  bool ending = false;  // the application's going ends it (a routine Qt calls as it goes)

  void run() {
    for (;;) {
      Job job;
      {
        std::lock_guard<std::mutex> g(lock);
        if (queue.empty()) {
          making = false;
          return;
        }
        job = std::move(queue.front());
        queue.pop_front();
      }
      job.image.set_value(make(job.picture));
    }
  }
  void join() {
    if (maker.joinable()) maker.join();
  }
  ~Ahead() { join(); }
};
Ahead& ahead() {
  static Ahead a;
  return a;
}

}  // namespace

QImage readPng(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&file, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

void prepareAssetPictures(std::vector<AssetPicture> pictures) {
  Ahead& a = ahead();
  std::deque<Job> jobs;
  for (AssetPicture& picture : pictures) {
    if (std::ranges::find(a.pictures, picture, &Prepared::picture) != a.pictures.end()) continue;
    Job job{std::move(picture), {}};
    a.pictures.push_back({job.picture, job.image.get_future()});
    jobs.push_back(std::move(job));
  }
  if (jobs.empty()) return;
  if (!std::exchange(a.ending, true))
    qAddPostRoutine([] {
      forgetAssetPictures();
      ahead().ending = false;
    });
  {
    std::lock_guard<std::mutex> g(a.lock);
    for (Job& job : jobs) a.queue.push_back(std::move(job));
    if (std::exchange(a.making, true)) return;
  }
  a.join();  // one that found its queue empty has ended or is ending
  a.maker = std::thread([&a] {
    ::pthread_setname_np(::pthread_self(), "asset pictures");
    a.run();
  });
}

QImage assetPicture(const AssetPicture& picture) {
  Ahead& a = ahead();
  auto it = std::ranges::find(a.pictures, picture, &Prepared::picture);
  if (it == a.pictures.end()) return make(picture);
  QImage image = it->image.get();
  a.pictures.erase(it);
  if (a.pictures.empty()) a.join();
  return image;
}

void forgetAssetPictures() {
  Ahead& a = ahead();
  {
    std::lock_guard<std::mutex> g(a.lock);
    a.queue.clear();
  }
  a.join();
  a.pictures.clear();
}

}  // namespace tessard::app
