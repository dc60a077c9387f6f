#include "qd_response_kinds.h"

#include "qd_device_response.h"
#include "qd_keymap.h"
#include "qd_prefs_pane.h"
#include "qd_subview.h"

#include <QAction>
#include <QMenu>

namespace {

// 255 marks a response being edited as a menu item, so menuGroup and the handlers use this test to
// tell the pop-up-menu editor from a real button.
bool isEditor(const ComTavrenholmQDDeviceResponse *popup) {
    return popup->buttonID() == kQDEditorButtonID;
}

bool isPreset(const ComTavrenholmQDDeviceResponse *popup) {
    return qd_is_preset_button(popup->buttonID());
}

// Leaves ch12 at 0 for actions that take no parameter, so the tables below name it only where it
// matters.
act_item step(std::int16_t act, std::uint8_t seq, std::uint16_t ch12 = 0) {
    return act_item_make(act, seq, ch12);
}

// One action with that act (any phase, parameter and modifiers).
bool isSingle(const ComTavrenholmQDResponse *response, std::int16_t act) {
    // The count is tested first because an empty list has no element 0.
    return response->actionCount() == 1 && response->actions()[0].act == act;
}

using Canned = ComTavrenholmQDCannedResponse::Kind;
const Canned kClick{10,        10,      "keyResponseNameClick",
                    "onClick", nullptr, {step(QD_ACT_LEFT_DOWN, 1), step(QD_ACT_LEFT_UP, 2)},
                    false,     true};
const Canned kRightClick{10,
                         10,
                         "keyResponseNameRightClick",
                         "onRightClick",
                         nullptr,
                         {step(QD_ACT_RIGHT_DOWN, 1), step(QD_ACT_RIGHT_UP, 2)},
                         true,
                         true};
const Canned kDouble{10,
                     10,
                     "keyResponseNameDouble",
                     "onDoubleClick",
                     nullptr,
                     {step(QD_ACT_LEFT_DOWN, 1), step(QD_ACT_LEFT_UP, 1), step(QD_ACT_LEFT_DOWN, 1),
                      step(QD_ACT_LEFT_UP, 2)},
                     true,
                     true};
const Canned kDrag{10,       10,      "keyResponseNameDrag",
                   "onDrag", nullptr, {step(QD_ACT_LEFT_DOWN, 1), step(QD_ACT_LEFT_UP, 8)},
                   true,     true};
// Its action carries no parameter the pane sets: a list from elsewhere is the home page
// whatever it holds there.
const Canned kHomePage{
    15, 15, "keyResponseNameHomePage", "onHomePage", nullptr, {step(QD_ACT_HOME_PAGE, 1)}, false};
// Scrolling up and scrolling down have the same acts and the same act_seq values, 1 then 2. They
// differ only in ch12, so recognising them depends on ch12 being compared.
const Canned kScrollUp{
    25,
    25,
    "keyResponseNameScrollUp",
    "onScrollUp",
    "keyResponseSubmenuScrolling",
    {step(QD_ACT_SCROLL, 1, QD_SCROLL_UP), step(QD_ACT_SCROLL, 2, QD_SCROLL_UP)}};
const Canned kScrollDown{
    25,
    25,
    "keyResponseNameScrollDown",
    "onScrollDown",
    "keyResponseSubmenuScrolling",
    {step(QD_ACT_SCROLL, 1, QD_SCROLL_DOWN), step(QD_ACT_SCROLL, 2, QD_SCROLL_DOWN)}};
// Differs from the two directional kinds in ch12 and also in the second step, whose act_seq is 8
// rather than 2.
const Canned kMouseScroll{25,
                          25,
                          "keyResponseNameMouseScroll",
                          "onMouseScroll",
                          "keyResponseSubmenuScrolling",
                          {step(QD_ACT_SCROLL, 1, QD_SCROLL_MOUSE_SCROLL),
                           step(QD_ACT_SCROLL, 8, QD_SCROLL_MOUSE_SCROLL)}};
const Canned kToggleHorzScroll{25,
                               25,
                               "keyResponseNameToggleHorzScroll",
                               "onToggleHorzScroll",
                               "keyResponseSubmenuScrolling",
                               {step(QD_ACT_SCROLL, 1, QD_SCROLL_TOGGLE_HORIZONTAL)}};
const Canned kAppMenu{30,          30,      "keyResponseNameAppMenu",
                      "onAppMenu", nullptr, {step(QD_ACT_APP_MENU, 1, 1)}};
// An empty list is a real value here: a response with no actions matches it. The separator below
// has an empty list as well, so the two are kept apart by their groups: this one has 30 for a real
// button and 0 in the editor, the separator 0 and 100.
const Canned kDoNothing{30, 0, "keyResponseNameDoNothing", "onDoNothing", nullptr, {}};
const Canned kSeparator{0, 100, "keyResponseNameSeparator", "onSeparator", nullptr, {}};

using Labelled = ComTavrenholmQDLabelledResponse::Kind;
// The sheet names must be ones the pane's editorSheet knows, and the Edit kind below repeats two
// of them as literals. Renaming a sheet therefore means changing both places.
const Labelled kMoreClicks{
    10, "keyResponseNameMoreClicks", "onMoreClicks", "moreClicksSheet", "MoreClicksSubview", false};
const Labelled kLaunchURL{
    15, "keyResponseNameLaunchURL", "onLaunchURL", "launchURLSheet", "LaunchURLSubview", true};
const Labelled kLaunchFile{
    15, "keyResponseNameLaunchFile", "onLaunchFile", "launchFileSheet", "LaunchFileSubview", true};
const Labelled kText{15, "keyResponseNameText", "onText", "textSheet", "TextSubview", false};
const Labelled kPasteText{
    15, "keyResponseNamePasteText", "onPasteText", "pasteTextSheet", "PasteTextSubview", true};
// Has no subview nib because this kind is never offered inside the pop-up-menu editor, where
// subviews are used.
const Labelled kPopUpMenu{
    30, "keyResponseNamePopUpMenu", "onPopUpMenu", "popUpMenuSheet", nullptr, false};

} // namespace

