/*
 * Declares one struct of function pointers for each stage of Vulkan set-up, generated from lists
 * of names. A list is expanded with GFX_VK_MEMBER to declare null members and again in the
 * matching load function to fill them, so a name added to a list is both declared and loaded. The
 * tables have to be filled in order, loader, then instance and surface, then device and swapchain,
 * since each step needs a handle or lookup function from the one before. VK_NO_PROTOTYPES hides
 * the plain function declarations, so a direct call does not compile.
 */
#pragma once
// Vulkan as the GPU presenter sees it: the loader opened at run time and tables of
// entry points filled through vkGetInstanceProcAddr / vkGetDeviceProcAddr. Every
// call goes through a table handed to the operation, so a test can wrap any entry.

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace gfx::window::gpu {

// "ERROR_OUT_OF_HOST_MEMORY" for VK_ERROR_OUT_OF_HOST_MEMORY; a code without a name in decimal.
std::string result_name(VkResult r);
// prefix + result_name(r): "Failed to create command pool: ERROR_OUT_OF_HOST_MEMORY".
std::string vk_error(std::string_view prefix, VkResult r);

// Entries that can be looked up before an instance exists. vkEnumerateInstanceVersion has its own
// member in Loader and is loaded beside this list.
#define GFX_VK_LOADER_FNS(X)                    \
    X(vkCreateInstance)                         \
    X(vkEnumerateInstanceExtensionProperties)   \
    X(vkEnumerateInstanceLayerProperties)

// vkGetDeviceProcAddr has to stay in this list: load_device_fns and load_swapchain_fns look up
// their entries through it.
#define GFX_VK_INSTANCE_FNS(X)                  \
    X(vkDestroyInstance)                        \
    X(vkEnumeratePhysicalDevices)               \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceMemoryProperties)      \
    X(vkGetPhysicalDeviceProperties)            \
    X(vkCreateDevice)                           \
    X(vkGetDeviceProcAddr)

// These come from the VK_KHR_surface extension, so they are usable only when the instance was
// created with it enabled.
#define GFX_VK_SURFACE_FNS(X)                     \
    X(vkDestroySurfaceKHR)                        \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)       \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)  \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)       \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)

// Core device commands. With prototypes hidden, a new command has to be added here before code can
// call it through DeviceFns.
#define GFX_VK_DEVICE_FNS(X)          \
    X(vkDestroyDevice)                \
    X(vkGetDeviceQueue)               \
    X(vkDeviceWaitIdle)               \
    X(vkQueueSubmit)                  \
    X(vkQueueWaitIdle)                \
    X(vkCreateImageView)              \
    X(vkDestroyImageView)             \
    X(vkCreateSemaphore)              \
    X(vkDestroySemaphore)             \
    X(vkCreateFence)                  \
    X(vkDestroyFence)                 \
    X(vkWaitForFences)                \
    X(vkResetFences)                  \
    X(vkGetFenceStatus)               \
    X(vkCreateCommandPool)            \
    X(vkDestroyCommandPool)           \
    X(vkAllocateCommandBuffers)       \
    X(vkFreeCommandBuffers)           \
    X(vkBeginCommandBuffer)           \
    X(vkEndCommandBuffer)             \
    X(vkResetCommandBuffer)           \
    X(vkCmdPipelineBarrier)           \
    X(vkCmdCopyBufferToImage)         \
    X(vkCmdCopyImageToBuffer)         \
    X(vkCmdClearColorImage)           \
    X(vkCreateBuffer)                 \
    X(vkDestroyBuffer)                \
    X(vkGetBufferMemoryRequirements)  \
    X(vkAllocateMemory)               \
    X(vkFreeMemory)                   \
    X(vkBindBufferMemory)             \
    X(vkMapMemory)                    \
    X(vkUnmapMemory)                  \
    X(vkCreateImage)                  \
    X(vkDestroyImage)                 \
    X(vkGetImageMemoryRequirements)   \
    X(vkBindImageMemory)              \
    X(vkCreateSampler)                \
    X(vkDestroySampler)               \
    X(vkUpdateDescriptorSets)         \
    X(vkCreateRenderPass)             \
    X(vkDestroyRenderPass)            \
    X(vkCreateDescriptorSetLayout)    \
    X(vkDestroyDescriptorSetLayout)   \
    X(vkCreatePipelineLayout)         \
    X(vkDestroyPipelineLayout)        \
    X(vkCreateShaderModule)           \
    X(vkDestroyShaderModule)          \
    X(vkCreateGraphicsPipelines)      \
    X(vkDestroyPipeline)              \
    X(vkCreateFramebuffer)            \
    X(vkDestroyFramebuffer)           \
    X(vkCreateDescriptorPool)         \
    X(vkDestroyDescriptorPool)        \
    X(vkAllocateDescriptorSets)       \
    X(vkCmdBeginRenderPass)           \
    X(vkCmdEndRenderPass)             \
    X(vkCmdBindPipeline)              \
    X(vkCmdBindDescriptorSets)        \
    X(vkCmdSetViewport)               \
    X(vkCmdSetScissor)                \
    X(vkCmdBindVertexBuffers)         \
    X(vkCmdBindIndexBuffer)           \
    X(vkCmdDrawIndexed)

// These come from the VK_KHR_swapchain extension, which must be enabled on the device.
#define GFX_VK_SWAPCHAIN_FNS(X)   \
    X(vkCreateSwapchainKHR)       \
    X(vkDestroySwapchainKHR)      \
    X(vkGetSwapchainImagesKHR)    \
    X(vkAcquireNextImageKHR)      \
    X(vkQueuePresentKHR)

// For vkCreateDevice this gives "PFN_vkCreateDevice vkCreateDevice = nullptr;", so a table that
// was never filled holds nulls and not garbage.
#define GFX_VK_MEMBER(name) PFN_##name name = nullptr;

// The loaded loader library and its global entry points.
struct Loader {
    // The dlopen handle. Copies of a Loader share it, so only one of them may be passed to
    // unload_loader.
    void* library = nullptr;
    // Found with dlsym; the other entries are reached from it, directly or by way of
    // vkGetDeviceProcAddr.
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkEnumerateInstanceVersion vkEnumerateInstanceVersion = nullptr;  // absent from 1.0 loaders
    GFX_VK_LOADER_FNS(GFX_VK_MEMBER)
};
// Valid for the one instance it was loaded with, and only while the library stays open.
struct InstanceFns {
    GFX_VK_INSTANCE_FNS(GFX_VK_MEMBER)
};
struct SurfaceFns {
    GFX_VK_SURFACE_FNS(GFX_VK_MEMBER)
};
// Bound to one device: a second device needs a table of its own.
struct DeviceFns {
    GFX_VK_DEVICE_FNS(GFX_VK_MEMBER)
};
struct SwapchainFns {
    GFX_VK_SWAPCHAIN_FNS(GFX_VK_MEMBER)
};

// dlopen(name) and the global entry points: "Failed to load Vulkan entry: " + dlerror().
std::expected<Loader, std::string> load_loader(const char* name = "libvulkan.so.1");
// Call it last, after the instance is destroyed, since the destroy functions live in the library
// too.
void unload_loader(Loader& loader);
InstanceFns load_instance_fns(const Loader& loader, VkInstance instance);
SurfaceFns load_surface_fns(const Loader& loader, VkInstance instance);
DeviceFns load_device_fns(const InstanceFns& fns, VkDevice device);
SwapchainFns load_swapchain_fns(const InstanceFns& fns, VkDevice device);

}  // namespace gfx::window::gpu
