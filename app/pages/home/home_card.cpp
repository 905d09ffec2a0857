/*
 * Builds the common shell of a home card inside a given widget and returns its parts for the card
 * to fill.
 */
#include "app/pages/home/home_card.h"

#include "app/core/theme.h"
#include "app/widgets/cached_height_label.h"
#include "app/widgets/device_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tessard::app {

HomeCardFrame makeHomeCardFrame(QWidget* owner) {
  HomeCardFrame f;
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  f.content = new QWidget;
  f.column = new QVBoxLayout(f.content);
  f.column->setContentsMargins(20, 16, 20, 12);
  f.column->setSpacing(0);
  outer->addWidget(new DeviceCard(f.content, 0, owner));

  f.header = new QHBoxLayout;
  f.header->setSpacing(0);
  f.texts = new QVBoxLayout;
  f.texts->setSpacing(2);
  f.title = new CardTitle(QString(), f.content);
  f.subtitle = new CachedHeightLabel(f.content);
  // Markup in the text is shown as typed, not interpreted.
  f.subtitle->setTextFormat(Qt::PlainText);
  f.subtitle->setFont(Theme::instance().font(13));
  f.texts->addWidget(f.title);
  f.texts->addWidget(f.subtitle);
  f.header->addLayout(f.texts, 1);
  f.column->addLayout(f.header);
  // The column's own spacing is 0, so this is the whole gap between the header and what the card
  // adds below.
  f.column->addSpacing(12);
  return f;
}

}  // namespace tessard::app
