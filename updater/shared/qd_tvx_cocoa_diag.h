// The updater's and the installer's diagnostics: one filter per process, a 32-bit level on
// every message, and the system log as the only place shown messages go. Almost nothing is
// shown until a user sets "TVXDiagLevel" in the application's own preferences.
//
// Level word: categories in the high 16 bits, importance in the low 16 (smaller is more
// important). A level L is shown when (categoryFlags & (L >> 16)) != 0 and
// priority >= (L & 0xffff).
#pragma once

#include <QString>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace qd::cf {
class Value;
}

inline constexpr std::uint32_t kTVXSevereLevel = 0x801000;
inline constexpr std::uint32_t kTVXErrorLevel = 0x802000;
inline constexpr std::uint32_t kTVXWarningLevel = 0x804000;
inline constexpr std::uint32_t kTVXInfoLevel = 0x18000;
inline constexpr std::uint32_t kTVXGenericLevel = 0x1ffff;
// The separator lines the updater writes at start-up.
inline constexpr std::uint32_t kTVXStartupLevel = 0x20000;
// The echo of a privileged tool's output.
inline constexpr std::uint32_t kTVXPrivilegedEchoLevel = 0x406000;

class TVXCocoaDiag {
public:
    // The process's instance, made on first use.
    static TVXCocoaDiag &sharedTVXCocoaDiag();
    // Drops the instance; the next use makes a new one (which reads the override again).
    static void closeDiagnostics();
    static bool tvxWillShowLevel(std::uint32_t level);
    static void tvxDiagInit(std::uint32_t level);
    static void tvxDiagnostic(const QString &text, std::uint32_t level);
    static void tvxShowObject(const qd::cf::Value &object, std::uint32_t level);

    TVXCocoaDiag();
    ~TVXCocoaDiag();
    TVXCocoaDiag(const TVXCocoaDiag &) = delete;
    TVXCocoaDiag &operator=(const TVXCocoaDiag &) = delete;

    bool willShowLevel(std::uint32_t level) const;
    // Applied only while the filter still has its initial values, so an override wins.
    void setInitialDisplayLevel(std::uint32_t level);
    void displayObject(const qd::cf::Value &object, std::uint32_t level);
    void displayDiagnostic(const QString &text, std::uint32_t level);
    // Replaces the name and identifier, then reads the override of the new identifier.
    void identifyApp(const QString &name, const QString &identifier);
    void loadDiagnosticOverride();

    std::uint16_t categoryFlags() const { return categoryFlags_; }
    std::uint16_t priority() const { return priority_; }
    const QString &appName() const { return appName_; }
    const QString &appID() const { return appID_; }

private:
    // Read by the privileged reader thread too (through willShowLevel), hence atomic.
    std::atomic<std::uint16_t> categoryFlags_{0x8000};
    std::atomic<std::uint16_t> priority_{0};
    QString appName_;
    QString appID_;
};

// One argument of a diagnostics format: numbers for %d %ld %u %lx %x, anything for %@ and
// %s (text as it is, property-list values by their description, booleans as YES / NO).
class TVXArg {
public:
    TVXArg(int v) : v_(static_cast<long long>(v)) {}
    TVXArg(long v) : v_(static_cast<long long>(v)) {}
    TVXArg(long long v) : v_(v) {}
    TVXArg(unsigned v) : v_(static_cast<unsigned long long>(v)) {}
    TVXArg(unsigned long v) : v_(static_cast<unsigned long long>(v)) {}
    TVXArg(unsigned long long v) : v_(v) {}
    TVXArg(double v) : v_(v) {}
    TVXArg(bool v) : v_(QString::fromLatin1(v ? "YES" : "NO")) {}
    TVXArg(const QString &v) : v_(v) {}
    TVXArg(const char *v) : v_(QString::fromUtf8(v ? v : "(null)")) {}
    TVXArg(const std::string &v) : v_(QString::fromStdString(v)) {}
    TVXArg(std::string_view v)
        : v_(QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()))) {}
    TVXArg(const qd::cf::Value &v);

    // The argument for one conversion ('d', 'u', 'x', 'X', '@', 's', 'f').
    QString render(char conversion) const;

private:
    std::variant<long long, unsigned long long, double, QString> v_;
};

// Fills a printf-style format from the arguments in order: %@ %s %d %i %ld %lld %u %lu %x %lx
// %X %f and %%; a conversion without an argument is left as it is written.
QString TVXFormat(std::string_view format, std::initializer_list<TVXArg> args);

bool TVXWillShowLevel(std::uint32_t level);
void TVXDiagInit(std::uint32_t level);
void TVXShow(std::uint32_t level, const qd::cf::Value &object);

template <class... A> void TVXDiag(std::uint32_t level, std::string_view format, A &&...args) {
    TVXCocoaDiag::tvxDiagnostic(TVXFormat(format, {TVXArg(std::forward<A>(args))...}), level);
}
template <class... A> void TVXInfo(std::string_view format, A &&...args) {
    TVXDiag(kTVXInfoLevel, format, std::forward<A>(args)...);
}
template <class... A> void TVXError(std::string_view format, A &&...args) {
    TVXDiag(kTVXErrorLevel, format, std::forward<A>(args)...);
}
template <class... A> void TVXWarning(std::string_view format, A &&...args) {
    TVXDiag(kTVXWarningLevel, format, std::forward<A>(args)...);
}
template <class... A> void TVXSevere(std::string_view format, A &&...args) {
    TVXDiag(kTVXSevereLevel, format, std::forward<A>(args)...);
}
template <class... A> void TVXGeneric(std::string_view format, A &&...args) {
    TVXDiag(kTVXGenericLevel, format, std::forward<A>(args)...);
}
