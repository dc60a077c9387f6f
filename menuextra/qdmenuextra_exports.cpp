// The plug-in's entry points, looked up by name by the host.
#include "qdmenuextra_api.h"
#include "qdmenuextra_controller.h"

#define QD_EXPORT extern "C" __attribute__((visibility("default")))

QD_EXPORT int initializeBundle(QDMenuExtraCallback callback) {
    // A second call keeps the one controller (and its one status item).
    QDMenuExtraController *controller = QDMenuExtraController::sharedMenuExtraController();
    if (controller == nullptr)
        controller = new QDMenuExtraController; // owned by the application object
    controller->setMenuExtraCallback(callback);
    return 0;
}

QD_EXPORT int update() {
    if (QDMenuExtraController *controller = QDMenuExtraController::sharedMenuExtraController())
        controller->update();
    return 0;
}

QD_EXPORT int setVisible(int visible) {
    if (QDMenuExtraController *controller = QDMenuExtraController::sharedMenuExtraController())
        controller->setVisible(visible != 0);
    return 0;
}

QD_EXPORT int setStatusNote(const char *note) {
    if (QDMenuExtraController *controller = QDMenuExtraController::sharedMenuExtraController())
        controller->setStatusNote(note != nullptr ? QString::fromUtf8(note) : QString());
    return 0;
}

QD_EXPORT int cleanup() {
    delete QDMenuExtraController::sharedMenuExtraController(); // clears the shared pointer
    return 0;
}
