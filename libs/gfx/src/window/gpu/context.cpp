/*
 * Builds, rebuilds and tears down the Vulkan objects needed to present to a window. `create` goes
 * from loader to instance, surface, device, swapchain and then the per-frame command and sync
 * objects, since each stage needs handles from the one before. Every stage stores its handles in
 * the `VulkanContext` at once, so an early return lets the destructor clean up what exists.
 * `recreate_swapchain` replaces the parts tied to the swapchain, building the new set before it
 * destroys the old one. The `choose_*` functions make their decisions from queried data alone and
 * touch no Vulkan object.
 */
#include "window/gpu/context.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace gfx::window::gpu::context {

// Prefers 8-bit BGRA in UNORM form, where the hardware applies no sRGB encoding on write and
// colour values are stored as the shader outputs them. Failing that, the first format the surface
// lists is used.
std::expected<VkSurfaceFormatKHR, std::string> choose_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
    if (formats.empty()) return std::unexpected(std::string("Failed to get surface formats: the surface lists none"));
    for (const auto& f : formats)
        if (f.format == VK_FORMAT_B8G8R8A8_UNORM && f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return f;
    return formats.front();
}

// With the identity transform nothing has to be drawn rotated. Otherwise the surface's current
// transform is taken and recorded in the `Swapchain`, so that drawing can account for it.
VkSurfaceTransformFlagBitsKHR choose_pre_transform(const VkSurfaceCapabilitiesKHR& caps) {
    if (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) return VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    return caps.currentTransform;
}

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, VkSurfaceTransformFlagBitsKHR transform,
                         std::uint32_t width, std::uint32_t height) {
    // A width of 0xFFFFFFFF is Vulkan's way of saying that the swapchain decides the size. With
    // any other value the surface has a fixed extent and the requested size is ignored.
    if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
    // On a quarter turn the images lie on their side, so a request of 800 by 600 becomes 600 by
    // 800. The swap must come before the clamp, because the limits apply to the final extent.
    if (transform & (VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR | VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR))
        std::swap(width, height);
    return {std::clamp(width, caps.minImageExtent.width, caps.maxImageExtent.width),
            std::clamp(height, caps.minImageExtent.height, caps.maxImageExtent.height)};
}

// Asks for the fewest images the surface allows. A `maxImageCount` of 0 means no upper limit, so
// it must not be treated as a bound; with a minimum of 3 and a maximum of 2 the result is 2.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps) {
    if (caps.maxImageCount != 0 && caps.maxImageCount < caps.minImageCount) return caps.maxImageCount;
    return caps.minImageCount;
}

// Takes the first device, in the order given, that has one queue family able to both draw and
// present. Needing a single family keeps the rest simple: one queue, and swapchain images in
// exclusive sharing mode. Both returned values are indices, the device one into `devices`.
std::optional<DeviceChoice> choose_device(std::span<const DeviceCandidate> devices) {
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const auto& c = devices[d];
        for (std::size_t f = 0; f < c.families.size(); ++f)
            if ((c.families[f].queueFlags & VK_QUEUE_GRAPHICS_BIT) && f < c.presents.size() && c.presents[f])
                return DeviceChoice{d, static_cast<std::uint32_t>(f)};
    }
    return std::nullopt;
}

// Prints the time since the previous step, not since the start. The clock moves on even when
// printing is off.
void startup_step(bool enabled, const char* step, StepClock& clock) {
    const auto now = std::chrono::steady_clock::now();
    if (enabled) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - clock).count();
        const float ms = static_cast<float>(static_cast<double>(ns) / 1e9) * 1000.0f;
        std::fputs(fmt::format("gfx-startup: gpu {} +{:.1f}ms\n", step, ms).c_str(), stderr);
    }
    clock = now;
}

