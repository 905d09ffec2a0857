/*
 * Keeps the samples in rings that share one write position, and counts the numbers in them so that
 * a window of gaps is known without a search.
 */
#include "app/core/telemetry_history.h"

#include <cmath>
#include <limits>

namespace tessard::app {

float TelemetryHistory::nan() { return std::numeric_limits<float>::quiet_NaN(); }

TelemetryHistory::TelemetryHistory(QObject* parent) : QObject(parent) {
  for (auto& ring : _rings) ring.fill(nan());
}

float TelemetryHistory::at(TelemetryAxis axis, int i) const {
  if (i < 0 || i >= _length) return nan();
  // With the head at 5 and 3 samples, i = 0, 1, 2 read slots 2, 3, 4; when the ring is full, i = 0
  // is the head itself.
  const int index = (_head + kCapacity - _length + i) % kCapacity;
  return _rings[static_cast<size_t>(axis)][static_cast<size_t>(index)];
}

void TelemetryHistory::clear() {
  for (auto& ring : _rings) ring.fill(nan());
  _head = 0;
  _length = 0;
  _valueCount = 0;
  _hadData = false;
  _serial = 0;
  ++_epoch;
  emit changed();
}

void TelemetryHistory::sample(const TelemetryValues& values) {
  const auto head = static_cast<size_t>(_head);
  if (_length == kCapacity) {
    // The sample about to be overwritten leaves the count first.
    for (const auto& ring : _rings) {
      if (!std::isnan(ring[head])) --_valueCount;
    }
  }
  for (size_t axis = 0; axis < _rings.size(); ++axis) {
    const auto& v = values[axis];
    const bool has = v && !std::isnan(*v);
    _rings[axis][head] = has ? *v : nan();
    if (has) ++_valueCount;
  }
  _head = (_head + 1) % kCapacity;
  if (_length < kCapacity) ++_length;
  ++_serial;
  if (_valueCount > 0 || _hadData) emit changed();
  _hadData = _valueCount > 0;
}

}  // namespace tessard::app

#include "moc_telemetry_history.cpp"
