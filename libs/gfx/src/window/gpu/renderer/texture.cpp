/*
 * Creates and frees Vulkan buffers and textures and copies pixels into them through staging
 * buffers that the CPU can write. Every call goes through the function table held in GpuDevice,
 * and failures come back as text. A texture is filled either by create_texture_with_data, which
 * blocks until the queue is idle, or by upload_regions, which returns after submission and
 * alternates between two reusable slots. Both leave the image in the shader-read layout.
 * placement_regions turns atlas placements into the regions that upload_regions takes, and
 * destroy_uploads must run while the device and command pool still exist.
 */
#include "window/gpu/renderer/texture.hpp"

#include <fmt/format.h>

#include <cstring>

namespace gfx::window::gpu::renderer {

// Caches what the helpers below need, so that they don't query the physical device again. Only the
// address of `dfn` is kept, so the table must outlive the GpuDevice. extra_image_usage isn't
// filled in here, though create_texture adds it to the usage of each image.
GpuDevice read_device(const InstanceFns& ifn, VkPhysicalDevice physical, const DeviceFns& dfn, VkDevice device,
                      VkCommandPool pool, VkQueue queue) {
    GpuDevice d;
    d.dfn = &dfn;
    d.device = device;
    d.command_pool = pool;
    d.queue = queue;
    ifn.vkGetPhysicalDeviceMemoryProperties(physical, &d.memory);
    VkPhysicalDeviceProperties props{};
    ifn.vkGetPhysicalDeviceProperties(physical, &props);
    d.max_image_dimension = props.limits.maxImageDimension2D;
    d.cpu = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    return d;
}

// Returns the lowest index whose bit is set in `type_mask` and whose flags contain all of
// `required`; extra flags don't disqualify a type. With mask 0b0110 and both types 1 and 2
// suitable the result is 1, and type 0 isn't considered.
std::expected<std::uint32_t, std::string> find_memory_type(const VkPhysicalDeviceMemoryProperties& props,
                                                           std::uint32_t type_mask, VkMemoryPropertyFlags required) {
    // The bound of 32 keeps the shift below within the width of the 32-bit mask.
    for (std::uint32_t i = 0; i < props.memoryTypeCount && i < 32; ++i)
        if ((type_mask & (1u << i)) && (props.memoryTypes[i].propertyFlags & required) == required) return i;
    return std::unexpected(std::string("Failed to find suitable memory type"));
}

namespace {

// Memory of a type with `props` for an object with the requirements `req`; a failed
// allocation fails with `alloc_failed` and the result.
std::expected<VkDeviceMemory, std::string> allocate_memory(const GpuDevice& dev, const VkMemoryRequirements& req,
                                                           VkMemoryPropertyFlags props, const char* alloc_failed) {
    // A missing memory type is reported with its own text, without the `alloc_failed` prefix.
    auto type = find_memory_type(dev.memory, req.memoryTypeBits, props);
    if (!type) return std::unexpected(type.error());
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's size is used and not the caller's, since padding and alignment can make it
    // larger. Each object gets an allocation of its own, which is why the callers bind at offset
    // 0.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = *type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (auto r = dev.dfn->vkAllocateMemory(dev.device, &alloc, nullptr, &memory); r != VK_SUCCESS)
        return std::unexpected(vk_error(alloc_failed, r));
    return memory;
}

}  // namespace

// Creates the buffer, asks for its memory requirements, then allocates and binds. Whatever was
// made before a failing step is released, so an error leaves nothing for the caller to free. The
// memory is host visible and coherent: the CPU can map it and its writes need no explicit flush.
std::expected<GpuBuffer, std::string> create_buffer(const GpuDevice& dev, VkDeviceSize size,
                                                    VkBufferUsageFlags usage) {
    const auto& f = *dev.dfn;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    GpuBuffer b;
    if (auto r = f.vkCreateBuffer(dev.device, &info, nullptr, &b.buffer); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to create buffer: ", r));
    VkMemoryRequirements req{};
    f.vkGetBufferMemoryRequirements(dev.device, b.buffer, &req);
    auto memory = allocate_memory(dev, req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                  "Failed to allocate buffer memory: ");
    if (!memory) {
        destroy_buffer(dev, b);
        return std::unexpected(std::move(memory.error()));
    }
    b.memory = *memory;
    if (auto r = f.vkBindBufferMemory(dev.device, b.buffer, b.memory, 0); r != VK_SUCCESS) {
        destroy_buffer(dev, b);
        return std::unexpected(vk_error("Failed to bind buffer memory: ", r));
    }
    return b;
}

// Handles partly built buffers, since null handles are skipped, and clears the struct so that a
// second call does nothing. It doesn't wait for the GPU: the caller must know that no submitted
// work still uses the buffer.
void destroy_buffer(const GpuDevice& dev, GpuBuffer& b) {
    if (b.buffer) dev.dfn->vkDestroyBuffer(dev.device, b.buffer, nullptr);
    if (b.memory) dev.dfn->vkFreeMemory(dev.device, b.memory, nullptr);
    b = GpuBuffer{};
}

}  // namespace gfx::window::gpu::renderer

namespace gfx::window::gpu::renderer::texture {

namespace {

// The one mip level and one array layer that create_texture gives its images. Barriers and views
// share this range, so adding mip levels or layers means changing it too.
constexpr VkImageSubresourceRange kColour = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Describes a layout change of the whole image without a queue family transfer. `src` names the
// accesses to be made available and `dst` those that must see them; the pipeline stages are chosen
// by the caller in vkCmdPipelineBarrier.
VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                                   VkAccessFlags dst) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = kColour;
    return b;
}

// Expects the image in the transfer-destination layout, so it is recorded after the copies. The
// barrier also orders fragment shader reads in later submissions to the same queue after the copy,
// which lets upload_regions return without waiting on the CPU.
void to_shader_read(const DeviceFns& f, VkCommandBuffer cmd, VkImage image) {
    const auto b = image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &b);
}