// --- Kinds with a canned list ---

namespace {

// Set while make_response_prototypes makes the main nib's prototypes. As objects of a nib they
// get their list from their awakeFromNib, which empties and builds it anyway; building it in
// init as well cost a tenth of loading the main nib.
thread_local bool tMakingPrototypes = false;

} // namespace

// kind_ is set in the initialiser list because the body may already need it. The virtual call in
// the body reaches this class's buildResponse, not one of a subclass, since the subclass part does
// not exist yet; a kind that needed its own version could not rely on this call.
ComTavrenholmQDCannedResponse::ComTavrenholmQDCannedResponse(const Kind &kind, QObject *parent)
    : ComTavrenholmQDResponse(parent), kind_(kind) {
    if (!tMakingPrototypes)
        buildResponse();
}

// Also serves as the reset when a prototype wakes from the nib, so whatever list the object held
// is replaced by the canned one.
void ComTavrenholmQDCannedResponse::buildResponse() {
    buildCanned(kind_.actions, kind_.nameKey);
}

// The result is a plain canned response, not the named subclass: it has the list and the name but
// no menu slot such as onClick. It gets no QObject parent, so the returned pointer is its only
// owner.
std::unique_ptr<ComTavrenholmQDResponse> ComTavrenholmQDCannedResponse::newInstance() const {
    return std::make_unique<ComTavrenholmQDCannedResponse>(kind_, nullptr);
}

// matchCh12 lets a kind accept a stored list whose parameters differ from its own; the acts,
// act_seq values and zero mods must still agree.
bool ComTavrenholmQDCannedResponse::isResponseType(const ComTavrenholmQDResponse *response) const {
    return hasExactly(response, kind_.actions, kind_.matchCh12);
}

// A kind can sit in different groups, or in none, depending on where the menu is shown. Group 0 is
// what the kinds here return for a pop-up they do not belong in.
unsigned
ComTavrenholmQDCannedResponse::menuGroup(const ComTavrenholmQDDeviceResponse *popup) const {
    return isEditor(popup) ? kind_.editorGroup : kind_.realGroup;
}

