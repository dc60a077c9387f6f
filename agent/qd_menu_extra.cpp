#include "qd_menu_extra.h"

bool menuExtraVisible = false;

void setVisibleMenuExtraBundle(bool visible) {
    menuExtraVisible = visible;
}
