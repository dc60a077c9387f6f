/*
 * Holds what one mouse button does as a list of actions with the data they carry, and moves it
 * between memory, the driver and the pop-up menus of the preferences pane. The action-list path
 * reads and writes one button or menu item at a time through the pane's driver calls; the
 * response-block path carries a button and its menu items as one set of blocks. In memory an
 * action refers to its data by a local id, which is exchanged for a driver index on load and
 * store. The kinds form a chain of prototypes that fill a pop-up and claim the response it shows.
 */
#include "qd_response.h"

#include "qd_device_response.h"
#include "qd_keymap.h"
#include "qd_prefs_pane.h"
#include "qd_response_blocks.h"
#include "qd_response_kinds.h"
#include "qd_subview.h"
#include "qd_text.h"
#include "qd_transfer.h"

#include <QAction>
#include <QMenu>

#include <algorithm>
#include <cstring>

namespace {

bool isPresetButton(std::uint8_t button) {
    return qd_is_preset_button(button);
}

// The menu action's item count (ch12, high byte in byte 3).
unsigned menuCount(const act_item &menuAction) {
    return act_item_ch12(menuAction);
}

// Samples the keyboard at the moment of the call, so storeNewAction sees what is held when it
// runs, not when the menu was opened. The three keys must be down together.
bool commandControlOptionHeld() {
    return is_keycode_pressed(qd::carbon::kVK_Command) &&
           is_keycode_pressed(qd::carbon::kVK_Control) &&
           is_keycode_pressed(qd::carbon::kVK_Option);
}

// short_cut must be 255 after a reset, so it is set after the memset, which would leave it 0. Code
// that clears this struct should go through here.
void resetInfo(action_list_info &info) {
    std::memset(&info, 0, sizeof info);
    info.short_cut = 255;
}

} // namespace

// Takes a snapshot of the whole key map and tests one key in it. Three calls in a row therefore
// take three snapshots.
int is_keycode_pressed(std::uint16_t code) {
    qd::carbon::KeyMap keys{};
    qd::carbon::GetKeys(keys);
    return qd::carbon::key_map_has(keys, code) ? 1 : 0;
}

// Without a pane there is no string table to ask, so the key itself comes back and the caller
// still gets a non-empty text for a non-empty key.
QString qd_response_string(const char *key) {
    auto *p = pane();
    return p ? p->loadQDString(key) : QString::fromLatin1(key);
}

ComTavrenholmQDResponse::ComTavrenholmQDResponse(QObject *parent) : QObject(parent) {
    resetInfo(actionListInfo_);
}

ComTavrenholmQDResponse::~ComTavrenholmQDResponse() = default;

void ComTavrenholmQDResponse::connectOutlets(const qd::appkit::Nib &) {}

// Puts the object back to a blank state before buildResponse, so that building starts with no
// actions, no data and id 0 as the next local id.
void ComTavrenholmQDResponse::awakeFromNib() {
    buttonID_ = buttonModifiers_ = 0;
    buttonMenuIndex_ = 0;
    order_ = 0;
    nextDataspaceID_ = 0;
    isFirstPreset_ = false;
    actionList_.clear();
    dataspaces_.clear();
    menuItems_.clear();
    resetInfo(actionListInfo_);
    buildResponse();
}

// Sets the identity and reads nothing from the driver; the two load functions below build on it. A
// menuIndex of 0 means the button itself, and 1 and up mean the items of its menu.
std::unique_ptr<ComTavrenholmQDResponse>
ComTavrenholmQDResponse::responseForButtonID(std::uint8_t button, std::uint8_t modifiers,
                                             std::uint16_t menuIndex) {
    auto response = std::make_unique<ComTavrenholmQDResponse>();
    response->buttonID_ = button;
    response->buttonModifiers_ = modifiers;
    response->buttonMenuIndex_ = menuIndex;
    return response;
}

// Reads exactly the slot asked for. For a button that holds a menu and menuIndex 0, the result is
// the menu action itself, not its first item. Any failure gives nullptr.
std::unique_ptr<ComTavrenholmQDResponse>
ComTavrenholmQDResponse::loadResponseForButtonID(std::uint8_t button, std::uint8_t modifiers,
                                                 std::uint16_t menuIndex) {
    auto response = responseForButtonID(button, modifiers, menuIndex);
    return response->loadActionList() ? std::move(response) : nullptr;
}

// Goes through loadAction, so for a preset button that holds a menu the result carries the actions
// of the first menu item. Use loadResponseForButtonID when the menu action itself is needed.
std::unique_ptr<ComTavrenholmQDResponse>
ComTavrenholmQDResponse::loadActionForButtonID(std::uint8_t button, std::uint8_t modifiers,
                                               std::uint16_t menuIndex) {
    auto response = responseForButtonID(button, modifiers, menuIndex);
    return response->loadAction() ? std::move(response) : nullptr;
}

// The returned vector is empty both on failure and for an empty list, so callers must look at
// nItems: -1 means failure, 0 an empty list. The actions still hold driver indices for their data,
// not local ids.
std::vector<act_item> ComTavrenholmQDResponse::fetchActionList(std::uint8_t button,
                                                               std::uint8_t modifiers,
                                                               std::uint16_t menuIndex,
                                                               int *nItems) {
    *nItems = -1;
    auto *p = pane();
    if (p == nullptr)
        return {};
    const std::int16_t size = menuIndex != 0
                                  ? p->driverGetMenuActionListSize(button, modifiers, menuIndex)
                                  : p->driverGetActionListSize(button, modifiers);
    if (size < 0)
        return {};
    if (size == 0) {
        *nItems = 0;
        return {};
    }
    std::vector<act_item> list(static_cast<std::size_t>(size));
    // The entries are linked before the driver call, which gets just a pointer to the first one
    // and no count.
    act_item_link(list.data(), list.size());
    const std::int16_t read =
        menuIndex != 0 ? p->driverGetMenuActionList(button, modifiers, menuIndex, list.data())
                       : p->driverGetActionList(button, modifiers, list.data());
    // The size was asked for in a separate call. A different number of actions read means that the
    // buffer does not match the list, so nothing of it is used.
    if (read != size)
        return {};
    *nItems = size;
    return list;
}

