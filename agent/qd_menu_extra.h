// The menu-bar extra as far as the agent keeps it so far: the user's wish to see it. The
// status-item plug-in is not loaded yet, so the wish is only recorded until it is.
#pragma once

// The user's wish to see the status item (the pane's 'mnex').
extern bool menuExtraVisible;

// Records the wish; a loaded plug-in would be told to show the item when a wheel device is
// connected as well.
void setVisibleMenuExtraBundle(bool visible);
