#include "app/core/asset_image.h"

#include <QFile>
#include <QImageReader>
#include <QPainter>

#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

namespace tessard::app {
namespace {

QImage make(const AssetPicture& picture) {
  QImage image = readPng(picture.path);
  if (image.isNull()) return image;
  image = image.scaled(picture.pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (picture.tint) {
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(image.rect(), *picture.tint);
  }
  return image;
}

struct Prepared {
  AssetPicture picture;
  std::future<QImage> image;
};

// What was asked for ahead and not yet taken, and the thread that makes it: joined once all is
// taken (or before the next start, or at the process's end at the latest), so that its own end,
// Qt's cleanup of what it used included, is over before anything of the process goes.
struct Ahead {
  std::vector<Prepared> pictures;
  std::thread maker;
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
  a.join();
  std::vector<std::promise<QImage>> promises(pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i)
    a.pictures.push_back({pictures[i], promises[i].get_future()});
  a.maker = std::thread([pictures = std::move(pictures), promises = std::move(promises)]() mutable {
    ::pthread_setname_np(::pthread_self(), "asset pictures");
    for (size_t i = 0; i < pictures.size(); ++i) promises[i].set_value(make(pictures[i]));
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

}  // namespace tessard::app