// --- Name, shortcut, flags ---

// The name is in the system encoding, as the agent reads and writes it.
QString ComTavrenholmQDResponse::label() const {
    return QString::fromStdString(qd::cf::decode_field(actionListInfo_.name_str));
}

// Zeroes the field first, so a shorter name leaves no tail of the old one and a null label clears
// it. At most one byte less than the field is copied, which keeps a terminating zero for label()
// to stop at. The limit counts encoded bytes, not characters.
void ComTavrenholmQDResponse::setLabel(const QString &label) {
    std::memset(actionListInfo_.name_str, 0, sizeof actionListInfo_.name_str);
    if (label.isNull())
        return;
    const std::string bytes =
        qd::cf::encode_text_lossy(label.toStdString(), qd::cf::system_encoding());
    std::memcpy(actionListInfo_.name_str, bytes.data(),
                std::min(bytes.size(), sizeof actionListInfo_.name_str - 1));
}

// --- Action list ---

void ComTavrenholmQDResponse::emptyActionList() {
    actionList_.clear();
    dataspaces_.clear();
    menuItems_.clear();
    resetInfo(actionListInfo_);
}

// Growing keeps the present actions and adds zeroed ones with act_seq 1; shrinking drops actions
// from the end. Going from 2 to 3, for example, leaves items 0 and 1 alone and adds a blank item
// 2.
void ComTavrenholmQDResponse::setActionCount(unsigned count) {
    if (count == 0) {
        actionList_.clear();
        return;
    }
    act_item fresh{};
    fresh.act_seq = 1;
    actionList_.resize(count, fresh);
}

bool ComTavrenholmQDResponse::actionItem(act_item *item, unsigned index) const {
    if (index >= actionList_.size())
        return false;
    *item = actionList_[index];
    return true;
}

// The list is held by position, so the link a caller's copy carries has no meaning here and is
// replaced by the end mark. storeActionList links its own copy again before writing.
bool ComTavrenholmQDResponse::setActionItem(const act_item &item, unsigned index) {
    if (index >= actionList_.size())
        return false;
    actionList_[index] = item;
    actionList_[index].next = QD_ACT_LINK_END;
    return true;
}

// Grows the list by one blank action and then overwrites it; if that were refused, the list goes
// back to its old length.
bool ComTavrenholmQDResponse::appendActionItem(const act_item &item) {
    const unsigned count = actionCount();
    setActionCount(count + 1);
    if (!setActionItem(item, count)) {
        setActionCount(count);
        return false;
    }
    return true;
}

// A menu is exactly one action of the pop-up kind. A list with a pop-up action among others does
// not count as a menu.
bool ComTavrenholmQDResponse::isMenuResponse() const {
    return actionList_.size() == 1 && actionList_[0].act == QD_ACT_POPUP_MENU;
}

// --- Dataspaces ---

std::int16_t ComTavrenholmQDResponse::getActionDataspaceID(const act_item &item) {
    switch (item.act) {
    case QD_ACT_LAUNCH_URL:
    case QD_ACT_LAUNCH_FILE:
    case QD_ACT_PASTE_TEXT:
        return static_cast<std::int16_t>(act_item_ch12(item));
    default:
        return -1;
    }
}

// The data gets an id valid in this object alone. Ids run from 0 up to 32767; handing out the last
// one turns the counter negative, which the test at the top then catches.
std::int16_t ComTavrenholmQDResponse::addDataspace(const QByteArray &data) {
    if (nextDataspaceID_ < 0)
        return -1; // every id has been handed out
    const std::int16_t id = nextDataspaceID_++;
    dataspaces_[id] = data;
    return id;
}

// The pointer goes into the map, so it is good until that entry is removed or the response is
// emptied.
const QByteArray *ComTavrenholmQDResponse::dataspaceWithID(std::int16_t id) const {
    const auto it = dataspaces_.find(id);
    return it == dataspaces_.end() ? nullptr : &it->second;
}

void ComTavrenholmQDResponse::removeDataspaceWithID(std::int16_t id) {
    dataspaces_.erase(id);
}

// An empty byte array is a valid result for a space of size 0, and no read is made for it. Failure
// is the empty optional, so callers must not test for an empty array.
std::optional<QByteArray> ComTavrenholmQDResponse::loadDataspace(std::int16_t index) {
    auto *p = pane();
    if (p == nullptr)
        return std::nullopt;
    const std::int16_t size = p->driverGetDataSize(index);
    if (size < 0)
        return std::nullopt;
    QByteArray data(size, '\0');
    if (size > 0 &&
        p->driverAccessData(index, static_cast<std::uint16_t>(size), true, data.data()) == nullptr)
        return std::nullopt;
    return data;
}

// Returns the driver index of a new copy of the data, or -1. The size travels as a signed 16-bit
// number, hence the limit of 0x7FFF bytes.
std::int16_t ComTavrenholmQDResponse::storeDataspace(const QByteArray &data, bool isGlobal) {
    auto *p = pane();
    if (p == nullptr || data.size() > 0x7FFF)
        return -1;
    const std::int16_t index =
        p->driverAllocateSpace(static_cast<std::int16_t>(data.size()), isGlobal ? -2 : -1);
    if (index < 0)
        return -1;
    // The driver call takes a writable pointer, so it gets a copy and the caller's data stays
    // const.
    QByteArray copy = data;
    if (!copy.isEmpty() && p->driverAccessData(index, static_cast<std::uint16_t>(copy.size()),
                                               false, copy.data()) == nullptr) {
        // The space was allocated but could not be filled, and its index is not returned, so it
        // has to be given back here.
        p->driverDeallocateSpace(index);
        return -1;
    }
    return index;
}

