/*
 * Opens the Vulkan library at run time and fills the tables of entry points that Vulkan calls are
 * made through. The order follows Vulkan's own dependencies: load_loader yields
 * vkGetInstanceProcAddr and the functions that need no instance, an instance then gives the
 * instance and surface tables, and vkGetDeviceProcAddr from the instance table gives the device
 * and swapchain tables. An entry Vulkan does not offer is left null in its table without an error.
 * Result codes are turned into text for error messages here as well.
 */
#include "window/gpu/vk.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace gfx::window::gpu {

namespace {

struct ResultName {
    VkResult code;
    const char* name;
};

// The one table of result names every error text is written from.
constexpr ResultName kResultNames[] = {
    {VK_SUCCESS, "SUCCESS"},
    {VK_NOT_READY, "NOT_READY"},
    {VK_TIMEOUT, "TIMEOUT"},
    {VK_EVENT_SET, "EVENT_SET"},
    {VK_EVENT_RESET, "EVENT_RESET"},
    {VK_INCOMPLETE, "INCOMPLETE"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "ERROR_OUT_OF_HOST_MEMORY"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "ERROR_OUT_OF_DEVICE_MEMORY"},
    {VK_ERROR_INITIALIZATION_FAILED, "ERROR_INITIALIZATION_FAILED"},
    {VK_ERROR_DEVICE_LOST, "ERROR_DEVICE_LOST"},
    {VK_ERROR_MEMORY_MAP_FAILED, "ERROR_MEMORY_MAP_FAILED"},
    {VK_ERROR_LAYER_NOT_PRESENT, "ERROR_LAYER_NOT_PRESENT"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "ERROR_EXTENSION_NOT_PRESENT"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "ERROR_FEATURE_NOT_PRESENT"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "ERROR_INCOMPATIBLE_DRIVER"},
    {VK_ERROR_TOO_MANY_OBJECTS, "ERROR_TOO_MANY_OBJECTS"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "ERROR_FORMAT_NOT_SUPPORTED"},
    {VK_ERROR_FRAGMENTED_POOL, "ERROR_FRAGMENTED_POOL"},
    {VK_ERROR_UNKNOWN, "ERROR_UNKNOWN"},
    {VK_ERROR_OUT_OF_POOL_MEMORY, "ERROR_OUT_OF_POOL_MEMORY"},
    {VK_ERROR_INVALID_EXTERNAL_HANDLE, "ERROR_INVALID_EXTERNAL_HANDLE"},
    {VK_ERROR_FRAGMENTATION, "ERROR_FRAGMENTATION"},
    {VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS, "ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
    {VK_ERROR_SURFACE_LOST_KHR, "ERROR_SURFACE_LOST_KHR"},
    {VK_ERROR_NATIVE_WINDOW_IN_USE_KHR, "ERROR_NATIVE_WINDOW_IN_USE_KHR"},
    {VK_SUBOPTIMAL_KHR, "SUBOPTIMAL_KHR"},
    {VK_ERROR_OUT_OF_DATE_KHR, "ERROR_OUT_OF_DATE_KHR"},
    {VK_ERROR_INCOMPATIBLE_DISPLAY_KHR, "ERROR_INCOMPATIBLE_DISPLAY_KHR"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "ERROR_VALIDATION_FAILED_EXT"},
    {VK_ERROR_INVALID_SHADER_NV, "ERROR_INVALID_SHADER_NV"},
    {VK_ERROR_NOT_PERMITTED_KHR, "ERROR_NOT_PERMITTED_KHR"},
    {VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT, "ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
};

}  // namespace

std::string result_name(VkResult r) {
    for (const auto& e : kResultNames)
        if (e.code == r) return e.name;
    // Vulkan's error codes are negative, so the cast is to a signed type: an unlisted -1234 reads
    // "-1234".
    return fmt::format("{}", static_cast<std::int32_t>(r));
}

std::string vk_error(std::string_view prefix, VkResult r) { return fmt::format("{}{}", prefix, result_name(r)); }

std::expected<Loader, std::string> load_loader(const char* name) {
    Loader l;
    // RTLD_NOW resolves the library's symbols here, so a broken one fails now and not at a later
    // call; RTLD_LOCAL keeps them out of the global lookup.
    l.library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!l.library) {
        const char* err = dlerror();
        return std::unexpected(fmt::format("Failed to load Vulkan entry: {}", err ? err : "unknown error"));
    }
    l.vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(l.library, "vkGetInstanceProcAddr"));
    if (!l.vkGetInstanceProcAddr) {
        // The message is copied into text before dlclose, which may overwrite dlerror's buffer.
        const char* err = dlerror();
        std::string text = fmt::format("Failed to load Vulkan entry: {}", err ? err : "vkGetInstanceProcAddr missing");
        dlclose(l.library);
        return std::unexpected(std::move(text));
    }
// A null instance is allowed only for Vulkan's global commands, which is why these can be fetched
// before vkCreateInstance.
#define GFX_VK_GLOBAL(name) l.name = reinterpret_cast<PFN_##name>(l.vkGetInstanceProcAddr(nullptr, #name));
    GFX_VK_LOADER_FNS(GFX_VK_GLOBAL)
    GFX_VK_GLOBAL(vkEnumerateInstanceVersion)
#undef GFX_VK_GLOBAL
    return l;
}

// Pointers taken from the library dangle once it is closed, so instances and devices must be gone
// first. The reset makes a second call do nothing.
void unload_loader(Loader& loader) {
    if (loader.library) dlclose(loader.library);
    loader = Loader{};
}

InstanceFns load_instance_fns(const Loader& loader, VkInstance instance) {
    InstanceFns f;
// Stays defined for load_surface_fns too, whose local names f, loader and instance match.
#define GFX_VK_LOAD(name) f.name = reinterpret_cast<PFN_##name>(loader.vkGetInstanceProcAddr(instance, #name));
    GFX_VK_INSTANCE_FNS(GFX_VK_LOAD)
    return f;
}

SurfaceFns load_surface_fns(const Loader& loader, VkInstance instance) {
    SurfaceFns f;
    GFX_VK_SURFACE_FNS(GFX_VK_LOAD)
#undef GFX_VK_LOAD
    return f;
}

DeviceFns load_device_fns(const InstanceFns& fns, VkDevice device) {
    DeviceFns f;
// Defined anew for the device lookup; the pointers it returns may be used only with this device
// and its children.
#define GFX_VK_LOAD(name) f.name = reinterpret_cast<PFN_##name>(fns.vkGetDeviceProcAddr(device, #name));
    GFX_VK_DEVICE_FNS(GFX_VK_LOAD)
    return f;
}

SwapchainFns load_swapchain_fns(const InstanceFns& fns, VkDevice device) {
    SwapchainFns f;
    GFX_VK_SWAPCHAIN_FNS(GFX_VK_LOAD)
#undef GFX_VK_LOAD
    return f;
}

}  // namespace gfx::window::gpu
