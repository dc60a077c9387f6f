// ComTavrenholmQDResponse: the pane's model of one button response (a button, a modifier
// combination and a menu position): its actions, the data they use and its name, shortcut and
// flags. It reads and writes the response through the driver, keeps the preset buttons' menus
// of recent actions, and builds and checks the menu of response kinds every button shows. Each
// response kind is a subclass; the pane keeps one prototype of each, chained by nextResponse.
#pragma once

#include "qd_nib.h"
#include "qd_records.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QAction;
class ComTavrenholmQDDeviceResponse;

// Flag bits of action_list_info.flags the pane sets.
inline constexpr std::uint16_t kQDResponseFlagGlobal = 0x0004;
inline constexpr std::uint16_t kQDResponseFlagsPresetMenu = 0x8006;
// At most this many recent actions in a preset button's menu.
inline constexpr int kQDPresetMenuMaxItems = 5;
// buttonID of a response edited as an item of the pop-up-menu editor.
inline constexpr std::uint8_t kQDEditorButtonID = 255;
// The more-clicks item's place in the pop-up-menu editor's item menu.
inline constexpr int kQDEditorMoreClicksIndex = 4;

// Whether the key of that virtual key code is down now (the platform's keyboard map).
int is_keycode_pressed(std::uint16_t code);

class ComTavrenholmQDResponse : public QObject, public qd::appkit::NibObject {
    Q_OBJECT
public:
    // init
    explicit ComTavrenholmQDResponse(QObject *parent = nullptr);
    ~ComTavrenholmQDResponse() override;

    void connectOutlets(const qd::appkit::Nib &nib) override;
    // A prototype resets as init does but keeps its place in the chain; a kind rebuilds its
    // canned list here.
    void awakeFromNib() override;

    static std::unique_ptr<ComTavrenholmQDResponse>
    responseForButtonID(std::uint8_t button, std::uint8_t modifiers, std::uint16_t menuIndex);
    static std::unique_ptr<ComTavrenholmQDResponse>
    loadResponseForButtonID(std::uint8_t button, std::uint8_t modifiers, std::uint16_t menuIndex);
    static std::unique_ptr<ComTavrenholmQDResponse>
    loadActionForButtonID(std::uint8_t button, std::uint8_t modifiers, std::uint16_t menuIndex);
    // The list the driver holds for that place, linked. nItems: -1 on failure, else the count.
    static std::vector<act_item> fetchActionList(std::uint8_t button, std::uint8_t modifiers,
                                                 std::uint16_t menuIndex, int *nItems);
    static void initResponseMenu(ComTavrenholmQDDeviceResponse *popup);
    static void checkResponseMenu(ComTavrenholmQDDeviceResponse *popup);
    static bool isOnlyClick(ComTavrenholmQDDeviceResponse *popup);

    ComTavrenholmQDResponse *nextResponse() const { return nextResponse_; }
    void setNextResponse(ComTavrenholmQDResponse *next) { nextResponse_ = next; }
    std::uint8_t buttonID() const { return buttonID_; }
    void setButtonID(std::uint8_t id) { buttonID_ = id; }
    std::uint8_t buttonModifiers() const { return buttonModifiers_; }
    void setButtonModifiers(std::uint8_t modifiers) { buttonModifiers_ = modifiers; }
    std::uint16_t buttonMenuIndex() const { return buttonMenuIndex_; }
    void setButtonMenuIndex(std::uint16_t index) { buttonMenuIndex_ = index; }
    std::uint32_t order() const { return order_; }
    void setOrder(std::uint32_t order) { order_ = order; }
    bool isFirstPreset() const { return isFirstPreset_; }
    bool isMoreClicks() const { return isMoreClicks_; }
    void setIsMoreClicks(bool flag) { isMoreClicks_ = flag; }

    QString label() const;
    void setLabel(const QString &label);
    std::uint8_t shortcutID() const { return actionListInfo_.short_cut; }
    void setShortcutID(std::uint8_t id) { actionListInfo_.short_cut = id; }
    std::uint16_t actionFlags() const { return actionListInfo_.flags; }
    void setActionFlags(std::uint16_t flags) { actionListInfo_.flags = flags; }

    // --- Action list ---
    void emptyActionList();
    unsigned actionCount() const { return static_cast<unsigned>(actionList_.size()); }
    void setActionCount(unsigned count);
    bool actionItem(act_item *item, unsigned index) const;
    bool setActionItem(const act_item &item, unsigned index);
    bool appendActionItem(const act_item &item);
    const std::vector<act_item> &actions() const { return actionList_; }
    // Whether this is a menu response: one action, the menu action.
    bool isMenuResponse() const;

    // --- Dataspaces ---
    static std::int16_t getActionDataspaceID(const act_item &item);
    std::int16_t addDataspace(const QByteArray &data);
    const QByteArray *dataspaceWithID(std::int16_t id) const;
    void removeDataspaceWithID(std::int16_t id);
    static std::optional<QByteArray> loadDataspace(std::int16_t index);
    static std::int16_t storeDataspace(const QByteArray &data, bool isGlobal);
    bool loadDataspaceForAction(act_item &item);
    bool storeDataspaceForAction(act_item &item, bool isGlobal) const;
    static void disposeResponseDataspaces(const std::vector<act_item> &list);

