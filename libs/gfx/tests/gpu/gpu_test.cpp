// The GPU presenter on lavapipe under Xvfb, with the validation layers logging
// every error and warning (synchronization validation on) to a file per test that
// must stay empty. Leaks show at device and instance destruction, so failure paths
// are leak-checked as well.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <filesystem>
#include <map>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "common/process.hpp"
#include "gfx/window/sdl.hpp"
#include "window/gpu/context.hpp"
#include "window/gpu/images.hpp"
#include "window/gpu/renderer/frame.hpp"
#include "window/gpu/renderer/texture.hpp"
#include "xwindow.hpp"

namespace ctx = gfx::window::gpu::context;
namespace rnd = gfx::window::gpu::renderer;
namespace tex = gfx::window::gpu::renderer::texture;
namespace img = gfx::window::gpu::images;
using namespace std::chrono_literals;

namespace {

std::filesystem::path g_dir;  // private 0700 directory of this run

// Gives an empty string both for an empty file and for one that cannot be opened, so a caller that
// cares about the difference has to test for existence first.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces a table entry with one that answers `result` on the chosen calls
// (the Nth, or every call from the Nth on) and passes the others to the real entry.
struct Script {
    // The entry that stood in the table before wrapping, with its type erased so that one Script
    // type serves entries of different signatures.
    void* real = nullptr;
    int calls = 0;
    // Counted from 1. Since the counter is raised before the comparison, 0 matches no call, and a
    // default Script passes everything through.
    int fail_on = 0;
    // Extends the failure to the calls after fail_on. With fail_on = 1 it makes the entry fail
    // from its first call on.
    bool and_after = false;
    VkResult result = VK_SUCCESS;
};
// A Vulkan entry is a bare function pointer with no user data, so a hook's state has to be static.
// Tag gives each wrapping its own copy: Hook<12> and Hook<13> both stand in for vkCreateSemaphore
// but count separately, one failing at the first call and the other at the third. The primary
// template stays undefined, so wrapping an entry that does not return VkResult fails to compile.
template <int Tag, typename Fn>
struct Hook;
template <int Tag, typename... A>
struct Hook<Tag, VkResult (*)(A...)> {
    using Fn = VkResult (*)(A...);
    static inline Script s;
    static VkResult call(A... a) {
        // Counts before it compares. With fail_on = 2 and and_after false, call 1 reaches the real
        // entry, call 2 answers the scripted result without touching the driver, and call 3 is
        // real again.
        ++s.calls;
        if (s.calls == s.fail_on || (s.and_after && s.calls > s.fail_on)) return s.result;
        return reinterpret_cast<Fn>(s.real)(a...);
    }
    // Saves the slot's present value and starts the count at zero before the slot is overwritten.
    // Wrapping a slot that already holds this very hook would store the hook as its own real entry
    // and recurse without end, so use a fresh Tag or restore the slot first.
    static void wrap(Fn& slot, int fail_on, VkResult r, bool and_after = false) {
        s = Script{reinterpret_cast<void*>(slot), 0, fail_on, and_after, r};
        slot = &call;
    }
};

// One platform and window for the whole run: SDL's video is started once.
class Gpu : public ::testing::Test {
protected:
    // An ASSERT here leaves the function early with window_ still null, and SetUp checks for that
    // before a test uses it.
    static void SetUpTestSuite() {
        auto p = gfx::window::sdl::create_platform();
        ASSERT_TRUE(p) << p.error();
        platform_ = std::move(*p);
        gfx::window::platform::WindowAttributes a;
        // The resize test finds the X window by this title, so the two strings must stay equal.
        a.title = "gpu-tests";
        a.width = 320;
        a.height = 240;
        a.vulkan = true;
        auto w = platform_->create_window(a);
        ASSERT_TRUE(w) << w.error();
        window_ = *w;
    }
    // The window goes before the platform that created it.
    static void TearDownTestSuite() {
        window_.reset();
        platform_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(window_);
        // The log gets the name of the running test, for example
        // Gpu.ValidationLogsAnInvalidCall.log, so one test's messages cannot be blamed on another.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        log_ = g_dir / (std::string(info->test_suite_name()) + "." + info->name() + ".log");
        // Rewritten before each test because the log name inside it changes. The validation layer
        // takes its settings when an instance is created, and the tests create their contexts in
        // their bodies, after this. The stream is a temporary that closes at the end of the
        // statement, so the file is complete by then.
        std::ofstream(g_dir / "vk_layer_settings.txt")
            << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
            << "khronos_validation.report_flags = error,warn\n"
            << "khronos_validation.log_filename = " << log_.string() << "\n"
            << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT\n";
        pump();
    }
    // Runs after the test body has returned, when contexts held in its locals are gone, so
    // messages from device and instance destruction are in the log too. A log that was never
    // created counts as empty.
    void TearDown() override {
        if (expect_clean_log_) {
            const auto text = std::filesystem::exists(log_) ? read_file(log_) : std::string();
            EXPECT_EQ(text, "") << "validation reported problems";
        }
    }
    // Drains the events waiting on the platform, handing each one back through release once
    // polled. It does not block when none are left.
    static void pump() {
        SDL_Event e;
        while (platform_->poll(e)) platform_->release(e);
    }

