#pragma once
// A PNG of the app's assets, read by Qt's own PNG reader.
//
//   QImage icon = readPng(assetPath(QStringLiteral("home_page/icons/shop.png")));
//
// The same picture QImage(path) reads, without its format guess: told nothing, Qt loads every
// image plugin (SVG, GIF, ICO, JPEG) and asks each whether it reads the file before its own PNG
// reader does, which costs the start more than the pictures themselves.

#include <QImage>
#include <QString>

namespace tessard::app {

QImage readPng(const QString& path);

}  // namespace tessard::app