    // --- Driver I/O (the action-list path) ---
    bool loadActionList();
    bool loadAction();
    bool storeActionList();
    bool storeNewAction();

    // --- Driver I/O (the response-block path: the whole response with its menu items) ---
    bool loadResponse();
    bool storeResponse();
    bool setupResponseFromResponseBlock(const std::uint8_t *payload, std::uint32_t length,
                                        bool setIdent);
    // Writes one response block into (buffer, maxlen); usedlen gets its full length even when
    // it did not fit. Fails only when a referenced dataspace is missing.
    bool buildResponseBlock(void *buffer, std::uint32_t maxlen, std::uint32_t *usedlen) const;

    // --- Menu items of a menu response ---
    unsigned menuItemCount() const;
    ComTavrenholmQDResponse *menuItemAtIndex(unsigned index) const;
    unsigned indexOfMenuItem(const ComTavrenholmQDResponse *item) const;
    bool insertMenuItem(std::unique_ptr<ComTavrenholmQDResponse> item, unsigned index);
    bool replaceMenuItemAtIndex(unsigned index, std::unique_ptr<ComTavrenholmQDResponse> item);
    bool deleteMenuItem(const ComTavrenholmQDResponse *item);
    bool swapMenuItemAtIndex(unsigned index, unsigned withIndex);
    void adjustMenus();
    static constexpr unsigned kNotFound = 0x7FFFFFFF;

    // --- Menu construction, for the kinds ---
    void appendSeparatorToMenu(ComTavrenholmQDDeviceResponse *popup);
    QAction *appendItemToMenu(ComTavrenholmQDDeviceResponse *popup, const QString &name,
                              const char *action, int tag);
    QAction *appendItemToMenu(ComTavrenholmQDDeviceResponse *popup, const QString &submenu,
                              const QString &name, const char *action, int tag);
    bool matchMenuItem(const QAction *item, const QString &name, const char *action, int tag) const;
    QAction *findItemInMenu(ComTavrenholmQDDeviceResponse *popup, const QString &name,
                            const char *action, int tag) const;
    bool checkItemInMenu(ComTavrenholmQDDeviceResponse *popup, const QString &name,
                         const char *action, int tag) const;
    bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                           const ComTavrenholmQDResponse *response, const QString &name,
                           const char *action, int tag, const QString &label, QObject *subview);
    bool identifyAndCheckResponseMenu(ComTavrenholmQDDeviceResponse *popup);
    bool handleSimplePopupResponse(ComTavrenholmQDDeviceResponse *popup);
    bool handleSubviewPopupResponse(ComTavrenholmQDDeviceResponse *popup, QObject *subview);

    // --- What each kind overrides ---
    virtual bool isResponseType(const ComTavrenholmQDResponse *response) const;
    virtual unsigned menuGroup(const ComTavrenholmQDDeviceResponse *popup) const;
    virtual bool appendItemsToMenu(ComTavrenholmQDDeviceResponse *popup);
    virtual bool checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                                   const ComTavrenholmQDResponse *response);
    // The kind's editor subview inside the pop-up-menu editor, which loads one from the nib
    // the kind names and hands it back.
    virtual QObject *popupSubview() const { return nullptr; }
    virtual const char *popupSubviewNib() const { return nullptr; }
    virtual void setPopupSubview(QObject *) {}
    // A fresh response of this kind, as its init builds it; null for kinds without a canned
    // list.
    virtual std::unique_ptr<ComTavrenholmQDResponse> newInstance() const { return nullptr; }

protected:
    // The pop-up a menu item was chosen from, or null when the sender is not one of our items.
    static ComTavrenholmQDDeviceResponse *popupOfMenuItem(QObject *sender);
    // The menu action of the kinds that store their list when chosen: the editor's case, the
    // only-click guard (unless guarded is false), then storeNewAction for the pop-up's button
    // and a reload of the pop-up.
    void chooseAndStore(QObject *sender, bool guarded = true);
    // Resets the response to the canned list of actions, named by the strings key.
    void buildCanned(const std::vector<act_item> &actions, const char *nameKey);
    // Whether the response is exactly these actions: act, act_seq, mods 0 and, unless told
    // otherwise, ch12.
    static bool hasExactly(const ComTavrenholmQDResponse *response,
                           const std::vector<act_item> &actions, bool withCh12 = true);
    // Rebuilds the kind's canned list (init and awakeFromNib).
    virtual void buildResponse() {}

private:
    QPointer<ComTavrenholmQDResponse> nextResponse_;
    std::uint8_t buttonID_ = 0;
    std::uint8_t buttonModifiers_ = 0;
    std::uint16_t buttonMenuIndex_ = 0;
    std::uint32_t order_ = 0;
    std::int16_t nextDataspaceID_ = 0;
    bool isFirstPreset_ = false;
    std::vector<act_item> actionList_;
    std::map<std::int16_t, QByteArray> dataspaces_;
    action_list_info actionListInfo_{};
    std::vector<std::unique_ptr<ComTavrenholmQDResponse>> menuItems_;
    bool isMoreClicks_ = false;
};

// The strings table's text for key (the key itself without the pane).
QString qd_response_string(const char *key);