// Without the pane the strings lookup gives back the bare key, so nothing is appended and false is
// returned rather than showing keys as item names.
bool ComTavrenholmQDCannedResponse::appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) {
    if (pane() == nullptr)
        return false;
    const QString name = qd_response_string(kind_.nameKey);
    if (kind_.submenuKey != nullptr)
        appendItemToMenu(popup, qd_response_string(kind_.submenuKey), name, kind_.action, 0);
    else
        appendItemToMenu(popup, name, kind_.action, 0);
    return true;
}

// isMoreClicks is read from this prototype, not from the response being shown. While it is set,
// the click kinds decline even a list that is exactly theirs, which leaves it to the more-clicks
// kind, whose test accepts those lists too.
bool ComTavrenholmQDCannedResponse::checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                                                      const ComTavrenholmQDResponse *response) {
    if (pane() == nullptr || (kind_.yieldsToMoreClicks && isMoreClicks()))
        return false;
    const QString name = qd_response_string(kind_.nameKey);
    return ComTavrenholmQDResponse::checkAndLabelMenu(popup, response, name, kind_.action, 0, name,
                                                      nullptr);
}

ComTavrenholmQDClickResponse::ComTavrenholmQDClickResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kClick, parent) {}
void ComTavrenholmQDClickResponse::onClick(QObject *sender) {
    // The click is what the only-click guard protects: it is never refused.
    chooseAndStore(sender, false);
}

ComTavrenholmQDRightClickResponse::ComTavrenholmQDRightClickResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kRightClick, parent) {}
void ComTavrenholmQDRightClickResponse::onRightClick(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDDoubleResponse::ComTavrenholmQDDoubleResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kDouble, parent) {}
void ComTavrenholmQDDoubleResponse::onDoubleClick(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDDragResponse::ComTavrenholmQDDragResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kDrag, parent) {}
void ComTavrenholmQDDragResponse::onDrag(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDHomePageResponse::ComTavrenholmQDHomePageResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kHomePage, parent) {}
// A button that gets no item still yields true: leaving the item out is a normal outcome, while
// false stands for a failure such as a missing pane.
bool ComTavrenholmQDHomePageResponse::appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) {
    // Only the first preset button goes home.
    if (popup->buttonID() != QD_BUTTON_PRESET1)
        return true;
    return ComTavrenholmQDCannedResponse::appendItemsToMenu(popup);
}
void ComTavrenholmQDHomePageResponse::onHomePage(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDScrollUpResponse::ComTavrenholmQDScrollUpResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kScrollUp, parent) {}
void ComTavrenholmQDScrollUpResponse::onScrollUp(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDScrollDownResponse::ComTavrenholmQDScrollDownResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kScrollDown, parent) {}
void ComTavrenholmQDScrollDownResponse::onScrollDown(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDMouseScrollResponse::ComTavrenholmQDMouseScrollResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kMouseScroll, parent) {}
void ComTavrenholmQDMouseScrollResponse::onMouseScroll(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDToggleHorzScrollResponse::ComTavrenholmQDToggleHorzScrollResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kToggleHorzScroll, parent) {}
// Stores horizontal-scroll toggling for a button without needing a pop-up. It writes the place
// into this object first, because storeNewAction takes no arguments and works from the object's
// own button, modifiers and menu index.
bool ComTavrenholmQDToggleHorzScrollResponse::setToggleHorzScrollResponseForButton(int button,
                                                                                   int modifiers) {
    // Checked before the casts below, which would wrap: modifiers of 256 would become 0 and the
    // response would be stored for the unmodified button.
    if (button < 0 || button >= QD_BUTTON_COUNT || modifiers < 0 || modifiers > 0xFF)
        return false;
    setButtonID(static_cast<std::uint8_t>(button));
    setButtonModifiers(static_cast<std::uint8_t>(modifiers));
    setButtonMenuIndex(0);
    return storeNewAction();
}
// Follows the same steps as chooseAndStore but stores through the method above. The order matters:
// an item in the editor is dealt with first and never reaches the only-click guard or the driver.
void ComTavrenholmQDToggleHorzScrollResponse::onToggleHorzScroll(QObject *sender) {
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr || handleSimplePopupResponse(popup) || isOnlyClick(popup))
        return;
    setToggleHorzScrollResponseForButton(popup->buttonID(), popup->buttonModifiers());
    // Runs whether or not the store succeeded, so a refused store still refreshes the pop-up.
    popup->onReload();
}

