#include "qd_menu_extra.h"

bool menuExtraVisible = false;

void setVisibleMenuExtraBundle(bool visible) {
    menuExtraVisible = visible;
}

// No status-item plug-in is loaded yet, so there is nobody to tell of a wheel device, of
// horizontal scrolling or of the agent's end.
void updateMenuExtraHasWheel() {}
void updateMenuExtraBundle() {}
void unloadMenuExtraBundle() {}
