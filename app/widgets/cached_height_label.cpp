/*
 * Answers heightForWidth from a small cache and asks QLabel only for a width not held there; a
 * change in the text or in what shapes it empties the cache first.
 */
#include "app/widgets/cached_height_label.h"

namespace tessard::app {

int CachedHeightLabel::heightForWidth(int width) const {
  Heights& h = _heights;
  const qreal dpr = devicePixelRatioF();
  if (h.text != text() || h.font != font() || h.contents != contentsMargins() ||
      h.frame != frameWidth() || h.margin != margin() || h.indent != indent() ||
      h.alignment != int(alignment()) || h.wordWrap != wordWrap() || h.dpr != dpr) {
    h = {text(),   font(),    contentsMargins(), frameWidth(), margin(), indent(),
         int(alignment()), wordWrap(), dpr, {}, 0};
    // A default QPoint would read as a known height of 0 for width 0.
    h.byWidth.fill(QPoint(-1, 0));
  }
  for (const QPoint& known : h.byWidth)
    if (known.x() == width) return known.y();
  const int height = QLabel::heightForWidth(width);
  h.byWidth[size_t(h.next)] = QPoint(width, height);
  // The slots are reused in turn, so a fifth width replaces the first.
  h.next = (h.next + 1) % int(h.byWidth.size());
  return height;
}

}  // namespace tessard::app

#include "moc_cached_height_label.cpp"