// Also runs on a context that `create` left half built, so each handle is tested before use. That
// relies on failed creation calls leaving their handle null.
VulkanContext::~VulkanContext() {
    if (device) {
        // The GPU may still be using the semaphores, command buffer and images; Vulkan forbids
        // destroying them until that work has finished.
        dfn.vkDeviceWaitIdle(device);
        if (image_available) dfn.vkDestroySemaphore(device, image_available, nullptr);
        for (auto s : render_finished) dfn.vkDestroySemaphore(device, s, nullptr);
        if (frame_fence) dfn.vkDestroyFence(device, frame_fence, nullptr);
        // Destroying the pool also frees the command buffer allocated from it.
        if (command_pool) dfn.vkDestroyCommandPool(device, command_pool, nullptr);
        for (auto v : image_views) dfn.vkDestroyImageView(device, v, nullptr);
        if (swapchain.swapchain) scfn.vkDestroySwapchainKHR(device, swapchain.swapchain, nullptr);
    }
    // Vulkan requires the swapchain to be gone before its surface, and the surface before the
    // instance.
    if (surface) sfn.vkDestroySurfaceKHR(instance, surface, nullptr);
    if (device) dfn.vkDestroyDevice(device, nullptr);
    if (instance) ifn.vkDestroyInstance(instance, nullptr);
    // Comes last because the destroy functions called above are reached through the loaded
    // library.
    unload_loader(loader);
}