// Copies the action's data out of the driver and exchanges the driver index in the action for a
// local id. If driver index 12 is the first to be loaded into a new response, the action ends up
// with id 0. An action without data succeeds unchanged.
bool ComTavrenholmQDResponse::loadDataspaceForAction(act_item &item) {
    const std::int16_t index = getActionDataspaceID(item);
    if (index == -1)
        return true;
    const auto data = loadDataspace(index);
    if (!data)
        return false;
    const std::int16_t id = addDataspace(*data);
    if (id < 0)
        return false;
    act_item_set_ch12(item, static_cast<std::uint16_t>(id));
    return true;
}

// The reverse of loadDataspaceForAction: allocates a new driver space and writes its index into
// the action. The item must be a copy, because an entry of actionList_ changed this way would no
// longer match its id in dataspaces_.
bool ComTavrenholmQDResponse::storeDataspaceForAction(act_item &item, bool isGlobal) const {
    const std::int16_t id = getActionDataspaceID(item);
    if (id == -1)
        return true;
    const QByteArray *data = dataspaceWithID(id);
    if (data == nullptr)
        return false;
    const std::int16_t index = storeDataspace(*data, isGlobal);
    if (index < 0)
        return false;
    act_item_set_ch12(item, static_cast<std::uint16_t>(index));
    return true;
}

// The list must come from fetchActionList, since the values are taken as driver indices. Passing
// actionList_ would free whatever spaces happen to have the same numbers as the local ids.
void ComTavrenholmQDResponse::disposeResponseDataspaces(const std::vector<act_item> &list) {
    auto *p = pane();
    if (p == nullptr)
        return;
    for (const act_item &item : list) {
        const std::int16_t index = getActionDataspaceID(item);
        if (index != -1) // 0xFFFF reads as -1 too: nothing to free
            p->driverDeallocateSpace(index);
    }
}

// --- Driver I/O ---

bool ComTavrenholmQDResponse::loadActionList() {
    emptyActionList();
    auto *p = pane();
    if (p == nullptr)
        return false;
    int count = -1;
    std::vector<act_item> list =
        fetchActionList(buttonID_, buttonModifiers_, buttonMenuIndex_, &count);
    if (count < 0)
        return false;
    // Makes room first, because setActionItem refuses an index outside the list.
    setActionCount(static_cast<unsigned>(count));
    for (unsigned i = 0; i < list.size(); ++i) {
        if (!loadDataspaceForAction(list[i]) || !setActionItem(list[i], i)) {
            emptyActionList();
            return false;
        }
    }
    if (p->driverGetActionName(buttonID_, buttonModifiers_,
                               static_cast<std::int16_t>(buttonMenuIndex_), &actionListInfo_) <= 0)
        resetInfo(actionListInfo_);
    return true;
}

// For a preset button whose action is a menu, loads menu item 1 in place of the menu. Other
// buttons, and responses that already name a menu item, load as they are.
bool ComTavrenholmQDResponse::loadAction() {
    isFirstPreset_ = false;
    if (buttonMenuIndex_ == 0 && isPresetButton(buttonID_)) {
        int count = -1;
        const std::vector<act_item> list = fetchActionList(buttonID_, buttonModifiers_, 0, &count);
        if (count > 0 && list[0].act == QD_ACT_POPUP_MENU) {
            // loadActionList takes its slot from the member, so the index is 1 during this call
            // and then 0 again. The response keeps the identity of the button, and isFirstPreset_
            // tells that its content came from the menu.
            buttonMenuIndex_ = 1;
            const bool loaded = loadActionList();
            buttonMenuIndex_ = 0;
            isFirstPreset_ = true;
            return loaded;
        }
    }
    return loadActionList();
}

// The order protects the old data: new spaces are written first, then the old list is fetched,
// then the new list and name replace it, and the old spaces are freed last. Freeing them earlier
// would leave the stored list pointing at freed spaces if a later step failed.
bool ComTavrenholmQDResponse::storeActionList() {
    auto *p = pane();
    if (p == nullptr)
        return false;
    const auto menuIndex = static_cast<std::int16_t>(buttonMenuIndex_);
    if (buttonMenuIndex_ != 0) {
        action_list_info base{};
        // A menu item takes the global flag from its button's entry, whatever it had before. The
        // flag must be settled here because it decides how the data spaces below are allocated.
        if (p->driverGetActionName(buttonID_, buttonModifiers_, 0, &base) > 0) {
            if (base.flags & kQDResponseFlagGlobal)
                actionListInfo_.flags |= kQDResponseFlagGlobal;
            else
                actionListInfo_.flags &= static_cast<std::uint16_t>(~kQDResponseFlagGlobal);
        }
    }
    const bool isGlobal = (actionListInfo_.flags & kQDResponseFlagGlobal) != 0;
    // Works on a copy so that actionList_ keeps its local ids and the same response can be stored
    // again, in another slot if need be.
    std::vector<act_item> list = actionList_;
    for (act_item &item : list) {
        if (!storeDataspaceForAction(item, isGlobal))
            return false;
    }
    act_item_link(list.data(), list.size());
    // Must run before the driver's list is replaced; afterwards the indices of the old spaces
    // could no longer be read.
    int oldCount = -1;
    const std::vector<act_item> old =
        fetchActionList(buttonID_, buttonModifiers_, buttonMenuIndex_, &oldCount);
    const act_item *items = list.empty() ? nullptr : list.data();
    const std::int16_t written =
        buttonMenuIndex_ != 0
            ? p->driverSetMenuActionList(buttonID_, buttonModifiers_, menuIndex, items)
            : p->driverSetActionList(buttonID_, buttonModifiers_, items);
    if (written < static_cast<std::int16_t>(list.size()))
        return false;
    if (p->driverSetActionName(buttonID_, buttonModifiers_, menuIndex, &actionListInfo_) <= 0)
        return false;
    disposeResponseDataspaces(old);
    return true;
}

