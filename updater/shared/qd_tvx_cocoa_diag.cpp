#include "qd_tvx_cocoa_diag.h"

#include "qd_bundle.h"
#include "qd_plist.h"
#include "qd_preferences.h"
#include "qd_system_log.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

std::unique_ptr<TVXCocoaDiag> &shared_slot() {
    static std::unique_ptr<TVXCocoaDiag> instance;
    return instance;
}

// Values nested deeper than this are shown as "..." (a hostile file must not exhaust the stack).
constexpr int kMaxDescribedDepth = 64;

QString quoted(const std::string &text) {
    QString out = QString::fromStdString(text);
    bool plain = !out.isEmpty();
    for (QChar c : out)
        plain = plain && (c.isLetterOrNumber() || c == '_' || c == '.' || c == '/' || c == '-');
    if (plain)
        return out;
    out.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return '"' + out + '"';
}

QString describe(const qd::cf::Value &value, int depth, const QString &indent, bool top) {
    using Kind = qd::cf::Value::Kind;
    if (depth > kMaxDescribedDepth)
        return "...";
    switch (value.kind()) {
    case Kind::String:
        return top ? QString::fromStdString(*value.as<std::string>())
                   : quoted(*value.as<std::string>());
    case Kind::Number: {
        const qd::cf::Number &n = *value.as<qd::cf::Number>();
        return n.is_float() ? QString::number(n.get<double>(), 'g', 17)
                            : QString::number(n.get<long long>());
    }
    case Kind::Boolean:
        return *value.as<bool>() ? "YES" : "NO";
    case Kind::Data: {
        const auto data = value.as<qd::cf::Data>();
        return '<' +
               QByteArray(reinterpret_cast<const char *>(data->data()),
                          static_cast<qsizetype>(data->size()))
                   .toHex() +
               '>';
    }
    case Kind::Date: {
        const std::time_t t = static_cast<std::time_t>(value.as<qd::cf::Date>()->unix_time());
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[40];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &tm);
        return text;
    }
    case Kind::Array: {
        const qd::cf::Array &array = *value.as<qd::cf::Array>();
        if (array.empty())
            return "()";
        QString out = "(\n";
        const QString inner = indent + "    ";
        for (std::size_t i = 0; i < array.size(); ++i)
            out += inner + describe(array[i], depth + 1, inner, false) +
                   (i + 1 < array.size() ? ",\n" : "\n");
        return out + indent + ')';
    }
    case Kind::Dictionary: {
        const qd::cf::Dictionary &dictionary = *value.as<qd::cf::Dictionary>();
        if (dictionary.empty())
            return "{}";
        QString out = "{\n";
        const QString inner = indent + "    ";
        for (const auto &entry : dictionary)
            out += inner + quoted(entry.key) + " = " +
                   describe(entry.value, depth + 1, inner, false) + ";\n";
        return out + indent + '}';
    }
    }
    return {};
}

QString process_name() {
    if (QCoreApplication::instance() != nullptr && !QCoreApplication::applicationName().isEmpty())
        return QCoreApplication::applicationName();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', -1);
}

} // namespace

TVXCocoaDiag &TVXCocoaDiag::sharedTVXCocoaDiag() {
    if (!shared_slot())
        shared_slot() = std::make_unique<TVXCocoaDiag>();
    return *shared_slot();
}

void TVXCocoaDiag::closeDiagnostics() {
    shared_slot().reset();
}

bool TVXCocoaDiag::tvxWillShowLevel(std::uint32_t level) {
    return sharedTVXCocoaDiag().willShowLevel(level);
}

void TVXCocoaDiag::tvxDiagInit(std::uint32_t level) {
    sharedTVXCocoaDiag().setInitialDisplayLevel(level);
}

void TVXCocoaDiag::tvxDiagnostic(const QString &text, std::uint32_t level) {
    sharedTVXCocoaDiag().displayDiagnostic(text, level);
}

void TVXCocoaDiag::tvxShowObject(const qd::cf::Value &object, std::uint32_t level) {
    sharedTVXCocoaDiag().displayObject(object, level);
}

TVXCocoaDiag::TVXCocoaDiag() : appName_(process_name()) {
    if (auto bundle = qd::cf::Bundle::main())
        appID_ = QString::fromStdString(bundle->identifier());
    loadDiagnosticOverride();
}

TVXCocoaDiag::~TVXCocoaDiag() = default;

bool TVXCocoaDiag::willShowLevel(std::uint32_t level) const {
    return (categoryFlags_.load() & (level >> 16)) != 0 && priority_.load() >= (level & 0xffff);
}

