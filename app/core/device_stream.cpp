/*
 * Hands the hub's live items to one callback while the view's page is visible and the hub is
 * attached and not disposed. Page visibility and the hub's changed() both lead to resync(), which
 * makes or drops the item connection; the one to changed() stays while the page is hidden.
 */
#include "app/core/device_stream.h"

#include "app/core/page_visibility.h"

namespace tessard::app {

DeviceStreamListener::DeviceStreamListener(DeviceHub* hub, QWidget* view, ItemFn onItem)
    : _onItem(std::move(onItem)) {
  if (PageVisibility* marker = view ? PageVisibility::find(view) : nullptr) {
    _visible = marker->isPageVisible();
    connect(marker, &PageVisibility::pageVisibleChanged, this, [this](bool visible) {
      _visible = visible;
      resync();
    });
  }
  setHub(hub);
}

DeviceStreamListener::~DeviceStreamListener() {
  disconnect(_hubChanged);
  disconnect(_stream);
}

void DeviceStreamListener::setHub(DeviceHub* hub) {
  if (hub != _hub) {
    disconnect(_hubChanged);
    _hub = hub;
    if (hub) _hubChanged = connect(hub, &DeviceHub::changed, this, &DeviceStreamListener::resync);
  }
  resync();
}

void DeviceStreamListener::resync() {
  DeviceHub* wanted =
      (_visible && _hub && _hub->isAttached() && !_hub->isDisposed()) ? _hub.data() : nullptr;
  // Keeps a connection that is already right, instead of remaking it at each changed(). Testing
  // _stream renews one that has ended.
  if (wanted == _listened && (wanted == nullptr || _stream)) return;
  disconnect(_stream);
  _stream = {};
  _listened = wanted;
  if (wanted) {
    _stream = connect(wanted, &DeviceHub::updateReceived, this,
                      [this](const DeviceHub::UpdatePtr& u) { _onItem(u); });
  }
}

}  // namespace tessard::app

#include "moc_device_stream.cpp"