// Row length and image height stay 0, which tells Vulkan that the rows are tightly packed at the
// region's own width. A source with padded rows would come out skewed.
VkBufferImageCopy copy_region(VkDeviceSize offset, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                              std::uint32_t h) {
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), 0};
    c.imageExtent = {w, h, 1};
    return c;
}

}  // namespace

// Any format not listed counts as 4 bytes. A format of another size must be added here before use,
// because the size checks of both upload paths and the staging offsets depend on this value.
std::uint32_t bytes_per_texel(VkFormat format) {
    switch (format) {
        case VK_FORMAT_R8_UNORM: return 1;
        case VK_FORMAT_R8G8_UNORM: return 2;
        default: return 4;
    }
}

// Makes an image with its own device-local memory, a view and a sampler, but no contents: the
// image is still in the undefined layout, so its first upload must start from
// VK_IMAGE_LAYOUT_UNDEFINED. An error at any step releases the handles made so far.
std::expected<GpuTexture, std::string> create_texture(const GpuDevice& dev, std::uint32_t width, std::uint32_t height,
                                                      VkFormat format, VkFilter filter) {
    // Checked before any Vulkan call, because an extent of zero or above the device limit isn't
    // valid for vkCreateImage. A side exactly equal to the limit is accepted.
    if (width == 0 || height == 0 || width > dev.max_image_dimension || height > dev.max_image_dimension)
        return std::unexpected(fmt::format("Failed to create image: {}x{} exceeds the device limit {}", width, height,
                                           dev.max_image_dimension));
    const auto& f = *dev.dfn;
    GpuTexture t;
    t.width = width;
    t.height = height;
    t.format = format;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is needed for the staging copies and sampled for the shader reads;
    // without either flag the matching step would be invalid.
    info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | dev.extra_image_usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (auto r = f.vkCreateImage(dev.device, &info, nullptr, &t.image); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to create image: ", r));
    VkMemoryRequirements req{};
    f.vkGetImageMemoryRequirements(dev.device, t.image, &req);
    auto memory = allocate_memory(dev, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, "Failed to allocate image memory: ");
    if (!memory) {
        destroy_texture(dev, t);
        return std::unexpected(std::move(memory.error()));
    }
    t.memory = *memory;
    if (auto r = f.vkBindImageMemory(dev.device, t.image, t.memory, 0); r != VK_SUCCESS) {
        destroy_texture(dev, t);
        return std::unexpected(vk_error("Failed to bind image memory: ", r));
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = t.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = kColour;
    if (auto r = f.vkCreateImageView(dev.device, &view, nullptr, &t.view); r != VK_SUCCESS) {
        // A failed create call may leave its output undefined. Nulling the handle keeps
        // destroy_texture from destroying something that was never made; the sampler below is
        // treated the same way.
        t.view = VK_NULL_HANDLE;
        destroy_texture(dev, t);
        return std::unexpected(vk_error("Failed to create image view: ", r));
    }
    VkSamplerCreateInfo s{};
    s.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    s.magFilter = filter;
    s.minFilter = filter;
    s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    // Coordinates beyond the edge repeat the border texel, so linear filtering at one side doesn't
    // blend in texels from the opposite side.
    s.addressModeU = s.addressModeV = s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    // Anisotropy and comparison stay disabled and no address mode uses a border, so this value and
    // the next two don't affect sampling.
    s.maxAnisotropy = 1.0f;
    s.compareOp = VK_COMPARE_OP_ALWAYS;
    s.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    if (auto r = f.vkCreateSampler(dev.device, &s, nullptr, &t.sampler); r != VK_SUCCESS) {
        t.sampler = VK_NULL_HANDLE;
        destroy_texture(dev, t);
        return std::unexpected(vk_error("Failed to create sampler: ", r));
    }
    return t;
}

// Destroys the view before its image and the image before the memory bound to it. Null handles are
// skipped and the struct is cleared, so partly built textures and repeated calls both work. As
// with destroy_buffer, the GPU must be done with it.
void destroy_texture(const GpuDevice& dev, GpuTexture& t) {
    const auto& f = *dev.dfn;
    if (t.sampler) f.vkDestroySampler(dev.device, t.sampler, nullptr);
    if (t.view) f.vkDestroyImageView(dev.device, t.view, nullptr);
    if (t.image) f.vkDestroyImage(dev.device, t.image, nullptr);
    if (t.memory) f.vkFreeMemory(dev.device, t.memory, nullptr);
    t = GpuTexture{};
}

// Builds a texture and fills it whole in one blocking call, with a temporary staging buffer and
// command buffer. On success the image is ready for sampling; on failure the texture is destroyed
// before returning.
std::expected<GpuTexture, std::string> create_texture_with_data(const GpuDevice& dev, std::uint32_t width,
                                                                std::uint32_t height, std::span<const std::uint8_t> bytes,
                                                                VkFormat format, VkFilter filter) {
    // Computed in 64 bits so large sides don't wrap. A 3x2 RGBA texture needs 3 * 2 * 4 = 24
    // bytes, and both shorter and longer data are refused. A zero side with empty data passes this
    // check but is then rejected by create_texture.
    const std::uint64_t need = std::uint64_t{width} * height * bytes_per_texel(format);
    if (bytes.size() != need)
        return std::unexpected(fmt::format("texture data of {}x{} needs {} bytes, got {}", width, height, need,
                                           bytes.size()));
    auto tex = create_texture(dev, width, height, format, filter);
    if (!tex) return tex;
    const auto& f = *dev.dfn;
    auto fail = [&](std::string text) -> std::expected<GpuTexture, std::string> {
        destroy_texture(dev, *tex);
        return std::unexpected(std::move(text));
    };
    auto staging = create_buffer(dev, bytes.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!staging) return fail(staging.error());
    // Frees the staging buffer on every way out, including success, where the queue has already
    // gone idle.
    struct StagingGuard {
        const GpuDevice& dev;
        GpuBuffer& b;
        ~StagingGuard() { destroy_buffer(dev, b); }
    } guard{dev, *staging};
    void* map = nullptr;
    if (auto r = f.vkMapMemory(dev.device, staging->memory, 0, bytes.size(), 0, &map); r != VK_SUCCESS)
        return fail(vk_error("Failed to map staging memory: ", r));
    std::memcpy(map, bytes.data(), bytes.size());
    f.vkUnmapMemory(dev.device, staging->memory);

    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = dev.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd{};
    if (auto r = f.vkAllocateCommandBuffers(dev.device, &alloc, &cmd); r != VK_SUCCESS)
        return fail(vk_error("Failed to allocate command buffers: ", r));
    // Declared after the staging guard and so destroyed first: the command buffer goes before the
    // buffer its copy refers to.
    struct CmdGuard {
        const GpuDevice& dev;
        VkCommandBuffer cmd;
        ~CmdGuard() { dev.dfn->vkFreeCommandBuffers(dev.device, dev.command_pool, 1, &cmd); }
    } cmd_guard{dev, cmd};
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto r = f.vkBeginCommandBuffer(cmd, &begin); r != VK_SUCCESS)
        return fail(vk_error("Failed to begin command buffer: ", r));
    // Starting from the undefined layout lets the driver discard the old contents, which is fine
    // because the copy below covers the whole image. There are no earlier accesses to wait for,
    // hence source access 0 and the top-of-pipe stage.
    const auto to_dst = image_barrier(tex->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                                      VK_ACCESS_TRANSFER_WRITE_BIT);
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &to_dst);
    const auto copy = copy_region(0, 0, 0, width, height);
    f.vkCmdCopyBufferToImage(cmd, staging->buffer, tex->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    to_shader_read(f, cmd, tex->image);
    if (auto r = f.vkEndCommandBuffer(cmd); r != VK_SUCCESS) return fail(vk_error("Failed to end command buffer: ", r));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    if (auto r = f.vkQueueSubmit(dev.queue, 1, &submit, VK_NULL_HANDLE); r != VK_SUCCESS)
        return fail(vk_error("Failed to submit queue: ", r));
    // The submission has no fence, so this wait is what allows the guards to free the staging and
    // command buffers on return. It waits for all work on the queue, not just this copy.
    if (auto r = f.vkQueueWaitIdle(dev.queue); r != VK_SUCCESS) return fail(vk_error("Failed to wait queue idle: ", r));
    return tex;
}

// Copies any number of rectangles into one texture with a single submission. `from` must be the
// image's real current layout. The bytes are copied to staging memory before returning, so the
// caller may then release them, but the texture must stay alive until the slot's fence signals.
std::expected<void, std::string> upload_regions(Uploads& uploads, const GpuDevice& dev, const GpuTexture& texture,
                                                std::span<const UploadRegion> regions, VkImageLayout from) {
    if (from != VK_IMAGE_LAYOUT_UNDEFINED && from != VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL)
        return std::unexpected(std::string("Unsupported layout transition"));
    const std::uint32_t bpt = bytes_per_texel(texture.format);
    VkDeviceSize total = 0;
    // All regions are validated before a slot is touched, so one bad region rejects the whole
    // batch without changing anything.
    for (const auto& r : regions) {
        const std::uint64_t need = std::uint64_t{r.width} * r.height * bpt;
        // Comparing against the remaining space avoids the overflow that x + width could have. In
        // a texture 256 wide, a region at x = 200 may be at most 56 wide; 60 is refused. The test
        // of x comes first so that the subtraction can't wrap.
        if (r.bytes.size() != need || r.width == 0 || r.height == 0 || r.x > texture.width ||
            r.width > texture.width - r.x || r.y > texture.height || r.height > texture.height - r.y)
            return std::unexpected(fmt::format("upload region {}x{} at ({}, {}) with {} bytes does not fit a {}x{} "
                                               "texture of {} bytes per texel",
                                               r.width, r.height, r.x, r.y, r.bytes.size(), texture.width,
                                               texture.height, bpt));
        total += need;
    }
    // Nothing is submitted for an empty list, so the image also keeps the layout it had; an
    // undefined one doesn't become readable.
    if (regions.empty()) return {};
    const auto& f = *dev.dfn;
    UploadSlot& slot = uploads.slots[uploads.next];
    // Flips between slots 0 and 1 before anything can fail, so the call after an error uses the
    // other slot. Starting from 0, three uploads use slots 0, 1, 0, and only the third may have to
    // wait, for the first.
    uploads.next ^= 1;
    // A slot gets its fence and command buffer on first use. If either can't be made, the state
    // stays NotCreated and a later call tries again from the start.
    if (slot.state == UploadSlot::State::NotCreated) {
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (auto r = f.vkCreateFence(dev.device, &fi, nullptr, &slot.fence); r != VK_SUCCESS) {
            slot.fence = VK_NULL_HANDLE;
            return std::unexpected(vk_error("Failed to create upload fence: ", r));
        }
        VkCommandBufferAllocateInfo alloc{};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = dev.command_pool;
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        if (auto r = f.vkAllocateCommandBuffers(dev.device, &alloc, &slot.cmd); r != VK_SUCCESS) {
            f.vkDestroyFence(dev.device, slot.fence, nullptr);
            slot.fence = VK_NULL_HANDLE;
            slot.cmd = VK_NULL_HANDLE;
            return std::unexpected(vk_error("Failed to allocate upload command buffer: ", r));
        }
        slot.state = UploadSlot::State::Idle;
    } else if (slot.state == UploadSlot::State::InFlight) {
        // The GPU may still be reading this slot's staging buffer and executing its command
        // buffer. Both are overwritten or replaced below, so the earlier upload must have
        // finished.
        if (auto r = f.vkWaitForFences(dev.device, 1, &slot.fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS)
            return std::unexpected(vk_error("Failed to wait for upload fence: ", r));
        slot.state = UploadSlot::State::Idle;
    }
    // Staging memory grows to exactly the size needed and isn't shrunk here; smaller uploads reuse
    // it with its mapping left open. Capacity drops to 0 before the new allocation and is set only
    // once mapping succeeds, so after a failure the next use of the slot allocates again.
    if (slot.capacity < total) {
        if (slot.mapping) f.vkUnmapMemory(dev.device, slot.staging.memory);
        slot.mapping = nullptr;
        destroy_buffer(dev, slot.staging);
        slot.capacity = 0;
        auto b = create_buffer(dev, total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        if (!b) return std::unexpected(b.error());
        slot.staging = *b;
        if (auto r = f.vkMapMemory(dev.device, slot.staging.memory, 0, total, 0, &slot.mapping); r != VK_SUCCESS) {
            slot.mapping = nullptr;
            destroy_buffer(dev, slot.staging);
            return std::unexpected(vk_error("Failed to map staging memory: ", r));
        }
        slot.capacity = total;
    }
    std::vector<VkBufferImageCopy> copies;
    VkDeviceSize offset = 0;
    auto* dst = static_cast<std::uint8_t*>(slot.mapping);
    // Regions are packed back to back, and each copy records where its bytes start. Two RGBA
    // regions of 2x2 and 3x1 take 16 and 12 bytes, at offsets 0 and 16. Whole texels of one format
    // keep every offset a multiple of the texel size, as Vulkan requires.
    for (const auto& r : regions) {
        std::memcpy(dst + offset, r.bytes.data(), r.bytes.size());
        copies.push_back(copy_region(offset, r.x, r.y, r.width, r.height));
        offset += r.bytes.size();
    }
    // Resetting a single command buffer requires dev.command_pool to have been created with the
    // reset-command-buffer flag.
    if (auto r = f.vkResetCommandBuffer(slot.cmd, 0); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to reset upload command buffer: ", r));
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (auto r = f.vkBeginCommandBuffer(slot.cmd, &begin); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to begin upload command buffer: ", r));
    const bool fresh = from == VK_IMAGE_LAYOUT_UNDEFINED;
    // For a texture already in use, the barrier makes the copy wait for earlier fragment shader
    // reads and keeps the texels outside the regions. From the undefined layout there is nothing
    // to wait for, and texels that no region covers have undefined contents.
    const auto to_dst = image_barrier(texture.image, from, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      fresh ? 0 : VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    f.vkCmdPipelineBarrier(slot.cmd, fresh ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &to_dst);
    f.vkCmdCopyBufferToImage(slot.cmd, slot.staging.buffer, texture.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<std::uint32_t>(copies.size()), copies.data());
    to_shader_read(f, slot.cmd, texture.image);
    if (auto r = f.vkEndCommandBuffer(slot.cmd); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to end upload command buffer: ", r));
    // Reset only once recording has succeeded, so that the earlier error returns leave the fence
    // signalled. It must be unsignalled when passed to vkQueueSubmit.
    if (auto r = f.vkResetFences(dev.device, 1, &slot.fence); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to reset upload fence: ", r));
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &slot.cmd;
    if (auto r = f.vkQueueSubmit(dev.queue, 1, &submit, slot.fence); r != VK_SUCCESS) {
        // The fence was reset and nothing will signal it: make it signalled again so a
        // later wait on this slot cannot hang.
        VkFenceCreateInfo fi{};
        fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        VkFence fresh_fence{};
        // The replacement is made before the old fence is destroyed, so the slot still holds a
        // valid handle if this creation fails as well.
        if (f.vkCreateFence(dev.device, &fi, nullptr, &fresh_fence) == VK_SUCCESS) {
            f.vkDestroyFence(dev.device, slot.fence, nullptr);
            slot.fence = fresh_fence;
        }
        return std::unexpected(vk_error("Failed to submit upload: ", r));
    }
    // Set only after the queue has accepted the work, since this state is what makes
    // upload_regions and wait_uploads wait on the fence.
    slot.state = UploadSlot::State::InFlight;
    return {};
}

// Blocks until the submitted uploads of both slots have finished; their buffers and fences are
// kept for reuse. It stops at the first failed wait, leaving that slot and any later one marked as
// in flight.
std::expected<void, std::string> wait_uploads(const GpuDevice& dev, Uploads& uploads) {
    for (auto& slot : uploads.slots) {
        if (slot.state != UploadSlot::State::InFlight) continue;
        if (auto r = dev.dfn->vkWaitForFences(dev.device, 1, &slot.fence, VK_TRUE, UINT64_MAX); r != VK_SUCCESS)
            return std::unexpected(vk_error("Failed to wait for upload fence: ", r));
        slot.state = UploadSlot::State::Idle;
    }
    return {};
}

void destroy_uploads(const GpuDevice& dev, Uploads& uploads) {
    // Waits for the whole device, whatever the slot states say, because the buffers, command
    // buffers and fences freed below may still be in use.
    dev.dfn->vkDeviceWaitIdle(dev.device);
    for (auto& slot : uploads.slots) {
        if (slot.mapping) dev.dfn->vkUnmapMemory(dev.device, slot.staging.memory);
        destroy_buffer(dev, slot.staging);
        if (slot.cmd) dev.dfn->vkFreeCommandBuffers(dev.device, dev.command_pool, 1, &slot.cmd);
        if (slot.fence) dev.dfn->vkDestroyFence(dev.device, slot.fence, nullptr);
        // Back to the default state with no handles left, so destroying again finds nothing to
        // free.
        slot = UploadSlot{};
    }
    uploads.next = 0;
}

// Turns each placed bitmap into one upload region in the same order; the first unsuitable bitmap
// fails the whole call. The regions only refer to pixel data, held by the bitmaps or by `scratch`,
// so both must stay unchanged until upload_regions has copied them.
std::expected<std::vector<UploadRegion>, std::string> placement_regions(
    std::span<const std::pair<AtlasPlacement, const bitmap::Bitmap*>> items,
    std::vector<std::vector<std::uint8_t>>& scratch) {
    std::vector<UploadRegion> out;
    for (const auto& [p, bmp] : items) {
        if (bmp->is_nv12()) return std::unexpected(std::string("atlas uploads are RGBA8"));
        const std::size_t need = std::size_t{p.width} * p.height * 4;
        // Missing pixels count as 0 bytes, so a bitmap with a nonzero size but no pixels gets the
        // error below instead of a null dereference.
        const std::size_t have = bmp->pixels ? bmp->pixels->size() : 0;
        if (have != std::size_t{bmp->w} * bmp->h * 4 || p.width == 0 || p.height == 0)
            return std::unexpected(fmt::format("atlas bitmap {} has {} bytes for {}x{}", bmp->id, have, bmp->w,
                                               bmp->h));
        // At its original size the bitmap's own pixels are used without a copy.
        if (bmp->w == p.width && bmp->h == p.height) {
            out.push_back({p.x, p.y, p.width, p.height, std::span<const std::uint8_t>(*bmp->pixels)});
            continue;
        }
        // Placed shrunk by the fallback packing: the same nearest samples it packed.
        auto& buf = scratch.emplace_back(need);
        // Samples at pixel centres in coordinates from 0 to 1: for a placement 4 wide, the columns
        // are read at 0.125, 0.375, 0.625 and 0.875.
        for (std::uint32_t i = 0; i < p.height; ++i)
            for (std::uint32_t j = 0; j < p.width; ++j) {
                const std::uint32_t c = bmp->sample_nearest((static_cast<float>(j) + 0.5f) / static_cast<float>(p.width),
                                                            (static_cast<float>(i) + 0.5f) / static_cast<float>(p.height));
                std::uint8_t* d = buf.data() + (std::size_t{i} * p.width + j) * 4;
                // Unpacks with the lowest byte first, whatever the host's byte order: 0x04030201
                // is stored as 01 02 03 04.
                d[0] = static_cast<std::uint8_t>(c);
                d[1] = static_cast<std::uint8_t>(c >> 8);
                d[2] = static_cast<std::uint8_t>(c >> 16);
                d[3] = static_cast<std::uint8_t>(c >> 24);
            }
        // `buf` belongs to `scratch`, and growing the outer vector moves the inner ones without
        // relocating their bytes, so spans from earlier items stay valid.
        out.push_back({p.x, p.y, p.width, p.height, std::span<const std::uint8_t>(buf)});
    }
    return out;
}

}  // namespace gfx::window::gpu::renderer::texture
