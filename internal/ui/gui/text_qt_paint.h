// Internal to the layer's Qt units: painting a shaped text.
#pragma once

#include "internal/ui/gui/geom.h"

class QPainter;

namespace viza::ui::gui {
class ShapedText;
void PaintShapedText(QPainter& p, const ShapedText& text, PointF origin, Color color);
}  // namespace viza::ui::gui