ComTavrenholmQDAppMenuResponse::ComTavrenholmQDAppMenuResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kAppMenu, parent) {}
void ComTavrenholmQDAppMenuResponse::onAppMenu(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDDoNothingResponse::ComTavrenholmQDDoNothingResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kDoNothing, parent) {}
void ComTavrenholmQDDoNothingResponse::onDoNothing(QObject *sender) {
    chooseAndStore(sender);
}

ComTavrenholmQDSeparatorResponse::ComTavrenholmQDSeparatorResponse(QObject *parent)
    : ComTavrenholmQDCannedResponse(kSeparator, parent) {}
void ComTavrenholmQDSeparatorResponse::onSeparator(QObject *sender) {
    // An item of the pop-up-menu editor only: a real button is never given a separator.
    if (ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender))
        handleSimplePopupResponse(popup);
}

// --- Kinds the user names in an editor ---

ComTavrenholmQDLabelledResponse::ComTavrenholmQDLabelledResponse(const Kind &kind, QObject *parent)
    : ComTavrenholmQDResponse(parent), kind_(kind) {}

// Looks the sheet up on first use and keeps it. A failed lookup is not remembered, so a later
// choice tries again.
QObject *ComTavrenholmQDLabelledResponse::sheet() {
    if (!sheet_ && pane() != nullptr)
        sheet_ = pane()->editorSheet(QString::fromLatin1(kind_.sheetName));
    return sheet_;
}

// The same group for real buttons and for the editor; the pop-up-menu kind overrides this because
// it has to stay out of some menus.
unsigned ComTavrenholmQDLabelledResponse::menuGroup(const ComTavrenholmQDDeviceResponse *) const {
    return kind_.group;
}

bool ComTavrenholmQDLabelledResponse::appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) {
    if (pane() == nullptr)
        return false;
    appendItemToMenu(popup, qd_response_string(kind_.nameKey), kind_.action, 0);
    return true;
}

// Shows the response's own label as the pop-up's text, where a canned kind shows its fixed name.
// The subview goes along for the case where the item is edited inside the pop-up-menu editor.
bool ComTavrenholmQDLabelledResponse::checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                                                        const ComTavrenholmQDResponse *response) {
    if (pane() == nullptr)
        return false;
    return ComTavrenholmQDResponse::checkAndLabelMenu(popup, response,
                                                      qd_response_string(kind_.nameKey),
                                                      kind_.action, 0, response->label(), subview_);
}

// Nothing is stored here: for a real button the sheet receives the pop-up and carries on from
// there. Inside the pop-up-menu editor the kind's subview is used instead of a sheet, so that case
// is tried before the guard and before any sheet is loaded.
void ComTavrenholmQDLabelledResponse::chooseAndEdit(QObject *sender) {
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr || handleSubviewPopupResponse(popup, subview_) || isOnlyClick(popup))
        return;
    QObject *editor = sheet();
    ComTavrenholmQDResponseSheet *responseSheet = response_sheet_of(editor);
    if (responseSheet == nullptr) {
        // Its editor cannot be loaded: the button keeps what it does.
        popup->onReload();
        return;
    }
    // Edit opens a sheet of the same name with true, so the flag is given anew on every opening
    // instead of relying on what the last one left. It goes by name through the meta-object
    // because editor is known only as a QObject, and it must come before the sheet runs.
    if (kind_.sendsSetEdit)
        QMetaObject::invokeMethod(editor, "setEdit", Q_ARG(bool, false));
    responseSheet->setResponse(popup);
    responseSheet->runResponseSheet();
}

