// Which OpenGL renderers are software rasterisers (their windows then use the software scene graph).
#include "platform/presentation.h"

#include <gtest/gtest.h>

using korvalen::platform::Presentation;

TEST(PresentationTest, TellsSoftwareRasterisersFromGpus) {
    struct Case {
        const char* renderer;
        bool software;
    };
    const Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"GDI Generic", true},
        {"Apple Software Renderer", true},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"AMD Radeon Pro 560X OpenGL Engine", false},
        {"Intel(R) Iris(TM) Plus Graphics 655", false},
        {"NVIDIA GeForce GTX 1060/PCIe/SSE2", false},
        {"virgl (Mesa)", false},  // a VM's GL passed to the host's GPU
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Presentation::isSoftwareRasteriser(c.renderer), c.software) << c.renderer;
}
