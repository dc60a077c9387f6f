// The plug-in's controller: one shared instance that owns the status item object made from the
// nib and holds the host's callback.
#pragma once

#include "qdmenuextra_api.h"

#include <QObject>

class QDMenuExtra;

class QDMenuExtraController : public QObject {
    Q_OBJECT

public:
    // The shared instance, or null before initializeBundle() and after cleanup().
    static QDMenuExtraController *sharedMenuExtraController();

    // init: no callback yet; loads the nib and becomes the shared instance. It hangs below
    // the application object, so the status item goes with it at the latest.
    QDMenuExtraController();
    // dealloc
    ~QDMenuExtraController() override;

    void setMenuExtraCallback(QDMenuExtraCallback callback);
    // The callback's answer, 0 without a callback.
    int callMenuExtraCallback(int command) const;

    void update();
    void setVisible(bool show);
    void setStatusNote(const QString &note);

    // The nib's QDMenuExtra, or null when the nib did not load.
    QDMenuExtra *menuExtra() const { return menuExtra_; }

private:
    QDMenuExtra *menuExtra_ = nullptr; // a child of this object
    QDMenuExtraCallback menuExtraCallback_ = nullptr;
};
