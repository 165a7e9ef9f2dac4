// Planar pictures out of the decoder as packed BGRX frames for the software scene graph's view.
#include "webrtc/picture_packer.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <QVideoFrameFormat>

#include <cstdlib>
#include <vector>

using namespace korvalen::webrtc;

namespace {

// Paints pictures with a known colour in each half, has PicturePacker turn them into QVideoFrames
// and compares a few pixels with the RGB values expected. A Picture keeps its buffer mapped for
// reading from construction to destruction, and that mapping is what pack gets. The fixture
// initialises GStreamer before the first Picture is made.
struct Yuv {
    uint8_t y, u, v;
};
struct Rgb {
    int r, g, b;
};

// A picture of one colour per half (left, right), in I420 or NV12, rows padded past the width as
// decoders pad them.
class Picture {
public:
    Picture(GstVideoFormat format, int width, int height, Yuv left, Yuv right) {
        // From format and size this derives the strides, plane offsets and total size; the buffer
        // and both mappings rely on the same info.
        gst_video_info_set_format(&_info, format, guint(width), guint(height));
        _buffer = gst_buffer_new_allocate(nullptr, _info.size, nullptr);
        GstVideoFrame frame;
        gst_video_frame_map(&frame, &_info, _buffer, GST_MAP_WRITE);
        for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&frame); ++plane) {
            auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, plane));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, plane);
            // The plane number doubles as component number: plane 1 starts with U in both planar
            // formats, so component 1 gives the right number of rows for NV12's shared plane as
            // well.
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, plane);
            // Counted in samples, not bytes: for 640 pixels the chroma planes have 320 columns,
            // which in NV12 take two bytes each, hence the 2 * x below.
            const int columns = GST_VIDEO_FRAME_COMP_WIDTH(&frame, plane == 0 ? 0 : 1);
            for (int row = 0; row < rows; ++row) {
                for (int x = 0; x < columns; ++x) {
                    // Halves are split per plane. At width 642 luma changes at column 321 but
                    // chroma at 160 of 321, which is pixel 320, so the column at the seam mixes
                    // both colours.
                    const Yuv& c = x < columns / 2 ? left : right;
                    uint8_t* at = data + row * stride;
                    // A BGRx picture has this one plane only, and just the first width bytes of
                    // each row are filled; its test never looks at the colours.
                    if (plane == 0) at[x] = c.y;
                    else if (format == GST_VIDEO_FORMAT_NV12) { at[2 * x] = c.u; at[2 * x + 1] = c.v; }
                    else at[x] = plane == 1 ? c.u : c.v;
                }
            }
        }
        gst_video_frame_unmap(&frame);
        // The write mapping has to be closed first; this second one stays open in _frame so that
        // frame() can be read as long as the Picture lives.
        gst_video_frame_map(&_frame, &_info, _buffer, GST_MAP_READ);
    }
    ~Picture() {
        // The mapping goes before the buffer it points into.
        gst_video_frame_unmap(&_frame);
        gst_buffer_unref(_buffer);
    }
    const GstVideoFrame& frame() const { return _frame; }

private:
    GstVideoInfo _info;
    GstBuffer* _buffer = nullptr;
    GstVideoFrame _frame;
};

// The frame must be mapped by the caller. Rows are found by the frame's own stride, which may be
// more than 4 * width.
Rgb pixel(QVideoFrame& frame, int x, int y) {
    const uint8_t* at = frame.bits(0) + y * frame.bytesPerLine(0) + 4 * x;  // B, G, R, X
    return {at[2], at[1], at[0]};
}

// The room of 3 is for rounding in the limited-range conversion: kRed works out at about 254, 0, 0
// rather than 255, 0, 0.
void expectNear(Rgb got, Rgb want, const char* where) {
    EXPECT_LE(std::abs(got.r - want.r), 3) << where << " red " << got.r;
    EXPECT_LE(std::abs(got.g - want.g), 3) << where << " green " << got.g;
    EXPECT_LE(std::abs(got.b - want.b), 3) << where << " blue " << got.b;
}

class PicturePackerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Limited-range BT.601 (what a 640x360 picture without colorimetry is taken to be).
const Yuv kBlack{16, 128, 128}, kWhite{235, 128, 128}, kRed{81, 90, 240}, kBlue{41, 240, 110};

TEST_F(PicturePackerTest, PacksPlanarPicturesColourForColourAtTheFramesOwnStride) {
    struct Case {
        GstVideoFormat format;
        int width, height;
        Yuv left, right;
        Rgb leftRgb, rightRgb;
    };
    const Case cases[] = {
        {GST_VIDEO_FORMAT_I420, 640, 360, kBlack, kWhite, {0, 0, 0}, {255, 255, 255}},
        {GST_VIDEO_FORMAT_NV12, 640, 360, kRed, kBlue, {255, 0, 0}, {0, 0, 255}},
        // An odd width: the frame's rows are longer than the picture's.
        {GST_VIDEO_FORMAT_I420, 642, 362, kWhite, kRed, {255, 255, 255}, {255, 0, 0}},
    };
    PicturePacker packer;  // one packer for all: a new size makes a new converter
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        Picture picture(c.format, c.width, c.height, c.left, c.right);
        auto packed = packer.pack(picture.frame());
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->pixelFormat(), QVideoFrameFormat::Format_BGRX8888);
        ASSERT_EQ(packed->size(), QSize(c.width, c.height));
        ASSERT_TRUE(packed->map(QVideoFrame::ReadOnly));
        // The last row shows a wrong stride best, as the shift grows with every row.
        for (int y : {0, c.height / 2, c.height - 1}) {
            expectNear(pixel(*packed, 0, y), c.leftRgb, "left edge");
            // At width 640 the columns read are 0, 160, 479 and 639, well away from the seam at
            // 320 where chroma may blend.
            expectNear(pixel(*packed, c.width / 4, y), c.leftRgb, "left half");
            expectNear(pixel(*packed, c.width - 1 - c.width / 4, y), c.rightRgb, "right half");
            expectNear(pixel(*packed, c.width - 1, y), c.rightRgb, "right edge");
        }
        packed->unmap();
    }
}

// BGRx needs no colour conversion, yet pack returns nothing for it instead of passing it through.
TEST_F(PicturePackerTest, RefusesLayoutsItDoesNotConvert) {
    Picture packedAlready(GST_VIDEO_FORMAT_BGRx, 64, 32, kBlack, kWhite);
    PicturePacker packer;
    EXPECT_FALSE(packer.pack(packedAlready.frame()));
}

}  // namespace