    std::filesystem::path log_;
    // Set to false by a test that provokes a validation message on purpose.
    bool expect_clean_log_ = true;
    // Shared by the tests of the suite, so a change to the window, such as the resize to 400x300,
    // is still in force for the tests that run later.
    static inline std::unique_ptr<gfx::window::platform::Platform> platform_;
    static inline std::shared_ptr<gfx::window::platform::Window> window_;
};

// One frame as the presenter will make it: acquire, prime when fresh, present.
// Answers whether the image was primed by this frame, and its index.
bool present_frame(ctx::VulkanContext& c, std::uint32_t* acquired = nullptr) {
    // The checks below are EXPECT and not ASSERT because gtest's ASSERT macros need a function
    // that returns void.
    const auto& f = c.dfn;
    // Waits until the previous frame's submission is done. Only then may its command buffer be
    // reset and image_available be signalled again by the next acquire. The wait has no timeout,
    // so the very first frame depends on the context's fence starting out signalled.
    EXPECT_EQ(f.vkWaitForFences(c.device, 1, &c.frame_fence, VK_TRUE, UINT64_MAX), VK_SUCCESS);
    std::uint32_t index = 0;
    const VkResult acq =
        c.scfn.vkAcquireNextImageKHR(c.device, c.swapchain.swapchain, UINT64_MAX, c.image_available, VK_NULL_HANDLE,
                                     &index);
    EXPECT_TRUE(acq == VK_SUCCESS || acq == VK_SUBOPTIMAL_KHR) << gfx::window::gpu::result_name(acq);
    // The submit below signals the fence again. Returning between this reset and that submit would
    // leave the next call waiting forever.
    EXPECT_EQ(f.vkResetFences(c.device, 1, &c.frame_fence), VK_SUCCESS);
    // Resetting a single buffer is allowed only when its pool was created with the
    // reset-command-buffer flag.
    EXPECT_EQ(f.vkResetCommandBuffer(c.command_buffer, 0), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    EXPECT_EQ(f.vkBeginCommandBuffer(c.command_buffer, &begin), VK_SUCCESS);
    if (acquired) *acquired = index;
    // Has to be recorded between begin and end. The frame draws nothing, so whatever layout change
    // a fresh image needs before it can be presented comes from here.
    const bool primed = ctx::prime_layouts(c, c.command_buffer, index);
    EXPECT_EQ(f.vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
    // The acquire semaphore holds back work from colour attachment output onwards. Earlier stages
    // may start before the image is available.
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &c.image_available;
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &c.command_buffer;
    submit.signalSemaphoreCount = 1;
    // Chosen by image and not by frame. The fence says nothing about when presentation has
    // finished waiting on the semaphore, but acquiring the same image again shows that its earlier
    // present is over, so the semaphore can be reused.
    submit.pSignalSemaphores = &c.render_finished[index];
    EXPECT_EQ(f.vkQueueSubmit(c.queue, 1, &submit, c.frame_fence), VK_SUCCESS);
    VkPresentInfoKHR present{};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &c.render_finished[index];
    present.swapchainCount = 1;
    present.pSwapchains = &c.swapchain.swapchain;
    present.pImageIndices = &index;
    const VkResult pr = c.scfn.vkQueuePresentKHR(c.queue, &present);
    EXPECT_TRUE(pr == VK_SUCCESS || pr == VK_SUBOPTIMAL_KHR) << gfx::window::gpu::result_name(pr);
    return primed;
}

TEST_F(Gpu, CreatePrimePresentResizeTeardown) {
    ::setenv("GFX_DEBUG_STARTUP", "", 1);
    ::testing::internal::CaptureStderr();
    // Creation runs with stderr captured and the debug variable set, so its startup trace can be
    // read below. The variable is removed again straight afterwards to keep later tests quiet.
    auto c = ctx::create(*window_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("GFX_DEBUG_STARTUP");
    ASSERT_TRUE(c) << c.error();
    const std::regex line(R"(gfx-startup: gpu (instance|surface|device|swapchain) \+[0-9]+\.[0-9]ms\n)");
    std::vector<std::string> steps;
    // Collects the step name from each matching line in order of appearance, so the comparison
    // below checks the order of the steps as well as their presence. Other output on stderr is
    // skipped.
    for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it)
        steps.push_back((*it)[1]);
    EXPECT_EQ(steps, (std::vector<std::string>{"instance", "surface", "device", "swapchain"})) << err;

    // A plain reference into the context that c owns. It must not be used after c->reset().
    auto& k = **c;
    EXPECT_EQ((std::pair{k.swapchain.width, k.swapchain.height}), window_->inner_size());
    const std::size_t n = k.swapchain.images.size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(k.image_views.size(), n);
    EXPECT_EQ(k.render_finished.size(), n);
    EXPECT_EQ(k.primed, std::vector<bool>(n, false));  // nothing touched before acquisition

    // Each image is primed by the first frame that acquires it, and only by that one.
    std::vector<bool> seen(n, false);
    // Vulkan leaves the order in which images are acquired to the presentation engine, so the loop
    // runs several rounds, 9 frames for 3 images, and keeps its own record in seen instead of
    // assuming 0, 1, 2.
    for (std::size_t i = 0; i < 3 * n; ++i) {
        std::uint32_t index = 0;
        const bool primed = present_frame(k, &index);
        // Must stop the test, since index is used on seen in the next line.
        ASSERT_LT(index, n);
        EXPECT_EQ(primed, !seen[index]) << "frame " << i << " image " << index;
        seen[index] = true;
    }
    // Compared with seen and not with all true: an image that was never acquired has to stay
    // unprimed.
    EXPECT_EQ(k.primed, seen);

    // The resize comes from outside the process, through xdotool, so it takes the path of a resize
    // made by a user or window manager.
    xtest::Display d;
    auto xw = d.wait_for("gpu-tests", 30s);
    ASSERT_TRUE(xw);
    auto r = common::process::Command("xdotool")
                 .args({"windowsize", std::to_string(*xw), "400", "300"})
                 .output();
    ASSERT_TRUE(r && r->status.success());
    const auto resized_by = std::chrono::steady_clock::now() + 15s;
    // Ends at the new size or at the deadline, whichever comes first. The ASSERT after the loop
    // tells the two apart. Events are pumped inside it because the resize reaches the window as an
    // event.
    while (window_->inner_size() != std::pair<std::uint32_t, std::uint32_t>{400, 300} &&
           std::chrono::steady_clock::now() < resized_by) {
        pump();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(window_->inner_size(), (std::pair<std::uint32_t, std::uint32_t>{400, 300}));
    // The surface now reports the new size; the chain is rebuilt from it.
    const auto old = k.swapchain.swapchain;
    ASSERT_TRUE(ctx::recreate_swapchain(k, 400, 300));
    EXPECT_NE(k.swapchain.swapchain, old);
    EXPECT_EQ(k.swapchain.width, 400u);
    EXPECT_EQ(k.swapchain.height, 300u);
    EXPECT_EQ(k.image_views.size(), k.swapchain.images.size());
    EXPECT_EQ(k.render_finished.size(), k.swapchain.images.size());
    // The flags belong to the images of one chain. The new images have undefined contents, so none
    // may inherit a true from the old chain.
    EXPECT_EQ(k.primed, std::vector<bool>(k.swapchain.images.size(), false));
    // Whichever image comes first from the new chain is fresh, so this frame has to prime it.
    EXPECT_TRUE(present_frame(k));
    c->reset();
}

TEST_F(Gpu, CreationFailuresNameTheirStep) {
    using gfx::window::gpu::DeviceFns;
    using gfx::window::gpu::InstanceFns;
    using gfx::window::gpu::Loader;
    using gfx::window::gpu::SurfaceFns;
    using gfx::window::gpu::SwapchainFns;
    // One failure to provoke. The three functions receive the loader, instance and device tables
    // during creation and may replace entries. An empty function leaves its tables alone. want is
    // the whole error text, not a fragment.
    struct Case {
        const char* want;
        std::function<void(Loader&)> loader;
        std::function<void(InstanceFns&, SurfaceFns&)> instance;
        std::function<void(DeviceFns&, SwapchainFns&)> device;
    };
    const auto oom = VK_ERROR_OUT_OF_HOST_MEMORY;
    const Case cases[] = {
        {"Failed to create instance: ERROR_INCOMPATIBLE_DRIVER",
         [](Loader& l) { Hook<1, PFN_vkCreateInstance>::wrap(l.vkCreateInstance, 1, VK_ERROR_INCOMPATIBLE_DRIVER); },
         {}, {}},
        {"Failed to enumerate physical devices: ERROR_OUT_OF_HOST_MEMORY", {},
         [=](InstanceFns& f, SurfaceFns&) {
             // Refuses the first call, so the error has to surface at the count query, before any
             // device is known.
             Hook<2, PFN_vkEnumeratePhysicalDevices>::wrap(f.vkEnumeratePhysicalDevices, 1, oom);
         },
         {}},
        {"Could not find suitable physical device", {},
         [=](InstanceFns&, SurfaceFns& s) {
             // Fails from the first call on, so no queue family of any device can qualify. The
             // expected text is the one for finding no device, not the name of the query's error:
             // a failing support query only rules out a candidate.
             Hook<3, PFN_vkGetPhysicalDeviceSurfaceSupportKHR>::wrap(s.vkGetPhysicalDeviceSurfaceSupportKHR, 1,
                                                                      VK_ERROR_SURFACE_LOST_KHR, true);
         },
         {}},
        {"Failed to create logical device: ERROR_OUT_OF_HOST_MEMORY", {},
         [=](InstanceFns& f, SurfaceFns&) { Hook<4, PFN_vkCreateDevice>::wrap(f.vkCreateDevice, 1, oom); }, {}},
        {"Failed to get surface capabilities: ERROR_SURFACE_LOST_KHR", {},
         [=](InstanceFns&, SurfaceFns& s) {
             Hook<5, PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>::wrap(s.vkGetPhysicalDeviceSurfaceCapabilitiesKHR,
                                                                           1, VK_ERROR_SURFACE_LOST_KHR);
         },
         {}},
        {"Failed to get surface formats: ERROR_OUT_OF_HOST_MEMORY", {},
         [=](InstanceFns&, SurfaceFns& s) {
             Hook<6, PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>::wrap(s.vkGetPhysicalDeviceSurfaceFormatsKHR, 1, oom);
         },
         {}},
        {"Failed to create swapchain: ERROR_NATIVE_WINDOW_IN_USE_KHR", {}, {},
         [](DeviceFns&, SwapchainFns& s) {
             Hook<7, PFN_vkCreateSwapchainKHR>::wrap(s.vkCreateSwapchainKHR, 1, VK_ERROR_NATIVE_WINDOW_IN_USE_KHR);
         }},
        {"Failed to get swapchain images: ERROR_OUT_OF_HOST_MEMORY", {}, {},
         [=](DeviceFns&, SwapchainFns& s) {
             // Lets the first call through and refuses the second. In Vulkan's usual
             // count-then-fill pattern that is the call that fetches the images, at a point where
             // the swapchain already exists and has to be cleaned up.
             Hook<8, PFN_vkGetSwapchainImagesKHR>::wrap(s.vkGetSwapchainImagesKHR, 2, oom);
         }},
        {"Failed to create image view: ERROR_OUT_OF_DEVICE_MEMORY", {}, {},
         [](DeviceFns& f, SwapchainFns&) {
             // The first view is really created and the second refused, so there is a partial list
             // to undo. A view left behind would show up in the log when the device is destroyed.
             Hook<9, PFN_vkCreateImageView>::wrap(f.vkCreateImageView, 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
         }},
        {"Failed to create command pool: ERROR_OUT_OF_HOST_MEMORY", {}, {},
         [=](DeviceFns& f, SwapchainFns&) { Hook<10, PFN_vkCreateCommandPool>::wrap(f.vkCreateCommandPool, 1, oom); }},
        {"Failed to allocate command buffers: ERROR_OUT_OF_DEVICE_MEMORY", {}, {},
         [](DeviceFns& f, SwapchainFns&) {
             Hook<11, PFN_vkAllocateCommandBuffers>::wrap(f.vkAllocateCommandBuffers, 1,
                                                          VK_ERROR_OUT_OF_DEVICE_MEMORY);
         }},
        {"Failed to create semaphore: ERROR_OUT_OF_HOST_MEMORY", {}, {},
         [=](DeviceFns& f, SwapchainFns&) { Hook<12, PFN_vkCreateSemaphore>::wrap(f.vkCreateSemaphore, 1, oom); }},
        {"Failed to create semaphore: ERROR_OUT_OF_HOST_MEMORY", {}, {},
         [=](DeviceFns& f, SwapchainFns&) { Hook<13, PFN_vkCreateSemaphore>::wrap(f.vkCreateSemaphore, 3, oom); }},
        {"Failed to create fence: -77", {}, {},
         [](DeviceFns& f, SwapchainFns&) {
             // A result without a name. The expected text carries the bare number, -77, where the
             // other cases carry a name such as ERROR_OUT_OF_HOST_MEMORY.
             Hook<14, PFN_vkCreateFence>::wrap(f.vkCreateFence, 1, static_cast<VkResult>(-77));
         }},
    };
    // Each round creates from scratch on the same window, so what a failed round leaves behind
    // could disturb the following ones as well as the log.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        ctx::CreateOptions o;
        o.wrap_loader = c.loader;
        o.wrap_instance = c.instance;
        o.wrap_device = c.device;
        auto got = ctx::create(*window_, o);
        // Stops the test on an unexpected success, because error() may not be read from a result
        // that holds a value.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.want);
    }
    ctx::CreateOptions missing_loader;
    missing_loader.loader_name = "libvulkan-missing.so.1";
    auto missing = ctx::create(*window_, missing_loader);
    ASSERT_FALSE(missing);
    // rfind with position 0 tests for a prefix. The remainder of the message is left open.
    EXPECT_EQ(missing.error().rfind("Failed to load Vulkan entry: libvulkan-missing.so.1", 0), 0u) << missing.error();
}

TEST_F(Gpu, FailedRebuildKeepsTheOldSwapchain) {
    auto c = ctx::create(*window_);
    ASSERT_TRUE(c) << c.error();
    auto& k = **c;
    // Puts the chain to use first, so the rebuild starts from one that has been presented to.
    present_frame(k);
    const auto sc = k.swapchain.swapchain;
    // Copies of the handle vectors. The comparisons below therefore show that a failed rebuild
    // left the context's own vectors exactly as they were.
    const auto views = k.image_views;
    const auto sems = k.render_finished;
    // Wraps the live context's table after creation, so the count starts with the rebuild. The
    // first new view succeeds and the second fails, which leaves a new view to be released while
    // the old ones are kept.
    Hook<20, PFN_vkCreateImageView>::wrap(k.dfn.vkCreateImageView, 2, VK_ERROR_OUT_OF_DEVICE_MEMORY);
    auto r = ctx::recreate_swapchain(k, 320, 240);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create image view: ERROR_OUT_OF_DEVICE_MEMORY");
    EXPECT_EQ(k.swapchain.swapchain, sc);
    EXPECT_EQ(k.image_views, views);
    EXPECT_EQ(k.render_finished, sems);
    // Hook 20 is still in place, but its count has already reached 2 and it fails on that call
    // alone. View creation now passes through, and the second attempt gets as far as the
    // semaphores.
    Hook<21, PFN_vkCreateSemaphore>::wrap(k.dfn.vkCreateSemaphore, 1, VK_ERROR_OUT_OF_HOST_MEMORY);
    r = ctx::recreate_swapchain(k, 320, 240);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create semaphore: ERROR_OUT_OF_HOST_MEMORY");
    EXPECT_EQ(k.swapchain.swapchain, sc);
    EXPECT_EQ(k.image_views, views);
    EXPECT_EQ(k.render_finished, sems);
    // Vulkan retires a swapchain once it is given as the old one for a new creation, even when the
    // rebuild fails afterwards. The kept handle is still valid, but no further image can be
    // acquired from it.
    EXPECT_TRUE(k.swapchain_retired);
    // The old chain was retired by the attempt; a rebuild with working entries replaces it.
    k.dfn.vkCreateImageView = reinterpret_cast<PFN_vkCreateImageView>(Hook<20, PFN_vkCreateImageView>::s.real);
    // s.real still holds the entry that wrap found in the slot, so this puts the table back as it
    // was.
    k.dfn.vkCreateSemaphore = reinterpret_cast<PFN_vkCreateSemaphore>(Hook<21, PFN_vkCreateSemaphore>::s.real);
    ASSERT_TRUE(ctx::recreate_swapchain(k, 320, 240));
    EXPECT_TRUE(present_frame(k));
    c->reset();
}

TEST_F(Gpu, ValidationLogsAnInvalidCall) {
    // This test guards the others: their empty logs mean something only if the layer is loaded and
    // writes to this file.
    expect_clean_log_ = false;
    {
        // The inner scope destroys the context, and with it the device, before the log is read.
        auto c = ctx::create(*window_);
        ASSERT_TRUE(c) << c.error();
        auto& k = **c;
        // A semaphore left alive when the device goes: reported at device destruction.
        VkSemaphoreCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
        VkSemaphore leaked{};
        ASSERT_EQ(k.dfn.vkCreateSemaphore(k.device, &info, nullptr, &leaked), VK_SUCCESS);
    }
    const auto text = read_file(log_);
    // Looks for the identifier of the rule that a device's child objects must be destroyed before
    // the device itself, and ignores the wording around it.
    EXPECT_NE(text.find("VUID-vkDestroyDevice-device-00378"), std::string::npos) << text;
}

// Test-only read-back: copies a texture in SHADER_READ_ONLY_OPTIMAL to host memory.
std::vector<std::uint8_t> read_back(const rnd::GpuDevice& dev, const tex::GpuTexture& t) {
    // The texture must have been created with transfer-source usage, which the tests request
    // through extra_image_usage before creating any textures. It is returned to its starting
    // layout, so it can be read back or uploaded to again.
    const auto& f = *dev.dfn;
    // Rows are tightly packed: a 5x3 R8 texture gives 15 bytes and a 3x3 R8G8 one gives 18. The
    // first factor is widened so that the product is not computed in 32 bits.
    const std::size_t size = std::size_t{t.width} * t.height * tex::bytes_per_texel(t.format);
    auto buf = rnd::create_buffer(dev, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    EXPECT_TRUE(buf) << buf.error();
    // The empty result also makes the caller's comparison fail, so no separate error path is
    // needed there.
    if (!buf) return {};
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = dev.command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd{};
    EXPECT_EQ(f.vkAllocateCommandBuffers(dev.device, &alloc, &cmd), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    f.vkBeginCommandBuffer(cmd, &begin);
    // Names the texture's real current layout as the old one. UNDEFINED would be accepted too, but
    // it lets the driver discard the very pixels that are to be checked.
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = t.image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &b);
    // bufferRowLength and bufferImageHeight stay zero, which means rows without padding and
    // matches the size computed above.
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {t.width, t.height, 1};
    f.vkCmdCopyImageToBuffer(cmd, t.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf->buffer, 1, &c);
    // The same barrier struct is turned round. Image, subresource range and queue families stay as
    // they were set.
    b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &b);
    // Waiting for the queue proves that the copy has finished, but not that its writes can be seen
    // by the CPU. That takes this dependency on host reads.
    VkBufferMemoryBarrier hb{};
    hb.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = buf->buffer;
    hb.size = VK_WHOLE_SIZE;
    f.vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &hb, 0,
                           nullptr);
    f.vkEndCommandBuffer(cmd);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    // Submitted without a fence and waited for through the queue. The command buffer may be freed
    // and the memory read only after that. It also keeps read-backs out of g_waited, which records
    // vkWaitForFences alone.
    EXPECT_EQ(f.vkQueueSubmit(dev.queue, 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    EXPECT_EQ(f.vkQueueWaitIdle(dev.queue), VK_SUCCESS);
    f.vkFreeCommandBuffers(dev.device, dev.command_pool, 1, &cmd);
    void* map = nullptr;
    EXPECT_EQ(f.vkMapMemory(dev.device, buf->memory, 0, size, 0, &map), VK_SUCCESS);
    // Copies the bytes out while the memory is still mapped, since the pointer is dead after the
    // unmap.
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(map), static_cast<std::uint8_t*>(map) + size);
    f.vkUnmapMemory(dev.device, buf->memory);
    rnd::destroy_buffer(dev, *buf);
    return out;
}

// Byte i is i * 7 + salt, modulo 256. With salt 3 the run is 3, 10, 17 and so on, reaching 255 at
// i = 36 and 6 at i = 37. As 7 is odd, no value repeats within 256 bytes, and different salts tell
// two uploads apart.
std::vector<std::uint8_t> pattern_bytes(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return v;
}

// Writes a region into a host copy of a texture, as an upload must.
void blit(std::vector<std::uint8_t>& img, std::uint32_t img_w, std::uint32_t bpt, const tex::UploadRegion& r) {
    // Source rows are r.width wide and destination rows img_w. A 2x2 patch at (1,1) in a 5 wide R8
    // image puts its rows at offsets 6 and 11. Nothing is clipped here, so the region has to lie
    // inside the image.
    for (std::uint32_t y = 0; y < r.height; ++y)
        std::copy_n(r.bytes.data() + std::size_t{y} * r.width * bpt, std::size_t{r.width} * bpt,
                    img.data() + (std::size_t{r.y + y} * img_w + r.x) * bpt);
}

// A global because the replacement is a plain function and can capture nothing. It has to be set
// before record_wait goes into a table. Hook does not fit here, as it counts calls but does not
// keep their arguments.
PFN_vkWaitForFences g_real_wait = nullptr;
std::vector<VkFence> g_waited;
VkResult record_wait(VkDevice d, std::uint32_t n, const VkFence* fences, VkBool32 all, std::uint64_t timeout) {
    // Notes the fences before waiting, then lets the real wait happen, so timing and results are
    // unchanged.
    for (std::uint32_t i = 0; i < n; ++i) g_waited.push_back(fences[i]);
    return g_real_wait(d, n, fences, all, timeout);
}

TEST_F(Gpu, TexturesReadBackWhatWasUploaded) {
    auto c = ctx::create(*window_);
    ASSERT_TRUE(c) << c.error();
    auto& k = **c;
    // A copy of the table. Recording goes into the copy alone, and the context keeps its own
    // entries.
    gfx::window::gpu::DeviceFns fns = k.dfn;
    g_real_wait = fns.vkWaitForFences;
    fns.vkWaitForFences = &record_wait;
    auto dev = rnd::read_device(k.ifn, k.physical_device, fns, k.device, k.command_pool, k.queue);
    // Read-back copies out of these textures, which Vulkan allows only for images created with
    // this usage. It therefore has to be set before the first texture is made.
    dev.extra_image_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    // 4096 is the smallest 2D image limit that Vulkan permits a device to report.
    ASSERT_GE(dev.max_image_dimension, 4096u);
    tex::Uploads uploads;

    struct Case {
        VkFormat format;
        std::uint32_t w, h;
    };
    // Covers 1, 2 and 4 bytes per texel. The rows of the first two are 5 and 6 bytes long, not
    // multiples of 4, so row padding assumed by mistake would shift the data and show.
    for (const auto& cs : {Case{VK_FORMAT_R8_UNORM, 5, 3}, Case{VK_FORMAT_R8G8_UNORM, 3, 3},
                           Case{VK_FORMAT_R8G8B8A8_UNORM, 4, 4}}) {
        SCOPED_TRACE(cs.format);
        const std::uint32_t bpt = tex::bytes_per_texel(cs.format);
        auto data = pattern_bytes(std::size_t{cs.w} * cs.h * bpt, 3);
        auto t = tex::create_texture_with_data(dev, cs.w, cs.h, data, cs.format, VK_FILTER_NEAREST);
        ASSERT_TRUE(t) << t.error();
        EXPECT_EQ(read_back(dev, *t), data);
        auto patch = pattern_bytes(std::size_t{2} * 2 * bpt, 101);
        // A patch smaller than the texture, so the comparison also proves that the texels around
        // it survive. The region only views patch, which has to stay alive until the upload call
        // returns.
        const tex::UploadRegion r{1, 1, 2, 2, patch};
        auto up = tex::upload_regions(uploads, dev, *t, std::span(&r, 1), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        ASSERT_TRUE(up) << up.error();
        blit(data, cs.w, bpt, r);
        EXPECT_EQ(read_back(dev, *t), data);
        tex::destroy_texture(dev, *t);
    }

    // Three uploads in a row: the third waits for slot 0 and keeps its larger staging buffer.
    tex::destroy_uploads(dev, uploads);
    auto t = tex::create_texture(dev, 16, 8, VK_FORMAT_R8G8B8A8_UNORM, VK_FILTER_LINEAR);
    ASSERT_TRUE(t) << t.error();
    std::vector<std::uint8_t> want(16 * 8 * 4);
    // The uploads hold 512, 64 and 12 bytes. The first is the largest, so the staging buffer made
    // for it can take the third as well.
    const auto a = pattern_bytes(want.size(), 1), b = pattern_bytes(4 * 4 * 4, 50), d = pattern_bytes(3 * 4, 90);
    const tex::UploadRegion ra{0, 0, 16, 8, a}, rb{2, 2, 4, 4, b}, rd{10, 5, 3, 1, d};
    g_waited.clear();
    // UNDEFINED fits here because the texture has no contents yet and the region covers all of it.
    // The later uploads name the real layout, since they must keep what is already there.
    ASSERT_TRUE(tex::upload_regions(uploads, dev, *t, std::span(&ra, 1), VK_IMAGE_LAYOUT_UNDEFINED));
    ASSERT_TRUE(tex::upload_regions(uploads, dev, *t, std::span(&rb, 1), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // The first two uploads found unused slots, so neither had a fence to wait for.
    EXPECT_TRUE(g_waited.empty());
    const auto staging = uploads.slots[0].staging.buffer;
    EXPECT_EQ(uploads.slots[0].capacity, want.size());
    EXPECT_EQ(uploads.slots[0].state, tex::UploadSlot::State::InFlight);
    ASSERT_TRUE(tex::upload_regions(uploads, dev, *t, std::span(&rd, 1), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
    // Exactly one wait, and on slot 0's fence: the slot is reused only when its own earlier copy
    // is done, and slot 1 is not waited for.
    EXPECT_EQ(g_waited, std::vector<VkFence>{uploads.slots[0].fence});
    // 12 bytes fit into the 512 already there, so the buffer is the same one and has not shrunk.
    EXPECT_EQ(uploads.slots[0].staging.buffer, staging);
    EXPECT_EQ(uploads.slots[0].capacity, want.size());
    // Replays the uploads in their order. It matters because the first covers the whole texture
    // and would wipe out the other two if applied last.
    for (const auto* r : {&ra, &rb, &rd}) blit(want, 16, 4, *r);
    EXPECT_EQ(read_back(dev, *t), want);

    // Bytes that do not match the region, or a region outside the texture: nothing is copied.
    const tex::UploadRegion shortr{0, 0, 4, 4, std::span(b).first(10)}, outside{14, 0, 4, 4, b};
    // The first region needs 4 * 4 * 4 = 64 bytes and brings 10. The second brings the right 64
    // bytes but ends at column 14 + 4 = 18 of 16.
    for (const auto* r : {&shortr, &outside}) {
        auto e = tex::upload_regions(uploads, dev, *t, std::span(r, 1), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        ASSERT_FALSE(e);
        EXPECT_NE(e.error().find("does not fit"), std::string::npos) << e.error();
    }
    EXPECT_EQ(read_back(dev, *t), want);
    // The texture is idle at this point, because the read-back just before it waited for the
    // queue.
    tex::destroy_texture(dev, *t);

    // One past the limit in width alone. The refusal has to come before the driver is asked, or
    // the validation layer would log the oversized image and TearDown would fail the test.
    const auto over = dev.max_image_dimension + 1;
    auto big = tex::create_texture(dev, over, 4, VK_FORMAT_R8G8B8A8_UNORM, VK_FILTER_LINEAR);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), fmt::format("Failed to create image: {}x4 exceeds the device limit {}", over,
                                       dev.max_image_dimension));
    tex::destroy_uploads(dev, uploads);
    c->reset();
}

// Like g_real_wait, set by a test before it installs the recorder. This entry returns void, so
// Hook cannot wrap it.
PFN_vkCmdCopyBufferToImage g_real_copy = nullptr;
// Its length is the number of copy commands and its values the regions in each: {3} is one command
// with three rectangles, {1, 1} is two commands with one each.
std::vector<std::uint32_t> g_copies;  // regions per recorded copy
void record_copy(VkCommandBuffer cmd, VkBuffer src, VkImage dst, VkImageLayout layout, std::uint32_t n,
                 const VkBufferImageCopy* regions) {
    g_copies.push_back(n);
    g_real_copy(cmd, src, dst, layout, n, regions);
}

std::shared_ptr<gfx::bitmap::Bitmap> rgba(std::uint32_t w, std::uint32_t h, std::uint8_t salt) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    // i * 31 alone repeats after 256 bytes, which is 64 pixels. The i >> 9 term adds one more
    // every 128 pixels, so data taken from a wrong row or offset is less likely to match by
    // chance.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9) + salt);
    auto b = gfx::bitmap::Bitmap::from_rgba(w, h, std::move(px), false);
    EXPECT_TRUE(b);
    return std::make_shared<gfx::bitmap::Bitmap>(*b);
}

// The atlas texture's pixels inside a placement must be the bitmap's, resampled at pixel
// centres when the placement is smaller.
void expect_rect(const std::vector<std::uint8_t>& atlas, std::uint32_t atlas_w, const img::AtlasPlacement& p,
                 const gfx::bitmap::Bitmap& b) {
    // Mismatches are counted and reported once, as a check per pixel could print thousands of
    // failures.
    std::size_t bad = 0;
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x) {
            // A placement of the bitmap's own size is compared byte for byte, packed with red
            // lowest: bytes 1, 2, 3, 4 give 0x04030201. Alpha is widened before the shift because
            // 128 or more shifted by 24 does not fit a signed int. Otherwise the expected pixel is
            // sampled at the centre of the target pixel, so x = 0 of 2048 reads at 0.5 / 2048.
            const std::uint32_t want = (p.width == b.w && p.height == b.h)
                                           ? (b.rgba()[(std::size_t{y} * b.w + x) * 4] |
                                              (b.rgba()[(std::size_t{y} * b.w + x) * 4 + 1] << 8) |
                                              (b.rgba()[(std::size_t{y} * b.w + x) * 4 + 2] << 16) |
                                              (std::uint32_t{b.rgba()[(std::size_t{y} * b.w + x) * 4 + 3]} << 24))
                                           : b.sample_nearest((x + 0.5f) / p.width, (y + 0.5f) / p.height);
            // The placement gives an offset inside the atlas, so rows advance by the atlas width
            // and not by the placement's.
            const std::uint8_t* q = atlas.data() + (std::size_t{p.y + y} * atlas_w + p.x + x) * 4;
            const std::uint32_t got = q[0] | (q[1] << 8) | (q[2] << 16) | (std::uint32_t{q[3]} << 24);
            bad += got != want;
        }
    EXPECT_EQ(bad, 0u) << "bitmap " << b.id << " in " << p.width << "x" << p.height << " at " << p.x << "," << p.y;
}

TEST_F(Gpu, ImageAtlasUploadsWhatChanged) {
    auto c = ctx::create(*window_);
    ASSERT_TRUE(c) << c.error();
    auto& k = **c;
    gfx::window::gpu::DeviceFns fns = k.dfn;
    g_real_copy = fns.vkCmdCopyBufferToImage;
    fns.vkCmdCopyBufferToImage = &record_copy;
    auto dev = rnd::read_device(k.ifn, k.physical_device, fns, k.device, k.command_pool, k.queue);
    dev.extra_image_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    tex::Uploads uploads;
    // Carried from one sync to the next. The texture, the placements and the record of what was
    // uploaded live here, which is what lets a later sync skip work.
    img::AtlasState st;
    int binds = 0;
    const img::BindTexture bind = [&](const tex::GpuTexture&) { ++binds; };
    // Clears the record first, so g_copies describes the latest sync alone.
    auto sync = [&](std::vector<const gfx::bitmap::Bitmap*> list) {
        g_copies.clear();
        auto r = img::sync_atlas(st, dev, uploads, list, bind);
        EXPECT_TRUE(r) << r.error();
    };

    // wide is one pixel wider than the 1024 atlas that the first sync creates, which forces it to
    // grow later.
    auto a = rgba(100, 100, 1), b = rgba(100, 100, 2), d = rgba(100, 100, 3), wide = rgba(1025, 20, 4);
    sync({a.get()});
    EXPECT_EQ(binds, 1);
    EXPECT_EQ(st.texture.width, 1024u);
    EXPECT_EQ(g_copies, std::vector<std::uint32_t>{1});
    // The rectangle runs between the centres of the outermost texels, half a texel in from the
    // edges: 0.5 / 1024 to 99.5 / 1024 for 100 pixels placed at the origin. Filtering within it
    // cannot pull in a neighbour's pixels.
    EXPECT_EQ(st.map.at(a->id), (img::TexRect{0.5f / 1024, 0.5f / 1024, 99.5f / 1024, 99.5f / 1024}));
    sync({a.get()});
    EXPECT_TRUE(g_copies.empty());  // same signature: nothing

    sync({a.get(), b.get()});
    EXPECT_EQ(g_copies, std::vector<std::uint32_t>{1});  // only the newcomer
    sync({a.get(), d.get()});                              // d takes b's slot
    EXPECT_EQ(g_copies, std::vector<std::uint32_t>{1});
    // The first bitmap starts at 0 and is 100 wide, so 102 leaves two columns between the
    // neighbours.
    EXPECT_EQ(st.allocator.placements.at(d->id).x, 102u);

    // The copy keeps the id, so the atlas sees the same bitmap. The changed generation is what
    // marks its pixels as new.
    auto a2 = std::make_shared<gfx::bitmap::Bitmap>(*a);  // a new generation of a
    a2->generation = 1;
    a2->pixels = rgba(100, 100, 9)->pixels;
    sync({a2.get(), d.get()});
    EXPECT_EQ(g_copies, std::vector<std::uint32_t>{1});

    sync({a2.get(), d.get(), wide.get()});  // 1025 wide: 2048 square, everything uploaded again
    // A larger atlas is a new texture, so it has to be bound again. The syncs in between changed
    // pixels of the same texture and did not bind.
    EXPECT_EQ(binds, 2);
    EXPECT_EQ(st.texture.width, 2048u);
    EXPECT_EQ(g_copies, std::vector<std::uint32_t>{3});
    auto pixels = read_back(dev, st.texture);
    for (const auto* bm : {a2.get(), d.get(), wide.get()}) expect_rect(pixels, 2048, st.allocator.placements.at(bm->id), *bm);

    sync({});
    EXPECT_TRUE(st.map.empty());
    EXPECT_TRUE(st.texture.image != VK_NULL_HANDLE);  // the texture stays

    // The uploads and the texture belong to the device and have to go before the context, or they
    // would be reported when the device is destroyed.
    tex::destroy_uploads(dev, uploads);
    tex::destroy_texture(dev, st.texture);
    c->reset();
}

// A bitmap that fits only shrunk, then a resize, then a new generation of the shrunk one:
// its rectangle always holds the nearest-resampled pixels, never rows read at the wrong width.
TEST_F(Gpu, ImageAtlasAfterTheFallbackPacking) {
    auto c = ctx::create(*window_);
    ASSERT_TRUE(c) << c.error();
    auto& k = **c;
    auto dev = rnd::read_device(k.ifn, k.physical_device, k.dfn, k.device, k.command_pool, k.queue);
    dev.extra_image_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    tex::Uploads uploads;
    img::AtlasState st;
    // An empty bind function is passed, so sync_atlas has to cope without one. The ASSERT leaves
    // only the lambda and not the test.
    auto sync = [&](std::vector<const gfx::bitmap::Bitmap*> list) {
        auto r = img::sync_atlas(st, dev, uploads, list, {});
        ASSERT_TRUE(r) << r.error();
    };
    // One pixel over 4096 wide, so it cannot be placed at full size even in the 4096 atlas used
    // further down.
    auto wide = rgba(4097, 6, 1), small = rgba(100, 100, 2);
    sync({wide.get()});
    EXPECT_EQ(st.texture.width, 2048u);  // 2048 x 3 packed, under 4096
    EXPECT_EQ(st.texture.height, 4u);
    // A copy, because the next sync packs again and may change the stored placement.
    const auto packed = st.allocator.placements.at(wide->id);
    // Half the size in both directions: 4097 becomes 2048, rounded down, and 6 becomes 3.
    EXPECT_EQ(packed.width, 2048u);
    EXPECT_EQ(packed.height, 3u);
    expect_rect(read_back(dev, st.texture), st.texture.width, packed, *wide);

    sync({wide.get(), small.get()});
    EXPECT_EQ(st.texture.width, 4096u);
    auto pixels = read_back(dev, st.texture);
    // Placements are looked up again after the sync, since the larger atlas may have moved or
    // rescaled them.
    expect_rect(pixels, st.texture.width, st.allocator.placements.at(wide->id), *wide);
    expect_rect(pixels, st.texture.width, st.allocator.placements.at(small->id), *small);

    auto wide2 = std::make_shared<gfx::bitmap::Bitmap>(*wide);
    wide2->generation = 1;
    wide2->pixels = rgba(4097, 6, 77)->pixels;
    sync({wide2.get(), small.get()});
    pixels = read_back(dev, st.texture);
    // wide2 is a copy with the same id, so the old id still finds its placement. The small
    // neighbour is checked too, as a wrongly sized upload could spill over it.
    expect_rect(pixels, st.texture.width, st.allocator.placements.at(wide->id), *wide2);
    expect_rect(pixels, st.texture.width, st.allocator.placements.at(small->id), *small);

    tex::destroy_uploads(dev, uploads);
    tex::destroy_texture(dev, st.texture);
    c->reset();
}

std::shared_ptr<gfx::bitmap::Bitmap> nv12(std::uint32_t w, std::uint32_t h, std::uint8_t salt) {
    // NV12 has one luma byte per pixel, then one pair of chroma bytes for each 2x2 block, which
    // makes w * h / 2. For 1280x720 that is 921600 and 460800 bytes. Width and height should be
    // even.
    std::vector<std::uint8_t> y(std::size_t{w} * h), uv(std::size_t{w} * h / 2);
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i * 3 + salt);
    for (std::size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<std::uint8_t>(i * 5 + salt);
    auto b = gfx::bitmap::Bitmap::from_nv12(w, h, std::move(y), std::move(uv));
    EXPECT_TRUE(b) << b.error();
    auto out = std::make_shared<gfx::bitmap::Bitmap>(*b);
    // Marks the bitmap as a candidate for the video textures. Without the flag it would be treated
    // like a still image.
    out->video = true;
    return out;
}

TEST_F(Gpu, VideoTexturesFollowTheLargestVideo) {
    auto c = ctx::create(*window_);
    ASSERT_TRUE(c) << c.error();
    auto& k = **c;
    gfx::window::gpu::DeviceFns fns = k.dfn;
    g_real_copy = fns.vkCmdCopyBufferToImage;
    fns.vkCmdCopyBufferToImage = &record_copy;
    auto dev = rnd::read_device(k.ifn, k.physical_device, fns, k.device, k.command_pool, k.queue);
    dev.extra_image_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    tex::FrameTextures ft;
    std::map<std::uint32_t, VkImage> bound;
    // Remembers the image last written to each binding, standing in for a descriptor set.
    ft.write_binding = [&](std::uint32_t binding, const tex::GpuTexture& t) { bound[binding] = t.image; };
    // Checks that no binding still names a texture that has been replaced: each recorded image
    // must be one that ft holds now.
    auto live = [&] {
        for (auto [binding, image] : bound) {
            EXPECT_TRUE(image == ft.atlas.texture.image || image == ft.video.first.image ||
                        image == ft.video.second.image)
                << "binding " << binding << " names a destroyed texture";
        }
    };
    // Runs the liveness check after each call, so a texture recreated without rewriting its
    // binding is caught at that step.
    auto prepare = [&](std::vector<const gfx::bitmap::Bitmap*> list) {
        g_copies.clear();
        auto r = tex::prepare_frame_textures(ft, dev, list);
        EXPECT_TRUE(r) << r.error();
        live();
    };

    auto big = nv12(1280, 720, 1), small = nv12(640, 360, 2), still = rgba(64, 64, 3), rgba_video = rgba(320, 180, 4);
    rgba_video->video = true;
    ::testing::internal::CaptureStderr();
    prepare({small.get(), big.get(), still.get(), rgba_video.get()});
    const std::string warned = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned, "gfx: multiple NV12 videos in one scene \u2014 only the largest renders\n");
    EXPECT_EQ(ft.video.kind, tex::VideoKind::Nv12);
    EXPECT_EQ(ft.video.id, big->id);
    // Chroma has half the luma resolution, 1280 / 2 = 640, with two channels per texel.
    EXPECT_EQ(ft.video.second.width, 640u);
    EXPECT_EQ(ft.video.second.format, VK_FORMAT_R8G8_UNORM);
    EXPECT_TRUE(ft.atlas.map.contains(still->id));
    EXPECT_TRUE(ft.atlas.map.contains(rgba_video->id));  // the losing RGBA video is an image
    // A losing NV12 video is dropped altogether, unlike the losing RGBA one, which is drawn from
    // the atlas.
    EXPECT_FALSE(ft.atlas.map.contains(small->id));
    // For an NV12 video, binding 4 is luma and 5 is chroma, while 3 stays with the atlas.
    EXPECT_EQ(bound.at(4), ft.video.first.image);
    EXPECT_EQ(bound.at(5), ft.video.second.image);
    EXPECT_EQ(bound.at(3), ft.atlas.texture.image);
    auto y = read_back(dev, ft.video.first);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), big->luma->begin(), big->luma->end()));
    auto uv = read_back(dev, ft.video.second);
    EXPECT_TRUE(std::equal(uv.begin(), uv.end(), big->pixels->begin(), big->pixels->end()));

    ::testing::internal::CaptureStderr();
    prepare({big.get(), small.get(), still.get(), rgba_video.get()});  // other order, same choice
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");           // warned once per process
    EXPECT_EQ(ft.video.id, big->id);
    EXPECT_TRUE(g_copies.empty());  // same generation, same atlas: no upload

    // 640x360 then 1280x720 of one stream: destroyed and made again.
    auto stream = nv12(640, 360, 5);
    prepare({stream.get()});
    EXPECT_EQ(ft.video.width, 640u);
    // One copy for luma and one for chroma. There are no still images in the list, so the atlas
    // adds none.
    EXPECT_EQ(g_copies, (std::vector<std::uint32_t>{1, 1}));
    auto bigger = nv12(1280, 720, 6);
    // The same id with a higher generation makes this the next frame of the stream, so only the
    // size tells that the textures no longer fit.
    bigger->id = stream->id;
    bigger->generation = stream->generation + 1;
    prepare({bigger.get()});
    EXPECT_EQ(ft.video.width, 1280u);
    EXPECT_EQ(ft.video.generation, bigger->generation);
    y = read_back(dev, ft.video.first);
    EXPECT_TRUE(std::equal(y.begin(), y.end(), bigger->luma->begin(), bigger->luma->end()));

    // Equal sizes: the later one in scene order.
    auto twin_a = rgba(2, 2, 7), twin_b = rgba(2, 2, 8);
    twin_a->video = twin_b->video = true;
    prepare({twin_a.get(), twin_b.get()});
    EXPECT_EQ(ft.video.kind, tex::VideoKind::Rgba);
    EXPECT_EQ(ft.video.id, twin_b->id);
    // An RGBA video takes over binding 3, which otherwise belongs to the atlas.
    EXPECT_EQ(bound.at(3), ft.video.first.image);
    const auto vb = tex::video_binding(ft);
    EXPECT_EQ(vb.id, twin_b->id);
    // The same half-texel inset as in the atlas: for 2 texels, 0.5 / 2 = 0.25 and 1.5 / 2 = 0.75.
    EXPECT_EQ((std::array{vb.left, vb.top, vb.right, vb.bottom}), (std::array{0.25f, 0.25f, 0.75f, 0.75f}));

    prepare({still.get()});  // no video: textures gone, bindings back on the atlas
    EXPECT_EQ(ft.video.kind, tex::VideoKind::None);
    EXPECT_EQ(tex::video_binding(ft).kind, tex::VideoKind::None);
    // All three are rewritten, so none is left naming a video texture that has just been
    // destroyed.
    for (std::uint32_t b : {3u, 4u, 5u}) EXPECT_EQ(bound.at(b), ft.atlas.texture.image);

    tex::release_frame_textures(ft, dev);
    c->reset();
}

}  // namespace

int main(int argc, char** argv) {
    // lavapipe's X11 presentation needs a runtime directory of our own; the layer settings
    // and logs live there too.
    char tmpl[] = "/tmp/gfx-gpu-XXXXXX";
    // mkdtemp fills in the X characters in place and returns the same pointer, so dir stays valid
    // only as long as tmpl does. The directory is created with mode 0700.
    const char* dir = ::mkdtemp(tmpl);
    if (!dir) return 2;
    g_dir = dir;
    ::setenv("XDG_RUNTIME_DIR", dir, 1);
    ::setenv("VK_ICD_FILENAMES", GFX_LVP_ICD, 1);
    ::setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
    ::setenv("VK_LAYER_SETTINGS_PATH", (g_dir / "vk_layer_settings.txt").c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    // The variables above have to be set before the first instance is created, because the Vulkan
    // loader and the layer read them then. The result is kept so that cleaning up cannot change
    // it.
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the run. The logs go with it, but TearDown has already printed any that were not
    // empty.
    std::filesystem::remove_all(g_dir, ec);
    return rc;
}