ComTavrenholmQDMoreClicksResponse::ComTavrenholmQDMoreClicksResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kMoreClicks, parent) {}

// Broader than the canned click kinds: their lists pass as well, so which kind claims a plain
// click depends on the isMoreClicks flag and the order of the chain.
bool ComTavrenholmQDMoreClicksResponse::isResponseType(
    const ComTavrenholmQDResponse *response) const {
    return qd_is_click_list(response->actions());
}

// Accepts a single or double click, or the same ending in a held release, for the button pairs
// listed below. It looks at act and act_seq only; ch12 and mods are ignored. The size is settled
// first, since each branch indexes up to the last element, and an empty list or one of three steps
// is refused.
bool qd_is_click_list(const std::vector<act_item> &a) {
    // One press and release: act_seq must be 1 then 2, or 1 then 8. The left button with 1, 8 is
    // the canned drag.
    if (a.size() == 2) {
        if (a[0].act_seq != 1 || (a[1].act_seq != 2 && a[1].act_seq != 8))
            return false;
    } else if (a.size() == 4) {
        // The second press and release must repeat the first, and only the last step may end with
        // 2 or 8. Values of 1, 1, 1, 2 pass, while 1, 2, 1, 2 fail because the first release
        // already has 2.
        if (a[2].act != a[0].act || a[3].act != a[1].act || a[0].act_seq != 1 ||
            a[1].act_seq != 1 || a[2].act_seq != 1 || (a[3].act_seq != 2 && a[3].act_seq != 8))
            return false;
    } else {
        return false;
    }
    // A press must be matched by the release of the same button, so left down followed by right up
    // is refused. The fourth pair is left and right together, with the act bits combined.
    static constexpr std::pair<std::int16_t, std::int16_t> kPairs[] = {
        {QD_ACT_LEFT_DOWN, QD_ACT_LEFT_UP},
        {QD_ACT_RIGHT_DOWN, QD_ACT_RIGHT_UP},
        {QD_ACT_MIDDLE_DOWN, QD_ACT_MIDDLE_UP},
        {QD_ACT_LEFT_DOWN | QD_ACT_RIGHT_DOWN, QD_ACT_LEFT_UP | QD_ACT_RIGHT_UP},
        {QD_ACT_OTHER_DOWN, QD_ACT_OTHER_UP},
    };
    // Comparing the first two steps is enough, because a four-step list has already been shown to
    // repeat them.
    for (const auto &[down, up] : kPairs) {
        if (a[0].act == down && a[1].act == up)
            return true;
    }
    return false;
}

void ComTavrenholmQDMoreClicksResponse::onMoreClicks(QObject *sender) {
    chooseAndEdit(sender);
}

ComTavrenholmQDLaunchURLResponse::ComTavrenholmQDLaunchURLResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kLaunchURL, parent) {}
bool ComTavrenholmQDLaunchURLResponse::isResponseType(
    const ComTavrenholmQDResponse *response) const {
    return isSingle(response, QD_ACT_LAUNCH_URL);
}
void ComTavrenholmQDLaunchURLResponse::onLaunchURL(QObject *sender) {
    chooseAndEdit(sender);
}

ComTavrenholmQDLaunchFileResponse::ComTavrenholmQDLaunchFileResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kLaunchFile, parent) {}
bool ComTavrenholmQDLaunchFileResponse::isResponseType(
    const ComTavrenholmQDResponse *response) const {
    return isSingle(response, QD_ACT_LAUNCH_FILE);
}
void ComTavrenholmQDLaunchFileResponse::onLaunchFile(QObject *sender) {
    chooseAndEdit(sender);
}

