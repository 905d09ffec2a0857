#pragma once
// The frame of the home page's cards: one look for the news and the telemetry card.

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace tessard::app {

class CardTitle;

// A card filling `owner`: a DeviceCard without inset round `content` (inset 20, 16, 20, 12), whose
// column starts with the header row and a 12 px gap. The header holds the title over the
// subtitle (13 px) at stretch 1; the card adds its own items to the right of them.
struct HomeCardFrame {
  QWidget* content;
  QVBoxLayout* column;
  QHBoxLayout* header;
  QVBoxLayout* texts;
  CardTitle* title;
  QLabel* subtitle;
};
HomeCardFrame makeHomeCardFrame(QWidget* owner);

}  // namespace tessard::app
