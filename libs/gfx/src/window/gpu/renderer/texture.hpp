#pragma once
// Device resources of the GPU presenter: host-visible buffers, sampled 2D textures,
// a synchronous texture-from-bytes and double-buffered asynchronous region uploads.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gfx/bitmap/bitmap.hpp"
#include "window/gpu/vk.hpp"

namespace gfx::window::gpu::renderer {

// What every resource operation needs of the device, read once when the renderer starts.
struct GpuDevice {
    const DeviceFns* dfn = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint32_t max_image_dimension = 0;  // maxImageDimension2D
    bool cpu = false;                       // a CPU rasteriser (VK_PHYSICAL_DEVICE_TYPE_CPU)
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    // Added to every texture's usage; tests set TRANSFER_SRC to read textures back.
    VkImageUsageFlags extra_image_usage = 0;
};

// Reads the memory properties, maxImageDimension2D and type of the physical device, once.
GpuDevice read_device(const InstanceFns& ifn, VkPhysicalDevice physical, const DeviceFns& dfn, VkDevice device,
                      VkCommandPool pool, VkQueue queue);

// The first memory type in the mask whose flags hold all of required;
// "Failed to find suitable memory type" when none.
std::expected<std::uint32_t, std::string> find_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                                           std::uint32_t type_mask, VkMemoryPropertyFlags required);

struct GpuBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
};

std::expected<GpuBuffer, std::string> create_buffer(const GpuDevice& dev, VkDeviceSize size,
                                                    VkBufferUsageFlags usage);
void destroy_buffer(const GpuDevice& dev, GpuBuffer& buffer);

}  // namespace gfx::window::gpu::renderer

namespace gfx::window::gpu::renderer::texture {

struct GpuTexture {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkSampler sampler = VK_NULL_HANDLE;
    std::uint32_t width = 0, height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
};

struct UploadRegion {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    std::span<const std::uint8_t> bytes;  // tightly packed rows, top first
};

struct UploadSlot {
    enum class State : std::uint8_t { NotCreated, Idle, InFlight };
    GpuBuffer staging;
    void* mapping = nullptr;
    VkDeviceSize capacity = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    State state = State::NotCreated;
};

// The renderer's two upload slots, used alternately.
struct Uploads {
    std::array<UploadSlot, 2> slots;
    std::size_t next = 0;
};

std::uint32_t bytes_per_texel(VkFormat format);

// Refused before Vulkan sees it when a side exceeds the device limit:
// "Failed to create image: {w}x{h} exceeds the device limit {n}".
std::expected<GpuTexture, std::string> create_texture(const GpuDevice& dev, std::uint32_t width, std::uint32_t height,
                                                      VkFormat format, VkFilter filter);
std::expected<GpuTexture, std::string> create_texture_with_data(const GpuDevice& dev, std::uint32_t width,
                                                                std::uint32_t height, std::span<const std::uint8_t> bytes,
                                                                VkFormat format, VkFilter filter);
// Every region must hold width x height texels of the texture's format, else nothing is copied.
std::expected<void, std::string> upload_regions(Uploads& uploads, const GpuDevice& dev, const GpuTexture& texture,
                                                std::span<const UploadRegion> regions, VkImageLayout from);
void destroy_texture(const GpuDevice& dev, GpuTexture& texture);
// Waits for the uploads still in flight (before a texture they may write is destroyed).
std::expected<void, std::string> wait_uploads(const GpuDevice& dev, Uploads& uploads);
// Waits for the device, then frees both slots.
void destroy_uploads(const GpuDevice& dev, Uploads& uploads);

struct AtlasPlacement {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Regions of placement width x height x 4 bytes each: a bitmap of the placement's size
// as it is, another size resampled at pixel centres (sample_nearest). `scratch` keeps
// the resampled bytes alive while the regions are used.
std::expected<std::vector<UploadRegion>, std::string> placement_regions(
    std::span<const std::pair<AtlasPlacement, const bitmap::Bitmap*>> items,
    std::vector<std::vector<std::uint8_t>>& scratch);

}  // namespace gfx::window::gpu::renderer::texture