ComTavrenholmQDTextResponse::ComTavrenholmQDTextResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kText, parent) {}
// Any number of keystrokes counts as text. The emptiness test is needed because all_of is true for
// an empty list, which would make this kind claim a response that does nothing.
bool ComTavrenholmQDTextResponse::isResponseType(const ComTavrenholmQDResponse *response) const {
    const std::vector<act_item> &a = response->actions();
    return !a.empty() && std::all_of(a.begin(), a.end(),
                                     [](const act_item &i) { return i.act == QD_ACT_KEYSTROKE; });
}
void ComTavrenholmQDTextResponse::onText(QObject *sender) {
    chooseAndEdit(sender);
}

ComTavrenholmQDPasteTextResponse::ComTavrenholmQDPasteTextResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kPasteText, parent) {}
bool ComTavrenholmQDPasteTextResponse::isResponseType(
    const ComTavrenholmQDResponse *response) const {
    return isSingle(response, QD_ACT_PASTE_TEXT);
}
void ComTavrenholmQDPasteTextResponse::onPasteText(QObject *sender) {
    chooseAndEdit(sender);
}

ComTavrenholmQDPopUpMenuResponse::ComTavrenholmQDPopUpMenuResponse(QObject *parent)
    : ComTavrenholmQDLabelledResponse(kPopUpMenu, parent) {}
// Stricter than isSingle: act_seq must be 1 and mods 0. ch12 is left open because for a menu
// action it holds the number of items.
bool ComTavrenholmQDPopUpMenuResponse::isResponseType(
    const ComTavrenholmQDResponse *response) const {
    return response->actionCount() == 1 && response->actions()[0].act == QD_ACT_POPUP_MENU &&
           response->actions()[0].act_seq == 1 && response->actions()[0].mods == 0;
}
// Keeps the kind out of two menus: the editor's, since menus do not nest, and a preset button's,
// whose menu action already serves its list of entries.
unsigned
ComTavrenholmQDPopUpMenuResponse::menuGroup(const ComTavrenholmQDDeviceResponse *popup) const {
    return isEditor(popup) || isPreset(popup) ? 0 : kind().group;
}
void ComTavrenholmQDPopUpMenuResponse::onPopUpMenu(QObject *sender) {
    // No editor case: a pop-up menu is never an item of another.
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr || isEditor(popup) || isOnlyClick(popup))
        return;
    ComTavrenholmQDResponseSheet *editor = response_sheet_of(sheet());
    // When the sheet cannot be had, nothing is stored and the reload puts the pop-up back to the
    // button's present response.
    if (editor == nullptr) {
        popup->onReload();
        return;
    }
    editor->setResponse(popup);
    editor->runResponseSheet();
}

// --- The entries of a preset button ---

ComTavrenholmQDExistingPresetsResponse::ComTavrenholmQDExistingPresetsResponse(QObject *parent)
    : ComTavrenholmQDResponse(parent) {}

unsigned ComTavrenholmQDExistingPresetsResponse::menuGroup(
    const ComTavrenholmQDDeviceResponse *popup) const {
    return isPreset(popup) ? 5 : 0;
}

// Reads the entries afresh from the driver. Menu index 0 holds the base response: if it is a menu,
// its ch12 gives the count and the entries sit at indexes 1 to count; otherwise the base is itself
// the one entry. The index becomes the item's tag, which onPreset reads back. If an entry fails to
// load, the result is false but the items already appended stay.
bool ComTavrenholmQDExistingPresetsResponse::appendItemsToMenu(
    ComTavrenholmQDDeviceResponse *popup) {
    if (pane() == nullptr)
        return false;
    auto base = loadResponseForButtonID(popup->buttonID(), popup->buttonModifiers(), 0);
    if (!base)
        return false;
    if (!base->isMenuResponse()) {
        appendItemToMenu(popup, base->label(), "onPreset", 1);
        return true;
    }
    const unsigned count = act_item_ch12(base->actions()[0]);
    for (unsigned k = 1; k <= count; ++k) {
        auto entry = loadResponseForButtonID(popup->buttonID(), popup->buttonModifiers(),
                                             static_cast<std::uint16_t>(k));
        if (!entry)
            return false;
        // Sets the current entry apart from the earlier ones. With a count of 3 the menu reads
        // entry 1, separator, entry 2, entry 3; with a count of 1 there is no separator.
        if (k == 2)
            appendSeparatorToMenu(popup);
        appendItemToMenu(popup, entry->label(), "onPreset", static_cast<int>(k));
    }
    return true;
}

