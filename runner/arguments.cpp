/*
 * Turns raw program arguments, a pointer position and a colour-scheme number into Qt values,
 * keeping no state between calls.
 */
#include "runner/arguments.h"

#include <QStringDecoder>

namespace tessard::runner {

QStringList decodeArguments(int argc, const char* const* argv) {
  QStringList out;
  for (int i = 1; i < argc; ++i) {
    // A fresh decoder for each argument, so an error in one does not carry over to the next.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder(QByteArrayView(argv[i]));
    out << (decoder.hasError() ? QString() : text);
  }
  return out;
}

Qt::Edges resizeEdgesAt(QSize window, QPoint pos, int border) {
  Qt::Edges edges;
  if (pos.x() < 0 || pos.y() < 0 || pos.x() >= window.width() || pos.y() >= window.height())
    return edges;
  if (pos.x() < border) edges |= Qt::LeftEdge;
  // With width 100 and border 6, x from 94 to 99 is the right edge; y below 6 adds the top.
  if (pos.x() >= window.width() - border) edges |= Qt::RightEdge;
  if (pos.y() < border) edges |= Qt::TopEdge;
  if (pos.y() >= window.height() - border) edges |= Qt::BottomEdge;
  return edges;
}

std::optional<QByteArray> themeVariantForColorScheme(quint32 scheme) {
  if (scheme == 1) return QByteArray("dark");
  if (scheme == 2) return QByteArray("light");
  return std::nullopt;
}

}  // namespace tessard::runner
