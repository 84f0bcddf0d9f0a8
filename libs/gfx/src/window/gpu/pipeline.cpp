/*
 * Builds everything the Vulkan quad renderer needs before its first frame and hands it back as one
 * GpuRenderer. The steps run in dependency order, since each reads handles that earlier ones
 * stored in the renderer: context, render pass, layouts, pipelines, framebuffers, descriptor set,
 * then textures and buffers. A single descriptor set serves all drawing: binding 0 is the uniform
 * buffer and bindings 1 to 5 are sampled textures, which write_binding can later point at other
 * images. Errors travel up as strings, and handles already stored in the renderer are left for its
 * destructor.
 */
#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gfx_shaders.hpp"
#include "window/gpu/renderer/gpu.hpp"

namespace gfx::window::gpu {

namespace {

using renderer::texture::GpuTexture;

// Copies the bytes into 32-bit storage because Vulkan reads SPIR-V through a uint32_t pointer, and
// a string_view promises no such alignment. A tail shorter than one word is dropped: 10 bytes give
// 2 words, and 8 bytes are copied.
std::vector<std::uint32_t> words(std::string_view bytes) {
    std::vector<std::uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// The caller owns the returned module and must destroy it. The word buffer has to live only until
// vkCreateShaderModule returns.
std::expected<VkShaderModule, std::string> shader(const GpuRenderer& r, std::string_view bytes) {
    const auto code = words(bytes);
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes here, not in words.
    info.codeSize = code.size() * 4;
    info.pCode = code.data();
    VkShaderModule m{};
    if (auto res = r.ctx->dfn.vkCreateShaderModule(r.ctx->device, &info, nullptr, &m); res != VK_SUCCESS)
        return std::unexpected(vk_error("Failed to create shader module: ", res));
    return m;
}

// Makes the single-subpass render pass that the framebuffers and all pipelines are created
// against. It reads r.format, so that must be set first.
std::expected<void, std::string> create_render_pass(GpuRenderer& r) {
    VkAttachmentDescription att{};
    att.format = r.format;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    // The clear touches only the render area given when the pass begins, not the whole image.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Pixels outside a frame's render area keep what the image showed: partial redraws rely on it.
    att.initialLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    // Both ends use the present layout, so an image must already be in it when the pass begins and
    // can be presented as soon as the pass ends.
    att.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    // Makes the subpass's layout transition and color writes wait for earlier color output.
    // Without it the implicit dependency would start at the top of the pipe, and the transition
    // could run ahead of a semaphore that is waited on at the color output stage.
    VkSubpassDependency dep{};
    dep.srcSubpass = VK_SUBPASS_EXTERNAL;
    dep.dstSubpass = 0;
    dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    dep.srcAccessMask = 0;
    dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    VkRenderPassCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    info.attachmentCount = 1;
    info.pAttachments = &att;
    info.subpassCount = 1;
    info.pSubpasses = &sub;
    info.dependencyCount = 1;
    info.pDependencies = &dep;
    if (auto res = r.ctx->dfn.vkCreateRenderPass(r.ctx->device, &info, nullptr, &r.render_pass); res != VK_SUCCESS) {
        // The handle's content is undefined after a failed create, so it is nulled to keep cleanup
        // from destroying garbage. The later create steps do the same.
        r.render_pass = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create render pass: ", res));
    }
    return {};
}

// Describes the descriptor set's shape and the pipeline layout built on it. The six bindings here
// must agree with the pool sizes in create_pool and the writes in create_resources.
std::expected<void, std::string> create_layouts(GpuRenderer& r) {
    VkDescriptorSetLayoutBinding b[6]{};
    for (std::uint32_t i = 0; i < 6; ++i) {
        b[i].binding = i;
        b[i].descriptorCount = 1;
        // Binding 0 is visible to the vertex stage only and the samplers to the fragment stage
        // only. A shader that reads one from the other stage needs its stageFlags widened here.
        b[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].stageFlags = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li{};
    li.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    li.bindingCount = 6;
    li.pBindings = b;
    const auto& f = r.ctx->dfn;
    if (auto res = f.vkCreateDescriptorSetLayout(r.ctx->device, &li, nullptr, &r.set_layout); res != VK_SUCCESS) {
        r.set_layout = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create descriptor set layout: ", res));
    }
    VkPipelineLayoutCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    pi.setLayoutCount = 1;
    pi.pSetLayouts = &r.set_layout;
    if (auto res = f.vkCreatePipelineLayout(r.ctx->device, &pi, nullptr, &r.pipeline_layout); res != VK_SUCCESS) {
        r.pipeline_layout = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create pipeline layout: ", res));
    }
    return {};
}

// Builds all pipeline variants in one call from the same two shader modules. The variants differ
// only in a fragment specialization constant and, for one of them, in blending. Needs
// r.render_pass and r.pipeline_layout to exist already.
std::expected<void, std::string> create_pipeline(GpuRenderer& r) {
    const auto& f = r.ctx->dfn;
    auto vert = shader(r, gfx_shaders::quad_vert);
    if (!vert) return std::unexpected(vert.error());
    auto frag = shader(r, gfx_shaders::quad_frag);
    if (!frag) {
        // The vertex module is still held in a local at this point, so no destructor would release
        // it.
        f.vkDestroyShaderModule(r.ctx->device, *vert, nullptr);
        return std::unexpected(frag.error());
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = i == 0 ? *vert : *frag;
        stages[i].pName = "main";
    }
    VkVertexInputBindingDescription binding{0, sizeof(tessellate::QuadVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    // Each entry is location, binding, format, offset. Locations and formats must match both the
    // vertex shader's inputs and the QuadVertex fields; a changed field type needs its format
    // changed here too.
    const VkVertexInputAttributeDescription attrs[5] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(tessellate::QuadVertex, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, offsetof(tessellate::QuadVertex, uv)},
        {2, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(tessellate::QuadVertex, color)},
        {3, 0, VK_FORMAT_R32_SFLOAT, offsetof(tessellate::QuadVertex, tex)},
        {4, 0, VK_FORMAT_R32G32B32A32_SFLOAT, offsetof(tessellate::QuadVertex, extra)},
    };
    VkPipelineVertexInputStateCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    vi.vertexBindingDescriptionCount = 1;
    vi.pVertexBindingDescriptions = &binding;
    vi.vertexAttributeDescriptionCount = 5;
    vi.pVertexAttributeDescriptions = attrs;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given, because viewport and scissor are dynamic state. Each command
    // buffer must set both before drawing, and in return the pipelines do not depend on the window
    // size.
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, quads may be wound either way, for example after a mirroring transform.
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // Source color is expected unmultiplied: white at alpha 0.5 over opaque black gives 0.5 * 1 +
    // 0.5 * 0 = 0.5. Alpha uses factor ONE instead, so coverage adds up correctly: 0.5 + 1 * 0.5 =
    // 1, where SRC_ALPHA would give 0.75 and leave the target partly transparent.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask =
        VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vi;
    info.pInputAssemblyState = &ia;
    info.pViewportState = &vp;
    info.pRasterizationState = &rs;
    info.pMultisampleState = &ms;
    info.pColorBlendState = &cb;
    info.pDynamicState = &ds;
    info.layout = r.pipeline_layout;
    info.renderPass = r.render_pass;
    info.subpass = 0;
    info.basePipelineIndex = -1;
    // The general pipeline, then one per common kind: the fragment shader's kVariant fixed
    // (solid, solid without blending, glyph, image, shadow, rounded rectangle).
    using tessellate::Variant;
    constexpr std::size_t n = tessellate::kVariants;
    // Indexed by variant; the value is what the fragment shader receives. Entries 1 and 2 both get
    // 1, because the solid shader is used with and without blending. A new variant needs its entry
    // here, as a missing one would silently become 0.
    static constexpr std::int32_t kSpec[n] = {0, 1, 1, 2, 3, 4, 5};
    // Constant id 0, at offset 0 of the data, one 32-bit integer wide.
    const VkSpecializationMapEntry entry{0, 0, sizeof(std::int32_t)};
    // The create infos below hold pointers into these local arrays, so the arrays must stay in
    // scope until vkCreateGraphicsPipelines returns.
    VkSpecializationInfo spec[n]{};
    VkPipelineShaderStageCreateInfo variant_stages[n][2]{};
    VkPipelineColorBlendAttachmentState opaque = blend;
    opaque.blendEnable = VK_FALSE;
    VkPipelineColorBlendStateCreateInfo opaque_cb = cb;
    opaque_cb.pAttachments = &opaque;
    VkGraphicsPipelineCreateInfo infos[n];
    for (std::size_t i = 0; i < n; ++i) {
        spec[i] = {1, &entry, sizeof(std::int32_t), &kSpec[i]};
        variant_stages[i][0] = stages[0];
        variant_stages[i][1] = stages[1];
        // Only the fragment stage is specialized; the vertex stage is identical in every variant.
        variant_stages[i][1].pSpecializationInfo = &spec[i];
        infos[i] = info;
        infos[i].pStages = variant_stages[i];
        if (i == static_cast<std::size_t>(Variant::Opaque)) infos[i].pColorBlendState = &opaque_cb;
    }
    VkPipeline made[n]{};
    const VkResult res = f.vkCreateGraphicsPipelines(r.ctx->device, VK_NULL_HANDLE, n, infos, nullptr, made);
    // Pipelines do not need their shader modules once created, so both are released here on
    // success and failure alike.
    f.vkDestroyShaderModule(r.ctx->device, *vert, nullptr);
    f.vkDestroyShaderModule(r.ctx->device, *frag, nullptr);
    if (res != VK_SUCCESS) {
        // A failed batch can still have created some of its pipelines. Vulkan sets the failed
        // entries to null, so the non-null ones are destroyed here, before any reaches the
        // renderer.
        for (VkPipeline p : made)
            if (p) f.vkDestroyPipeline(r.ctx->device, p, nullptr);
        r.pipeline = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create graphics pipeline: ", res));
    }
    // The general pipeline is stored twice, here and as variant_pipelines[0]. Both are the same
    // handle, which may be destroyed only once.
    r.pipeline = made[0];
    for (std::size_t i = 0; i < n; ++i) r.variant_pipelines[i] = made[i];
    return {};
}

// Creates a pool with room for exactly one set of the layout from create_layouts, one uniform
// buffer and five samplers, and allocates that set. A second set or a further binding needs larger
// numbers here. The set is freed together with the pool.
std::expected<void, std::string> create_pool(GpuRenderer& r) {
    const auto& f = r.ctx->dfn;
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                           {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 5}};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = 1;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (auto res = f.vkCreateDescriptorPool(r.ctx->device, &pi, nullptr, &r.pool); res != VK_SUCCESS) {
        r.pool = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to create descriptor pool: ", res));
    }
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = r.pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &r.set_layout;
    if (auto res = f.vkAllocateDescriptorSets(r.ctx->device, &ai, &r.set); res != VK_SUCCESS) {
        r.set = VK_NULL_HANDLE;
        return std::unexpected(vk_error("Failed to allocate descriptor sets: ", res));
    }
    return {};
}

// Milliseconds from a to b, so the earlier time goes first; swapped arguments give a negative
// result.
float ms_since(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return static_cast<float>(std::chrono::duration<double, std::milli>(b - a).count());
}

}  // namespace

// Points one sampler binding, 1 to 5, of the shared set at another texture. The set must not be in
// use by a command buffer still pending on the GPU, because the layout does not enable updates
// after binding. The image has to be in the shader-read layout by the time it is sampled.
void GpuRenderer::write_binding(std::uint32_t binding, const GpuTexture& t) {
    VkDescriptorImageInfo ii{t.sampler, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    ctx->dfn.vkUpdateDescriptorSets(ctx->device, 1, &w, 0, nullptr);
}

namespace pipeline {

// Returns one framebuffer per view in the same order, so the index of a swapchain image also
// selects its framebuffer. The caller owns them; no views give an empty list.
std::expected<std::vector<VkFramebuffer>, std::string> create_framebuffers(const DeviceFns& dfn, VkDevice device,
                                                                           VkRenderPass pass,
                                                                           const std::vector<VkImageView>& views,
                                                                           std::uint32_t width, std::uint32_t height) {
    std::vector<VkFramebuffer> out;
    for (VkImageView v : views) {
        VkFramebufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        info.renderPass = pass;
        info.attachmentCount = 1;
        info.pAttachments = &v;
        info.width = width;
        info.height = height;
        info.layers = 1;
        VkFramebuffer fb{};
        if (auto r = dfn.vkCreateFramebuffer(device, &info, nullptr, &fb); r != VK_SUCCESS) {
            // The list is all or nothing: framebuffers made before the failure are destroyed, as
            // the caller receives only the error.
            for (auto x : out) dfn.vkDestroyFramebuffer(device, x, nullptr);
            return std::unexpected(vk_error("Failed to create framebuffer: ", r));
        }
        out.push_back(fb);
    }
    return out;
}

std::expected<void, std::string> create_resources(GpuRenderer& r) {
    auto& res = r.res;
    const auto& dev = r.dev;
    // The atlas starts with printable ASCII at q = 4.
    BuiltAtlas atlas = build_glyph_atlas(font::printable_ascii(), {}, 4);
    auto glyph_tex = renderer::texture::create_texture_with_data(dev, atlas.record.width, atlas.record.height,
                                                                 atlas.pixels, VK_FORMAT_R8_UNORM, VK_FILTER_LINEAR);
    if (!glyph_tex) return std::unexpected(glyph_tex.error());
    res.glyphs.texture = *glyph_tex;
    // Moved only after the texture was created, since that call reads the record's width and
    // height.
    res.glyphs.record = std::move(atlas.record);
    // One transparent texel, which gives the samplers without a real texture something valid to
    // read.
    const std::uint8_t clear[4] = {0, 0, 0, 0};
    auto ph = renderer::texture::create_texture_with_data(dev, 1, 1, clear, VK_FORMAT_R8G8B8A8_UNORM,
                                                          VK_FILTER_NEAREST);
    if (!ph) return std::unexpected(ph.error());
    res.placeholder = *ph;
    auto ubo = renderer::create_buffer(dev, sizeof(Ubo), VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    if (!ubo) return std::unexpected(ubo.error());
    res.uniform = *ubo;
    // The mapping is kept in uniform_map after this function, so the uniform data can be written
    // without mapping again.
    if (auto m = dev.dfn->vkMapMemory(dev.device, res.uniform.memory, 0, sizeof(Ubo), 0, &res.uniform_map);
        m != VK_SUCCESS) {
        res.uniform_map = nullptr;
        return std::unexpected(vk_error("Failed to map UBO memory: ", m));
    }
    auto vb = renderer::create_buffer(dev, 65536, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    if (!vb) return std::unexpected(vb.error());
    // The middle value repeats the byte size passed to create_buffer; change both together. The
    // index buffer below follows the same pattern.
    res.vertex = {*vb, 65536, 0};
    auto ib = renderer::create_buffer(dev, 131072, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    if (!ib) return std::unexpected(ib.error());
    res.index = {*ib, 131072, 0};

    VkDescriptorBufferInfo bi{res.uniform.buffer, 0, sizeof(Ubo)};
    VkDescriptorImageInfo gi{res.glyphs.texture.sampler, res.glyphs.texture.view,
                             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkDescriptorImageInfo pi{res.placeholder.sampler, res.placeholder.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    // All six bindings are written, even those without content yet, because a descriptor the
    // shader statically uses must be valid when a draw runs.
    VkWriteDescriptorSet w[6]{};
    for (std::uint32_t i = 0; i < 6; ++i) {
        w[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        w[i].dstSet = r.set;
        w[i].dstBinding = i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = i == 0 ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        if (i == 0)
            w[i].pBufferInfo = &bi;
        else
            w[i].pImageInfo = i == 1 ? &gi : &pi;
    }
    dev.dfn->vkUpdateDescriptorSets(dev.device, 6, w, 0, nullptr);
    res.last_trim = r.now();
    // The callback holds a reference to the renderer, and the placeholder pointer below points
    // into it. Both rely on the GpuRenderer staying at one address, which its unique_ptr provides
    // even when ownership moves.
    res.textures.write_binding = [&r](std::uint32_t b, const GpuTexture& t) { r.write_binding(b, t); };
    // Bindings 2..5 start on the placeholder (written above).
    res.textures.placeholder = &res.placeholder;
    // Records the image each binding really shows, in step with the descriptor writes above.
    res.textures.bound.fill(res.placeholder.image);
    return {};
}

// A CPU rasteriser bins every frame's triangles into memory it allocates for that frame and
// frees after it. glibc hands the freed top of a heap back to the kernel at once, so each frame
// faults tens of megabytes in again (page faults were a quarter of lavapipe's binning thread).
// Up to 64 MiB of freed heap top is kept for reuse instead.
static void keep_freed_heap() {
#if defined(__GLIBC__)
    // The static initializer runs mallopt once per process, however many renderers are created,
    // and is thread-safe. The setting affects the whole process's heap, not just the renderer; 64
    // << 20 is 67108864 bytes.
    static const bool once = [] { return mallopt(M_TRIM_THRESHOLD, 64 << 20) == 1; }();
    (void)once;
#endif
}

std::expected<std::unique_ptr<GpuRenderer>, std::string> create_renderer(std::shared_ptr<platform::Window> window,
                                                                         const RendererOptions& options) {
    // Only the variable's presence counts, so an empty value or 0 also turns the output on.
    const bool debug = std::getenv("GFX_DEBUG_STARTUP") != nullptr;
    auto r = std::make_unique<GpuRenderer>();
    // Set before create_resources, which already calls now() for last_trim. A caller can supply
    // its own clock through the options.
    r->now = options.now ? options.now : Clock([] { return std::chrono::steady_clock::now(); });
    r->debug_startup = debug;
    auto c = context::create(*window, options.context);
    if (!c) return std::unexpected(c.error());
    r->ctx = std::move(*c);
    r->window = window;
    // The render pass takes its attachment format from here, so this must come before
    // create_render_pass.
    r->format = static_cast<VkFormat>(r->ctx->swapchain.format);
    // Taken after the context exists, so the pipeline time printed below leaves out context
    // creation.
    const auto t1 = std::chrono::steady_clock::now();
    // A failure below releases what was made (the destructor), then the context.
    if (auto s = create_render_pass(*r); !s) return std::unexpected(s.error());
    if (auto s = create_layouts(*r); !s) return std::unexpected(s.error());
    if (auto s = create_pipeline(*r); !s) return std::unexpected(s.error());
    auto fbs = create_framebuffers(r->ctx->dfn, r->ctx->device, r->render_pass, r->ctx->image_views,
                                   r->ctx->swapchain.width, r->ctx->swapchain.height);
    if (!fbs) return std::unexpected(fbs.error());
    r->framebuffers = std::move(*fbs);
    // Comes after create_layouts, whose set layout it allocates from, and before create_resources,
    // which writes into the set.
    if (auto s = create_pool(*r); !s) return std::unexpected(s.error());
    const auto t2 = std::chrono::steady_clock::now();
    r->dev = renderer::read_device(r->ctx->ifn, r->ctx->physical_device, r->ctx->dfn, r->ctx->device,
                                   r->ctx->command_pool, r->ctx->queue);
    // The overrides must follow read_device, which replaces the whole of r->dev, and precede
    // create_resources, which creates textures with it. A max_image_dimension of 0 keeps the value
    // read from the device.
    r->dev.extra_image_usage = options.extra_image_usage;
    if (options.max_image_dimension) r->dev.max_image_dimension = options.max_image_dimension;
    if (auto s = create_resources(*r); !s) return std::unexpected(s.error());
    if (r->dev.cpu) keep_freed_heap();
    if (debug)
        std::fputs(fmt::format("gfx-startup: gpu pipeline +{:.1f}ms, renderer +{:.1f}ms\n", ms_since(t1, t2),
                               ms_since(t2, std::chrono::steady_clock::now()))
                       .c_str(),
                   stderr);
    // One entry per framebuffer, so it has to be sized after they are created; kNoFrame marks each
    // as not drawn yet.
    r->last_frame.assign(r->framebuffers.size(), kNoFrame);
    std::fputs("gfx: renderer: gpu (vulkan)\n", stderr);
    std::fflush(stderr);
    return r;
}

}  // namespace pipeline

}  // namespace gfx::window::gpu
