// The response kinds: what a button can do, each a subclass of ComTavrenholmQDResponse that adds
// its items to the response menu, recognises its own action lists and, when chosen, stores its
// canned list at once or opens its editor. The pane keeps one prototype of each, chained in the
// order make_response_prototypes gives.
#pragma once

#include "qd_response.h"

#include <QPointer>

#include <memory>
#include <vector>

// A kind with a canned list and one menu item, stored when chosen.
class ComTavrenholmQDCannedResponse : public ComTavrenholmQDResponse {
    Q_OBJECT
public:
    struct Kind {
        unsigned realGroup;     // in the menus of real buttons (0: not there)
        unsigned editorGroup;   // in the pop-up-menu editor's item menu
        const char *nameKey;    // item title and the pop-up's title when it claims
        const char *action;     // the item's slot
        const char *submenuKey; // the submenu the item goes in, or null
        std::vector<act_item> actions;
        bool matchCh12 = true;           // whether recognising compares ch12
        bool yieldsToMoreClicks = false; // refuses to claim while the more-clicks view is wanted
    };
    ComTavrenholmQDCannedResponse(const Kind &kind, QObject *parent);

    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
    unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const override;
    bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) override;
    bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                           const ComTavrenholmQDResponse *response) override;
    std::unique_ptr<ComTavrenholmQDResponse> newInstance() const override;

protected:
    void buildResponse() override;
    const Kind &kind() const { return kind_; }

private:
    const Kind &kind_;
};

class ComTavrenholmQDClickResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDClickResponse(QObject *parent = nullptr);
    void buildClickResponse() { buildResponse(); }
public slots:
    void onClick(QObject *sender);
};

class ComTavrenholmQDRightClickResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDRightClickResponse(QObject *parent = nullptr);
    void buildRightClickResponse() { buildResponse(); }
public slots:
    void onRightClick(QObject *sender);
};

class ComTavrenholmQDDoubleResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDoubleResponse(QObject *parent = nullptr);
    void buildDoubleClickResponse() { buildResponse(); }
public slots:
    void onDoubleClick(QObject *sender);
};

class ComTavrenholmQDDragResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDragResponse(QObject *parent = nullptr);
    void buildDragResponse() { buildResponse(); }
public slots:
    void onDrag(QObject *sender);
};

class ComTavrenholmQDHomePageResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDHomePageResponse(QObject *parent = nullptr);
    void buildHomePageResponse() { buildResponse(); }
    bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) override;
public slots:
    void onHomePage(QObject *sender);
};

class ComTavrenholmQDScrollUpResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDScrollUpResponse(QObject *parent = nullptr);
    void buildScrollUpResponse() { buildResponse(); }
public slots:
    void onScrollUp(QObject *sender);
};

class ComTavrenholmQDScrollDownResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDScrollDownResponse(QObject *parent = nullptr);
    void buildScrollDownResponse() { buildResponse(); }
public slots:
    void onScrollDown(QObject *sender);
};

class ComTavrenholmQDMouseScrollResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDMouseScrollResponse(QObject *parent = nullptr);
    void buildMouseScrollResponse() { buildResponse(); }
public slots:
    void onMouseScroll(QObject *sender);
};

class ComTavrenholmQDToggleHorzScrollResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDToggleHorzScrollResponse(QObject *parent = nullptr);
    void buildToggleHorzScrollResponse() { buildResponse(); }
    // The scrolling tab gives the wheel button this response (it calls it by name).
    Q_INVOKABLE bool setToggleHorzScrollResponseForButton(int button, int modifiers);
public slots:
    void onToggleHorzScroll(QObject *sender);
};

class ComTavrenholmQDAppMenuResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAppMenuResponse(QObject *parent = nullptr);
    void buildAppMenuResponse() { buildResponse(); }
public slots:
    void onAppMenu(QObject *sender);
};

class ComTavrenholmQDDoNothingResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDoNothingResponse(QObject *parent = nullptr);
    void buildDoNothingResponse() { buildResponse(); }
