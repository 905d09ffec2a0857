#pragma once
// A view's way to follow one value of the live device stream. It listens to the hub's broadcast
// only while the view's page is on screen (PageVisibility) and the hub is attached; each item is
// mapped through the selector, and rebuild runs only when the selected value changes. A hidden
// page keeps its last value and takes the next item once it is shown again.
//
//   _gear = std::make_unique<DeviceStreamBuilder<int>>(hub, this, 0,
//       [](const v1::DeviceUpdate& u) { ... return gear; },
//       [this](const int& gear) { _gate->setGear(gear); });

#include "app/core/device_hub.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace tessard::app {

// The listening part of DeviceStreamBuilder, apart from the value type.
class DeviceStreamListener : public QObject {
  Q_OBJECT

 public:
  using ItemFn = std::function<void(const DeviceHub::UpdatePtr&)>;
  // `view` places the listener in its page (no page: always visible).
  DeviceStreamListener(DeviceHub* hub, QWidget* view, ItemFn onItem);
  ~DeviceStreamListener() override;

  // Moves to another hub.
  void setHub(DeviceHub* hub);
  DeviceHub* hub() const { return _hub; }
  bool isListening() const { return _listened != nullptr; }
  bool isPageVisible() const { return _visible; }

 private:
  void resync();

  QPointer<DeviceHub> _hub;
  ItemFn _onItem;
  bool _visible = true;
  QMetaObject::Connection _hubChanged;
  QMetaObject::Connection _stream;
  DeviceHub* _listened = nullptr;
};

template <typename T>
class DeviceStreamBuilder {
 public:
  using Selector = std::function<T(const v1::DeviceUpdate&)>;
  using Rebuild = std::function<void(const T&)>;

  // The caller shows `initial` itself; rebuild runs for each later change of the value.
  DeviceStreamBuilder(DeviceHub* hub, QWidget* view, T initial, Selector select, Rebuild rebuild)
      : _value(std::move(initial)), _select(std::move(select)), _rebuild(std::move(rebuild)) {
    _listener =
        std::make_unique<DeviceStreamListener>(hub, view, [this](const DeviceHub::UpdatePtr& u) {
          T next = _select(*u);
          if (next == _value) return;
          _value = std::move(next);
          if (_rebuild) _rebuild(_value);
        });
  }
  DeviceStreamBuilder(const DeviceStreamBuilder&) = delete;
  DeviceStreamBuilder& operator=(const DeviceStreamBuilder&) = delete;

  const T& value() const { return _value; }
  void setHub(DeviceHub* hub) { _listener->setHub(hub); }
  bool isListening() const { return _listener->isListening(); }

 private:
  T _value;
  Selector _select;
  Rebuild _rebuild;
  std::unique_ptr<DeviceStreamListener> _listener;
};

}  // namespace tessard::app
