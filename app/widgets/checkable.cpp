#include "app/widgets/checkable.h"

#include <QAbstractButton>
#include <QVariant>

namespace tessard::app {

namespace {
// Set on the button while the view syncs it; the onToggled actions skip that change.
const char* kQuietProperty = "tessardQuietToggle";
} // namespace

void onToggled(QAbstractButton* button, QObject* context, std::function<void(bool)> act) {
  QObject::connect(button, &QAbstractButton::toggled, context,
                   [button, act = std::move(act)](bool on) {
                     if (!button->property(kQuietProperty).toBool()) act(on);
                   });
}

void setCheckedQuietly(QAbstractButton* button, bool checked) {
  if (button->isChecked() == checked) return;
  const QVariant before = button->property(kQuietProperty);
  button->setProperty(kQuietProperty, true);
  button->setChecked(checked);
  button->setProperty(kQuietProperty, before);
}

} // namespace tessard::app