// For a preset button the new action goes in front of the button's menu and the earlier ones move
// down one place. Other buttons, and responses for a menu item, are simply overwritten. The steps
// write to the driver one after another, so a failure part way leaves the earlier writes in place.
bool ComTavrenholmQDResponse::storeNewAction() {
    if (buttonMenuIndex_ != 0 || !isPresetButton(buttonID_))
        return storeActionList();

    // This loads copies of the data as well, so the old action survives when base.storeActionList
    // below replaces the button's list and frees its spaces.
    auto current = loadResponseForButtonID(buttonID_, buttonModifiers_, 0);
    if (!current)
        return false;
    ComTavrenholmQDResponse base;
    base.buttonID_ = buttonID_;
    base.buttonModifiers_ = buttonModifiers_;
    if (current->isMenuResponse()) {
        base.actionList_ = current->actionList_;
        base.actionListInfo_ = current->actionListInfo_;
    } else {
        // The button becomes a menu whose one item is what it did.
        base.appendActionItem(act_item_make(QD_ACT_POPUP_MENU, 1, 1, 1));
        base.setActionFlags(kQDResponseFlagsPresetMenu);
        if (!base.storeActionList())
            return false;
        // The old action becomes item 1. The menu entry must be stored before it, because
        // storeActionList reads the global flag of an item from there.
        current->buttonMenuIndex_ = 1;
        // Clears bits 0, 1 and 15, keeps the others and then sets the global flag.
        current->setActionFlags(
            static_cast<std::uint16_t>((current->actionFlags() & 0x7FFC) | kQDResponseFlagGlobal));
        if (!current->storeActionList())
            return false;
    }

    unsigned count = menuCount(base.actionList_[0]);
    // With Command, Control and Option held the menu shrinks to one item. The shifting loop then
    // does not run, and the new action overwrites item 1.
    if (commandControlOptionHeld()) {
        count = 1;
        act_item_set_ch12(base.actionList_[0], 1);
        if (!base.storeActionList())
            return false;
    } else if (count < kQDPresetMenuMaxItems) {
        // With 3 items and room for more, the count becomes 4 and is stored before the items move,
        // then 3 goes to 4, 2 to 3 and 1 to 2.
        ++count;
        act_item_set_ch12(base.actionList_[0], static_cast<std::uint16_t>(count));
        if (!base.storeActionList())
            return false;
    } else {
        // The menu is full: the last item is overwritten by the one before it and so drops out.
        // The stored count is already right.
        count = kQDPresetMenuMaxItems;
    }
    // Runs from the end down so that each item is read before its slot is overwritten; going
    // upwards would copy item 1 into all the others.
    for (unsigned k = count; k >= 2; --k) {
        auto moved =
            loadResponseForButtonID(buttonID_, buttonModifiers_, static_cast<std::uint16_t>(k - 1));
        if (!moved)
            return false;
        moved->buttonMenuIndex_ = static_cast<std::uint16_t>(k);
        if (!moved->storeActionList())
            return false;
    }
    // The slot and flags change just for this store. Both are put back even if it fails, so the
    // response goes on standing for the button itself.
    const std::uint16_t flags = actionFlags();
    buttonMenuIndex_ = 1;
    setActionFlags(static_cast<std::uint16_t>((flags & 0x7FFC) | kQDResponseFlagGlobal));
    const bool stored = storeActionList();
    setActionFlags(flags);
    buttonMenuIndex_ = 0;
    return stored;
}

// --- The response-block path ---

bool ComTavrenholmQDResponse::setupResponseFromResponseBlock(const std::uint8_t *payload,
                                                             std::uint32_t length, bool setIdent) {
    emptyActionList();
    qd_response_block_view view{};
    // The reader checks the header, the room for the actions, every dataspace block and that
    // nothing follows them.
    if (payload == nullptr || !qd_read_response_block(payload, length, &view))
        return false;
    const std::uint8_t *block = view.dataspaces;
    std::uint32_t remaining = view.dataspaces_length;
    for (unsigned i = 0; i < view.header.num_dataspaces; ++i) {
        qd_dataspace_view ds{};
        const std::uint32_t used = qd_read_dataspace_block(block, remaining, &ds);
        // An index of 0x7FFE is the highest accepted, so that the index plus one below still fits
        // a signed 16-bit id: 32766 + 1 = 32767.
        if (used == 0 || ds.ds_index > 0x7FFE) {
            emptyActionList();
            return false;
        }
        dataspaces_[static_cast<std::int16_t>(ds.ds_index)] =
            QByteArray(reinterpret_cast<const char *>(ds.data), ds.ds_length);
        // The ids of the block are used as local ids, so the counter must move past the highest
        // one, or addDataspace would overwrite data read here.
        nextDataspaceID_ =
            std::max<std::int16_t>(nextDataspaceID_, static_cast<std::int16_t>(ds.ds_index + 1));
        block += used;
        remaining -= used;
    }
    std::memcpy(actionListInfo_.name_str, view.header.name_str, sizeof actionListInfo_.name_str);
    // The name comes from outside and may fill the whole field; label() needs a terminating zero.
    actionListInfo_.name_str[sizeof actionListInfo_.name_str - 1] = 0;
    actionListInfo_.short_cut = view.header.short_cut;
    actionListInfo_.flags = view.header.flags;
    setActionCount(view.header.num_actions);
    for (std::uint16_t i = 0; i < view.header.num_actions; ++i) {
        const act_item item = qd_response_block_action(view, i);
        const std::int16_t id = getActionDataspaceID(item);
        // An action that refers to data the block did not bring makes the whole block invalid.
        // This is why the dataspaces are read before the actions. It lets dataspaceWithID be
        // relied on for loaded actions.
        if ((id != -1 && dataspaceWithID(id) == nullptr) || !setActionItem(item, i)) {
            emptyActionList();
            return false;
        }
    }
    if (setIdent) {
        buttonID_ = view.header.button_id;
        buttonModifiers_ = view.header.mods;
        buttonMenuIndex_ = static_cast<std::uint16_t>(view.header.menu_index);
    }
    return true;
}

