#pragma once
// Page 0 as the user sees it: the header with the service state and the connected-device count
// (Retry after a failed start), the telemetry, shifter and news cards, the link menu and the
// footer. The start screen shows it and passes its hub, phase, error and retry in.
//
//   auto* home = new HomePage(hub, releaseNews(), [this] { retry(); }, this);
//   connect(state, &ConnectionBringUp::changed, home, [=] { home->setState(hub, phase, error); });

#include "app/core/connection_bring_up.h"
#include "app/core/device_hub.h"
#include "app/core/telemetry_controller.h"
#include "app/pages/home/news_items.h"
#include "app/widgets/control_accessibility.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tessard::app {

class HomeRightMenu;
class NewsUpdatesPanel;
class ShifterCard;
class StatusChip;
class TelemetryCard;

// Width of the card area from which the cards stand in two rows instead of a scrolling column.
inline constexpr int kHomeWideCardArea = 900;
inline constexpr int kHomeNarrowTelemetryHeight = 300;
inline constexpr int kHomeNarrowShifterHeight = 240;
inline constexpr int kHomeNarrowNewsHeight = 360;

// The three cards, arranged by the area's own width.
class HomeCardArea : public QWidget {
  Q_OBJECT

 public:
   HomeCardArea(TelemetryCard* telemetry, ShifterCard* shifter, NewsUpdatesPanel* news,
                QWidget* parent = nullptr);
   bool isWide() const { return _wide; }
   QScrollArea* column() const { return _scroll; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void arrange(bool wide);
  void retranslate();

  TelemetryCard* _telemetry;
  ShifterCard* _shifter;
  NewsUpdatesPanel* _news;
  QWidget* _rows = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _column = nullptr;
  bool _wide = false;
  bool _arranged = false;
};

// A footer text that opens the website on a tap, a key or an assistive tool's Press.
class FooterLink : public QLabel, public AccessibleLinkControl {
  Q_OBJECT

 public:
  explicit FooterLink(QWidget* parent = nullptr);
  QString accessibleLinkText() const override { return text(); }
  void accessiblePress() override { emit clicked(); }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  bool _pressed = false;
};

class HomePage : public QWidget {
  Q_OBJECT

 public:
   HomePage(DeviceHub* hub, QList<NewsItem> news, std::function<void()> onRetry,
            QWidget* parent = nullptr);
   ~HomePage() override;

   // The start screen's state; a different hub gets a new sampler, the same hub keeps it.
   void setState(DeviceHub* hub, DaemonPhase phase, const QString& error);
   DeviceHub* hub() const { return _hub; }
   DaemonPhase phase() const { return _phase; }
   TelemetryController* telemetry() const { return _telemetry; }
   HomeCardArea* cards() const { return _cards; }
   TelemetryCard* telemetryCard() const { return _telemetryCard; }
   ShifterCard* shifterCard() const { return _shifterCard; }
   NewsUpdatesPanel* newsPanel() const { return _newsPanel; }
   HomeRightMenu* rightMenu() const { return _menu; }
   // The footer's texts in order ("Terms", "  ·  ", "Privacy", ...), visible ones only.
   QStringList footerTexts() const;

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void refresh();
  void restyle();
  void resync();

  QPointer<DeviceHub> _hub;
  QList<NewsItem> _news;
  std::function<void()> _onRetry;
  DaemonPhase _phase = DaemonPhase::starting;
  QString _error;
  QPointer<TelemetryController> _telemetry;
  bool _visible = true;
  QMetaObject::Connection _hubChanged;

  QHBoxLayout* _header = nullptr;
  QLabel* _title = nullptr;
  StatusChip* _devices = nullptr;
  QWidget* _phaseGap = nullptr;
  StatusChip* _phaseChip = nullptr;
  QWidget* _errorSpace = nullptr;
  StatusChip* _errorChip = nullptr;
  QWidget* _retryGap = nullptr;
  QPushButton* _retry = nullptr;
  QWidget* _tail = nullptr;  // keeps the row left-aligned outside the error phase

  TelemetryCard* _telemetryCard = nullptr;
  ShifterCard* _shifterCard = nullptr;
  NewsUpdatesPanel* _newsPanel = nullptr;
  HomeCardArea* _cards = nullptr;
  HomeRightMenu* _menu = nullptr;

  FooterLink* _terms = nullptr;
  QLabel* _sep1 = nullptr;
  FooterLink* _privacy = nullptr;
  QLabel* _sep2 = nullptr;
  QLabel* _version = nullptr;
};

}  // namespace tessard::app
