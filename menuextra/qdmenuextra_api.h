// What the QDMenuExtra plug-in exports to its host, and what the host gives it back. The host
// loads the bundle, looks these up by name and calls them on its main thread.
#pragma once

extern "C" {

// The host's side: the plug-in asks with a command and gets a number back.
typedef int (*QDMenuExtraCallback)(int command);

// Makes the controller (and its status item, hidden) and keeps the callback. All return 0.
typedef int (*QDMenuExtraInitializeFunction)(QDMenuExtraCallback callback);
// Re-reads the state through the callback and redraws a shown item.
typedef int (*QDMenuExtraUpdateFunction)();
// Non-zero shows the status item, zero hides it.
typedef int (*QDMenuExtraSetVisibleFunction)(int visible);
// Removes the item and the controller.
typedef int (*QDMenuExtraCleanupFunction)();
// A line the item's tool tip adds below its title (UTF-8; null or empty: none), such as a
// device whose battery is low. Optional: a host goes without it when a plug-in lacks it.
typedef int (*QDMenuExtraSetStatusNoteFunction)(const char *note);
}

// The exported names.
inline constexpr const char *kQDMenuExtraInitializeName = "initializeBundle";
inline constexpr const char *kQDMenuExtraUpdateName = "update";
inline constexpr const char *kQDMenuExtraSetVisibleName = "setVisible";
inline constexpr const char *kQDMenuExtraCleanupName = "cleanup";
inline constexpr const char *kQDMenuExtraSetStatusNoteName = "setStatusNote";

// Commands the plug-in sends: the tags of its menu items, and the query.
enum : int {
    kQDMenuExtraToggleHorizontalScrolling = 1,
    kQDMenuExtraOpenPreferences = 2,
    kQDMenuExtraQueryHorizontalScrolling = -1,
};
