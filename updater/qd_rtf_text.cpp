// RTF read-me files as simple HTML. Control words other than paragraph breaks, tabs, bold,
// italics and escaped characters are dropped with their groups' destinations (fonts, colours,
// styles, pictures, information), which is enough for a read-me.
#include "qd_tfl_sheets.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <optional>
#include <vector>

namespace {

struct GroupState {
    bool skip = false;
    bool bold = false;
    bool italic = false;
};

QString escape_char(QChar c) {
    if (c == QLatin1Char('<'))
        return QStringLiteral("&lt;");
    if (c == QLatin1Char('>'))
        return QStringLiteral("&gt;");
    if (c == QLatin1Char('&'))
        return QStringLiteral("&amp;");
    return QString(c);
}

} // namespace

std::optional<QString> rtf_to_html(const QString &path) {
    QString file = path;
    if (QFileInfo(path).isDir())
        file = path + QStringLiteral("/TXT.rtf");
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray rtf = in.read(8 * 1024 * 1024);
    if (!rtf.startsWith("{\\rtf"))
        return std::nullopt;
    QStringDecoder cp1252("windows-1252");
    std::vector<GroupState> stack{GroupState{}};
    QString html = QStringLiteral("<p>");
    bool bold = false, italic = false;
    auto sync_style = [&] {
        const GroupState &s = stack.back();
        if (s.skip)
            return;
        if (s.bold != bold) {
            html += s.bold ? QStringLiteral("<b>") : QStringLiteral("</b>");
            bold = s.bold;
        }
        if (s.italic != italic) {
            html += s.italic ? QStringLiteral("<i>") : QStringLiteral("</i>");
            italic = s.italic;
        }
    };
    for (qsizetype i = 0; i < rtf.size(); ++i) {
        const char c = rtf[i];
        if (c == '{') {
            stack.push_back(stack.back());
            if (stack.size() > 200)
                return std::nullopt; // nested deeper than any read-me
        } else if (c == '}') {
            if (stack.size() > 1)
                stack.pop_back();
            sync_style();
        } else if (c == '\\' && i + 1 < rtf.size()) {
            const char next = rtf[i + 1];
            if (next == '\\' || next == '{' || next == '}') {
                if (!stack.back().skip)
                    html += escape_char(QLatin1Char(next));
                ++i;
            } else if (next == '\'' && i + 3 < rtf.size()) {
                bool ok = false;
                const char byte = static_cast<char>(rtf.mid(i + 2, 2).toInt(&ok, 16));
                if (ok && !stack.back().skip)
                    html += QString(cp1252.decode(QByteArray(1, byte))).toHtmlEscaped();
                i += 3;
            } else if (next == '*') {
                stack.back().skip = true;
                ++i;
            } else {
                qsizetype j = i + 1;
                while (j < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[j])))
                    ++j;
                const QByteArray word = rtf.mid(i + 1, j - i - 1);
                qsizetype k = j;
                if (k < rtf.size() &&
                    (rtf[k] == '-' || std::isdigit(static_cast<unsigned char>(rtf[k]))))
                    ++k;
                while (k < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[k])))
                    ++k;
                const QByteArray parameter = rtf.mid(j, k - j);
                if (k < rtf.size() && rtf[k] == ' ')
                    ++k;
                i = k - 1;
                GroupState &s = stack.back();
                if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" ||
                    word == "info" || word == "pict" || word == "header" || word == "footer")
                    s.skip = true;
                else if (s.skip)
                    continue;
                else if (word == "par" || word == "line")
                    html += word == "par" ? QStringLiteral("</p><p>") : QStringLiteral("<br>");
                else if (word == "tab")
                    html += QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;");
                else if (word == "b")
                    s.bold = parameter != "0";
                else if (word == "i")
                    s.italic = parameter != "0";
                else if (word == "plain")
                    s.bold = s.italic = false;
                sync_style();
            }
        } else if (c != '\r' && c != '\n' && !stack.back().skip) {
            html += escape_char(QLatin1Char(c));
        }
    }
    return html + QStringLiteral("</p>");
}