// Entry 1 is the current one, so tag 1 is ticked. The name is passed empty because entry labels
// vary; action and tag identify the item. The title is set even if no such item was found.
bool ComTavrenholmQDExistingPresetsResponse::checkAndLabelMenu(
    ComTavrenholmQDDeviceResponse *popup, const ComTavrenholmQDResponse *response) {
    if (pane() == nullptr || !isPreset(popup))
        return false;
    checkItemInMenu(popup, QString(), "onPreset", 1);
    popup->setResponseTitle(response->label());
    return true;
}

// Makes the chosen entry the current one by moving it to index 1 and shifting those before it down
// by one. Choosing 3 from A, B, C gives C, A, B.
void ComTavrenholmQDExistingPresetsResponse::onPreset(QObject *sender) {
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr)
        return;
    const int k = qd_menu_item_info(qobject_cast<QAction *>(sender)).tag;
    const std::uint8_t button = popup->buttonID(), modifiers = popup->buttonModifiers();
    auto base = loadResponseForButtonID(button, modifiers, 0);
    // Entry 1 is already current, so choosing it changes nothing. The list is read again here
    // because the menu may be older than the driver's data, and a tag beyond the present count is
    // refused.
    if (k <= 1 || !base || !base->isMenuResponse() ||
        static_cast<unsigned>(k) > act_item_ch12(base->actions()[0]))
        return;
    // Must be loaded before the shifting below, whose first store overwrites index k.
    auto chosen = loadResponseForButtonID(button, modifiers, static_cast<std::uint16_t>(k));
    if (!chosen)
        return;
    // With all three keys held, the list is cut down to the chosen entry: the count becomes 1 and
    // the entry is then stored at index 1. From four entries, choosing 3 leaves only that one.
    if (is_keycode_pressed(qd::carbon::kVK_Command) &&
        is_keycode_pressed(qd::carbon::kVK_Control) && is_keycode_pressed(qd::carbon::kVK_Option)) {
        // The action is copied, changed and put back because actions() gives read-only access.
        act_item menu = base->actions()[0];
        act_item_set_ch12(menu, 1);
        base->setActionItem(menu, 0);
        if (!base->storeActionList())
            return;
    } else {
        // Goes from the highest index down so each entry is read before its place is overwritten.
        // For k = 3, entry 2 is stored at 3, then entry 1 at 2; counting upwards would copy entry
        // 1 into every place.
        for (int j = k; j >= 2; --j) {
            auto moved =
                loadResponseForButtonID(button, modifiers, static_cast<std::uint16_t>(j - 1));
            if (!moved)
                return;
            moved->setButtonMenuIndex(static_cast<std::uint16_t>(j));
            if (!moved->storeActionList())
                return;
        }
    }
    // Only the index changes; button and modifiers stay as loaded. In both branches index 1 is
    // free to be overwritten by now, its old content having been moved down or dropped.
    chosen->setButtonMenuIndex(1);
    chosen->storeActionList();
    popup->onReload();
}

// --- Edit ---

ComTavrenholmQDEditResponse::ComTavrenholmQDEditResponse(QObject *parent)
    : ComTavrenholmQDResponse(parent) {}

unsigned ComTavrenholmQDEditResponse::menuGroup(const ComTavrenholmQDDeviceResponse *popup) const {
    return isPreset(popup) ? 100 : 0;
}

bool ComTavrenholmQDEditResponse::appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup) {
    if (pane() == nullptr)
        return false;
    appendItemToMenu(popup, qd_response_string("keyResponseNameEdit"), "onEdit", 0);
    // The item has to exist before it can be found and enabled, so this follows the append.
    updateEditItemEnable(popup);
    return true;
}

// Uses the checking pass only to refresh whether Edit is enabled. It returns false because Edit is
// a command and never describes the response being shown.
bool ComTavrenholmQDEditResponse::checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                                                    const ComTavrenholmQDResponse *) {
    updateEditItemEnable(popup);
    return false;
}

