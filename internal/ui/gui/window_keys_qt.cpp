#include <Qt>

#include "internal/ui/gui/input.h"
#include "internal/ui/gui/window_keys.h"

namespace viza::ui::gui {

std::string KeyName(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Left:
      return std::string(kKeyLeft);
    case Qt::Key_Right:
      return std::string(kKeyRight);
    case Qt::Key_Up:
      return std::string(kKeyUp);
    case Qt::Key_Down:
      return std::string(kKeyDown);
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return std::string(kKeyEnter);
    // Shift+Tab arrives as its own key; the filters see Tab with Shift.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return std::string(kKeyTab);
    case Qt::Key_Escape:
      return std::string(kKeyEscape);
    // The editor's backspace and the keyboard's back key share one name.
    case Qt::Key_Backspace:
    case Qt::Key_Back:
      return std::string(kKeyBack);
    case Qt::Key_Delete:
      return std::string(kKeyDelete);
    case Qt::Key_Home:
      return std::string(kKeyHome);
    case Qt::Key_End:
      return std::string(kKeyEnd);
    case Qt::Key_PageUp:
      return std::string(kKeyPageUp);
    case Qt::Key_PageDown:
      return std::string(kKeyPageDown);
    case Qt::Key_Space:
      return std::string(kKeySpace);
    default:
      break;
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
    return "F" + std::to_string(qtKey - Qt::Key_F1 + 1);
  // Letters (upper case), digits and punctuation are their own character.
  if (qtKey > 0x20 && qtKey < 0x7f) return std::string(1, char(qtKey));
  return {};
}

}  // namespace viza::ui::gui
