#pragma once

#include <QRect>

class QWidget;

// A rectangle given in dialog units of the widget's font: a quarter of the average character
// width across, an eighth of the line height down, so a layout drawn in those units keeps its
// proportions with any font.
QRect DialogUnitRect(const QWidget* pWidget, int x, int y, int w, int h);
