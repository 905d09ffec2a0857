#include "app/core/asset_image.h"

#include <QFile>
#include <QImageReader>

namespace tessard::app {

QImage readPng(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QImageReader reader(&file, "png");
  reader.setAutoDetectImageFormat(false);
  return reader.read();
}

}  // namespace tessard::app