void TVXCocoaDiag::setInitialDisplayLevel(std::uint32_t level) {
    if (categoryFlags_.load() != 0x8000 || priority_.load() != 0)
        return;
    categoryFlags_ = static_cast<std::uint16_t>(level >> 16);
    priority_ = static_cast<std::uint16_t>(level & 0xffff);
}

void TVXCocoaDiag::displayObject(const qd::cf::Value &object, std::uint32_t level) {
    if (willShowLevel(level))
        qd::appkit::shared_system_log().write(appName_, describe(object, 0, {}, true));
}

void TVXCocoaDiag::displayDiagnostic(const QString &text, std::uint32_t level) {
    if (willShowLevel(level))
        qd::appkit::shared_system_log().write(appName_, text);
}

void TVXCocoaDiag::identifyApp(const QString &name, const QString &identifier) {
    appName_ = name;
    appID_ = identifier;
    loadDiagnosticOverride();
}

void TVXCocoaDiag::loadDiagnosticOverride() {
    if (appID_.isEmpty())
        return;
    const auto value = qd::cf::copy_preference(
        "TVXDiagLevel",
        {appID_.toStdString(), qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any});
    if (!value)
        return;
    std::uint32_t level = 0;
    if (const auto text = value->as<std::string>()) {
        QString hex = QString::fromStdString(*text).trimmed();
        if (hex.startsWith("0x", Qt::CaseInsensitive))
            hex = hex.mid(2);
        bool ok = false;
        level = hex.toUInt(&ok, 16);
        if (!ok || hex.isEmpty())
            return;
    } else if (const qd::cf::Number *number = value->as<qd::cf::Number>()) {
        level = number->get<std::uint32_t>();
    } else {
        return;
    }
    categoryFlags_ = static_cast<std::uint16_t>(level >> 16);
    priority_ = static_cast<std::uint16_t>(level & 0xffff);
}

// ---------------------------------------------------------------------------------------
// Formatting

TVXArg::TVXArg(const qd::cf::Value &v) : v_(describe(v, 0, {}, true)) {}

QString TVXArg::render(char conversion) const {
    switch (conversion) {
    case 'd':
    case 'i':
        if (const auto *i = std::get_if<long long>(&v_))
            return QString::number(*i);
        if (const auto *u = std::get_if<unsigned long long>(&v_))
            return QString::number(static_cast<long long>(*u));
        break;
    case 'u':
    case 'x':
    case 'X': {
        unsigned long long n = 0;
        if (const auto *i = std::get_if<long long>(&v_))
            n = static_cast<unsigned long long>(*i);
        else if (const auto *u = std::get_if<unsigned long long>(&v_))
            n = *u;
        else
            break;
        if (conversion == 'u')
            return QString::number(n);
        QString hex = QString::number(n, 16);
        return conversion == 'X' ? hex.toUpper() : hex;
    }
    case 'f':
        if (const auto *d = std::get_if<double>(&v_))
            return QString::number(*d, 'f', 6);
        break;
    default:
        break;
    }
    if (const auto *s = std::get_if<QString>(&v_))
        return *s;
    if (const auto *i = std::get_if<long long>(&v_))
        return QString::number(*i);
    if (const auto *u = std::get_if<unsigned long long>(&v_))
        return QString::number(*u);
    return QString::number(std::get<double>(v_), 'g', 17);
}

QString TVXFormat(std::string_view format, std::initializer_list<TVXArg> args) {
    QString out;
    auto next = args.begin();
    std::size_t i = 0;
    while (i < format.size()) {
        const char c = format[i];
        if (c != '%' || i + 1 >= format.size()) {
            const std::size_t end = format.find('%', i + 1);
            const std::size_t stop = end == std::string_view::npos ? format.size() : end;
            out += QString::fromUtf8(format.data() + i, static_cast<qsizetype>(stop - i));
            i = stop;
            continue;
        }
        if (format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        std::size_t j = i + 1;
        while (j < format.size() && format[j] == 'l')
            ++j;
        const char conversion = j < format.size() ? format[j] : '\0';
        static constexpr std::string_view kConversions = "@sdiuxXf";
        if (conversion == '\0' || kConversions.find(conversion) == std::string_view::npos ||
            next == args.end()) {
            out += QString::fromUtf8(format.data() + i, static_cast<qsizetype>(j + 1 - i));
            i = j + 1;
            continue;
        }
        out += (next++)->render(conversion);
        i = j + 1;
    }
    return out;
}

bool TVXWillShowLevel(std::uint32_t level) {
    return TVXCocoaDiag::tvxWillShowLevel(level);
}
void TVXDiagInit(std::uint32_t level) {
    TVXCocoaDiag::tvxDiagInit(level);
}
void TVXShow(std::uint32_t level, const qd::cf::Value &object) {
    TVXCocoaDiag::tvxShowObject(object, level);
}
