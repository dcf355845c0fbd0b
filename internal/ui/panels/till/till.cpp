/*
 * Hands out the till screen's panel as a shared, default-constructed object.
 */
#include "internal/ui/panels/till/till.h"

namespace viza::ui::till {

std::shared_ptr<TillPanel> NewPanel() { return std::make_shared<TillPanel>(); }

}  // namespace viza::ui::till
