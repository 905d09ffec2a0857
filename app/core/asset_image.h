#pragma once
// A PNG of the app's assets, read by Qt's own PNG reader; and pictures of PNGs and SVGs made ahead
// on a thread of their own.
//
//   QImage icon = readPng(assetPath(QStringLiteral("home_page/icons/shop.png")));
//
// The same picture QImage(path) reads, without its format guess: told nothing, Qt loads every
// image plugin (SVG, GIF, ICO, JPEG) and asks each whether it reads the file before its own PNG
// reader does, which costs the start more than the pictures themselves.
//
//   prepareAssetPictures({{path, pixels, tint}, ...});  // early in the start
//   QImage image = assetPicture({path, pixels, tint});   // the view, later: made ahead or now

#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

namespace tessard::app {

QImage readPng(const QString& path);

// A PNG scaled smoothly to fit `pixels` (its proportions kept), or an SVG (a path ending in
// ".svg") drawn to fill them; filled with `tint` where it is not see-through.
struct AssetPicture {
  QString path;
  QSize pixels;
  std::optional<QColor> tint;
  bool operator==(const AssetPicture&) const = default;
};

// Starts making these on a thread of their own, for the views the start builds meanwhile to take;
// what is asked for again while it waits is asked for once. Main thread only, as is the rest.
void prepareAssetPictures(std::vector<AssetPicture> pictures);
// The picture: one made ahead the first time it is asked for (waiting for it if need be),
// otherwise made now. The same pixels either way.
QImage assetPicture(const AssetPicture& picture);
// Drops what was made ahead and not taken (the assets' folder changed).
void forgetAssetPictures();

}  // namespace tessard::app