// Edit is available only when the button's current action launches a file or a URL. If the action
// cannot be loaded the item is disabled, and the null test must stay ahead of the isSingle calls,
// which dereference it.
void ComTavrenholmQDEditResponse::updateEditItemEnable(ComTavrenholmQDDeviceResponse *popup) {
    QAction *item = findItemInMenu(popup, QString(), "onEdit", 0);
    if (item == nullptr)
        return;
    auto current = loadActionForButtonID(popup->buttonID(), popup->buttonModifiers(), 0);
    item->setEnabled(current && (isSingle(current.get(), QD_ACT_LAUNCH_FILE) ||
                                 isSingle(current.get(), QD_ACT_LAUNCH_URL)));
}

// Loads the current action again instead of trusting the item's enabled state, and picks the sheet
// from it. An action of another kind leaves outlet null, so the method ends without opening
// anything.
void ComTavrenholmQDEditResponse::onEdit(QObject *sender) {
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr || isOnlyClick(popup))
        return;
    auto current = loadActionForButtonID(popup->buttonID(), popup->buttonModifiers(), 0);
    if (!current)
        return;
    const char *outlet = isSingle(current.get(), QD_ACT_LAUNCH_FILE)  ? "launchFileSheet"
                         : isSingle(current.get(), QD_ACT_LAUNCH_URL) ? "launchURLSheet"
                                                                      : nullptr;
    QObject *editor = outlet && pane() ? pane()->editorSheet(QString::fromLatin1(outlet)) : nullptr;
    ComTavrenholmQDResponseSheet *responseSheet = response_sheet_of(editor);
    if (responseSheet == nullptr)
        return;
    // Tells the sheet that an existing response is being changed; chooseAndEdit passes false to
    // the same sheets for a new one.
    QMetaObject::invokeMethod(editor, "setEdit", Q_ARG(bool, true));
    responseSheet->setResponse(popup);
    responseSheet->runResponseSheet();
}

// --- The prototypes ---

std::vector<std::unique_ptr<ComTavrenholmQDResponse>> make_response_prototypes() {
    // The click kinds come before the more-clicks kind, whose item is then the fifth of the
    // editor's menu; within a group this order is the menu's.
    struct Making {
        // Setting the flag through an object means it is cleared on every way out, even if a
        // constructor throws. Left set, it would make later canned responses on this thread start
        // with an empty list.
        Making() { tMakingPrototypes = true; }
        ~Making() { tMakingPrototypes = false; }
    } making;
    std::vector<std::unique_ptr<ComTavrenholmQDResponse>> chain;
    chain.push_back(std::make_unique<ComTavrenholmQDExistingPresetsResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDClickResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDRightClickResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDDoubleResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDDragResponse>());
    // Its place is fixed by kQDEditorMoreClicksIndex, which is 4: the four click kinds above take
    // 0 to 3 in the editor, where the existing-presets kind has no group. A new kind put before it
    // in group 10 would shift it.
    chain.push_back(std::make_unique<ComTavrenholmQDMoreClicksResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDHomePageResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDLaunchURLResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDLaunchFileResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDTextResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDPasteTextResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDScrollUpResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDScrollDownResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDMouseScrollResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDToggleHorzScrollResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDAppMenuResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDDoNothingResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDPopUpMenuResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDSeparatorResponse>());
    chain.push_back(std::make_unique<ComTavrenholmQDEditResponse>());
    // The links do not own anything; the vector does, and returning it leaves the objects where
    // they are, so the links stay valid. The last prototype keeps a null link, which ends the
    // chain.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        chain[i]->setNextResponse(chain[i + 1].get());
    for (const auto &r : chain)
        r->setObjectName(QString::fromLatin1(r->metaObject()->className()));
    // Comes after the loop, which would otherwise replace this name with the class name. The head
    // of the chain is the one object found by a fixed name.
    chain.front()->setObjectName(QStringLiteral("responseList"));
    return chain;
}