// Creates a swapchain for the surface's present state and returns it with its images, extent,
// format and transform. The old chain is only handed to Vulkan as a hint for reuse; the caller
// still owns it and must destroy it. `old_retired` tells the caller, even on failure, that the old
// chain can't be passed again.
std::expected<Swapchain, std::string> create_swapchain(const SurfaceFns& sfn, VkSurfaceKHR surface,
                                                       VkPhysicalDevice physical, const SwapchainFns& scfn,
                                                       VkDevice device, VkSwapchainKHR old, std::uint32_t width,
                                                       std::uint32_t height, bool* old_retired) {
    VkSurfaceCapabilitiesKHR caps{};
    if (auto r = sfn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to get surface capabilities: ", r));
    std::uint32_t count = 0;
    if (auto r = sfn.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, nullptr); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to get surface formats: ", r));
    std::vector<VkSurfaceFormatKHR> formats(count);
    // `VK_INCOMPLETE` is accepted because a partial list is still enough to choose from. The
    // second call may write fewer entries than were counted, hence the resize after it.
    if (auto r = sfn.vkGetPhysicalDeviceSurfaceFormatsKHR(physical, surface, &count, formats.data());
        r != VK_SUCCESS && r != VK_INCOMPLETE)
        return std::unexpected(vk_error("Failed to get surface formats: ", r));
    formats.resize(count);
    auto format = choose_surface_format(formats);
    if (!format) return std::unexpected(format.error());
    const auto transform = choose_pre_transform(caps);
    const auto extent = choose_extent(caps, transform, width, height);

    VkSwapchainCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = surface;
    info.minImageCount = choose_image_count(caps);
    info.imageFormat = format->format;
    info.imageColorSpace = format->colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    // The images can only be drawn to as colour attachments; copying into or out of them would
    // need further usage flags here.
    info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = transform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // FIFO is the one present mode that Vulkan requires wherever presentation is supported, so no
    // query is needed. It waits for vertical blank and does not tear.
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    info.oldSwapchain = old;
    Swapchain sc;
    // Vulkan retires the old chain with this call, whatever its outcome.
    if (old_retired && old != VK_NULL_HANDLE) *old_retired = true;
    if (auto r = scfn.vkCreateSwapchainKHR(device, &info, nullptr, &sc.swapchain); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to create swapchain: ", r));
    std::uint32_t n = 0;
    VkResult r = scfn.vkGetSwapchainImagesKHR(device, sc.swapchain, &n, nullptr);
    if (r == VK_SUCCESS) {
        sc.images.resize(n);
        r = scfn.vkGetSwapchainImagesKHR(device, sc.swapchain, &n, sc.images.data());
        sc.images.resize(n);
    }
    // Unlike the format query, `VK_INCOMPLETE` counts as a failure: views, semaphores and `primed`
    // flags are indexed by image, so the list must be complete. The new chain has no owner yet and
    // is destroyed here.
    if (r != VK_SUCCESS) {
        scfn.vkDestroySwapchainKHR(device, sc.swapchain, nullptr);
        return std::unexpected(vk_error("Failed to get swapchain images: ", r));
    }
    // The extent actually used is stored, which can differ from the width and height passed in.
    sc.width = extent.width;
    sc.height = extent.height;
    sc.format = static_cast<std::uint32_t>(format->format);
    sc.transform = static_cast<std::uint32_t>(transform);
    return sc;
}

// Makes one view per image in the same order, so an acquired image index also selects its view. On
// failure the views made so far are destroyed and the caller has nothing to clean up.
std::expected<std::vector<VkImageView>, std::string> create_image_views(const DeviceFns& dfn, VkDevice device,
                                                                        std::span<const VkImage> images,
                                                                        std::uint32_t format) {
    std::vector<VkImageView> views;
    for (VkImage image : images) {
        VkImageViewCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        info.image = image;
        info.viewType = VK_IMAGE_VIEW_TYPE_2D;
        info.format = static_cast<VkFormat>(format);
        // Colour aspect, one mip level from 0 and one array layer from 0, matching the single
        // layer the swapchain is created with.
        info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView view{};
        if (auto r = dfn.vkCreateImageView(device, &info, nullptr, &view); r != VK_SUCCESS) {
            for (auto v : views) dfn.vkDestroyImageView(device, v, nullptr);
            return std::unexpected(vk_error("Failed to create image view: ", r));
        }
        views.push_back(view);
    }
    return views;
}

// All or nothing, like the views: if one creation fails, the earlier semaphores are destroyed
// before the error is returned.
std::expected<std::vector<VkSemaphore>, std::string> create_semaphores(const DeviceFns& dfn, VkDevice device,
                                                                       std::size_t count) {
    std::vector<VkSemaphore> out;
    VkSemaphoreCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    for (std::size_t i = 0; i < count; ++i) {
        VkSemaphore s{};
        if (auto r = dfn.vkCreateSemaphore(device, &info, nullptr, &s); r != VK_SUCCESS) {
            for (auto x : out) dfn.vkDestroySemaphore(device, x, nullptr);
            return std::unexpected(vk_error("Failed to create semaphore: ", r));
        }
        out.push_back(s);
    }
    return out;
}

// Records the first layout transition of a swapchain image, once per image. Returns true if a
// barrier was recorded, and false if the image was already primed or the index is out of range.
bool prime_layouts(VulkanContext& ctx, VkCommandBuffer cmd, std::uint32_t image_index) {
    if (image_index >= ctx.primed.size() || ctx.primed[image_index]) return false;
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    // There are no earlier writes to make available, because the old contents are discarded.
    b.srcAccessMask = 0;
    b.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Leaving `UNDEFINED` lets the driver throw the image's contents away, so doing this again
    // later could lose a finished picture. Ending in the present layout gives a new image the same
    // starting layout as one that has already been shown.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // No queue ownership transfer takes place; one family does both the drawing and the
    // presenting.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = ctx.swapchain.images[image_index];
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    // The frame waits on the acquire semaphore at COLOR_ATTACHMENT_OUTPUT: starting the
    // barrier at that stage chains the transition after the image is really free.
    ctx.dfn.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                 VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 1, &b);
    // Set when the barrier is recorded, not when it runs, so the command buffer has to be
    // submitted for the flag to be true of the image.
    ctx.primed[image_index] = true;
    return true;
}

namespace {

std::expected<void, std::string> create_instance(VulkanContext& ctx, platform::Window& window) {
    auto exts = window.vulkan_instance_extensions();
    if (!exts) return std::unexpected("Failed to create instance: " + exts.error());
    std::vector<const char*> names;
    // Only pointers are collected; the strings stay owned by `exts`, which must outlive the
    // `vkCreateInstance` call.
    for (const auto& e : *exts) names.push_back(e.c_str());
    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "gfx";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "No Engine";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();
    if (auto r = ctx.loader.vkCreateInstance(&info, nullptr, &ctx.instance); r != VK_SUCCESS) {
        // Resets the handle so that the destructor does not try to destroy an instance that was
        // never made.
        ctx.instance = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create instance: ", r));
    }
    return {};
}

// Gathers the queue families of each device and whether they can present to `ctx.surface`, then
// leaves the decision to `choose_device`. The surface must therefore exist before this is called.
std::expected<void, std::string> choose_physical_device(VulkanContext& ctx) {
    std::uint32_t n = 0;
    VkResult r = ctx.ifn.vkEnumeratePhysicalDevices(ctx.instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devices;
    if (r == VK_SUCCESS) {
        devices.resize(n);
        r = ctx.ifn.vkEnumeratePhysicalDevices(ctx.instance, &n, devices.data());
        devices.resize(n);
    }
    if (r != VK_SUCCESS && r != VK_INCOMPLETE)
        return std::unexpected(vk_error("Failed to enumerate physical devices: ", r));
    std::vector<DeviceCandidate> candidates;
    for (VkPhysicalDevice d : devices) {
        DeviceCandidate c;
        std::uint32_t fams = 0;
        ctx.ifn.vkGetPhysicalDeviceQueueFamilyProperties(d, &fams, nullptr);
        c.families.resize(fams);
        ctx.ifn.vkGetPhysicalDeviceQueueFamilyProperties(d, &fams, c.families.data());
        c.families.resize(fams);
        for (std::uint32_t f = 0; f < fams; ++f) {
            VkBool32 ok = VK_FALSE;
            // A query that fails is counted as no support, so one faulty answer rules out that
            // family without ending the search.
            const bool answered =
                ctx.sfn.vkGetPhysicalDeviceSurfaceSupportKHR(d, f, ctx.surface, &ok) == VK_SUCCESS;
            c.presents.push_back(answered && ok);
        }
        // Candidates are added in the order of `devices`, which is why the chosen index can be
        // used on that list below.
        candidates.push_back(std::move(c));
    }
    const auto choice = choose_device(candidates);
    if (!choice) return std::unexpected(std::string("Could not find suitable physical device"));
    ctx.physical_device = devices[choice->device];
    ctx.queue_family = choice->family;
    return {};
}

// Creates the logical device with a single queue from the chosen family. The swapchain extension
// must be enabled here, or the functions that `load_swapchain_fns` looks up would not be
// available.
std::expected<void, std::string> create_device(VulkanContext& ctx) {
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    q.queueFamilyIndex = ctx.queue_family;
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    const char* ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &q;
    info.enabledExtensionCount = 1;
    info.ppEnabledExtensionNames = &ext;
    if (auto r = ctx.ifn.vkCreateDevice(ctx.physical_device, &info, nullptr, &ctx.device); r != VK_SUCCESS) {
        ctx.device = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create logical device: ", r));
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<VulkanContext>, std::string> create(platform::Window& window,
                                                                   const CreateOptions& options) {
    auto ctx = std::make_unique<VulkanContext>();
    auto loader = load_loader(options.loader_name);
    if (!loader) return std::unexpected(loader.error());
    ctx->loader = *loader;
    // The three wrap hooks each run right after their function table is loaded and before it is
    // first used, so a replacement sees the calls from the start.
    if (options.wrap_loader) options.wrap_loader(ctx->loader);

    const bool debug = std::getenv("GFX_DEBUG_STARTUP") != nullptr;
    StepClock clock = std::chrono::steady_clock::now();

    if (auto r = create_instance(*ctx, window); !r) return std::unexpected(r.error());
    ctx->ifn = load_instance_fns(ctx->loader, ctx->instance);
    ctx->sfn = load_surface_fns(ctx->loader, ctx->instance);
    if (options.wrap_instance) options.wrap_instance(ctx->ifn, ctx->sfn);
    startup_step(debug, "instance", clock);

    // The surface comes before the device because device selection asks which queue families can
    // present to it.
    auto surface = window.create_vulkan_surface(static_cast<void*>(ctx->instance));
    if (!surface) return std::unexpected(surface.error());
    ctx->surface = reinterpret_cast<VkSurfaceKHR>(*surface);
    startup_step(debug, "surface", clock);

    if (auto r = choose_physical_device(*ctx); !r) return std::unexpected(r.error());
    if (auto r = create_device(*ctx); !r) return std::unexpected(r.error());
    // Loaded straight after the device is made: once `device` is set, the destructor calls through
    // these tables.
    ctx->dfn = load_device_fns(ctx->ifn, ctx->device);
    ctx->scfn = load_swapchain_fns(ctx->ifn, ctx->device);
    if (options.wrap_device) options.wrap_device(ctx->dfn, ctx->scfn);
    startup_step(debug, "device", clock);
    ctx->dfn.vkGetDeviceQueue(ctx->device, ctx->queue_family, 0, &ctx->queue);

    const auto [w, h] = window.inner_size();
    auto sc = create_swapchain(ctx->sfn, ctx->surface, ctx->physical_device, ctx->scfn, ctx->device, VK_NULL_HANDLE,
                               w, h);
    if (!sc) return std::unexpected(sc.error());
    ctx->swapchain = std::move(*sc);
    auto views = create_image_views(ctx->dfn, ctx->device, ctx->swapchain.images, ctx->swapchain.format);
    if (!views) return std::unexpected(views.error());
    ctx->image_views = std::move(*views);
    // New images start in an undefined layout, so none counts as primed yet.
    ctx->primed.assign(ctx->swapchain.images.size(), false);
    startup_step(debug, "swapchain", clock);

    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets the single command buffer be reset and recorded again on its own, without resetting the
    // whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = ctx->queue_family;
    if (auto r = ctx->dfn.vkCreateCommandPool(ctx->device, &pool, nullptr, &ctx->command_pool); r != VK_SUCCESS) {
        ctx->command_pool = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create command pool: ", r));
    }
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = ctx->command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    if (auto r = ctx->dfn.vkAllocateCommandBuffers(ctx->device, &alloc, &ctx->command_buffer); r != VK_SUCCESS) {
        ctx->command_buffer = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to allocate command buffers: ", r));
    }
    // The acquire semaphore has to be chosen before the image index is known, so it can't be one
    // per image.
    auto avail = create_semaphores(ctx->dfn, ctx->device, 1);
    if (!avail) return std::unexpected(avail.error());
    ctx->image_available = avail->front();
    // One per image, because presentation may still be waiting on a semaphore after the frame's
    // fence has signalled. Acquiring the same image again shows that its semaphore is free for
    // reuse.
    auto finished = create_semaphores(ctx->dfn, ctx->device, ctx->swapchain.images.size());
    if (!finished) return std::unexpected(finished.error());
    ctx->render_finished = std::move(*finished);
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Starts signalled so that a wait before the first frame returns at once, although nothing has
    // been submitted yet.
    fence.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (auto r = ctx->dfn.vkCreateFence(ctx->device, &fence, nullptr, &ctx->frame_fence); r != VK_SUCCESS) {
        ctx->frame_fence = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create fence: ", r));
    }
    // Swap-chain images are primed by the frame that first acquires each of them.
    return ctx;
}

// Replaces the swapchain, its views and the per-image semaphores, for instance at a new size. If
// any step fails, the context keeps its old objects and the new ones are destroyed, so the call
// can be repeated.
std::expected<void, std::string> recreate_swapchain(VulkanContext& ctx, std::uint32_t width, std::uint32_t height) {
    if (auto r = ctx.dfn.vkDeviceWaitIdle(ctx.device); r != VK_SUCCESS)
        return std::unexpected(vk_error("Failed waiting for device idle: ", r));
    // Vulkan does not accept a retired chain as the old one. If an earlier attempt retired it and
    // then failed, null is passed instead, while the retired chain stays in the context until it
    // is destroyed below.
    auto sc = create_swapchain(ctx.sfn, ctx.surface, ctx.physical_device, ctx.scfn, ctx.device,
                               ctx.swapchain_retired ? VK_NULL_HANDLE : ctx.swapchain.swapchain, width, height,
                               &ctx.swapchain_retired);
    if (!sc) return std::unexpected(sc.error());
    auto views = create_image_views(ctx.dfn, ctx.device, sc->images, sc->format);
    if (!views) {
        // Until the new objects are moved into the context the destructor doesn't know of them, so
        // each failure path has to destroy them itself.
        ctx.scfn.vkDestroySwapchainKHR(ctx.device, sc->swapchain, nullptr);
        return std::unexpected(views.error());
    }
    // Semaphores are made before anything old goes, so a failure leaves the old set whole.
    auto finished = create_semaphores(ctx.dfn, ctx.device, sc->images.size());
    if (!finished) {
        for (auto v : *views) ctx.dfn.vkDestroyImageView(ctx.device, v, nullptr);
        ctx.scfn.vkDestroySwapchainKHR(ctx.device, sc->swapchain, nullptr);
        return std::unexpected(finished.error());
    }
    // The old views go before the chain that owns their images. The idle wait at the top is what
    // allows these objects to be destroyed here.
    for (auto v : ctx.image_views) ctx.dfn.vkDestroyImageView(ctx.device, v, nullptr);
    ctx.scfn.vkDestroySwapchainKHR(ctx.device, ctx.swapchain.swapchain, nullptr);
    for (auto s : ctx.render_finished) ctx.dfn.vkDestroySemaphore(ctx.device, s, nullptr);
    ctx.swapchain = std::move(*sc);
    ctx.image_views = std::move(*views);
    ctx.render_finished = std::move(*finished);
    // The flag describes the chain now held, which is new and can serve as the old one next time.
    ctx.swapchain_retired = false;
    // The image count may have changed, and the new images have undefined layouts, so the flags
    // are rebuilt rather than kept.
    ctx.primed.assign(ctx.swapchain.images.size(), false);
    return {};
}

}  // namespace gfx::window::gpu::context
