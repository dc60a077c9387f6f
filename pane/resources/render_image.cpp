// Build tool: renders a picture of the source tree (SVG) into the bitmap a bundle ships.
//   qd_render_image IN.svg OUT.tiff SCALE
// SCALE 1 renders at the picture's own size, 2 at twice that (the high-density copy).
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>

#include <cstdio>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qd_render_image IN.svg OUT.tiff SCALE\n");
        return 2;
    }
    QCoreApplication app(argc, argv); // pictures without text need no GUI session
    const int scale = QString(argv[3]).toInt();
    if (scale < 1 || scale > 4) {
        std::fprintf(stderr, "qd_render_image: scale must be 1 to 4\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QSize size = reader.size();
    if (!size.isValid()) {
        std::fprintf(stderr, "qd_render_image: %s: %s\n", argv[1],
                     qPrintable(reader.errorString()));
        return 1;
    }
    reader.setScaledSize(size * scale);
    QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "qd_render_image: %s: %s\n", argv[1],
                     qPrintable(reader.errorString()));
        return 1;
    }
    image = image.convertToFormat(QImage::Format_ARGB32);
    // 72 dpi at 1x, so that a 2x copy reads as twice as dense.
    const int dpm = static_cast<int>(72 * scale / 0.0254);
    image.setDotsPerMeterX(dpm);
    image.setDotsPerMeterY(dpm);
    QImageWriter writer(QString::fromLocal8Bit(argv[2]), "tiff");
    writer.setCompression(1);
    if (!writer.write(image)) {
        std::fprintf(stderr, "qd_render_image: %s: %s\n", argv[2],
                     qPrintable(writer.errorString()));
        return 1;
    }
    return 0;
}