public slots:
    void onDoNothing(QObject *sender);
};

class ComTavrenholmQDSeparatorResponse : public ComTavrenholmQDCannedResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDSeparatorResponse(QObject *parent = nullptr);
    void buildSeparatorResponse() { buildResponse(); }
public slots:
    void onSeparator(QObject *sender);
};

// A kind the user names in its editor: it has no canned list, shows the response's label and,
// when chosen, hands the pop-up to its editor sheet (connected from the pane's nib by name).
class ComTavrenholmQDLabelledResponse : public ComTavrenholmQDResponse {
    Q_OBJECT
public:
    struct Kind {
        unsigned group;
        const char *nameKey;
        const char *action;
        const char *sheetName;  // the editor sheet's outlet
        const char *subviewNib; // its subview's nib (also embedded by the pop-up-menu editor)
        bool sendsSetEdit;      // the sheet is told it makes a new response first
    };
    ComTavrenholmQDLabelledResponse(const Kind &kind, QObject *parent);

    unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const override;
    bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) override;
    bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                           const ComTavrenholmQDResponse *response) override;
    QObject *popupSubview() const override { return subview_; }
    const char *popupSubviewNib() const override { return kind_.subviewNib; }
    void setPopupSubview(QObject *subview) override { subview_ = subview; }
    // The kind's editor sheet, loaded on first use; null when it cannot be.
    QObject *sheet();

protected:
    // The menu action: the editor's case, the guard, then the sheet.
    void chooseAndEdit(QObject *sender);
    const Kind &kind() const { return kind_; }

private:
    const Kind &kind_;
    QPointer<QObject> sheet_;
    QPointer<QObject> subview_;
};

class ComTavrenholmQDMoreClicksResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDMoreClicksResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
public slots:
    void onMoreClicks(QObject *sender);
};

class ComTavrenholmQDLaunchURLResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchURLResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
public slots:
    void onLaunchURL(QObject *sender);
};

class ComTavrenholmQDLaunchFileResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDLaunchFileResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
public slots:
    void onLaunchFile(QObject *sender);
};

class ComTavrenholmQDTextResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDTextResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
public slots:
    void onText(QObject *sender);
};

class ComTavrenholmQDPasteTextResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPasteTextResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
public slots:
    void onPasteText(QObject *sender);
};

class ComTavrenholmQDPopUpMenuResponse : public ComTavrenholmQDLabelledResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPopUpMenuResponse(QObject *parent = nullptr);
    bool isResponseType(const ComTavrenholmQDResponse *response) const override;
    unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const override;
public slots:
    void onPopUpMenu(QObject *sender);
};

// The entries of a preset button's menu, newest first; choosing one moves it to the front.
class ComTavrenholmQDExistingPresetsResponse : public ComTavrenholmQDResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDExistingPresetsResponse(QObject *parent = nullptr);
    unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const override;
    bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) override;
    bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                           const ComTavrenholmQDResponse *response) override;
public slots:
    void onPreset(QObject *sender);
};

// Edit of a preset's newest entry, when that is a single launch-file or launch-URL action.
class ComTavrenholmQDEditResponse : public ComTavrenholmQDResponse {
    Q_OBJECT
public:
    explicit ComTavrenholmQDEditResponse(QObject *parent = nullptr);
    unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const override;
    bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) override;
    bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                           const ComTavrenholmQDResponse *response) override;
    void updateEditItemEnable(ComTavrenholmQDDeviceResponse *popup);
public slots:
    void onEdit(QObject *sender);

private:
};

// Whether the actions are a click list: a press and a release, or a double click, of one
// button (or the left and right together), with any modifiers.
bool qd_is_click_list(const std::vector<act_item> &actions);

// The prototype of every kind, in chain order (each one's nextResponse set), named so that the
// pane's nib finds the first as its responseList. The caller owns them. As a nib's objects they
// get their canned lists from awakeFromNib: until then the lists are empty.
std::vector<std::unique_ptr<ComTavrenholmQDResponse>> make_response_prototypes();
