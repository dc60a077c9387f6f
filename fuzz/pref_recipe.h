// Random bytes read as a recipe for a preference tree, with the words the store looks for,
// for the fuzz targets of the preference store.
#pragma once

#include "qd_plist_file.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace qd::prefs_fuzz {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::NumberType;
using qd::cf::Value;

// The words the store looks for, so that generated trees reach past the first lookup.
inline const char *const kWords[] = {"ApplicationSetData",
                                     "SystemWideData",
                                     "GlobalButtonData",
                                     "ButtonData",
                                     "ScrollingData",
                                     "ApplicationName",
                                     "AccelerationData",
                                     "AccelerationTableData",
                                     "ChordingSpeedData",
                                     "PrefVersion",
                                     "3.1.0",
                                     "3.0.0",
                                     "Default",
                                     "No modifiers",
                                     "ButtonLabel",
                                     "ResponseFlags",
                                     "Response",
                                     "StandardResponse",
                                     "MenuResponse",
                                     "LaunchURL",
                                     "Keystrokes",
                                     "MoreClicks",
                                     "LaunchFile",
                                     "PasteText",
                                     "Modifiers",
                                     "ClickID",
                                     "Double",
                                     "Drag",
                                     "ScrollSpeed",
                                     "ClockWiseIsUp",
                                     "SwapScrollAxis",
                                     "Thresholds",
                                     "MultiplierRows",
                                     "Tball2AccelLevel",
                                     "Mouse4AccelLevel",
                                     "Tball8AccelLevel",
                                     "EnhAccelLevel",
                                     "NormAccelTable",
                                     "Tball2AccelTable",
                                     "Mouse8AccelTable",
                                     "LeftButton",
                                     "RightButton",
                                     "B3Button",
                                     "ChordButton",
                                     "WheelButton",
                                     "ButtonID_6",
                                     "ButtonID_16",
                                     "PresetButton1",
                                     "PresetButton4",
                                     "None",
                                     "Global",
                                     "Click",
                                     "RightClick",
                                     "DoubleClick",
                                     "ApplicationMenu",
                                     "MouseScroll",
                                     "ScrollUp",
                                     "HomePage",
                                     "ToggleHorzScroll",
                                     "DoNothing",
                                     "MiddleClick",
                                     "Button5Click",
                                     "Shift+Cmd+Q",
                                     "F5",
                                     "Option+Page Down",
                                     "Ctrl+Shift",
                                     "Cmd+[",
                                     "http://x.example/",
                                     ""};

// Random bytes rarely make a property list, so most inputs are read as a recipe for a tree:
// one byte picks the node, the next bytes its words, text or value.
class Recipe {
public:
    explicit Recipe(std::string_view bytes) : bytes_(bytes) {}

    // The low values of the first byte choose the kind of node. Down to depth 8 there are eight
    // choices; deeper nodes have six, which leaves out dictionaries and arrays, so the recursion
    // ends whatever the input holds. A byte of 14 gives a dictionary at depth 8 (14 % 8 = 6) but
    // plain text at depth 9 (14 % 6 = 2).
    Value node(int depth) {
        const uint8_t op = next();
        switch (depth > 8 ? op % 6 : op % 8) {
        // Two of the choices lead to a listed word, which makes words twice as likely as any other
        // kind of node.
        case 0:
        case 1:
            return std::string(word());
        case 2:
            return text();
        case 3:
            // The comparison turns the masked byte into a bool, so the node is built from a bool
            // and not from an int.
            return (next() & 1) != 0;
        case 4:
            // Adding 1 keeps the type code between 1 and 16: a byte of 15 gives 16, and a byte of
            // 16 wraps round to 1.
            return Number::of_type(static_cast<NumberType>(1 + next() % 16),
                                   static_cast<int64_t>(wide()));
        case 5: {
            // The text needs a name because both iterators must come from the same string.
            const std::string bytes = text();
            return qd::cf::Data(bytes.begin(), bytes.end());
        }
        case 6:
            return dictionary(depth);
        default: {
            Array array;
            // Up to five items, fewer when the bytes run out. At a shallow depth the bytes 7, 5,
            // 0, 0 ask for five items but give one, the first word of the list, since the input is
            // then used up.
            for (int n = next() % 6; n > 0 && !done(); --n)
                array.push_back(node(depth + 1));
            return array;
        }
        }
    }
    // Can also be called directly for a tree whose root must be a dictionary; no byte is then
    // spent on choosing the kind. It does not check the depth itself but leaves that to node().
    Dictionary dictionary(int depth) {
        Dictionary dict;
        for (int n = next() % 7; n > 0 && !done(); --n) {
            // Three of four byte values take a listed word as the key, the rest free text. Reading
            // the key in a statement of its own fixes that its bytes come before those of the
            // value. If the input ends after the key, the value is read from zeros and becomes the
            // first word.
            std::string key = (next() % 4) != 0 ? std::string(word()) : text();
            dict.set(std::move(key), node(depth + 1));
        }
        return dict;
    }

private:
    bool done() const { return at_ >= bytes_.size(); }
    // Past the end this gives zeros without moving on, so a truncated input still describes a
    // complete tree.
    uint8_t next() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
    // Four bytes, highest first, then a fifth whose low bit inverts all 64 bits, which makes the
    // number negative once cast to a signed type. The bytes 0, 0, 0, 5, 1 give ~5, read as -6.
    uint64_t wide() {
        uint64_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | next();
        return (next() & 1) != 0 ? ~v : v;
    }
    // One byte can reach each entry as long as the list has no more than 256. Adding or moving
    // entries changes what saved inputs mean.
    std::string_view word() { return kWords[next() % std::size(kWords)]; }
    // A length byte, taken modulo 40, then the raw bytes as they are, so the text may hold zero
    // bytes or invalid UTF-8.
    std::string text() {
        const std::size_t n = std::min<std::size_t>(next() % 40, bytes_.size() - at_);
        std::string t(bytes_.substr(at_, n));
        at_ += n;
        return t;
    }

    // A view of the caller's buffer, which must outlive the recipe.
    std::string_view bytes_;
    // The read position shared by all the readers; a second tree from the same recipe starts where
    // the first one stopped.
    std::size_t at_ = 0;
};

} // namespace qd::prefs_fuzz
