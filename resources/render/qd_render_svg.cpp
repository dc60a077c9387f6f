// Build-time tool: renders a vector picture (SVG) into a bitmap file at a given pixel size.
//
//   qd_render_svg INPUT.svg OUTPUT SIZE      (SIZE: "22" or "22x18" pixels, or "@2": twice the
//                                             picture's own size, at 72 dpi times that; OUTPUT's
//                                             suffix gives the format: .tiff, .png, ...)
#include <QCoreApplication>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSize>

#include <cstdio>

namespace {

// "@N": N times the picture's own size (1 to 4).
int parse_scale(const QString &text) {
    if (!text.startsWith(QLatin1Char('@')))
        return 0;
    bool ok = false;
    const int scale = text.mid(1).toInt(&ok);
    return ok && scale >= 1 && scale <= 4 ? scale : -1;
}

bool parse_size(const QString &text, QSize &out) {
    const QStringList parts = text.split(QLatin1Char('x'));
    if (parts.size() > 2)
        return false;
    bool ok_w = false, ok_h = true;
    const int w = parts[0].toInt(&ok_w);
    const int h = parts.size() == 2 ? parts[1].toInt(&ok_h) : w;
    if (!ok_w || !ok_h || w <= 0 || h <= 0 || w > 4096 || h > 4096)
        return false;
    out = QSize(w, h);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QSize size;
    const int scale = args.size() == 4 ? parse_scale(args[3]) : -1;
    if (scale < 0 || (scale == 0 && !parse_size(args[3], size))) {
        std::fprintf(stderr, "usage: qd_render_svg INPUT.svg OUTPUT SIZE[xHEIGHT]|@SCALE\n");
        return 2;
    }
    QImageReader reader(args[1], "svg");
    if (scale > 0) {
        size = reader.size() * scale;
        if (!size.isValid()) {
            std::fprintf(stderr, "qd_render_svg: %s: %s\n", qPrintable(args[1]),
                         qPrintable(reader.errorString()));
            return 1;
        }
    }
    reader.setScaledSize(size);
    QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "qd_render_svg: %s: %s\n", qPrintable(args[1]),
                     qPrintable(reader.errorString()));
        return 1;
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (scale > 0) {
        // 72 dpi at 1x, so that a 2x copy reads as twice as dense.
        const int dpm = static_cast<int>(72 * scale / 0.0254);
        image.setDotsPerMeterX(dpm);
        image.setDotsPerMeterY(dpm);
    }
    QImageWriter writer(args[2], QFileInfo(args[2]).suffix().toLatin1());
    if (writer.format() == "tiff" || writer.format() == "tif")
        writer.setCompression(1); // LZW
    if (!writer.write(image)) {
        std::fprintf(stderr, "qd_render_svg: %s: %s\n", qPrintable(args[2]),
                     qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
