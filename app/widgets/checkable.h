#pragma once
// One way for a view to act on a checkable control. A button's state can change by a pointer
// click, a key or an assistive tool's Toggle action (which emits toggled() and no clicked()), so
// views act on the change of state itself, and sync the control from their model quietly:
//
//   onToggled(_invert, this, [this](bool on) { _state->setInvert(on); });
//   ...
//   setCheckedQuietly(_invert, model.invert);   // redraws; runs no onToggled action

#include <functional>

class QAbstractButton;
class QObject;

namespace tessard::app {

// Runs `act` with the new state once for every change of the button's checked state, however it
// came, while `context` lives; never for a change made through setCheckedQuietly.
void onToggled(QAbstractButton* button, QObject* context, std::function<void(bool)> act);

// Sets the checked state without running the button's onToggled actions (other listeners of
// toggled(), such as the control's own animation, still hear it).
void setCheckedQuietly(QAbstractButton* button, bool checked);

} // namespace tessard::app