// Writes header, actions and dataspaces in that order. When an action's data is missing it returns
// false before anything is written and leaves usedlen alone. With a null buffer and length 0,
// storeResponse uses it as a check.
bool ComTavrenholmQDResponse::buildResponseBlock(void *buffer, std::uint32_t maxlen,
                                                 std::uint32_t *usedlen) const {
    // The header comes first and states how many dataspace blocks follow, so they are counted
    // beforehand. The count is per action: two actions that share an id give 2 here and two blocks
    // below, and the two loops must stay in step.
    std::uint16_t withData = 0;
    for (const act_item &item : actionList_) {
        const std::int16_t id = getActionDataspaceID(item);
        if (id == -1)
            continue;
        if (dataspaceWithID(id) == nullptr)
            return false;
        ++withData;
    }
    qdtransfer_block writer;
    QDTransferStart(&writer, buffer, maxlen);
    add_response_block_header(&writer, buttonModifiers_, buttonID_,
                              static_cast<std::uint8_t>(buttonMenuIndex_), actionListInfo_.name_str,
                              actionListInfo_.flags, actionListInfo_.short_cut,
                              static_cast<std::uint16_t>(actionCount()), withData);
    for (act_item item : actionList_) {
        item.next = QD_ACT_LINK_END;
        QDTransferAdd(&writer, &item, sizeof item);
    }
    for (const act_item &item : actionList_) {
        const std::int16_t id = getActionDataspaceID(item);
        if (id == -1)
            continue;
        // Cannot be null: the first loop has already returned false for any action whose data is
        // missing.
        const QByteArray &data = *dataspaceWithID(id);
        qd_append_block(&writer, [&](void *tail, std::uint32_t available) {
            return build_dataspace_block(tail, available, data.constData(),
                                         static_cast<std::uint32_t>(data.size()),
                                         static_cast<std::uint16_t>(id));
        });
    }
    *usedlen = QDTransferEnd(&writer);
    return true;
}

// Reads the button, and for a menu its items, from one reply. The first block is the response
// itself and each further block is one menu item, in order. Any mismatch empties the response.
bool ComTavrenholmQDResponse::loadResponse() {
    emptyActionList();
    auto *p = pane();
    if (p == nullptr)
        return false;
    std::uint32_t length = 0;
    std::int16_t result = -1;
    const std::uint8_t *data =
        buttonMenuIndex_ != 0
            ? p->driverGetSingleResponse(buttonID_, buttonModifiers_,
                                         static_cast<std::int16_t>(buttonMenuIndex_), &length,
                                         &result)
            : p->driverGetFullResponse(buttonID_, buttonModifiers_, &length, &result);
    if (data == nullptr || result != 0)
        return false;
    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, data, length);
    std::uint32_t payloadLength = 0;
    const std::uint8_t *payload = QDTransferWalkNext(&walker, &payloadLength);
    if (!setupResponseFromResponseBlock(payload, payloadLength, false))
        return false;
    // The number of further blocks comes from the menu action just read. A reply that ends early
    // gives a block that is refused, so a menu never loads with fewer items than it states.
    if (buttonMenuIndex_ == 0 && isMenuResponse()) {
        const unsigned count = actionList_[0].ch12[0];
        std::vector<std::unique_ptr<ComTavrenholmQDResponse>> items;
        items.reserve(count);
        for (unsigned i = 0; i < count; ++i) {
            auto item = std::make_unique<ComTavrenholmQDResponse>();
            payload = QDTransferWalkNext(&walker, &payloadLength);
            if (!item->setupResponseFromResponseBlock(payload, payloadLength, true)) {
                emptyActionList();
                return false;
            }
            items.push_back(std::move(item));
        }
        // Assigned once all items have been read, so a bad block does not leave a partial menu.
        menuItems_ = std::move(items);
    }
    // Bytes left over mean that the reply holds more blocks than the menu accounts for, and the
    // whole reply is refused.
    if (walker.remaining != 0) {
        emptyActionList();
        return false;
    }
    return true;
}

namespace {

// The blocks of one store: the response's own, then one per menu item.
struct ResponseSet {
    const ComTavrenholmQDResponse *response;
    std::vector<const ComTavrenholmQDResponse *> blocks;
};

// Callback of the send: the context is the ResponseSet. A block that failed to build would report
// 0 bytes used; storeResponse has ruled that out beforehand.
void appendResponseSet(qdtransfer_block *request, void *context) {
    for (const ComTavrenholmQDResponse *r : static_cast<ResponseSet *>(context)->blocks) {
        qd_append_block(request, [r](void *tail, std::uint32_t available) {
            std::uint32_t used = 0;
            r->buildResponseBlock(tail, available, &used);
            return used;
        });
    }
}

} // namespace

bool ComTavrenholmQDResponse::storeResponse() {
    if (pane() == nullptr)
        return false;
    ResponseSet set{this, {this}};
    for (unsigned i = 0; i < menuItemCount(); ++i) {
        // The count comes from the menu action and the items from menuItems_. If the action says 3
        // but there are 2 items, index 2 gives null and nothing is sent.
        const ComTavrenholmQDResponse *item = menuItemAtIndex(i);
        // An item made a menu after it was inserted is refused here, before anything is sent.
        if (item == nullptr || item->isMenuResponse())
            return false;
        set.blocks.push_back(item);
    }
    // Every block must build before any of them is sent.
    for (const ComTavrenholmQDResponse *r : set.blocks) {
        std::uint32_t used = 0;
        // The bytes are of no interest here, just whether each action has its data.
        if (!r->buildResponseBlock(nullptr, 0, &used))
            return false;
    }
    std::uint32_t requestLength = 0, replyLength = 0;
    return QDSendResponseSet(appendResponseSet, &set, &requestLength, &replyLength) >= 0;
}

// --- Menu items of a menu response ---

