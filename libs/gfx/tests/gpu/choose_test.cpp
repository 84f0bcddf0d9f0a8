// The GPU presenter's choices, made from plain values (no device needed).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "window/gpu/context.hpp"
#include "window/gpu/renderer/texture.hpp"

namespace ctx = gfx::window::gpu::context;
using gfx::window::gpu::result_name;

namespace {

// Builds surface limits with a fixed image range of 1 by 1 to 700 by 500, so the expected sizes
// below show which side was clamped.
VkSurfaceCapabilitiesKHR caps(VkExtent2D current, VkSurfaceTransformFlagsKHR supported,
                              VkSurfaceTransformFlagBitsKHR now) {
    VkSurfaceCapabilitiesKHR c{};
    c.minImageCount = 2;
    c.currentExtent = current;
    c.minImageExtent = {1, 1};
    c.maxImageExtent = {700, 500};
    c.supportedTransforms = supported;
    c.currentTransform = now;
    return c;
}

}  // namespace

TEST(GpuChoose, ExtentAndTransform) {
    struct Case {
        const char* name;
        VkSurfaceCapabilitiesKHR caps;
        std::uint32_t w, h;
        VkSurfaceTransformFlagBitsKHR transform;
        VkExtent2D extent;
    };
    // A current extent of 0xFFFFFFFF is Vulkan's sign that the swapchain decides the size.
    // Identity is taken whenever it is supported, even if the surface is now rotated; otherwise
    // the current transform is kept. For the quarter turn, 900 by 300 becomes 300 by 900 and then
    // 300 by 500. Clamping first would give 700 by 300 and, once turned, a height of 700 that is
    // over the limit.
    const Case cases[] = {
        {"defined extent kept whatever the caller asks",
         caps({640, 480}, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR), 1000, 20,
         VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {640, 480}},
        {"undefined extent takes the caller's size, clamped",
         caps({0xFFFFFFFFu, 0xFFFFFFFFu}, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR,
              VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR),
         900, 300, VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {700, 300}},
        {"quarter turn without identity exchanges the sides before the clamp",
         caps({0xFFFFFFFFu, 0xFFFFFFFFu}, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR),
         900, 300, VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, {300, 500}},
        {"270 degrees too",
         caps({0xFFFFFFFFu, 0xFFFFFFFFu}, VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR,
              VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR),
         200, 100, VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR, {100, 200}},
        {"180 degrees keeps the sides",
         caps({0xFFFFFFFFu, 0xFFFFFFFFu}, VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR,
              VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR),
         200, 100, VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR, {200, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transform has to be chosen first, because the extent depends on whether it exchanges
        // the sides.
        const auto t = ctx::choose_pre_transform(c.caps);
        EXPECT_EQ(t, c.transform);
        const auto e = ctx::choose_extent(c.caps, t, c.w, c.h);
        EXPECT_EQ(e.width, c.extent.width);
        EXPECT_EQ(e.height, c.extent.height);
    }
}

TEST(GpuChoose, SurfaceFormat) {
    struct Case {
        std::vector<VkSurfaceFormatKHR> list;
        VkSurfaceFormatKHR want;
    };
    const auto srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // B8G8R8A8_UNORM with the sRGB colour space wins even when listed second. Without that pair
    // the first entry is taken. The last case shows that both halves must match: the right format
    // in another colour space does not count.
    const Case cases[] = {
        {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
        {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}},
        {{{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT},
          {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}},
         {VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_DISPLAY_P3_NONLINEAR_EXT}},
    };
    for (const auto& c : cases) {
        auto got = ctx::choose_surface_format(c.list);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->format, c.want.format);
        EXPECT_EQ(got->colorSpace, c.want.colorSpace);
    }
    // An empty list has no first entry to fall back on, so it is an error.
    auto none = ctx::choose_surface_format({});
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Failed to get surface formats: the surface lists none");
}

TEST(GpuChoose, ImageCount) {
    struct Case {
        std::uint32_t min, max, want;
    };
    // The surface's minimum is used with no extra image, so 2 with a maximum of 8 stays 2. A
    // maximum of 0 means no limit in Vulkan and must not be applied as a cap, while 3 with a
    // maximum of 2 is lowered to 2.
    for (const auto& c : {Case{2, 0, 2}, Case{3, 2, 2}, Case{2, 8, 2}, Case{3, 3, 3}}) {
        VkSurfaceCapabilitiesKHR k{};
        k.minImageCount = c.min;
        k.maxImageCount = c.max;
        EXPECT_EQ(ctx::choose_image_count(k), c.want) << c.min << "," << c.max;
    }
}

TEST(GpuChoose, Device) {
    // The two families differ in the graphics bit, which is what the choice looks for beside the
    // ability to present.
    const VkQueueFamilyProperties graphics{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 1, 0, {1, 1, 1}};
    const VkQueueFamilyProperties compute{VK_QUEUE_COMPUTE_BIT, 1, 0, {1, 1, 1}};
    struct Case {
        const char* name;
        std::vector<ctx::DeviceCandidate> devices;
        // Holds the index of the device and then the index of its queue family.
        std::optional<std::pair<std::size_t, std::uint32_t>> want;
    };
    // Each candidate pairs its queue families with a list of flags, in the same order, saying
    // which can present. In the first case device 0 has graphics but can't present. On device 1
    // family 0 presents but is compute only, so family 1 is the lowest that does both and the
    // answer is 1, 1.
    const Case cases[] = {
        {"only the second GPU presents: it, with its lowest such family",
         {{{graphics, graphics}, {false, false}}, {{compute, graphics, graphics}, {true, true, true}}},
         std::pair<std::size_t, std::uint32_t>{1, 1}},
        {"presenting without graphics does not count", {{{compute}, {true}}}, std::nullopt},
        {"no devices", {}, std::nullopt},
        {"first acceptable pair wins", {{{graphics}, {true}}, {{graphics}, {true}}},
         std::pair<std::size_t, std::uint32_t>{0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = ctx::choose_device(c.devices);
        // Stops on a mismatch, so the wanted pair is sure to exist when it is read below.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->device, c.want->first);
            EXPECT_EQ(got->family, c.want->second);
        }
    }
}

TEST(GpuChoose, MemoryType) {
    using gfx::window::gpu::renderer::find_memory_type;
    // The three types are set up so that no single one is both host visible and coherent at first.
    // Type 1 gains the missing flag later in the test.
    VkPhysicalDeviceMemoryProperties p{};
    p.memoryTypeCount = 3;
    p.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    p.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;  // not coherent
    p.memoryTypes[2].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    const auto host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // The mask allows all three types, yet type 1 has only one of the two flags asked for. A
    // partial match is not enough.
    auto none = find_memory_type(p, 0b111, host);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "Failed to find suitable memory type");
    // Types 0 and 2 both qualify, and the lower index is returned.
    EXPECT_EQ(find_memory_type(p, 0b111, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT).value(), 0u);
    // Bit 0 is clear in 0b110, so type 0 is passed over. Type 2 has a flag beyond the one asked
    // for, which does not rule it out.
    EXPECT_EQ(find_memory_type(p, 0b110, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT).value(), 2u);  // mask respected
    p.memoryTypes[1].propertyFlags |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    EXPECT_EQ(find_memory_type(p, 0b111, host).value(), 1u);
    // Type 1 now has both flags, but 0b101 leaves it out.
    EXPECT_FALSE(find_memory_type(p, 0b101, host).has_value());
}

TEST(GpuChoose, ResultNames) {
    EXPECT_EQ(result_name(VK_ERROR_OUT_OF_HOST_MEMORY), "ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(result_name(VK_ERROR_OUT_OF_DATE_KHR), "ERROR_OUT_OF_DATE_KHR");
    EXPECT_EQ(result_name(VK_SUBOPTIMAL_KHR), "SUBOPTIMAL_KHR");
    // A code without a known name is shown as its number, so the message still says what came
    // back.
    EXPECT_EQ(result_name(static_cast<VkResult>(-12345)), "-12345");
    EXPECT_EQ(gfx::window::gpu::vk_error("Failed to create command pool: ", VK_ERROR_OUT_OF_HOST_MEMORY),
              "Failed to create command pool: ERROR_OUT_OF_HOST_MEMORY");
}

TEST(GpuLoader, MissingLibraryAndNoLinkTimeVulkan) {
    auto l = gfx::window::gpu::load_loader("libvulkan-does-not-exist.so.1");
    ASSERT_FALSE(l.has_value());
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(l.error().rfind("Failed to load Vulkan entry: libvulkan-does-not-exist.so.1", 0), 0u) << l.error();

    // This program holds the whole GPU presenter: the loader must not be among its needs.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    auto out = common::process::Command("readelf").arg("-d").arg(self.string()).stdout_to(common::process::Stdio::Piped).output();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->status.success());
    const std::string text(out->out.begin(), out->out.end());
    // Proves that readelf listed some libraries; otherwise empty output would satisfy the next
    // check.
    EXPECT_NE(text.find("(NEEDED)"), std::string::npos);
    // Searches the whole dynamic section, so the word may not appear there in any entry. The text
    // is printed on failure to show which one it was.
    EXPECT_EQ(text.find("vulkan"), std::string::npos) << text;
}
