#pragma once
// One Vulkan context per window: instance, surface, device with one queue, the
// swap chain and its views, one command pool and buffer, and one frame in flight.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gfx/window/platform.hpp"
#include "window/gpu/vk.hpp"

namespace gfx::window::gpu::context {

// ---- Choices, kept apart from the calls that gather their inputs ----

// (B8G8R8A8_UNORM, SRGB_NONLINEAR) when listed, else the first entry; an empty list is an error.
std::expected<VkSurfaceFormatKHR, std::string> choose_surface_format(std::span<const VkSurfaceFormatKHR> formats);
// Identity when supported, else the current transform.
VkSurfaceTransformFlagBitsKHR choose_pre_transform(const VkSurfaceCapabilitiesKHR& caps);
// A defined current extent as it is; else the caller's size (exchanged for a quarter turn), clamped.
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& caps, VkSurfaceTransformFlagBitsKHR transform,
                         std::uint32_t width, std::uint32_t height);
// The minimum image count, capped by a non-zero maximum.
std::uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& caps);

// What device choice looks at: each family's flags and whether it presents to the surface.
struct DeviceCandidate {
    std::vector<VkQueueFamilyProperties> families;
    std::vector<bool> presents;  // one per family; a failed query counts as false
};
struct DeviceChoice {
    std::size_t device;
    std::uint32_t family;
};
// The first (device, family) in order with graphics and presentation.
std::optional<DeviceChoice> choose_device(std::span<const DeviceCandidate> devices);

// ---- The context ----

struct Swapchain {
    std::vector<VkImage> images;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    std::uint32_t width = 0, height = 0;
    std::uint32_t format = 0;
    std::uint32_t transform = 0;
};

// Chosen entries of the tables may be replaced after each table is loaded (tests
// wrap them to script failures); the loader's library name may be changed.
struct CreateOptions {
    const char* loader_name = "libvulkan.so.1";
    std::function<void(Loader&)> wrap_loader;
    std::function<void(InstanceFns&, SurfaceFns&)> wrap_instance;
    std::function<void(DeviceFns&, SwapchainFns&)> wrap_device;
};

struct VulkanContext {
    Loader loader;
    VkInstance instance = VK_NULL_HANDLE;
    InstanceFns ifn;
    SurfaceFns sfn;
    VkDevice device = VK_NULL_HANDLE;
    DeviceFns dfn;
    SwapchainFns scfn;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    Swapchain swapchain;
    // Set when a failed rebuild got as far as vkCreateSwapchainKHR: the current chain is
    // then retired (it may still present, no longer acquire) and cannot be an old chain again.
    bool swapchain_retired = false;
    std::vector<VkImageView> image_views;
    // One flag per swap-chain image: set once a frame moved it out of UNDEFINED.
    // Cleared by every (re)build; an image may only be touched after it was acquired.
    std::vector<bool> primed;
    std::vector<VkSemaphore> render_finished;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command_buffer = VK_NULL_HANDLE;
    VkSemaphore image_available = VK_NULL_HANDLE;
    VkFence frame_fence = VK_NULL_HANDLE;

    VulkanContext() = default;
    VulkanContext(const VulkanContext&) = delete;
    VulkanContext& operator=(const VulkanContext&) = delete;
    ~VulkanContext();  // waits for the device, then destroys everything in order
};

std::expected<std::unique_ptr<VulkanContext>, std::string> create(platform::Window& window,
                                                                   const CreateOptions& options = {});
std::expected<void, std::string> recreate_swapchain(VulkanContext& ctx, std::uint32_t width, std::uint32_t height);

std::expected<Swapchain, std::string> create_swapchain(const SurfaceFns& sfn, VkSurfaceKHR surface,
                                                       VkPhysicalDevice physical, const SwapchainFns& scfn,
                                                       VkDevice device, VkSwapchainKHR old, std::uint32_t width,
                                                       std::uint32_t height, bool* old_retired = nullptr);
std::expected<std::vector<VkImageView>, std::string> create_image_views(const DeviceFns& dfn, VkDevice device,
                                                                        std::span<const VkImage> images,
                                                                        std::uint32_t format);
std::expected<std::vector<VkSemaphore>, std::string> create_semaphores(const DeviceFns& dfn, VkDevice device,
                                                                       std::size_t count);
// Records UNDEFINED -> PRESENT_SRC for an acquired image not yet primed into the frame's
// command buffer (which is recording), ordered after the acquire semaphore's wait at
// COLOR_ATTACHMENT_OUTPUT; marks it primed. Answers whether it recorded the barrier
// (the frame then draws that image whole).
bool prime_layouts(VulkanContext& ctx, VkCommandBuffer cmd, std::uint32_t image_index);

using StepClock = std::chrono::steady_clock::time_point;
// "gfx-startup: gpu {step} +{ms}ms" on standard error when enabled; restarts the clock either way.
void startup_step(bool enabled, const char* step, StepClock& clock);

}  // namespace gfx::window::gpu::context
