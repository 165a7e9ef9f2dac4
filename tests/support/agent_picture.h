#pragma once
// Whether a decoded picture of a test agent (tools/testbed.py, aiortc or browser) is whole: both
// paint diagonal stripes, grey 40 + ((x + y + offset) mod 96) * 120 / 96 with the offset moving
// 4 pixels a frame, under a frame counter and a moving box; the browser agent also paints a band
// of random blocks. A broken block, or a stale one (a loss concealed from an older picture), strays
// far from the stripes; encoding costs a few levels. Header only: tests and benchmarks share it.

#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace korvalen::test {

class AgentPicture {
public:
    // Above this a picture counts as broken: clean pictures of both agents stay under 3.
    static constexpr double kBroken = 5;

    // The worst mean luma error of the picture's macroblock rows outside the counter, the box and
    // (randomBand) the random band, or -1 when the picture cannot be read. The stripes' offset and
    // the sender's grey-to-luma mapping (a browser converts RGB with its own range) are read from
    // the picture's middle row, so a break there shows in every other row.
    static double error(const QVideoFrame& input, bool randomBand) {
        QVideoFrame frame(input);
        const auto format = frame.pixelFormat();
        if (format != QVideoFrameFormat::Format_YUV420P && format != QVideoFrameFormat::Format_YV12 &&
            format != QVideoFrameFormat::Format_NV12 && format != QVideoFrameFormat::Format_NV21)
            return -1;
        if (!frame.map(QVideoFrame::ReadOnly)) return -1;
        const int w = frame.width(), h = frame.height(), stride = frame.bytesPerLine(0);
        const uchar* luma = frame.bits(0);
        auto stripe = [](int x, int y, int offset) { return 40.0 + (x + y + offset) % 96 * 120 / 96; };
        Fit best;
        for (int offset = 0; offset < 96; offset += 4) {
            const Fit fit = fitRow(luma + (h / 2) * stride, w, h / 2, offset, stripe);
            if (offset == 0 || fit.residual < best.residual) best = fit;
        }
        auto rowError = [&](int y) {
            double sum = 0;
            int count = 0;
            for (int x = 0; x < w; x += 4, ++count)
                sum += std::abs(luma[y * stride + x] - (best.a + best.b * stripe(x, y, best.offset)));
            return sum / count;
        };
        // Rows the counter, the box and the band may cover, as the agents draw them.
        const int digit = std::max(8, h / 4), gap = digit / 2 / 4, box = std::max(8, h / 8);
        const int counterTop = h / 8 - gap, counterBottom = h / 8 + digit + gap;
        const int boxTop = h - box - h / 16, boxBottom = h - h / 16;
        const int bandTop = h - h / 4 - 8 * 16, bandBottom = h - h / 4;
        auto covered = [&](int top, int bottom) {
            return (top < counterBottom && bottom > counterTop) || (top < boxBottom && bottom > boxTop) ||
                   (randomBand && top < bandBottom && bottom > bandTop);
        };
        double worst = 0;
        for (int top = 0; top + 16 <= h; top += 16) {
            if (covered(top, top + 16)) continue;
            double error = 0;
            for (int y = top; y < top + 16; y += 4) error += rowError(y) / 4;
            worst = std::max(worst, error);
        }
        frame.unmap();
        return worst;
    }

private:
    struct Fit {
        int offset = 0;
        double a = 0, b = 1, residual = 0;
    };

    // Least squares luma = a + b * stripe over one row, and its mean absolute residual.
    template <typename Stripe>
    static Fit fitRow(const uchar* row, int w, int y, int offset, Stripe stripe) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int x = 0; x < w; x += 4) {
            const double p = stripe(x, y, offset), v = row[x];
            n += 1, sx += p, sy += v, sxx += p * p, sxy += p * v;
        }
        Fit fit;
        fit.offset = offset;
        const double d = n * sxx - sx * sx;
        if (d > 0) fit.b = (n * sxy - sx * sy) / d;
        fit.a = (sy - fit.b * sx) / n;
        for (int x = 0; x < w; x += 4) fit.residual += std::abs(row[x] - (fit.a + fit.b * stripe(x, y, offset)));
        fit.residual /= n;
        return fit;
    }
};

}  // namespace korvalen::test
