/*
 * Centres a child widget vertically in a frameless scroll area, with equal stretches above and
 * below it; a child taller than the viewport scrolls.
 */
#include "app/widgets/centered_page_body.h"

#include <QVBoxLayout>

namespace tessard::app {

CenteredPageBody::CenteredPageBody(QWidget* child, QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page background shows through.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  if (child) setChild(child);
}

void CenteredPageBody::setChild(QWidget* child) {
  auto* holder = new QWidget;

  auto* v = new QVBoxLayout(holder);
  v->setContentsMargins(0, 0, 0, 0);
  v->addStretch(1);
  // Adding the child takes it out of its old holder, so the same child can be set again without
  // being deleted along with that holder.
  v->addWidget(child);
  v->addStretch(1);
  _child = child;
  setWidget(holder);  // deletes the previous holder
  holder->setAutoFillBackground(false);  // setWidget turned it on
}

}  // namespace tessard::app

#include "moc_centered_page_body.cpp"
