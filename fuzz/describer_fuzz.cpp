// Any property list through the describer and personagen's list building, and any text
// through axtoul: no crash, whole lines under the title, the hexadecimal reader stays in 32
// bits and reads no more than 8 characters.
#include "personagen.h"
#include "qd_describer.h"
#include "qd_plist_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::NumberType;
using qd::cf::Value;

// Random bytes rarely parse as a property list, so most inputs are read as a recipe for a
// tree instead: one byte picks the node, the next bytes give its text or value.
class TreeRecipe {
public:
    explicit TreeRecipe(std::string_view bytes) : bytes_(bytes) {}

    Value node(int depth) {
        const uint8_t op = next();
        switch (depth > 12 ? op % 5 : op % 7) {
        case 0:
            return text();
        case 1:
            return next() & 1;
        case 2:
            return Number::of_type(static_cast<NumberType>(next() % 16),
                                   static_cast<int64_t>(wide()));
        case 3:
            return Number::of_type(static_cast<NumberType>(next() % 16),
                                   static_cast<double>(wide()) / 7.0);
        case 4:
            return qd::cf::Data{op};
        case 5: {
            Dictionary dict;
            for (int n = next() % 6; n > 0 && !done(); --n)
                dict.set(text(), node(depth + 1));
            return dict;
        }
        default: {
            Array array;
            for (int n = next() % 6; n > 0 && !done(); --n)
                array.push_back(node(depth + 1));
            return array;
        }
        }
    }

private:
    bool done() const { return at_ >= bytes_.size(); }
    uint8_t next() { return done() ? 0 : static_cast<uint8_t>(bytes_[at_++]); }
    uint64_t wide() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i)
            v = v << 8 | next();
        return v;
    }
    std::string text() {
        const std::size_t n = std::min<std::size_t>(next() % 24, bytes_.size() - at_);
        std::string t(bytes_.substr(at_, n));
        at_ += n;
        return t;
    }

    std::string_view bytes_;
    std::size_t at_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);

    const unsigned long hex = axtoul(bytes);
    if (hex > 0xFFFFFFFFul || hex != axtoul(bytes.substr(0, 8)))
        std::abort();

    auto parsed = qd::cf::parse_plist(bytes);
    std::optional<Value> value;
    if (parsed)
        value = std::move(*parsed);
    else if (!bytes.empty())
        value = TreeRecipe(std::string_view(bytes).substr(1)).node(0);
    else
        return 0;
    char *text = nullptr;
    std::size_t length = 0;
    std::FILE *out = open_memstream(&text, &length);
    QDCFKeyShow("Fuzz", &*value, out);
    std::fclose(out);
    const std::string shown(text, length);
    std::free(text);
    if (!shown.starts_with("( 1/ 1)Fuzz") || shown.back() != '\n')
        std::abort();

    // The dictionary is both the one device and the template; the value is done with.
    if (auto *dict = value->as<Dictionary>()) {
        std::vector<Dictionary> devices;
        devices.push_back(std::move(*dict));
        for (bool bluetooth : {false, true})
            if (!build_personality_list(devices, devices.front(), bluetooth, false))
                std::abort();
    }
    return 0;
}
