#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>

// Loads picture resource nId (":/bitmaps/<id>.png" or ".svg", from the program's resources or a
// test's own) at its natural size, as ARGB32 with every pixel of clrTransparent made fully
// transparent; bitmaps drawn on a magenta ground thus show the face behind them. A null image
// when no such resource exists.
QImage LoadBitmapResource(int nId, const QColor& clrTransparent = QColor(255, 0, 255));
// The application icon (resource 128) at the usual icon sizes.
QIcon LoadAppIcon();