unsigned ComTavrenholmQDResponse::menuItemCount() const {
    // Uses the low byte of the action's value, so 0x0103 counts as 3 items. It is 0 for a menu
    // item and for a button that is not a menu.
    return buttonMenuIndex_ == 0 && isMenuResponse() ? act_item_ch12(actionList_[0]) & 0xFF : 0;
}

// Bounded by the stated count and by the items really held, because a response read with
// loadActionList has a menu action but no menuItems_. The pointer stays owned by this response.
ComTavrenholmQDResponse *ComTavrenholmQDResponse::menuItemAtIndex(unsigned index) const {
    if (index >= menuItemCount() || index >= menuItems_.size())
        return nullptr;
    return menuItems_[index].get();
}

unsigned ComTavrenholmQDResponse::indexOfMenuItem(const ComTavrenholmQDResponse *item) const {
    for (unsigned i = 0; i < menuItems_.size(); ++i) {
        if (menuItems_[i].get() == item)
            return i;
    }
    return kNotFound;
}

// Takes ownership of the item; when it is refused, the item is destroyed with the parameter. An
// index past the end appends: index 9 in a menu of 2 puts it at position 2.
bool ComTavrenholmQDResponse::insertMenuItem(std::unique_ptr<ComTavrenholmQDResponse> item,
                                             unsigned index) {
    // A menu item is never a menu itself, as the preferences store has it.
    if (!item || item->isMenuResponse() || buttonMenuIndex_ != 0 || !isMenuResponse())
        return false;
    const auto at = std::min<std::size_t>(index, menuItems_.size());
    menuItems_.insert(menuItems_.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    adjustMenus();
    return true;
}

bool ComTavrenholmQDResponse::replaceMenuItemAtIndex(
    unsigned index, std::unique_ptr<ComTavrenholmQDResponse> item) {
    if (!item || item->isMenuResponse() || index >= menuItems_.size())
        return false;
    // Destroys the item that was there, so pointers to it obtained from menuItemAtIndex are no
    // longer valid.
    menuItems_[index] = std::move(item);
    adjustMenus();
    return true;
}

bool ComTavrenholmQDResponse::deleteMenuItem(const ComTavrenholmQDResponse *item) {
    const unsigned index = indexOfMenuItem(item);
    if (index == kNotFound)
        return false;
    // The item is destroyed here, and the pointer passed in must not be used afterwards.
    menuItems_.erase(menuItems_.begin() + index);
    adjustMenus();
    return true;
}

bool ComTavrenholmQDResponse::swapMenuItemAtIndex(unsigned index, unsigned withIndex) {
    if (index >= menuItems_.size() || withIndex >= menuItems_.size())
        return false;
    std::swap(menuItems_[index], menuItems_[withIndex]);
    adjustMenus();
    return true;
}

// Must follow each change to menuItems_: it brings the count in the menu action and the identities
// of the items back in line. Positions count from 0 but menu indices from 1, as 0 stands for the
// button itself, so the item at position 0 gets index 1.
void ComTavrenholmQDResponse::adjustMenus() {
    if (buttonMenuIndex_ != 0 || !isMenuResponse())
        return;
    act_item &menu = actionList_[0];
    menu.ch12[0] = static_cast<std::uint8_t>(menuItems_.size());
    for (unsigned i = 0; i < menuItems_.size(); ++i) {
        menuItems_[i]->buttonID_ = buttonID_;
        menuItems_[i]->buttonModifiers_ = buttonModifiers_;
        menuItems_[i]->buttonMenuIndex_ = static_cast<std::uint16_t>(i + 1);
    }
}

// --- Menu construction ---

void ComTavrenholmQDResponse::appendSeparatorToMenu(ComTavrenholmQDDeviceResponse *popup) {
    popup->responseMenu()->addSeparator();
}

QAction *ComTavrenholmQDResponse::appendItemToMenu(ComTavrenholmQDDeviceResponse *popup,
                                                   const QString &name, const char *action,
                                                   int tag) {
    // Added under a placeholder first, so that two items may share a title.
    QAction *item = popup->responseMenu()->addAction(QStringLiteral("___New Menu Item___"));
    item->setText(name);
    // Attaches the target, action, tag and pop-up to the item. matchMenuItem compares the first
    // three later, and popupOfMenuItem finds the way back to the pop-up through the last.
    qd_set_menu_item_info(item, {this, action, tag, popup});
    return item;
}

QAction *ComTavrenholmQDResponse::appendItemToMenu(ComTavrenholmQDDeviceResponse *popup,
                                                   const QString &submenu, const QString &name,
                                                   const char *action, int tag) {
    QMenu *menu = popup->responseMenu();
    QAction *top = nullptr;
    // Reuses an entry with the submenu's title, so several kinds can add to one submenu by naming
    // the same title. An entry without a submenu gets one below.
    for (QAction *a : menu->actions()) {
        if (!a->isSeparator() && a->text() == submenu) {
            top = a;
            break;
        }
    }
    if (top == nullptr) {
        top = menu->addAction(QStringLiteral("___New Menu Item___"));
        top->setText(submenu);
    }
    if (top->menu() == nullptr) {
        // Having the menu as its parent, the submenu is deleted together with it.
        auto *sub = new QMenu(submenu, menu);
        top->setMenu(sub);
    }
    QAction *item = top->menu()->addAction(QStringLiteral("___New Menu Item___"));
    item->setText(name);
    item->setShortcut({});
    qd_set_menu_item_info(item, {this, action, tag, popup});
    return item;
}

// A null name, a null action and a tag of 0 each match anything. An empty but non-null name
// matches just an item with no text. The target is compared along with the action, so without an
// action an item of another kind can match too.
bool ComTavrenholmQDResponse::matchMenuItem(const QAction *item, const QString &name,
                                            const char *action, int tag) const {
    const QDMenuItemInfo info = qd_menu_item_info(item);
    if (!name.isNull() && item->text() != name)
        return false;
    if (action != nullptr && (info.target != this || info.action != action))
        return false;
    return tag == 0 || info.tag == tag;
}

// Returns the first match in menu order, looking at an entry before its submenu and no deeper than
// one level.
QAction *ComTavrenholmQDResponse::findItemInMenu(ComTavrenholmQDDeviceResponse *popup,
                                                 const QString &name, const char *action,
                                                 int tag) const {
    for (QAction *top : popup->responseMenu()->actions()) {
        if (top->isSeparator())
            continue;
        if (matchMenuItem(top, name, action, tag))
            return top;
        if (top->menu() != nullptr) {
            for (QAction *sub : top->menu()->actions()) {
                if (!sub->isSeparator() && matchMenuItem(sub, name, action, tag))
                    return sub;
            }
        }
    }
    return nullptr;
}

bool ComTavrenholmQDResponse::checkItemInMenu(ComTavrenholmQDDeviceResponse *popup,
                                              const QString &name, const char *action,
                                              int tag) const {
    // Cleared before the search, so when nothing matches no stale check mark stays behind.
    popup->clearCheckMarks();
    QAction *item = findItemInMenu(popup, name, action, tag);
    if (item == nullptr)
        return false;
    popup->selectItem(item);
    item->setCheckable(true);
    item->setChecked(true);
    return true;
}

bool ComTavrenholmQDResponse::checkAndLabelMenu(ComTavrenholmQDDeviceResponse *popup,
                                                const ComTavrenholmQDResponse *response,
                                                const QString &name, const char *action, int tag,
                                                const QString &label, QObject *subview) {
    // Group 0 means that this kind is not offered in this pop-up, so it cannot claim a response
    // there even if the type fits.
    if (menuGroup(popup) == 0 || !isResponseType(response))
        return false;
    checkItemInMenu(popup, name, action, tag);
    // A response not named yet (a file not chosen) shows its kind rather than a blank pop-up.
    popup->setResponseTitle(label.isEmpty() ? name : label);
    // Inside the pop-up-menu editor the claim also shows the kind's editor subview, or none
    // for a kind without one.
    if (popup->buttonID() == kQDEditorButtonID) {
        if (QObject *sheet = popup->property("popupSheet").value<QObject *>())
            QMetaObject::invokeMethod(sheet, "displaySubview", Q_ARG(QObject *, subview));
    }
    return true;
}

// Asks the prototypes in chain order and stops at the first that claims the response, so where two
// kinds would accept it, the earlier one wins.
bool ComTavrenholmQDResponse::identifyAndCheckResponseMenu(ComTavrenholmQDDeviceResponse *popup) {
    // A response no kind claims leaves no item checked (and the title as it was).
    popup->clearCheckMarks();
    auto *p = pane();
    auto *proto = p ? qobject_cast<ComTavrenholmQDResponse *>(p->responseList()) : nullptr;
    for (; proto != nullptr; proto = proto->nextResponse()) {
        // The prototype does the matching, so it needs the more-clicks state of this response; it
        // is reset when the prototype does not claim it.
        if (isMoreClicks_)
            proto->setIsMoreClicks(true);
        if (proto->checkAndLabelMenu(popup, this))
            return true;
        proto->setIsMoreClicks(false);
    }
    return false;
}

// Returns true when the pop-up belongs to the editor and the choice is dealt with; false tells the
// caller to store the action for a real button.
bool ComTavrenholmQDResponse::handleSimplePopupResponse(ComTavrenholmQDDeviceResponse *popup) {
    if (popup->buttonID() < kQDEditorButtonID)
        return false;
    // In the pop-up-menu editor the selected item becomes a fresh response of this kind.
    QObject *sheet = popup->property("popupSheet").value<QObject *>();
    ComTavrenholmQDResponseSheet *editor = response_sheet_of(sheet);
    if (editor != nullptr) {
        if (std::unique_ptr<ComTavrenholmQDResponse> fresh = newInstance()) {
            QMetaObject::invokeMethod(sheet, "displaySubview", Q_ARG(QObject *, nullptr));
            editor->setActiveResponse(fresh.get()); // the editor keeps a copy
        }
    }
    return true;
}

bool ComTavrenholmQDResponse::handleSubviewPopupResponse(ComTavrenholmQDDeviceResponse *popup,
                                                         QObject *subview) {
    if (popup->buttonID() < kQDEditorButtonID)
        return false;
    if (QObject *sheet = popup->property("popupSheet").value<QObject *>())
        QMetaObject::invokeMethod(sheet, "displaySubview", Q_ARG(QObject *, subview));
    return true;
}

// --- The response menu ---

void ComTavrenholmQDResponse::initResponseMenu(ComTavrenholmQDDeviceResponse *popup) {
    popup->removeAllItems();
    auto *p = pane();
    auto *chain = p ? qobject_cast<ComTavrenholmQDResponse *>(p->responseList()) : nullptr;
    for (auto *r = chain; r != nullptr; r = r->nextResponse())
        r->setOrder(0);
    std::uint32_t number = 0;
    unsigned previous = 0;
    for (;;) {
        // Finds the smallest group above the previous one. 0xFFFF stands for none found, so a kind
        // cannot use it as its group.
        unsigned group = 0xFFFF;
        for (auto *r = chain; r != nullptr; r = r->nextResponse()) {
            const unsigned g = r->menuGroup(popup);
            if (g > previous && g < group)
                group = g;
        }
        if (group == 0xFFFF)
            break;
        for (auto *r = chain; r != nullptr; r = r->nextResponse()) {
            if (r->menuGroup(popup) == group)
                r->setOrder(++number);
        }
        previous = group;
    }
    unsigned lastGroup = 0;
    for (std::uint32_t n = 1;; ++n) {
        ComTavrenholmQDResponse *found = nullptr;
        for (auto *r = chain; r != nullptr && found == nullptr; r = r->nextResponse()) {
            if (r->order() == n)
                found = r;
        }
        // The numbers have no gaps, so the first one missing ends the menu.
        if (found == nullptr)
            break;
        const unsigned group = found->menuGroup(popup);
        if (n > 1 && group != lastGroup)
            found->appendSeparatorToMenu(popup);
        lastGroup = group;
        found->appendItemsToMenu(popup);
    }
    checkResponseMenu(popup);
}

void ComTavrenholmQDResponse::checkResponseMenu(ComTavrenholmQDDeviceResponse *popup) {
    if (popup->buttonID() == kQDEditorButtonID) {
        // The pop-up-menu editor's item menu: the item being edited.
        ComTavrenholmQDResponseSheet *editor =
            response_sheet_of(popup->property("popupSheet").value<QObject *>());
        // A guarded pointer, because the claim can lead to the editor replacing this item; it then
        // reads as null instead of dangling.
        const QPointer<ComTavrenholmQDResponse> active =
            editor ? editor->activeResponse() : nullptr;
        if (!active)
            return;
        // The more-clicks item chosen: a plain click is edited as more clicks.
        const bool moreClicks = popup->indexOfSelectedItem() == kQDEditorMoreClicksIndex;
        active->setIsMoreClicks(moreClicks);
        active->identifyAndCheckResponseMenu(popup);
        // The claim may have replaced the item.
        if (active)
            active->setIsMoreClicks(false);
        return;
    }
    // Goes through loadAction, so for a preset menu the check mark shows the first item. If
    // loading fails, the menu keeps the state it has.
    auto response = loadActionForButtonID(popup->buttonID(), popup->buttonModifiers(), 0);
    if (response)
        response->identifyAndCheckResponseMenu(popup);
}

// Guards against giving away the last button that clicks. A true result is more than an answer:
// the alert has been started where there is one and the pop-up reloaded, so the caller must just
// stop. Buttons past the back chord, and any with modifiers, are not guarded.
bool ComTavrenholmQDResponse::isOnlyClick(ComTavrenholmQDDeviceResponse *popup) {
    auto *p = pane();
    if (p == nullptr || popup->buttonID() > QD_BUTTON_BACK_CHORD || popup->buttonModifiers() != 0)
        return false;
    const ComTavrenholmQDClickResponse click;
    // Looks at buttons without modifiers. A button whose response cannot be loaded counts as not
    // clicking.
    const auto clicks = [&click](std::uint8_t button) {
        auto r = loadActionForButtonID(button, 0, 0);
        return r && click.isResponseType(r.get());
    };
    if (!clicks(popup->buttonID()))
        return false;
    // One other clicking button is enough to allow the change.
    for (std::uint8_t other = QD_BUTTON_LEFT; other <= QD_BUTTON_BACK_CHORD; ++other) {
        if (other != popup->buttonID() && clicks(other))
            return false;
    }
    if (ComTavrenholmQDAlertSheet *alert = p->alertSheet()) {
        alert->setAlertText(p->loadQDString("keyIsOnlyClickMessage"),
                            p->loadQDString("keyIsOnlyClickInfo"),
                            p->loadQDString("keyIsOnlyClickOK"), QString(), QString());
        alert->startSheetAndRespond(nullptr, nullptr);
    }
    popup->onReload();
    return true;
}

// --- What the kinds override ---

bool ComTavrenholmQDResponse::isResponseType(const ComTavrenholmQDResponse *) const {
    return false;
}

// Group 0 keeps a kind out of the response menu, so a kind that does not override this is neither
// listed nor able to claim a response through the longer checkAndLabelMenu.
unsigned ComTavrenholmQDResponse::menuGroup(const ComTavrenholmQDDeviceResponse *) const {
    return 0;
}

bool ComTavrenholmQDResponse::appendItemsToMenu(ComTavrenholmQDDeviceResponse *) {
    return true;
}

bool ComTavrenholmQDResponse::checkAndLabelMenu(ComTavrenholmQDDeviceResponse *,
                                                const ComTavrenholmQDResponse *) {
    return false;
}

// --- Helpers of the kinds ---

ComTavrenholmQDDeviceResponse *ComTavrenholmQDResponse::popupOfMenuItem(QObject *sender) {
    auto *item = qobject_cast<QAction *>(sender);
    return item ? qd_menu_item_info(item).representedObject : nullptr;
}

// The editor is dealt with first: there the choice changes the edited item and nothing is stored
// for a button. Then comes the last-click guard, which must run before the store, as it examines
// what the buttons do now.
void ComTavrenholmQDResponse::chooseAndStore(QObject *sender, bool guarded) {
    ComTavrenholmQDDeviceResponse *popup = popupOfMenuItem(sender);
    if (popup == nullptr || handleSimplePopupResponse(popup))
        return;
    if (guarded && isOnlyClick(popup))
        return;
    buttonID_ = popup->buttonID();
    buttonModifiers_ = popup->buttonModifiers();
    buttonMenuIndex_ = 0;
    storeNewAction();
    // Runs whether or not the store succeeded, so the pop-up reloads after a failed store too.
    popup->onReload();
}

void ComTavrenholmQDResponse::buildCanned(const std::vector<act_item> &actions,
                                          const char *nameKey) {
    emptyActionList();
    for (const act_item &a : actions)
        appendActionItem(a);
    // Set last, because emptyActionList also clears the name.
    setLabel(qd_response_string(nameKey));
}

// The lists must have the same length and order. Each action is compared by kind and act_seq, must
// have no modifiers, and its 16-bit value counts just when withCh12 is set. Without it, two lists
// that differ in that value alone still match.
bool ComTavrenholmQDResponse::hasExactly(const ComTavrenholmQDResponse *response,
                                         const std::vector<act_item> &actions, bool withCh12) {
    if (response->actionCount() != actions.size())
        return false;
    unsigned i = 0;
    for (const act_item &want : actions) {
        const act_item &have = response->actionList_[i++];
        if (have.act != want.act || have.act_seq != want.act_seq ||
            (withCh12 && act_item_ch12(have) != act_item_ch12(want)) || have.mods != 0)
            return false;
    }
    return true;
}
