#pragma once
// The last ten seconds of the four pedal and handbrake positions at one sample per 50 ms: four
// fixed rings of 32-bit floats, allocated once, NaN where a sample had no value. changed() fires
// on every sample while any value lies in the window, once more when the last one has left it,
// and not at all while the window holds only gaps.

#include <QObject>

#include <array>
#include <optional>

namespace tessard::app {

enum class TelemetryAxis { throttle = 0, brake = 1, clutch = 2, handbrake = 3 };
inline constexpr int kTelemetryAxes = 4;

// One sample: a fraction 0..1 per axis, or no value.
using TelemetryValues = std::array<std::optional<float>, kTelemetryAxes>;

class TelemetryHistory : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCapacity = 201;  // 10 s at 50 ms, plus one
  static constexpr int kTickMs = 50;
  static constexpr int kWindowMs = 10000;

  explicit TelemetryHistory(QObject* parent = nullptr);

  int capacity() const { return kCapacity; }
  // The slot the next sample goes to.
  int head() const { return _head; }
  // Filled slots, at most kCapacity.
  int length() const { return _length; }
  // Slots of all rings that hold a number.
  int valueCount() const { return _valueCount; }
  // Samples taken since the last clear: slot i holds sample number serial() - length() + i.
  qint64 serial() const { return _serial; }
  // Changes with every clear (a view that follows the samples starts over).
  quint64 epoch() const { return _epoch; }

  // Slot i, from 0 (the oldest) to length() - 1 (the newest); NaN for no value.
  float at(TelemetryAxis axis, int i) const;
  float newest(TelemetryAxis axis) const { return _length ? at(axis, _length - 1) : nan(); }
  // The whole ring, in storage order.
  const std::array<float, kCapacity>& ring(TelemetryAxis axis) const {
    return _rings[static_cast<size_t>(axis)];
  }

  void clear();
  void sample(const TelemetryValues& values);

  static float nan();

 signals:
  void changed();

 private:
  std::array<std::array<float, kCapacity>, kTelemetryAxes> _rings;
  int _head = 0;
  int _length = 0;
  int _valueCount = 0;
  bool _hadData = false;
  qint64 _serial = 0;
  quint64 _epoch = 0;
};

}  // namespace tessard::app
