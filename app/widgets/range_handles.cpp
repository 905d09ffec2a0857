/*
 * Gives each end of a range control its own focus stop and links these stops to the control. A
 * RangeHandle stores no value: its slider answers come from the callbacks in Ends, and an
 * assistive tool's edit goes back through setValue there. Focus events go to RangeHandles, which
 * notes the end the arrow keys move and repaints the control.
 */
#include "app/widgets/range_handles.h"

#include <QFocusEvent>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// ---- RangeHandle ----

RangeHandle::RangeHandle(RangeHandles* handles, RangeEnd end, QWidget* control)
    : QWidget(control), _handles(handles), _end(end) {
  installControlAccessibility();
  setObjectName(end == RangeEnd::low ? QStringLiteral("lowHandle") : QStringLiteral("highHandle"));
  setFocusPolicy(Qt::StrongFocus);
  // Presses and drags belong to the control, which picks the handle nearest the pointer.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

QString RangeHandle::accessibleValueText() const { return _handles->ends().valueText(_end); }
double RangeHandle::accessibleValue() const { return _handles->ends().value(_end); }
double RangeHandle::accessibleMinimum() const { return _handles->ends().minimum(_end); }
double RangeHandle::accessibleMaximum() const { return _handles->ends().maximum(_end); }
double RangeHandle::accessibleStep() const { return _handles->ends().step; }

void RangeHandle::accessibleSetValue(double v) {
  // The whole control's state counts: behind a disabled page the handle refuses, as the pointer is.
  if (!parentWidget() || !parentWidget()->isEnabled()) return;
  _handles->ends().setValue(_end, v);
}

void RangeHandle::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  _handles->focusChanged(_end, true);
}

void RangeHandle::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  _handles->focusChanged(_end, false);
}

// ---- RangeHandles ----

RangeHandles::RangeHandles(QWidget* control, Ends ends)
    : _control(control), _ends(std::move(ends)) {
  // The low handle first, so Tab reaches it before the high one.
  _stops[0] = new RangeHandle(this, RangeEnd::low, control);
  _stops[1] = new RangeHandle(this, RangeEnd::high, control);
  // The control gives up its own focus stop, so Tab finds the two handles and not a third stop
  // around them.
  control->setFocusPolicy(Qt::NoFocus);
  place();
  rename();
}

RangeHandles::~RangeHandles() {
  for (RangeHandle*& h : _stops) {
    delete h;
    // focusedEnd skips an empty slot, so it does not touch a handle that is gone.
    h = nullptr;
  }
}

std::optional<RangeEnd> RangeHandles::focusedEnd() const {
  for (RangeHandle* h : _stops)
    if (h && h->hasFocus()) return h->end();
  return std::nullopt;
}

void RangeHandles::choose(RangeEnd end, bool focus) {
  _keyEnd = end;
  if (focus) handle(end)->setFocus(Qt::OtherFocusReason);
  _control->update();
}

void RangeHandles::switchEnd() {
  const RangeEnd other = _keyEnd == RangeEnd::low ? RangeEnd::high : RangeEnd::low;
  // The focus moves along only if one of the two handles has it; otherwise just the end for the
  // keys changes.
  choose(other, focusedEnd().has_value());
}

void RangeHandles::setOwner(const QString& owner) {
  if (owner == _owner) return;
  _owner = owner;
  rename();
}

void RangeHandles::rename() {
  if (!_ends.name) return;
  for (RangeHandle* h : _stops)
    h->setAccessibleName(ownedControlName(_ends.name(h->end()), _owner));
}

void RangeHandles::place() {
  // A radius of 8 gives 16 + 4 = 20 px, so a handle drawn at x = 50 gets a stop from 40 to 60,
  // over the control's full height.
  const int w = static_cast<int>(std::ceil(2 * _ends.radius)) + 4;
  for (RangeHandle* h : _stops) {
    const double x = _ends.x(h->end());
    h->setGeometry(static_cast<int>(std::lround(x - w / 2.0)), 0, w, _control->height());
  }
}

void RangeHandles::focusChanged(RangeEnd end, bool in) {
  // Losing the focus leaves _keyEnd as it is, so the arrow keys still have an end to move.
  if (in) _keyEnd = end;
  _control->update();
}

void RangeHandles::notifyValues() {
  for (RangeHandle* h : _stops) notifyAccessibleValue(h, h->accessibleValue());
}

}  // namespace tessard::app

#include "moc_range_handles.cpp"
