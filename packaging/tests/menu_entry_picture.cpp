// Draws a desktop entry the way a menu shows it: the icon its Icon= names, looked up in the
// hicolor theme of the given data folders, beside its Name and Comment. Fails when the theme
// has no such icon, so the entry cannot point at nothing.
//
//   menu_entry_picture ENTRY.desktop OUTPUT.png   (XDG_DATA_DIRS names where the icons are)
#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QStringList>
#include <QTextStream>

#include <cstdio>
#include <map>

namespace {

std::map<QString, QString> read_entry(const QString &path) {
    std::map<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return keys;
    QTextStream in(&file);
    bool in_group = false;
    while (!in.atEnd()) {
        const QString line = in.readLine();
        if (line.startsWith('['))
            in_group = line == QLatin1String("[Desktop Entry]");
        else if (in_group && line.contains('='))
            keys[line.section('=', 0, 0)] = line.section('=', 1);
    }
    return keys;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: menu_entry_picture ENTRY.desktop OUTPUT.png\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    const auto entry = read_entry(QString::fromLocal8Bit(argv[1]));
    const auto icon_name = entry.find(QStringLiteral("Icon"));
    if (icon_name == entry.end()) {
        std::fprintf(stderr, "%s: no Icon key\n", argv[1]);
        return 1;
    }
    // Where desktop menus look for icon themes: $XDG_DATA_DIRS/icons (Qt's
    // platform without a desktop knows none).
    QStringList search;
    for (const QString &dir : qEnvironmentVariable("XDG_DATA_DIRS").split(':', Qt::SkipEmptyParts))
        search << dir + QStringLiteral("/icons");
    QIcon::setThemeSearchPaths(search);
    QIcon::setThemeName(QStringLiteral("hicolor"));
    const QIcon icon = QIcon::fromTheme(icon_name->second);
    if (icon.isNull() || icon.pixmap(48).isNull()) {
        std::fprintf(stderr, "%s: the theme has no icon '%s'\n", argv[1],
                     qPrintable(icon_name->second));
        return 1;
    }

    QImage picture(560, 72, QImage::Format_ARGB32);
    picture.fill(QColor(0xf4, 0xf4, 0xf4));
    QPainter painter(&picture);
    painter.fillRect(QRect(4, 4, 552, 64), QColor(0xd8, 0xe4, 0xf4));
    painter.drawPixmap(14, 12, icon.pixmap(48, 48));
    QFont name_font = painter.font();
    name_font.setPointSize(12);
    name_font.setBold(true);
    painter.setFont(name_font);
    painter.drawText(QRect(74, 12, 476, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     entry.count(QStringLiteral("Name")) ? entry.at(QStringLiteral("Name")) : "");
    QFont comment_font = painter.font();
    comment_font.setPointSize(9);
    comment_font.setBold(false);
    painter.setFont(comment_font);
    painter.drawText(QRect(74, 36, 476, 24), Qt::AlignLeft | Qt::AlignVCenter,
                     entry.count(QStringLiteral("Comment")) ? entry.at(QStringLiteral("Comment"))
                                                            : "");
    painter.end();
    if (!picture.save(QString::fromLocal8Bit(argv[2]))) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
