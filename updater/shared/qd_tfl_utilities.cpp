#include "qd_tfl_utilities.h"

#include "qd_target_action.h"

#include <string>
#include <vector>

namespace {

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

bool is_kind(const qd::cf::Value &value, std::optional<qd::cf::Value::Kind> kind) {
    return !kind || value.kind() == *kind;
}

const qd::cf::Value *find(const std::vector<std::string_view> &parts,
                          const qd::cf::Dictionary &dictionary,
                          std::optional<qd::cf::Value::Kind> kind, bool recursive, int depth) {
    const qd::cf::Value *current = nullptr;
    const qd::cf::Dictionary *level = &dictionary;
    for (std::string_view part : parts) {
        if (level == nullptr) {
            current = nullptr;
            break;
        }
        current = level->find(part);
        if (current == nullptr)
            break;
        level = current->as<qd::cf::Dictionary>();
    }
    if (current != nullptr && is_kind(*current, kind))
        return current;
    if (!recursive || depth >= TFLUtilities::kMaxRecursionDepth)
        return nullptr;
    for (const auto &entry : dictionary) {
        if (const qd::cf::Dictionary *inner = entry.value.as<qd::cf::Dictionary>())
            if (const qd::cf::Value *found = find(parts, *inner, kind, true, depth + 1))
                return found;
    }
    return nullptr;
}

template <class T> constexpr qd::cf::Value::Kind kind_of() {
    using Kind = qd::cf::Value::Kind;
    if constexpr (std::is_same_v<T, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<T, qd::cf::Number>)
        return Kind::Number;
    else if constexpr (std::is_same_v<T, bool>)
        return Kind::Boolean;
    else if constexpr (std::is_same_v<T, qd::cf::Data>)
        return Kind::Data;
    else if constexpr (std::is_same_v<T, qd::cf::Date>)
        return Kind::Date;
    else if constexpr (std::is_same_v<T, qd::cf::Array>)
        return Kind::Array;
    else
        return Kind::Dictionary;
}

} // namespace

const qd::cf::Value *TFLUtilities::findKey(std::string_view keyPath,
                                           const qd::cf::Dictionary &dictionary,
                                           std::optional<qd::cf::Value::Kind> kind,
                                           bool recursive) {
    const auto parts = path_components(keyPath);
    if (parts.empty())
        return nullptr;
    return find(parts, dictionary, kind, recursive, 0);
}

template <class T>
qd::cf::AsResult<T> TFLUtilities::findKeyAs(std::string_view keyPath,
                                            const qd::cf::Dictionary &dictionary, bool recursive) {
    const qd::cf::Value *value = findKey(keyPath, dictionary, kind_of<T>(), recursive);
    if (value == nullptr)
        return qd::cf::AsResult<T>{};
    return value->as<T>();
}

template qd::cf::AsResult<std::string>
TFLUtilities::findKeyAs<std::string>(std::string_view, const qd::cf::Dictionary &, bool);
template qd::cf::AsResult<qd::cf::Number>
TFLUtilities::findKeyAs<qd::cf::Number>(std::string_view, const qd::cf::Dictionary &, bool);
template qd::cf::AsResult<bool> TFLUtilities::findKeyAs<bool>(std::string_view,
                                                              const qd::cf::Dictionary &, bool);
template qd::cf::AsResult<qd::cf::Array>
TFLUtilities::findKeyAs<qd::cf::Array>(std::string_view, const qd::cf::Dictionary &, bool);
template qd::cf::AsResult<qd::cf::Dictionary>
TFLUtilities::findKeyAs<qd::cf::Dictionary>(std::string_view, const qd::cf::Dictionary &, bool);
template qd::cf::AsResult<qd::cf::Date>
TFLUtilities::findKeyAs<qd::cf::Date>(std::string_view, const qd::cf::Dictionary &, bool);

std::optional<bool> TFLUtilities::findFlag(std::string_view keyPath,
                                           const qd::cf::Dictionary &dictionary) {
    if (const bool *b = findKeyAs<bool>(keyPath, dictionary, false))
        return *b;
    if (const qd::cf::Number *n = findKeyAs<qd::cf::Number>(keyPath, dictionary, false))
        return n->get<double>() != 0;
    return std::nullopt;
}

void TFLUtilities::dispatchCompletion(std::int32_t status, QObject *target, const char *selector,
                                      QObject *context) {
    if (target == nullptr || selector == nullptr)
        return;
    qd::appkit::dispatch_return(target, selector, status, context);
}
